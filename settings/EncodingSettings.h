#ifndef RUVEX_SETTINGS_ENCODINGSETTINGS_H
#define RUVEX_SETTINGS_ENCODINGSETTINGS_H

enum { kPathCapacity = 260 };

struct EncodingSettings {
    int sampleRate;                 // Hz
    int bitrate;                    // kbit/s
    int layer;                      // 1 to 3 in normal use; larger values are kept
    char outputPath[kPathCapacity]; // ANSI code page
};

// The one record is shared by the dialog, on one host thread, and Open, on
// another: it only ever changes as a whole and is only ever copied as a
// whole, so a run never sees half of one set and half of another.
EncodingSettings CurrentSettings();
void PublishSettings(const EncodingSettings& settings);

// Whether the settings file has been read since the plug-in was loaded.
bool SettingsWereRead();

// Locates the settings file through the installation record, loads the
// four keys, replacing missing and too low values by their defaults, and
// publishes the result, which it also returns.
EncodingSettings ReadSettings();

// Writes all four keys of the given record to the settings file of the
// latest read.
void WriteSettings(const EncodingSettings& settings);

#endif
