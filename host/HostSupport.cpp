/*
 * Gives the host programs their process figures, text conversions and message output. Refuse, Fail
 * and Warn put a prefix on a message and pass it to WriteLine, which adds the line end, calls
 * WriteText and flushes. WriteText takes one of three ways: marked lines down standard output once
 * RelayOutput has been called, wide characters to a console, or plain bytes. RelayOutput sets a
 * flag for the rest of the process, so it has to come before the first text meant for the parent.
 */
#include "host/HostSupport.h"

#include <cstdint>
#include <io.h>
#include <psapi.h>

std::wstring OwnFolder()
{
    wchar_t path[32768];
    DWORD length = GetModuleFileNameW(nullptr, path, 32768);
    // A name that is cut returns the full buffer size, so 32768 counts as a failure too and gives
    // an empty folder.
    if (length == 0 || length >= 32768)
        return std::wstring();
    std::wstring folder(path, length);
    size_t slash = folder.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash + 1);
}

double NowSeconds()
{
    // The frequency is fixed while the system runs, so it is asked for once. Only differences
    // between two results mean anything.
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return double(now.QuadPart) / double(frequency.QuadPart);
}

double ProcessCpuSeconds()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    // Joins the two 32-bit halves; the cast comes first, since shifting a 32-bit value by 32 is
    // undefined.
    auto ticks = [](const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return double(ticks(kernel) + ticks(user)) * 1e-7; // 100 ns units
}

size_t PeakWorkingSetBytes()
{
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return 0;
    return counters.PeakWorkingSetSize;
}

std::string Utf8(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    // The first call measures and the second fills. The length is passed explicitly, so no
    // terminating zero is counted; empty text returned earlier because a length of 0 makes the
    // call fail.
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), &out[0], length, nullptr, nullptr);
    return out;
}

std::wstring Wide(const std::string& utf8)
{
    if (utf8.empty())
        return std::wstring();
    int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), &out[0], length);
    return out;
}

// Goes through UTF-16, as Windows converts between two byte encodings only by that way.
std::string AnsiToUtf8(const std::string& ansi)
{
    if (ansi.empty())
        return std::string();
    int length = MultiByteToWideChar(CP_ACP, 0, ansi.data(), int(ansi.size()), nullptr, 0);
    std::wstring wide(size_t(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), int(ansi.size()), &wide[0], length);
    return Utf8(wide);
}

namespace {
bool relaying = false;
}

void RelayOutput()
{
    relaying = true;
}

void WriteText(FILE* stream, const std::string& utf8)
{
    if (relaying) {
        std::string marked;
        char mark = stream == stderr ? 'E' : 'O';
        // Each line gets its own mark: "a\nb" for standard error becomes "Ea\nEb\n". A last line
        // without an end is given one, and a final line end starts no further line.
        for (size_t at = 0; at < utf8.size();) {
            size_t end = utf8.find('\n', at);
            if (end == std::string::npos)
                end = utf8.size();
            marked += mark;
            marked.append(utf8, at, end - at);
            marked += '\n';
            at = end + 1;
        }
        std::fwrite(marked.data(), 1, marked.size(), stdout);
        std::fflush(stdout);
        return;
    }
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    // Asked once for each handle, not for each line: a batch of 2000 files
    // wrote 2000 lines, each of them a call to the Wine server for this.
    static HANDLE asked[2] = { INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE };
    static bool console[2] = { false, false };
    int which = stream == stderr ? 1 : 0;
    // A changed handle, as after a redirection, is asked about again. An invalid handle equals the
    // starting value, so it stays marked as no console.
    if (handle != asked[which]) {
        DWORD mode;
        console[which] = handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
        asked[which] = handle;
    }
    if (console[which]) {
        // WriteConsoleW goes past the stream's buffer, so earlier bytes still in it must go out
        // first to keep the order.
        std::fflush(stream);
        std::wstring wide = Wide(utf8);
        DWORD written;
        WriteConsoleW(handle, wide.data(), DWORD(wide.size()), &written, nullptr);
        return;
    }
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
}

void WriteLine(FILE* stream, const std::string& utf8)
{
    WriteText(stream, utf8 + "\n");
    std::fflush(stream);
}

bool Refuse(const std::string& message)
{
    WriteLine(stderr, "ruvexhost: " + message);
    return false;
}

int Fail(const std::string& message)
{
    Refuse(message);
    return 1;
}

void Warn(const std::string& message)
{
    WriteLine(stderr, "ruvexhost: warning: " + message);
}

std::string Format(const char* format, double value)
{
    // Holds 63 characters, and snprintf cuts longer text. The format must take exactly one double.
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}
