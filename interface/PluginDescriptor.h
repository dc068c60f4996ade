// The contract between Ruvex.dll and the hosts that load it: the one export,
// the record it returns, the host's pump and the parameter types. A host
// compiles against this file alone.
#ifndef RUVEX_INTERFACE_PLUGINDESCRIPTOR_H
#define RUVEX_INTERFACE_PLUGINDESCRIPTOR_H

#include <stdint.h>

// The host function the plug-in's pump thread calls back to back between the
// first Write and Close; what it returns is ignored. Close stops the calls
// and waits for the one in progress to return: a hostPump that never returns
// makes Close wait for ever, since a plug-in cannot end a host's call
// safely. A pump thread that ends inside hostPump (ExitThread) or is
// terminated ends the wait as well.
typedef void (*HostPump)();

// Parameter types a host passes to SetParameter; the plug-in hands them to the
// encoder at each Open (type 4 to entry 1, type 6 to entry 2, type 5 to
// entry 3). Other types are accepted and ignored, except 9, which returns 0.
enum HostParameterType {
    kParamInputSampleRate = 4,  // Hz
    kParamInputChannels = 5,    // 1 or 2
    kParamInputBitsPerSample = 6 // 8 (unsigned), 16 or 24 (signed), little-endian
};

// The record a host receives from GetVelkAudio: fourteen 32-bit slots that
// the host reads and the plug-in never touches after load. Every operation
// is cdecl; results are 32-bit signed.
struct PluginDescriptor {
    int32_t zero;                                  // 0
    const char* description;                       // 1: "Ruvex Encode"
    void* hostDataArea;                            // 2: the host's, all zero at load
    int32_t version;                               // 3: 0x0401
    int (*open)(HostPump hostPump);                // 4: 1 when the run is open, else 0
    int (*returnZero)();                           // 5
    void (*doNothing)();                           // 6
    int (*returnOne)();                            // 7
    int (*write)(intptr_t first, intptr_t second); // 8: block address and length; always 1
    int (*configure)(void* parentWindow);          // 9: 1 OK, 0 Cancel, -1 no dialog
    void (*doNothingToo)();                        // 10: the same as 6
    int (*close)();                                // 11: the encoder's verdict on the run
    int (*returnOneToo)();                         // 12: the same as 7
    int (*setParameter)(int32_t type, int32_t value); // 13
};

static_assert(sizeof(PluginDescriptor) == 14 * 4, "fourteen 32-bit slots");

#define RUVEX_PLUGIN_EXPORT "GetVelkAudio"
typedef PluginDescriptor* (*GetVelkAudioFunction)();

extern "C" PluginDescriptor* GetVelkAudio();

#endif
