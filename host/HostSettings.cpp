/*
 * Finds, reads, checks and stores the plug-in's settings through the Windows profile functions.
 * LocateSettings yields a SettingsLocation, which ReadEncoderSettings turns into an
 * EncoderSettings plus warnings; the checks then judge those values and report through a returned
 * false and a text in why. Reading applies the lower bounds but leaves the tables of rates and
 * bitrates to CheckEncoderValues. StoreEncoderSettings works on a copy beside the file and renames
 * it into place under a mutex. Paths and raw values stay ANSI bytes throughout and become UTF-8
 * only inside messages.
 */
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

// Where each of the plug-in's integer keys goes, by IntegerKeyIndex.
int EncoderSettings::*const kIntegerFields[kIntegerKeyCount] = {
    &EncoderSettings::sampleRate,
    &EncoderSettings::bitrate,
    &EncoderSettings::layer,
};

// For messages only: the A functions of Windows need the ANSI bytes, so a converted path must not
// go back into a file call.
std::string Shown(const std::string& ansi) { return AnsiToUtf8(ansi); }

// Larger than any value the plug-in can hold, so its reader's cut shows.
const size_t kLongText = 32768;

// Strips spaces and tabs only. For " 128 " a is 1 and b is 3, so three characters are kept; a
// blank text has no such position and comes back empty.
std::string Trimmed(const char* text)
{
    std::string s(text);
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Judges only the start: "12x" passes, "abc" and a lone "-" do not. The empty text is ruled out
// first, because strchr would find its zero byte at the end of the digits.
bool LooksLikeNumber(const std::string& raw)
{
    return !raw.empty() && (std::strchr("0123456789", raw[0]) || (raw[0] == '-' && raw.size() > 1));
}

// Held while a store rewrites the settings file; a holder that is killed
// leaves it abandoned, which the next store takes over.
class StoreLock {
public:
    // Created without owning it, so ownership comes from Take alone, whether or not another
    // process made the mutex first.
    StoreLock() : mutex_(CreateMutexW(nullptr, FALSE, L"Local\\Ruvex settings store")) {}
    ~StoreLock()
    {
        // A mutex belongs to the thread that waited for it, so the lock has to be destroyed on the
        // thread that called Take.
        if (held_)
            ReleaseMutex(mutex_);
        if (mutex_)
            CloseHandle(mutex_);
    }
    bool Take()
    {
        if (mutex_ == nullptr)
            return false;
        DWORD got = WaitForSingleObject(mutex_, 30000);
        // An abandoned mutex is owned after the wait like any other, so it counts as held and the
        // destructor releases it.
        held_ = got == WAIT_OBJECT_0 || got == WAIT_ABANDONED;
        return held_;
    }

private:
    HANDLE mutex_;
    bool held_ = false;
};

bool CopyWhole(const std::string& from, const std::string& to)
{
    // Sharing everything, deletion included, lets the open succeed beside programs that already
    // have the file open for reading or writing.
    HANDLE in = CreateFileA(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND; // none yet: the copy starts empty
    // No sharing while the copy is being filled, and CREATE_ALWAYS empties any file of that name.
    HANDLE out = CreateFileA(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    bool ok = out != INVALID_HANDLE_VALUE;
    char buffer[65536];
    for (DWORD got = 0; ok && ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0;) {
        DWORD written = 0;
        // A write that takes fewer bytes than were read counts as a failure, so a shortened copy
        // is not passed on as whole.
        ok = WriteFile(out, buffer, got, &written, nullptr) && written == got;
    }
    CloseHandle(in);
    // The copy must be closed before returning: it is open without sharing, and the profile
    // functions open it next by name.
    if (out != INVALID_HANDLE_VALUE)
        CloseHandle(out);
    return ok;
}

} // namespace

// Returns the field itself, so assigning to the result changes the setting. The key is not checked
// and must be from 0 to kIntegerKeyCount - 1.
int& EncoderSettings::Value(int key)
{
    return this->*kIntegerFields[key];
}

int EncoderSettings::Value(int key) const
{
    return this->*kIntegerFields[key];
}

std::string ShownInteger(int value, const std::string& text)
{
    std::string read = std::to_string(value);
    // The text is compared as written: 128 from "128" shows as "128", but 128 from "0128" shows
    // both forms. An empty text means there is nothing to show beside the number.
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
    // Layer and rate choose the row of the table, so both are checked before the lookup.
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
    // When the buffer is too small the function returns the size it needs and no path, so such a
    // length leaves installRecord empty and not found.
    if (length > 0 && length < UINT(kCapacity)) {
        where.installRecord = std::string(windows) + (windows[length - 1] == '\\' ? "" : "\\") + kInstallRecord;
        where.installRecordFound = GetFileAttributesA(where.installRecord.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    // As the plug-in: a bare name resolves to the Windows directory, and a
    // path too long for the suffix names no file at all.
    char text[kCapacity];
    GetPrivateProfileStringA(kInstallSection, kInstallPathKey, kDefaultInstallPath, text, kCapacity, kInstallRecord);
    // Path and suffix may take 259 bytes together, leaving the last of the 260 for the terminating
    // zero. At 260 the file name stays empty, which the other functions take as "no settings
    // file".
    if (text[0] != '\0' && lstrlenA(text) + lstrlenA(kSettingsSuffix) < kCapacity)
        where.file = std::string(text) + kSettingsSuffix;
    if (!where.file.empty()) {
        // One query decides both flags, so fileIsFolder and fileFound are never true together;
        // both stay false when nothing has that name.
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
        // The function returns an unsigned number; the cast brings a negative value back, so -5,
        // returned as 4294967291, is -5 again and falls under its bound.
        int value = named ? int(GetPrivateProfileIntA(kSettingsSection, i.key, i.defaultValue, file)) : i.defaultValue;
        std::string raw;
        if (named) {
            // The number alone cannot tell a word from a zero, as both read as 0, so the text is
            // fetched too for the messages.
            GetPrivateProfileStringA(kSettingsSection, i.key, "", text.data(), DWORD(text.size()), file);
            raw = Trimmed(text.data());
        }
        s.text[k] = raw;
        // Kept before the bound is applied, so the value as read survives a replacement.
        s.read[k] = value;
        if (value < i.lowerBound) {
            warnings.push_back(i.key + std::string(" ") +
                               (LooksLikeNumber(raw) ? ShownInteger(value, raw) + " is below " + std::to_string(i.lowerBound)
                                                     : "\"" + raw + "\" is not a number") +
                               "; using " + std::to_string(i.defaultValue));
            value = i.defaultValue;
            s.replaced[k] = true;
        }
        // Only the lower bound has been applied here: a layer of 7 is stored as it is and refused
        // later by CheckEncoderValues.
        s.Value(k) = value;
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
    // Asked before fileFound, which is false for a folder as well and would report it as missing.
    if (where.fileIsFolder)
        return Shown(where.file) + " (a folder: defaults)";
    if (!where.fileFound)
        return Shown(where.file) + " (missing: defaults)";
    return Shown(where.file);
}

// A value for a refusal: one the plug-in replaced is shown as the default it uses.
static std::string Shown(const EncoderSettings& s, int key)
{
    return ShownInteger(s.Value(key), s.replaced[key] ? std::string() : s.text[key]);
}

// Layer and rate come before the bitrate because they select the row it is looked up in. The first
// refusal ends the check, and why is written only then.
bool CheckEncoderValues(const EncoderSettings& s, const SettingNames& names, std::string& why)
{
    if (s.layer < 1 || s.layer > 3) {
        why = names.layer + " " + Shown(s, kLayerKey) + " is not a layer: use 1, 2 or 3";
        return false;
    }
    if (!IsEncoderRate(s.sampleRate)) {
        why = names.rate + " " + Shown(s, kRateKey) + " is not a rate the encoder writes: use 48000, "
              "44100 or 32000 (MPEG-1), or 24000 or 22050 (MPEG-2)";
        return false;
    }
    const int* row = kMpegBitrates[MpegBitrateRow(s.layer, IsLowSampleRate(s.sampleRate))];
    int below = 0, above = 0;
    // Relies on the row being in ascending order: below ends as the last smaller entry and above
    // as the first larger one. With 112, 128 and 160 in the row, 130 gives 128 and 160. Zero means
    // there is none on that side.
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
    why = names.bitrate + " " + Shown(s, kBitrateKey) + " is not a " + LayerName(s.layer) + " bitrate at " +
          std::to_string(s.sampleRate) + " Hz; the nearest " + nearest + "; it takes " +
          BitrateList(s.layer, s.sampleRate) + " kbit/s";
    return false;
}

bool CheckPluginPath(const std::string& path, const std::string& name, std::string& why)
{
    std::string shown = name + " " + Shown(path);
    if (path.empty()) {
        why = name + " is empty: name the file to write";
        return false;
    }
    // Counts bytes, not characters, since one character can take several in some code pages. 259
    // bytes pass and 260 do not, because the zero needs a place.
    if (path.size() >= size_t(kPluginPathBytes)) {
        why = shown + " is too long: it takes " + std::to_string(path.size()) + " bytes in the ANSI code page (" +
              std::to_string(GetACP()) + " here), and the plug-in keeps at most " +
              std::to_string(kPluginPathBytes - 1) + "; choose a shorter path";
        return false;
    }
    // Unsigned, so that bytes from 128 up, such as accented letters, do not turn negative and pass
    // for control characters. Testing c < 32 first also keeps a zero byte away from strchr, which
    // would match it. Slashes and colons are allowed, as this is a whole path.
    for (unsigned char c : path) {
        if (c < 32 || std::strchr("?*\"<>|", c)) {
            std::string what = c < 32 ? "a control character" : std::string("'") + char(c) + "'";
            why = shown + " holds " + what + ", which no file name may" +
                  (c == '?' ? " (it often stands for a character the ANSI code page could not hold)" : "");
            return false;
        }
    }
    return true;
}

// Another process has the settings file open for the moment a profile
// function or a store takes, shared for reading only: what fails for that
// alone is tried again, for up to 5 s. The last error is the last attempt's.
template <typename Attempt> static bool WhileBrieflyOpen(Attempt attempt)
{
    // Makes up to 501 attempts with 500 pauses of 10 ms between them. The attempt must leave its
    // reason in GetLastError when it returns false.
    for (int tries = 0;; ++tries) {
        if (attempt())
            return true;
        DWORD code = GetLastError();
        // Any other error, such as a missing folder, will not pass by waiting and ends the loop at
        // once.
        if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || tries == 500)
            return false;
        Sleep(10);
    }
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
        HANDLE handle = INVALID_HANDLE_VALUE;
        WhileBrieflyOpen([&] {
            // OPEN_EXISTING with write access tests the permission without changing or creating
            // anything.
            handle = CreateFileA(where.file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
            return handle != INVALID_HANDLE_VALUE;
        });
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
    // namePart points at the file name inside full, so the range before it is the folder with its
    // backslash. It is null when the path ends in a backslash, and the folder then counts as
    // missing.
    std::string folder = length > 0 && length < DWORD(kCapacity) && namePart ? std::string(full, namePart) : "";
    DWORD attributes = folder.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        why = "the settings file " + Shown(where.file) + " cannot be created: its folder " + Shown(folder) +
              " does not exist";
        return false;
    }
    return true;
}

// The order matters: lock, clear the old copy, copy the file, set the keys, flush, rename. Until
// the rename succeeds the settings file itself is only read, so a failure at an earlier step
// leaves it as it was.
bool StoreEncoderSettings(const SettingsLocation& where, const EncoderSettings& s, std::string& error)
{
    if (where.file.empty()) {
        error = "cannot store the settings: INSTALLPATH in " + Shown(where.installRecord) +
                " is too long to name a settings file";
        return false;
    }
    StoreLock lock;
    if (!lock.Take()) {
        error = "cannot store the settings in " + Shown(where.file) +
                ": another ruvexhost has held the settings lock for 30 s";
        return false;
    }
    // The copy goes through the profile functions, so it keeps whatever else
    // the file holds as the plug-in's own writer would; only the holder of
    // the lock makes it, so one left behind is from a store that was killed.
    std::string copy = where.file + ".ruvexhost.tmp";
    // When there is no settings file yet, CopyWhole creates no copy, so one left behind would
    // carry its old contents into the new file.
    DeleteFileA(copy.c_str());
    const char* file = copy.c_str();
    bool ok = CopyWhole(where.file, copy);
    for (int k = 0; ok && k < kIntegerKeyCount; ++k) {
        // The longest int, -2147483648, takes 11 characters and the zero, so 16 bytes suffice.
        char text[16];
        std::snprintf(text, sizeof text, "%d", s.Value(k));
        ok = WritePrivateProfileStringA(kSettingsSection, kIntegerKeys[k].key, text, file) != 0;
    }
    ok = ok && WritePrivateProfileStringA(kSettingsSection, kOutputKey, s.outputPath.c_str(), file);
    // Everything the profile functions keep of the copy goes to disk now.
    WritePrivateProfileStringA(nullptr, nullptr, nullptr, file);
    ok = ok && WhileBrieflyOpen([&] {
        // The copy has the settings file's path plus an ending, so both are in one folder and the
        // move is a rename. Write-through holds the return until the move has reached the disk.
        return MoveFileExA(file, where.file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    });
    if (!ok) {
        error = "cannot store the settings in " + Shown(where.file) + ": " + SystemMessage(GetLastError()) +
                "; the file is as it was";
        DeleteFileA(file);
    }
    return ok;
}

// Converts one character at a time so that a refusal can name the one that does not fit. On
// refusal ansi may already hold the characters before it.
bool ToAnsiPath(const std::wstring& path, std::string& ansi, std::string& why)
{
    std::wstring full(32768, L'\0');
    DWORD length = GetFullPathNameW(path.c_str(), DWORD(full.size()), &full[0], nullptr);
    // A length at or above the buffer's size is the space needed, not a path; 0 is a failure, as
    // for an empty path.
    if (length == 0 || length >= full.size()) {
        why = Utf8(path) + " is not a path";
        return false;
    }
    full.resize(length);
    ansi.clear();
    UINT codePage = GetACP();
    for (size_t i = 0; i < full.size(); ++i) {
        // The two halves of a surrogate pair are converted together, since neither is a character
        // alone.
        size_t units = IS_HIGH_SURROGATE(full[i]) && i + 1 < full.size() ? 2 : 1;
        BOOL lacking = FALSE;
        char bytes[8];
        // Windows rejects both the no-best-fit flag and the pointer to lacking for UTF-8, so that
        // code page gets a plain call. For the others the flag stops a look-alike letter from
        // being put in, which would name a different file.
        int n = codePage == CP_UTF8
                    ? WideCharToMultiByte(CP_UTF8, 0, &full[i], int(units), bytes, sizeof bytes, nullptr, nullptr)
                    : WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, &full[i], int(units), bytes,
                                          sizeof bytes, nullptr, &lacking);
        if (n == 0 || lacking) {
            // Joins a pair into its code point: D83D and DE00 give 0x10000 + 0xF400 + 0x200, shown
            // as U+1F600.
            unsigned code = units == 2 ? 0x10000 + ((full[i] - 0xD800) << 10) + (full[i + 1] - 0xDC00) : full[i];
            char hex[16];
            std::snprintf(hex, sizeof hex, "U+%04X", code);
            why = Utf8(full) + ": the plug-in keeps the output path in the ANSI code page (" +
                  std::to_string(codePage) + " here), which has no " + Utf8(full.substr(i, units)) + " (" + hex +
                  "); choose a path without it";
            return false;
        }
        ansi.append(bytes, size_t(n));
        // Skips the second half of a pair; the loop's own step accounts for the first.
        i += units - 1;
    }
    return true;
}
