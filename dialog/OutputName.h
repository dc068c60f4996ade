#ifndef RUVEX_DIALOG_OUTPUTNAME_H
#define RUVEX_DIALOG_OUTPUTNAME_H

#include <windows.h>

#include "settings/EncodingSettings.h"

// The dialog's working copy of the output path, which follows the layer;
// typing into the field does not change it.
extern char draftOutputName[kPathCapacity];
extern int draftLayer; // picks the chooser's file type: 1 MP1, 2 MP2, else MP3

void ApplyLayerDigit(HWND dialog, int layerIndex);
void ChooseOutputFile(HWND dialog);

#endif
