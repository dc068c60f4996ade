#include "host/InputList.h"

#include <algorithm>
#include <cwchar>
#include <windows.h>

#include "host/HostSupport.h"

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

std::wstring FullPath(const std::wstring& path)
{
    std::wstring full(32768, L'\0');
    DWORD length = GetFullPathNameW(path.c_str(), DWORD(full.size()), &full[0], nullptr);
    full.resize(length > 0 && length < 32768 ? length : 0);
    return full;
}

bool SamePath(const std::wstring& a, const std::wstring& b)
{
    return _wcsicmp(a.c_str(), b.c_str()) == 0;
}

// Sound files directly in folder, by name without regard to case (then by
// case, so that the order is the same on every run).
std::vector<std::wstring> SoundFilesIn(const std::wstring& folder)
{
    // Joined as the folder was written: a Unix path from the shell stays one.
    bool unix = folder.find(L'/') != std::wstring::npos && folder.find(L'\\') == std::wstring::npos;
    std::wstring prefix = folder;
    if (!prefix.empty() && prefix.back() != L'\\' && prefix.back() != L'/')
        prefix += unix ? L'/' : L'\\';
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((prefix + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && IsSoundFile(found.cFileName))
            names.push_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
        int order = _wcsicmp(a.c_str(), b.c_str());
        return order != 0 ? order < 0 : a < b;
    });
    // An MPEG file named like another sound file there is taken for that
    // file's stream from an earlier run, not for an input.
    std::vector<std::wstring> stems;
    for (const std::wstring& name : names)
        if (!IsMpegFile(name))
            stems.push_back(Stem(name));
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const std::wstring& name) {
                                   return IsMpegFile(name) &&
                                          std::any_of(stems.begin(), stems.end(), [&](const std::wstring& stem) {
                                              return _wcsicmp(stem.c_str(), Stem(name).c_str()) == 0;
                                          });
                               }),
                names.end());
    for (std::wstring& name : names)
        name = prefix + name;
    return names;
}

} // namespace

std::wstring DerivedOutput(const std::wstring& input, const std::wstring& outputDir, int layer)
{
    std::wstring full = FullPath(input);
    if (!Extension(full).empty())
        full.resize(full.size() - Extension(full).size());
    if (!outputDir.empty()) {
        std::wstring folder = FullPath(outputDir);
        if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/')
            folder += L'\\';
        full = folder + full.substr(full.find_last_of(L"\\/") + 1);
    }
    return full + LayerExtension(layer);
}

bool IsFolder(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<InputFile> ListInputs(const std::vector<std::wstring>& names, const std::wstring& outputDir, int layer)
{
    std::vector<InputFile> inputs;
    for (const std::wstring& name : names) {
        if (name == L"-") {
            inputs.push_back({ name, std::wstring(), std::string() });
        } else if (!IsFolder(name)) {
            inputs.push_back({ name, DerivedOutput(name, outputDir, layer), std::string() });
        } else {
            size_t before = inputs.size();
            for (const std::wstring& file : SoundFilesIn(name)) {
                std::wstring output = DerivedOutput(file, outputDir, layer);
                // An earlier run's stream, which would have to replace itself.
                if (!SamePath(output, FullPath(file)))
                    inputs.push_back({ file, output, std::string() });
            }
            if (inputs.size() == before)
                inputs.push_back({ name, std::wstring(),
                                   "no sound files in this folder (only its own files are taken, not its "
                                   "subfolders')" });
        }
    }
    for (size_t i = 0; i < inputs.size(); ++i)
        for (size_t j = 0; j < i && inputs[i].error.empty() && !inputs[i].output.empty(); ++j)
            if (inputs[j].error.empty() && SamePath(inputs[i].output, inputs[j].output))
                inputs[i].error = "its output " + Utf8(inputs[i].output) + " is already that of " +
                                  Utf8(inputs[j].path) + ": give one of them another name or folder";
    return inputs;
}
