/*
 * Begin hands a job to one lasting thread through go_, Main runs it and sets ended_, and WaitEnded
 * takes that signal, which lets the next Begin succeed.
 */
#include "host/StandingThread.h"

bool StandingThread::Begin(Job job, void* context)
{
    if (pending_.exchange(true))
        return false;
    if (thread_ == nullptr) {
        if (go_ == nullptr)
            go_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (ended_ == nullptr)
            ended_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (go_ != nullptr && ended_ != nullptr)
            thread_ = CreateThread(nullptr, 0, Main, this, 0, nullptr);
        if (thread_ == nullptr) {
            pending_.store(false);
            return false;
        }
    }
    // Stored before SetEvent, since the thread reads these plain fields only once go_ wakes it.
    job_ = job;
    context_ = context;
    SetEvent(go_);
    return true;
}

bool StandingThread::WaitEnded(DWORD milliseconds)
{
    // A timeout leaves pending_ set, so Begin refuses until a later wait sees the end.
    if (WaitForSingleObject(ended_, milliseconds) != WAIT_OBJECT_0)
        return false;
    pending_.store(false);
    return true;
}

DWORD WINAPI StandingThread::Main(void* self)
{
    StandingThread& t = *static_cast<StandingThread*>(self);
    for (;;) {
        WaitForSingleObject(t.go_, INFINITE);
        t.job_(t.context_);
        SetEvent(t.ended_);
    }
}
