// Reads ahead of hostPump on a thread of the host's: blocks of converted
// samples wait in a ring of slots, so that the plug-in's pump thread takes a
// ready block instead of waiting for the disk or a decoder.
#ifndef RUVEX_HOST_INPUTFEED_H
#define RUVEX_HOST_INPUTFEED_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>
#include <windows.h>

#include "host/reader/AudioReader.h"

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
    // The same without waiting: false when the reader has not filled the
    // next block yet.
    bool TryTake(Block& block);
    // The next Take returns the empty block at once: the input has ended and
    // every block before the end has been taken.
    bool AtEnd() const;
    // The block from the last Take has been written; its slot can be refilled.
    void Release();
    // From any thread: Take returns the empty block from now on, also to a
    // Take waiting for a reader stuck on a pipe, so that the run can close.
    void Cancel();

    // Time spent in Take waiting for the reader, in seconds.
    double WaitSeconds() const { return double(waitTicks_.load()) / double(frequency_); }
    bool Waiting() const { return waiting_.load(); }
    HANDLE Thread() const { return thread_; }

private:
    static DWORD WINAPI ThreadMain(void* self);
    bool StartOnFeeder();
    bool Fill(bool mayWait);
    // Blocks until ready() holds; the other side sets *event when it changes
    // what ready() looks at while *waits is set.
    template <typename Ready> void WaitUntil(Ready ready, std::atomic<bool>& waits, HANDLE event);
    static void Wake(std::atomic<bool>& waits, HANDLE event);

    AudioReader& reader_;
    size_t blockBytes_;
    // One block of blockBytes_ per slot, one after another. Not zeroed: the
    // reader fills each before it is taken, and a short file touches only
    // the pages it needs (a 0.5 s input, 88 KB of the 4 MB).
    std::unique_ptr<uint8_t[]> blocks_;
    uint8_t* Slot(size_t i) { return blocks_.get() + i * blockBytes_; }
    // What each slot holds; their count is the ring's.
    std::vector<size_t> sizes_;
    // The two sides hand slots over by counting, with no call into the
    // system while the other side keeps up: under Wine every wait or
    // release of a kernel object is a round trip to the server, which per
    // block cost more CPU than the reading.
    std::atomic<uint64_t> filled_{0}; // slots the reader has filled, in all
    std::atomic<uint64_t> taken_{0};  // slots given back by Release, in all
    std::atomic<bool> readerWaits_{false};
    std::atomic<bool> pumpWaits_{false};
    HANDLE slotFilled_ = nullptr; // auto-reset; set for a waiting Take
    HANDLE slotFreed_ = nullptr;  // auto-reset; set for a waiting reader
    HANDLE thread_ = nullptr;
    bool onFeeder_ = false; // thread_ and the events are the process's feeder's
    // Where Fill has got to, for a thread to go on with what Start began.
    struct FillState {
        uint64_t next = 0; // the slot it fills next, counted from the first
        std::vector<uint8_t> staging;
        size_t have = 0, used = 0;
        bool atEnd = false;
    } fill_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cancelled_{false};
    bool ended_ = false;     // Take has returned the empty block
    std::atomic<bool> waiting_{false};
    std::atomic<int64_t> waitTicks_{0};
    int64_t frequency_ = 1;
};

#endif
