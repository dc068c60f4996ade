// Child process for HostMisuseTest: a host that opens a run and then ends
// without Close. Modes: "unload-pumping" and "unload-held" let go of the
// plug-in first (during pumping, or before the first Write), "exit-pumping"
// keeps it. Exit code 0 means the run behaved as expected until the end.
#include <windows.h>

#include <string>

#include "interface/PluginDescriptor.h"
#include "tests/support/Wait.h"

static volatile LONG pumpCalls;

static void Pump()
{
    InterlockedIncrement(&pumpCalls);
    Sleep(1);
}

static bool WaitForCalls(LONG atLeast)
{
    return WaitForCount(pumpCalls, atLeast, 5000);
}

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    std::string mode = argv[1];
    SetDllDirectoryA(argv[2]);
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string dir(exe);
    dir.resize(dir.find_last_of('\\') + 1);
    HMODULE plugin = LoadLibraryA((dir + "Ruvex.dll").c_str());
    if (plugin == nullptr)
        return 3;
    auto getter = (GetVelkAudioFunction)GetProcAddress(plugin, RUVEX_PLUGIN_EXPORT);
    PluginDescriptor* descriptor = getter();
    if (descriptor->open(Pump) != 1)
        return 4;
    bool pumping = mode != "unload-held";
    char block[8] = {};
    if (pumping) {
        descriptor->write((intptr_t)block, 8);
        if (!WaitForCalls(3))
            return 5;
    }
    if (mode != "exit-pumping")
        FreeLibrary(plugin);
    if (pumping && !WaitForCalls(pumpCalls + 3))
        return 6;
    if (!pumping) {
        Sleep(200);
        if (pumpCalls != 0)
            return 7;
    }
    return 0;
}
