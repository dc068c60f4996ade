#ifndef RUVEX_DIALOG_BITRATELIST_H
#define RUVEX_DIALOG_BITRATELIST_H

#include <windows.h>

enum { kBitrateRows = 6, kBitratesPerRow = 14 };

// kbit/s for bitrate_index 1 to 14 of each standard table, ascending.
extern const int bitrateTable[kBitrateRows][kBitratesPerRow];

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
