#include "host/InputList.h"

#include <algorithm>
#include <cwchar>
#include <map>
#include <set>
#include <windows.h>

#include "host/HostSupport.h"
#include "host/PendingOutput.h"

const wchar_t* LayerExtension(int layer)
{
    return layer == 1 ? L".mp1" : layer == 3 ? L".mp3" : L".mp2";
}

namespace {

// What libsndfile reads, and MPEG audio; a folder's other files are left alone.
const wchar_t* const kSoundExtensions[] = { L".wav", L".wave", L".bwf", L".rf64", L".w64", L".aif", L".aiff",
                                             L".aifc", L".flac", L".ogg", L".oga", L".opus", L".caf", L".au",
                                             L".snd", L".mp1", L".mp2", L".mp3" };

std::wstring Extension(const std::wstring& name)
{
    size_t dot = name.find_last_of(L'.');
    size_t slash = name.find_last_of(L"\\/");
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash + 2) || dot == 0)
        return std::wstring();
    return name.substr(dot);
}

bool IsSoundFile(const std::wstring& name)
{
    std::wstring extension = Extension(name);
    for (const wchar_t* known : kSoundExtensions)
        if (_wcsicmp(extension.c_str(), known) == 0)
            return true;
    return false;
}

bool IsMpegFile(const std::wstring& name)
{
    std::wstring extension = Extension(name);
    for (int layer = 1; layer <= 3; ++layer)
        if (_wcsicmp(extension.c_str(), LayerExtension(layer)) == 0)
            return true;
    return false;
}

std::wstring Stem(const std::wstring& name)
{
    return name.substr(0, name.size() - Extension(name).size());
}

bool SamePath(const std::wstring& a, const std::wstring& b)
{
    return _wcsicmp(a.c_str(), b.c_str()) == 0;
}

struct Entry {
    std::wstring name;
    bool folder;
};

// Every entry directly in folder but . and .., by name without regard to
// case (then by case, so that the order is the same on every run).
std::vector<Entry> EntriesOf(const std::wstring& folder)
{
    std::vector<Entry> entries;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return entries;
    do {
        bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (isFolder && (std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0))
            continue;
        entries.push_back({ found.cFileName, isFolder });
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        int order = _wcsicmp(a.name.c_str(), b.name.c_str());
        return order != 0 ? order < 0 : a.name < b.name;
    });
    return entries;
}

// The folder's entries as inputs; sound files that are the command's own
// inputs, not earlier streams, go into originals.
void ListFolder(const InputName& folder, const std::wstring& outputDir, int layer, std::vector<InputFile>& inputs,
                NameSet& originals)
{
    // Joined as the folder was written: a Unix path from the shell stays one.
    bool unix = folder.typed.find(L'/') != std::wstring::npos && folder.typed.find(L'\\') == std::wstring::npos;
    std::wstring typedPrefix = folder.typed, pathPrefix = FullPath(folder.path);
    if (!typedPrefix.empty() && typedPrefix.back() != L'\\' && typedPrefix.back() != L'/')
        typedPrefix += unix ? L'/' : L'\\';
    if (!pathPrefix.empty() && pathPrefix.back() != L'\\' && pathPrefix.back() != L'/')
        pathPrefix += L'\\';
    std::vector<Entry> entries = EntriesOf(pathPrefix);
    // An MPEG file named like another sound file there is taken for that
    // file's stream from an earlier run, not for an input.
    NameSet stems;
    for (const Entry& e : entries)
        if (!e.folder && IsSoundFile(e.name) && !IsMpegFile(e.name))
            stems.insert(Stem(e.name));
    size_t sound = 0;
    for (const Entry& e : entries) {
        InputFile input;
        input.name = { typedPrefix + e.name, pathPrefix + e.name };
        input.fromFolder = true;
        size_t partial = e.name.size() > 8 ? e.name.size() - 8 : 0;
        if (e.folder) {
            input.skipped = "a folder: subfolders are not searched";
        } else if (partial && _wcsicmp(e.name.c_str() + partial, L".partial") == 0 && IsMpegFile(e.name.substr(0, partial))) {
            input.skipped = "the stream of an interrupted run, cut short: the run that encodes its file again "
                            "removes it";
        } else if (!IsSoundFile(e.name)) {
            input.skipped = "not a sound file, by its name";
        } else if (IsMpegFile(e.name) && stems.count(Stem(e.name)) != 0) {
            input.skipped = "taken for the stream of another sound file named like it, from an earlier run";
        } else {
            ++sound;
            input.output = DerivedOutput(input.name.path, outputDir, layer);
            originals.insert(FullPath(input.name.path));
            if (SamePath(input.output, FullPath(input.name.path)))
                input.skipped = "it would be its own output at this layer";
        }
        inputs.push_back(input);
    }
    if (sound == 0) {
        InputFile none;
        none.name = folder;
        none.error = "no sound files in this folder (only its own files are taken, not its subfolders')";
        inputs.push_back(none);
    }
}

} // namespace

// The order SamePath sees. A folder of 2000 files compared each name with
// every other, 10 million comparisons before the first file was started.
bool NoCaseOrder::operator()(const std::wstring& a, const std::wstring& b) const
{
    return _wcsicmp(a.c_str(), b.c_str()) < 0;
}

std::wstring FileName(const std::wstring& path)
{
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring FolderOf(const std::wstring& path)
{
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::wstring FullPath(const std::wstring& path)
{
    // Most paths fit the first try; a longer one is told its length. A
    // buffer of the longest path, 64 KB zeroed for each of the names, kept
    // a folder of 2000 files from its first file for 0.2 s more.
    std::wstring full(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD length = GetFullPathNameW(path.c_str(), DWORD(full.size()), &full[0], nullptr);
        if (length == 0 || length >= 32768)
            return std::wstring();
        if (length < full.size()) {
            full.resize(length);
            return full;
        }
        full.assign(length, L'\0'); // the size with its terminator
    }
    return std::wstring();
}

std::wstring DerivedOutput(const std::wstring& input, const std::wstring& outputDir, int layer)
{
    std::wstring full = FullPath(input);
    if (!Extension(full).empty())
        full.resize(full.size() - Extension(full).size());
    if (!outputDir.empty()) {
        std::wstring folder = FullPath(outputDir);
        if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/')
            folder += L'\\';
        full = folder + FileName(full);
    }
    return full + LayerExtension(layer);
}

bool IsFolder(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<InputFile> ListInputs(const std::vector<InputName>& names, const std::wstring& outputDir, int layer)
{
    std::vector<InputFile> inputs;
    NameSet originals;
    for (const InputName& name : names) {
        if (name.path == L"-") {
            inputs.push_back({ name, std::wstring(), std::string(), std::string(), false });
        } else if (IsFolder(name.path)) {
            ListFolder(name, outputDir, layer, inputs, originals);
        } else {
            // In full: a batch's runs leave the output's folder current. A
            // \\?\ name is one already, and only as it stands does it keep
            // what Windows would take off (trailing dots and spaces).
            bool literal = name.path.compare(0, 4, L"\\\\?\\") == 0;
            std::wstring full = literal ? name.path : FullPath(name.path);
            InputName named = { name.typed, full.empty() ? name.path : full };
            inputs.push_back({ named, DerivedOutput(named.path, outputDir, layer), std::string(), std::string(), false });
            originals.insert(FullPath(named.path));
        }
    }
    // Each output of a file that is to be encoded, and the first such file.
    std::map<std::wstring, size_t, NoCaseOrder> outputs;
    for (size_t i = 0; i < inputs.size(); ++i) {
        InputFile& input = inputs[i];
        if (!input.error.empty() || !input.skipped.empty() || input.output.empty())
            continue;
        std::wstring self = FullPath(input.name.path);
        if (IsDeviceName(FileName(input.name.path))) {
            input.error = "its name is one Windows gives a device (" + Utf8(Stem(FileName(input.name.path))) +
                          "): rename the file to encode it";
            continue;
        }
        if (IsDeviceName(FileName(input.output))) {
            input.error = "its output " + Utf8(input.output) + " would be a name Windows gives a device: rename the "
                          "input to encode it";
            continue;
        }
        // An original that is the output and not this file itself.
        if (!SamePath(input.output, self) && originals.count(input.output) != 0) {
            input.error = "its output " + Utf8(input.output) +
                          " is an input of this command, not a stream of an earlier run: nothing is written over "
                          "it; use --output-dir for the new streams";
            continue;
        }
        auto earlier = outputs.find(input.output);
        if (earlier != outputs.end())
            input.error = "its output " + Utf8(input.output) + " is already that of " +
                          Utf8(inputs[earlier->second].name.typed) + ": give one of them another name or folder";
        else
            outputs.emplace(input.output, i);
    }
    return inputs;
}
