// Reads ahead of hostPump on a thread of its own: blocks of converted samples
// wait in a ring of slots, so that the plug-in's pump thread takes a ready
// block instead of waiting for the disk or a decoder.
#ifndef RUVEX_HOST_INPUTFEED_H
#define RUVEX_HOST_INPUTFEED_H

#include <atomic>
#include <cstdint>
#include <vector>
#include <windows.h>

#include "host/AudioReader.h"

class InputFeed {
public:
    // Blocks of blockBytes each (the last one shorter), about readAheadBytes
    // of them in all but at least two.
    InputFeed(AudioReader& reader, size_t blockBytes, size_t readAheadBytes);
    ~InputFeed();
    InputFeed(const InputFeed&) = delete;
    InputFeed& operator=(const InputFeed&) = delete;

    bool Start();

    struct Block {
        const uint8_t* data;
        size_t size; // 0: the input has ended
    };
    // The next block, waiting for the reader if it is not ready. After the
    // end it keeps returning the empty block.
    Block Take();
    // The block from the last Take has been written; its slot can be refilled.
    void Release();

    // Time spent in Take waiting for the reader, in seconds.
    double WaitSeconds() const { return double(waitTicks_.load()) / double(frequency_); }
    bool Waiting() const { return waiting_.load(); }
    HANDLE Thread() const { return thread_; }

private:
    static DWORD WINAPI ThreadMain(void* self);
    void Fill();

    AudioReader& reader_;
    size_t blockBytes_;
    std::vector<std::vector<uint8_t>> slots_;
    std::vector<size_t> sizes_;
    HANDLE free_ = nullptr;  // counts slots the reader may fill
    HANDLE full_ = nullptr;  // counts slots ready to take
    HANDLE thread_ = nullptr;
    std::atomic<bool> stop_{false};
    size_t next_ = 0;        // the slot Take returns next
    bool ended_ = false;     // Take has returned the empty block
    std::atomic<bool> waiting_{false};
    std::atomic<int64_t> waitTicks_{0};
    int64_t frequency_ = 1;
};

#endif
