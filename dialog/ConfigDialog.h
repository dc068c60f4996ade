#ifndef RUVEX_DIALOG_CONFIGDIALOG_H
#define RUVEX_DIALOG_CONFIGDIALOG_H

#include <windows.h>

#include "settings/EncodingSettings.h"

// Kept from one opening of the dialog to the next.
extern int sampleRateIndex; // 0 to 4: 48000, 44100, 32000, 24000, 22050 Hz; -1 none
extern int layerIndex;      // layer - 1

// Runs the modal configuration dialog: 1 on OK, 0 on Cancel (the close box
// and Escape included), -1 when the dialog could not be created.
int Configure(void* parentWindow);

INT_PTR CALLBACK ConfigDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// The settings the dialog's controls show, built apart from the shared record.
EncodingSettings DialogChoices(HWND dialog);

#endif
