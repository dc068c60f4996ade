// The plug-in's settings as a host sees them: where the plug-in looks for
// them, the four values it will use, whether the encoder can take them, and
// storing them. Paths are ANSI code page strings, as the plug-in's settings
// are.
#ifndef RUVEX_HOST_HOSTSETTINGS_H
#define RUVEX_HOST_HOSTSETTINGS_H

#include <string>
#include <vector>

#include "settings/SettingsFile.h"

struct SettingsLocation {
    std::string installRecord; // kolmar.ini in the Windows directory
    bool installRecordFound = false;
    std::string file;          // the settings file; empty when it names none
    bool fileFound = false;
    bool fileIsFolder = false; // a folder by that name: the plug-in reads defaults
};

struct EncoderSettings {
    int layer = kIntegerKeys[kLayerKey].defaultValue;
    int sampleRate = kIntegerKeys[kRateKey].defaultValue;
    int bitrate = kIntegerKeys[kBitrateKey].defaultValue;
    std::string outputPath = kDefaultOutput;
    // Each integer key as the file writes it (trimmed; empty when the file
    // has none) and as the plug-in's reader takes it before its lower bound
    // replaces it: messages show what the user wrote, and the value read
    // beside it where the two differ (99999999999 reads as 1215752191).
    // Indexed by IntegerKeyIndex.
    std::string text[kIntegerKeyCount];
    int read[kIntegerKeyCount] = {};
    bool replaced[kIntegerKeyCount] = {}; // below the bound: the default is used

    int& Value(int key);
    int Value(int key) const;
};

SettingsLocation LocateSettings();

// Reads like the plug-in: missing keys and values below their lower bound
// take the defaults. Each replaced value, a missing kolmar.ini or settings
// file adds a line to warnings. OUTFILENAME is read whole, not cut to the
// plug-in's buffer, so that a path too long for it is seen and refused.
EncoderSettings ReadEncoderSettings(const SettingsLocation& where, std::vector<std::string>& warnings);

// One line: the file the settings come from, or why the defaults apply.
std::string DescribeLocation(const SettingsLocation& where);

// What a refusal calls each setting: the key in the file, or the option
// that set it.
struct SettingNames {
    std::string layer = kIntegerKeys[kLayerKey].key;
    std::string rate = kIntegerKeys[kRateKey].key;
    std::string bitrate = kIntegerKeys[kBitrateKey].key;
    std::string output = kOutputKey;
};

// The layer, rate and bitrate against the standard's tables. On refusal,
// why names the setting and what would work.
bool CheckEncoderValues(const EncoderSettings& settings, const SettingNames& names, std::string& why);
// An output path as the plug-in keeps it: not empty, within its buffer,
// no character a file name cannot hold.
bool CheckPluginPath(const std::string& path, const std::string& name, std::string& why);

// Whether the settings file can take a change: it (or, when missing, its
// folder) exists and can be written. Checked before anything is written, so
// a store never stops half-way.
bool CheckSettingsWritable(const SettingsLocation& where, std::string& why);

// The plug-in keeps a path in a buffer of this many bytes, the last one
// the terminating zero.
enum { kPluginPathBytes = 260 };

// All four keys, as the dialog's OK writes them. The file is replaced as a
// whole, by a copy with the new values renamed over it, under a lock every
// ruvexhost takes: a store killed at any moment leaves the old file or the
// new one, and two stores at once cannot lose each other's keys.
bool StoreEncoderSettings(const SettingsLocation& where, const EncoderSettings& settings, std::string& error);

// A path from the command line as the full ANSI path the plug-in can keep;
// false, naming the first character the code page lacks, when there is none.
bool ToAnsiPath(const std::wstring& path, std::string& ansi, std::string& why);

// "130", or "99999999999 (which the plug-in reads as 1215752191)".
std::string ShownInteger(int value, const std::string& text);

const char* LayerName(int layer);
// "32, 48, ... 384" for one layer and rate; empty if there is no such row.
std::string BitrateList(int layer, int sampleRate);
bool IsEncoderRate(int sampleRate);

// The plug-in's lower bounds, shared with the option checks.
enum {
    kLowestRate = kIntegerKeys[kRateKey].lowerBound,
    kLowestBitrate = kIntegerKeys[kBitrateKey].lowerBound,
    kLowestLayer = kIntegerKeys[kLayerKey].lowerBound,
};

#endif
