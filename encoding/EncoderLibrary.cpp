#include "encoding/EncoderLibrary.h"

#include "interface/TobrelInterface.h"
#include "settings/EncodingSettings.h"

EncoderLibrary encoderLibrary;

int LoadEncoder()
{
    HMODULE handle = LoadLibraryA(TOBREL_LIBRARY_NAME);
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
    if (!settingsRead)
        ReadSettings();
    return 1;
}

void ReleaseEncoder()
{
    if (encoderLibrary.handle != nullptr)
        FreeLibrary(encoderLibrary.handle);
    encoderLibrary = EncoderLibrary();
}
