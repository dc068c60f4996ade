#ifndef RUVEX_TESTS_FAKEENCODERCONTROL_H
#define RUVEX_TESTS_FAKEENCODERCONTROL_H

#include <windows.h>
#include <stdint.h>

// What the recording fake encoder shares with the test program. The block
// lives in the test program, which exports RuvexTestFakeControl, so that the
// record survives the fake being loaded and unloaded by the plug-in.

enum { kPumpEvent = 100 }; // a hostPump call, logged by the test's own pump

struct FakeEvent {
    int kind; // encoder ordinal 1 to 9, or kPumpEvent
    intptr_t first;
    intptr_t second;
    DWORD threadId;
    int threadPriority;
    bool stackAligned; // 16-byte aligned stack at the call
    char text[260]; // entry 7: the path it was given
};

struct FakeEncoderControl {
    volatile LONG eventCount;
    FakeEvent events[512];
    int result7; // what entry 7 returns
    int result9; // what entry 9 returns
    // When set, called on the caller's thread as each entry begins (phase 0)
    // and as it returns (phase 1, with its result): a record without limit,
    // and a place to slow an entry down.
    void (*observer)(int kind, intptr_t first, intptr_t second, int phase, int result);
};

extern "C" typedef FakeEncoderControl* (*FakeControlGetter)();
#define FAKE_CONTROL_EXPORT "RuvexTestFakeControl"

#endif
