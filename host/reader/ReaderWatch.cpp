#include "host/reader/ReaderWatch.h"

#include <cstdio>

#include "host/HostSupport.h"

namespace {

double CpuSeconds(HANDLE thread)
{
    FILETIME created, exited, kernel, user;
    if (!thread || !GetThreadTimes(thread, &created, &exited, &kernel, &user))
        return 0;
    auto ticks = [](const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return double(ticks(kernel) + ticks(user)) * 1e-7;
}

} // namespace

ReaderWatch::~ReaderWatch()
{
    if (thread_) {
        SetEvent(stop_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
    for (HANDLE h : { stop_, threads_[0], threads_[1] })
        if (h)
            CloseHandle(h);
}

bool ReaderWatch::Start()
{
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &threads_[0], 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    count_ = 1;
    thread_ = stop_ ? CreateThread(nullptr, 0, Main, this, 0, nullptr) : nullptr;
    return thread_ != nullptr;
}

void ReaderWatch::Add(HANDLE thread)
{
    if (DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &threads_[1], 0, FALSE,
                        DUPLICATE_SAME_ACCESS))
        count_ = 2;
}

DWORD WINAPI ReaderWatch::Main(void* self)
{
    ReaderWatch& w = *static_cast<ReaderWatch*>(self);
    const double kCircleSeconds = 15;
    uint64_t progress = w.reader_.Progress();
    double busySince = 0;
    while (WaitForSingleObject(w.stop_, 1000) == WAIT_TIMEOUT) {
        double cpu = 0;
        for (int i = 0; i < w.count_.load(); ++i)
            cpu += CpuSeconds(w.threads_[i]);
        uint64_t now = w.reader_.Progress();
        if (now != progress) {
            progress = now;
            busySince = cpu;
        } else if (cpu - busySince > kCircleSeconds) {
            // The reader cannot be stopped inside libsndfile: only ending
            // the process ends it.
            WriteLine(stderr, "ruvexhost: " + w.name_ + ": the reader went round in circles for " +
                                  std::to_string(int(kCircleSeconds)) +
                                  " s of CPU time without reading on: the input is damaged");
            if (w.lastWords_)
                w.lastWords_();
            std::fflush(stdout);
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 1);
        }
    }
    return 0;
}
