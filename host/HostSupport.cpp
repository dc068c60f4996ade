#include "host/HostSupport.h"

#include <cstdint>

std::string OwnFolder()
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return std::string();
    std::string folder(path, length);
    size_t slash = folder.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
}

double NowSeconds()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return double(now.QuadPart) / double(frequency.QuadPart);
}

double ProcessCpuSeconds()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    auto ticks = [](const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return double(ticks(kernel) + ticks(user)) * 1e-7; // 100 ns units
}

// Mirrors the plug-in's reader (same names, defaults and lower bounds), so the
// path printed is the one the plug-in writes.
InstalledSettings ReadInstalledSettings()
{
    const int kCapacity = 260;
    const char kSuffix[] = "DllFile\\DLLCONFIG.INI";
    char text[kCapacity];
    InstalledSettings s;
    GetPrivateProfileStringA("INSTALL", "INSTALLPATH", "C:\\", text, kCapacity, "kolmar.ini");
    if (text[0] != '\0' && lstrlenA(text) + lstrlenA(kSuffix) < kCapacity)
        s.settingsFile = std::string(text) + kSuffix;
    const char* file = s.settingsFile.c_str();
    struct { const char* key; int defaultValue; int lowerBound; int* field; } integers[] = {
        { "ENCFREQ", 44100, 22050, &s.sampleRate },
        { "ENCBITRATE", 128, 8, &s.bitrate },
        { "ENCLAYER", 2, 1, &s.layer },
    };
    bool named = !s.settingsFile.empty(); // an unnamed file is never asked for
    for (auto& i : integers) {
        int value = named ? int(GetPrivateProfileIntA("RUVEX", i.key, i.defaultValue, file)) : i.defaultValue;
        *i.field = value < i.lowerBound ? i.defaultValue : value;
    }
    lstrcpyA(text, "C:\\NONAME.MP2");
    if (named)
        GetPrivateProfileStringA("RUVEX", "OUTFILENAME", "C:\\NONAME.MP2", text, kCapacity, file);
    s.outputPath = text;
    return s;
}

const char* LayerName(int layer)
{
    switch (layer) {
    case 1: return "Layer I";
    case 2: return "Layer II";
    case 3: return "Layer III";
    default: return "unknown layer";
    }
}
