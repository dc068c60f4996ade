#include "Layer1Encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Allocation.h"
#include "Filterbank.h"
#include "Frame.h"
#include "Psycho.h"
#include "Tables.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace layer1 {
namespace {

// Per channel: 512 samples of history, then the frame being encoded.
constexpr int kHistory = 512;
constexpr int kBuffer = kHistory + kFrameSamples;
// Subband sample t is computed from buffer[32 t + 32 .. 32 t + 543]; the
// 512-point spectrum is centred on the middle of those twelve windows.
constexpr int kSpectrumStart = 32 + 16 * (kSamplesPerSubband - 1);

}  // namespace

struct Encoder::State {
    Config config;
    FrameHeader header;
    int slots = 0;
    int slotRemainder = 0;  // 12 * bitrate mod fs: the padding accumulator's step
    int paddingBalance = 0;

    Filterbank filterbank;
    PsychoModel psycho;

    float input[2][kBuffer];
    float samples[2][kSubbands][kSamplesPerSubband];
    int scalefactor[2][kSubbands];
    float scalefactorValue[2][kSubbands];
    float smr[2][kSubbands];
    int allocation[2][kSubbands];
};

namespace {

// Intensity coding of the shared subbands: one waveform, the mid signal
// normalised to its peak, which each channel's own scalefactor scales back.
void ShareSubbands(Encoder::State& s) {
    const float* sf = ScalefactorTable();
    for (int sb = s.header.bound; sb < kSubbands; ++sb) {
        float mid[kSamplesPerSubband], peak = 0.0f;
        for (int t = 0; t < kSamplesPerSubband; ++t) {
            mid[t] = 0.5f * (s.samples[0][sb][t] + s.samples[1][sb][t]);
            peak = std::max(peak, std::fabs(mid[t]));
        }
        const float scale = peak > 0.0f ? sf[s.scalefactor[0][sb]] / peak : 0.0f;
        for (int t = 0; t < kSamplesPerSubband; ++t) s.samples[0][sb][t] = mid[t] * scale;
    }
}

// The largest magnitude of a subband's samples.
float Peak(const float* x) {
#if defined(__SSE2__)
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    __m128 m = _mm_and_ps(_mm_loadu_ps(x), magnitude);
    for (int t = 4; t < kSamplesPerSubband; t += 4) m = _mm_max_ps(m, _mm_and_ps(_mm_loadu_ps(x + t), magnitude));
    m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
    m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm_cvtss_f32(m);
#else
    float peak = 0.0f;
    for (int t = 0; t < kSamplesPerSubband; ++t) peak = std::max(peak, std::fabs(x[t]));
    return peak;
#endif
}

// De-interleaves one frame of input, clipped to [-1, 1], NaN as 0.
void ReadInput(const float* in, int channels, float* left, float* right) {
    int i = 0;
#if defined(__SSE__)
    const __m128 lo = _mm_set1_ps(-1.0f), hi = _mm_set1_ps(1.0f);
    auto clip4 = [lo, hi](__m128 v) { return _mm_min_ps(_mm_max_ps(_mm_and_ps(v, _mm_cmpeq_ps(v, v)), lo), hi); };
    if (channels == 2) {
        for (; i < kFrameSamples; i += 4) {
            const __m128 a = _mm_loadu_ps(in + 2 * i), b = _mm_loadu_ps(in + 2 * i + 4);
            _mm_storeu_ps(left + i, clip4(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))));
            _mm_storeu_ps(right + i, clip4(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
        }
    } else {
        for (; i < kFrameSamples; i += 4) _mm_storeu_ps(left + i, clip4(_mm_loadu_ps(in + i)));
    }
#endif
    auto clip = [](float v) { return v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v == v ? v : 0.0f; };
    for (; i < kFrameSamples; ++i) {
        left[i] = clip(in[i * channels]);
        if (channels == 2) right[i] = clip(in[2 * i + 1]);
    }
}

}  // namespace

Encoder::Encoder() = default;
Encoder::~Encoder() = default;

bool Encoder::IsSupported(int sampleRate, int bitrateKbps) {
    bool lsf = false;
    return SampleRateCode(sampleRate, &lsf) >= 0 && IndexForBitrate(bitrateKbps, lsf) > 0;
}

bool Encoder::Init(const Config& config) {
    state_.reset();
    if (!IsSupported(config.sampleRate, config.bitrateKbps)) return false;
    if (config.channels != 1 && config.channels != 2) return false;
    auto s = std::make_unique<State>();
    s->config = config;
    bool lsf = false;
    s->header.sampleRateCode = SampleRateCode(config.sampleRate, &lsf);
    s->header.lsf = lsf;
    s->header.bitrateIndex = IndexForBitrate(config.bitrateKbps, lsf);
    s->header.crc = config.crc;
    s->header.channels = config.channels;
    s->slots = SlotsPerFrame(config.sampleRate, config.bitrateKbps);
    s->slotRemainder = static_cast<int>(12LL * config.bitrateKbps * 1000 % config.sampleRate);
    s->psycho.Init(config.sampleRate, config.bitrateKbps / config.channels);
    // The stereo allocation field alone overflows 32 kbit/s frames at 44.1
    // and 48 kHz; joint stereo from subband 4 up is the only way to fit.
    s->header.bound = kSubbands;
    if (config.channels == 2 && FixedBits(s->header) + 64 > s->slots * 32) s->header.bound = 4;
    std::memset(s->input, 0, sizeof s->input);
    state_ = std::move(s);
    return true;
}

size_t Encoder::MaxFrameBytes() const {
    if (!state_) return 0;
    return static_cast<size_t>(state_->slots + (state_->slotRemainder ? 1 : 0)) * 4;
}

void Encoder::StartAtFrame(uint64_t frame) {
    if (!state_) return;
    State& s = *state_;
    // After n frames the balance is -(n * step) mod fs, in [0, fs).
    const uint64_t behind = frame % static_cast<uint64_t>(s.config.sampleRate) *
                            static_cast<uint64_t>(s.slotRemainder) %
                            static_cast<uint64_t>(s.config.sampleRate);
    s.paddingBalance = behind == 0 ? 0 : s.config.sampleRate - static_cast<int>(behind);
}

size_t Encoder::EncodeFrame(const float* interleaved, uint8_t* out) {
    if (!state_) return 0;
    State& s = *state_;
    const int channels = s.config.channels;

    ReadInput(interleaved, channels, s.input[0] + kHistory, s.input[1] + kHistory);

    for (int ch = 0; ch < channels; ++ch) {
        s.filterbank.AnalyseFrame(s.input[ch] + 32, s.samples[ch]);
        for (int sb = 0; sb < kSubbands; ++sb) {
            s.scalefactor[ch][sb] = ScalefactorIndex(Peak(s.samples[ch][sb]));
            s.scalefactorValue[ch][sb] = ScalefactorTable()[s.scalefactor[ch][sb]];
        }
        s.psycho.Compute(s.input[ch] + kSpectrumStart, s.scalefactorValue[ch], s.smr[ch]);
    }

    // Padding: an extra slot whenever the slots written so far fall behind
    // 12 * bitrate / fs per frame.
    s.paddingBalance -= s.slotRemainder;
    s.header.padding = s.paddingBalance < 0;
    if (s.header.padding) s.paddingBalance += s.config.sampleRate;
    const size_t frameBytes = static_cast<size_t>(s.slots + (s.header.padding ? 1 : 0)) * 4;

    if (channels == 2 && s.header.bound < kSubbands) ShareSubbands(s);
    AllocateBits(channels, s.header.bound, s.smr,
                 static_cast<int>(frameBytes * 8) - FixedBits(s.header), s.allocation);
    PackFrame(s.header, s.allocation, s.scalefactor, s.samples, frameBytes, out);

    for (int ch = 0; ch < channels; ++ch)
        std::memmove(s.input[ch], s.input[ch] + kFrameSamples, kHistory * sizeof(float));
    return frameBytes;
}

}  // namespace layer1
