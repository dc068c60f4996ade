// A thousand runs, and a thousand loads and unloads of the plug-in, leave no
// thread, handle or private memory behind.
#include "tests/support/PluginFixture.h"
#include "tests/support/StressSupport.h"
#include "tests/support/Wait.h"

#include <sstream>

namespace {

PluginDescriptor* volatile leakDescriptor;
volatile LONG leakPumpCalls, closeInsideNow, insideClosed;

void LeakPump()
{
    InterlockedIncrement(&leakPumpCalls);
    if (InterlockedExchange(&closeInsideNow, 0)) {
        leakDescriptor->close();
        InterlockedExchange(&insideClosed, 1);
    }
    Sleep(0);
}

struct Counts {
    int threads, handles;
    size_t privateBytes;
};

class LeakTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        // Wine leaks one handle (its winspool mutex) each time comdlg32 is
        // loaded and unloaded. The plug-in loads comdlg32 only when its
        // dialog opens and then keeps it, so these cycles never load it;
        // the reference keeps Wine's leak out of the count should the
        // plug-in ever import it at load again.
        comdlg32 = LoadLibraryA("comdlg32.dll");
        dog.reset(new Watchdog(kStressCycles, [this] { return Where(); }));
        SetCrashContext(kStressCycles, [this] { return Where(); });
    }

    void TearDown() override
    {
        patches.reset();
        dog.reset();
        ForgetCreatedThreads();
        PluginTest::TearDown();
        FreeLibrary(comdlg32);
    }

    std::string Where() const { return what + ", cycle " + std::to_string(cycle); }

    // One run; every fourth is closed from inside hostPump, whose thread the
    // next Open, or the unload, then reaps.
    void OneRun()
    {
        leakDescriptor = descriptor;
        bool inside = cycle % 4 == 3;
        dog->Begin("Open");
        ASSERT_EQ(1, descriptor->open(LeakPump));
        dog->End();
        char block[16] = {};
        leakPumpCalls = insideClosed = 0;
        dog->Begin("Write");
        descriptor->write((intptr_t)block, sizeof block);
        dog->End();
        dog->Begin(inside ? "waiting for the Close inside hostPump" : "waiting for hostPump");
        if (inside)
            InterlockedExchange(&closeInsideNow, 1);
        volatile LONG& flag = inside ? insideClosed : leakPumpCalls;
        WaitUntil([&flag] { return flag != 0; }, INFINITE, 0);
        dog->End();
        if (!inside) {
            dog->Begin("Close");
            ASSERT_EQ(1, descriptor->close());
            dog->End();
            // Close has waited for the thread; a thread left to finish stays
            // on the record until it has been reaped.
            ForgetCreatedThreads();
        }
    }

    void Load()
    {
        dog->Begin("LoadLibrary");
        LoadPlugin();
        dog->End();
        patches.reset(new PluginPatches(plugin));
    }

    void Unload()
    {
        patches.reset();
        dog->Begin("unloading the plug-in");
        FreeLibrary(plugin);
        plugin = nullptr;
        WaitUntilUnloaded("Ruvex.dll", INFINITE);
        WaitUntilUnloaded("Tobrel.dll", INFINITE);
        dog->End();
    }

    // Waits for every pump thread to have ended, then counts.
    Counts Measure()
    {
        dog->Begin("waiting for the pump threads to end");
        WaitUntil([] { return LiveCreatedThreads() == 0; }, INFINITE);
        dog->End();
        ForgetCreatedThreads();
        return { ProcessThreadCount(), ProcessHandleCount(), PrivateBytes() };
    }

    // Private memory may move by a page or two of heap; a leak per cycle
    // would show as tens of kilobytes at least.
    void Compare(const Counts& before, const Counts& after, int cycles)
    {
        const long kSlack = 256 * 1024;
        long grown = (long)after.privateBytes - (long)before.privateBytes;
        int leaked = (after.threads > before.threads ? after.threads - before.threads : 0) +
                     (after.handles > before.handles ? after.handles - before.handles : 0) +
                     (grown > kSlack ? 1 : 0);
        printf("%s: %d cycles, threads %d -> %d, handles %d -> %d, private bytes %lu -> %lu\n",
               what.c_str(), cycles, before.threads, after.threads, before.handles, after.handles,
               (unsigned long)before.privateBytes, (unsigned long)after.privateBytes);
        EXPECT_EQ(before.threads, after.threads) << what;
        EXPECT_EQ(before.handles, after.handles) << what;
        EXPECT_LE(grown, kSlack) << what << ": private bytes";
        InterlockedExchangeAdd(&Tally(kStressCycles).count, cycles);
        InterlockedExchangeAdd(&Tally(kStressCycles).leaks, leaked);
    }

    HMODULE comdlg32 = nullptr;
    std::unique_ptr<Watchdog> dog;
    std::unique_ptr<PluginPatches> patches;
    std::string what;
    int cycle = 0;
};

const int kWarmUp = 40;

TEST_F(LeakTest, RunCycles)
{
    what = "Open/Write/Close";
    patches.reset(new PluginPatches(plugin));
    const int cycles = StressScaled(1000, 5000);
    for (cycle = 0; cycle < kWarmUp; ++cycle)
        ASSERT_NO_FATAL_FAILURE(OneRun());
    Counts before = Measure();
    for (cycle = 0; cycle < cycles; ++cycle)
        ASSERT_NO_FATAL_FAILURE(OneRun());
    Counts after = Measure();
    Compare(before, after, cycles);
}

TEST_F(LeakTest, LoadUnloadCycles)
{
    what = "load/run/unload";
    UnloadPlugin();
    const int cycles = StressScaled(1000, 3000);
    for (cycle = 0; cycle < kWarmUp; ++cycle) {
        Load();
        ASSERT_NO_FATAL_FAILURE(OneRun());
        Unload();
    }
    Counts before = Measure();
    for (cycle = 0; cycle < cycles; ++cycle) {
        Load();
        ASSERT_NO_FATAL_FAILURE(OneRun());
        Unload();
    }
    Counts after = Measure();
    Compare(before, after, cycles);
}

} // namespace
