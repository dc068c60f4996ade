// The nine entries of Tobrel.dll, exported by ordinal through Tobrel.def.
#include <windows.h>

#include <stdint.h>

#include <memory>
#include <new>

#include "Session.h"

namespace {

// The lock the entries share. Callers take turns in the order they came. A
// critical section lets a thread that leaves and at once comes back take it
// again before a waiting thread wakes up (Wine hands the lock to whichever
// thread grabs it first), so one thread that keeps calling can hold off
// another for as long as it goes on: seen as a setter blocked for seconds
// while another thread opened and closed files in a loop.
class TurnLock {
public:
    void Enter()
    {
        LockQueue();
        if (!held_) {
            held_ = true;
            UnlockQueue();
            return;
        }
        UnlockQueue();

        // Without an event the turn is polled for, which is slower but
        // still arrives.
        Waiter self = {CreateEventA(nullptr, FALSE, FALSE, nullptr), 0, nullptr};
        LockQueue();
        if (!held_) {
            held_ = true;
            UnlockQueue();
        } else {
            if (tail_ != nullptr)
                tail_->next = &self;
            else
                head_ = &self;
            tail_ = &self;
            UnlockQueue();
            if (self.event != nullptr)
                WaitForSingleObject(self.event, INFINITE);
            // Leave signals the event before it marks the turn as given,
            // and touches this waiter no more after that.
            for (int round = 0; self.granted == 0; ++round)
                Sleep(round < 100 ? 0 : 1);
        }
        if (self.event != nullptr)
            CloseHandle(self.event);
    }

    void Leave()
    {
        LockQueue();
        Waiter* next = head_;
        if (next == nullptr) {
            held_ = false;
            UnlockQueue();
            return;
        }
        // The lock passes straight to the first waiter and stays held.
        head_ = next->next;
        if (head_ == nullptr)
            tail_ = nullptr;
        UnlockQueue();
        if (next->event != nullptr)
            SetEvent(next->event);
        InterlockedExchange(&next->granted, 1);
    }

private:
    struct Waiter {
        HANDLE event;
        volatile LONG granted;
        Waiter* next;
    };

    // The queue itself is guarded by a ticket spin lock, held for a few
    // instructions and never across a call; tickets keep it fair as well.
    void LockQueue()
    {
        LONG ticket = InterlockedExchangeAdd(&queueTicket_, 1);
        for (int round = 0; queueServing_ != ticket; ++round) {
            if (round < 50)
                YieldProcessor();
            else
                Sleep(round < 100 ? 0 : 1);
        }
    }
    void UnlockQueue() { InterlockedIncrement(&queueServing_); }

    volatile LONG queueTicket_ = 0;
    volatile LONG queueServing_ = 0;
    bool held_ = false;
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

tobrel::Settings settings;
std::unique_ptr<tobrel::Session> session;
// The open file's full path, so that Close finds it whatever the current
// folder is by then; empty when it has none.
char openPath[MAX_PATH];
TurnLock lock;

bool IsFileAt(const char* path)
{
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Hosts may call from threads of their own; one entry runs at a time.
class Locked {
public:
    Locked() { lock.Enter(); }
    ~Locked() { lock.Leave(); }
};

} // namespace

// Callers are only bound to 4-byte stack alignment; the SSE code needs 16.
#define TOBREL_ENTRY extern "C" __attribute__((force_align_arg_pointer)) int __cdecl

TOBREL_ENTRY TobrelSetInputSampleRate(int value)
{
    Locked locked;
    settings.inputRate = value;
    return 1;
}

TOBREL_ENTRY TobrelSetInputBitsPerSample(int value)
{
    Locked locked;
    settings.inputBits = value;
    return 1;
}

TOBREL_ENTRY TobrelSetInputChannels(int value)
{
    Locked locked;
    settings.inputChannels = value;
    return 1;
}

TOBREL_ENTRY TobrelSetOutputSampleRate(int value)
{
    Locked locked;
    settings.outputRate = value;
    return 1;
}

TOBREL_ENTRY TobrelSetBitrate(int value)
{
    Locked locked;
    settings.bitrate = value;
    return 1;
}

TOBREL_ENTRY TobrelSetLayer(int value)
{
    Locked locked;
    settings.layer = value;
    return 1;
}

TOBREL_ENTRY TobrelOpenOutput(const char* path)
{
    Locked locked;
    if (session)
        return 0;
    try {
        session = tobrel::Session::Open(settings, path);
    } catch (const std::bad_alloc&) {
        session.reset();
    }
    if (!session)
        return 0;
    DWORD length = GetFullPathNameA(path, MAX_PATH, openPath, nullptr);
    if (length == 0 || length >= MAX_PATH)
        openPath[0] = '\0';
    return 1;
}

TOBREL_ENTRY TobrelWrite(const void* block, int length)
{
    Locked locked;
    // A bad block is refused like a bad length; what was written stays.
    if (!session || length < 0 || (block == nullptr && length > 0))
        return 0;
    try {
        return session->Write(static_cast<const uint8_t*>(block), (size_t)length) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        session->MarkFailed();
        return 0;
    }
}

TOBREL_ENTRY TobrelClose()
{
    Locked locked;
    if (!session)
        return 0;
    bool ok = false;
    try {
        ok = session->Close();
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    session.reset();
    // Another program can remove the folder of the open file (on Wine from
    // the Linux side), and writes into the removed file still succeed: then
    // no file was completed where the caller asked.
    if (ok && openPath[0] != '\0' && !IsFileAt(openPath))
        ok = false;
    return ok ? 1 : 0;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    // At process exit other threads are gone and may have held the lock.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr)
        session.reset();
    return TRUE;
}
