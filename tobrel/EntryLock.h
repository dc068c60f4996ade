#ifndef TOBREL_ENTRYLOCK_H
#define TOBREL_ENTRYLOCK_H

#include <windows.h>

namespace tobrel {

// The lock the entries share. Callers must not be held off for long by a
// thread that keeps calling: with a critical section, a thread that leaves
// and at once comes back takes it again before a waiting thread wakes up
// (Wine hands it to whichever thread grabs it first), and a setter was seen
// blocked for seconds while another thread opened and closed files in a loop.
//
// A thread that finds the lock taken queues on a kernel mutex, which the
// system hands straight to its first waiter (Wine's server keeps them in
// the order they came), forgets when a waiter is terminated, and reports as
// abandoned when its owner was terminated. The mutex's owner then waits for
// the lock itself, and while it does nobody else takes the lock without
// queueing, so the turns stay in order. An uncontended call takes the lock
// with one interlocked instruction: entry 8 comes once per block, and two
// calls to Wine's server per entry cost more than the whole of a Layer I
// encode.
//
// Termination: a thread terminated while it queues, or anywhere in Leave,
// takes nothing with it. One terminated inside an entry that it entered
// after queueing is reported to the next caller (Enter returns true). One
// terminated inside an entry that it entered without queueing blocks every
// later call: nothing in the system records that it held the lock.
class EntryLock {
public:
    bool Create();
    void Destroy();

    // True when the thread that held the lock before was terminated while
    // holding it: what it was changing may be half done.
    bool Enter();
    void Leave();

    // No thread is inside an entry (nor was one terminated there).
    bool Idle() const { return (state_ & kHolderMask) == kFree; }

private:
    // state_: who holds the lock in its low bits, and kQueued while the
    // mutex's owner waits for the lock or holds it. One word, so that each
    // step of Enter and Leave is one interlocked instruction and no thread
    // can be cut off between two halves of a change.
    enum : LONG { kFree = 0, kUncontended = 1, kHeldQueued = 2, kHolderMask = 3, kQueued = 4 };

    HANDLE mutex_ = nullptr;
    // Set when an uncontended holder leaves while the mutex's owner waits.
    HANDLE released_ = nullptr;
    volatile LONG state_ = kFree;
};

} // namespace tobrel

#endif
