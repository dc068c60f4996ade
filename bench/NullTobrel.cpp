// An encoder whose entries do nothing: timed through the plug-in and called
// directly, it leaves only what the plug-in itself adds.
#include <stdint.h>

#define ENTRY extern "C" __attribute__((cdecl))

ENTRY int NullSetting(int) { return 1; }
ENTRY int NullOpenOutput(const char*) { return 1; }
ENTRY int NullWrite(intptr_t, intptr_t) { return 1; }
ENTRY int NullClose() { return 1; }
