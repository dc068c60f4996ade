#include "encoding/EncodingRun.h"

#include "encoding/EncoderLibrary.h"
#include "interface/TobrelInterface.h"
#include "settings/EncodingSettings.h"

HostParameters hostParameters;
EncodingRun encodingRun;
// The settings of the latest Open; only Open, which owns the run, writes it.
static EncodingSettings runSettings;

int SetParameter(int32_t type, int32_t value)
{
    switch (type) {
    case kParamInputSampleRate:
        hostParameters.inputSampleRate = value;
        return 1;
    case kParamInputChannels:
        hostParameters.inputChannels = value;
        return 1;
    case kParamInputBitsPerSample:
        hostParameters.inputBitsPerSample = value;
        return 1;
    case 9:
        return 0;
    default:
        return 1;
    }
}

// Waits until the pump thread has ended, then forgets it. Only called once
// pumping has been asked to stop. Its -1 is its last act; a thread that
// ended without it (a hostPump that called ExitThread, or a terminated
// thread) is seen through its handle, on the same 30 ms rhythm, and never
// dropped its reference to the plug-in, which is dropped here instead.
static void ReapPumpThread()
{
    bool ended;
    do {
        Sleep(30);
        ended = WaitForSingleObject(encodingRun.thread, 0) == WAIT_OBJECT_0;
    } while (!ended && encodingRun.pumpState == 0);
    if (!ended)
        WaitForSingleObject(encodingRun.thread, INFINITE);
    else if (encodingRun.pumpState == 0 && encodingRun.moduleRef != nullptr)
        FreeLibrary(encodingRun.moduleRef);
    encodingRun.moduleRef = nullptr;
    ForgetPumpThread();
}

void ForgetPumpThread()
{
    if (encodingRun.thread != nullptr)
        CloseHandle(encodingRun.thread);
    encodingRun.thread = nullptr;
    encodingRun.threadId = 0;
}

static bool StartPumpThread()
{
    // The thread keeps the plug-in loaded until it has left the plug-in's code.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, (LPCSTR)&PumpThread,
                            &encodingRun.moduleRef))
        return false;
    encodingRun.thread = CreateThread(nullptr, 0, PumpThread, nullptr, 0, &encodingRun.threadId);
    if (encodingRun.thread == nullptr) {
        FreeLibrary(encodingRun.moduleRef);
        encodingRun.moduleRef = nullptr;
        return false;
    }
    SetThreadPriority(encodingRun.thread, THREAD_PRIORITY_HIGHEST);
    return true;
}

static bool OnPumpThread()
{
    // Thread ids are unique among live threads, and the pump thread's handle
    // is held until it has ended.
    return encodingRun.threadId != 0 && GetCurrentThreadId() == encodingRun.threadId;
}

int Open(HostPump hostPump)
{
    // hostPump may not start a run: its own thread would have to be the
    // next run's pump, and it cannot wait for itself to end.
    if (OnPumpThread())
        return 0;
    if (InterlockedCompareExchange(&encodingRun.state, kRunOpening, kRunIdle) != kRunIdle)
        return 0;
    // A run closed from inside its own hostPump leaves its thread to finish.
    if (encodingRun.thread != nullptr)
        ReapPumpThread();
    if (!IsEncoderLoaded() && !LoadEncoder()) {
        InterlockedExchange(&encodingRun.state, kRunIdle);
        return 0;
    }

    // One copy, taken whole: the dialog may change the record meanwhile.
    runSettings = CurrentSettings();
    CallEncoder(kEntryInputSampleRate, hostParameters.inputSampleRate);
    CallEncoder(kEntryInputBitsPerSample, hostParameters.inputBitsPerSample);
    CallEncoder(kEntryInputChannels, hostParameters.inputChannels);
    CallEncoder(kEntryOutputSampleRate, runSettings.sampleRate);
    CallEncoder(kEntryLayer, runSettings.layer);
    CallEncoder(kEntryBitrate, runSettings.bitrate);
    if (CallEncoder(kEntryOpenOutput, (intptr_t)runSettings.outputPath) == 0) {
        InterlockedExchange(&encodingRun.state, kRunIdle);
        return 0;
    }

    encodingRun.hostPump = hostPump;
    InterlockedExchange(&encodingRun.pumpState, 0);
    InterlockedExchange(&encodingRun.pumpReleased, 0);
    InterlockedExchange(&encodingRun.writeStarted, 0);
    if (!StartPumpThread()) {
        // Without a pump there is no run: close the output again.
        CallEncoder(kEntryClose);
        InterlockedExchange(&encodingRun.state, kRunIdle);
        return 0;
    }
    InterlockedExchange(&encodingRun.writesSealed, 0);
    InterlockedExchange(&encodingRun.state, kRunOpen);
    return 1;
}

// The first block has reached the encoder: let the pump go, once per run.
static void ReleasePump()
{
    if (InterlockedCompareExchange(&encodingRun.writeStarted, 1, 0) != 0)
        return;
    // Never over a -1: a Close on another thread may have stopped the pump
    // and seen its thread finish while this block was in the encoder.
    InterlockedCompareExchange(&encodingRun.pumpState, 1, 0);
    InterlockedExchange(&encodingRun.pumpReleased, 1);
    // A Close on another thread since the caller looked has already asked
    // the pump to stop; undo the 1 so that it does stop, without touching
    // the -1 of a thread that has finished.
    if (encodingRun.state != kRunOpen)
        InterlockedCompareExchange(&encodingRun.pumpState, 0, 1);
}

int Write(intptr_t first, intptr_t second)
{
    // While a Close stops the pump, the hostPump call in progress may still
    // write: its block reaches the encoder before entry 9. A Write counts
    // itself in before it looks at the run, and Close seals the run before
    // it waits for the count to drain (each a full barrier): either Close
    // sees this Write and waits for it, or this Write sees the seal and
    // drops its block. A block never reaches the next run.
    InterlockedIncrement(&encodingRun.writesInFlight);
    LONG state = encodingRun.state;
    if (!encodingRun.writesSealed && (state == kRunOpen || state == kRunClosing)) {
        CallEncoder(kEntryWrite, first, second);
        if (!encodingRun.writeStarted && state == kRunOpen)
            ReleasePump();
    }
    InterlockedDecrement(&encodingRun.writesInFlight);
    return 1;
}

int Close()
{
    if (InterlockedCompareExchange(&encodingRun.state, kRunClosing, kRunOpen) != kRunOpen)
        return 0;
    InterlockedExchange(&encodingRun.pumpState, 0);
    InterlockedExchange(&encodingRun.pumpReleased, 1);
    // From inside hostPump the loop ends when this call returns; the next
    // Open reaps the thread.
    if (!OnPumpThread())
        ReapPumpThread();
    InterlockedExchange(&encodingRun.writesSealed, 1);
    while (encodingRun.writesInFlight != 0)
        Sleep(1);
    int result = CallEncoder(kEntryClose);
    InterlockedExchange(&encodingRun.state, kRunIdle);
    return result;
}
