// Numbered blocks from the host thread and from inside hostPump: the
// encoder must see each exactly once, in the order they were written, and
// every block of a run before that run's entry 9.
#include "tests/support/PluginFixture.h"
#include "tests/support/StressSupport.h"
#include "tests/support/Wait.h"

#include <sstream>

namespace {

// Block n is Write(n, Check(n)), so that a block handed on with the wrong
// length shows too.
intptr_t Check(LONG n)
{
    return (intptr_t)((n * 7 + 3) & 0x7fffffff);
}

// What the encoder saw.
volatile LONG nextExpected, seen, disorders, closes;
LONG blocksAtClose[8];
std::string firstDisorder;

void BlockObserver(int kind, intptr_t first, intptr_t second, int phase, int)
{
    if (phase != 0)
        return;
    if (kind == 9) {
        LONG c = InterlockedIncrement(&closes) - 1;
        if (c < 8)
            blocksAtClose[c] = seen;
        return;
    }
    if (kind != 8)
        return;
    InterlockedIncrement(&seen);
    if (first != nextExpected || second != Check((LONG)first)) {
        if (InterlockedIncrement(&disorders) == 1) {
            std::ostringstream out;
            out << "expected block " << nextExpected << ", got (" << first << "," << second
                << ") on thread " << GetCurrentThreadId();
            firstDisorder = out.str();
        }
    }
    nextExpected = (LONG)first + 1;
}

// How one run ends.
enum Ending {
    kHostClose,          // the host closes after its last block
    kCloseInsidePump,    // hostPump writes the last block and closes
    kLastBlockInsidePump // the host closes while hostPump writes the last block
};

// Shared by the host thread and the pump: whoever holds the turn writes a
// burst of the next blocks and hands the turn over.
PluginDescriptor* volatile blockDescriptor;
volatile LONG next, end;     // next block to write; one past the run's last
volatile LONG pumpsTurn;     // 1: the pump writes, 0: the host
volatile LONG pumpOnly;      // the pump writes everything after the first block
volatile LONG closeInside;   // kCloseInsidePump: the pump closes after the last block
volatile LONG lastArmed, lastAcked, lastDone;
volatile LONG insideCloseResult = -100;
volatile LONG burstSeed;

LONG Burst()
{
    LONG s = InterlockedIncrement(&burstSeed);
    return 1 + (LONG)((s * 2654435761u) >> 24) % 200;
}

void WriteBlock()
{
    blockDescriptor->write(next, Check(next));
    next = next + 1;
}

void WriteBlocks(LONG count)
{
    for (LONG i = 0; i < count && next < end; ++i)
        WriteBlock();
}

void BlockPump()
{
    if (lastArmed && !lastDone) {
        // The host calls Close once it sees the mark; the last block goes in
        // once that Close has stopped the pump and waits for this call.
        ArmCloseSignal();
        InterlockedExchange(&lastAcked, 1);
        WaitForCloseUnderWay();
        WriteBlock();
        InterlockedExchange(&lastDone, 1);
        return;
    }
    if (!pumpsTurn)
        return;
    WriteBlocks(pumpOnly ? 1 : Burst());
    if (closeInside && next == end) {
        InterlockedExchange(&insideCloseResult, blockDescriptor->close());
        InterlockedExchange(&closeInside, 0);
    }
    if (!pumpOnly)
        InterlockedExchange(&pumpsTurn, 0);
}

class BlockOrderTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        dog.reset(new Watchdog(kStressBlocks, [this] { return Where(); }));
        SetCrashContext(kStressBlocks, [this] { return Where(); });
        patches.reset(new PluginPatches(plugin, SleepSignallingClose));
        nextExpected = seen = disorders = closes = 0;
        firstDisorder.clear();
        FakeControl().observer = BlockObserver;
        blockDescriptor = descriptor;
    }

    void TearDown() override
    {
        FakeControl().observer = nullptr;
        patches.reset();
        dog.reset();
        ForgetCreatedThreads();
        PluginTest::TearDown();
    }

    std::string Where() const
    {
        std::ostringstream out;
        out << "run " << run << " (ending " << ending << "), next block " << next
            << ", encoder saw " << seen;
        return out.str();
    }

    void Spin(volatile LONG& flag, LONG until, const char* what)
    {
        dog->Begin(what);
        while (flag != until)
            YieldProcessor();
        dog->End();
    }

    // One run of blocks [first, last).
    void Run(LONG first, LONG last, Ending how, bool fromPumpOnly);

    std::unique_ptr<Watchdog> dog;
    std::unique_ptr<PluginPatches> patches;
    int run = 0;
    int ending = 0;
};

void BlockOrderTest::Run(LONG first, LONG last, Ending how, bool fromPumpOnly)
{
    ending = how;
    next = first;
    // The last block of a kLastBlockInsidePump run is kept for the pump's
    // call during Close.
    end = how == kLastBlockInsidePump ? last - 1 : last;
    pumpsTurn = 0;
    pumpOnly = fromPumpOnly;
    closeInside = how == kCloseInsidePump;
    lastArmed = lastAcked = lastDone = 0;
    insideCloseResult = -100;

    dog->Begin("Open");
    ASSERT_EQ(1, descriptor->open(BlockPump));
    dog->End();
    // The first block comes from the host: it lets the pump go.
    dog->Begin("the first Write");
    WriteBlocks(1);
    dog->End();
    if (fromPumpOnly) {
        InterlockedExchange(&pumpsTurn, 1);
        dog->Begin("the pump writing its blocks", 20000);
        WaitUntil([] { return next == end; }, INFINITE);
        dog->End();
    } else {
        while (next != end) {
            dog->Begin("the host writing a burst");
            WriteBlocks(Burst());
            dog->End();
            if (next == end)
                break;
            InterlockedExchange(&pumpsTurn, 1);
            Spin(pumpsTurn, 0, "waiting for hostPump to write its burst");
        }
    }
    if (how == kCloseInsidePump) {
        InterlockedExchange(&pumpsTurn, 1);
        Spin(closeInside, 0, "waiting for hostPump to close");
        EXPECT_EQ(1, insideCloseResult);
    } else {
        if (how == kLastBlockInsidePump) {
            InterlockedExchange(&lastArmed, 1);
            Spin(lastAcked, 1, "waiting for hostPump to take the last block");
        }
        dog->Begin("Close");
        EXPECT_EQ(1, descriptor->close());
        dog->End();
        if (how == kLastBlockInsidePump)
            EXPECT_EQ(1, lastDone) << "Close returned before hostPump's last Write";
    }
    EXPECT_EQ(last, next);
}

TEST_F(BlockOrderTest, EveryBlockOnceInOrder)
{
    const LONG total = StressScaled(100000, 1000000);
    struct Plan { Ending how; bool fromPumpOnly; };
    const Plan plans[] = {
        { kHostClose, false },           // host and pump take turns
        { kCloseInsidePump, true },      // all but the first from inside hostPump
        { kLastBlockInsidePump, false }, // the last one while Close stops the pump
        { kHostClose, true },
        { kCloseInsidePump, false },
        { kLastBlockInsidePump, true },
    };
    const int runs = sizeof plans / sizeof plans[0];
    LONG first = 0;
    for (run = 0; run < runs; ++run) {
        LONG last = total * (run + 1) / runs;
        Run(first, last, plans[run].how, plans[run].fromPumpOnly);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(run + 1, closes) << "run " << run;
        if (closes == run + 1)
            EXPECT_EQ(last - first, blocksAtClose[run] - (run ? blocksAtClose[run - 1] : 0))
                << "blocks in the encoder by entry 9 of run " << run;
        first = last;
    }

    EXPECT_EQ(total, seen);
    EXPECT_EQ(0, disorders) << firstDisorder;
    InterlockedExchangeAdd(&Tally(kStressBlocks).count, seen);
    InterlockedExchangeAdd(&Tally(kStressBlocks).mismatches,
                           disorders + (seen > total ? seen - total : total - seen));
}

} // namespace
