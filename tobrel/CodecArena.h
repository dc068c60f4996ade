#ifndef TOBREL_CODECARENA_H
#define TOBREL_CODECARENA_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace tobrel {

// Memory for the encoder libraries' instances on worker threads. lame and
// twolame do not check what calloc returns, and a run in segments makes a
// fresh instance for every segment, in the middle of the run: a shortage
// there would be written through. So their calloc and free (renamed in the
// libraries by tools/build-thirdparty.sh) take, on a thread that has an
// arena set, from memory committed at Open, and an arena is reset before
// each segment. Off those threads they go to the C runtime as before.
class CodecArena {
public:
    // Forgets every block: the instances made in it must be gone. A saved
    // image stays.
    void Reset()
    {
        used_ = 0;
        spilled_ = false;
    }
    // 16-byte aligned and zeroed; null when the arena is full.
    void* Allocate(size_t bytes);
    size_t Used() const { return used_; }
    // A block went to the C runtime instead: the arena was full.
    void Spilled() { spilled_ = true; }

    // Every segment but the first makes an instance of the same settings,
    // and lame's set-up of its tables took 0.9 ms of each; copying the
    // blocks back instead took one worker's CPU, against serial, from
    // 1.044 to 1.016 (Layer III 128k). SaveImage copies what the arena
    // holds, one instance just set up (`instance`, its handle), to the
    // arena's far end, where no block is given out from then on; false when
    // the arena has an image already, the instance takes more than half the
    // arena, or part of it is outside. The copy is valid only at the same
    // addresses, so in this arena. After Reset, RestoreImage puts the blocks
    // back and returns the handle: an instance as if just set up; null when
    // none was saved.
    bool SaveImage(void* instance);
    void* RestoreImage();

    // The arena the codec libraries take from on this thread; null for the
    // C runtime. The TLS index is taken at DLL_PROCESS_ATTACH and given
    // back at unload.
    static bool CreateThreadSlot();
    static void DestroyThreadSlot();
    static bool SetCurrent(CodecArena* arena);
    static CodecArena* Current();

private:
    friend class CodecMemory;
    uint8_t* base_ = nullptr;
    size_t size_ = 0;
    size_t used_ = 0;
    bool spilled_ = false;
    // The saved image, at the arena's end: its bytes and the instance in
    // them; no bytes, no image.
    size_t imageBytes_ = 0;
    void* imageInstance_ = nullptr;
};

// A run's arenas, committed together in one block. One exists at a time
// (one run is open at a time): a free of a block inside it is recognised
// by its address, on any thread.
class CodecMemory {
public:
    CodecMemory() = default;
    ~CodecMemory() { Release(); }
    CodecMemory(const CodecMemory&) = delete;
    CodecMemory& operator=(const CodecMemory&) = delete;

    // False when the system cannot commit that much.
    bool Commit(size_t arenas, size_t arenaBytes);
    void Release();
    CodecArena& Arena(size_t i) { return arenas_[i]; }

private:
    uint8_t* base_ = nullptr;
    std::vector<CodecArena> arenas_;
};

// Bytes one encoder instance of the layer takes from an arena; 0 for the
// Layer I encoder, which is our own and allocates through C++.
size_t CodecArenaBytes(int layer);

} // namespace tobrel

#endif
