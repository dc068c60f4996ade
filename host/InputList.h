// The inputs of one encode command: the files named, and the sound files in
// each folder named, with where each one's stream goes.
#ifndef RUVEX_HOST_INPUTLIST_H
#define RUVEX_HOST_INPUTLIST_H

#include <string>
#include <vector>

struct InputFile {
    std::wstring path;   // as named, or the folder as named plus the file's name
    std::wstring output; // its stream, a full path; empty for standard input
    std::string error;   // why it cannot be encoded, found before any is
};

// The extension a layer's stream gets: ".mp1", ".mp2" or ".mp3".
const wchar_t* LayerExtension(int layer);

// The input's full name with the layer's extension in place of its own, in
// outputDir when that is not empty, else beside the input.
std::wstring DerivedOutput(const std::wstring& input, const std::wstring& outputDir, int layer);

bool IsFolder(const std::wstring& path);

// Every name in order; a folder gives the sound files directly in it (its
// subfolders are not searched), sorted by name without regard to case,
// leaving out a file that would be its own output and an MPEG file named
// like another sound file there (that file's stream from an earlier run). A folder without any
// gives one entry with the error. Two inputs with one output: the later
// one gets the error.
std::vector<InputFile> ListInputs(const std::vector<std::wstring>& names, const std::wstring& outputDir, int layer);

#endif
