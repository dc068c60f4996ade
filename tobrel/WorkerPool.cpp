#include "WorkerPool.h"

#include <process.h>

namespace tobrel {

bool WorkerPool::Create(int threads, size_t slots, size_t arenaBytes, Job job, void* context)
{
    job_ = job;
    context_ = context;
    slots_.reset(new Slot[slots]);
    slotCount_ = slots;
    workers_.resize((size_t)threads);
    for (size_t i = 0; i < workers_.size(); ++i) {
        workers_[i].pool = this;
        workers_[i].index = i;
    }
    arenas_ = arenaBytes > 0;
    arenaCount_ = arenas_ ? workers_.size() + 1 : 0;
    return memory_.Commit(arenaCount_, arenaBytes);
}

WorkerPool::~WorkerPool()
{
    Stop(false);
    Close();
}

void WorkerPool::Close()
{
    for (HANDLE h : {work_, started_, release_, done_, parked_})
        if (h != nullptr)
            CloseHandle(h);
}

bool WorkerPool::Start()
{
    // Made with the threads, not at Create: a stream shorter than one
    // segment never starts them, and a batch of short files would pay ten
    // calls to the Wine server a file for them.
    if (work_ == nullptr) {
        work_ = CreateSemaphoreA(nullptr, 0, 0x7fffffff, nullptr);
        started_ = CreateSemaphoreA(nullptr, 0, 0x7fffffff, nullptr);
        release_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        done_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        parked_ = CreateSemaphoreA(nullptr, 0, 0x7fffffff, nullptr);
    }
    if (work_ == nullptr || started_ == nullptr || release_ == nullptr || done_ == nullptr || parked_ == nullptr)
        return false;
    // The records exist since Create: a thread starts with its own, which
    // nothing moves or frees while it runs.
    size_t made = 0;
    for (Worker& worker : workers_) {
        worker.thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Main, &worker, 0, nullptr));
        if (worker.thread == nullptr)
            break;
        ++made;
    }
    for (size_t i = 0; i < made; ++i)
        WaitForSingleObject(started_, INFINITE);
    // Fewer threads than asked for take the jobs all the same.
    workers_.resize(made);
    return made > 0;
}

void WorkerPool::Submit(size_t slot)
{
    InterlockedExchange(&slots_[slot].state, kQueued);
    ReleaseSemaphore(work_, 1, nullptr);
}

void WorkerPool::WaitDone(size_t slot)
{
    while (slots_[slot].state != kDone)
        WaitForSingleObject(done_, INFINITE);
}

unsigned __stdcall WorkerPool::Main(void* arg)
{
    Worker& worker = *static_cast<Worker*>(arg);
    WorkerPool& pool = *worker.pool;
    ReleaseSemaphore(pool.started_, 1, nullptr);
    CodecArena* arena = pool.arenas_ ? &pool.memory_.Arena(worker.index) : nullptr;
    for (;;) {
        WaitForSingleObject(pool.work_, INFINITE);
        if (pool.stop_)
            break;
        LONG sequence = InterlockedIncrement(&pool.taken_) - 1;
        size_t slot = (size_t)sequence % pool.slotCount_;
        pool.job_(pool.context_, slot, arena);
        InterlockedExchange(&pool.slots_[slot].state, kDone);
        SetEvent(pool.done_);
    }
    // Nothing of the run is held here any more. At unload the thread is
    // ended while it waits (see Stop); otherwise it returns.
    SignalObjectAndWait(pool.parked_, pool.release_, INFINITE, FALSE);
    return 0;
}

void WorkerPool::Stop(bool unloading)
{
    if (!Started())
        return;
    InterlockedExchange(&stop_, 1);
    ReleaseSemaphore(work_, (LONG)workers_.size(), nullptr);
    if (unloading) {
        // Under the loader lock a thread cannot exit (it would notify the
        // DLLs), so each is ended where it waits, holding nothing, once all
        // have parked. A worker sees the stop within one piece of its job;
        // every one has started (see Start).
        for (size_t i = 0; i < workers_.size(); ++i)
            WaitForSingleObject(parked_, INFINITE);
    } else {
        SetEvent(release_);
    }
    for (Worker& worker : workers_) {
        if (unloading)
            TerminateThread(worker.thread, 0);
        WaitForSingleObject(worker.thread, INFINITE);
        CloseHandle(worker.thread);
        worker.thread = nullptr;
    }
}

} // namespace tobrel
