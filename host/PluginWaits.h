// The plug-in waits by sleeping and looking again: its pump thread looks for
// its release every 100 ms, and its Close looks for the pump's end every
// 30 ms, at least once. Through one plug-in per file, those sleeps were most
// of a short file's run. ruvexhost answers the plug-in's Sleep, in its own
// process only, with a wait that ends when what the plug-in waits for has
// happened, and never later than the plug-in asked: the release for the
// pump thread, the pump thread's end for Close. The plug-in still looks at
// its own state after every sleep, so an early end only brings the look
// forward; sleeps of 0 and 1 ms (its yields) are left to Windows.
#ifndef RUVEX_HOST_PLUGINWAITS_H
#define RUVEX_HOST_PLUGINWAITS_H

#include <windows.h>

// Patches plugin's imports of Sleep and CreateThread until DetachWaits or
// the plug-in is unloaded. One plug-in at a time.
void AttachWaits(HMODULE plugin);
void DetachWaits();

// Before the plug-in's Open: what the last run signalled is forgotten.
void WaitsBeforeOpen();
// After the plug-in's first Write has returned: the pump is released.
void WaitsPumpReleased();
// Around the plug-in's Close, on the thread that calls it.
void WaitsCloseBegins();
void WaitsCloseEnded();

#endif
