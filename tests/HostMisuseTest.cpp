// Hosts that let go of the plug-in in the middle of a run, without Close:
// the pump thread's own reference keeps both libraries mapped and the run
// alive, a host that loads the plug-in again finds that run and can close
// it, a Close from inside hostPump lets both libraries go, and a process
// that ends meanwhile ends cleanly.
#include "tests/support/PluginFixture.h"
#include "tests/support/StressSupport.h"
#include "tests/support/Wait.h"

namespace {

volatile LONG misusePumpCalls, pluginSleeps;
// Once set, the pump's next call closes the run through this record.
PluginDescriptor* volatile closeInsideWith;
volatile LONG insideClosed, insideCloseResult;

void MisusePump()
{
    InterlockedIncrement(&misusePumpCalls);
    PluginDescriptor* d = closeInsideWith;
    if (d != nullptr && !insideClosed) {
        InterlockedExchange(&insideCloseResult, d->close());
        InterlockedExchange(&insideClosed, 1);
    }
    Sleep(1);
}

// The plug-in's Sleep. While its run is held, only the pump thread sleeps,
// once each time it has looked for the first Write.
void WINAPI CountingSleep(DWORD ms)
{
    InterlockedIncrement(&pluginSleeps);
    FastSleep(ms);
}

class HostMisuseTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        misusePumpCalls = 0;
        LogEncoderCalls();
    }

    void TearDown() override
    {
        StopLoggingEncoderCalls();
        ForgetCreatedThreads();
        PluginTest::TearDown();
    }

    std::vector<int> Kinds() const
    {
        std::vector<int> kinds;
        for (const LogEvent& e : LogEvents())
            if (e.phase == 0)
                kinds.push_back(e.kind);
        return kinds;
    }
};

// A run the host lets go of, pumping or held before its first Write, and
// how it ends: a host that loads the plug-in again closes it, or the host's
// pump, the one caller left, closes it from inside.
struct UnloadCase {
    const char* name;
    bool pumping;
    bool closeInside;
};

const UnloadCase kUnloadCases[] = {
    { "pumping, closed after loading again", true, false },
    { "held before its first Write, closed after loading again", false, false },
    { "pumping, closed from inside hostPump", true, true },
};

TEST_F(HostMisuseTest, UnloadDuringRunKeepsTheRun)
{
    for (const UnloadCase& c : kUnloadCases) {
        SCOPED_TRACE(c.name);
        misusePumpCalls = insideClosed = 0;
        insideCloseResult = -100;
        closeInsideWith = nullptr;
        std::unique_ptr<PluginPatches> patches(new PluginPatches(plugin, CountingSleep));
        ASSERT_EQ(1, descriptor->open(MisusePump));
        std::vector<CreatedThread> threads = CreatedThreads();
        ASSERT_EQ(1u, threads.size());
        char block[8] = {};
        if (c.pumping) {
            descriptor->write((intptr_t)block, 8);
            ASSERT_TRUE(WaitForCount(misusePumpCalls, 2));
        }
        HMODULE before = plugin;
        PluginDescriptor* record = descriptor;
        FreeLibrary(plugin);
        plugin = nullptr;
        descriptor = nullptr;

        if (c.pumping) {
            EXPECT_TRUE(WaitForCount(misusePumpCalls, misusePumpCalls + 10))
                << "pumping stopped when the host let go";
        } else {
            // The held thread has looked for the first Write a few times
            // since the host let go.
            EXPECT_TRUE(WaitForCount(pluginSleeps, pluginSleeps + 3)) << "the held thread stopped";
            EXPECT_EQ(0, misusePumpCalls) << "pumping began without a Write";
        }
        EXPECT_NE(nullptr, GetModuleHandleA("Ruvex.dll"));
        EXPECT_NE(nullptr, GetModuleHandleA("Tobrel.dll"));
        patches.reset();

        if (c.closeInside) {
            // The thread's reference goes with the run: both libraries unload.
            closeInsideWith = record;
            ASSERT_TRUE(WaitForCount(insideClosed, 1));
            EXPECT_EQ(1, insideCloseResult);
            EXPECT_TRUE(WaitUntilUnloaded("Ruvex.dll"));
            EXPECT_TRUE(WaitUntilUnloaded("Tobrel.dll"));
            EXPECT_TRUE(ThreadEnded(threads[0], 2000));
            LoadPlugin();
        } else {
            // Loaded again, it is the same module with the same run.
            LoadPlugin();
            EXPECT_EQ(before, plugin);
            EXPECT_EQ(record, descriptor);
            LogClear();
            EXPECT_EQ(0, descriptor->open(MisusePump));
            EXPECT_EQ(1, descriptor->write((intptr_t)block, 8));
            EXPECT_TRUE(WaitForCount(misusePumpCalls, 1)) << "the Write did not start pumping";
            FakeControl().result9 = 6;
            EXPECT_EQ(6, descriptor->close());
            EXPECT_TRUE(ThreadEnded(threads[0])) << "Close returned while the pump thread ran";
            EXPECT_EQ((std::vector<int>{ 8, 9 }), Kinds());

            UnloadPlugin();
            EXPECT_TRUE(WaitUntilUnloaded("Tobrel.dll"));
            FakeControl().result9 = 1;
            LoadPlugin();
        }
        ForgetCreatedThreads();
    }
}

// A host process that ends while a run is going, having let go of the
// plug-in or not: the process must end at once with its own exit code.
TEST_F(HostMisuseTest, ProcessEndsDuringARun)
{
    const char* const modes[] = { "unload-pumping", "unload-held", "exit-pumping" };
    for (const char* mode : modes) {
        std::string command = "\"" + ExeDir() + "misuse_child.exe\" " + mode + " \"" + ExeDir() +
                              "fakes\\cdecl\"";
        STARTUPINFOA si = { sizeof si };
        PROCESS_INFORMATION pi;
        ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi));
        DWORD waited = WaitForSingleObject(pi.hProcess, 20000);
        if (waited != WAIT_OBJECT_0)
            TerminateProcess(pi.hProcess, 99);
        DWORD code = 99;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        EXPECT_EQ((DWORD)WAIT_OBJECT_0, waited) << mode << ": the process did not end";
        EXPECT_EQ(0u, code) << mode;
    }
}

} // namespace
