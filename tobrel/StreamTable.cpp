/*
 * Checks stream settings against the same bitrate table that turns a frame header back into a byte
 * length, and settles how many channels get coded; nothing here keeps state.
 */
#include "StreamTable.h"

#include "FrameEncoder.h"

#include "interface/MpegBitrates.h"

namespace tobrel {

bool IsStandardBitrate(int layer, int sampleRate, int bitrate)
{
    // Layer and rate must pass first, since they select the table row.
    if (layer < 1 || layer > 3 || !(IsMpeg1SampleRate(sampleRate) || IsLowSampleRate(sampleRate)))
        return false;
    for (int value : kMpegBitrates[MpegBitrateRow(layer, IsLowSampleRate(sampleRate))])
        if (value == bitrate)
            return true;
    return false;
}

int CodedChannels(int layer, int sampleRate, int bitrate, int inputChannels)
{
    if (layer == 2 && IsMpeg1SampleRate(sampleRate)) {
        if (bitrate == 32 || bitrate == 48 || bitrate == 56 || bitrate == 80)
            return 1;
        // Mono input gets two coded channels here; Session::EncodeFrames writes its sample to
        // both.
        if (bitrate >= 224)
            return 2;
    }
    return inputChannels;
}

// Reads three bytes, so the caller must have them; 0 means no usable header.
size_t FrameLength(const uint8_t* p)
{
    // By the header's sampling_frequency field: MPEG-2's, then MPEG-1's.
    static const int kRates[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
        return 0;
    int version = (p[1] >> 3) & 3, layerBits = (p[1] >> 1) & 3;
    int bitrateIndex = p[2] >> 4, rateIndex = (p[2] >> 2) & 3;
    // Index 0 is free format and 15 is forbidden; neither has a table entry.
    if ((version != 3 && version != 2) || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 ||
        rateIndex == 3)
        return 0;
    int mpeg1 = version == 3, layer = 4 - layerBits, padding = (p[2] >> 1) & 1;
    int bitrate = kMpegBitrates[MpegBitrateRow(layer, !mpeg1)][bitrateIndex - 1] * 1000;
    int rate = kRates[mpeg1][rateIndex];
    if (layer == 1)
        return (size_t)(12 * bitrate / rate + padding) * 4;
    // These frames carry 576 samples, not 1152, hence half the factor.
    if (layer == 3 && !mpeg1)
        return (size_t)(72 * bitrate / rate + padding);
    return (size_t)(144 * bitrate / rate + padding);
}

} // namespace tobrel
