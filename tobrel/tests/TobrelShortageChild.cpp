// Child process of TobrelTest.MemoryShortageFailsCallsNotTheProcess: opens
// OUTPUT at LAYER through Tobrel.dll (encoded in segments), writes WHEN
// seconds of audio, then takes every byte of address space and heap the
// process has left, writes twenty seconds more and closes. With WHEN 0 the
// memory goes before the Open. Then it gives the memory back and encodes
// one second into OUTPUT.after. Prints what the entries returned and exits
// with kEnded; a process that dies on the way exits otherwise.
//   tobrel_shortage_child LAYER WHEN OUTPUT
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "TobrelLibrary.h"

namespace {

const int kEnded = 0;
const size_t kMaxHeld = 1u << 20;
void* held[kMaxHeld];
bool fromHeap[kMaxHeld];
size_t heldCount;

// Address space first, in halving sizes down to the allocation granularity,
// then what the heaps still have, down to 8 bytes: after that no allocation
// of the process can succeed, short of one that a free makes room for.
size_t TakeEverything()
{
    size_t total = 0;
    for (size_t size = 256u << 20; size >= (64u << 10); size /= 2)
        for (void* p; heldCount < kMaxHeld && (p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT,
                                                                   PAGE_READWRITE)) != nullptr;) {
            held[heldCount++] = p;
            total += size;
        }
    for (size_t size = 1u << 20; size >= 8; size /= 2) {
        for (void* p; heldCount < kMaxHeld && (p = malloc(size)) != nullptr; total += size) {
            fromHeap[heldCount] = false;
            held[heldCount++] = p;
        }
        for (void* p; heldCount < kMaxHeld && (p = HeapAlloc(GetProcessHeap(), 0, size)) != nullptr;
             total += size) {
            fromHeap[heldCount] = true;
            held[heldCount++] = p;
        }
    }
    return total;
}

DWORD WINAPI ReturnAtOnce(void*)
{
    return 0;
}

void GiveBack()
{
    for (size_t i = heldCount; i-- > 0;) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(held[i], &info, sizeof info) && info.AllocationBase == held[i])
            VirtualFree(held[i], 0, MEM_RELEASE);
        else if (fromHeap[i])
            HeapFree(GetProcessHeap(), 0, held[i]);
        else
            free(held[i]);
    }
    heldCount = 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const int layer = atoi(argv[1]), before = atoi(argv[2]);
    static const EncodeSetup kSetups[] = {
        {1, 44100, 384, 44100, 2, 16}, {2, 44100, 192, 44100, 2, 16}, {3, 44100, 128, 44100, 2, 16}};
    if (layer < 1 || layer > 3)
        return 2;
    // Made before the memory goes: the library, stdout's buffer, the input.
    TobrelLibrary* tobrel = new TobrelLibrary();
    if (!tobrel->Loaded())
        return 3;
    printf("layer %d\n", layer);
    fflush(stdout);
    // Under Wine a thread's exit loads a Linux library the first time, into
    // this same address space: one thread ends before the space is gone.
    HANDLE thread = CreateThread(nullptr, 0, ReturnAtOnce, nullptr, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    std::vector<uint8_t> second = TonePcm(44100, 2, 16, 44100);
    tobrel->Configure(kSetups[layer - 1]);

    int open = 1, writes = 0, taken = 0;
    size_t total = 0;
    if (before == 0)
        total = TakeEverything();
    open = tobrel->Open(argv[3]);
    for (int i = 0; open && i < before; ++i, ++writes)
        taken += tobrel->Write(second.data(), (int)second.size());
    if (before > 0)
        total = TakeEverything();
    for (int i = 0; open && i < 20; ++i, ++writes)
        taken += tobrel->Write(second.data(), (int)second.size());
    int close = open ? tobrel->Close() : -1;
    // The next run, into OUTPUT.after, has its memory again.
    GiveBack();
    int again = tobrel->Encode(kSetups[layer - 1], (std::string(argv[3]) + ".after").c_str(), second) ? 1 : 0;
    printf("held %zu MB; open %d, writes %d of %d, close %d; a run after %d\n", total >> 20, open, taken, writes,
           close, again);
    printf("RESULT %zu %d %d %d %d %d\n", total >> 20, open, taken, writes, close, again);
    fflush(stdout);
    return kEnded;
}
