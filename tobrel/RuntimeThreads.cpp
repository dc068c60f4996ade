// The thread primitives the static C++ runtime calls: libgcc's unwinder
// registers this DLL's unwind tables under a mutex as it loads and unloads,
// libstdc++'s exception pool locks one, and emulated TLS (the exception
// globals of each thread) keeps a key. Defined here, they keep winpthreads
// out of the link. winpthreads takes a TLS index at the first of those calls,
// at every load, never frees it and aborts the process when TlsAlloc fails:
// a host that loaded and unloaded the DLL about a thousand times died with
// exit code 3. Here the keys are freed at unload (ReleaseRuntimeThreads).
//
// Only what libgcc_eh and libstdc++ use, with winpthreads' types and
// initialisers: a mutex is an intptr_t that starts as -1
// (PTHREAD_MUTEX_INITIALIZER) or 0 (pthread_mutex_init), a once flag a long
// that starts as 0, a key an unsigned TLS index.
#include <windows.h>

#include <stdint.h>

#include "RuntimeThreads.h"

namespace {

// Every critical section behind these is a few instructions long (a list
// insertion, a pool block), so waiters yield their time slice instead of
// blocking on a kernel object, which would need a handle per mutex.
void Backoff(int& spins)
{
    if (++spins < 64)
        YieldProcessor();
    else
        Sleep(spins < 128 ? 0 : 1);
}

// Emulated TLS asks for one key per module; a few spare.
const int kMaxKeys = 4;
struct Key {
    DWORD index;
    void (*destructor)(void*);
    bool made;
};
Key keys[kMaxKeys];
volatile LONG keyCount;

} // namespace

extern "C" {

int __cdecl pthread_mutex_init(intptr_t* mutex, const unsigned*)
{
    *mutex = 0;
    return 0;
}

int __cdecl pthread_mutex_destroy(intptr_t*)
{
    return 0;
}

int __cdecl pthread_mutex_lock(intptr_t* mutex)
{
    volatile LONG* word = reinterpret_cast<volatile LONG*>(mutex);
    InterlockedCompareExchange(word, 0, -1);
    for (int spins = 0; InterlockedCompareExchange(word, 1, 0) != 0;) {
        Backoff(spins);
        InterlockedCompareExchange(word, 0, -1);
    }
    return 0;
}

int __cdecl pthread_mutex_unlock(intptr_t* mutex)
{
    InterlockedExchange(reinterpret_cast<volatile LONG*>(mutex), 0);
    return 0;
}

// 0 not run, 2 running, 1 done.
int __cdecl pthread_once(long* once, void (*function)(void))
{
    volatile LONG* state = reinterpret_cast<volatile LONG*>(once);
    if (*state == 1)
        return 0;
    if (InterlockedCompareExchange(state, 2, 0) == 0) {
        function();
        InterlockedExchange(state, 1);
        return 0;
    }
    int spins = 0;
    while (*state != 1)
        Backoff(spins);
    return 0;
}

int __cdecl pthread_key_create(unsigned* key, void (*destructor)(void*))
{
    LONG slot = InterlockedIncrement(&keyCount) - 1;
    if (slot >= kMaxKeys) {
        InterlockedDecrement(&keyCount);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES)
        return ERROR_NOT_ENOUGH_MEMORY;
    keys[slot].destructor = destructor;
    keys[slot].index = index;
    keys[slot].made = true;
    *key = index;
    return 0;
}

void* __cdecl pthread_getspecific(unsigned key)
{
    return TlsGetValue(key);
}

int __cdecl pthread_setspecific(unsigned key, const void* value)
{
    return TlsSetValue(key, const_cast<void*>(value)) ? 0 : ERROR_INVALID_PARAMETER;
}

} // extern "C"

namespace tobrel {

void ReleaseThreadRuntime()
{
    for (LONG i = 0; i < keyCount && i < kMaxKeys; ++i) {
        Key& k = keys[i];
        if (!k.made || k.destructor == nullptr)
            continue;
        void* value = TlsGetValue(k.index);
        if (value != nullptr) {
            TlsSetValue(k.index, nullptr);
            k.destructor(value);
        }
    }
}

void ReleaseRuntimeThreads()
{
    ReleaseThreadRuntime();
    for (LONG i = 0; i < keyCount && i < kMaxKeys; ++i)
        if (keys[i].made)
            TlsFree(keys[i].index);
    keyCount = 0;
}

} // namespace tobrel
