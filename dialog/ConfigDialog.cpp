#include "dialog/ConfigDialog.h"

#include "dialog/BitrateList.h"
#include "dialog/ControlIds.h"
#include "dialog/OutputName.h"
#include "dialog/TemplateChoice.h"
#include "interface/MpegBitrates.h"
#include "plugin/Module.h"
#include "settings/EncodingSettings.h"

int sampleRateIndex;
int layerIndex;
// What the latest opening read from the file.
static EncodingSettings openedSettings;

// The buttons IDC_RATE_48000 to IDC_RATE_22050 stand for these rates, in order.
static const int* const kSampleRates = kMpegSampleRates;
enum { kSampleRateCount = kMpegSampleRateCount, kLayerCount = 3 };
static_assert(IDC_RATE_22050 - IDC_RATE_48000 + 1 == kMpegSampleRateCount, "a button for each rate");

int Configure(void* parentWindow)
{
    int templateId = ChooseTemplate();
    return (int)DialogBoxParamA(pluginModule, MAKEINTRESOURCEA(templateId), (HWND)parentWindow,
                                ConfigDialogProc, 0);
}

// The dialog always starts from the file, even when it was read before.
static void OnInitDialog(HWND dialog)
{
    EncodingSettings read = ReadSettings();
    openedSettings = read;
    // A rate without a button (96000, say) shows an MPEG-1 row; an index
    // that matches no button makes the next rate click refill the list
    // instead of leaving that row under a low-rate choice.
    sampleRateIndex = -1;
    for (int i = 0; i < kSampleRateCount; ++i)
        if (read.sampleRate == kSampleRates[i]) {
            CheckRadioButton(dialog, IDC_RATE_48000, IDC_RATE_22050, IDC_RATE_48000 + i);
            sampleRateIndex = i;
        }
    // A layer outside 1 to 3 leaves the group unchecked.
    CheckRadioButton(dialog, IDC_LAYER1, IDC_LAYER3, IDC_LAYER1 - 1 + read.layer);
    SetDlgItemTextA(dialog, IDC_OUTPUT_PATH, read.outputPath);
    draftLayer = read.layer;
    layerIndex = read.layer - 1;
    FillForOpening(dialog, read.sampleRate, read.layer, read.bitrate);
    lstrcpyA(draftOutputName, read.outputPath);
}

static void OnLayerClicked(HWND dialog, int k)
{
    if (layerIndex != k) {
        RebuildBitrateList(dialog, sampleRateIndex, k);
        ApplyLayerDigit(dialog, k);
    }
    layerIndex = k;
}

static void OnRateClicked(HWND dialog, int k)
{
    if (sampleRateIndex != k)
        RebuildBitrateList(dialog, k, layerIndex);
    sampleRateIndex = k;
}

static void OnOk(HWND dialog)
{
    EncodingSettings chosen = DialogChoices(dialog);
    // A run opened on another thread takes either the old set or this one.
    PublishSettings(chosen);
    WriteSettings(chosen);
    EndDialog(dialog, 1);
}

// A group with no button checked keeps the value the opening read.
EncodingSettings DialogChoices(HWND dialog)
{
    EncodingSettings chosen = openedSettings;
    for (int i = 0; i < kSampleRateCount; ++i)
        if (IsDlgButtonChecked(dialog, IDC_RATE_48000 + i) == BST_CHECKED) {
            chosen.sampleRate = kSampleRates[i];
            break;
        }
    for (int i = 0; i < kLayerCount; ++i)
        if (IsDlgButtonChecked(dialog, IDC_LAYER1 + i) == BST_CHECKED) {
            chosen.layer = i + 1;
            break;
        }
    chosen.bitrate = SelectedBitrate(dialog);
    GetDlgItemTextA(dialog, IDC_OUTPUT_PATH, chosen.outputPath, kPathCapacity);
    return chosen;
}

// wParam is compared as a whole: a command acts only on a click
// (notification code 0).
static void OnCommand(HWND dialog, WPARAM wParam, LPARAM lParam)
{
    if (wParam == IDOK)
        OnOk(dialog);
    else if (wParam == IDCANCEL)
        EndDialog(dialog, 0);
    else if (wParam >= IDC_LAYER1 && wParam <= IDC_LAYER3)
        OnLayerClicked(dialog, (int)wParam - IDC_LAYER1);
    else if (wParam >= IDC_RATE_48000 && wParam <= IDC_RATE_22050)
        OnRateClicked(dialog, (int)wParam - IDC_RATE_48000);
    else if (wParam == IDC_SAVE_AS)
        ChooseOutputFile(dialog);

    // Only the bitrate list's own notification: another control's code 1
    // means something else.
    if (HIWORD(wParam) == CBN_SELCHANGE && LOWORD(wParam) == IDC_BITRATE)
        OnSelectionChange((HWND)lParam);
}

// Returns 0 for every message; after WM_INITDIALOG that leaves the initial
// keyboard focus unset.
INT_PTR CALLBACK ConfigDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        OnInitDialog(dialog);
        break;
    case WM_COMMAND:
        OnCommand(dialog, wParam, lParam);
        break;
    }
    return 0;
}
