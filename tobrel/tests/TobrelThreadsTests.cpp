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

// One call on a thread of its own, so that the test can terminate it or
// give up on it.
struct Call {
    enum Kind { kSetter, kWrite, kClose } kind;
    TobrelLibrary* tobrel;
    const std::vector<uint8_t>* block;
    volatile LONG started;
    int result;
    HANDLE thread;

    static DWORD WINAPI Run(void* self)
    {
        Call& c = *static_cast<Call*>(self);
        InterlockedExchange(&c.started, 1);
        if (c.kind == kSetter)
            c.result = c.tobrel->Call1(kEntryBitrate, 128);
        else if (c.kind == kWrite)
            c.result = c.tobrel->Write(c.block->data(), (int)c.block->size());
        else
            c.result = c.tobrel->Close();
        return 0;
    }
    void Start(Kind k, TobrelLibrary& t, const std::vector<uint8_t>* b = nullptr)
    {
        kind = k;
        tobrel = &t;
        block = b;
        started = 0;
        result = -1;
        thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
        while (thread != nullptr && !started)
            Sleep(1);
        // Long enough to be waiting inside the entry.
        Sleep(50);
    }
    void Terminate()
    {
        TerminateThread(thread, 1);
        WaitForSingleObject(thread, INFINITE);
    }
    // The call's result; a call that does not return in time ends the run.
    int Finish(const char* what, DWORD limitMs = 20000)
    {
        if (WaitForSingleObject(thread, limitMs) != WAIT_OBJECT_0)
            FailProcess(std::string("HANG: ") + what + " has not returned after " + std::to_string(limitMs) + " ms");
        CloseHandle(thread);
        return result;
    }
};

// A thread terminated while it waits for the lock, as a host may end a
// thread stuck in a call, takes nothing with it: the calls after it from
// other threads go through. One terminated while it holds the lock, after
// waiting for it, leaves the run failed and the library usable.
TEST_F(TobrelThreadsTest, TerminatedCallersDoNotBlockLaterCalls)
{
    // Four minutes in one block keep an entry busy for half a second or
    // more, also in segments, where entry 8 waits only once as many
    // segments as workers and two more (up to two minutes) are queued.
    const std::vector<uint8_t> longBlock = TonePcm(44100, 2, 16, 44100 * 240);
    const std::vector<uint8_t> shortBlock = TonePcm(44100, 2, 16, 4410);
    const struct {
        const char* what;
        int waiters;     // setters queued behind a long Write
        int terminated;  // which of them is terminated, -1 all
        bool holder;     // a queued long Write is terminated once it holds the lock
    } cases[] = {
        {"the only waiter", 1, 0, false},
        {"the first of two waiters", 2, 0, false},
        {"the second of two waiters", 2, 1, false},
        {"both waiters", 2, -1, false},
        {"a holder that had waited", 0, 0, true},
    };
    std::string path = folder + "\\terminated.mp3";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tobrel.Configure(kSetups[0]);
        ASSERT_NE(tobrel.Open(path.c_str()), 0);
        Call first, queued, waiters[2];
        first.Start(Call::kWrite, tobrel, &longBlock);
        if (c.holder)
            queued.Start(Call::kWrite, tobrel, &longBlock);
        for (int i = 0; i < c.waiters; ++i)
            waiters[i].Start(Call::kSetter, tobrel);
        for (int i = 0; i < c.waiters; ++i)
            if (c.terminated == i || c.terminated < 0)
                waiters[i].Terminate();
        EXPECT_EQ(first.Finish("the first Write"), 1);
        if (c.holder) {
            Sleep(30); // inside its Write by now
            queued.Terminate();
        }
        for (int i = 0; i < c.waiters; ++i)
            if (c.terminated != i && c.terminated >= 0)
                EXPECT_EQ(waiters[i].Finish("a waiting setter"), 1);

        Call later;
        later.Start(Call::kWrite, tobrel, &shortBlock);
        EXPECT_EQ(later.Finish("a Write after the termination"), c.holder ? 0 : 1);
        later.Start(Call::kClose, tobrel);
        // A holder cut off left the stream half made: the run fails.
        EXPECT_EQ(later.Finish("a Close after the termination"), c.holder ? 0 : 1);
        if (c.holder)
            EXPECT_FALSE(FileExists(path));
        else
            EXPECT_FALSE(WalkFrames(ReadWholeFile(path)).empty());
        DeleteFileA(path.c_str());
    }
}

} // namespace
