// What the randomised and long-running tests of the encoder share: sizes that
// grow with RUVEX_STRESS=1, the one-line summary each prints at the end
// ("STRESS <what> <count> hangs=.. crashes=.. mismatches=.. leaks=.."), a
// crash handler that still prints it, and what a leak check counts.
#ifndef TOBREL_TESTS_STRESS_H
#define TOBREL_TESTS_STRESS_H

#include <windows.h>
#include <psapi.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

inline bool StressMode()
{
    const char* v = getenv("RUVEX_STRESS");
    return v != nullptr && strcmp(v, "1") == 0;
}

inline int StressScaled(int normal, int stress)
{
    return StressMode() ? stress : normal;
}

struct StressTally {
    const char* what;
    volatile LONG count, hangs, crashes, mismatches, leaks;
    // Where a run is when it crashes or hangs: the draw, the settings.
    char context[256];
};

inline void PrintStressLine(const StressTally& t)
{
    printf("STRESS %s %ld hangs=%ld crashes=%ld mismatches=%ld leaks=%ld\n", t.what, t.count, t.hangs,
           t.crashes, t.mismatches, t.leaks);
    fflush(stdout);
}

inline StressTally*& CurrentTally()
{
    static StressTally* current = nullptr;
    return current;
}

// A run that cannot go on (a call that never returns, a crash) ends the
// process after saying why; the summary line still comes out.
[[noreturn]] inline void FailProcess(const std::string& message)
{
    printf("\n%s\n", message.c_str());
    if (StressTally* t = CurrentTally()) {
        if (t->context[0] != '\0')
            printf("at: %s\n", t->context);
        PrintStressLine(*t);
    }
    fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
    for (;;)
        Sleep(INFINITE);
}

inline LONG WINAPI CountCrash(EXCEPTION_POINTERS* info)
{
    if (StressTally* t = CurrentTally())
        InterlockedIncrement(&t->crashes);
    char text[128];
    snprintf(text, sizeof text, "CRASH: exception 0x%08lx at %p on thread %lu", info->ExceptionRecord->ExceptionCode,
             info->ExceptionRecord->ExceptionAddress, GetCurrentThreadId());
    FailProcess(text);
}

// One per test: the tally the test fills in, printed when it ends.
class StressReport {
public:
    explicit StressReport(const char* what) : tally_()
    {
        tally_.what = what;
        CurrentTally() = &tally_;
        previous_ = SetUnhandledExceptionFilter(CountCrash);
    }
    ~StressReport()
    {
        PrintStressLine(tally_);
        SetUnhandledExceptionFilter(previous_);
        CurrentTally() = nullptr;
    }
    StressReport(const StressReport&) = delete;
    StressReport& operator=(const StressReport&) = delete;

    StressTally& tally() { return tally_; }
    void SetContext(const std::string& text) { snprintf(tally_.context, sizeof tally_.context, "%s", text.c_str()); }

private:
    StressTally tally_;
    LPTOP_LEVEL_EXCEPTION_FILTER previous_;
};

// A small fixed-seed generator (splitmix64), the same on every machine.
struct Rng {
    uint64_t state;
    explicit Rng(uint64_t seed) : state(seed) {}
    uint32_t Next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return (uint32_t)((z ^ (z >> 31)) >> 32);
    }
    int Below(int n) { return (int)(Next() % (uint32_t)n); }
    bool Chance(int percent) { return Below(100) < percent; }
    template <typename T, size_t N> T Pick(const T (&table)[N]) { return table[Below((int)N)]; }
};

// Wine gives no handle count (GetProcessHandleCount reads 0): count the
// handles that answer in the low part of the table, where Wine hands them out.
inline int ProcessHandleCount()
{
    int n = 0;
    for (uintptr_t h = 4; h < 0x8000; h += 4) {
        DWORD flags;
        if (GetHandleInformation((HANDLE)h, &flags))
            ++n;
    }
    return n;
}

// Wine's PrivateUsage reads 0; PagefileUsage holds the private bytes.
inline size_t PrivateBytes()
{
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return 0;
    return counters.PagefileUsage;
}

#endif
