// The nine entries of Tobrel.dll, exported by ordinal through Tobrel.def.
#include <windows.h>

#include <stdint.h>

#include <memory>

#include "CodecArena.h"
#include "EntryLock.h"
#include "RuntimeThreads.h"
#include "Session.h"

namespace {

// Plain storage only: nothing here has a destructor, so that the runtime's
// exit-time destructors find no work in this library (see DllMain).
tobrel::Settings settings;
tobrel::Session* session;
tobrel::EntryLock lock;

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

// libstdc++'s: frees its emergency pool for exceptions, which it mallocs as
// the library loads and otherwise keeps (18,944 bytes a load).
namespace __gnu_cxx {
void __freeres();
}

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
    // Whatever the run's memory or the standard library throws fails the
    // call, never the host's process.
    try {
        session = tobrel::Session::Open(settings, path).release();
    } catch (...) {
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
    } catch (...) {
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
    } catch (...) {
        ok = false;
    }
    tobrel::Session* closed = session;
    session = nullptr;
    delete closed;
    return ok ? 1 : 0;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        if (lock.Create() && tobrel::CodecArena::CreateThreadSlot() && tobrel::StartRuntimeThreads())
            return TRUE;
        lock.Destroy();
        tobrel::CodecArena::DestroyThreadSlot();
        return FALSE;
    }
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
    tobrel::CodecArena::DestroyThreadSlot();
    tobrel::ReleaseRuntimeThreads();
    __gnu_cxx::__freeres();
    return TRUE;
}
