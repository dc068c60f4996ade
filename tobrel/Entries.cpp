// The nine entries of Tobrel.dll, exported by ordinal through Tobrel.def.
#include <windows.h>

#include <stdint.h>

#include <memory>
#include <new>

#include "RuntimeThreads.h"
#include "Session.h"

namespace {

// The lock the entries share. Callers must not be held off for long by a
// thread that keeps calling: with a critical section, a thread that leaves
// and at once comes back takes it again before a waiting thread wakes up
// (Wine hands it to whichever thread grabs it first), and a setter was seen
// blocked for seconds while another thread opened and closed files in a loop.
//
// A thread that finds the lock taken queues on a kernel mutex, which the
// system hands straight to its first waiter (Wine's server keeps them in
// the order they came), forgets when a waiter is terminated, and reports as
// abandoned when its owner was terminated. The
// mutex's owner then waits for the lock itself, and while it does nobody
// else takes the lock without queueing, so the turns stay in order. An
// uncontended call takes the lock with one interlocked instruction: entry 8
// comes once per block, and two calls to Wine's server per entry cost more
// than the whole of a Layer I encode. A thread terminated while holding the
// lock that way, with nobody queued, still blocks every later call: nothing
// in the system knows it held the lock.
class EntryLock {
public:
    bool Create()
    {
        mutex_ = CreateMutexA(nullptr, FALSE, nullptr);
        released_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (mutex_ != nullptr && released_ != nullptr)
            return true;
        Destroy();
        return false;
    }
    void Destroy()
    {
        if (mutex_ != nullptr)
            CloseHandle(mutex_);
        if (released_ != nullptr)
            CloseHandle(released_);
        mutex_ = released_ = nullptr;
    }

    // True when the thread that held the lock before was terminated while
    // holding it: what it was changing may be half done.
    bool Enter()
    {
        if (queued_ == 0 && InterlockedCompareExchange(&holder_, kUncontended, kFree) == kFree)
            return false;
        if (WaitForSingleObject(mutex_, INFINITE) == WAIT_ABANDONED && holder_ == kQueued)
            return true; // the lock passes to this thread as it is
        // An abandoned owner that had not got the lock yet changed nothing.
        InterlockedExchange(&queued_, 1);
        while (InterlockedCompareExchange(&holder_, kQueued, kFree) != kFree)
            WaitForSingleObject(released_, INFINITE);
        return false;
    }

    void Leave()
    {
        if (holder_ == kQueued) {
            InterlockedExchange(&queued_, 0);
            InterlockedExchange(&holder_, kFree);
            ReleaseMutex(mutex_);
            return;
        }
        InterlockedExchange(&holder_, kFree);
        if (queued_ != 0)
            SetEvent(released_);
    }

    // No thread is inside an entry (nor was one terminated there).
    bool Idle() const { return holder_ == kFree; }

private:
    enum : LONG { kFree, kUncontended, kQueued };

    HANDLE mutex_ = nullptr;
    // Set when an uncontended holder leaves while the mutex's owner waits.
    HANDLE released_ = nullptr;
    volatile LONG holder_ = kFree;
    // 1 while the mutex's owner waits for the lock or holds it.
    volatile LONG queued_ = 0;
};

// Plain storage only: nothing here has a destructor, so that the runtime's
// exit-time destructors find no work in this library (see DllMain).
tobrel::Settings settings;
tobrel::Session* session;
EntryLock lock;

// Hosts may call from threads of their own; one entry runs at a time.
class Locked {
public:
    Locked()
    {
        if (lock.Enter() && session != nullptr)
            session->MarkFailed();
    }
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
    if (session != nullptr)
        return 0;
    try {
        session = tobrel::Session::Open(settings, path).release();
    } catch (const std::bad_alloc&) {
        session = nullptr;
    }
    return session != nullptr ? 1 : 0;
}

TOBREL_ENTRY TobrelWrite(const void* block, int length)
{
    Locked locked;
    // A bad block is refused like a bad length; what was written stays.
    if (session == nullptr || length < 0 || (block == nullptr && length > 0))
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
    if (session == nullptr)
        return 0;
    bool ok = false;
    try {
        ok = session->Close();
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    tobrel::Session* closed = session;
    session = nullptr;
    delete closed;
    return ok ? 1 : 0;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH)
        return lock.Create() ? TRUE : FALSE;
    if (reason == DLL_THREAD_DETACH)
        tobrel::ReleaseThreadRuntime();
    if (reason != DLL_PROCESS_DETACH)
        return TRUE;
    if (reserved != nullptr) {
        // Process exit: the other threads are gone, maybe in the middle of
        // an entry. The system closes the file and reclaims the memory; a
        // recorder's user wants what was written, so nothing is freed or
        // removed. The buffered frames are written out only when no entry
        // was running: otherwise the buffer may be half updated, and a cut
        // at the last whole write is better than torn bytes.
        if (session != nullptr && lock.Idle())
            session->FlushForExit();
        return TRUE;
    }
    // FreeLibrary: an unfinished file goes, as at a failed Close. Its worker
    // threads are ended first: they run this library's code.
    if (session != nullptr)
        session->StopForUnload();
    delete session;
    session = nullptr;
    lock.Destroy();
    tobrel::ReleaseRuntimeThreads();
    return TRUE;
}
