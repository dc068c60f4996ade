#include "dialog/OutputName.h"

#include <commdlg.h>

#include "dialog/ControlIds.h"

char draftOutputName[kPathCapacity];
int draftLayer;

void ApplyLayerDigit(HWND dialog, int layerIndex)
{
    draftLayer = layerIndex + 1;
    int length = lstrlenA(draftOutputName);
    if (length > 0)
        draftOutputName[length - 1] = layerIndex == 0 ? '1' : layerIndex == 1 ? '2' : '3';
    SetDlgItemTextA(dialog, IDC_OUTPUT_PATH, draftOutputName);
}

struct FileType {
    const char* filter; // one entry: description, pattern, and the closing double NUL
    const char* extension;
};

static const FileType kFileTypes[] = {
    { "MP1 File(*.MP1)\0*.MP1\0", "MP1" },
    { "MP2 File(*.MP2)\0*.MP2\0", "MP2" },
    { "MP3 File(*.MP3)\0*.MP3\0", "MP3" },
};

void ChooseOutputFile(HWND dialog)
{
    const FileType& type = kFileTypes[draftLayer == 1 ? 0 : draftLayer == 2 ? 1 : 2];
    // The chooser starts from the working copy; on failure it may leave a
    // needed size in the buffer's first bytes, so the copy changes only
    // when the user confirms.
    char chosen[kPathCapacity];
    lstrcpynA(chosen, draftOutputName, kPathCapacity);
    OPENFILENAMEA chooser;
    ZeroMemory(&chooser, sizeof chooser);
    chooser.lStructSize = sizeof chooser;
    chooser.hwndOwner = dialog;
    chooser.lpstrFilter = type.filter;
    chooser.nFilterIndex = 1;
    chooser.lpstrFile = chosen;
    chooser.nMaxFile = kPathCapacity;
    chooser.lpstrInitialDir = "c:\\";
    chooser.lpstrTitle = "Save File";
    chooser.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST;
    chooser.lpstrDefExt = type.extension;
    if (GetSaveFileNameA(&chooser)) {
        lstrcpynA(draftOutputName, chosen, kPathCapacity);
        SetDlgItemTextA(dialog, IDC_OUTPUT_PATH, draftOutputName);
    }
}
