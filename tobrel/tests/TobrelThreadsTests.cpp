// Threads calling the entries at once, as hosts that write from one thread
// and set up from another do. Every call must return: a call still blocked
// after a few seconds ends the run as a named failure. Full size with
// RUVEX_STRESS=1.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "FrameWalk.h"
#include "host/ImportPatch.h"
#include "Stress.h"
#include "TobrelLibrary.h"

namespace {

// A fair lock keeps any call waiting no longer than the calls queued before
// it, each some milliseconds.
const DWORD kBlockedLimitMs = 3000;

const char* const kEntryNames[] = {"",        "input rate", "input bits", "input channels", "output rate",
                                   "bitrate", "layer",      "open",       "write",          "close"};

// Any mixture of these rows' values is a valid setting, so whatever the
// other thread set in between, an Open may succeed; all three encoders and
// the resampler take turns.
const EncodeSetup kSetups[] = {
    {3, 44100, 128, 44100, 2, 16},
    {2, 48000, 192, 44100, 2, 16},
    {1, 44100, 192, 44100, 2, 16},
    {3, 48000, 192, 44100, 2, 16},
};

enum Plan { kOpenWriteClose, kOpenClose, kSettersOnly };

struct Caller {
    Plan plan;
    std::string path;
    volatile LONG entry = 0;   // ordinal of the call in progress, 0 between calls
    volatile DWORD since = 0;  // when it started
    volatile LONG iteration = 0;
    volatile LONG finished = 0;
    int opens = 0, closes = 0; // calls that succeeded
    DWORD longestMs = 0;
    int longestEntry = 0;
};

int Timed(Caller& c, int ordinal, int (*call)(TobrelLibrary&, intptr_t, intptr_t), TobrelLibrary& tobrel,
          intptr_t a = 0, intptr_t b = 0)
{
    DWORD start = GetTickCount();
    InterlockedExchange((volatile LONG*)&c.since, (LONG)start);
    InterlockedExchange(&c.entry, ordinal);
    int result = call(tobrel, a, b);
    InterlockedExchange(&c.entry, 0);
    DWORD took = GetTickCount() - start;
    if (took > c.longestMs) {
        c.longestMs = took;
        c.longestEntry = ordinal;
    }
    return result;
}

int CallSetter(TobrelLibrary& t, intptr_t ordinal, intptr_t value) { return t.Call1((int)ordinal, value); }
int CallOpen(TobrelLibrary& t, intptr_t path, intptr_t) { return t.Open(reinterpret_cast<const char*>(path)); }
int CallWrite(TobrelLibrary& t, intptr_t data, intptr_t length) { return t.Write(reinterpret_cast<const void*>(data), (int)length); }
int CallClose(TobrelLibrary& t, intptr_t, intptr_t) { return t.Close(); }

void RunCaller(TobrelLibrary& tobrel, Caller& c, int index, int loops, const std::vector<uint8_t>& block)
{
    for (int i = 0; i < loops; ++i) {
        InterlockedExchange(&c.iteration, i);
        const EncodeSetup& s = kSetups[(size_t)(i + index) % (sizeof kSetups / sizeof kSetups[0])];
        const int values[] = {0, s.inputRate, s.bits, s.channels, s.outputRate, s.bitrate, s.layer};
        for (int ordinal = kEntryInputSampleRate; ordinal <= kEntryLayer; ++ordinal)
            Timed(c, ordinal, CallSetter, tobrel, ordinal, values[ordinal]);
        if (c.plan == kSettersOnly)
            continue;
        if (Timed(c, kEntryOpenOutput, CallOpen, tobrel, reinterpret_cast<intptr_t>(c.path.c_str())) != 0)
            ++c.opens;
        if (c.plan == kOpenWriteClose)
            Timed(c, kEntryWrite, CallWrite, tobrel, reinterpret_cast<intptr_t>(block.data()), (intptr_t)block.size());
        if (Timed(c, kEntryClose, CallClose, tobrel) == 1)
            ++c.closes;
    }
    InterlockedExchange(&c.finished, 1);
}

std::string Describe(const std::vector<Caller>& callers)
{
    std::string text;
    DWORD now = GetTickCount();
    for (size_t i = 0; i < callers.size(); ++i) {
        const Caller& c = callers[i];
        text += "thread " + std::to_string(i) + " at iteration " + std::to_string(c.iteration) + ": ";
        if (c.finished)
            text += "finished";
        else if (c.entry == 0)
            text += "between calls";
        else
            text += "in entry " + std::to_string(c.entry) + " (" + kEntryNames[c.entry] + ") for " +
                    std::to_string(now - c.since) + " ms";
        text += "\n";
    }
    return text;
}

class TobrelThreadsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tobrel.Loaded()) << "cannot load " << TOBREL_DLL_PATH;
        folder = MakeScratchFolder("tobrel-threads-");
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override { RemoveDirectoryA(folder.c_str()); }

    // Runs the plans at once, `loops` times each, and checks what must hold
    // however the calls interleaved.
    void RunAtOnce(const char* what, const std::vector<Plan>& plans, int loops)
    {
        StressReport report(what);
        StressTally& tally = report.tally();
        std::vector<uint8_t> block = TonePcm(44100, 2, 16, 2500); // 10,000 bytes

        std::vector<Caller> callers(plans.size());
        for (size_t i = 0; i < plans.size(); ++i) {
            callers[i].plan = plans[i];
            callers[i].path = folder + "\\thread" + std::to_string(i) + ".mpa";
        }
        // Lazily made handles and memory first, so that what is counted
        // after the run is what the run left.
        std::string warmPath = folder + "\\warm.mpa";
        ASSERT_TRUE(tobrel.Encode(kSetups[0], warmPath.c_str(), block));
        DeleteFileA(warmPath.c_str());
        int handlesBefore = ProcessHandleCount();
        size_t bytesBefore = PrivateBytes();

        std::vector<std::thread> threads;
        for (size_t i = 0; i < callers.size(); ++i)
            threads.emplace_back(RunCaller, std::ref(tobrel), std::ref(callers[i]), (int)i, loops, std::cref(block));
        for (;;) {
            bool running = false;
            for (const Caller& c : callers) {
                running = running || !c.finished;
                if (c.entry != 0 && GetTickCount() - c.since > kBlockedLimitMs) {
                    InterlockedIncrement(&tally.hangs);
                    for (const Caller& other : callers)
                        tally.count += other.iteration;
                    FailProcess(std::string("HANG: a call has been blocked for more than ") +
                                std::to_string(kBlockedLimitMs) + " ms\n" + Describe(callers));
                }
            }
            if (!running)
                break;
            Sleep(20);
        }
        for (std::thread& t : threads)
            t.join();

        int opens = 0, closes = 0;
        for (size_t i = 0; i < callers.size(); ++i) {
            const Caller& c = callers[i];
            tally.count += loops;
            opens += c.opens;
            closes += c.closes;
            printf("thread %zu: %d files opened, %d closed, longest call %lu ms (%s)\n", i, c.opens, c.closes,
                   c.longestMs, kEntryNames[c.longestEntry]);
            if (c.plan == kSettersOnly)
                continue;
            // Whichever thread's Close completed it, the last file at each path is whole.
            if (FileExists(c.path) && WalkFrames(ReadWholeFile(c.path)).empty()) {
                ADD_FAILURE() << "thread " << i << ": " << c.path << " is not a clean stream";
                ++tally.mismatches;
            }
            DeleteFileA(c.path.c_str());
        }
        // One file is open at a time, and each is completed by exactly one Close.
        EXPECT_EQ(opens, closes);
        if (opens != closes)
            tally.mismatches += abs(opens - closes);

        int handlesAfter = ProcessHandleCount();
        size_t bytesAfter = PrivateBytes();
        printf("handles %d -> %d, private bytes %zu -> %zu\n", handlesBefore, handlesAfter, bytesBefore, bytesAfter);
        if (handlesAfter > handlesBefore + 4) {
            ADD_FAILURE() << "handles grew from " << handlesBefore << " to " << handlesAfter;
            tally.leaks += handlesAfter - handlesBefore;
        }
        if (bytesAfter > bytesBefore + (32u << 20)) {
            ADD_FAILURE() << "private bytes grew from " << bytesBefore << " to " << bytesAfter;
            ++tally.leaks;
        }

        // The library is as good as new.
        std::string after = folder + "\\after.mpa";
        ASSERT_TRUE(tobrel.Encode(kSetups[1], after.c_str(), block));
        EXPECT_FALSE(WalkFrames(ReadWholeFile(after)).empty());
        DeleteFileA(after.c_str());
    }

    TobrelLibrary tobrel;
    std::string folder;
};

// Each thread sets up, opens its own file, writes 10,000 bytes and closes.
TEST_F(TobrelThreadsTest, ThreadsEncodingAtOnceAllReturn)
{
    std::vector<Plan> plans(StressScaled(2, 4), kOpenWriteClose);
    RunAtOnce("tobrel-threads", plans, StressScaled(3000, 20000));
}

// The smallest case: one thread opens and closes while another only sets.
TEST_F(TobrelThreadsTest, SettersBesideOpenAndCloseAllReturn)
{
    RunAtOnce("tobrel-threads-setters", {kOpenClose, kSettersOnly}, StressScaled(3000, 20000));
}

// What the test sees of the encoder's own calls to the system, through its
// import table: on which handle a thread blocks, that it writes its output
// (it is inside an entry then), and the last steps of leaving the lock.
// A thread marked to park at one of those stays there until terminated.
struct ThreadWatch {
    volatile DWORD thread;
    volatile HANDLE blockedOn;  // the first handle it found unsignalled
    HANDLE blocked, wrote;      // manual-reset events: it blocked, it wrote
    HANDLE parked;              // set as it parks
    volatile LONG parkAt;       // kNowhere, or where to park
};
enum { kNowhere, kParkAtSetEvent, kParkAtReleaseMutex };
const int kWatches = 8;
ThreadWatch watches[kWatches];
ImportPatch* patches[4];
typedef DWORD(WINAPI* WaitFn)(HANDLE, DWORD);
typedef BOOL(WINAPI* WriteFileFn)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
typedef BOOL(WINAPI* HandleFn)(HANDLE);
WaitFn realWait;
WriteFileFn realWriteFile;
HandleFn realSetEvent, realReleaseMutex;

ThreadWatch* WatchOf(DWORD thread)
{
    for (ThreadWatch& w : watches)
        if (w.thread == thread)
            return &w;
    return nullptr;
}

[[noreturn]] void Park(ThreadWatch& w)
{
    SetEvent(w.parked);
    for (;;)
        Sleep(INFINITE);
}

DWORD WINAPI WatchedWait(HANDLE h, DWORD ms)
{
    ThreadWatch* w = WatchOf(GetCurrentThreadId());
    if (w == nullptr)
        return realWait(h, ms);
    DWORD now = realWait(h, 0);
    if (now != WAIT_TIMEOUT)
        return now;
    if (w->blockedOn == nullptr)
        w->blockedOn = h;
    SetEvent(w->blocked);
    return realWait(h, ms);
}

BOOL WINAPI WatchedWriteFile(HANDLE h, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
{
    if (ThreadWatch* w = WatchOf(GetCurrentThreadId()))
        SetEvent(w->wrote);
    return realWriteFile(h, data, size, written, overlapped);
}

// An uncontended holder wakes the queued thread as its last step of Leave.
BOOL WINAPI WatchedSetEvent(HANDLE h)
{
    ThreadWatch* w = WatchOf(GetCurrentThreadId());
    if (w != nullptr && w->parkAt == kParkAtSetEvent) {
        for (const ThreadWatch& other : watches)
            if (&other != w && other.thread != 0 && other.blockedOn == h)
                Park(*w);
    }
    return realSetEvent(h);
}

// A queued holder releases the queue's mutex as its last step of Leave.
BOOL WINAPI WatchedReleaseMutex(HANDLE h)
{
    ThreadWatch* w = WatchOf(GetCurrentThreadId());
    if (w != nullptr && w->parkAt == kParkAtReleaseMutex)
        Park(*w);
    return realReleaseMutex(h);
}

// One call on a thread of its own, so that the test can terminate it or
// give up on it. Start returns once the call blocks inside the encoder
// (it waits for its turn) or, for a call that is not to wait, once it runs.
struct Call {
    enum Kind { kSetter, kWrite, kClose } kind;
    TobrelLibrary* tobrel;
    const std::vector<uint8_t>* block;
    int result;
    HANDLE thread, go;
    ThreadWatch* watch;

    static DWORD WINAPI Run(void* self)
    {
        Call& c = *static_cast<Call*>(self);
        WaitForSingleObject(c.go, INFINITE);
        if (c.kind == kSetter)
            c.result = c.tobrel->Call1(kEntryBitrate, 128);
        else if (c.kind == kWrite)
            c.result = c.tobrel->Write(c.block->data(), (int)c.block->size());
        else
            c.result = c.tobrel->Close();
        return 0;
    }
    enum Until { kRuns, kBlocks, kWrites };
    void Start(Kind k, TobrelLibrary& t, Until until, const std::vector<uint8_t>* b = nullptr, LONG parkAt = kNowhere)
    {
        kind = k;
        tobrel = &t;
        block = b;
        result = -1;
        go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD id = 0;
        thread = CreateThread(nullptr, 0, Run, this, 0, &id);
        watch = nullptr;
        for (ThreadWatch& w : watches)
            if (w.thread == 0) {
                watch = &w;
                break;
            }
        ResetEvent(watch->blocked);
        ResetEvent(watch->wrote);
        ResetEvent(watch->parked);
        watch->blockedOn = nullptr;
        watch->parkAt = parkAt;
        watch->thread = id;
        SetEvent(go);
        if (until != kRuns)
            Await(until == kBlocks ? watch->blocked : watch->wrote,
                  until == kBlocks ? "the call to queue" : "the call to write");
    }
    static void Await(HANDLE event, const char* what)
    {
        if (WaitForSingleObject(event, 20000) != WAIT_OBJECT_0)
            FailProcess(std::string("HANG: waited 20 s for ") + what);
    }
    void Terminate()
    {
        TerminateThread(thread, 1);
        WaitForSingleObject(thread, INFINITE);
        Forget();
    }
    void Forget()
    {
        watch->thread = 0;
        CloseHandle(go);
    }
    // The call's result; a call that does not return in time ends the run.
    int Finish(const char* what, DWORD limitMs = 20000)
    {
        if (WaitForSingleObject(thread, limitMs) != WAIT_OBJECT_0)
            FailProcess(std::string("HANG: ") + what + " has not returned after " + std::to_string(limitMs) + " ms");
        CloseHandle(thread);
        Forget();
        return result;
    }
};

class TobrelLockTest : public TobrelThreadsTest {
protected:
    void SetUp() override
    {
        TobrelThreadsTest::SetUp();
        HMODULE module = GetModuleHandleA("Tobrel.dll");
        ASSERT_NE(module, nullptr);
        for (ThreadWatch& w : watches) {
            w.thread = 0;
            w.blocked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            w.wrote = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            w.parked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        }
        patches[0] = new ImportPatch(module, "kernel32.dll", "WaitForSingleObject", (void*)WatchedWait);
        patches[1] = new ImportPatch(module, "kernel32.dll", "WriteFile", (void*)WatchedWriteFile);
        patches[2] = new ImportPatch(module, "kernel32.dll", "SetEvent", (void*)WatchedSetEvent);
        patches[3] = new ImportPatch(module, "kernel32.dll", "ReleaseMutex", (void*)WatchedReleaseMutex);
        for (ImportPatch* p : patches)
            ASSERT_TRUE(p->applied()) << "Tobrel.dll's imports have changed";
        realWait = (WaitFn)patches[0]->original();
        realWriteFile = (WriteFileFn)patches[1]->original();
        realSetEvent = (HandleFn)patches[2]->original();
        realReleaseMutex = (HandleFn)patches[3]->original();
    }
    void TearDown() override
    {
        for (ImportPatch*& p : patches) {
            delete p;
            p = nullptr;
        }
        for (ThreadWatch& w : watches)
            for (HANDLE h : {w.blocked, w.wrote, w.parked})
                CloseHandle(h);
        TobrelThreadsTest::TearDown();
    }
};

// A thread terminated while it waits for the lock, as a host may end a
// thread stuck in a call, takes nothing with it: the calls after it from
// other threads go through. So does one terminated as it leaves the lock.
// One terminated while it holds the lock, after waiting for it, leaves the
// run failed and the library usable.
TEST_F(TobrelLockTest, TerminatedCallersDoNotBlockLaterCalls)
{
    // Four minutes in one block keep an entry busy for half a second or
    // more; each waits below until the encoder's own calls show where it is.
    const std::vector<uint8_t> longBlock = TonePcm(44100, 2, 16, 44100 * 240);
    const std::vector<uint8_t> shortBlock = TonePcm(44100, 2, 16, 4410);
    const struct {
        const char* what;
        int waiters;     // setters queued behind a long Write
        int terminated;  // which of them is terminated, -1 all
        bool holder;     // a queued long Write is terminated once it holds the lock
        LONG leaving;    // the first Write is terminated as it leaves: where
    } cases[] = {
        {"the only waiter", 1, 0, false, kNowhere},
        {"the first of two waiters", 2, 0, false, kNowhere},
        {"the second of two waiters", 2, 1, false, kNowhere},
        {"both waiters", 2, -1, false, kNowhere},
        {"a holder that had waited", 0, 0, true, kNowhere},
        {"an uncontended holder as it wakes the waiter", 1, -2, false, kParkAtSetEvent},
        {"a holder that had waited, as it releases the queue", 0, 0, true, kParkAtReleaseMutex},
    };
    std::string path = folder + "\\terminated.mp3";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tobrel.Configure(kSetups[0]);
        ASSERT_NE(tobrel.Open(path.c_str()), 0);
        Call first, queued, waiters[2];
        const bool queuedLeaves = c.leaving == kParkAtReleaseMutex;
        first.Start(Call::kWrite, tobrel, Call::kWrites, &longBlock, c.leaving == kParkAtSetEvent ? c.leaving : kNowhere);
        if (c.holder)
            queued.Start(Call::kWrite, tobrel, Call::kBlocks, &longBlock, queuedLeaves ? c.leaving : kNowhere);
        for (int i = 0; i < c.waiters; ++i)
            waiters[i].Start(Call::kSetter, tobrel, Call::kBlocks);
        for (int i = 0; i < c.waiters; ++i)
            if (c.terminated == i || c.terminated == -1)
                waiters[i].Terminate();
        if (c.leaving == kParkAtSetEvent) {
            Call::Await(first.watch->parked, "the first Write to leave");
            first.Terminate();
        } else {
            EXPECT_EQ(first.Finish("the first Write"), 1);
        }
        if (c.holder) {
            if (queuedLeaves) {
                Call::Await(queued.watch->parked, "the queued Write to leave");
            } else {
                Call::Await(queued.watch->wrote, "the queued Write to hold the lock");
            }
            queued.Terminate();
        }
        for (int i = 0; i < c.waiters; ++i)
            if (c.terminated != i && c.terminated != -1)
                EXPECT_EQ(waiters[i].Finish("a waiting setter"), 1);

        // Only a holder cut off inside its entry left the stream half made.
        const bool failed = c.holder && !queuedLeaves;
        Call later;
        later.Start(Call::kWrite, tobrel, Call::kRuns, &shortBlock);
        EXPECT_EQ(later.Finish("a Write after the termination"), failed ? 0 : 1);
        later.Start(Call::kClose, tobrel, Call::kRuns);
        EXPECT_EQ(later.Finish("a Close after the termination"), failed ? 0 : 1);
        if (failed)
            EXPECT_FALSE(FileExists(path));
        else
            EXPECT_FALSE(WalkFrames(ReadWholeFile(path)).empty());
        DeleteFileA(path.c_str());
    }
}

} // namespace
