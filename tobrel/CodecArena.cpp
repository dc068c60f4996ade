#include "CodecArena.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>

namespace tobrel {

namespace {

DWORD currentSlot = TLS_OUT_OF_INDEXES;
// The committed block of the run's CodecMemory.
const uint8_t* volatile blockBegin;
const uint8_t* volatile blockEnd;

} // namespace

CodecArena* CodecArena::Current()
{
    return currentSlot == TLS_OUT_OF_INDEXES ? nullptr : static_cast<CodecArena*>(TlsGetValue(currentSlot));
}

void* CodecArena::Allocate(size_t bytes)
{
    size_t rounded = (bytes + 15) & ~(size_t)15;
    if (rounded < bytes || rounded > size_ - imageBytes_ - used_)
        return nullptr;
    uint8_t* p = base_ + used_;
    used_ += rounded;
    // Fresh pages come zeroed; a reset arena holds the last segment's bytes.
    memset(p, 0, bytes);
    return p;
}

bool CodecArena::SaveImage(void* instance)
{
    // Every block is rounded to 16 bytes, so used_ is too: the image ends
    // the arena as aligned as it began.
    if (spilled_ || imageBytes_ != 0 || used_ == 0 || used_ > size_ / 2)
        return false;
    memcpy(base_ + size_ - used_, base_, used_);
    imageBytes_ = used_;
    imageInstance_ = instance;
    return true;
}

void* CodecArena::RestoreImage()
{
    if (imageBytes_ == 0 || used_ != 0)
        return nullptr;
    memcpy(base_, base_ + size_ - imageBytes_, imageBytes_);
    used_ = imageBytes_;
    return imageInstance_;
}

bool CodecArena::CreateThreadSlot()
{
    currentSlot = TlsAlloc();
    return currentSlot != TLS_OUT_OF_INDEXES;
}

void CodecArena::DestroyThreadSlot()
{
    if (currentSlot != TLS_OUT_OF_INDEXES)
        TlsFree(currentSlot);
    currentSlot = TLS_OUT_OF_INDEXES;
}

bool CodecArena::SetCurrent(CodecArena* arena)
{
    return TlsSetValue(currentSlot, arena) != FALSE;
}

bool CodecMemory::Commit(size_t arenas, size_t arenaBytes)
{
    Release();
    if (arenas == 0 || arenaBytes == 0)
        return true;
    arenas_.resize(arenas);
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, arenas * arenaBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (base_ == nullptr)
        return false;
    for (size_t i = 0; i < arenas; ++i) {
        arenas_[i].base_ = base_ + i * arenaBytes;
        arenas_[i].size_ = arenaBytes;
    }
    blockBegin = base_;
    blockEnd = base_ + arenas * arenaBytes;
    return true;
}

void CodecMemory::Release()
{
    if (base_ == nullptr)
        return;
    blockBegin = blockEnd = nullptr;
    VirtualFree(base_, 0, MEM_RELEASE);
    base_ = nullptr;
    arenas_.clear();
}

size_t CodecArenaBytes(int layer)
{
    // The most one instance took, through two segments and the flush, over
    // every rate, standard bitrate and channel count of the layer: twolame
    // 99,408 bytes, lame 421,216. Twice that, in 64 KB: both allocate by the
    // format alone, at init and on their first frames. A lame instance just
    // set up leaves room for its image: 386,352 to 386,848 bytes, measured
    // from 22.05 kHz mono to 48 kHz stereo.
    switch (layer) {
    case 2: return 256u << 10;
    case 3: return 896u << 10;
    default: return 0;
    }
}

} // namespace tobrel

// lame's and twolame's calloc and free.
extern "C" void* __cdecl tobrel_codec_calloc(size_t count, size_t size)
{
    tobrel::CodecArena* arena = tobrel::CodecArena::Current();
    if (arena == nullptr)
        return calloc(count, size);
    if (size != 0 && count > (size_t)-1 / size)
        return nullptr;
    void* p = arena->Allocate(count * size);
    if (p != nullptr)
        return p;
    // Beyond the measured need, should a library version ask for more.
    arena->Spilled();
    return calloc(count, size);
}

extern "C" void __cdecl tobrel_codec_free(void* p)
{
    const uint8_t* q = static_cast<const uint8_t*>(p);
    if (q == nullptr || (q >= tobrel::blockBegin && q < tobrel::blockEnd))
        return;
    free(p);
}
