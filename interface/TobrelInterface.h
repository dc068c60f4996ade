// The contract between the plug-in's hosts, the plug-in and the encoder
// library Tobrel.dll. docs/encoder-interface.md explains each value.
#ifndef TOBREL_INTERFACE_H
#define TOBREL_INTERFACE_H

// Parameter types a host passes to SetParameter; the plug-in forwards them to
// the encoder at each Open (type 4 to entry 1, type 6 to entry 2, type 5 to
// entry 3).
enum TobrelHostParameter {
    kParamInputSampleRate = 4,  // Hz
    kParamInputChannels = 5,    // 1 or 2
    kParamInputBitsPerSample = 6 // 8 (unsigned), 16 or 24 (signed), little-endian
};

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
