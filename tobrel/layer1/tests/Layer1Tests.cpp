#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "Filterbank.h"
#include "Frame.h"
#include "FrameReader.h"
#include "Layer1Encoder.h"
#include "Psycho.h"
#include "Tables.h"

namespace {

const double kPi = 3.14159265358979323846;

using Signal = std::function<float(long n, int ch)>;

// Encodes `frames` frames of `signal`; returns each frame's bytes.
std::vector<std::vector<uint8_t>> Encode(const layer1::Config& config, const Signal& signal, int frames) {
    // One encoder handles all the frames in order, so its padding and signal history carry over
    // from frame to frame as in a real stream.
    layer1::Encoder encoder;
    EXPECT_TRUE(encoder.Init(config));
    std::vector<float> pcm(layer1::Encoder::FrameSamples() * config.channels);
    // Sized after Init, because an encoder without a valid configuration reports a maximum of 0.
    std::vector<uint8_t> out(encoder.MaxFrameBytes());
    std::vector<std::vector<uint8_t>> result;
    for (int f = 0; f < frames; ++f) {
        for (int i = 0; i < layer1::Encoder::FrameSamples(); ++i)
            for (int ch = 0; ch < config.channels; ++ch)
                pcm[i * config.channels + ch] = signal(static_cast<long>(f) * 384 + i, ch);
        const size_t n = encoder.EncodeFrame(pcm.data(), out.data());
        EXPECT_GT(n, 0u);
        EXPECT_LE(n, out.size());
        result.emplace_back(out.begin(), out.begin() + n);
    }
    return result;
}

layer1::Config MakeConfig(int rate, int kbps, int channels, bool crc) {
    layer1::Config c;
    c.sampleRate = rate;
    c.bitrateKbps = kbps;
    c.channels = channels;
    c.crc = crc;
    return c;
}

TEST(Layer1Tables, WindowMatchesTabulatedValues) {
    // Values as tabulated to nine decimals.
    const struct { int i; double c; } cases[] = {
        {0, 0.0},           {1, -0.000000477},  {16, -0.000002384}, {64, 0.000101566},
        {128, 0.000971317}, {192, 0.003134727}, {255, -0.035758972}, {256, 0.035780907},
        {257, 0.035758972}, {320, 0.003134727}, {448, 0.000101566}, {511, 0.000000477},
    };
    // The expected values are rounded to nine decimals, an error of up to 5e-10; the tolerance
    // sits just above that.
    for (const auto& c : cases) EXPECT_NEAR(layer1::AnalysisWindow(c.i), c.c, 6e-10) << "C[" << c.i << "]";
}

// Probes both sides of each table value. Neighbours differ by a factor of about 1.26, so a change
// of 0.01 % can cross only the value itself: slightly below stays at i, slightly above needs i -
// 1. Index 0 is left out of the upper probe because it has no larger neighbour.
TEST(Layer1Tables, ScalefactorIndexIsSmallestCoveringValue) {
    const float* sf = layer1::ScalefactorTable();
    // Exact equality is intended: the literals in the table must round to the same floats as the
    // formula.
    for (int i = 0; i < 63; ++i)
        EXPECT_EQ(sf[i], static_cast<float>(2.0 * std::pow(2.0, -i / 3.0))) << "scalefactor " << i;
    for (int i = 0; i < 63; ++i) {
        EXPECT_EQ(layer1::ScalefactorIndex(sf[i]), i);
        EXPECT_EQ(layer1::ScalefactorIndex(sf[i] * 0.9999f), i);
        if (i > 0) {
            EXPECT_EQ(layer1::ScalefactorIndex(sf[i] * 1.0001f), i - 1);
        }
    }
    EXPECT_EQ(layer1::ScalefactorIndex(0.0f), 62);
    EXPECT_EQ(layer1::ScalefactorIndex(1e-20f), 62);
    EXPECT_EQ(layer1::ScalefactorIndex(5.0f), 0);
}

// Runs the filterbank over `blocks` blocks of a signal; returns the energy
// per subband over the blocks after the 512-sample history has filled.
std::vector<double> SubbandEnergy(const std::function<double(long)>& x, int blocks) {
    // Window b covers input samples 32 b + 32 to 32 b + 543, so the last one ends exactly at the
    // end of the buffer.
    layer1::Filterbank fb;
    std::vector<float> in(512 + 32 * blocks);
    for (size_t n = 0; n < in.size(); ++n) in[n] = static_cast<float>(x(static_cast<long>(n)));
    std::vector<double> energy(32, 0.0);
    float s[32];
    for (int b = 0; b < blocks; ++b) {
        fb.Analyse(in.data() + 32 * b + 32, s);
        // Dropping 16 blocks leaves 184 of the 200 that the tone tests ask for, which is where
        // their divisor of 184 comes from.
        if (b < 16) continue;
        for (int k = 0; k < 32; ++k) energy[k] += static_cast<double>(s[k]) * s[k];
    }
    return energy;
}

TEST(Layer1Filterbank, FastFormsMatchTheTextbookSums) {
    // Z = C X with X newest first, Y[i] = sum of Z[i + 64 j],
    // S[k] = sum of cos((2k + 1)(i - 16) pi / 64) Y[i], in double; both
    // entry points, on full-scale noise and on a square wave that drives
    // every subband.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    // Twelve windows of 512 samples, each 32 further on, need 512 + 32 * 11 = 864 samples.
    std::vector<float> noise(512 + 32 * 11), square(noise.size());
    for (size_t n = 0; n < noise.size(); ++n) {
        noise[n] = uni(rng);
        // The sign changes every third sample, a period of 6.
        square[n] = (n / 3) % 2 ? 1.0f : -1.0f;
    }
    layer1::Filterbank fb;
    for (const auto* x : {&noise, &square}) {
        float frame[32][12];
        fb.AnalyseFrame(x->data(), frame);
        for (int t = 0; t < 12; ++t) {
            const float* history = x->data() + 32 * t;
            double y[64] = {};
            // The history is in time order while the window wants the newest sample first, hence
            // 511 - i.
            for (int i = 0; i < 512; ++i) y[i % 64] += layer1::AnalysisWindow(i) * double(history[511 - i]);
            float one[32];
            fb.Analyse(history, one);
            // The two entry points lay out their output differently: the single call is indexed by
            // subband, the frame by subband and then time.
            for (int k = 0; k < 32; ++k) {
                double s = 0.0;
                for (int i = 0; i < 64; ++i) s += std::cos((2 * k + 1) * (i - 16) * kPi / 64.0) * y[i];
                EXPECT_NEAR(one[k], s, 1e-6) << "sample " << t << " subband " << k;
                EXPECT_NEAR(frame[k][t], s, 1e-6) << "sample " << t << " subband " << k << " of the frame";
            }
        }
    }
}

// Subband k spans k / 64 to (k + 1) / 64 cycles per sample, so k + 0.5 puts the tone in the
// middle. The chosen subbands include both ends of the range and the middle pair 15 and 16.
TEST(Layer1Filterbank, SineAtSubbandCentreLandsInThatSubband) {
    for (int k : {0, 1, 2, 7, 15, 16, 30, 31}) {
        const double f = (k + 0.5) / 64.0;  // cycles per sample
        const auto e = SubbandEnergy([f](long n) { return 0.5 * std::sin(2 * kPi * f * n + 0.3); }, 200);
        const double total = std::accumulate(e.begin(), e.end(), 0.0);
        // A unit-gain bank: amplitude 0.5 gives subband samples of
        // amplitude 0.5, mean square 0.125.
        EXPECT_NEAR(e[k] / 184, 0.125, 0.125 * 0.02) << "subband " << k;
        for (int j = 0; j < 32; ++j)
            if (j != k) {
                // Compared with the tone's own subband, so the limit is a leakage ratio that does
                // not depend on the amplitude.
                EXPECT_LT(10 * std::log10(e[j] / e[k]), -90.0) << "subband " << j << " for a tone in " << k;
            }
        EXPECT_GT(e[k] / total, 0.999999);
    }
}

// The frequency 5 / 64 is the upper edge of subband 4 and the lower edge of subband 5. The limit
// for the others is relative to subband 4, so the phase must leave energy there.
TEST(Layer1Filterbank, ToneBetweenTwoSubbandsSplitsBetweenThem) {
    // At the edge between subbands 4 and 5 only those two see the tone.  (How
    // it divides depends on its phase: it is at the subbands' Nyquist rate.)
    const auto e = SubbandEnergy([](long n) { return 0.5 * std::sin(2 * kPi * 5.0 / 64.0 * n + 0.4); }, 200);
    for (int j = 0; j < 32; ++j)
        if (j != 4 && j != 5) {
            EXPECT_LT(e[j], 1e-6 * e[4]) << "subband " << j;
        }
}

// Each family has its own bitrate row, so a bitrate can be valid at one rate and not at another:
// 144 passes at 22050 Hz, 48 fails at 44100 Hz and 288 fails at 22050 Hz.
TEST(Layer1Encoder, SupportedCombinations) {
    const struct { int rate, kbps; bool ok; } cases[] = {
        {44100, 32, true},  {44100, 448, true}, {48000, 288, true}, {32000, 416, true},
        {44100, 48, false}, {48000, 0, false},  {32000, 480, false},
        {22050, 32, true},  {24000, 56, true},  {16000, 256, true}, {22050, 144, true},
        {22050, 288, false}, {24000, 64 + 1, false}, {16000, 8, false},
        {11025, 32, false}, {96000, 192, false}, {8000, 32, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(layer1::Encoder::IsSupported(c.rate, c.kbps), c.ok) << c.rate << " Hz " << c.kbps << "k";
    layer1::Encoder e;
    EXPECT_FALSE(e.Init(MakeConfig(44100, 192, 3, false)));
    EXPECT_FALSE(e.Init(MakeConfig(44100, 200, 2, false)));
    // After a refused Init the encoder must report no frame size and produce no bytes, which is
    // why a 4-byte buffer is enough below.
    EXPECT_EQ(e.MaxFrameBytes(), 0u);
    uint8_t buf[4] = {};
    float pcm[768] = {};
    EXPECT_EQ(e.EncodeFrame(pcm, buf), 0u);
}

TEST(Layer1Frames, LengthsAndPaddingGiveTheExactBitrate) {
    // N = floor(12 * bitrate / fs) slots of 4 bytes, one more when padded.
    const struct { int rate, kbps, slots; bool pads; } cases[] = {
        {44100, 192, 52, true},  {44100, 32, 8, true},    {44100, 448, 121, true},
        {44100, 256, 69, true},  {48000, 192, 48, false}, {48000, 448, 112, false},
        {32000, 32, 12, false},  {32000, 448, 168, false}, {22050, 64, 34, true},
        {22050, 256, 139, true}, {24000, 56, 28, false},  {16000, 32, 24, false},
        {16000, 256, 192, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz " + std::to_string(c.kbps) + "k");
        // Over fs / gcd(fs, 12 * bitrate mod fs) frames the slots add up exactly.
        const long num = 12L * c.kbps * 1000;
        // For 192k at 44100 Hz, num is 2304000 and the remainder 10800. The gcd is 900, so the
        // period is 49 frames, of which 12 are padded.
        long period = c.rate / std::gcd(static_cast<long>(c.rate), num % c.rate);
        // With no remainder the gcd is the rate itself and the period would be 1; four frames give
        // the no-padding check more to look at.
        if (num % c.rate == 0) period = 4;
        const auto frames = Encode(MakeConfig(c.rate, c.kbps, 2, false),
                                   [](long n, int ch) { return 0.3f * std::sin(0.05f * n + ch); },
                                   static_cast<int>(period));
        long bytes = 0;
        for (const auto& f : frames) {
            layer1test::ParsedFrame p;
            std::string why;
            ASSERT_TRUE(layer1test::ReadFrame(f.data(), f.size(), &p, &why)) << why;
            EXPECT_EQ(f.size(), static_cast<size_t>((c.slots + (p.padding ? 1 : 0)) * 4));
            if (!c.pads) {
                EXPECT_FALSE(p.padding);
            }
            bytes += static_cast<long>(f.size());
        }
        // Both sides are multiplied by the sampling frequency, so the comparison stays in
        // integers: num / 12 is the bitrate in bits per second and 384 * period the number of
        // samples.
        EXPECT_EQ(bytes * 8 * c.rate, num / 12 * 384 * period) << "average bitrate not exact";
        layer1::Encoder e;
        e.Init(MakeConfig(c.rate, c.kbps, 1, false));
        // The maximum includes the padding slot only where the rate needs one. It is asked for in
        // mono here although the frames above were stereo, since the length does not depend on the
        // channel count.
        EXPECT_EQ(e.MaxFrameBytes(), static_cast<size_t>((c.slots + (c.pads ? 1 : 0)) * 4));
    }
}

// The 147 frames are three full periods of 49; the padded count is taken over the first, the
// spacing over all of them.
TEST(Layer1Frames, PaddingIsSpreadEvenly) {
    // 44.1 kHz at 192k: 52.2449 slots per frame, so among any 49 frames
    // 12 are padded, and never two running.
    const auto frames = Encode(MakeConfig(44100, 192, 1, false), [](long, int) { return 0.0f; }, 147);
    int padded = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        // 212 bytes are 53 slots, one more than the unpadded 52.
        const bool pad = frames[i].size() == 212;
        if (i < 49) padded += pad;
        if (i > 0 && pad) {
            EXPECT_NE(frames[i - 1].size(), 212u) << "frame " << i;
        }
    }
    EXPECT_EQ(padded, 12);
}

TEST(Layer1Frames, HeaderFields) {
    const struct { int rate, kbps, channels; bool crc; bool lsf; int rateCode, bitrateIndex, mode; } cases[] = {
        {44100, 192, 2, false, false, 0, 6, 0}, {48000, 448, 1, true, false, 1, 14, 3},
        {32000, 32, 2, true, false, 2, 1, 0},   {22050, 64, 2, false, true, 0, 4, 0},
        {24000, 256, 1, false, true, 1, 14, 3}, {16000, 48, 2, true, true, 2, 2, 0},
        // Plain stereo's allocation alone would not fit: joint stereo, bound 4.
        {44100, 32, 2, true, false, 0, 1, 1},   {48000, 32, 2, false, false, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz " + std::to_string(c.kbps) + "k");
        const auto frames = Encode(MakeConfig(c.rate, c.kbps, c.channels, c.crc),
                                   [](long n, int) { return 0.2f * std::sin(0.01f * n); }, 3);
        for (const auto& f : frames) {
            EXPECT_EQ(f[0], 0xFF);
            EXPECT_EQ(f[1] >> 4, 0xF);
            layer1test::ParsedFrame p;
            std::string why;
            ASSERT_TRUE(layer1test::ReadFrame(f.data(), f.size(), &p, &why)) << why;
            EXPECT_EQ(p.lsf, c.lsf);
            EXPECT_EQ(p.layerBits, 3);
            EXPECT_EQ(p.crcPresent, c.crc);
            EXPECT_EQ(p.sampleRateCode, c.rateCode);
            EXPECT_EQ(p.bitrateIndex, c.bitrateIndex);
            // At 48 kHz and 32k a frame holds 8 slots or 256 bits, but the header and a plain
            // stereo allocation take 32 + 256 = 288, so mode 1 is expected. At 44.1 kHz even a
            // padded frame has 288 bits against 304 with the CRC.
            EXPECT_EQ(p.mode, c.mode);
            EXPECT_EQ(f[3] & 0x3F, 0) << "mode extension 0 (bound 4), copyright, original, emphasis";
            EXPECT_EQ(f[2] & 1, 0) << "private bit";
            EXPECT_LE(p.bitsUsed, f.size() * 8);
            // The allocation uses the frame: less than one step of 12 bits left.
            EXPECT_GT(p.bitsUsed + 30, f.size() * 8);
        }
    }
}

TEST(Layer1Frames, Crc) {
    // The generator with start value 0xFFFF: the catalogued check value of
    // "123456789" is 0xAEE7.
    uint16_t crc = 0xFFFF;
    // The bytes are fed as 8-bit values, each call continuing from the previous result.
    for (const char* p = "123456789"; *p; ++p) crc = layer1::CrcUpdate(crc, static_cast<uint8_t>(*p), 8);
    EXPECT_EQ(crc, 0xAEE7);

    for (int channels : {1, 2}) {
        const auto frames = Encode(MakeConfig(48000, 256, channels, true),
                                   [](long n, int ch) { return 0.4f * std::sin(0.02f * n * (ch + 1)); }, 4);
        for (const auto& f : frames) {
            layer1test::ParsedFrame p;
            std::string why;
            ASSERT_TRUE(layer1test::ReadFrame(f.data(), f.size(), &p, &why)) << why;
            EXPECT_EQ(p.storedCrc, p.computedCrc);
            // Flipping an allocation bit must break it.
            auto bad = f;
            // Byte 6 is the first after the 4-byte header and the CRC word; 0x10 is the lowest bit
            // of the allocation of subband 0 in the first channel.
            bad[6] ^= 0x10;
            layer1test::ParsedFrame q;
            // The changed allocation shifts the scalefactors and samples behind it, so the reader
            // may reject the frame before the checksums can be compared. That outcome is accepted
            // too.
            if (layer1test::ReadFrame(bad.data(), bad.size(), &q, &why)) {
                EXPECT_NE(q.storedCrc, q.computedCrc);
            }
        }
    }
}

// Reference subband samples of frame `f` straight from the filterbank,
// with the encoder's alignment: sample t of frame f ends at input 384 f + 32 t + 31.
void ReferenceSubbands(const std::vector<float>& x, int f, float out[12][32]) {
    layer1::Filterbank fb;
    std::vector<float> window(512);
    for (int t = 0; t < 12; ++t) {
        // Twelve steps of 32 make 384, so the last sample of one frame and the first of the next
        // are also 32 apart.
        const long newest = 384L * f + 32 * t + 31;
        for (int m = 0; m < 512; ++m) {
            const long n = newest - 511 + m;
            // Input before the start counts as silence: the first window of frame 0 runs from
            // sample -480 to 31.
            window[m] = n >= 0 && n < static_cast<long>(x.size()) ? x[n] : 0.0f;
        }
        fb.Analyse(window.data(), out[t]);
    }
}

// Each signal is encoded at a low, a middle and the highest bitrate. Besides parsing and checksum,
// each coded sample must lie within half a quantiser step of the unquantised one, which fails if
// the scalefactor is too small or the time alignment is off.
TEST(Layer1Frames, StreamsStayValidAndQuantiseWithinHalfAStep) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    std::vector<float> noise(384 * 12);
    for (auto& v : noise) v = uni(rng);
    const struct { const char* name; Signal signal; } signals[] = {
        {"silence", [](long, int) { return 0.0f; }},
        {"full-scale square", [](long n, int) { return (n / 50) % 2 ? 1.0f : -1.0f; }},
        {"full-scale noise", [&noise](long n, int) { return noise[n % noise.size()]; }},
        {"positive DC", [](long, int) { return 1.0f; }},
        {"near silence", [](long n, int) { return n % 2 ? 1e-7f : -1e-7f; }},
        {"clipped sine", [](long n, int) { return 2.0f * std::sin(0.1f * n); }},
    };
    for (const auto& s : signals) {
        for (int kbps : {32, 192, 448}) {
            SCOPED_TRACE(std::string(s.name) + " " + std::to_string(kbps) + "k");
            const int frames = 10;
            const auto encoded = Encode(MakeConfig(32000, kbps, 1, true), s.signal, frames);
            std::vector<float> x(384 * frames);
            // The reference is clipped to -1..1, so the sine of amplitude 2 passes only if the
            // encoder clips its input in the same way.
            for (size_t n = 0; n < x.size(); ++n)
                x[n] = std::max(-1.0f, std::min(1.0f, s.signal(static_cast<long>(n), 0)));
            for (int f = 0; f < frames; ++f) {
                layer1test::ParsedFrame p;
                std::string why;
                ASSERT_TRUE(layer1test::ReadFrame(encoded[f].data(), encoded[f].size(), &p, &why))
                    << "frame " << f << ": " << why;
                EXPECT_EQ(p.storedCrc, p.computedCrc);
                float ref[12][32];
                ReferenceSubbands(x, f, ref);
                for (int sb = 0; sb < 32; ++sb) {
                    const int a = p.allocation[0][sb];
                    // A subband without bits carries no samples, so its error has no bound to
                    // check.
                    if (!a) continue;
                    const double scf = 2.0 * std::pow(2.0, -p.scalefactor[0][sb] / 3.0);
                    // With n bits there are 2^n - 1 levels across -scf to scf, so half a step is
                    // scf / (2^n - 1): a third of the scalefactor for 2 bits. The small allowances
                    // in the check cover float rounding.
                    const double halfStep = scf / ((1 << (a + 1)) - 1);
                    for (int t = 0; t < 12; ++t)
                        ASSERT_LE(std::fabs(p.value[0][t][sb] - ref[t][sb]), halfStep * 1.0001 + 1e-7)
                            << "frame " << f << " subband " << sb << " sample " << t;
                }
            }
            if (std::string(s.name) == "silence")
                for (const auto& f : encoded) {
                    layer1test::ParsedFrame p;
                    std::string why;
                    // The result is not tested because the loop above has already parsed these
                    // same frames successfully.
                    layer1test::ReadFrame(f.data(), f.size(), &p, &why);
                    for (int sb = 0; sb < 32; ++sb) {
                        if (p.allocation[0][sb]) {
                            EXPECT_EQ(p.scalefactor[0][sb], 62);
                        }
                        // Exact zero is possible since the number of levels is odd and the middle
                        // code dequantises to 0 without rounding.
                        for (int t = 0; t < 12; ++t) EXPECT_EQ(p.value[0][t][sb], 0.0);
                    }
                }
        }
    }
}

TEST(Layer1Psycho, BitsFollowTheTone) {
    // A 1 kHz tone at 44.1 kHz sits in subband 1; with noise far below it,
    // subband 1 gets the finest quantiser (at least 9 bits, 56 dB) and the
    // top subbands, under the threshold in quiet, nothing.
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 1e-4f);
    // The noise is drawn on each call, so the signal is not a pure function of n. That works
    // because Encode asks for each sample once.
    const auto frames = Encode(MakeConfig(44100, 128, 1, false),
                               [&](long n, int) { return 0.5f * std::sin(2 * kPi * 1000.0 / 44100 * n) + g(rng); }, 8);
    // The first two frames are skipped because their windows reach back before the input: the
    // first window of frame 1 starts at sample -96, that of frame 2 at 288.
    for (size_t i = 2; i < frames.size(); ++i) {
        layer1test::ParsedFrame p;
        std::string why;
        ASSERT_TRUE(layer1test::ReadFrame(frames[i].data(), frames[i].size(), &p, &why)) << why;
        for (int sb = 0; sb < 32; ++sb)
            if (sb != 1) {
                EXPECT_LE(p.allocation[0][sb], p.allocation[0][1]) << "subband " << sb;
            }
        // Code 8 stands for 9 bits per sample.
        EXPECT_GE(p.allocation[0][1], 8);
        // Subbands are about 689 Hz wide at this rate, so subband 28 starts near 19.3 kHz.
        for (int sb = 28; sb < 32; ++sb) EXPECT_EQ(p.allocation[0][sb], 0) << "subband " << sb;
    }
}

// Subbands are 750 Hz wide at 48 kHz, so 3000 Hz falls on the lower edge of subband 4. The tone's
// energy can show up next door, which is why subbands 3 to 5 are exempt from the comparison.
TEST(Layer1Psycho, MaskedSubbandsHaveLowerSmr) {
    layer1::PsychoModel model;
    model.Init(48000, 96);
    std::vector<float> x(512);
    for (int n = 0; n < 512; ++n) x[n] = 0.5f * std::sin(2 * kPi * 3000.0 / 48000 * n);
    float scf[32], smr[32];
    // All subbands but the tone's get the smallest scalefactor, as a silent subband would.
    for (int sb = 0; sb < 32; ++sb) scf[sb] = layer1::ScalefactorTable()[62];
    scf[4] = 0.5f;  // 3 kHz is in subband 4 at 48 kHz
    model.Compute(x.data(), scf, smr);
    EXPECT_GT(smr[4], 20.0f);
    for (int sb = 0; sb < 32; ++sb)
        if (sb < 3 || sb > 5) {
            EXPECT_LT(smr[sb], smr[4] - 20.0f) << "subband " << sb;
        }
    std::vector<float> silence(512, 0.0f);
    // The tone's scalefactor has to be put back to the smallest one, or the silent frame would be
    // paired with a level it does not have.
    scf[4] = layer1::ScalefactorTable()[62];
    model.Compute(silence.data(), scf, smr);
    // A negative ratio means the signal lies below the masking threshold, as silence must in each
    // subband, even on a model that has just processed a tone.
    for (int sb = 0; sb < 32; ++sb) EXPECT_LT(smr[sb], 0.0f) << "subband " << sb;
}

}  // namespace
