#ifndef RUVEX_TESTS_STRESSSUPPORT_H
#define RUVEX_TESTS_STRESSSUPPORT_H

// What the model, race, ordering and leak tests share: sizes that grow with
// RUVEX_STRESS=1, the one-line summaries tools/stress.sh collects, a
// watchdog that turns a hang into a named failure, an unbounded record of
// encoder calls, and the plug-in patches that make thousands of runs fit in
// a CI run.

#include <windows.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/ImportPatch.h"

bool StressMode();
int StressScaled(int normal, int stress);

// Each kind prints "STRESS <what> <count> hangs=.. crashes=.. mismatches=..
// leaks=.." once at the end of the program, and also before a fatal exit.
enum StressKind { kStressSequences, kStressRaces, kStressBlocks, kStressCycles, kStressKinds };
struct StressTally {
    volatile LONG count, hangs, crashes, mismatches, leaks;
};
StressTally& Tally(StressKind kind);
void PrintStressLines();

// The kind a crash is counted under, and what to print beside it.
void SetCrashContext(StressKind kind, std::function<std::string()> describe);

// Prints the message and the summary lines and ends the process with exit
// code 3: used when the plug-in is stuck and the process cannot go on.
[[noreturn]] void FailProcess(const std::string& message);

// A call that is still running after its limit ends the process through
// FailProcess, with the description the test gives of where it was.
class Watchdog {
public:
    Watchdog(StressKind kind, std::function<std::string()> describe);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void Begin(const char* what, DWORD limitMs = 2000);
    void End();

private:
    static DWORD WINAPI Run(void* self);
    StressKind kind_;
    std::function<std::string()> describe_;
    HANDLE thread_;
    volatile LONG stop_ = 0;
    volatile LONG armed_ = 0;
    volatile DWORD started_ = 0;
    volatile DWORD limit_ = 0;
    const char* volatile what_ = "";
};

// A small fixed-seed generator, the same on every machine.
struct Rng {
    uint64_t state;
    explicit Rng(uint64_t seed);
    uint32_t Next();
    int Below(int n) { return (int)(Next() % (uint32_t)n); }
    bool Chance(int percent) { return Below(100) < percent; }
};

// Encoder calls as the fake reports them, begin and end, in one order for
// all threads. Holds the first kLogCapacity events since LogClear; later
// ones are dropped and LogOverflowed() says so.
enum { kLogCapacity = 1 << 16 };
struct LogEvent {
    int kind;  // encoder ordinal, or a test's own mark
    int phase; // 0 begin, 1 end
    intptr_t first, second;
    int result;
    DWORD threadId;
    char text[64]; // entry 7: the path
};
void LogClear();
void LogAppend(const LogEvent& e);
LONG LogSize();
bool LogOverflowed();
std::vector<LogEvent> LogEvents();
// Routes the fake's observer into the log. `hook`, when set, runs in each
// entry first: it may slow the entry down, and its false keeps the event out
// of the log.
void LogEncoderCalls(bool (*hook)(int kind, int phase) = nullptr);
void StopLoggingEncoderCalls();

// Patches of one loaded plug-in: its Sleep waits at most 1 ms, so that a
// Close takes milliseconds instead of tens of them without changing what
// waits for what, and its CreateThread is recorded. A test may put a Sleep
// of its own in place.
void WINAPI FastSleep(DWORD ms);
class PluginPatches {
public:
    explicit PluginPatches(HMODULE plugin, void (WINAPI* sleep)(DWORD) = FastSleep);

private:
    ImportPatch sleep_, createThread_;
};

// Lets a hostPump call go on at the exact point where a Close on another
// thread is under way: the plug-in's Close claims the run and stops the pump
// before its first Sleep, with which it waits for the pump thread to end.
// Give SleepSignallingClose to PluginPatches. Inside hostPump, ArmCloseSignal
// comes before the host is told to call Close, WaitForCloseUnderWay after;
// a Close that never comes shows as the host's hang, under its watchdog.
void WINAPI SleepSignallingClose(DWORD ms);
void ArmCloseSignal();
void WaitForCloseUnderWay();

struct CreatedThread {
    DWORD id;
    HANDLE handle; // a duplicate owned by the record
    HMODULE creator;
};
std::vector<CreatedThread> CreatedThreads();
int CreatedThreadCount();
int LiveCreatedThreads();
void ForgetCreatedThreads();
bool ThreadEnded(const CreatedThread& t, DWORD waitMs = 0);

// What a leak test counts. Wine gives no handle count (GetProcessHandleCount
// reads 0), so handles are found by probing the handle table, and its
// PrivateUsage reads 0, so private bytes are PagefileUsage.
int ProcessThreadCount();
int ProcessHandleCount();
size_t PrivateBytes();

std::string Hex(intptr_t v);

#endif
