// libsndfile can go round in circles on a damaged header (seen with a pipe
// that ends inside one). The threads that read are watched: using the CPU
// for a while without taking a byte or making a frame ends the run, before
// Open with no output file, later with a partial one.
#ifndef RUVEX_HOST_READERWATCH_H
#define RUVEX_HOST_READERWATCH_H

#include <atomic>
#include <functional>
#include <string>
#include <windows.h>

#include "host/reader/AudioReader.h"

// One thread watches for the whole process, whichever input is open: made
// at the first Start, it stays, so that the files of a batch do not each
// pay a thread of their own.
class ReaderWatch {
public:
    // name is the input as messages show it; lastWords, when given, says
    // after the message that ends the process what that leaves undone (in a
    // batch, the files not encoded because of it).
    ReaderWatch(AudioReader& reader, const std::string& name, std::function<void()> lastWords = nullptr)
        : reader_(reader), name_(name), lastWords_(std::move(lastWords))
    {
    }
    // Watched no more once this returns.
    ~ReaderWatch();
    ReaderWatch(const ReaderWatch&) = delete;
    ReaderWatch& operator=(const ReaderWatch&) = delete;

    // Watches the calling thread, which opens the input.
    bool Start();
    // The feed's thread, which reads from then on.
    void Add(HANDLE thread);

private:
    static DWORD WINAPI Main(void*);
    double CpuSeconds() const;

    AudioReader& reader_;
    std::string name_;
    std::function<void()> lastWords_;
    HANDLE threads_[2] = { nullptr, nullptr };
    std::atomic<int> count_{0};
};

#endif
