#include "Frame.h"

#include <cstring>

namespace layer1 {
namespace {

class BitWriter {
public:
    explicit BitWriter(uint8_t* out) : out_(out) {}

    void Put(uint32_t value, int count) {
        acc_ = (acc_ << count) | (value & ((1u << count) - 1));
        held_ += count;
        while (held_ >= 8) {
            held_ -= 8;
            *out_++ = static_cast<uint8_t>(acc_ >> held_);
        }
    }

    void Flush() {
        if (held_ > 0) *out_++ = static_cast<uint8_t>(acc_ << (8 - held_));
        held_ = 0;
    }

    uint8_t* Position() const { return out_; }

private:
    uint8_t* out_;
    uint64_t acc_ = 0;
    int held_ = 0;
};

}  // namespace

uint16_t CrcUpdate(uint16_t crc, uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        const bool feedback = ((crc >> 15) ^ (value >> i)) & 1;
        crc = static_cast<uint16_t>(crc << 1);
        if (feedback) crc ^= 0x8005;
    }
    return crc;
}

int SlotsPerFrame(int sampleRate, int kbps) {
    return static_cast<int>(12LL * kbps * 1000 / sampleRate);
}

int FixedBits(const FrameHeader& h) {
    const int bound = h.channels == 2 ? h.bound : kSubbands;
    return 32 + (h.crc ? 16 : 0) + 4 * (bound * h.channels + (kSubbands - bound));
}

void PackFrame(const FrameHeader& h, const int (*allocation)[kSubbands],
               const int (*scalefactor)[kSubbands],
               const float (*samples)[kSamplesPerSubband][kSubbands], size_t frameBytes,
               uint8_t* out) {
    const int channels = h.channels;
    const int bound = channels == 2 ? h.bound : kSubbands;
    const int mode = channels == 1 ? 3 : bound < kSubbands ? 1 : 0;
    const int modeExtension = bound < kSubbands ? bound / 4 - 1 : 0;
    const uint32_t headerLow = (h.bitrateIndex << 12) | (h.sampleRateCode << 10) |
                               ((h.padding ? 1 : 0) << 9) | (mode << 6) | (modeExtension << 4);
    BitWriter w(out);
    w.Put(0xFFF, 12);
    w.Put(h.lsf ? 0 : 1, 1);
    w.Put(3, 2);  // Layer I
    w.Put(h.crc ? 0 : 1, 1);
    w.Put(headerLow, 16);
    if (h.crc) w.Put(0, 16);

    uint16_t crc = CrcUpdate(0xFFFF, headerLow, 16);
    for (int sb = 0; sb < kSubbands; ++sb)
        for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) {
            w.Put(allocation[ch][sb], 4);
            crc = CrcUpdate(crc, allocation[ch][sb], 4);
        }
    for (int sb = 0; sb < kSubbands; ++sb)
        for (int ch = 0; ch < channels; ++ch)
            if (allocation[ch][sb]) w.Put(scalefactor[ch][sb], 6);

    // Code c decodes to (2c - (2^nb - 2)) / (2^nb - 1) times the scalefactor;
    // rounding to the nearest level gives c = floor(x (2^nb - 1) / 2 + 2^(nb-1) - 1/2).
    // The top code 2^nb - 1 is forbidden, so x = 1 takes the level below it.
    const float* sf = ScalefactorTable();
    float gain[2][kSubbands], bias[2][kSubbands];
    int top[2][kSubbands];
    for (int ch = 0; ch < channels; ++ch)
        for (int sb = 0; sb < kSubbands; ++sb) {
            const int nb = allocation[ch][sb] + 1;
            gain[ch][sb] = 0.5f * static_cast<float>((1 << nb) - 1) / sf[scalefactor[ch][sb]];
            bias[ch][sb] = static_cast<float>(1 << (nb - 1)) - 0.5f;
            top[ch][sb] = (1 << nb) - 2;
        }
    for (int s = 0; s < kSamplesPerSubband; ++s)
        for (int sb = 0; sb < kSubbands; ++sb)
            for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) {
                const int a = allocation[ch][sb];
                if (!a) continue;
                const float v = samples[ch][s][sb] * gain[ch][sb] + bias[ch][sb];
                int code = v > 0.0f ? static_cast<int>(v) : 0;
                if (code > top[ch][sb]) code = top[ch][sb];
                w.Put(static_cast<uint32_t>(code), a + 1);
            }
    w.Flush();

    uint8_t* end = w.Position();
    std::memset(end, 0, frameBytes - static_cast<size_t>(end - out));
    if (h.crc) {
        out[4] = static_cast<uint8_t>(crc >> 8);
        out[5] = static_cast<uint8_t>(crc);
    }
}

}  // namespace layer1
