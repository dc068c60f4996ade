// What one encode command tells about its files: in a batch (several
// inputs, or a folder) a line for every entry, encoded, skipped (and why)
// or failed, and a summary that counts them all, interrupted or not; a
// single file gets the full report instead.
#ifndef RUVEX_HOST_BATCH_H
#define RUVEX_HOST_BATCH_H

#include <string>
#include <vector>

#include "host/InputList.h"

class Batch {
public:
    Batch(bool on, size_t total);
    bool On() const { return on_; }

    // The file being encoded, as messages name it.
    void Begin(const InputFile& file);
    const std::string& File() const { return file_; }

    void Encoded(const std::string& line, double seconds);
    void Skipped(const InputFile& file, const std::string& why);
    // "ruvexhost: FILE: message" in a batch, "ruvexhost: message" alone; 1.
    int Failed(const std::string& message);
    // A message about the current file that does not fail it.
    void Warn(const std::string& message) const;

    // "; the 3 files after it were not encoded", or nothing.
    std::string NotStarted() const;
    void PrintSummary() const;
    // Ends the process now, the summary first in a batch. The current file
    // counts as failed, unless the end is a Ctrl-C (status 130): then it was
    // cut short when cut is set, else not started.
    [[noreturn]] void EndNow(int code, bool cut = false);
    // Interrupted between two files: says which were not encoded, then the
    // summary; the exit status.
    int Interrupted();

    bool AllWell() const { return failed_.empty(); }

private:
    bool on_;
    size_t total_, done_ = 0, encoded_ = 0, skipped_ = 0, cut_ = 0;
    bool current_ = false; // a file has begun and has no outcome yet
    std::string file_;
    std::vector<std::string> failed_;
    double audioSeconds_ = 0, start_ = 0;
    bool interrupted_ = false;
};

#endif
