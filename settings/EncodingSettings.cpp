#include "settings/EncodingSettings.h"

#include <windows.h>

EncodingSettings encodingSettings;
bool settingsRead;
char settingsPath[kPathCapacity];

static const char kInstallRecord[] = "kolmar.ini"; // resolved to the Windows directory
static const char kSettingsSuffix[] = "DllFile\\DLLCONFIG.INI";
static const char kSection[] = "RUVEX";
static const char kOutputKey[] = "OUTFILENAME";
static const char kDefaultOutput[] = "C:\\NONAME.MP2";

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

static void LocateSettingsFile()
{
    GetPrivateProfileStringA("INSTALL", "INSTALLPATH", "C:\\", settingsPath,
                             kPathCapacity, kInstallRecord);
    if (settingsPath[0] == '\0')
        return;
    // The installation path is expected to end in a backslash; none is added.
    // A path too long for the suffix names no file at all, rather than a cut
    // one that the writer would then create.
    if (lstrlenA(settingsPath) + lstrlenA(kSettingsSuffix) < kPathCapacity)
        lstrcatA(settingsPath, kSettingsSuffix);
    else
        settingsPath[0] = '\0';
}

// An empty settings path names no file. It never reaches the profile
// functions, which would resolve it against the Windows directory.
void ReadSettings()
{
    LocateSettingsFile();
    bool named = settingsPath[0] != '\0';
    for (const IntegerSetting& s : kIntegerSettings) {
        int value = named ? (int)GetPrivateProfileIntA(kSection, s.key, s.defaultValue, settingsPath)
                          : s.defaultValue;
        encodingSettings.*s.field = value < s.lowerBound ? s.defaultValue : value;
    }
    if (named)
        GetPrivateProfileStringA(kSection, kOutputKey, kDefaultOutput, encodingSettings.outputPath,
                                 kPathCapacity, settingsPath);
    else
        lstrcpyA(encodingSettings.outputPath, kDefaultOutput);
    settingsRead = true;
}

void WriteSettings()
{
    if (settingsPath[0] == '\0')
        return;
    for (const IntegerSetting& s : kIntegerSettings) {
        char text[16];
        wsprintfA(text, "%d", encodingSettings.*s.field);
        WritePrivateProfileStringA(kSection, s.key, text, settingsPath);
    }
    WritePrivateProfileStringA(kSection, kOutputKey, encodingSettings.outputPath, settingsPath);
}
