#ifndef TOBREL_OUTPUTFILE_H
#define TOBREL_OUTPUTFILE_H

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace tobrel {

// The encoded file, opened by its ANSI path. Writes are buffered; once one
// fails, every later call fails and Close reports it.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Creates or truncates a disk file; refuses devices, pipes and consoles.
    // A relative path is resolved here, once: the caller's current folder
    // may change before the file is closed or removed. It is resolved in
    // UTF-16, so a name relative to a current folder that the ANSI code
    // page cannot spell still names the file.
    bool Create(const char* ansiPath);
    bool Append(const uint8_t* data, size_t size);
    // Hands the buffered bytes to the system, so that they stay in the file
    // whatever becomes of this process.
    bool FlushBuffer();
    // Also has the system put what it holds of the file on the disk.
    bool Sync();
    // Bytes handed to the system so far.
    uint64_t Written() const { return written_; }
    // Writes the buffer out and overwrites the first bytes of the file.
    bool RewriteStart(const std::vector<uint8_t>& bytes);
    // Writes everything out and closes; false when any write failed or the
    // file is no longer where it was created.
    bool Close();
    // Closes and deletes the file.
    void Remove();
    // The system's error code of the first write, flush or close that
    // failed; 0 when none did.
    DWORD Error() const { return error_; }

private:
    bool WriteAll(const uint8_t* data, size_t size);

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    // The full path the file was created at.
    std::wstring path_;
    std::vector<uint8_t> buffer_;
    uint64_t written_ = 0;
    bool failed_ = false;
    DWORD error_ = 0;
};

} // namespace tobrel

#endif
