#include "tests/support/ImportPatch.h"
#include "tests/support/PluginFixture.h"

// The pump thread and Close, observed through the plug-in's own imports.
namespace {

struct SleepCall { DWORD threadId; DWORD ms; };
SleepCall sleeps[4096];
volatile LONG sleepCount;

void WINAPI RecordingSleep(DWORD ms)
{
    LONG i = InterlockedIncrement(&sleepCount) - 1;
    if (i < 4096)
        sleeps[i] = { GetCurrentThreadId(), ms };
    Sleep(ms);
}

std::vector<DWORD> SleepsOn(DWORD threadId, bool onThread)
{
    std::vector<DWORD> out;
    for (LONG i = 0; i < sleepCount && i < 4096; ++i)
        if ((sleeps[i].threadId == threadId) == onThread)
            out.push_back(sleeps[i].ms);
    return out;
}

int priorityRequested = -99;
BOOL WINAPI RecordingSetThreadPriority(HANDLE thread, int priority)
{
    priorityRequested = priority;
    return SetThreadPriority(thread, priority);
}

HANDLE pumpThreadCopy;
bool failCreateThread;
HANDLE WINAPI ObservedCreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack,
                                   LPTHREAD_START_ROUTINE start, LPVOID arg, DWORD flags, LPDWORD id)
{
    if (failCreateThread) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE h = CreateThread(sa, stack, start, arg, flags, id);
    DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &pumpThreadCopy, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    return h;
}

bool WaitFor(volatile LONG& value, LONG atLeast, DWORD ms = 3000)
{
    for (DWORD waited = 0; value < atLeast && waited < ms; waited += 5)
        Sleep(5);
    return value >= atLeast;
}

// Thread handles this process holds, found by probing handle values: Wine
// gives no handle count.
DWORD OpenThreadHandles()
{
    DWORD n = 0;
    for (UINT_PTR h = 4; h < 16384; h += 4)
        if (GetThreadId((HANDLE)h) != 0)
            ++n;
    return n;
}

bool WaitUntilUnloaded(const char* module)
{
    for (int i = 0; i < 400 && GetModuleHandleA(module) != nullptr; ++i)
        Sleep(5);
    return GetModuleHandleA(module) == nullptr;
}

} // namespace

namespace {
PluginDescriptor* insideDescriptor;
volatile LONG insideCloseResult = -100;
volatile LONG insideCloseDone;
volatile LONG closeRequested;

void CloseFromInside()
{
    if (TestPump::calls == 2) {
        InterlockedExchange(&insideCloseResult, insideDescriptor->close());
        InterlockedExchange(&insideCloseDone, 1);
    }
}
} // namespace

class PumpThreadTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        sleepCount = 0;
        priorityRequested = -99;
        pumpThreadCopy = nullptr;
        failCreateThread = false;
        insideCloseDone = 0;
        insideCloseResult = -100;
        closeRequested = 0;
        sleepPatch.reset(new ImportPatch(plugin, "KERNEL32.dll", "Sleep", (void*)RecordingSleep));
        priorityPatch.reset(new ImportPatch(plugin, "KERNEL32.dll", "SetThreadPriority",
                                            (void*)RecordingSetThreadPriority));
        threadPatch.reset(new ImportPatch(plugin, "KERNEL32.dll", "CreateThread",
                                          (void*)ObservedCreateThread));
        ASSERT_TRUE(sleepPatch->applied() && priorityPatch->applied() && threadPatch->applied());
    }

    void TearDown() override
    {
        sleepPatch.reset();
        priorityPatch.reset();
        threadPatch.reset();
        if (pumpThreadCopy != nullptr)
            CloseHandle(pumpThreadCopy);
        PluginTest::TearDown();
    }

    DWORD PumpThreadId() const { return pumpThreadCopy ? GetThreadId(pumpThreadCopy) : 0; }

    std::unique_ptr<ImportPatch> sleepPatch, priorityPatch, threadPatch;
};

TEST_F(PumpThreadTest, HeldUntilFirstWrite)
{
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    EXPECT_EQ(THREAD_PRIORITY_HIGHEST, priorityRequested);
    for (int i = 0; i < 300 && SleepsOn(PumpThreadId(), true).size() < 3; ++i)
        Sleep(10);
    EXPECT_EQ(0, TestPump::calls) << "hostPump ran before the first Write";
    FakeControl().result9 = 0;
    EXPECT_EQ(0, descriptor->close());
    EXPECT_EQ(0, TestPump::calls);

    std::vector<DWORD> held = SleepsOn(PumpThreadId(), true);
    ASSERT_GE(held.size(), 3u);
    for (DWORD ms : held)
        EXPECT_EQ(100u, ms);
    std::vector<DWORD> closing = SleepsOn(PumpThreadId(), false);
    ASSERT_GE(closing.size(), 1u);
    for (DWORD ms : closing)
        EXPECT_EQ(30u, ms);
}

TEST_F(PumpThreadTest, FirstBlockReachesEncoderBeforePumping)
{
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    char block[4];
    descriptor->write((intptr_t)block, 4);
    ASSERT_TRUE(WaitFor(TestPump::calls, 3));
    descriptor->write((intptr_t)block, 4);
    EXPECT_EQ(1, descriptor->close());

    std::vector<int> kinds = EventKinds();
    EXPECT_EQ((std::vector<int>{ 1, 2, 3, 4, 6, 5, 7, 8, kPumpEvent, 8, 9 }), kinds);
    FakeEvent pump = EventsOf(kPumpEvent)[0];
    EXPECT_EQ(PumpThreadId(), pump.threadId);
    EXPECT_NE(GetCurrentThreadId(), pump.threadId);
    EXPECT_EQ(THREAD_PRIORITY_HIGHEST, pump.threadPriority);
    EXPECT_EQ(GetCurrentThreadId(), EventsOf(9)[0].threadId);
}

TEST_F(PumpThreadTest, CloseStopsPumpingAndWaitsForTheThread)
{
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    descriptor->write(0, 0);
    ASSERT_TRUE(WaitFor(TestPump::calls, 5));
    FakeControl().result9 = 3;
    EXPECT_EQ(3, descriptor->close());
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(pumpThreadCopy, 0))
        << "Close returned while the pump thread was still running";
    DWORD exitCode = 0;
    GetExitCodeThread(pumpThreadCopy, &exitCode);
    EXPECT_EQ(1u, exitCode);
    LONG after = TestPump::calls;
    Sleep(100);
    EXPECT_EQ(after, TestPump::calls);
}

TEST_F(PumpThreadTest, ThreadCreationFailureClosesTheOutput)
{
    failCreateThread = true;
    EXPECT_EQ(0, descriptor->open(TestPump::HostPump));
    EXPECT_EQ((std::vector<int>{ 1, 2, 3, 4, 6, 5, 7, 9 }), EventKinds());
    EXPECT_EQ(1, descriptor->write(1, 2));
    EXPECT_EQ(0, descriptor->close());
    EXPECT_EQ(8u, EventKinds().size());

    failCreateThread = false;
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    EXPECT_EQ(1, descriptor->close());
}


TEST_F(PumpThreadTest, CloseFromInsideHostPump)
{
    insideDescriptor = descriptor;
    TestPump::action = CloseFromInside;
    FakeControl().result9 = 5;
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    descriptor->write(0, 0);
    ASSERT_TRUE(WaitFor(insideCloseDone, 1)) << "Close deadlocked on the pump thread";
    EXPECT_EQ(5, insideCloseResult);
    ASSERT_EQ(1u, EventsOf(9).size());
    EXPECT_EQ(PumpThreadId(), EventsOf(9)[0].threadId);
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(pumpThreadCopy, 2000));
    EXPECT_EQ(2, TestPump::calls) << "pumping went on after Close";

    // The run is over: a Close from the host finds nothing, a new run starts.
    EXPECT_EQ(0, descriptor->close());
    TestPump::action = nullptr;
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    descriptor->write(0, 0);
    EXPECT_EQ(5, descriptor->close());
}

TEST_F(PumpThreadTest, CloseFromInsideLeavesNoHandleAfterUnload)
{
    sleepPatch.reset();
    priorityPatch.reset();
    threadPatch.reset();
    DWORD handles[4] = {};
    for (DWORD& count : handles) {
        insideDescriptor = descriptor;
        insideCloseDone = 0;
        TestPump::Reset();
        TestPump::action = CloseFromInside;
        ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
        descriptor->write(0, 0);
        ASSERT_TRUE(WaitFor(insideCloseDone, 1));
        FreeLibrary(plugin);
        plugin = nullptr;
        ASSERT_TRUE(WaitUntilUnloaded("Ruvex.dll"));
        count = OpenThreadHandles();
        LoadPlugin();
    }
    // The first round may open handles that stay; later ones add none.
    EXPECT_EQ(handles[1], handles[3]);
}

TEST_F(PumpThreadTest, UnloadRightAfterCloseFromInside)
{
    insideDescriptor = descriptor;
    TestPump::action = CloseFromInside;
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    descriptor->write(0, 0);
    ASSERT_TRUE(WaitFor(insideCloseDone, 1));
    sleepPatch.reset();
    priorityPatch.reset();
    threadPatch.reset();
    FreeLibrary(plugin);
    plugin = nullptr;
    EXPECT_TRUE(WaitUntilUnloaded("Ruvex.dll"));
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(pumpThreadCopy, 2000));
}

namespace {
void CloseWhenRequested()
{
    if (closeRequested && !insideCloseDone) {
        InterlockedExchange(&insideCloseResult, insideDescriptor->close());
        InterlockedExchange(&insideCloseDone, 1);
    }
}
} // namespace

TEST_F(PumpThreadTest, UnloadDuringRunKeepsCodeUntilThreadEnds)
{
    insideDescriptor = descriptor;
    TestPump::action = CloseWhenRequested;
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    descriptor->write(0, 0);
    ASSERT_TRUE(WaitFor(TestPump::calls, 2));
    sleepPatch.reset();
    priorityPatch.reset();
    threadPatch.reset();
    FreeLibrary(plugin);
    plugin = nullptr;
    // The host has let go; the pump thread's own reference keeps the code
    // in place, and only the host's pump may still call into it.
    LONG before = TestPump::calls;
    ASSERT_TRUE(WaitFor(TestPump::calls, before + 3));
    ASSERT_NE(nullptr, GetModuleHandleA("Ruvex.dll"));
    InterlockedExchange(&closeRequested, 1);
    ASSERT_TRUE(WaitFor(insideCloseDone, 1));
    EXPECT_EQ(1, insideCloseResult);
    EXPECT_TRUE(WaitUntilUnloaded("Ruvex.dll"));
    EXPECT_TRUE(WaitUntilUnloaded("Tobrel.dll"));
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(pumpThreadCopy, 2000));
}

namespace {
volatile LONG exitInsideHostPump;
void ExitThreadWhenAsked()
{
    if (exitInsideHostPump)
        ExitThread(7);
}

DWORD WINAPI CloseOnThread(void* descriptor)
{
    return (DWORD)static_cast<PluginDescriptor*>(descriptor)->close();
}
} // namespace

// A pump thread that ends without its sign-off, because hostPump ended the
// thread or the host terminated it: Close sees the thread's end, returns
// entry 9's result, and the plug-in can still unload.
TEST_F(PumpThreadTest, CloseReturnsWhenThePumpThreadIsGone)
{
    for (bool terminate : { false, true }) {
        SCOPED_TRACE(terminate ? "terminated by the host" : "ExitThread inside hostPump");
        exitInsideHostPump = 0;
        TestPump::Reset();
        TestPump::action = ExitThreadWhenAsked;
        ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
        descriptor->write(0, 0);
        ASSERT_TRUE(WaitFor(TestPump::calls, 2));
        if (terminate)
            TerminateThread(pumpThreadCopy, 9);
        else
            InterlockedExchange(&exitInsideHostPump, 1);
        ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(pumpThreadCopy, 3000));
        CloseHandle(pumpThreadCopy);
        pumpThreadCopy = nullptr;

        FakeControl().result9 = 5;
        HANDLE closer = CreateThread(nullptr, 0, CloseOnThread, descriptor, 0, nullptr);
        ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(closer, 3000)) << "Close waits for a thread that is gone";
        DWORD result = 0;
        GetExitCodeThread(closer, &result);
        CloseHandle(closer);
        EXPECT_EQ(5u, result);
    }
    // TearDown checks that the plug-in unloads: the dead threads' references
    // to it were dropped.
}
