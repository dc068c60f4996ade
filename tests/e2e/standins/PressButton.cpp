// A user at the settings dialog another program shows: waits for a dialog
// box on the desktop and presses one of its buttons (1 OK, 2 Cancel), as a
// click would.
//   e2e_press_button BUTTON_ID
#include <windows.h>

#include <cwchar>
#include <cstdio>

namespace {

BOOL CALLBACK FindDialog(HWND window, LPARAM found)
{
    wchar_t name[16];
    if (IsWindowVisible(window) && GetClassNameW(window, name, 16) && std::wcscmp(name, L"#32770") == 0) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2)
        return 2;
    int id = _wtoi(argv[1]);
    for (int tries = 0; tries < 300; ++tries) {
        HWND dialog = nullptr;
        EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&dialog));
        HWND button = dialog ? GetDlgItem(dialog, id) : nullptr;
        if (button) {
            // As a click: the dialog hears of it from the button.
            PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
            std::printf("pressed\n");
            return 0;
        }
        Sleep(100);
    }
    std::printf("no dialog\n");
    return 1;
}
