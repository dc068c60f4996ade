// Encodes a sweep through Tobrel.dll for the decoder checks:
//   tobrel_probe OUT_PREFIX LAYER OUT_RATE KBPS IN_RATE CHANNELS BITS FRAMES
// writes OUT_PREFIX.wav (the input) and OUT_PREFIX.mpa (the stream). The
// sweep is known at every rate, so decoded output can be compared with it
// whatever the resampling; left at half scale, right at a quarter.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "TobrelLibrary.h"

namespace {

bool WriteFile(const std::string& path, const std::vector<uint8_t>& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

void Put(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back((uint8_t)(value >> (8 * i)));
}

std::vector<uint8_t> Wav(const std::vector<uint8_t>& pcm, int rate, int channels, int bits)
{
    std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
    Put(out, 36 + (uint32_t)pcm.size(), 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put(out, 16, 4);
    Put(out, 1, 2);
    Put(out, channels, 2);
    Put(out, rate, 4);
    Put(out, rate * channels * bits / 8, 4);
    Put(out, channels * bits / 8, 2);
    Put(out, bits, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    Put(out, (uint32_t)pcm.size(), 4);
    out.insert(out.end(), pcm.begin(), pcm.end());
    return out;
}

// A linear sweep from 100 Hz to 2500 Hz over the whole input: it has no
// period, so its position in the decoded output is unambiguous.
std::vector<uint8_t> SweepPcm(int rate, int channels, int bits, size_t frames)
{
    std::vector<uint8_t> out;
    const double kPi = 3.14159265358979323846;
    const double duration = (double)frames / rate, f0 = 100.0, f1 = 2500.0;
    for (size_t i = 0; i < frames; ++i) {
        double t = (double)i / rate;
        double v = sin(2 * kPi * (f0 * t + (f1 - f0) * t * t / (2 * duration)));
        for (int c = 0; c < channels; ++c) {
            double x = v * (c == 0 ? 0.5 : 0.25);
            AppendSample(out, x, bits);
        }
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 9) {
        fprintf(stderr, "usage: tobrel_probe OUT_PREFIX LAYER OUT_RATE KBPS IN_RATE CHANNELS BITS FRAMES\n");
        return 2;
    }
    EncodeSetup s = {atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), atoi(argv[6]), atoi(argv[7])};
    long frames = atol(argv[8]);
    if (frames < 0 || frames > 600L * 192000 || (s.channels != 1 && s.channels != 2) ||
        (s.bits != 8 && s.bits != 16 && s.bits != 24)) {
        fprintf(stderr, "tobrel_probe: bad arguments\n");
        return 2;
    }
    TobrelLibrary tobrel;
    if (!tobrel.Loaded()) {
        fprintf(stderr, "tobrel_probe: cannot load %s\n", TOBREL_DLL_PATH);
        return 1;
    }
    std::string prefix = argv[1];
    std::vector<uint8_t> pcm = SweepPcm(s.inputRate, s.channels, s.bits, (size_t)frames);
    if (!WriteFile(prefix + ".wav", Wav(pcm, s.inputRate, s.channels, s.bits))) {
        fprintf(stderr, "tobrel_probe: cannot write %s.wav\n", prefix.c_str());
        return 1;
    }
    // Blocks of an odd size, as a host's buffers may be.
    if (!tobrel.Encode(s, (prefix + ".mpa").c_str(), pcm, 4097)) {
        fprintf(stderr, "tobrel_probe: encoding failed\n");
        return 1;
    }
    return 0;
}
