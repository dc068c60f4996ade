#ifndef TOBREL_WORKERPOOL_H
#define TOBREL_WORKERPOOL_H

#include <windows.h>

#include <stddef.h>

#include <memory>
#include <vector>

#include "CodecArena.h"

namespace tobrel {

// A run's worker threads. Jobs are numbered slots, run in the order they
// were submitted by whichever worker is free; each keeps its slot until the
// caller has collected it. The workers' memory is taken at Create, at Open:
// the threads and what they wait on come later, with the first job.
class WorkerPool {
public:
    // On a worker: runs the job in `slot`, with that worker's arena (null
    // when the pool has none).
    typedef void (*Job)(void* context, size_t slot, CodecArena* arena);

    WorkerPool() = default;
    // Stops and waits for the workers (not under the loader lock: see Stop).
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Records for `threads` workers and `slots` slots, and one arena of
    // `arenaBytes` per worker and one more (Spare). False when the system
    // gives not all of it.
    bool Create(int threads, size_t slots, size_t arenaBytes, Job job, void* context);
    // Makes the events and semaphores, then the threads, and returns once
    // each runs this library's code, so that a stop at unload never finds
    // one inside the runtime's start-up. False when the events could not be
    // made, or not one thread.
    bool Start();
    bool Started() const { return !workers_.empty() && workers_[0].thread != nullptr; }

    void Submit(size_t slot);
    bool Done(size_t slot) const { return slots_[slot].state == kDone; }
    void WaitDone(size_t slot);
    // The caller has what the job made: the slot may take the next one.
    void Collected(size_t slot) { InterlockedExchange(&slots_[slot].state, kIdle); }

    // Ends the workers. At FreeLibrary (unloading), inside DllMain, without
    // waiting for a thread to exit, which needs the loader lock.
    void Stop(bool unloading);
    // Seen by a job between two pieces of its work: it should return.
    bool Stopping() const { return stop_ != 0; }
    // An arena no worker has, for the one instance that outlives its job;
    // null when the pool has none.
    CodecArena* Spare() { return arenas_ ? &memory_.Arena(arenaCount_ - 1) : nullptr; }

private:
    enum : LONG { kIdle, kQueued, kDone };
    struct Slot {
        volatile LONG state = kIdle;
    };
    struct Worker {
        WorkerPool* pool = nullptr;
        size_t index = 0;
        HANDLE thread = nullptr;
    };
    static unsigned __stdcall Main(void* arg);
    void Close();

    Job job_ = nullptr;
    void* context_ = nullptr;
    std::unique_ptr<Slot[]> slots_;
    size_t slotCount_ = 0;
    // Its size is fixed at Create: a worker's record never moves.
    std::vector<Worker> workers_;
    CodecMemory memory_;
    bool arenas_ = false;
    size_t arenaCount_ = 0;
    // Counts jobs waiting for a worker.
    HANDLE work_ = nullptr;
    // Counts workers that have started.
    HANDLE started_ = nullptr;
    // Set to let stopped workers return.
    HANDLE release_ = nullptr;
    // Auto-reset, set after a slot's state became kDone: the one caller
    // that waits looks at its slot again. One event for all slots and one
    // semaphore for all workers keep a short run's Open and Close to a few
    // calls to the Wine server.
    HANDLE done_ = nullptr;
    // Counts workers that have stopped; each then waits for release_.
    HANDLE parked_ = nullptr;
    volatile LONG stop_ = 0;
    volatile LONG taken_ = 0;
};

} // namespace tobrel

#endif
