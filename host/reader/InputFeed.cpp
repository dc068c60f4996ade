#include "host/reader/InputFeed.h"

#include <algorithm>
#include <cstring>

#include "host/StandingThread.h"

namespace {

// The thread that reads for this process's feeds, one feed after another,
// and the two events it lends each feed as its own. A feed that finds it
// busy makes a thread and events of its own.
struct Feeder {
    StandingThread thread;
    HANDLE slotFreed = nullptr, slotFilled = nullptr;
} feeder;

} // namespace

InputFeed::InputFeed(AudioReader& reader, size_t blockBytes, size_t readAheadBytes)
    : reader_(reader), blockBytes_(blockBytes)
{
    size_t count = readAheadBytes / blockBytes;
    if (count < 2)
        count = 2;
    if (count > 256)
        count = 256;
    blocks_.reset(new uint8_t[count * blockBytes]);
    sizes_.resize(count);
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    frequency_ = f.QuadPart;
}

InputFeed::~InputFeed()
{
    if (thread_) {
        stop_ = true;
        SetEvent(slotFreed_);
        if (onFeeder_) {
            feeder.thread.WaitEnded(INFINITE);
            return; // the thread and the events are the feeder's
        }
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
    if (slotFreed_)
        CloseHandle(slotFreed_);
    if (slotFilled_)
        CloseHandle(slotFilled_);
}

bool InputFeed::StartOnFeeder()
{
    if (feeder.slotFreed == nullptr)
        feeder.slotFreed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (feeder.slotFilled == nullptr)
        feeder.slotFilled = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (feeder.slotFreed == nullptr || feeder.slotFilled == nullptr)
        return false;
    // Lent before the thread can read: a wake-up left from the last feed
    // only makes a wait look once more.
    slotFreed_ = feeder.slotFreed;
    slotFilled_ = feeder.slotFilled;
    if (!feeder.thread.Begin([](void* feed) { static_cast<InputFeed*>(feed)->Fill(true); }, this)) {
        slotFreed_ = slotFilled_ = nullptr;
        return false;
    }
    thread_ = feeder.thread.Thread();
    onFeeder_ = true;
    return true;
}

bool InputFeed::Start()
{
    // An input the ring holds whole is read here, with no thread to hand it
    // over: for a short file that was nine calls to the Wine server. A
    // header that promised less than the file holds leaves the rest to a
    // reader thread, as for any other input.
    const AudioFormat& format = reader_.Format();
    uint64_t ring = uint64_t(sizes_.size() - 1) * blockBytes_;
    if (format.frames >= 0 && uint64_t(format.frames) * reader_.FrameBytes() < ring && Fill(false))
        return true;
    if (StartOnFeeder())
        return true;
    slotFreed_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    slotFilled_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!slotFreed_ || !slotFilled_)
        return false;
    thread_ = CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr);
    return thread_ != nullptr;
}

DWORD WINAPI InputFeed::ThreadMain(void* self)
{
    static_cast<InputFeed*>(self)->Fill(true);
    return 0;
}

// The waiter announces itself and then looks again, the other side changes
// its count and then looks for a waiter: one of the two always sees the
// other, so no wake-up is lost. A wake-up that was not needed only makes
// the next wait look once more.
template <typename Ready> void InputFeed::WaitUntil(Ready ready, std::atomic<bool>& waits, HANDLE event)
{
    while (!ready()) {
        waits.store(true);
        if (ready()) {
            waits.store(false);
            return;
        }
        WaitForSingleObject(event, INFINITE);
    }
}

void InputFeed::Wake(std::atomic<bool>& waits, HANDLE event)
{
    if (waits.exchange(false))
        SetEvent(event);
}

// Whole frames are read, and blocks cut from them at any byte: a block size
// that splits frames is the host's to choose. Blocks of whole frames are
// read straight into their slots. True once the empty block that ends the
// input is in its slot; false when the ring is full and the caller may not
// wait, and a later call goes on from there.
bool InputFeed::Fill(bool mayWait)
{
    size_t frameBytes = reader_.FrameBytes();
    bool whole = blockBytes_ % frameBytes == 0;
    size_t stagingFrames = whole ? 0 : 4096;
    fill_.staging.resize(stagingFrames * frameBytes);
    size_t& have = fill_.have; // bytes in staging
    size_t& used = fill_.used; // of them already passed on
    bool& atEnd = fill_.atEnd;
    const uint64_t count = sizes_.size();
    for (uint64_t& n = fill_.next;; ++n) {
        // A full ring is refilled once half of it is free, not slot by slot:
        // otherwise every block written would wake this thread once.
        if (n - taken_.load() >= count) {
            if (!mayWait)
                return false;
            WaitUntil([&] { return stop_.load() || n - taken_.load() <= count / 2; }, readerWaits_, slotFreed_);
        }
        if (stop_)
            return false;
        size_t slot = size_t(n % count);
        size_t filled = 0;
        if (whole) {
            filled = atEnd ? 0 : reader_.Read(Slot(slot), blockBytes_ / frameBytes) * frameBytes;
            atEnd = filled < blockBytes_;
        }
        while (!whole && filled < blockBytes_) {
            if (used == have) {
                if (atEnd)
                    break;
                have = reader_.Read(fill_.staging.data(), stagingFrames) * frameBytes;
                used = 0;
                if (have < stagingFrames * frameBytes)
                    atEnd = true;
                if (have == 0)
                    break;
            }
            size_t take = std::min(blockBytes_ - filled, have - used);
            std::memcpy(Slot(slot) + filled, fill_.staging.data() + used, take);
            filled += take;
            used += take;
        }
        sizes_[slot] = filled;
        filled_.store(n + 1);
        Wake(pumpWaits_, slotFilled_);
        if (filled == 0)
            return true; // the empty block says the input has ended
    }
}

InputFeed::Block InputFeed::Take()
{
    if (ended_ || cancelled_.load())
        return Block{ nullptr, 0 };
    uint64_t next = taken_.load();
    auto ready = [&] { return filled_.load() > next || cancelled_.load(); };
    if (!ready()) {
        LARGE_INTEGER before, after;
        QueryPerformanceCounter(&before);
        waiting_ = true;
        WaitUntil(ready, pumpWaits_, slotFilled_);
        waiting_ = false;
        QueryPerformanceCounter(&after);
        waitTicks_ += after.QuadPart - before.QuadPart;
    }
    size_t slot = size_t(next % sizes_.size());
    size_t size = cancelled_.load() ? 0 : sizes_[slot];
    if (size == 0) {
        ended_ = true;
        return Block{ nullptr, 0 };
    }
    return Block{ Slot(slot), size };
}

bool InputFeed::TryTake(Block& block)
{
    if (!ended_ && !cancelled_.load() && filled_.load() <= taken_.load())
        return false;
    block = Take();
    return true;
}

bool InputFeed::AtEnd() const
{
    if (ended_ || cancelled_.load())
        return true;
    uint64_t next = taken_.load();
    // The reader sets a slot's size before it counts the slot filled.
    return filled_.load() > next && sizes_[size_t(next % sizes_.size())] == 0;
}

void InputFeed::Release()
{
    uint64_t taken = taken_.fetch_add(1) + 1;
    // A waiting reader has filled every slot it could: filled_ is its count.
    if (filled_.load() - taken <= sizes_.size() / 2)
        Wake(readerWaits_, slotFreed_);
}

void InputFeed::Cancel()
{
    cancelled_.store(true);
    // An extra wake-up only makes a later wait look once more.
    if (slotFilled_)
        SetEvent(slotFilled_);
}
