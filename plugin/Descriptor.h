#ifndef RUVEX_PLUGIN_DESCRIPTOR_H
#define RUVEX_PLUGIN_DESCRIPTOR_H

#include <stdint.h>

typedef void (*HostPump)();

// The record a host receives from GetVelkAudio: fourteen 32-bit slots that
// the host reads and the plug-in never touches after load.
struct PluginDescriptor {
    int32_t zero;                                  // 0
    const char* description;                       // 1
    void* hostDataArea;                            // 2
    int32_t version;                               // 3
    int (*open)(HostPump hostPump);                // 4
    int (*returnZero)();                           // 5
    void (*doNothing)();                           // 6
    int (*returnOne)();                            // 7
    int (*write)(intptr_t first, intptr_t second); // 8
    int (*configure)(void* parentWindow);          // 9
    void (*doNothingToo)();                        // 10
    int (*close)();                                // 11
    int (*returnOneToo)();                         // 12
    int (*setParameter)(int32_t type, int32_t value); // 13
};

static_assert(sizeof(PluginDescriptor) == 14 * 4, "fourteen 32-bit slots");

extern "C" PluginDescriptor* GetVelkAudio();

#endif
