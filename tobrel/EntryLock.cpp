#include "EntryLock.h"

namespace tobrel {

namespace {

// An uncontended holder terminated between freeing the lock and setting
// released_ leaves the mutex's owner without a wake-up: it looks again this
// often. The event wakes it at once otherwise.
const DWORD kRecheckMs = 20;

} // namespace

bool EntryLock::Create()
{
    mutex_ = CreateMutexA(nullptr, FALSE, nullptr);
    released_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (mutex_ != nullptr && released_ != nullptr)
        return true;
    Destroy();
    return false;
}

void EntryLock::Destroy()
{
    if (mutex_ != nullptr)
        CloseHandle(mutex_);
    if (released_ != nullptr)
        CloseHandle(released_);
    mutex_ = released_ = nullptr;
}

bool EntryLock::Enter()
{
    if (InterlockedCompareExchange(&state_, kUncontended, kFree) == kFree)
        return false;
    // The lock passes as it is from an owner terminated inside an entry; one
    // terminated before it held the lock, or while leaving, changed nothing.
    if (WaitForSingleObject(mutex_, INFINITE) == WAIT_ABANDONED && (state_ & kHolderMask) == kHeldQueued)
        return true;
    __atomic_fetch_or(&state_, kQueued, __ATOMIC_SEQ_CST);
    while (InterlockedCompareExchange(&state_, kQueued | kHeldQueued, kQueued) != kQueued)
        WaitForSingleObject(released_, kRecheckMs);
    return false;
}

void EntryLock::Leave()
{
    if ((state_ & kHolderMask) == kHeldQueued) {
        InterlockedExchange(&state_, kFree);
        ReleaseMutex(mutex_);
        return;
    }
    if (__atomic_fetch_and(&state_, ~kHolderMask, __ATOMIC_SEQ_CST) & kQueued)
        SetEvent(released_);
}

} // namespace tobrel
