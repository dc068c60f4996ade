// The nine entries of Tobrel.dll, exported by ordinal through Tobrel.def.
#include <windows.h>

#include <stdint.h>

#include <memory>
#include <new>

#include "Session.h"

namespace {

tobrel::Settings settings;
std::unique_ptr<tobrel::Session> session;
CRITICAL_SECTION lock;

// Hosts may call from threads of their own; one entry runs at a time.
class Locked {
public:
    Locked() { EnterCriticalSection(&lock); }
    ~Locked() { LeaveCriticalSection(&lock); }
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
    return session ? 1 : 0;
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
    return ok ? 1 : 0;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&lock);
    } else if (reason == DLL_PROCESS_DETACH) {
        // At process exit other threads are gone and may have held the lock.
        if (reserved == nullptr) {
            session.reset();
            DeleteCriticalSection(&lock);
        }
    }
    return TRUE;
}
