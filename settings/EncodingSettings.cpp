#include "settings/EncodingSettings.h"

#include <windows.h>

static EncodingSettings encodingSettings;
static char settingsPath[kPathCapacity];
static volatile LONG settingsRead;

static const char kInstallRecord[] = "kolmar.ini"; // resolved to the Windows directory
static const char kSettingsSuffix[] = "DllFile\\DLLCONFIG.INI";
static const char kSection[] = "RUVEX";
static const char kOutputKey[] = "OUTFILENAME";
static const char kDefaultOutput[] = "C:\\NONAME.MP2";

// Guards the record and the settings path; held only for a copy of a few
// hundred bytes, never across a call. A waiter soon sleeps for real, so a
// pump thread at raised priority cannot starve a holder below it.
static volatile LONG recordLock;

static void LockRecord()
{
    for (int round = 0; InterlockedExchange(&recordLock, 1) != 0; ++round)
        Sleep(round < 50 ? 0 : 1);
}

static void UnlockRecord()
{
    InterlockedExchange(&recordLock, 0);
}

EncodingSettings CurrentSettings()
{
    LockRecord();
    EncodingSettings copy = encodingSettings;
    UnlockRecord();
    return copy;
}

void PublishSettings(const EncodingSettings& settings)
{
    LockRecord();
    encodingSettings = settings;
    UnlockRecord();
}

bool SettingsWereRead()
{
    return settingsRead != 0;
}

// A value below the lower bound (or not a number, which reads as 0) gets the
// default; there is no upper bound.
struct IntegerSetting {
    const char* key;
    int defaultValue;
    int lowerBound;
    int EncodingSettings::*field;
};

static const IntegerSetting kIntegerSettings[] = {
    { "ENCFREQ", 44100, 22050, &EncodingSettings::sampleRate },
    { "ENCBITRATE", 128, 8, &EncodingSettings::bitrate },
    { "ENCLAYER", 2, 1, &EncodingSettings::layer },
};

static void LocateSettingsFile(char (&path)[kPathCapacity])
{
    GetPrivateProfileStringA("INSTALL", "INSTALLPATH", "C:\\", path, kPathCapacity, kInstallRecord);
    if (path[0] == '\0')
        return;
    // The installation path is expected to end in a backslash; none is added.
    // A path too long for the suffix names no file at all, rather than a cut
    // one that the writer would then create.
    if (lstrlenA(path) + lstrlenA(kSettingsSuffix) < kPathCapacity)
        lstrcatA(path, kSettingsSuffix);
    else
        path[0] = '\0';
}

// An empty settings path names no file. It never reaches the profile
// functions, which would resolve it against the Windows directory.
EncodingSettings ReadSettings()
{
    char path[kPathCapacity];
    LocateSettingsFile(path);
    bool named = path[0] != '\0';
    EncodingSettings read;
    for (const IntegerSetting& s : kIntegerSettings) {
        int value = named ? (int)GetPrivateProfileIntA(kSection, s.key, s.defaultValue, path)
                          : s.defaultValue;
        read.*s.field = value < s.lowerBound ? s.defaultValue : value;
    }
    if (named)
        GetPrivateProfileStringA(kSection, kOutputKey, kDefaultOutput, read.outputPath,
                                 kPathCapacity, path);
    else
        lstrcpyA(read.outputPath, kDefaultOutput);

    LockRecord();
    encodingSettings = read;
    lstrcpyA(settingsPath, path);
    UnlockRecord();
    InterlockedExchange(&settingsRead, 1);
    return read;
}

void WriteSettings(const EncodingSettings& settings)
{
    char path[kPathCapacity];
    LockRecord();
    lstrcpyA(path, settingsPath);
    UnlockRecord();
    if (path[0] == '\0')
        return;
    for (const IntegerSetting& s : kIntegerSettings) {
        char text[16];
        wsprintfA(text, "%d", settings.*s.field);
        WritePrivateProfileStringA(kSection, s.key, text, path);
    }
    WritePrivateProfileStringA(kSection, kOutputKey, settings.outputPath, path);
}
