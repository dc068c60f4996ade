/*
 * Checks the descriptor record that the loaded plug-in gives its host: fixed values, filled entry
 * points, entries that do nothing, and a record that stays the same through a run. The tests reach
 * the plug-in through the fixture's descriptor pointer and take the presence of Tobrel.dll in the
 * process as the sign that the encoder is loaded. Tests that open a run close it themselves.
 */
#include "tests/support/PluginFixture.h"

#include <cstring>

class DescriptorTest : public PluginTest {};

TEST_F(DescriptorTest, FixedSlots)
{
    EXPECT_EQ(0, descriptor->zero);
    EXPECT_STREQ("Ruvex Encode", descriptor->description);
    EXPECT_EQ(0x0401, descriptor->version);
    ASSERT_NE(nullptr, descriptor->hostDataArea);
    for (void* slot : { (void*)descriptor->open, (void*)descriptor->returnZero,
                        (void*)descriptor->doNothing, (void*)descriptor->returnOne,
                        (void*)descriptor->write, (void*)descriptor->configure,
                        (void*)descriptor->close, (void*)descriptor->setParameter })
        EXPECT_NE(nullptr, slot);
    // Both names must lead to one function, so the addresses are compared, not just the behaviour.
    EXPECT_EQ((void*)descriptor->doNothing, (void*)descriptor->doNothingToo);
    EXPECT_EQ((void*)descriptor->returnOne, (void*)descriptor->returnOneToo);
}

TEST_F(DescriptorTest, TrivialOperationsIgnoreArguments)
{
    // The host may call these with arguments; cdecl leaves them on its stack.
    auto returnZero = (int (*)(int, int))descriptor->returnZero;
    auto returnOne = (int (*)(int, int))descriptor->returnOne;
    auto doNothing = (void (*)(int, int))descriptor->doNothing;
    EXPECT_EQ(0, returnZero(7, 8));
    EXPECT_EQ(1, returnOne(7, 8));
    EXPECT_EQ(1, descriptor->returnOneToo());
    doNothing(7, 8);
    descriptor->doNothingToo();
    EXPECT_TRUE(EventKinds().empty());
}

TEST_F(DescriptorTest, SameRecordEveryCallAndNothingLoaded)
{
    auto getter = (PluginDescriptor * (*)()) GetProcAddress(plugin, "GetVelkAudio");
    EXPECT_EQ(descriptor, getter());
    // GetModuleHandleA never loads a module, so the check cannot itself bring the encoder in.
    EXPECT_EQ(nullptr, GetModuleHandleA("Tobrel.dll"));
}

TEST_F(DescriptorTest, RecordAndHostAreaUntouchedByARun)
{
    // A copy by value: the comparison after the run then covers every byte of the record.
    PluginDescriptor before = *descriptor;
    unsigned char zeros[1024] = {};
    ASSERT_EQ(0, memcmp(descriptor->hostDataArea, zeros, sizeof zeros));

    descriptor->setParameter(4, 44100);
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    char block[16] = {};
    descriptor->write((intptr_t)block, sizeof block);
    EXPECT_EQ(1, descriptor->close());

    EXPECT_EQ(0, memcmp(&before, descriptor, sizeof before));
    EXPECT_EQ(0, memcmp(descriptor->hostDataArea, zeros, sizeof zeros));
}

TEST_F(DescriptorTest, DetachWithoutOpenSucceeds)
{
    UnloadPlugin();
    LoadPlugin();
    EXPECT_EQ(nullptr, GetModuleHandleA("Tobrel.dll"));
}

static DWORD WINAPI ShortThread(void*)
{
    return 0;
}

TEST_F(DescriptorTest, ThreadNotificationsChangeNothing)
{
    // Threads started and ended during a run send the plug-in thread attach
    // and detach notifications: the encoder stays loaded, the run goes on.
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    descriptor->write(0, 0);
    for (int i = 0; i < 4; ++i) {
        HANDLE t = CreateThread(nullptr, 0, ShortThread, nullptr, 0, nullptr);
        // The handle is signalled only when the thread has ended, so the notifications of one
        // thread are over before the next starts.
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
    EXPECT_NE(nullptr, GetModuleHandleA("Tobrel.dll"));
    descriptor->write(0, 0);
    EXPECT_EQ(1, descriptor->close());
    // One event for each write, the one before the threads and the one after them.
    EXPECT_EQ(2u, EventsOf(8).size());
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    EXPECT_EQ(1, descriptor->close());
}
