#include "Frame.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace layer1 {
namespace {

// Big-endian bit packing, a 32-bit word at a time.
class BitWriter {
public:
    explicit BitWriter(uint8_t* out) : out_(out) {}

    // `value` must fit in `count` bits, count <= 32.
    void Put(uint32_t value, int count) {
        // At most 31 bits are held on entry, so 32 more still fit in 64. Bits already written are
        // not cleared: they drift upwards and the casts drop them. With 28 held, adding 6 makes
        // 34; the word is acc_ >> 2 and 2 bits stay held.
        acc_ = (acc_ << count) | value;
        held_ += count;
        if (held_ >= 32) {
            held_ -= 32;
            const uint32_t word = static_cast<uint32_t>(acc_ >> held_);
            out_[0] = static_cast<uint8_t>(word >> 24);
            out_[1] = static_cast<uint8_t>(word >> 16);
            out_[2] = static_cast<uint8_t>(word >> 8);
            out_[3] = static_cast<uint8_t>(word);
            out_ += 4;
        }
    }

    // Writes out what is held, the last byte filled with zeros.
    void Flush() {
        while (held_ >= 8) {
            held_ -= 8;
            *out_++ = static_cast<uint8_t>(acc_ >> held_);
        }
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
        // The shift has already dropped the x^16 term, so the constant holds only x^15, x^2 and 1.
        // The state carries over between calls, so feeding fields one by one equals feeding them
        // joined.
        if (feedback) crc ^= 0x8005;
    }
    return crc;
}

int SlotsPerFrame(int sampleRate, int kbps) {
    return static_cast<int>(12LL * kbps * 1000 / sampleRate);
}

int FixedBits(const FrameHeader& h) {
    const int bound = h.channels == 2 ? h.bound : kSubbands;
    // Subbands from bound up share one 4-bit allocation: bound 4 in stereo gives 4 * (8 + 28) =
    // 144 bits, against 256 for plain stereo.
    return 32 + (h.crc ? 16 : 0) + 4 * (bound * h.channels + (kSubbands - bound));
}

void PackFrame(const FrameHeader& h, const int (*allocation)[kSubbands],
               const int (*scalefactor)[kSubbands],
               const float (*samples)[kSubbands][kSamplesPerSubband], size_t frameBytes,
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

    uint16_t crc = h.crc ? CrcUpdate(0xFFFF, headerLow, 16) : 0;
    for (int sb = 0; sb < kSubbands; ++sb)
        for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) {
            w.Put(allocation[ch][sb], 4);
            if (h.crc) crc = CrcUpdate(crc, allocation[ch][sb], 4);
        }
    // Shared subbands still carry a scalefactor per channel, so channel 1's allocation entries are
    // read here above bound too and must be set to match channel 0's.
    for (int sb = 0; sb < kSubbands; ++sb)
        for (int ch = 0; ch < channels; ++ch)
            if (allocation[ch][sb]) w.Put(scalefactor[ch][sb], 6);

    // Code c decodes to (2c - (2^nb - 2)) / (2^nb - 1) times the scalefactor;
    // rounding to the nearest level gives c = floor(x (2^nb - 1) / 2 + 2^(nb-1) - 1/2).
    // The top code 2^nb - 1 is forbidden, so x = 1 takes the level below it.
    // All codes first, subband by subband; then written sample by sample.
    const float* sf = ScalefactorTable();
    int code[2 * kSubbands][kSamplesPerSubband];
    int width[2 * kSubbands];
    int units = 0;
    for (int sb = 0; sb < kSubbands; ++sb)
        for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) {
            const int a = allocation[ch][sb];
            if (!a) continue;
            const int nb = a + 1;
            // For a = 1, nb is 2, gain 1.5 / sf, bias 1.5 and top 2: samples of -sf, 0 and sf give
            // 0, 1 and 3, the last clamped to 2.
            const float gain = 0.5f * static_cast<float>((1 << nb) - 1) / sf[scalefactor[ch][sb]];
            const float bias = static_cast<float>(1 << (nb - 1)) - 0.5f;
            const float top = static_cast<float>((1 << nb) - 2);
            const float* x = samples[ch][sb];
            int* c = code[units];
#if defined(__SSE2__)
            const __m128 g = _mm_set1_ps(gain), b = _mm_set1_ps(bias), hi = _mm_set1_ps(top);
            for (int s = 0; s < kSamplesPerSubband; s += 4) {
                const __m128 v = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(x + s), g), b);
                const __m128 clamped = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), hi);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(c + s), _mm_cvttps_epi32(clamped));
            }
#else
            for (int s = 0; s < kSamplesPerSubband; ++s) {
                // Clamping at zero first makes the truncating cast equal to a floor.
                const float v = std::min(std::max(x[s] * gain + bias, 0.0f), top);
                c[s] = static_cast<int>(v);
            }
#endif
            width[units++] = nb;
        }
    for (int s = 0; s < kSamplesPerSubband; ++s)
        for (int u = 0; u < units; ++u) w.Put(static_cast<uint32_t>(code[u][s]), width[u]);
    w.Flush();

    uint8_t* end = w.Position();
    // frameBytes must be no less than the bytes written, or the unsigned difference wraps.
    std::memset(end, 0, frameBytes - static_cast<size_t>(end - out));
    if (h.crc) {
        // The 32-bit header fills bytes 0 to 3, which puts the CRC field here.
        out[4] = static_cast<uint8_t>(crc >> 8);
        out[5] = static_cast<uint8_t>(crc);
    }
}

}  // namespace layer1
