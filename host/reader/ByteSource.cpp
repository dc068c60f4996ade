#include "host/reader/ByteSource.h"

#include <cstring>
#include <fcntl.h>
#include <io.h>

#include "host/HostSupport.h"

namespace {

class HandleSource : public ByteSource {
public:
    HandleSource(HANDLE handle, bool seekable, bool owned)
        : handle_(handle), seekable_(seekable), owned_(owned)
    {
        LARGE_INTEGER size;
        if (seekable_ && GetFileSizeEx(handle_, &size))
            length_ = size.QuadPart;
    }
    ~HandleSource() override
    {
        if (owned_)
            CloseHandle(handle_);
    }

    size_t Read(void* buffer, size_t size) override
    {
        size_t done = 0;
        while (done < size && error_.empty() && !ended_) {
            DWORD chunk = size - done > (1u << 20) ? (1u << 20) : DWORD(size - done);
            DWORD got = 0;
            if (!ReadFile(handle_, static_cast<uint8_t*>(buffer) + done, chunk, &got, nullptr)) {
                DWORD code = GetLastError();
                // The writer's end of a pipe closing is its end of file.
                if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF)
                    ended_ = true;
                else
                    error_ = SystemMessage(code);
                break;
            }
            if (got == 0) {
                ended_ = true;
                break;
            }
            done += got;
        }
        return done;
    }

    bool Seek(int64_t position) override
    {
        if (!seekable_ || position < 0)
            return false;
        LARGE_INTEGER to;
        to.QuadPart = position;
        ended_ = false;
        return SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN) != 0;
    }

    bool Seekable() const override { return seekable_; }
    int64_t Length() const override { return length_; }

    bool Identity(BY_HANDLE_FILE_INFORMATION& info) const override
    {
        return seekable_ && GetFileInformationByHandle(handle_, &info);
    }

private:
    HANDLE handle_;
    bool seekable_;
    bool owned_;
    bool ended_ = false;
    int64_t length_ = -1;
};

class BytesSource : public ByteSource {
public:
    BytesSource(const uint8_t* data, size_t size, bool asStream)
        : data_(data), size_(size), stream_(asStream) {}

    size_t Read(void* buffer, size_t size) override
    {
        if (position_ >= size_)
            return 0;
        size_t take = size < size_ - position_ ? size : size_ - position_;
        std::memcpy(buffer, data_ + position_, take);
        position_ += take;
        return take;
    }
    bool Seek(int64_t position) override
    {
        if (stream_ || position < 0)
            return false;
        // Past the end is allowed, as in a file; reads there return nothing.
        position_ = uint64_t(position) > size_ ? size_ : size_t(position);
        return true;
    }
    bool Seekable() const override { return !stream_; }
    int64_t Length() const override { return stream_ ? -1 : int64_t(size_); }

private:
    const uint8_t* data_;
    size_t size_;
    bool stream_;
    size_t position_ = 0;
};

} // namespace

bool ByteSource::Identity(BY_HANDLE_FILE_INFORMATION&) const
{
    return false;
}

std::string SystemMessage(DWORD code)
{
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length && text ? std::wstring(text, length) : std::wstring();
    if (text)
        LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.'))
        message.pop_back();
    if (message.empty())
        return "error " + std::to_string(code);
    return Utf8(message) + " (error " + std::to_string(code) + ")";
}

std::unique_ptr<ByteSource> OpenFileSource(const std::wstring& path, std::string& error)
{
    // Others may go on reading the file, and a recorder may still be writing it.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open (access
        // denied), so an open that worked is of no folder. Asked only here:
        // the volume's details that the handle's information carries cost
        // the mount manager's process a round trip, under Wine, per file.
        DWORD why = GetLastError();
        DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            error = "cannot open the file: it is a folder";
        else
            error = "cannot open the file: " + SystemMessage(why);
        return nullptr;
    }
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        // A named pipe or a device reads like standard input.
        return std::unique_ptr<ByteSource>(new HandleSource(handle, false, true));
    }
    return std::unique_ptr<ByteSource>(new HandleSource(handle, true, true));
}

std::unique_ptr<ByteSource> OpenStandardInput(std::string& error)
{
    // The reader uses the handle directly; binary mode keeps any C runtime
    // use of stdin from translating line ends too.
    _setmode(_fileno(stdin), _O_BINARY);
    HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        error = "standard input is closed";
        return nullptr;
    }
    DWORD mode;
    if (GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode)) {
        error = "standard input is the console: pipe a sound file into it, e.g. "
                "sox in.flac -t wav - | ruvexhost encode -";
        return nullptr;
    }
    bool seekable = GetFileType(handle) == FILE_TYPE_DISK;
    return std::unique_ptr<ByteSource>(new HandleSource(handle, seekable, false));
}

std::unique_ptr<ByteSource> MemorySource(const uint8_t* data, size_t size, bool asStream)
{
    return std::unique_ptr<ByteSource>(new BytesSource(data, size, asStream));
}
