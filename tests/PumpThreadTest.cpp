#include "host/ImportPatch.h"
#include "tests/support/PluginFixture.h"
#include "tests/support/Wait.h"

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

} // namespace

namespace {
PluginDescriptor* insideDescriptor;
volatile LONG insideCloseResult = -100;
volatile LONG insideCloseDone;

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
        ASSERT_NO_FATAL_FAILURE(Patch());
    }

    void TearDown() override
    {
        Unpatch();
        ForgetPumpThreadCopy();
        PluginTest::TearDown();
    }

    // The plug-in's own imports, watched; a newly loaded copy needs them again.
    void Patch()
    {
        sleepPatch.reset(new ImportPatch(plugin, "KERNEL32.dll", "Sleep", (void*)RecordingSleep));
        priorityPatch.reset(new ImportPatch(plugin, "KERNEL32.dll", "SetThreadPriority",
                                            (void*)RecordingSetThreadPriority));
        threadPatch.reset(new ImportPatch(plugin, "KERNEL32.dll", "CreateThread",
                                          (void*)ObservedCreateThread));
        ASSERT_TRUE(sleepPatch->applied() && priorityPatch->applied() && threadPatch->applied());
    }

    void Unpatch()
    {
        sleepPatch.reset();
        priorityPatch.reset();
        threadPatch.reset();
    }

    void ForgetPumpThreadCopy()
    {
        if (pumpThreadCopy != nullptr)
            CloseHandle(pumpThreadCopy);
        pumpThreadCopy = nullptr;
    }

    DWORD PumpThreadId() const { return pumpThreadCopy ? GetThreadId(pumpThreadCopy) : 0; }

    std::unique_ptr<ImportPatch> sleepPatch, priorityPatch, threadPatch;
};

TEST_F(PumpThreadTest, HeldUntilFirstWrite)
{
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    EXPECT_EQ(THREAD_PRIORITY_HIGHEST, priorityRequested);
    WaitUntil([this] { return SleepsOn(PumpThreadId(), true).size() >= 3; });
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
    ASSERT_TRUE(WaitForCount(TestPump::calls, 3));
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
    ASSERT_TRUE(WaitForCount(TestPump::calls, 5));
    FakeControl().result9 = 3;
    EXPECT_EQ(3, descriptor->close());
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(pumpThreadCopy, 0))
        << "Close returned while the pump thread was still running";
    DWORD exitCode = 0;
    GetExitCodeThread(pumpThreadCopy, &exitCode);
    EXPECT_EQ(1u, exitCode);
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
    ASSERT_TRUE(WaitForCount(insideCloseDone, 1)) << "Close deadlocked on the pump thread";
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

// The host unloads the plug-in as soon as a Close from inside hostPump has
// returned, while the pump thread is still on its way out: the thread ends,
// the plug-in unloads, and the thread handles it held go with it.
TEST_F(PumpThreadTest, UnloadRightAfterCloseFromInside)
{
    DWORD handles[4] = {};
    for (DWORD& count : handles) {
        insideDescriptor = descriptor;
        insideCloseDone = 0;
        TestPump::Reset();
        TestPump::action = CloseFromInside;
        ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
        descriptor->write(0, 0);
        ASSERT_TRUE(WaitForCount(insideCloseDone, 1));
        Unpatch();
        FreeLibrary(plugin);
        plugin = nullptr;
        ASSERT_TRUE(WaitUntilUnloaded("Ruvex.dll"));
        EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(pumpThreadCopy, 2000));
        // Our own copy of the thread's handle is no part of the count.
        ForgetPumpThreadCopy();
        count = OpenThreadHandles();
        LoadPlugin();
        ASSERT_NO_FATAL_FAILURE(Patch());
    }
    // The first round may open handles that stay; later ones add none.
    EXPECT_EQ(handles[1], handles[3]);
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
        ASSERT_TRUE(WaitForCount(TestPump::calls, 2));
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
