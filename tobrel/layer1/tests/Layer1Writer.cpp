// Test and benchmark driver for the Layer I core.
//   layer1_writer signal sine|mix RATE KBPS CHANNELS CRC SECONDS OUT.mp1 REF.f32
//     encodes a generated signal and writes it as 32-bit float PCM too;
//   layer1_writer encode IN.s16 RATE KBPS CHANNELS OUT.mp1
//     encodes raw 16-bit little-endian PCM and prints the seconds spent
//     encoding.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Layer1Encoder.h"

namespace {

const double kPi = 3.14159265358979323846;

// 1 kHz at -6 dBFS, or a few tones over pink noise (each channel its own).
std::vector<float> MakeSignal(const std::string& kind, int rate, int channels, double seconds) {
    // Frames here are samples per channel, so the fraction is cut off: 0.5 s at 44100 Hz gives
    // 22050 frames, and twice as many interleaved floats in stereo.
    const long frames = static_cast<long>(seconds * rate);
    std::vector<float> pcm(frames * channels);
    if (kind == "sine") {
        for (long n = 0; n < frames; ++n)
            for (int ch = 0; ch < channels; ++ch)
                pcm[n * channels + ch] = static_cast<float>(0.5 * std::sin(2 * kPi * 1000.0 * n / rate));
        return pcm;
    }
    // Any kind other than "sine" ends up here, since the name is not checked.
    const double tones[][2] = {{220.0, 0.15}, {1375.0, 0.1}, {3150.0, 0.05}, {6300.0, 0.03}, {9800.0, 0.01}};
    for (int ch = 0; ch < channels; ++ch) {
        // A fixed seed per channel (1234, then 1235) repeats the same noise on each run with the
        // same standard library, and keeps the channels' noise different.
        std::mt19937 rng(1234 + ch);
        std::normal_distribution<double> g(0.0, 1.0);
        double b0 = 0, b1 = 0, b2 = 0;
        for (long n = 0; n < frames; ++n) {
            const double w = g(rng);
            // Three one-pole low-pass filters with different corner frequencies, fed by the same
            // white noise, add up to roughly the falling slope of pink noise. Their state must
            // carry over from sample to sample.
            b0 = 0.99765 * b0 + w * 0.0990460;
            b1 = 0.96300 * b1 + w * 0.2965164;
            b2 = 0.57000 * b2 + w * 1.0526913;
            double v = 0.03 * (b0 + b1 + b2 + w * 0.1848);
            // The channel number is added as a phase in radians, so the tones of channel 1 run one
            // radian ahead of channel 0.
            for (const auto& t : tones) v += t[1] * std::sin(2 * kPi * t[0] * n / rate + ch);
            pcm[n * channels + ch] = static_cast<float>(v);
        }
    }
    return pcm;
}

// Encodes everything, then enough zeros that the decoder gives it all back.
bool EncodeAll(const std::vector<float>& pcm, const layer1::Config& config, const char* path, double* seconds) {
    layer1::Encoder encoder;
    if (!encoder.Init(config)) return false;
    const int fs = layer1::Encoder::FrameSamples();
    const long frames = static_cast<long>(pcm.size()) / config.channels;
    // The loop below rounds this up to whole blocks. With 384 samples a block, 1000 frames and a
    // delay of 100, it encodes at 0, 384 and 768; the last block holds 232 real frames and 152 of
    // zeros.
    const long total = frames + layer1::Encoder::DelaySamples();
    std::vector<float> block(fs * config.channels);
    std::vector<uint8_t> out(encoder.MaxFrameBytes());
    std::vector<uint8_t> stream;
    // One block more than the division gives covers the rounding up, so the appends need not
    // reallocate inside the timed loop.
    stream.reserve(static_cast<size_t>((total / fs + 1) * out.size()));
    const auto start = std::chrono::steady_clock::now();
    for (long pos = 0; pos < total; pos += fs) {
        const float* src = pcm.data() + pos * config.channels;
        if (pos + fs <= frames) {
            // The argument is evaluated before the insert runs, so the block is already encoded
            // into out when its bytes are copied; the return value is their count.
            stream.insert(stream.end(), out.begin(), out.begin() + encoder.EncodeFrame(src, out.data()));
            continue;
        }
        // Cleared each time, or a second padded block would repeat the tail of the input.
        std::fill(block.begin(), block.end(), 0.0f);
        // Past the end of the input the difference would be negative and turn into a huge size,
        // hence the test.
        if (pos < frames) std::memcpy(block.data(), src, (frames - pos) * config.channels * sizeof(float));
        stream.insert(stream.end(), out.begin(), out.begin() + encoder.EncodeFrame(block.data(), out.data()));
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    const bool ok = std::fwrite(stream.data(), 1, stream.size(), f) == stream.size();
    // Closing comes first so that it happens even after a short write; a failed flush counts as
    // failure too.
    return std::fclose(f) == 0 && ok;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: layer1_writer signal sine|mix RATE KBPS CHANNELS CRC SECONDS OUT.mp1 REF.f32\n"
                 "       layer1_writer encode IN.s16 RATE KBPS CHANNELS OUT.mp1\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    layer1::Config config;
    double seconds = 0.0;
    // The count includes the program name and the command.
    if (command == "signal" && argc == 10) {
        config.sampleRate = std::atoi(argv[3]);
        config.bitrateKbps = std::atoi(argv[4]);
        config.channels = std::atoi(argv[5]);
        config.crc = std::atoi(argv[6]) != 0;
        const auto pcm = MakeSignal(argv[2], config.sampleRate, config.channels, std::atof(argv[7]));
        if (!EncodeAll(pcm, config, argv[8], &seconds)) return 1;
        // The reference is the signal without the zeros added for the delay.
        FILE* f = std::fopen(argv[9], "wb");
        if (!f) return 1;
        const bool ok = std::fwrite(pcm.data(), sizeof(float), pcm.size(), f) == pcm.size();
        return std::fclose(f) == 0 && ok ? 0 : 1;
    }
    if (command == "encode" && argc == 7) {
        config.sampleRate = std::atoi(argv[3]);
        config.bitrateKbps = std::atoi(argv[4]);
        config.channels = std::atoi(argv[5]);
        FILE* f = std::fopen(argv[2], "rb");
        if (!f) return 1;
        std::fseek(f, 0, SEEK_END);
        const long bytes = std::ftell(f);
        std::fseek(f, 0, SEEK_SET);
        // An odd last byte is dropped, and a failed ftell (-1) gives an empty input.
        std::vector<int16_t> raw(bytes > 0 ? static_cast<size_t>(bytes) / 2 : 0);
        const size_t got = std::fread(raw.data(), sizeof(int16_t), raw.size(), f);
        std::fclose(f);
        std::vector<float> pcm(got);
        // Maps -32768 to -1.0 and 32767 to just under 1.0.
        for (size_t i = 0; i < got; ++i) pcm[i] = raw[i] * (1.0f / 32768.0f);
        if (!EncodeAll(pcm, config, argv[6], &seconds)) return 1;
        std::printf("%.4f\n", seconds);
        return 0;
    }
    return Usage();
}
