// A Layer I frame reader written from the bitstream syntax, independent of
// the encoder's packing code, for checking what the encoder writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace layer1test {

struct ParsedFrame {
    bool lsf = false;
    int layerBits = 0;  // 3 for Layer I
    bool crcPresent = false;
    int bitrateIndex = 0;
    int sampleRateCode = 0;
    bool padding = false;
    int mode = 0;
    int modeExtension = 0;
    int bound = 32;
    int channels = 0;
    int sampleRate = 0;
    int kbps = 0;
    size_t frameBytes = 0;
    size_t bitsUsed = 0;
    uint16_t storedCrc = 0;
    uint16_t computedCrc = 0;
    int allocation[2][32] = {};
    int scalefactor[2][32] = {};
    int code[2][12][32] = {};
    double value[2][12][32] = {};  // dequantised subband samples
};

// Parses one frame at `data`. On a syntax error returns false and says why.
bool ReadFrame(const uint8_t* data, size_t size, ParsedFrame* frame, std::string* error);

}  // namespace layer1test
