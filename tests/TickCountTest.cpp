// The GetTickCount64 import slot that Tobrel.dll defines, on the path it
// takes on Windows XP: kernel32 without GetTickCount64, GetTickCount only.
// This program links the slot in place of its own import, as Tobrel.dll
// does, and patches its GetProcAddress and GetTickCount to play XP.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdint.h>

#include "host/ImportPatch.h"

namespace {

typedef FARPROC(WINAPI* GetProcAddressFunction)(HMODULE, LPCSTR);

GetProcAddressFunction realGetProcAddress;
bool askedForTickCount64;
DWORD ticks;

FARPROC WINAPI XpGetProcAddress(HMODULE module, LPCSTR name)
{
    if (HIWORD(name) != 0 && lstrcmpA(name, "GetTickCount64") == 0) {
        askedForTickCount64 = true;
        return nullptr;
    }
    return realGetProcAddress(module, name);
}

DWORD WINAPI SetTickCount()
{
    return ticks;
}

TEST(TickCount64Test, XpPathCountsOnAcrossWrapsAndLongGaps)
{
    HMODULE self = GetModuleHandleA(nullptr);
    ImportPatch lookup(self, "kernel32.dll", "GetProcAddress", (void*)XpGetProcAddress);
    ImportPatch tick(self, "kernel32.dll", "GetTickCount", (void*)SetTickCount);
    ASSERT_TRUE(lookup.applied() && tick.applied());
    realGetProcAddress = (GetProcAddressFunction)lookup.original();

    const struct {
        DWORD ticks;
        uint64_t count;
        const char* what;
    } steps[] = {
        {1000, 1000, "the first reading"},
        {1000, 1000, "the same reading again"},
        {0x70000000, 0x70000000, "a 21-day step"},
        {0xE0000000, 0xE0000000, "another"},
        {0x10, 0x100000010ull, "GetTickCount wrapped"},
        {0x10 + 2592000000u, 0x100000010ull + 2592000000u, "30 days without a call"},
        {0x10 + 2592000001u, 0x100000010ull + 2592000001u, "a millisecond later"},
    };
    for (const auto& s : steps) {
        ticks = s.ticks;
        EXPECT_EQ(s.count, GetTickCount64()) << s.what;
    }
    EXPECT_TRUE(askedForTickCount64) << "the slot was resolved before the test: it took the system's";
}

} // namespace
