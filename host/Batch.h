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
    // A child process's share of a batch (see ParallelBatch.h): each outcome
    // ends with a record for the parent, which says what follows the files
    // and sums them up.
    void BeWorker() { worker_ = true; }

    // The file being encoded, as messages name it.
    void Begin(const InputFile& file);
    const std::string& File() const { return file_; }

    void Encoded(const std::string& line, double seconds);
    void Skipped(const InputFile& file, const std::string& why);
    // "ruvexhost: FILE: message" in a batch, "ruvexhost: message" alone; 1.
    int Failed(const std::string& message);
    // A failure that every later file would meet too: said, and the batch
    // ends (a worker's parent hands out no more files).
    [[noreturn]] void FailedAll(const std::string& message);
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

    // In the parent of workers: a file's outcome as its worker's record
    // gives it ("encoded 12.345", "skipped", "failed", "cut", "not-started").
    void Tally(const std::string& record, const std::string& file);
    // The record that ends a worker's file.
    static const char kRecordMark[];

private:
    void Record(const std::string& outcome, double seconds = 0) const;

    bool on_;
    size_t total_, done_ = 0, encoded_ = 0, skipped_ = 0, cut_ = 0;
    bool current_ = false; // a file has begun and has no outcome yet
    std::string file_;
    std::vector<std::string> failed_;
    double audioSeconds_ = 0, start_ = 0;
    bool interrupted_ = false;
    bool worker_ = false;
};

#endif
