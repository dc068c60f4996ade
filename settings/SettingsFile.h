// The settings file as the plug-in reads and writes it, and as a host that
// shows or stores the plug-in's settings must read it: where it is found,
// its section and keys, their defaults and lower bounds.
#ifndef RUVEX_SETTINGS_SETTINGSFILE_H
#define RUVEX_SETTINGS_SETTINGSFILE_H

// The installation record, a bare name the profile functions resolve to
// the Windows directory; its INSTALLPATH ends in a backslash, and the
// settings file is that folder followed by the suffix.
constexpr char kInstallRecord[] = "kolmar.ini";
constexpr char kInstallSection[] = "INSTALL";
constexpr char kInstallPathKey[] = "INSTALLPATH";
constexpr char kDefaultInstallPath[] = "C:\\";
constexpr char kSettingsSuffix[] = "DllFile\\DLLCONFIG.INI";

constexpr char kSettingsSection[] = "RUVEX";
constexpr char kOutputKey[] = "OUTFILENAME";
constexpr char kDefaultOutput[] = "C:\\NONAME.MP2";

// A value below its lower bound (or not a number, which reads as 0) gets the
// default; there is no upper bound. Written in this order.
struct IntegerKey {
    const char* key;
    int defaultValue;
    int lowerBound;
};
enum IntegerKeyIndex { kRateKey, kBitrateKey, kLayerKey, kIntegerKeyCount };
constexpr IntegerKey kIntegerKeys[kIntegerKeyCount] = {
    { "ENCFREQ", 44100, 22050 },
    { "ENCBITRATE", 128, 8 },
    { "ENCLAYER", 2, 1 },
};

#endif
