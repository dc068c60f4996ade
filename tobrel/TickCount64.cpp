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
// 49.7 days carries into the high half. The tick is read after the count it
// is measured from, so the step is never negative, and a thread that loses
// the race reads the tick again. Only a gap of more than 49.7 days without a
// call loses time, whole wraps of it; winpthreads reads far more often.
uint64_t lastCount;

ULONGLONG WINAPI WidenedTickCount()
{
    uint64_t seen = __atomic_load_n(&lastCount, __ATOMIC_ACQUIRE);
    for (;;) {
        uint32_t now = GetTickCount();
        uint64_t next = seen == 0 ? now : seen + (uint32_t)(now - (uint32_t)seen);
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
