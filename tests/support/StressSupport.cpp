/*
 * Gives the long-running tests their counters, hang and crash reports, seeded random numbers,
 * encoder log, thread records and process measurements. Failures converge: the watchdog thread and
 * the crash filter each count the event in the shared tallies, then go through FailProcess, which
 * prints the summary lines and ends the process. Encoder calls pass from the fake's observer
 * through an optional hook into one fixed array shared by all threads. Threads created through the
 * replaced CreateThread land in a list under its own lock, which the counting functions read.
 */
#include "tests/support/StressSupport.h"

#include <gtest/gtest.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/PluginFixture.h"
#include "tests/support/Wait.h"

// Only the exact value "1" turns it on: "10", "true" and an empty value leave the normal sizes.
bool StressMode()
{
    const char* v = getenv("RUVEX_STRESS");
    return v != nullptr && v[0] == '1' && v[1] == '\0';
}

int StressScaled(int normal, int stress)
{
    return StressMode() ? stress : normal;
}

static StressTally tallies[kStressKinds];
static const char* const kKindNames[kStressKinds] = { "sequences", "races", "blocks", "cycles" };
static volatile LONG linesPrinted;

StressTally& Tally(StressKind kind)
{
    return tallies[kind];
}

void PrintStressLines()
{
    // FailProcess and the environment's TearDown both come here, perhaps on different threads; the
    // exchange lets the first one print and turns the others away.
    if (InterlockedExchange(&linesPrinted, 1) != 0)
        return;
    for (int k = 0; k < kStressKinds; ++k) {
        const StressTally& t = tallies[k];
        if (t.count == 0 && t.hangs == 0 && t.crashes == 0 && t.mismatches == 0 && t.leaks == 0)
            continue;
        printf("STRESS %s %ld hangs=%ld crashes=%ld mismatches=%ld leaks=%ld\n", kKindNames[k],
               t.count, t.hangs, t.crashes, t.mismatches, t.leaks);
    }
    fflush(stdout);
}

void FailProcess(const std::string& message)
{
    printf("\n%s\n", message.c_str());
    fflush(stdout);
    PrintStressLines();
    // TerminateProcess runs no exit handlers or DLL detach code, so a stuck thread cannot hold up
    // the exit. It flushes no C streams either, which is why the output is flushed before.
    TerminateProcess(GetCurrentProcess(), 3);
    for (;;)
        Sleep(INFINITE);
}

namespace {

// The lines of a normal run come after the last test.
class StressEnvironment : public ::testing::Environment {
    void TearDown() override { PrintStressLines(); }
};

StressKind crashKind = kStressSequences;
std::function<std::string()> crashDescribe;

LONG WINAPI OnCrash(EXCEPTION_POINTERS* info)
{
    InterlockedIncrement(&tallies[crashKind].crashes);
    char text[128];
    snprintf(text, sizeof text, "CRASH: exception 0x%08lx at %p on thread %lu",
             info->ExceptionRecord->ExceptionCode, info->ExceptionRecord->ExceptionAddress,
             GetCurrentThreadId());
    FailProcess(std::string(text) + (crashDescribe ? "\n" + crashDescribe() : std::string()));
}

// Built during static initialization, so the filter and the environment are in place before main
// runs. googletest takes ownership of the environment.
struct Registration {
    Registration()
    {
        ::testing::AddGlobalTestEnvironment(new StressEnvironment);
        SetUnhandledExceptionFilter(OnCrash);
    }
} registration;

} // namespace

void SetCrashContext(StressKind kind, std::function<std::string()> describe)
{
    crashKind = kind;
    crashDescribe = std::move(describe);
}

Watchdog::Watchdog(StressKind kind, std::function<std::string()> describe)
    : kind_(kind), describe_(std::move(describe))
{
    thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
}

Watchdog::~Watchdog()
{
    // Run works on this object's members, so the thread must have ended before they go; the wait
    // normally costs up to one 20 ms poll.
    InterlockedExchange(&stop_, 1);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
}

void Watchdog::Begin(const char* what, DWORD limitMs)
{
    what_ = what;
    limit_ = limitMs;
    started_ = GetTickCount();
    // Set last, because Run looks at the name, limit and start time only once it sees armed_.
    InterlockedExchange(&armed_, 1);
}

void Watchdog::End()
{
    InterlockedExchange(&armed_, 0);
}

DWORD WINAPI Watchdog::Run(void* p)
{
    Watchdog* self = (Watchdog*)p;
    while (!self->stop_) {
        Sleep(20);
        // The unsigned difference stays right when the tick count wraps: started at 0xFFFFFFF0 and
        // read at 0x10, it gives 32 ms. A hang is noticed up to about one poll after its limit.
        if (self->armed_ && GetTickCount() - self->started_ > self->limit_) {
            InterlockedIncrement(&tallies[self->kind_].hangs);
            char text[128];
            snprintf(text, sizeof text, "HANG: %s took more than %lu ms", self->what_,
                     self->limit_);
            // The description runs on the watchdog's thread while the watched call is still stuck,
            // so it must not wait for a lock that call may hold.
            FailProcess(std::string(text) + "\n" + (self->describe_ ? self->describe_() : ""));
        }
    }
    return 0;
}

// Seeds are hashed first: consecutive seeds must not give shifted copies of
// one stream.
Rng::Rng(uint64_t seed) : state(seed)
{
    state = ((uint64_t)Next() << 32) ^ Next() ^ seed;
}

uint32_t Rng::Next()
{
    // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    // Returns bits 16 to 47 of the mixed 64-bit value.
    return (uint32_t)((z ^ (z >> 31)) >> 16);
}

static LogEvent logEvents[kLogCapacity];
static volatile LONG logSize;
static bool (*logHook)(int kind, int phase);

void LogClear()
{
    InterlockedExchange(&logSize, 0);
}

void LogAppend(const LogEvent& e)
{
    // The increment reserves a slot for this thread alone. The count goes on past the capacity:
    // the 65,537th event gets index 65,536 and is dropped, and logSize at 65,537 is what
    // LogOverflowed sees.
    LONG i = InterlockedIncrement(&logSize) - 1;
    if (i < kLogCapacity)
        logEvents[i] = e;
}

LONG LogSize()
{
    return logSize < kLogCapacity ? logSize : kLogCapacity;
}

bool LogOverflowed()
{
    return logSize > kLogCapacity;
}

std::vector<LogEvent> LogEvents()
{
    // The count rises before the slot is filled, so read the log once the logging threads are
    // quiet.
    return std::vector<LogEvent>(logEvents, logEvents + LogSize());
}

static void LogObserver(int kind, intptr_t first, intptr_t second, int phase, int result)
{
    if (logHook != nullptr && !logHook(kind, phase))
        return;
    LogEvent e = {};
    e.kind = kind;
    e.phase = phase;
    e.first = first;
    e.second = second;
    e.result = result;
    e.threadId = GetCurrentThreadId();
    if (kind == 7 && phase == 0 && first != 0)
        lstrcpynA(e.text, (const char*)first, sizeof e.text);
    LogAppend(e);
}

void LogEncoderCalls(bool (*hook)(int kind, int phase))
{
    // The hook goes in before the observer, so the first reported call already meets it; stopping
    // takes them out in the opposite order.
    logHook = hook;
    FakeControl().observer = LogObserver;
}

void StopLoggingEncoderCalls()
{
    FakeControl().observer = nullptr;
    logHook = nullptr;
}

namespace {

CRITICAL_SECTION threadsLock;
// A pointer that is not deleted, so no static destructor takes the list from threads still running
// at exit.
std::vector<CreatedThread>* createdThreads;

struct ThreadsLockInit {
    ThreadsLockInit()
    {
        InitializeCriticalSection(&threadsLock);
        createdThreads = new std::vector<CreatedThread>;
    }
} threadsLockInit;

HANDLE WINAPI RecordingCreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack,
                                    LPTHREAD_START_ROUTINE start, LPVOID arg, DWORD flags,
                                    LPDWORD id)
{
    DWORD ownId = 0;
    HANDLE h = CreateThread(sa, stack, start, arg, flags, id != nullptr ? id : &ownId);
    if (h == nullptr)
        return h;
    CreatedThread t = {};
    t.id = GetThreadId(h);
    // The record needs a handle of its own: the caller may close the one it gets, and a thread id
    // can be reused after the thread ends.
    DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &t.handle, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    // Finds the module holding the start routine, without adding a reference that would keep that
    // module loaded.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       (LPCSTR)start, &t.creator);
    EnterCriticalSection(&threadsLock);
    createdThreads->push_back(t);
    LeaveCriticalSection(&threadsLock);
    return h;
}

} // namespace

void WINAPI FastSleep(DWORD ms)
{
    // A zero wait stays a plain yield; any other, such as 50, becomes 1 ms.
    Sleep(ms == 0 ? 0 : 1);
}

static volatile LONG closeSignalArmed, closeUnderWay;
static volatile DWORD closeSignalWaiter;

void WINAPI SleepSignallingClose(DWORD ms)
{
    // Sleeps of the arming thread do not count as the Close. Among other threads, the exchange
    // lets just one take the signal.
    if (closeSignalArmed && GetCurrentThreadId() != closeSignalWaiter &&
        InterlockedExchange(&closeSignalArmed, 0))
        InterlockedExchange(&closeUnderWay, 1);
    FastSleep(ms);
}

void ArmCloseSignal()
{
    closeSignalWaiter = GetCurrentThreadId();
    InterlockedExchange(&closeUnderWay, 0);
    // Armed last: were closeUnderWay cleared after this, a signal raised in between would be lost
    // and the waiter would spin on.
    InterlockedExchange(&closeSignalArmed, 1);
}

void WaitForCloseUnderWay()
{
    WaitUntil([] { return closeUnderWay != 0; }, INFINITE, 0);
}

PluginPatches::PluginPatches(HMODULE plugin, void (WINAPI* sleep)(DWORD))
    : sleep_(plugin, "KERNEL32.dll", "Sleep", (void*)sleep),
      createThread_(plugin, "KERNEL32.dll", "CreateThread", (void*)RecordingCreateThread)
{
    EXPECT_TRUE(sleep_.applied() && createThread_.applied());
}

std::vector<CreatedThread> CreatedThreads()
{
    // The copies share the record's handles, so they are of no use after ForgetCreatedThreads
    // closes those.
    EnterCriticalSection(&threadsLock);
    std::vector<CreatedThread> copy = *createdThreads;
    LeaveCriticalSection(&threadsLock);
    return copy;
}

int CreatedThreadCount()
{
    EnterCriticalSection(&threadsLock);
    int n = (int)createdThreads->size();
    LeaveCriticalSection(&threadsLock);
    return n;
}

bool ThreadEnded(const CreatedThread& t, DWORD waitMs)
{
    return WaitForSingleObject(t.handle, waitMs) == WAIT_OBJECT_0;
}

int LiveCreatedThreads()
{
    int n = 0;
    for (const CreatedThread& t : CreatedThreads())
        if (!ThreadEnded(t))
            ++n;
    return n;
}

void ForgetCreatedThreads()
{
    EnterCriticalSection(&threadsLock);
    for (const CreatedThread& t : *createdThreads)
        CloseHandle(t.handle);
    createdThreads->clear();
    LeaveCriticalSection(&threadsLock);
}

int ProcessThreadCount()
{
    // A thread snapshot covers the whole system whatever process id is given, hence the owner test
    // below. A failed snapshot gives -1.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    int n = 0;
    THREADENTRY32 entry = { sizeof entry };
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            ++n;
    CloseHandle(snapshot);
    return n;
}

int ProcessHandleCount()
{
    int n = 0;
    DWORD flags;
    // Handle values are multiples of 4, so this probes 16,383 candidates, up to 65,532; a higher
    // handle is not counted.
    for (UINT_PTR h = 4; h < 65536; h += 4)
        if (GetHandleInformation((HANDLE)h, &flags))
            ++n;
    return n;
}

size_t PrivateBytes()
{
    PROCESS_MEMORY_COUNTERS counters = { sizeof counters };
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return 0;
    return counters.PagefileUsage;
}

std::string Hex(intptr_t v)
{
    // unsigned long has 32 bits on Windows, so the longest text is "0xffffffff", as for -1: 10
    // characters and the terminator.
    char text[16];
    snprintf(text, sizeof text, "0x%lx", (unsigned long)v);
    return text;
}
