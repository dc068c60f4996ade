#ifndef TOBREL_OUTPUTFILE_H
#define TOBREL_OUTPUTFILE_H

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace tobrel {

// The encoded file, opened by its ANSI path. Writes are buffered; once one
// fails, every later call fails and Finish reports it.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Creates or truncates a disk file; refuses devices, pipes and consoles.
    bool Create(const char* ansiPath);
    bool Append(const uint8_t* data, size_t size);
    // Writes the buffer out and overwrites the first bytes of the file.
    bool RewriteStart(const std::vector<uint8_t>& bytes);
    // Writes everything out and closes; false when any write failed.
    bool Close();
    // Closes and deletes the file.
    void Remove();

private:
    bool FlushBuffer();
    bool WriteAll(const uint8_t* data, size_t size);

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::string path_;
    std::vector<uint8_t> buffer_;
    bool failed_ = false;
};

} // namespace tobrel

#endif
