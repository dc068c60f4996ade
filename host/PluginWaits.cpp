#include "host/PluginWaits.h"

#include <atomic>
#include <memory>

#include "host/ImportPatch.h"

namespace {

typedef HANDLE(WINAPI* CreateThreadFunction)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                                             LPDWORD);

struct Waits {
    std::unique_ptr<ImportPatch> sleep, createThread;
    // Auto-reset: a signal ends one wait early. A look that then finds the
    // pump still held sleeps in full, so a signal too many never spins.
    HANDLE released = nullptr;
    HANDLE pump = nullptr; // the plug-in's latest thread, its pump; for waiting only
    std::atomic<DWORD> closer{0}; // the thread inside the plug-in's Close
} waits;

void WINAPI AnswerSleep(DWORD milliseconds)
{
    if (milliseconds > 1 && waits.released != nullptr) {
        if (GetCurrentThreadId() == waits.closer.load()) {
            // Close has asked the pump to stop and released it before this
            // sleep: a pump still in its start-up wait may leave it now.
            SetEvent(waits.released);
            if (waits.pump != nullptr) {
                WaitForSingleObject(waits.pump, milliseconds);
                return;
            }
        } else {
            WaitForSingleObject(waits.released, milliseconds);
            return;
        }
    }
    Sleep(milliseconds);
}

HANDLE WINAPI AnswerCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                                 LPVOID argument, DWORD flags, LPDWORD id)
{
    HANDLE thread = reinterpret_cast<CreateThreadFunction>(waits.createThread->original())(security, stack, start,
                                                                                          argument, flags, id);
    if (thread != nullptr) {
        if (waits.pump != nullptr)
            CloseHandle(waits.pump);
        if (!DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &waits.pump, SYNCHRONIZE, FALSE, 0))
            waits.pump = nullptr;
    }
    return thread;
}

} // namespace

void AttachWaits(HMODULE plugin)
{
    DetachWaits();
    if (waits.released == nullptr)
        waits.released = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    waits.sleep.reset(new ImportPatch(plugin, "kernel32.dll", "Sleep", (void*)&AnswerSleep));
    waits.createThread.reset(new ImportPatch(plugin, "kernel32.dll", "CreateThread", (void*)&AnswerCreateThread));
}

void DetachWaits()
{
    waits.sleep.reset();
    waits.createThread.reset();
    if (waits.pump != nullptr)
        CloseHandle(waits.pump);
    waits.pump = nullptr;
}

void WaitsBeforeOpen()
{
    if (waits.released != nullptr)
        ResetEvent(waits.released);
}

void WaitsPumpReleased()
{
    if (waits.released != nullptr)
        SetEvent(waits.released);
}

void WaitsCloseBegins()
{
    waits.closer.store(GetCurrentThreadId());
}

void WaitsCloseEnded()
{
    waits.closer.store(0);
}
