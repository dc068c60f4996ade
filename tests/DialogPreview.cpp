// Shows the configuration dialog of the built plug-in for a screenshot:
// prints the dialog's screen rectangle once it is up, then cancels it after
// the given number of milliseconds.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "interface/PluginDescriptor.h"

static DWORD holdMs = 3000;

static DWORD WINAPI Watch(void*)
{
    for (int i = 0; i < 1000; ++i) {
        HWND dialog = FindWindowA(nullptr, "Config");
        if (dialog != nullptr && IsWindowVisible(dialog)) {
            Sleep(300); // let it paint
            RECT r;
            GetWindowRect(dialog, &r);
            std::printf("%ldx%ld+%ld+%ld\n", r.right - r.left, r.bottom - r.top, r.left, r.top);
            std::fflush(stdout);
            Sleep(holdMs);
            PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
            return 0;
        }
        Sleep(10);
    }
    return 1;
}

int main(int argc, char** argv)
{
    if (argc > 1)
        holdMs = (DWORD)std::atoi(argv[1]);
    HMODULE plugin = LoadLibraryA("Ruvex.dll");
    if (plugin == nullptr)
        return 1;
    auto descriptor = ((PluginDescriptor * (*)()) GetProcAddress(plugin, "GetVelkAudio"))();
    CloseHandle(CreateThread(nullptr, 0, Watch, nullptr, 0, nullptr));
    int result = descriptor->configure(nullptr);
    FreeLibrary(plugin);
    return result == 0 ? 0 : 2;
}
