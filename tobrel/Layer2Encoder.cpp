#include <twolame.h>

#include <emmintrin.h>

#include "FrameEncoder.h"
#include "Segments.h"
#include "interface/MpegBitrates.h"

namespace tobrel {

namespace {

// The analysis filterbank holds back part of the last input; this much
// silence after it moves it into frames the decoder sees (analysis plus
// synthesis delay is 481 samples).
const size_t kFilterbankTail = 512;
const size_t kSamplesPerFrame = 1152;
// Largest Layer II frame: 144 x 384 kbit/s / 32 kHz, plus padding.
const size_t kMaxFrameBytes = 1729;
const size_t kChunk = 4096;

// twolame's padding rule (availbits.c), step for step in the same double
// arithmetic: a fresh instance starts its accumulator at 0, so a segment's
// frames get their padding from this replay of the serial stream's. The
// padding slot is a zero byte after the audio data, outside the bits the
// allocation uses, so the rest of a frame does not depend on it.
double NextPadding(const StreamFormat& f, double lag, bool& padding)
{
    double average = (1152.0 / ((double)f.sampleRate / 1000.0)) * ((double)f.bitrate / 8.0);
    int whole = (int)average;
    double frac = average - (double)whole;
    padding = false;
    if (frac != 0) {
        if (lag > (frac - 1.0)) {
            lag -= frac;
        } else {
            padding = true;
            lag += (1 - frac);
        }
    }
    return lag;
}

// twolame codes 16-bit samples; its float entries only convert them. Its
// Windows build makes lrintf (int)(x + 0.5), which moves every negative
// sample up one step, so the conversion is done here as the library means
// it: scale, round to nearest even, saturate.
int16_t ToPcm16(float sample)
{
    int v = _mm_cvtss_si32(_mm_set_ss(sample * 32768.0f));
    return (int16_t)(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

class Layer2Encoder : public FrameEncoder {
public:
    Layer2Encoder(twolame_options* options, const StreamFormat& format)
        : options_(options), format_(format), channels_(format.channels)
    {
    }
    ~Layer2Encoder() override { twolame_close(&options_); }

    bool Encode(const float* pcm, size_t frames, std::vector<uint8_t>& out) override
    {
        while (frames > 0) {
            size_t n = frames < kChunk ? frames : kChunk;
            converted_.resize(n * channels_);
            for (size_t i = 0; i < converted_.size(); ++i)
                converted_[i] = ToPcm16(pcm[i]);
            if (!EncodePcm16(converted_.data(), n, out))
                return false;
            pcm += n * channels_;
            frames -= n;
        }
        return true;
    }

    bool TakesPcm16() const override { return true; }

    bool EncodePcm16(const int16_t* pcm, size_t frames, std::vector<uint8_t>& out) override
    {
        while (frames > 0) {
            size_t n = frames < kChunk ? frames : kChunk;
            size_t start = out.size();
            size_t room = (n / kSamplesPerFrame + 2) * kMaxFrameBytes;
            out.resize(start + room);
            int written = twolame_encode_buffer_interleaved(options_, pcm, (int)n, out.data() + start, (int)room);
            if (written < 0) {
                out.resize(start);
                return false;
            }
            out.resize(start + written);
            pcm += n * channels_;
            frames -= n;
        }
        return true;
    }

    bool Finish(std::vector<uint8_t>& out) override
    {
        std::vector<int16_t> silence(kFilterbankTail * channels_, 0);
        if (!EncodePcm16(silence.data(), kFilterbankTail, out))
            return false;
        size_t start = out.size();
        out.resize(start + 2 * kMaxFrameBytes);
        int written = twolame_encode_flush(options_, out.data() + start, 2 * (int)kMaxFrameBytes);
        if (written < 0) {
            out.resize(start);
            return false;
        }
        out.resize(start + written);
        return true;
    }

    void StartPaddingAt(double lag) { paddingLag_ = lag; }

    bool KeepFrame(const uint8_t* frame, size_t size, std::vector<uint8_t>& out) override
    {
        bool padding = false;
        paddingLag_ = NextPadding(format_, paddingLag_, padding);
        bool has = (frame[2] & 0x02) != 0;
        size_t start = out.size();
        out.insert(out.end(), frame, frame + size - (has && !padding ? 1 : 0));
        if (has != padding) {
            out[start + 2] ^= 0x02;
            if (padding)
                out.push_back(0);
        }
        return true;
    }

private:
    twolame_options* options_;
    StreamFormat format_;
    double paddingLag_ = 0.0;
    int channels_;
    std::vector<int16_t> converted_;
};

} // namespace

std::unique_ptr<FrameEncoder> CreateLayer2Encoder(const StreamFormat& format)
{
    twolame_options* options = twolame_init();
    if (options == nullptr)
        return nullptr;
    twolame_set_verbosity(options, 0);
    twolame_set_num_channels(options, format.channels);
    twolame_set_in_samplerate(options, format.sampleRate);
    twolame_set_out_samplerate(options, format.sampleRate);
    twolame_set_version(options, IsMpeg1SampleRate(format.sampleRate) ? TWOLAME_MPEG1 : TWOLAME_MPEG2);
    twolame_set_bitrate(options, format.bitrate);
    twolame_set_mode(options, format.channels == 1 ? TWOLAME_MONO : TWOLAME_STEREO);
    // Without padding 44.1 and 22.05 kHz streams fall short of the bitrate.
    twolame_set_padding(options, TWOLAME_PAD_ALL);
    if (twolame_init_params(options) != 0) {
        twolame_close(&options);
        return nullptr;
    }
    return std::unique_ptr<FrameEncoder>(new Layer2Encoder(options, format));
}

double AdvanceLayer2Padding(const StreamFormat& format, double lag, uint64_t frames)
{
    bool padding;
    for (; frames > 0; --frames)
        lag = NextPadding(format, lag, padding);
    return lag;
}

std::unique_ptr<FrameEncoder> CreateLayer2Segment(const StreamFormat& format, const SegmentPlan& plan)
{
    std::unique_ptr<FrameEncoder> encoder = CreateLayer2Encoder(format);
    if (encoder)
        static_cast<Layer2Encoder*>(encoder.get())->StartPaddingAt(plan.paddingLag);
    return encoder;
}

} // namespace tobrel
