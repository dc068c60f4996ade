// A thread that stays for the process and runs one job at a time. Under
// Wine a thread made and ended for every file of a batch costs more calls
// to the server, which serves every process, than a short file's own work.
#ifndef RUVEX_HOST_STANDINGTHREAD_H
#define RUVEX_HOST_STANDINGTHREAD_H

#include <atomic>
#include <windows.h>

class StandingThread {
public:
    typedef void (*Job)(void* context);

    // Hands job to the thread, made at the first call. False, and nothing
    // begun, when no thread could be had, or when the last job's end has
    // not been seen by WaitEnded: one job at a time.
    bool Begin(Job job, void* context);
    // Waits for the end of the job begun last; false when it has not ended
    // within milliseconds, and the thread then takes no further job.
    bool WaitEnded(DWORD milliseconds);
    HANDLE Thread() const { return thread_; }

private:
    static DWORD WINAPI Main(void* self);

    HANDLE thread_ = nullptr;
    HANDLE go_ = nullptr, ended_ = nullptr; // auto-reset, each set once a job
    Job job_ = nullptr;
    void* context_ = nullptr;
    std::atomic<bool> pending_{false}; // begun, its end not yet seen
};

#endif
