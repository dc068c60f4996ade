// Pieces shared by the two host programs.
#ifndef RUVEX_HOST_HOSTSUPPORT_H
#define RUVEX_HOST_HOSTSUPPORT_H

#include <string>
#include <windows.h>

// The folder of the running program, with a trailing backslash.
std::string OwnFolder();

// A monotonic clock in seconds.
double NowSeconds();

// CPU time used so far by all threads of this process, user plus kernel, in
// seconds: steadier than the clock on a shared machine.
double ProcessCpuSeconds();

// The encoding settings as the plug-in finds them: kolmar.ini in the Windows
// directory names the installation, whose DllFile\DLLCONFIG.INI holds them.
struct InstalledSettings {
    std::string settingsFile; // empty when the installation path is unusable
    int sampleRate;
    int bitrate;
    int layer;
    std::string outputPath;
};

InstalledSettings ReadInstalledSettings();

const char* LayerName(int layer);

#endif
