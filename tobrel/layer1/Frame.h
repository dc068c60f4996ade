// Frame packing: header, CRC-16, allocation, scalefactors and quantised
// samples, in the order a decoder reads them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tables.h"

namespace layer1 {

struct FrameHeader {
    bool lsf = false;        // ID bit 0: the low sampling frequencies
    int bitrateIndex = 0;    // 1..14
    int sampleRateCode = 0;  // 0..2
    bool padding = false;
    bool crc = false;
    int channels = 2;        // 1: single channel, 2: stereo
    int bound = kSubbands;   // joint stereo from 4, 8, 12 or 16; kSubbands: plain stereo
};

// CRC-16 with generator x^16 + x^15 + x^2 + 1, fed `count` bits of `value`
// most significant first.
uint16_t CrcUpdate(uint16_t crc, uint32_t value, int count);

// Slots of 4 bytes per frame without padding: floor(12 * bitrate / fs).
int SlotsPerFrame(int sampleRate, int kbps);

// Bits of header, CRC and allocation field.
int FixedBits(const FrameHeader& header);

// Writes one frame of `frameBytes` bytes.  `samples[ch][sb][s]` are the
// subband samples, `scalefactor[ch][sb]` indices 0..62.  Shared subbands of
// joint stereo take their samples from channel 0, divided by channel 0's
// scalefactor.
void PackFrame(const FrameHeader& header, const int (*allocation)[kSubbands],
               const int (*scalefactor)[kSubbands],
               const float (*samples)[kSubbands][kSamplesPerSubband], size_t frameBytes,
               uint8_t* out);

}  // namespace layer1
