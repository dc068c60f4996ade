// Hosts that let go of the plug-in in the middle of a run, without Close:
// the pump thread's own reference keeps both libraries mapped and the run
// alive, a host that loads the plug-in again finds that run and can close
// it, and a process that ends meanwhile ends cleanly.
#include "tests/support/PluginFixture.h"
#include "tests/support/StressSupport.h"

namespace {

volatile LONG misusePumpCalls;

void MisusePump()
{
    InterlockedIncrement(&misusePumpCalls);
    Sleep(1);
}

bool WaitForCalls(LONG atLeast, DWORD ms = 3000)
{
    for (DWORD start = GetTickCount(); misusePumpCalls < atLeast;) {
        if (GetTickCount() - start > ms)
            return false;
        Sleep(1);
    }
    return true;
}

bool WaitUnloaded(const char* name, DWORD ms = 3000)
{
    for (DWORD start = GetTickCount(); GetModuleHandleA(name) != nullptr;) {
        if (GetTickCount() - start > ms)
            return false;
        Sleep(5);
    }
    return true;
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

TEST_F(HostMisuseTest, UnloadDuringRunKeepsTheRunForTheNextLoad)
{
    for (bool pumping : { true, false }) {
        SCOPED_TRACE(pumping ? "pumping" : "held before its first Write");
        misusePumpCalls = 0;
        ASSERT_EQ(1, descriptor->open(MisusePump));
        char block[8] = {};
        if (pumping) {
            descriptor->write((intptr_t)block, 8);
            ASSERT_TRUE(WaitForCalls(2));
        }
        HMODULE before = plugin;
        PluginDescriptor* record = descriptor;
        FreeLibrary(plugin);
        plugin = nullptr;
        descriptor = nullptr;

        LONG calls = misusePumpCalls;
        Sleep(300);
        EXPECT_NE(nullptr, GetModuleHandleA("Ruvex.dll"));
        EXPECT_NE(nullptr, GetModuleHandleA("Tobrel.dll"));
        if (pumping)
            EXPECT_GT(misusePumpCalls, calls + 10) << "pumping stopped when the host let go";
        else
            EXPECT_EQ(0, misusePumpCalls) << "pumping began without a Write";

        // Loaded again, it is the same module with the same run.
        LoadPlugin();
        EXPECT_EQ(before, plugin);
        EXPECT_EQ(record, descriptor);
        LogClear();
        EXPECT_EQ(0, descriptor->open(MisusePump));
        EXPECT_EQ(1, descriptor->write((intptr_t)block, 8));
        EXPECT_TRUE(WaitForCalls(1)) << "the Write did not start pumping";
        FakeControl().result9 = 6;
        EXPECT_EQ(6, descriptor->close());
        EXPECT_EQ((std::vector<int>{ 8, 9 }), Kinds());
        calls = misusePumpCalls;
        Sleep(50);
        EXPECT_EQ(calls, misusePumpCalls) << "pumping went on after Close";

        UnloadPlugin();
        EXPECT_TRUE(WaitUnloaded("Tobrel.dll"));
        FakeControl().result9 = 1;
        LoadPlugin();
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
