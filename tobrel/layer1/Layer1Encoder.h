// MPEG-1 and MPEG-2 low sampling frequency Layer I encoder core.
//
// Usage: Init() once, then EncodeFrame() for every 384 sample frames of
// interleaved float PCM; each call writes one whole frame.  At the end of
// the input, feed zero samples so that at least DelaySamples() more sample
// frames have been encoded (pad the last frame with zeros as well): a
// decoder's output then lags the input by exactly DelaySamples() samples
// and nothing is cut off.
//
// Not thread-safe per instance; separate instances are independent.  No
// memory is allocated after Init().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace layer1 {

struct Config {
    int sampleRate = 44100;  // 48000, 44100, 32000; 24000, 22050, 16000
    int bitrateKbps = 192;   // see IsSupported()
    int channels = 2;        // 1: single channel, 2: stereo (joint stereo at
                             // 32 kbit/s and 44.1 or 48 kHz, where nothing else fits)
    bool crc = false;        // CRC-16 protection of header and allocation
};

class Encoder {
public:
    Encoder();
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // 48000/44100/32000 Hz: 32, 64, 96, ... 448 kbit/s (steps of 32).
    // 24000/22050/16000 Hz: 32, 48, 56, 64, 80, 96, 112, 128, 144, 160,
    // 176, 192, 224, 256 kbit/s.  Any bitrate works with 1 or 2 channels.
    static bool IsSupported(int sampleRate, int bitrateKbps);

    // False (and the encoder unusable) for an unsupported configuration.
    // May be called again to start a new stream.
    bool Init(const Config& config);

    static constexpr int FrameSamples() { return 384; }

    // Makes the next frame number `frame` of the stream for the padding
    // rule, so that an encoder started part way into a stream (after Init)
    // gives its frames the sizes they have there.
    void StartAtFrame(uint64_t frame);

    // Bytes of the longest frame of this configuration (a padded one).
    size_t MaxFrameBytes() const;

    // Encodes FrameSamples() sample frames (FrameSamples() * channels
    // floats, nominally in [-1, 1]; larger values are clipped) into `out`,
    // which must hold MaxFrameBytes().  Returns the bytes written, 0 if not
    // initialised.  Padding follows the standard's rule, so the average
    // bitrate is exact at 44.1 and 22.05 kHz.
    size_t EncodeFrame(const float* interleaved, uint8_t* out);

    // Analysis plus synthesis filterbank delay, in samples per channel.
    static constexpr int DelaySamples() { return 481; }

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace layer1
