#include "plugin/Module.h"
#include "encoding/EncoderLibrary.h"
#include "encoding/EncodingRun.h"

HINSTANCE pluginModule;
static LONG attachCount;

// Runs under the loader lock: it only records and, on a dynamic unload,
// lets go of the encoder library.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    pluginModule = instance;
    if (reason == DLL_PROCESS_ATTACH) {
        ++attachCount;
    } else if (reason == DLL_PROCESS_DETACH) {
        --attachCount;
        // A non-null reserved means the process is ending: the system
        // reclaims everything, and other modules may already be gone.
        if (attachCount == 0 && reserved == nullptr) {
            ReleaseEncoder();
            ForgetPumpThread();
        }
    }
    return TRUE;
}
