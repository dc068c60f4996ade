// The inputs of one encode command: the files named, and every entry of
// each folder named, with where each one's stream goes or why it is left
// alone.
#ifndef RUVEX_HOST_INPUTLIST_H
#define RUVEX_HOST_INPUTLIST_H

#include <set>
#include <string>
#include <vector>

#include "host/CommandLine.h"

struct InputFile {
    InputName name;      // typed: as named, or the folder as named plus the file's name
    std::wstring output; // its stream's full path; empty for standard input
    std::string skipped; // why it is left alone, found before any file is encoded
    std::string error;   // why it cannot be encoded, found before any file is
    bool fromFolder = false;
};

// Names in the order the system's name comparison sees them: two names are
// one key when it takes them for one.
struct NoCaseOrder {
    bool operator()(const std::wstring& a, const std::wstring& b) const;
};
typedef std::set<std::wstring, NoCaseOrder> NameSet;

// The extension a layer's stream gets: ".mp1", ".mp2" or ".mp3".
const wchar_t* LayerExtension(int layer);

// The input's full name with the layer's extension in place of its own, in
// outputDir when that is not empty, else beside the input.
std::wstring DerivedOutput(const std::wstring& input, const std::wstring& outputDir, int layer);

bool IsFolder(const std::wstring& path);

// The part after the last slash, and the part up to it (with the slash;
// empty without one).
std::wstring FileName(const std::wstring& path);
std::wstring FolderOf(const std::wstring& path);

// A full path; empty when the system makes none of it.
std::wstring FullPath(const std::wstring& path);

// Every name in order. A folder gives every entry directly in it, sorted by
// name without regard to case: its sound files to encode, and, skipped with
// the reason, its other files, its subfolders (which are not searched), an
// MPEG file named like another sound file there (that file's stream from
// an earlier run) and a file that would be its own output. No output may
// replace an input of the command or a sound file of a listed folder, and
// two inputs may not share an output: the later one gets the error, as
// does a name Windows gives a device.
std::vector<InputFile> ListInputs(const std::vector<InputName>& names, const std::wstring& outputDir, int layer);

#endif
