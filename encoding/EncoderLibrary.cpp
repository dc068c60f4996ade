#include "encoding/EncoderLibrary.h"

#include "interface/TobrelInterface.h"
#include "plugin/Module.h"
#include "settings/EncodingSettings.h"

EncoderLibrary encoderLibrary;

// The encoder that ships beside the plug-in, by its full path: a host in
// another folder must still find it, and a Tobrel.dll in the host's current
// folder must never be taken in its place. Wide, since the folder's name
// may hold characters the ANSI code page lacks. False when the plug-in's
// own path does not fit, which leaves only the usual search.
static bool OwnEncoderPath(wchar_t (&path)[MAX_PATH])
{
    DWORD length = GetModuleFileNameW(pluginModule, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return false;
    DWORD folder = length;
    while (folder > 0 && path[folder - 1] != L'\\' && path[folder - 1] != L'/')
        --folder;
    const wchar_t name[] = L"" TOBREL_LIBRARY_NAME;
    if (folder + sizeof name / sizeof name[0] > MAX_PATH)
        return false;
    lstrcpyW(path + folder, name);
    return true;
}

// Beside the plug-in first; only when none is there, by its bare name
// through the usual library search, which finds one beside the host. One
// that is there but fails to load is a failure, never a reason to run
// another program's copy.
static HMODULE LoadEncoderModule()
{
    wchar_t path[MAX_PATH];
    if (OwnEncoderPath(path) && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES)
        return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    return LoadLibraryA(TOBREL_LIBRARY_NAME);
}

int LoadEncoder()
{
    HMODULE handle = LoadEncoderModule();
    if (handle == nullptr)
        return 0;
    for (int ordinal = 1; ordinal <= kEncoderEntryCount; ++ordinal) {
        void* entry = (void*)GetProcAddress(handle, MAKEINTRESOURCEA(ordinal));
        if (entry == nullptr) {
            // Calling a missing entry would crash the host; treat the library
            // as absent so that a fixed one is picked up by the next Open.
            FreeLibrary(handle);
            encoderLibrary = EncoderLibrary();
            return 0;
        }
        encoderLibrary.entry[ordinal] = entry;
    }
    encoderLibrary.handle = handle;
    if (!SettingsWereRead())
        ReadSettings();
    return 1;
}

void ReleaseEncoder()
{
    if (encoderLibrary.handle != nullptr)
        FreeLibrary(encoderLibrary.handle);
    encoderLibrary = EncoderLibrary();
}
