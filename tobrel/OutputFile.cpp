#include "OutputFile.h"

namespace tobrel {

namespace {
const size_t kBufferSize = 64 * 1024;
}

OutputFile::~OutputFile()
{
    if (handle_ != INVALID_HANDLE_VALUE)
        Remove();
}

bool OutputFile::Create(const char* ansiPath)
{
    // The file is created by the full path and later removed by it. Windows
    // XP has no removal by handle (SetFileInformationByHandle came with
    // Vista), and asking for DELETE access would refuse a path whose old file
    // another program holds open without FILE_SHARE_DELETE, which today
    // succeeds. Our handle shares only reading, so while it is open nobody
    // can rename or remove the file or its folders on Windows: the full path
    // names this file until Remove closes the handle just before deleting.
    int units = MultiByteToWideChar(CP_ACP, 0, ansiPath, -1, nullptr, 0);
    if (units <= 0)
        return false;
    std::wstring wide((size_t)units, L'\0');
    MultiByteToWideChar(CP_ACP, 0, ansiPath, -1, &wide[0], units);
    DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return false;
    std::wstring full(size, L'\0');
    DWORD length = GetFullPathNameW(wide.c_str(), size, &full[0], nullptr);
    if (length == 0 || length >= size)
        return false;
    full.resize(length);
    handle_ = CreateFileW(full.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE)
        return false;
    if (GetFileType(handle_) != FILE_TYPE_DISK) {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return false;
    }
    path_ = full;
    buffer_.reserve(kBufferSize);
    return true;
}

bool OutputFile::WriteAll(const uint8_t* data, size_t size)
{
    while (size > 0 && !failed_) {
        DWORD chunk = size > (1u << 20) ? (1u << 20) : (DWORD)size;
        DWORD written = 0;
        if (!WriteFile(handle_, data, chunk, &written, nullptr) || written == 0) {
            failed_ = true;
            if (error_ == 0)
                error_ = written == 0 && GetLastError() == 0 ? ERROR_DISK_FULL : GetLastError();
        }
        data += written;
        size -= written;
        written_ += written;
    }
    return !failed_;
}

bool OutputFile::FlushBuffer()
{
    bool ok = WriteAll(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
}

bool OutputFile::Sync()
{
    if (FlushBuffer() && !FlushFileBuffers(handle_)) {
        failed_ = true;
        error_ = error_ ? error_ : GetLastError();
    }
    return !failed_;
}

bool OutputFile::Append(const uint8_t* data, size_t size)
{
    if (failed_)
        return false;
    if (buffer_.size() + size > kBufferSize && !FlushBuffer())
        return false;
    if (size >= kBufferSize)
        return WriteAll(data, size);
    buffer_.insert(buffer_.end(), data, data + size);
    return true;
}

bool OutputFile::RewriteStart(const std::vector<uint8_t>& bytes)
{
    if (!FlushBuffer())
        return false;
    if (bytes.empty())
        return true;
    if (SetFilePointer(handle_, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
        failed_ = true;
        error_ = error_ ? error_ : GetLastError();
        return false;
    }
    return WriteAll(bytes.data(), bytes.size());
}

bool OutputFile::Close()
{
    bool ok = Sync();
    if (!CloseHandle(handle_)) {
        ok = false;
        error_ = error_ ? error_ : GetLastError();
    }
    handle_ = INVALID_HANDLE_VALUE;
    // Another program can remove the folder (on Wine from the Linux side),
    // and writes into the removed file still succeed: then no file was
    // completed where the caller asked.
    DWORD attributes = GetFileAttributesW(path_.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ok = false;
        error_ = error_ ? error_ : ERROR_PATH_NOT_FOUND;
    }
    failed_ = failed_ || !ok;
    return !failed_;
}

void OutputFile::Remove()
{
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
    if (!path_.empty())
        DeleteFileW(path_.c_str());
    path_.clear();
    buffer_.clear();
}

} // namespace tobrel
