#include "settings/EncodingSettings.h"

#include <windows.h>

#include "settings/SettingsFile.h"

static EncodingSettings encodingSettings;
static char settingsPath[kPathCapacity];
static volatile LONG settingsRead;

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

// Where each integer key goes in the record.
static int EncodingSettings::*const kIntegerFields[kIntegerKeyCount] = {
    &EncodingSettings::sampleRate,
    &EncodingSettings::bitrate,
    &EncodingSettings::layer,
};

static void LocateSettingsFile(char (&path)[kPathCapacity])
{
    GetPrivateProfileStringA(kInstallSection, kInstallPathKey, kDefaultInstallPath, path, kPathCapacity,
                             kInstallRecord);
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
    for (int i = 0; i < kIntegerKeyCount; ++i) {
        const IntegerKey& k = kIntegerKeys[i];
        int value = named ? (int)GetPrivateProfileIntA(kSettingsSection, k.key, k.defaultValue, path)
                          : k.defaultValue;
        read.*kIntegerFields[i] = value < k.lowerBound ? k.defaultValue : value;
    }
    if (named)
        GetPrivateProfileStringA(kSettingsSection, kOutputKey, kDefaultOutput, read.outputPath,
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
    for (int i = 0; i < kIntegerKeyCount; ++i) {
        char text[16];
        wsprintfA(text, "%d", settings.*kIntegerFields[i]);
        WritePrivateProfileStringA(kSettingsSection, kIntegerKeys[i].key, text, path);
    }
    WritePrivateProfileStringA(kSettingsSection, kOutputKey, settings.outputPath, path);
}
