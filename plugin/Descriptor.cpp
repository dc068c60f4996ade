#include "interface/PluginDescriptor.h"
#include "encoding/EncodingRun.h"
#include "dialog/ConfigDialog.h"

// The host may pass arguments to these; cdecl leaves them to the caller.
static int ReturnZero() { return 0; }
static int ReturnOne() { return 1; }
static void DoNothing() {}

// Owned by the host; the plug-in never reads or writes it.
static uint32_t hostDataArea[256];

static PluginDescriptor descriptor = {
    0,
    "Ruvex Encode",
    hostDataArea,
    0x0401,
    Open,
    ReturnZero,
    DoNothing,
    ReturnOne,
    Write,
    Configure,
    DoNothing,
    Close,
    ReturnOne,
    SetParameter,
};

extern "C" PluginDescriptor* GetVelkAudio()
{
    return &descriptor;
}
