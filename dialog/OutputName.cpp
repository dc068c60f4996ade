#include "dialog/OutputName.h"

#include <commdlg.h>

#include "dialog/ControlIds.h"

char draftOutputName[kPathCapacity];
int draftLayer;

// A name that ends in ".mp" and one character gets the layer's digit for
// that character; any other name gets the layer's extension in place of its
// own, or added when it has none, so "copy.flac" becomes "copy.mp3" and
// never "copy.fla3". The name is read a character at a time: in a
// double-byte code page a trail byte may look like '\\' or '.'. A name that
// ends in a folder, or that the longer extension would not fit, stays.
static void FollowLayer(char (&name)[kPathCapacity], char digit)
{
    int length = lstrlenA(name);
    int component = 0, dot = -1, last = -1;
    for (int i = 0; i < length; i += IsDBCSLeadByte((BYTE)name[i]) && i + 1 < length ? 2 : 1) {
        last = i;
        if (name[i] == '\\' || name[i] == '/' || name[i] == ':') {
            component = i + 1;
            dot = -1;
        } else if (name[i] == '.') {
            dot = i;
        }
    }
    if (component == length)
        return;
    if (dot >= 0 && last == dot + 3 && length == dot + 4 && (name[dot + 1] | 0x20) == 'm' &&
        (name[dot + 2] | 0x20) == 'p' && !IsDBCSLeadByte((BYTE)name[last])) {
        name[last] = digit;
        return;
    }
    // A leading dot names the file, not its type.
    int stem = dot > component ? dot : length;
    if (stem + 4 >= kPathCapacity)
        return;
    name[stem] = '.';
    name[stem + 1] = 'm';
    name[stem + 2] = 'p';
    name[stem + 3] = digit;
    name[stem + 4] = '\0';
}

void ApplyLayerDigit(HWND dialog, int layerIndex)
{
    draftLayer = layerIndex + 1;
    FollowLayer(draftOutputName, layerIndex == 0 ? '1' : layerIndex == 1 ? '2' : '3');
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
