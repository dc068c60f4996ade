// Tobrel links the -posix toolchain's C++ runtime statically, and with it
// winpthreads, which imports GetTickCount64 (Windows Vista on) to time its
// waits; Windows XP refuses to load a DLL with that import. The import slot
// winpthreads calls through is defined here instead, so the DLL imports no
// GetTickCount64: it reaches the system's where there is one, and on XP
// GetTickCount widened to 64 bits.
#include <windows.h>

#include <stdint.h>

namespace {

typedef ULONGLONG(WINAPI* TickCountFunction)();

// The last count handed out, 0 before the first. Each call adds the
// milliseconds since then, taken modulo 2^32, so GetTickCount's wrap every
// 49.7 days carries into the high half; a reading older than one another
// thread already handed out changes nothing, so the count never goes back.
// winpthreads reads the count far more often than every 24 days, the
// longest step this can see.
uint64_t lastCount;

ULONGLONG WINAPI WidenedTickCount()
{
    uint64_t seen = __atomic_load_n(&lastCount, __ATOMIC_ACQUIRE);
    for (;;) {
        uint32_t now = GetTickCount();
        uint64_t next = now;
        if (seen != 0) {
            uint32_t step = now - (uint32_t)seen;
            if (step >= 0x80000000u)
                return seen;
            next = seen + step;
        }
        if (__atomic_compare_exchange_n(&lastCount, &seen, next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return next;
    }
}

TickCountFunction systemTickCount;

ULONGLONG WINAPI TickCount64()
{
    TickCountFunction function = __atomic_load_n(&systemTickCount, __ATOMIC_ACQUIRE);
    if (function == nullptr) {
        // Threads that race here find the same answer.
        HMODULE kernel = GetModuleHandleA("kernel32.dll");
        FARPROC found = kernel != nullptr ? GetProcAddress(kernel, "GetTickCount64") : nullptr;
        function = found != nullptr ? reinterpret_cast<TickCountFunction>(reinterpret_cast<void*>(found))
                                    : WidenedTickCount;
        __atomic_store_n(&systemTickCount, function, __ATOMIC_RELEASE);
    }
    return function();
}

} // namespace

extern "C" TickCountFunction tobrelGetTickCount64Slot __asm__("__imp__GetTickCount64@0");
TickCountFunction tobrelGetTickCount64Slot = TickCount64;
