// Measures what the plug-in adds on the two hot paths of a run: a Write
// against a direct call of the encoder's entry 8, and the pump thread's
// hostPump rate against a bare loop of the host's own. Prints ratios
// measured in one run, best of several rounds.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "interface/PluginDescriptor.h"

static double Now()
{
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0)
        QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart / (double)frequency.QuadPart;
}

static volatile LONG pumpCalls;
static void CountingPump()
{
    pumpCalls = pumpCalls + 1;
}

static volatile LONG bareLoopRuns;
// The host's own loop calls its pump through a pointer, as the plug-in does.
static HostPump volatile bareLoopPump = CountingPump;
static DWORD WINAPI BareLoop(void*)
{
    HostPump pump = bareLoopPump;
    while (bareLoopRuns)
        pump();
    return 0;
}

typedef int(__cdecl* Entry8)(intptr_t, intptr_t);

int main(int argc, char** argv)
{
    const char* fakes = argc > 1 ? argv[1] : "null-encoder";
    SetDllDirectoryA(fakes);
    HMODULE plugin = LoadLibraryA("Ruvex.dll");
    if (plugin == nullptr) {
        std::fprintf(stderr, "cannot load Ruvex.dll\n");
        return 1;
    }
    PluginDescriptor* d = ((PluginDescriptor * (*)()) GetProcAddress(plugin, "GetVelkAudio"))();
    if (d->open(CountingPump) != 1) {
        std::fprintf(stderr, "Open failed\n");
        return 1;
    }
    Entry8 entry8 = (Entry8)GetProcAddress(GetModuleHandleA("Tobrel.dll"), MAKEINTRESOURCEA(8));
    static char block[4096];
    d->write((intptr_t)block, sizeof block); // releases the pump
    d->close(); // keep the pump off the cores while the writes are timed
    d->open(CountingPump);
    d->write((intptr_t)block, sizeof block);

    const int calls = 20000000;
    double bestDirect = 1e9, bestWrite = 1e9;
    for (int round = 0; round < 5; ++round) {
        double t0 = Now();
        for (int i = 0; i < calls; ++i)
            entry8((intptr_t)block, i);
        double t1 = Now();
        for (int i = 0; i < calls; ++i)
            d->write((intptr_t)block, i);
        double t2 = Now();
        bestDirect = std::min(bestDirect, (t1 - t0) / calls * 1e9);
        bestWrite = std::min(bestWrite, (t2 - t1) / calls * 1e9);
    }
    d->close();

    double bestPump = 0, bestBare = 0;
    for (int round = 0; round < 3; ++round) {
        pumpCalls = 0;
        d->open(CountingPump);
        d->write((intptr_t)block, 0);
        Sleep(20); // past the start-up
        LONG c0 = pumpCalls;
        double t0 = Now();
        Sleep(500);
        LONG c1 = pumpCalls;
        double t1 = Now();
        d->close();
        bestPump = std::max(bestPump, (c1 - c0) / (t1 - t0));

        pumpCalls = 0;
        bareLoopRuns = 1;
        HANDLE t = CreateThread(nullptr, 0, BareLoop, nullptr, 0, nullptr);
        SetThreadPriority(t, THREAD_PRIORITY_HIGHEST);
        Sleep(20);
        c0 = pumpCalls;
        t0 = Now();
        Sleep(500);
        c1 = pumpCalls;
        t1 = Now();
        bareLoopRuns = 0;
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
        bestBare = std::max(bestBare, (c1 - c0) / (t1 - t0));
    }
    FreeLibrary(plugin);

    std::printf("Write: %.2f ns per call, entry 8 called directly: %.2f ns; Write adds %.2f ns (target < 2)\n",
                bestWrite, bestDirect, bestWrite - bestDirect);
    std::printf("hostPump: %.3g calls/s through the pump thread, %.3g calls/s in a bare loop; ratio %.3f (target >= 0.95)\n",
                bestPump, bestBare, bestPump / bestBare);
    return 0;
}
