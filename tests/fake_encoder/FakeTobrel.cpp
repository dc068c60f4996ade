// A recording stand-in for the encoder library: every entry logs its call,
// arguments and thread into the test program's control block.
#include "tests/support/FakeEncoderControl.h"

#ifdef FAKE_STDCALL
#define ENTRY extern "C" __attribute__((stdcall))
#else
#define ENTRY extern "C" __attribute__((cdecl))
#endif

// Stays null when the host program does not export the getter; the entries then log nothing, call
// no observer and return fixed results.
static FakeEncoderControl* control;

// Built with frame pointers: the frame address is the stack pointer at the
// call, less the return address and the saved frame pointer.
#define RECORD(kind, first, second) Record(kind, first, second, __builtin_frame_address(0))

// Returns null without a control block or once the log is full, so a caller must check before
// adding to the event. The frame comes in as an argument because it has to be the entry's own.
static FakeEvent* Record(int kind, intptr_t first, intptr_t second, void* frame)
{
    if (control == nullptr)
        return nullptr;
    // The interlocked increment gives concurrent callers separate slots. The count keeps rising
    // when the log is full, so it can exceed the number of events stored.
    LONG index = InterlockedIncrement(&control->eventCount) - 1;
    if (index >= (LONG)(sizeof control->events / sizeof control->events[0]))
        return nullptr;
    FakeEvent* e = &control->events[index];
    e->kind = kind;
    e->first = first;
    e->second = second;
    e->threadId = GetCurrentThreadId();
    e->threadPriority = GetThreadPriority(GetCurrentThread());
    // A frame at 0x12FF48 means the stack pointer was 0x12FF50 at the call, which is aligned.
    e->stackAligned = ((uintptr_t)frame + 8) % 16 == 0;
    return e;
}

// Second observer call of an entry, with 1 and the result; Observe makes the first, with 0, after
// the event is logged.
static int Observed(int kind, intptr_t first, intptr_t second, int result)
{
    if (control != nullptr && control->observer != nullptr)
        control->observer(kind, first, second, 1, result);
    return result;
}

static void Observe(int kind, intptr_t first, intptr_t second)
{
    if (control != nullptr && control->observer != nullptr)
        control->observer(kind, first, second, 0, 0);
}

#define SETTING_ENTRY(n)                                                                           \
    ENTRY int FakeEntry##n(int v)                                                                  \
    {                                                                                              \
        RECORD(n, v, 0);                                                                           \
        Observe(n, v, 0);                                                                          \
        return Observed(n, v, 0, 0);                                                               \
    }

SETTING_ENTRY(1)
SETTING_ENTRY(2)
SETTING_ENTRY(3)
SETTING_ENTRY(4)
SETTING_ENTRY(5)
SETTING_ENTRY(6)

ENTRY int FakeEntry7(const char* path)
{
    FakeEvent* e = RECORD(7, (intptr_t)path, 0);
    // Copied, cut to fit, because the caller's path need not outlive the call.
    if (e != nullptr)
        lstrcpynA(e->text, path, sizeof e->text);
    Observe(7, (intptr_t)path, 0);
    // result7 is read after Observe returns, so an observer can still change it for this call.
    return Observed(7, (intptr_t)path, 0, control != nullptr ? control->result7 : 1);
}

ENTRY int FakeEntry8(intptr_t first, intptr_t second)
{
    RECORD(8, first, second);
    Observe(8, first, second);
    return Observed(8, first, second, 0);
}

ENTRY int FakeEntry9()
{
    RECORD(9, 0, 0);
    Observe(9, 0, 0);
    return Observed(9, 0, 0, control != nullptr ? control->result9 : 1);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        FakeControlGetter getter =
            (FakeControlGetter)GetProcAddress(GetModuleHandleA(nullptr), FAKE_CONTROL_EXPORT);
        // The getter runs inside DllMain, under the loader lock.
        control = getter != nullptr ? getter() : nullptr;
    }
    return TRUE;
}
