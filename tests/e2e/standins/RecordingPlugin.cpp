// A stand-in for Ruvex.dll that appends every block a host writes, in the
// order the writes come, to the file RUVEX_STANDIN_RECORD names. Its first
// Write starts the pump thread and returns only after the pump has made one
// whole hostPump call: the real plug-in allows that interleaving, but its
// timing seldom shows it.
#include <windows.h>

#include "interface/PluginDescriptor.h"

namespace {

HostPump hostPump;
HANDLE record = INVALID_HANDLE_VALUE;
HANDLE pumpThread;
volatile LONG stopPump;
volatile LONG pumpCalls;
bool pumpStarted;

DWORD WINAPI PumpMain(void*)
{
    while (!stopPump) {
        hostPump();
        InterlockedIncrement(&pumpCalls);
    }
    return 0;
}

int Open(HostPump pump)
{
    wchar_t path[1024];
    DWORD length = GetEnvironmentVariableW(L"RUVEX_STANDIN_RECORD", path, 1024);
    if (length == 0 || length >= 1024)
        return 0;
    hostPump = pump;
    record = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    return record != INVALID_HANDLE_VALUE;
}

int Write(intptr_t first, intptr_t second)
{
    DWORD written;
    WriteFile(record, reinterpret_cast<const void*>(first), DWORD(second), &written, nullptr);
    if (!pumpStarted) {
        pumpStarted = true;
        pumpThread = CreateThread(nullptr, 0, PumpMain, nullptr, 0, nullptr);
        // Bounded, so that a host whose hostPump blocks still gets an answer.
        for (int i = 0; i < 10000 && pumpCalls == 0; ++i)
            Sleep(1);
    }
    return 1;
}

int Close()
{
    InterlockedExchange(&stopPump, 1);
    if (pumpThread) {
        WaitForSingleObject(pumpThread, INFINITE);
        CloseHandle(pumpThread);
    }
    CloseHandle(record);
    return 1;
}

int ReturnZero() { return 0; }
int ReturnOne() { return 1; }
void DoNothing() {}
int Configure(void*) { return -1; }
int SetParameter(int32_t, int32_t) { return 1; }

PluginDescriptor descriptor = { 0,         "Recording stand-in", nullptr,   0x0401, Open,      ReturnZero, DoNothing,
                                ReturnOne, Write,                Configure, DoNothing, Close,  ReturnOne, SetParameter };

} // namespace

extern "C" __declspec(dllexport) PluginDescriptor* GetVelkAudio()
{
    return &descriptor;
}
