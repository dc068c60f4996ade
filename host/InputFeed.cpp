#include "host/InputFeed.h"

#include <algorithm>
#include <cstring>

InputFeed::InputFeed(AudioReader& reader, size_t blockBytes, size_t readAheadBytes)
    : reader_(reader), blockBytes_(blockBytes)
{
    size_t count = readAheadBytes / blockBytes;
    if (count < 2)
        count = 2;
    if (count > 256)
        count = 256;
    slots_.resize(count);
    sizes_.resize(count);
    for (auto& slot : slots_)
        slot.resize(blockBytes);
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    frequency_ = f.QuadPart;
}

InputFeed::~InputFeed()
{
    if (thread_) {
        stop_ = true;
        ReleaseSemaphore(free_, 1, nullptr);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
    if (free_)
        CloseHandle(free_);
    if (full_)
        CloseHandle(full_);
}

bool InputFeed::Start()
{
    LONG count = LONG(slots_.size());
    free_ = CreateSemaphoreW(nullptr, count, count, nullptr);
    full_ = CreateSemaphoreW(nullptr, 0, count, nullptr);
    if (!free_ || !full_)
        return false;
    thread_ = CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr);
    return thread_ != nullptr;
}

DWORD WINAPI InputFeed::ThreadMain(void* self)
{
    static_cast<InputFeed*>(self)->Fill();
    return 0;
}

// Whole frames are read, and blocks cut from them at any byte: a block size
// that splits frames is the host's to choose.
void InputFeed::Fill()
{
    size_t frameBytes = reader_.FrameBytes();
    size_t stagingFrames = 4096;
    std::vector<uint8_t> staging(stagingFrames * frameBytes);
    size_t have = 0, used = 0; // bytes in staging, bytes of them already passed on
    bool atEnd = false;
    for (size_t slot = 0;; slot = (slot + 1) % slots_.size()) {
        WaitForSingleObject(free_, INFINITE);
        if (stop_)
            return;
        size_t filled = 0;
        while (filled < blockBytes_) {
            if (used == have) {
                if (atEnd)
                    break;
                have = reader_.Read(staging.data(), stagingFrames) * frameBytes;
                used = 0;
                if (have < stagingFrames * frameBytes)
                    atEnd = true;
                if (have == 0)
                    break;
            }
            size_t take = std::min(blockBytes_ - filled, have - used);
            std::memcpy(slots_[slot].data() + filled, staging.data() + used, take);
            filled += take;
            used += take;
        }
        sizes_[slot] = filled;
        ReleaseSemaphore(full_, 1, nullptr);
        if (filled == 0)
            return; // the empty block says the input has ended
    }
}

InputFeed::Block InputFeed::Take()
{
    if (ended_)
        return Block{ nullptr, 0 };
    if (WaitForSingleObject(full_, 0) != WAIT_OBJECT_0) {
        LARGE_INTEGER before, after;
        QueryPerformanceCounter(&before);
        waiting_ = true;
        WaitForSingleObject(full_, INFINITE);
        waiting_ = false;
        QueryPerformanceCounter(&after);
        waitTicks_ += after.QuadPart - before.QuadPart;
    }
    size_t size = sizes_[next_];
    if (size == 0) {
        ended_ = true;
        return Block{ nullptr, 0 };
    }
    return Block{ slots_[next_].data(), size };
}

void InputFeed::Release()
{
    next_ = (next_ + 1) % slots_.size();
    ReleaseSemaphore(free_, 1, nullptr);
}
