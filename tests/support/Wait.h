#ifndef RUVEX_TESTS_WAIT_H
#define RUVEX_TESTS_WAIT_H

// Polling for something another thread or the loader does, for the test
// programs and their child processes alike: header only, no test framework.

#include <windows.h>

// Long enough for a loaded CI machine; a wait that runs out is a failure.
const DWORD kWaitMs = 3000;

// Polls `done` until it holds or `timeoutMs` has passed, and says whether it
// held. INFINITE waits without a limit, for callers that run under a
// watchdog of their own; pollMs 0 only yields, for waits that must not add
// a millisecond.
template <class Condition>
bool WaitUntil(Condition done, DWORD timeoutMs = kWaitMs, DWORD pollMs = 1)
{
    for (DWORD start = GetTickCount(); !done(); Sleep(pollMs))
        if (timeoutMs != INFINITE && GetTickCount() - start >= timeoutMs)
            return done();
    return true;
}

// A counter that another thread raises reaches `atLeast`.
inline bool WaitForCount(volatile LONG& value, LONG atLeast, DWORD timeoutMs = kWaitMs)
{
    return WaitUntil([&value, atLeast] { return value >= atLeast; }, timeoutMs);
}

// A module is no longer mapped: a thread's reference to it may outlive the
// FreeLibrary that dropped the last of the host's.
inline bool WaitUntilUnloaded(const char* module, DWORD timeoutMs = kWaitMs)
{
    return WaitUntil([module] { return GetModuleHandleA(module) == nullptr; }, timeoutMs);
}

#endif
