// A stand-in for Tobrel.dll that writes the samples it is given as they are
// and, from the write RUVEX_STANDIN_STALL_AFTER names on, never returns from
// entry 8: an encoder stuck inside a Write.
#include <windows.h>

#include <cstdint>
#include <cstdlib>

namespace {

HANDLE output = INVALID_HANDLE_VALUE;
LONG writes;

} // namespace

#define ENTRY extern "C" __attribute__((cdecl))

ENTRY int StandInSetting(int) { return 0; }

ENTRY int StandInOpen(const char* path)
{
    output = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    return output != INVALID_HANDLE_VALUE;
}

ENTRY int StandInWrite(intptr_t block, intptr_t length)
{
    char limit[32];
    DWORD n = GetEnvironmentVariableA("RUVEX_STANDIN_STALL_AFTER", limit, sizeof limit);
    if (n > 0 && n < sizeof limit && InterlockedIncrement(&writes) > std::atol(limit))
        Sleep(INFINITE);
    DWORD written;
    WriteFile(output, reinterpret_cast<const void*>(block), DWORD(length), &written, nullptr);
    return 0;
}

ENTRY int StandInClose()
{
    CloseHandle(output);
    output = INVALID_HANDLE_VALUE;
    return 1;
}
