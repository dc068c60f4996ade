#include "host/HostSettings.h"

#include <cstdio>
#include <cstring>
#include <windows.h>

#include "host/reader/ByteSource.h"
#include "host/HostSupport.h"
#include "interface/MpegBitrates.h"
#include "settings/SettingsFile.h"

namespace {

const int kCapacity = 260; // the plug-in's buffers, MAX_PATH

// Where each of the plug-in's integer keys goes.
int EncoderSettings::*const kIntegerFields[kIntegerKeyCount] = {
    &EncoderSettings::sampleRate,
    &EncoderSettings::bitrate,
    &EncoderSettings::layer,
};
std::string EncoderSettings::*const kIntegerTexts[kIntegerKeyCount] = {
    &EncoderSettings::rateText,
    &EncoderSettings::bitrateText,
    &EncoderSettings::layerText,
};

std::string Shown(const std::string& ansi) { return AnsiToUtf8(ansi); }

// Larger than any value the plug-in can hold, so its reader's cut shows.
const size_t kLongText = 32768;

std::string Trimmed(const char* text)
{
    std::string s(text);
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

} // namespace

std::string ShownInteger(int value, const std::string& text)
{
    std::string read = std::to_string(value);
    if (text.empty() || text == read)
        return read;
    return text + " (which the plug-in reads as " + read + ")";
}

const char* LayerName(int layer)
{
    switch (layer) {
    case 1: return "Layer I";
    case 2: return "Layer II";
    case 3: return "Layer III";
    default: return "no layer";
    }
}

bool IsEncoderRate(int rate)
{
    return MpegSampleRateIndex(rate) >= 0;
}

std::string BitrateList(int layer, int rate)
{
    if (layer < 1 || layer > 3 || !IsEncoderRate(rate))
        return std::string();
    std::string list;
    for (int kbps : kMpegBitrates[MpegBitrateRow(layer, IsLowSampleRate(rate))])
        list += (list.empty() ? "" : ", ") + std::to_string(kbps);
    return list;
}

SettingsLocation LocateSettings()
{
    SettingsLocation where;
    char windows[kCapacity];
    UINT length = GetWindowsDirectoryA(windows, kCapacity);
    if (length > 0 && length < UINT(kCapacity)) {
        where.installRecord = std::string(windows) + (windows[length - 1] == '\\' ? "" : "\\") + kInstallRecord;
        where.installRecordFound = GetFileAttributesA(where.installRecord.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    // As the plug-in: a bare name resolves to the Windows directory, and a
    // path too long for the suffix names no file at all.
    char text[kCapacity];
    GetPrivateProfileStringA(kInstallSection, kInstallPathKey, kDefaultInstallPath, text, kCapacity, kInstallRecord);
    if (text[0] != '\0' && lstrlenA(text) + lstrlenA(kSettingsSuffix) < kCapacity)
        where.file = std::string(text) + kSettingsSuffix;
    if (!where.file.empty()) {
        DWORD attributes = GetFileAttributesA(where.file.c_str());
        where.fileIsFolder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
        where.fileFound = attributes != INVALID_FILE_ATTRIBUTES && !where.fileIsFolder;
    }
    return where;
}

EncoderSettings ReadEncoderSettings(const SettingsLocation& where, std::vector<std::string>& warnings)
{
    EncoderSettings s;
    const char* file = where.file.c_str();
    bool named = !where.file.empty();
    if (!where.installRecordFound)
        warnings.push_back(Shown(where.installRecord) + " is missing, so the plug-in reads " + Shown(where.file) +
                           (where.fileIsFolder ? ", which is a folder, not a file: defaults apply"
                            : where.fileFound  ? ""
                                               : ", which does not exist: defaults apply"));
    else if (!named)
        warnings.push_back("INSTALLPATH in " + Shown(where.installRecord) +
                           " is too long to name a settings file: defaults apply");
    else if (where.fileIsFolder)
        warnings.push_back("the settings file " + Shown(where.file) +
                           " is a folder, not a file: defaults apply, and no setting can be stored");
    else if (!where.fileFound)
        warnings.push_back("the settings file " + Shown(where.file) + " does not exist: defaults apply");

    std::vector<char> text(kLongText);
    for (int k = 0; k < kIntegerKeyCount; ++k) {
        const IntegerKey& i = kIntegerKeys[k];
        int value = named ? int(GetPrivateProfileIntA(kSettingsSection, i.key, i.defaultValue, file)) : i.defaultValue;
        std::string raw;
        if (named) {
            GetPrivateProfileStringA(kSettingsSection, i.key, "", text.data(), DWORD(text.size()), file);
            raw = Trimmed(text.data());
        }
        if (value < i.lowerBound) {
            bool number = !raw.empty() && (std::strchr("0123456789", raw[0]) || (raw[0] == '-' && raw.size() > 1));
            warnings.push_back(i.key + std::string(" ") +
                               (number ? ShownInteger(value, raw) + " is below " + std::to_string(i.lowerBound)
                                       : "\"" + raw + "\" is not a number") +
                               "; using " + std::to_string(i.defaultValue));
            value = i.defaultValue;
            raw.clear();
        }
        s.*kIntegerFields[k] = value;
        s.*kIntegerTexts[k] = raw;
    }
    if (named) {
        GetPrivateProfileStringA(kSettingsSection, kOutputKey, kDefaultOutput, text.data(), DWORD(text.size()), file);
        s.outputPath = text.data();
    } else {
        s.outputPath = kDefaultOutput;
    }
    return s;
}

std::string DescribeLocation(const SettingsLocation& where)
{
    if (where.file.empty())
        return "none (defaults)";
    if (where.fileIsFolder)
        return Shown(where.file) + " (a folder: defaults)";
    if (!where.fileFound)
        return Shown(where.file) + " (missing: defaults)";
    return Shown(where.file);
}

bool CheckEncoderSettings(const EncoderSettings& s, const SettingNames& names, std::string& why)
{
    return CheckEncoderValues(s, names, why) && CheckOutputPath(s.outputPath, names.output, why);
}

bool CheckEncoderValues(const EncoderSettings& s, const SettingNames& names, std::string& why)
{
    if (s.layer < 1 || s.layer > 3) {
        why = names.layer + " " + ShownInteger(s.layer, s.layerText) + " is not a layer: use 1, 2 or 3";
        return false;
    }
    if (!IsEncoderRate(s.sampleRate)) {
        why = names.rate + " " + ShownInteger(s.sampleRate, s.rateText) + " is not a rate the encoder writes: use 48000, "
              "44100 or 32000 (MPEG-1), or 24000 or 22050 (MPEG-2)";
        return false;
    }
    const int* row = kMpegBitrates[MpegBitrateRow(s.layer, IsLowSampleRate(s.sampleRate))];
    int below = 0, above = 0;
    for (int i = 0; i < kMpegBitratesPerRow; ++i) {
        if (row[i] == s.bitrate)
            return true;
        if (row[i] < s.bitrate)
            below = row[i];
        else if (above == 0)
            above = row[i];
    }
    std::string nearest = below && above ? "are " + std::to_string(below) + " below and " + std::to_string(above) +
                                               " above"
                          : below        ? "is " + std::to_string(below) + " below"
                                         : "is " + std::to_string(above) + " above";
    why = names.bitrate + " " + ShownInteger(s.bitrate, s.bitrateText) + " is not a " + LayerName(s.layer) + " bitrate at " +
          std::to_string(s.sampleRate) + " Hz; the nearest " + nearest + "; it takes " +
          BitrateList(s.layer, s.sampleRate) + " kbit/s";
    return false;
}

bool CheckOutputPath(const std::string& path, const std::string& name, std::string& why)
{
    std::string shown = name + " " + Shown(path);
    if (path.empty()) {
        why = name + " is empty: name the file to write";
        return false;
    }
    if (path.size() >= size_t(kPluginPathBytes)) {
        why = shown + " is too long: it takes " + std::to_string(path.size()) + " bytes in the ANSI code page (" +
              std::to_string(GetACP()) + " here), and the plug-in keeps at most " +
              std::to_string(kPluginPathBytes - 1) + "; choose a shorter path";
        return false;
    }
    for (unsigned char c : path) {
        if (c < 32 || std::strchr("?*\"<>|", c)) {
            std::string what = c < 32 ? "a control character" : std::string("'") + char(c) + "'";
            why = shown + " holds " + what + ", which no file name may" +
                  (c == '?' ? " (it often stands for a character the ANSI code page could not hold)" : "");
            return false;
        }
    }
    char full[kCapacity];
    char* namePart = nullptr;
    DWORD length = GetFullPathNameA(path.c_str(), kCapacity, full, &namePart);
    if (length == 0 || length >= DWORD(kCapacity) || namePart == nullptr) {
        why = shown + " does not name a file";
        return false;
    }
    std::string folder(full, size_t(namePart - full));
    DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        why = "the output folder " + Shown(folder) + " does not exist (" + shown + ")";
        return false;
    }
    DWORD existing = GetFileAttributesA(full);
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY)) {
        why = shown + " is a folder: name a file in it";
        return false;
    }
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_READONLY)) {
        why = shown + " is read-only, so it cannot be replaced";
        return false;
    }
    // A file of our own, gone when closed, shows whether the folder takes one.
    char probe[64];
    std::snprintf(probe, sizeof probe, "ruvexhost-%lu.tmp", GetCurrentProcessId());
    HANDLE handle = CreateFileA((folder + probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        why = "the output folder " + Shown(folder) + " cannot be written: " + SystemMessage(GetLastError());
        return false;
    }
    CloseHandle(handle);
    return true;
}

bool CheckSettingsWritable(const SettingsLocation& where, std::string& why)
{
    if (where.file.empty()) {
        why = "INSTALLPATH in " + Shown(where.installRecord) + " is too long to name a settings file";
        return false;
    }
    if (where.fileIsFolder) {
        why = "the settings file " + Shown(where.file) + " is a folder, not a file";
        return false;
    }
    if (where.fileFound) {
        HANDLE handle = CreateFileA(where.file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            why = "the settings file " + Shown(where.file) + " cannot be written: " + SystemMessage(GetLastError());
            return false;
        }
        CloseHandle(handle);
        return true;
    }
    char full[kCapacity];
    char* namePart = nullptr;
    DWORD length = GetFullPathNameA(where.file.c_str(), kCapacity, full, &namePart);
    std::string folder = length > 0 && length < DWORD(kCapacity) && namePart ? std::string(full, namePart) : "";
    DWORD attributes = folder.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        why = "the settings file " + Shown(where.file) + " cannot be created: its folder " + Shown(folder) +
              " does not exist";
        return false;
    }
    return true;
}

bool StoreEncoderSettings(const SettingsLocation& where, const EncoderSettings& s, std::string& error)
{
    if (where.file.empty()) {
        error = "cannot store the settings: INSTALLPATH in " + Shown(where.installRecord) +
                " is too long to name a settings file";
        return false;
    }
    const char* file = where.file.c_str();
    for (int k = 0; k < kIntegerKeyCount; ++k) {
        char text[16];
        std::snprintf(text, sizeof text, "%d", s.*kIntegerFields[k]);
        if (!WritePrivateProfileStringA(kSettingsSection, kIntegerKeys[k].key, text, file)) {
            error = "cannot store the settings in " + Shown(where.file) + ": " + SystemMessage(GetLastError());
            return false;
        }
    }
    if (!WritePrivateProfileStringA(kSettingsSection, kOutputKey, s.outputPath.c_str(), file)) {
        error = "cannot store the settings in " + Shown(where.file) + ": " + SystemMessage(GetLastError());
        return false;
    }
    return true;
}

bool ToAnsiPath(const std::wstring& path, std::string& ansi, std::string& why)
{
    std::wstring full(32768, L'\0');
    DWORD length = GetFullPathNameW(path.c_str(), DWORD(full.size()), &full[0], nullptr);
    if (length == 0 || length >= full.size()) {
        why = Utf8(path) + " is not a path";
        return false;
    }
    full.resize(length);
    ansi.clear();
    UINT codePage = GetACP();
    for (size_t i = 0; i < full.size(); ++i) {
        size_t units = IS_HIGH_SURROGATE(full[i]) && i + 1 < full.size() ? 2 : 1;
        BOOL lacking = FALSE;
        char bytes[8];
        int n = codePage == CP_UTF8
                    ? WideCharToMultiByte(CP_UTF8, 0, &full[i], int(units), bytes, sizeof bytes, nullptr, nullptr)
                    : WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, &full[i], int(units), bytes,
                                          sizeof bytes, nullptr, &lacking);
        if (n == 0 || lacking) {
            unsigned code = units == 2 ? 0x10000 + ((full[i] - 0xD800) << 10) + (full[i + 1] - 0xDC00) : full[i];
            char hex[16];
            std::snprintf(hex, sizeof hex, "U+%04X", code);
            why = Utf8(full) + ": the plug-in keeps the output path in the ANSI code page (" +
                  std::to_string(codePage) + " here), which has no " + Utf8(full.substr(i, units)) + " (" + hex +
                  "); choose a path without it";
            return false;
        }
        ansi.append(bytes, size_t(n));
        i += units - 1;
    }
    return true;
}
