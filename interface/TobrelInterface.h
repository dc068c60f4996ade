// The contract between the plug-in and the encoder library Tobrel.dll: its
// entries by ordinal. docs/encoder-interface.md explains each value.
#ifndef TOBREL_INTERFACE_H
#define TOBREL_INTERFACE_H

// Encoder entries, exported by ordinal. All take and return 32-bit values.
enum TobrelOrdinal {
    kEntryInputSampleRate = 1,
    kEntryInputBitsPerSample = 2,
    kEntryInputChannels = 3,
    kEntryOutputSampleRate = 4,
    kEntryBitrate = 5,          // kbit/s
    kEntryLayer = 6,            // 1, 2 or 3
    kEntryOpenOutput = 7,       // const char* path (ANSI); nonzero once open
    kEntryWrite = 8,            // (const void* block, int lengthInBytes)
    kEntryClose = 9             // 1: file completed and closed; 0: any error
};

#define TOBREL_LIBRARY_NAME "Tobrel.dll"

#endif
