#ifndef RUVEX_ENCODING_ENCODINGRUN_H
#define RUVEX_ENCODING_ENCODINGRUN_H

#include <stdint.h>
#include <windows.h>

#include "interface/PluginDescriptor.h"

// The three host parameters, kept across runs until the host sets them again.
struct HostParameters {
    int32_t inputSampleRate;    // type 4, to entry 1
    int32_t inputChannels;      // type 5, to entry 3
    int32_t inputBitsPerSample; // type 6, to entry 2
};

extern HostParameters hostParameters;

// Who may touch the run. Open claims it by moving Idle to Opening and Close
// by moving Open to Closing, each with one compare-and-exchange, so two
// threads can never both own it; whoever loses returns at once. Nobody waits
// while holding the claim for anything the pump thread needs, so a Close or
// Open from inside hostPump never deadlocks against one on the host's thread.
enum RunState {
    kRunIdle,    // no run; Open may start one
    kRunOpening, // an Open is calling the encoder and starting the pump
    kRunOpen,    // entry 7 succeeded and the pump thread exists
    kRunClosing, // a Close is stopping the pump and calling entry 9
};

// pumpState: 0 no pumping (held, or stop requested), 1 pumping, -1 the pump
// thread has finished. The three words are shared with the pump thread
// without a lock; stores go through Interlocked calls, which are full
// barriers, so a released pump thread sees the state stored before the
// release.
struct EncodingRun {
    HostPump hostPump;
    HANDLE thread;        // non-null from Open until the thread has been waited for
    DWORD threadId;
    HMODULE moduleRef;    // the pump thread's own reference to the plug-in
    volatile LONG pumpState;
    volatile LONG pumpReleased;
    volatile LONG writeStarted;
    volatile LONG state;  // a RunState
    // Writes between their look at the run and their return; a Close seals
    // the run (writesSealed) and waits for them before entry 9.
    volatile LONG writesInFlight;
    volatile LONG writesSealed;
};

extern EncodingRun encodingRun;

int SetParameter(int32_t type, int32_t value);
int Open(HostPump hostPump);
int Write(intptr_t first, intptr_t second);
int Close();

// Closes the handle of a pump thread that was left to finish on its own
// (after a Close from inside hostPump); for the unload.
void ForgetPumpThread();

// The pump thread's procedure; the thread owns encodingRun.moduleRef.
DWORD WINAPI PumpThread(void* unused);

#endif
