#include "dialog/BitrateList.h"

#include "dialog/ControlIds.h"

int bitrateRow;
int pendingBitrate;

int RowForSettings(int sampleRate, int layer)
{
    bool lsf = IsLowSampleRate(sampleRate);
    return MpegBitrateRow(layer == 1 || layer == 2 ? layer : 3, lsf);
}

int RowForChoices(int sampleRateIndex, int layerIndex)
{
    // An opening with a layer outside 1 to 3 leaves layerIndex outside 0 to
    // 2; like RowForSettings, such a layer gets the Layer III row.
    if (layerIndex < 0 || layerIndex > 2)
        layerIndex = 2;
    return MpegBitrateRow(layerIndex + 1, sampleRateIndex >= kMpeg1SampleRateCount);
}

BitratePlace PlaceBitrate(int row, int key)
{
    BitratePlace place = { 0, false, false };
    for (int i = 0; i < kMpegBitratesPerRow; ++i)
        if (bitrateTable[row][i] == key) {
            place.position = i;
            place.exact = true;
        }
    for (int i = kMpegBitratesPerRow - 1; i >= 0; --i)
        if (bitrateTable[row][i] < key) {
            place.anyBelow = true;
            if (!place.exact)
                place.position = i + 1;
            break;
        }
    return place;
}

// Inserting each entry at the top keeps the row's order whatever the list's
// sorted style would do: list position i holds entry i.
static void FillList(HWND dialog, int row)
{
    for (int i = kMpegBitratesPerRow - 1; i >= 0; --i) {
        char text[16];
        wsprintfA(text, "%d", bitrateTable[row][i]);
        SendDlgItemMessageA(dialog, IDC_BITRATE, CB_INSERTSTRING, 0, (LPARAM)text);
    }
}

void FillForOpening(HWND dialog, int sampleRate, int layer, int bitrate)
{
    bitrateRow = RowForSettings(sampleRate, layer);
    FillList(dialog, bitrateRow);
    // Below every entry selects the lowest; above every entry selects
    // nothing (position 14). The settings' value is kept either way.
    BitratePlace place = PlaceBitrate(bitrateRow, bitrate);
    pendingBitrate = bitrate;
    SendDlgItemMessageA(dialog, IDC_BITRATE, CB_SETCURSEL, place.position, 0);
}

void RebuildBitrateList(HWND dialog, int sampleRateIndex, int layerIndex)
{
    bitrateRow = RowForChoices(sampleRateIndex, layerIndex);
    SendDlgItemMessageA(dialog, IDC_BITRATE, CB_RESETCONTENT, 0, 0);
    FillList(dialog, bitrateRow);
    BitratePlace place = PlaceBitrate(bitrateRow, pendingBitrate);
    int selection;
    if (place.exact) {
        selection = place.position;
    } else if (!place.anyBelow) {
        selection = -1;
        pendingBitrate = 128;
    } else if (place.position < kMpegBitratesPerRow) {
        selection = place.position;
        pendingBitrate = bitrateTable[bitrateRow][selection];
    } else {
        // Nothing higher in this row: show no selection and carry the
        // row's highest entry, the nearest it has.
        selection = -1;
        pendingBitrate = bitrateTable[bitrateRow][kMpegBitratesPerRow - 1];
    }
    SendDlgItemMessageA(dialog, IDC_BITRATE, CB_SETCURSEL, selection, 0);
}

void OnSelectionChange(HWND list)
{
    LRESULT selection = SendMessageA(list, CB_GETCURSEL, 0, 0);
    if (selection >= 0 && selection < kMpegBitratesPerRow)
        pendingBitrate = bitrateTable[bitrateRow][selection];
}

int SelectedBitrate(HWND dialog)
{
    LRESULT selection = SendDlgItemMessageA(dialog, IDC_BITRATE, CB_GETCURSEL, 0, 0);
    if (selection >= 0 && selection < kMpegBitratesPerRow)
        return bitrateTable[bitrateRow][selection];
    // No selection: the value the list last settled on, never below 8.
    return pendingBitrate;
}
