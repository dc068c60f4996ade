// Reads the frame headers of an MPEG audio stream, frame by frame.
#ifndef TOBREL_TESTS_FRAMEWALK_H
#define TOBREL_TESTS_FRAMEWALK_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct FrameHeader {
    bool mpeg1;
    int layer;
    int bitrate;     // kbit/s
    int sampleRate;  // Hz
    bool padding;
    int mode;        // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
    size_t length;   // bytes
};

inline bool ParseFrameHeader(const uint8_t* p, FrameHeader& h)
{
    static const int kBitrates[2][3][15] = {
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}}};
    static const int kRates[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
        return false;
    int version = (p[1] >> 3) & 3, layerBits = (p[1] >> 1) & 3;
    int bitrateIndex = p[2] >> 4, rateIndex = (p[2] >> 2) & 3;
    if ((version != 3 && version != 2) || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 ||
        rateIndex == 3)
        return false;
    h.mpeg1 = version == 3;
    h.layer = 4 - layerBits;
    h.bitrate = kBitrates[h.mpeg1][h.layer - 1][bitrateIndex];
    h.sampleRate = kRates[h.mpeg1][rateIndex];
    h.padding = (p[2] >> 1) & 1;
    h.mode = p[3] >> 6;
    if (h.layer == 1)
        h.length = (12 * 1000 * h.bitrate / h.sampleRate + h.padding) * 4;
    else if (h.layer == 3 && !h.mpeg1)
        h.length = 72 * 1000 * h.bitrate / h.sampleRate + h.padding;
    else
        h.length = 144 * 1000 * h.bitrate / h.sampleRate + h.padding;
    return true;
}

inline int SamplesPerFrame(const FrameHeader& h)
{
    if (h.layer == 1)
        return 384;
    return h.layer == 3 && !h.mpeg1 ? 576 : 1152;
}

// All frames of a stream that consists of back-to-back frames and nothing
// else; empty when anything else is found.
inline std::vector<FrameHeader> WalkFrames(const std::vector<uint8_t>& data)
{
    std::vector<FrameHeader> frames;
    size_t at = 0;
    while (at + 4 <= data.size()) {
        FrameHeader h;
        if (!ParseFrameHeader(&data[at], h) || at + h.length > data.size())
            return {};
        frames.push_back(h);
        at += h.length;
    }
    if (at != data.size())
        return {};
    return frames;
}

// The whole frames at the start of a stream that was cut off anywhere (at
// process exit, say): back-to-back frames and then at most the beginning of
// one more; empty when anything else is found.
inline std::vector<FrameHeader> WalkWholeFrames(const std::vector<uint8_t>& data)
{
    std::vector<FrameHeader> frames;
    size_t at = 0;
    FrameHeader h;
    while (at + 4 <= data.size() && ParseFrameHeader(&data[at], h) && at + h.length <= data.size()) {
        frames.push_back(h);
        at += h.length;
    }
    bool cut = at == data.size() || (at + 4 <= data.size() && ParseFrameHeader(&data[at], h)) ||
               (at + 4 > data.size() && data[at] == 0xFF);
    if (!cut)
        return {};
    return frames;
}

#endif
