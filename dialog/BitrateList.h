#ifndef RUVEX_DIALOG_BITRATELIST_H
#define RUVEX_DIALOG_BITRATELIST_H

#include <windows.h>

#include "interface/MpegBitrates.h"

// The list's rows: the standards' tables, row 2 x layerIndex + lsf.
static constexpr const int (&bitrateTable)[kMpegBitrateRows][kMpegBitratesPerRow] = kMpegBitrates;

extern int bitrateRow;     // the row the list shows
extern int pendingBitrate; // what the list tries to keep across refills

// Where a bitrate lands in a row: its own position when present, else the
// next higher entry's. `position` is 14 when every entry lies below the key.
struct BitratePlace {
    int position;
    bool exact;
    bool anyBelow; // some entry lies below the key
};

int RowForSettings(int sampleRate, int layer);
int RowForChoices(int sampleRateIndex, int layerIndex);
BitratePlace PlaceBitrate(int row, int key);

void FillForOpening(HWND dialog, int sampleRate, int layer, int bitrate);
void RebuildBitrateList(HWND dialog, int sampleRateIndex, int layerIndex);
void OnSelectionChange(HWND list);
int SelectedBitrate(HWND dialog);

#endif
