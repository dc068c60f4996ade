// Child process for ProcessExitTest: loads the plug-in with an encoder,
// runs once, then either unloads the plug-in or ends the process with it
// loaded, and notes every FreeLibrary the plug-in makes in the given file.
#include <windows.h>

#include <string>

#include "interface/PluginDescriptor.h"
#include "host/ImportPatch.h"

static HANDLE note;

static BOOL WINAPI NotingFreeLibrary(HMODULE module)
{
    DWORD written;
    WriteFile(note, "FreeLibrary\n", 12, &written, nullptr);
    return FreeLibrary(module);
}

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    note = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    SetDllDirectoryA(argv[3]);
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string dir(exe);
    dir.resize(dir.find_last_of('\\') + 1);
    HMODULE plugin = LoadLibraryA((dir + "Ruvex.dll").c_str());
    if (plugin == nullptr || note == INVALID_HANDLE_VALUE)
        return 3;
    auto descriptor = ((PluginDescriptor * (*)()) GetProcAddress(plugin, "GetVelkAudio"))();
    static ImportPatch patch(plugin, "KERNEL32.dll", "FreeLibrary", (void*)NotingFreeLibrary);
    if (!patch.applied() || descriptor->open([] {}) != 1)
        return 4;
    descriptor->close();
    if (std::string(argv[1]) == "unload")
        FreeLibrary(plugin);
    ExitProcess(0);
}
