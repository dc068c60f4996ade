#ifndef RUVEX_SETTINGS_ENCODINGSETTINGS_H
#define RUVEX_SETTINGS_ENCODINGSETTINGS_H

enum { kPathCapacity = 260 };

struct EncodingSettings {
    int sampleRate;                 // Hz
    int bitrate;                    // kbit/s
    int layer;                      // 1 to 3 in normal use; larger values are kept
    char outputPath[kPathCapacity]; // ANSI code page
};

extern EncodingSettings encodingSettings;
extern bool settingsRead;
extern char settingsPath[kPathCapacity];

// Locates the settings file through the installation record and loads the
// four keys, replacing missing and too low values by their defaults.
void ReadSettings();

// Writes all four keys to the settings file of the latest read.
void WriteSettings();

#endif
