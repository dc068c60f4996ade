// Stays attached to Wine's desktop for a whole test run. Without one such
// process the desktop closes a few seconds after each test, and the next
// test's process starts a new desktop process that inherits ctest's output
// pipe, so ctest waits for it to close the desktop again.
#include <windows.h>

int main()
{
    GetDesktopWindow();
    Sleep(INFINITE);
    return 0;
}
