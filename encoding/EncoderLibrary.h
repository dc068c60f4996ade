#ifndef RUVEX_ENCODING_ENCODERLIBRARY_H
#define RUVEX_ENCODING_ENCODERLIBRARY_H

#include <windows.h>

#include "interface/EncoderCall.h"

enum { kEncoderEntryCount = 9 };

// The loaded encoder and its nine entries, resolved by ordinal. A null
// handle is the one mark of "not loaded"; the entries are then all null.
struct EncoderLibrary {
    HMODULE handle;
    void* entry[kEncoderEntryCount + 1]; // indexed by ordinal, [0] unused
};

extern EncoderLibrary encoderLibrary;

inline bool IsEncoderLoaded() { return encoderLibrary.handle != nullptr; }

// Loads the encoder from the plug-in's own folder, or by its bare name when
// none is there, and resolves all nine entries; a library
// that lacks one is released again. Reads the settings if never read.
int LoadEncoder();

// Frees the encoder library if it is loaded; harmless otherwise.
void ReleaseEncoder();

inline int CallEncoder(int ordinal)
{
    return CallEncoderEntry0(encoderLibrary.entry[ordinal]);
}

inline int CallEncoder(int ordinal, intptr_t a)
{
    return CallEncoderEntry1(encoderLibrary.entry[ordinal], a);
}

inline int CallEncoder(int ordinal, intptr_t a, intptr_t b)
{
    return CallEncoderEntry2(encoderLibrary.entry[ordinal], a, b);
}

#endif
