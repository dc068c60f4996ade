// The thread support the static C++ runtime calls: libgcc's unwinder
// registers this DLL's unwind tables under a mutex as it loads and unloads,
// libstdc++'s exception pool locks one, and each thread's exception state
// (libstdc++'s eh_globals) is an emulated thread-local variable. Defined
// here, they keep winpthreads and libgcc's emulated TLS out of the link:
// - winpthreads takes a TLS index and two handles at its first call, at
//   every load, never gives them back, and aborts the process once TlsAlloc
//   fails: a host that loaded and unloaded the DLL about a thousand times
//   died with exit code 3;
// - libgcc's emulated TLS mallocs a thread's variables at its first
//   exception and aborts when that fails, so the first bad_alloc on a
//   thread took the process down when memory had run out.
//
// The mutexes and once flags have winpthreads' types and initialisers: a
// mutex is an intptr_t that starts as -1 (PTHREAD_MUTEX_INITIALIZER) or 0
// (pthread_mutex_init), a once flag a long that starts as 0.
#include <windows.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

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

// libgcc's control record of an emulated thread-local variable.
struct EmutlsObject {
    unsigned size;
    unsigned align;
    void* index; // ours: 1 + the variable's place in a thread's block
    const void* initial;
};

// A thread's variables, from a table made as the DLL loads, so that a
// thread's first exception allocates nothing. The runtime has one variable
// of 8 bytes; two places of 16 leave room.
const int kVariables = 2;
const size_t kVariableBytes = 16;
struct ThreadBlock {
    volatile LONG taken;
    // Bit i: variable i + 1 holds its initial value.
    LONG ready;
    // The heap's address of a block from the heap.
    void* heap;
    alignas(16) uint8_t data[kVariables][kVariableBytes];
};
// The host's threads that call the entries and the workers, many times over.
const int kThreadBlocks = 256;
ThreadBlock blocks[kThreadBlocks];
// A thread beyond the table that cannot get memory either shares this one:
// its exception state may then be seen by another such thread. Only under
// both at once, never as a crash.
ThreadBlock overflow;
volatile LONG variableCount;
DWORD blockSlot = TLS_OUT_OF_INDEXES;

ThreadBlock* NewBlock()
{
    for (ThreadBlock& b : blocks)
        if (b.taken == 0 && InterlockedCompareExchange(&b.taken, 1, 0) == 0) {
            b.ready = 0;
            return &b;
        }
    void* p = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ThreadBlock) + 16);
    if (p == nullptr)
        return &overflow;
    ThreadBlock* b = reinterpret_cast<ThreadBlock*>(((uintptr_t)p + 15) & ~(uintptr_t)15);
    b->heap = p;
    return b;
}

void FreeBlock(ThreadBlock* b)
{
    if (b >= blocks && b < blocks + kThreadBlocks)
        InterlockedExchange(&b->taken, 0);
    else if (b != &overflow)
        HeapFree(GetProcessHeap(), 0, b->heap);
}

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
    int spins = 0;
    while (InterlockedCompareExchange(word, 1, 0) != 0) {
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

// This thread's copy of the variable.
void* __cdecl __emutls_get_address(void* control)
{
    EmutlsObject* object = static_cast<EmutlsObject*>(control);
    LONG index = (LONG)(intptr_t)object->index;
    if (index == 0) {
        // Taken once per variable, under the runtime's first exception.
        static volatile LONG numbering;
        while (InterlockedCompareExchange(&numbering, 1, 0) != 0)
            YieldProcessor();
        if ((index = (LONG)(intptr_t)object->index) == 0) {
            index = InterlockedIncrement(&variableCount);
            object->index = (void*)(intptr_t)index;
        }
        InterlockedExchange(&numbering, 0);
    }
    ThreadBlock* block = static_cast<ThreadBlock*>(TlsGetValue(blockSlot));
    if (block == nullptr) {
        block = NewBlock();
        TlsSetValue(blockSlot, block);
    }
    if (index > kVariables || object->size > kVariableBytes || object->align > 16)
        block = &overflow, index = 1;
    uint8_t* p = block->data[index - 1];
    if (!(block->ready & (1 << (index - 1)))) {
        if (object->initial != nullptr)
            memcpy(p, object->initial, object->size);
        else
            memset(p, 0, object->size);
        block->ready |= 1 << (index - 1);
    }
    return p;
}

} // extern "C"

namespace tobrel {

bool StartRuntimeThreads()
{
    blockSlot = TlsAlloc();
    return blockSlot != TLS_OUT_OF_INDEXES;
}

void ReleaseThreadRuntime()
{
    if (blockSlot == TLS_OUT_OF_INDEXES)
        return;
    if (ThreadBlock* block = static_cast<ThreadBlock*>(TlsGetValue(blockSlot))) {
        TlsSetValue(blockSlot, nullptr);
        FreeBlock(block);
    }
}

void ReleaseRuntimeThreads()
{
    ReleaseThreadRuntime();
    if (blockSlot != TLS_OUT_OF_INDEXES)
        TlsFree(blockSlot);
    blockSlot = TLS_OUT_OF_INDEXES;
}

} // namespace tobrel
