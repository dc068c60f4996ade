// A worker's codec arena: the blocks of one encoder instance at a time, and
// the saved image that the next instance of the same settings starts from.
#include <gtest/gtest.h>

#include <string.h>

#include "tobrel/CodecArena.h"

extern "C" void* __cdecl tobrel_codec_calloc(size_t count, size_t size);
extern "C" void __cdecl tobrel_codec_free(void* p);

namespace {

const size_t kArenaBytes = 64 << 10;

// An instance as the libraries make one: a handle that points at its tables.
struct Instance {
    uint8_t* table;
    uint32_t state;
};

// 16 bytes of handle and 1008 of table: an image of 1024 bytes.
Instance* MakeInstance(tobrel::CodecArena& arena)
{
    Instance* instance = static_cast<Instance*>(arena.Allocate(sizeof(Instance)));
    instance->table = static_cast<uint8_t*>(arena.Allocate(1000));
    memset(instance->table, 0x5A, 1000);
    instance->state = 7;
    return instance;
}

TEST(CodecArena, AnImageComesBackAtItsAddressesWhateverTheInstanceDidSince)
{
    tobrel::CodecMemory memory;
    ASSERT_TRUE(memory.Commit(1, kArenaBytes));
    tobrel::CodecArena& arena = memory.Arena(0);
    Instance* first = MakeInstance(arena);
    ASSERT_TRUE(arena.SaveImage(first));
    EXPECT_FALSE(arena.SaveImage(first)) << "a second image over the first";

    // The instance encodes on: it changes its blocks and takes more, up to
    // the image and not into it.
    first->state = 8;
    first->table[0] = 0;
    uint8_t* later = static_cast<uint8_t*>(arena.Allocate(2000));
    const size_t left = kArenaBytes - 1024 - arena.Used();
    EXPECT_EQ(nullptr, arena.Allocate(left + 1));
    uint8_t* last = static_cast<uint8_t*>(arena.Allocate(left));
    ASSERT_NE(nullptr, last);
    memset(later, 0xEE, 2000);
    memset(last, 0xCC, left);

    arena.Reset();
    Instance* again = static_cast<Instance*>(arena.RestoreImage());
    ASSERT_EQ(first, again);
    EXPECT_EQ(7u, again->state);
    for (size_t i = 0; i < 1000; ++i)
        ASSERT_EQ(0x5A, again->table[i]) << "table byte " << i;
    // What it takes next is where the first took it, zeroed.
    uint8_t* next = static_cast<uint8_t*>(arena.Allocate(2000));
    EXPECT_EQ(later, next);
    EXPECT_EQ(0, next[0]);
    EXPECT_EQ(0, next[1999]);
    EXPECT_EQ(nullptr, arena.RestoreImage()) << "restored over a live instance";
}

// No image of an instance that leaves less than half the arena, or one with
// a block from the C runtime (the arena was full): it would outlive it.
TEST(CodecArena, NoImageOfAnInstanceTooLargeOrPartlyOutside)
{
    tobrel::CodecMemory memory;
    ASSERT_TRUE(memory.Commit(1, kArenaBytes));
    tobrel::CodecArena& arena = memory.Arena(0);
    void* large = arena.Allocate(kArenaBytes / 2 + 16);
    ASSERT_NE(nullptr, large);
    EXPECT_FALSE(arena.SaveImage(large));
    arena.Reset();
    EXPECT_EQ(nullptr, arena.RestoreImage());

    // As Tobrel.dll's DllMain does.
    ASSERT_TRUE(tobrel::CodecArena::CreateThreadSlot());
    ASSERT_TRUE(tobrel::CodecArena::SetCurrent(&arena));
    void* handle = tobrel_codec_calloc(1, 100);
    void* outside = tobrel_codec_calloc(1, kArenaBytes);
    tobrel::CodecArena::SetCurrent(nullptr);
    ASSERT_NE(nullptr, outside);
    EXPECT_FALSE(arena.SaveImage(handle));
    tobrel_codec_free(outside);

    arena.Reset();
    EXPECT_TRUE(arena.SaveImage(MakeInstance(arena))) << "after a reset, the next instance";
    tobrel::CodecArena::DestroyThreadSlot();
}

} // namespace
