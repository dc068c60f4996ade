#ifndef TOBREL_STREAMTABLE_H
#define TOBREL_STREAMTABLE_H

namespace tobrel {

// What one encoder instance produces: an MPEG audio stream of this layer,
// rate, bitrate and number of coded channels.
struct StreamFormat {
    int layer;       // 1, 2 or 3
    int sampleRate;  // Hz
    int bitrate;     // kbit/s
    int channels;    // 1 or 2
};

// True when the bitrate is in the standard's row for this layer and rate;
// free format is not offered.
bool IsStandardBitrate(int layer, int sampleRate, int bitrate);

// Coded channels for the given input channels: MPEG-1 Layer II allows only
// single-channel mode at 32, 48, 56 and 80 kbit/s and forbids it from 224 up.
int CodedChannels(int layer, int sampleRate, int bitrate, int inputChannels);

} // namespace tobrel

#endif
