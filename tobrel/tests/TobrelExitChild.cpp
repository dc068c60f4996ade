// Child process of TobrelTest.ProcessExitKeepsTheWholeFramesWritten: opens
// OUTPUT through Tobrel.dll, writes three seconds of audio and ends the
// process with ExitProcess, Tobrel still loaded and the file still open.
//   tobrel_exit_child idle OUTPUT      no entry runs at the exit
//   tobrel_exit_child writing OUTPUT   another thread is inside entry 8
//   tobrel_exit_child segments OUTPUT  twenty seconds, no entry runs, the
//                                      workers have finished the two whole
//                                      segments in them
//   tobrel_exit_child segments3 OUTPUT the same at Layer III, whose joins
//                                      hand over the bit reservoir
// Exits with kReachedExit once the run got that far.
#include <windows.h>

#include <string.h>

#include "TobrelLibrary.h"
#include "host/ImportPatch.h"

namespace {

const UINT kReachedExit = 7;

TobrelLibrary* tobrel;
const std::vector<uint8_t>* block;
volatile LONG inside = 0, calls = 0;

// A worker sets its segment's event when the segment is done: seen through
// Tobrel's import table.
typedef BOOL(WINAPI* SetEventFn)(HANDLE);
SetEventFn realSetEvent;
DWORD mainThread;
volatile LONG segmentsDone = 0;
HANDLE twoSegmentsDone;

BOOL WINAPI CountSegments(HANDLE h)
{
    BOOL ok = realSetEvent(h);
    if (GetCurrentThreadId() != mainThread && InterlockedIncrement(&segmentsDone) == 2)
        realSetEvent(twoSegmentsDone);
    return ok;
}

DWORD WINAPI KeepWriting(void*)
{
    for (;;) {
        InterlockedExchange(&inside, 1);
        tobrel->Write(block->data(), (int)block->size());
        InterlockedExchange(&inside, 0);
        InterlockedIncrement(&calls);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || (strcmp(argv[1], "idle") != 0 && strcmp(argv[1], "writing") != 0 &&
                      strcmp(argv[1], "segments") != 0 && strcmp(argv[1], "segments3") != 0))
        return 2;
    const bool layer3 = strcmp(argv[1], "segments3") == 0;
    // Never destroyed: the process ends with the library loaded.
    tobrel = new TobrelLibrary();
    if (!tobrel->Loaded())
        return 3;
    mainThread = GetCurrentThreadId();
    twoSegmentsDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ImportPatch* counting = new ImportPatch(GetModuleHandleA("Tobrel.dll"), "kernel32.dll", "SetEvent",
                                            (void*)CountSegments);
    if (!counting->applied())
        return 3;
    realSetEvent = (SetEventFn)counting->original();
    if (layer3)
        tobrel->Configure({3, 44100, 128, 44100, 2, 16});
    else
        tobrel->Configure({2, 44100, 192, 44100, 2, 16});
    if (!tobrel->Open(argv[2]))
        return 4;
    std::vector<uint8_t> second = TonePcm(44100, 2, 16, 44100);
    const bool segments = strncmp(argv[1], "segments", 8) == 0;
    for (int i = 0; i < (segments ? 20 : 3); ++i)
        if (!tobrel->Write(second.data(), (int)second.size()))
            return 5;
    if (segments && WaitForSingleObject(twoSegmentsDone, 60000) != WAIT_OBJECT_0)
        return 8;
    if (strcmp(argv[1], "writing") == 0) {
        // Ten seconds a call: the writer spends nearly all its time inside.
        block = new std::vector<uint8_t>(TonePcm(44100, 2, 16, 441000));
        if (CreateThread(nullptr, 0, KeepWriting, nullptr, 0, nullptr) == nullptr)
            return 6;
        while (calls < 2)
            Sleep(1);
        while (!inside)
            YieldProcessor();
        Sleep(5);
    }
    ExitProcess(kReachedExit);
}
