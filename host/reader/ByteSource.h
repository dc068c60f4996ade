// Where the input reader's bytes come from: a disk file, standard input or
// memory. Files and memory can seek; a pipe can only be read forward.
#ifndef RUVEX_HOST_BYTESOURCE_H
#define RUVEX_HOST_BYTESOURCE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <windows.h>

class ByteSource {
public:
    virtual ~ByteSource() {}
    // Up to size bytes from the current position; fewer only at the end or
    // after an error, which then stays in Error().
    virtual size_t Read(void* buffer, size_t size) = 0;
    // To an absolute position; always false for a stream.
    virtual bool Seek(int64_t position) = 0;
    virtual bool Seekable() const = 0;
    // -1 for a stream of unknown length.
    virtual int64_t Length() const = 0;
    // The open file's identity (volume and index), for telling whether the
    // output would overwrite the input; false when there is none.
    virtual bool Identity(BY_HANDLE_FILE_INFORMATION& info) const;
    // Empty unless a read failed; then why, in the system's words.
    const std::string& Error() const { return error_; }

protected:
    std::string error_;
};

// A file opened by its wide-character name, so any script works under any
// code page. On failure returns null and says why in error.
std::unique_ptr<ByteSource> OpenFileSource(const std::wstring& path, std::string& error);

// Standard input: a redirected file can seek, a pipe cannot. A console is
// refused, since nobody types audio.
std::unique_ptr<ByteSource> OpenStandardInput(std::string& error);

// Bytes in memory, which must outlive the source; as a stream it behaves
// like a pipe that delivers them.
std::unique_ptr<ByteSource> MemorySource(const uint8_t* data, size_t size, bool asStream);

// The system's message for an error code, on one line.
std::string SystemMessage(DWORD code);

#endif
