#include "host/reader/ReaderWatch.h"

#include <cstdio>

#include "host/HostSupport.h"

namespace {

double ThreadCpuSeconds(HANDLE thread)
{
    FILETIME created, exited, kernel, user;
    if (!thread || !GetThreadTimes(thread, &created, &exited, &kernel, &user))
        return 0;
    auto ticks = [](const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return double(ticks(kernel) + ticks(user)) * 1e-7;
}

// The watch of this process and what it watches; the lock is held while
// the watch looks, so a ReaderWatch that ends is never looked at after.
struct Watcher {
    CRITICAL_SECTION lock;
    HANDLE thread = nullptr;
    ReaderWatch* watched = nullptr;
    unsigned starts = 0; // a watch made where the last one was is still another input
    // The thread that starts the watches, kept from one input to the next:
    // a batch's inputs are all opened on its main thread.
    HANDLE opener = nullptr;
    DWORD openerId = 0;
    Watcher() { InitializeCriticalSection(&lock); }
} watcher;

} // namespace

ReaderWatch::~ReaderWatch()
{
    EnterCriticalSection(&watcher.lock);
    if (watcher.watched == this)
        watcher.watched = nullptr;
    for (HANDLE h : threads_)
        if (h && h != watcher.opener)
            CloseHandle(h);
    LeaveCriticalSection(&watcher.lock);
}

bool ReaderWatch::Start()
{
    EnterCriticalSection(&watcher.lock);
    if (watcher.openerId != GetCurrentThreadId()) {
        HANDLE self = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                            DUPLICATE_SAME_ACCESS)) {
            // The one it replaces may still be a live watch's: it is left open.
            watcher.opener = self;
            watcher.openerId = GetCurrentThreadId();
        }
    }
    threads_[0] = watcher.openerId == GetCurrentThreadId() ? watcher.opener : nullptr;
    count_ = 1;
    if (watcher.thread == nullptr)
        watcher.thread = CreateThread(nullptr, 0, Main, nullptr, 0, nullptr);
    bool watching = watcher.thread != nullptr;
    if (watching) {
        watcher.watched = this;
        ++watcher.starts;
    }
    LeaveCriticalSection(&watcher.lock);
    return watching;
}

void ReaderWatch::Add(HANDLE thread)
{
    if (DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &threads_[1], 0, FALSE,
                        DUPLICATE_SAME_ACCESS))
        count_ = 2;
}

double ReaderWatch::CpuSeconds() const
{
    double cpu = 0;
    for (int i = 0; i < count_.load(); ++i)
        cpu += ThreadCpuSeconds(threads_[i]);
    return cpu;
}

DWORD WINAPI ReaderWatch::Main(void*)
{
    const double kCircleSeconds = 15;
    // What the input in view had read, and its threads' CPU time when it
    // last read on; a new input is first seen as it stands, so that what
    // its threads spent before (earlier files, on the same thread) counts
    // for nothing.
    unsigned seen = 0;
    uint64_t progress = 0;
    double busySince = 0;
    for (;;) {
        Sleep(1000);
        EnterCriticalSection(&watcher.lock);
        ReaderWatch* w = watcher.watched;
        if (w != nullptr) {
            double cpu = w->CpuSeconds();
            uint64_t now = w->reader_.Progress();
            if (watcher.starts != seen || now != progress) {
                seen = watcher.starts;
                progress = now;
                busySince = cpu;
            } else if (cpu - busySince > kCircleSeconds) {
                // The reader cannot be stopped inside libsndfile: only
                // ending the process ends it.
                WriteLine(stderr, "ruvexhost: " + w->name_ + ": the reader went round in circles for " +
                                      std::to_string(int(kCircleSeconds)) +
                                      " s of CPU time without reading on: the input is damaged");
                if (w->lastWords_)
                    w->lastWords_();
                std::fflush(stdout);
                std::fflush(stderr);
                TerminateProcess(GetCurrentProcess(), 1);
            }
        }
        LeaveCriticalSection(&watcher.lock);
    }
}
