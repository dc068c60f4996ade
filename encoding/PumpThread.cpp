#include "encoding/EncodingRun.h"

DWORD WINAPI PumpThread(void*)
{
    while (encodingRun.pumpReleased == 0)
        Sleep(100);
    HostPump hostPump = encodingRun.hostPump;
    while (encodingRun.pumpState != 0)
        hostPump();
    InterlockedExchange(&encodingRun.pumpState, -1);
    // The host may unload the plug-in as soon as Close returns; dropping our
    // reference and exiting in one call never returns into unloaded code.
    FreeLibraryAndExitThread(encodingRun.moduleRef, 1);
    return 1;
}
