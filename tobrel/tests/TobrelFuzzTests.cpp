// Random settings and random blocks from fixed seeds. Every draw is either
// refused by entry 7, leaving no file, or encoded into a clean stream whose
// headers carry the settings; a stream does not depend on how its input was
// cut into blocks. Full size with RUVEX_STRESS=1.
#include <gtest/gtest.h>

#include <windows.h>

#include <limits.h>

#include <string>
#include <vector>

#include "FrameWalk.h"
#include "Stress.h"
#include "TobrelLibrary.h"

namespace {

// The standard's bitrate rows, [MPEG-1][layer - 1], written out here apart
// from the encoder's own table.
const int kRows[2][3][14] = {
    {{32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
    {{32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}}};

bool IsMpeg1(int rate) { return rate == 48000 || rate == 44100 || rate == 32000; }
bool IsLow(int rate) { return rate == 24000 || rate == 22050; }

bool InRow(int layer, int rate, int bitrate)
{
    if (layer < 1 || layer > 3 || !(IsMpeg1(rate) || IsLow(rate)))
        return false;
    for (int b : kRows[IsMpeg1(rate)][layer - 1])
        if (b == bitrate)
            return true;
    return false;
}

// What docs/encoder-interface.md promises to accept.
bool Accepted(const EncodeSetup& s)
{
    return s.inputRate >= 8000 && s.inputRate <= 192000 && (s.channels == 1 || s.channels == 2) &&
           (s.bits == 8 || s.bits == 16 || s.bits == 24) && InRow(s.layer, s.outputRate, s.bitrate);
}

int CodedChannels(const EncodeSetup& s)
{
    if (s.layer == 2 && IsMpeg1(s.outputRate)) {
        if (s.bitrate == 32 || s.bitrate == 48 || s.bitrate == 56 || s.bitrate == 80)
            return 1;
        if (s.bitrate >= 224)
            return 2;
    }
    return s.channels;
}

std::string Describe(int draw, const EncodeSetup& s)
{
    return "draw " + std::to_string(draw) + ": layer " + std::to_string(s.layer) + ", output " +
           std::to_string(s.outputRate) + " Hz, " + std::to_string(s.bitrate) + " kbit/s, input " +
           std::to_string(s.inputRate) + " Hz, " + std::to_string(s.channels) + " channels, " +
           std::to_string(s.bits) + " bits";
}

// Values inside each entry's range, and around and outside it; garbage
// (any 32-bit value) comes on top.
const int kInputRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000, 192000};
const int kBadInputRates[] = {7999, 192001, 0, -44100, 1, INT_MAX, INT_MIN};
const int kBits[] = {8, 16, 24};
const int kBadBits[] = {0, 1, 7, 12, 20, 32, -16, INT_MIN};
const int kChannels[] = {1, 2};
const int kBadChannels[] = {0, 3, 6, -1, INT_MAX};
const int kOutputRates[] = {48000, 44100, 32000, 24000, 22050};
const int kBadOutputRates[] = {16000, 12000, 11025, 8000, 96000, 0, -1, 44101};
const int kLayers[] = {1, 2, 3};
const int kBadLayers[] = {0, 4, -1, 255, INT_MIN};
const int kBadBitrates[] = {0, -128, 1, 7, 33, 450, 448000, INT_MAX};

template <size_t N, size_t M> int Draw(Rng& rng, int validPercent, const int (&valid)[N], const int (&bad)[M])
{
    if (rng.Chance(validPercent))
        return rng.Pick(valid);
    return rng.Chance(70) ? rng.Pick(bad) : (int)rng.Next();
}

EncodeSetup DrawSetup(Rng& rng, int validPercent)
{
    EncodeSetup s;
    s.inputRate = Draw(rng, validPercent, kInputRates, kBadInputRates);
    s.bits = Draw(rng, validPercent, kBits, kBadBits);
    s.channels = Draw(rng, validPercent, kChannels, kBadChannels);
    s.outputRate = Draw(rng, validPercent, kOutputRates, kBadOutputRates);
    s.layer = Draw(rng, validPercent, kLayers, kBadLayers);
    bool rowExists = s.layer >= 1 && s.layer <= 3 && (IsMpeg1(s.outputRate) || IsLow(s.outputRate));
    if (rowExists && rng.Chance(validPercent)) {
        s.bitrate = rng.Pick(kRows[IsMpeg1(s.outputRate)][s.layer - 1]);
        return s;
    }
    // Another row's value is as hostile as a value of no row.
    int row = rng.Below(6);
    s.bitrate = rng.Chance(50) ? kRows[row / 3][row % 3][rng.Below(14)] : rng.Chance(70) ? rng.Pick(kBadBitrates)
                                                                                      : (int)rng.Next();
    return s;
}

class TobrelFuzzTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tobrel.Loaded()) << "cannot load " << TOBREL_DLL_PATH;
        folder = MakeScratchFolder("tobrel-fuzz-");
        ASSERT_FALSE(folder.empty());
        path = folder + "\\draw.mpa";
    }
    void TearDown() override
    {
        DeleteFileA(path.c_str());
        RemoveDirectoryA(folder.c_str());
    }

    // After a refusal: no file, and the other entries refuse as well.
    void CheckRefused(StressTally& tally, const std::string& what)
    {
        if (FileExists(path)) {
            ADD_FAILURE() << what << ": a refused Open left a file";
            ++tally.leaks;
            DeleteFileA(path.c_str());
        }
        if (tobrel.Write("\0\0\0\0\0\0", 6) != 0 || tobrel.Close() != 0) {
            ADD_FAILURE() << what << ": Write or Close succeeded without an open file";
            ++tally.mismatches;
        }
    }

    TobrelLibrary tobrel;
    std::string folder, path;
};

// A tenth of a second of input for each accepted draw: the frames walk,
// every header carries the layer, rate, bitrate and channel mode, and the
// frames hold at least all of the input.
TEST_F(TobrelFuzzTest, HostileSettingsAreRefusedOrEncodedCleanly)
{
    StressReport report("tobrel-settings");
    StressTally& tally = report.tally();
    const int draws = StressScaled(400, 4000);
    int handlesBefore = ProcessHandleCount();
    int accepted = 0;
    Rng rng(20240611);
    for (int draw = 0; draw < draws; ++draw) {
        EncodeSetup s = DrawSetup(rng, 80);
        std::string what = Describe(draw, s);
        report.SetContext(what);
        ++tally.count;
        tobrel.Configure(s);
        bool opened = tobrel.Open(path.c_str()) != 0;
        if (opened != Accepted(s)) {
            ADD_FAILURE() << what << ": Open " << (opened ? "accepted" : "refused") << " it";
            ++tally.mismatches;
        }
        if (!opened) {
            CheckRefused(tally, what);
            continue;
        }
        ++accepted;
        size_t frames = (size_t)s.inputRate / 10;
        std::vector<uint8_t> pcm = TonePcm(s.inputRate, s.channels, s.bits, frames);
        bool wrote = tobrel.Write(pcm.data(), (int)pcm.size()) == 1;
        bool closed = tobrel.Close() == 1;
        std::vector<FrameHeader> headers = WalkFrames(ReadWholeFile(path));
        DeleteFileA(path.c_str());
        if (!wrote || !closed || headers.empty()) {
            ADD_FAILURE() << what << ": Write " << wrote << ", Close " << closed << ", " << headers.size()
                          << " frames";
            ++tally.mismatches;
            continue;
        }
        const int channels = CodedChannels(s);
        // lame's tag frame may need a higher bitrate than the stream's.
        const size_t firstAudio = s.layer == 3 ? 1 : 0;
        bool fieldsRight = headers.size() > firstAudio;
        for (size_t i = 0; i < headers.size() && fieldsRight; ++i) {
            const FrameHeader& h = headers[i];
            fieldsRight = h.layer == s.layer && h.sampleRate == s.outputRate && h.mpeg1 == IsMpeg1(s.outputRate) &&
                          (i < firstAudio || h.bitrate == s.bitrate) && (h.mode == 3) == (channels == 1);
        }
        double held = (double)(headers.size() - firstAudio) * SamplesPerFrame(headers[0]);
        double needed = (double)frames * s.outputRate / s.inputRate;
        if (!fieldsRight || held < needed) {
            ADD_FAILURE() << what << ": headers right " << fieldsRight << ", frames hold " << held
                          << " samples of " << needed;
            ++tally.mismatches;
        }
    }
    printf("%d of %d draws accepted\n", accepted, draws);
    EXPECT_GT(accepted, draws / 10) << "the draws hardly reach the encoders";
    int handlesAfter = ProcessHandleCount();
    if (handlesAfter > handlesBefore + 4) {
        ADD_FAILURE() << "handles grew from " << handlesBefore << " to " << handlesAfter;
        tally.leaks += handlesAfter - handlesBefore;
    }
}

// The next block length: empty, one byte, around a sample frame, small,
// medium, large, or all that is left.
size_t BlockLength(Rng& rng, size_t frameBytes, size_t left)
{
    int kind = rng.Below(100);
    size_t n;
    if (kind < 8)
        n = 0;
    else if (kind < 18)
        n = 1;
    else if (kind < 28)
        n = rng.Chance(50) ? frameBytes + 1 : frameBytes - 1;
    else if (kind < 48)
        n = 2 + rng.Below(63);
    else if (kind < 88)
        n = 65 + rng.Below(5000);
    else if (kind < 98)
        n = 5001 + rng.Below(100000);
    else
        n = left;
    return n < left ? n : left;
}

// The same random input, written whole and then cut into random blocks, with
// refused blocks (a null address, a negative length) in between: the same
// bytes come out. Hostile settings are among the draws and must be refused.
TEST_F(TobrelFuzzTest, AnySplitOfTheInputGivesTheSameStream)
{
    StressReport report("tobrel-splits");
    StressTally& tally = report.tally();
    const int draws = StressScaled(100, 1000);
    const int splits = 2;
    Rng rng(7031);
    for (int draw = 0; draw < draws; ++draw) {
        EncodeSetup s = DrawSetup(rng, 97);
        std::string what = Describe(draw, s);
        report.SetContext(what);
        ++tally.count;
        tobrel.Configure(s);
        if (tobrel.Open(path.c_str()) == 0) {
            if (Accepted(s)) {
                ADD_FAILURE() << what << ": refused";
                ++tally.mismatches;
            }
            CheckRefused(tally, what);
            continue;
        }
        if (!Accepted(s)) {
            ADD_FAILURE() << what << ": accepted";
            ++tally.mismatches;
            tobrel.Close();
            DeleteFileA(path.c_str());
            continue;
        }
        // Lengths from nothing to a third of a second, one draw in ten of
        // three seconds, with a partial sample frame at the end at times.
        const size_t frameBytes = (size_t)(s.bits / 8) * s.channels;
        size_t frames;
        switch (rng.Below(10)) {
        case 0: frames = 0; break;
        case 1: frames = 1 + rng.Below(2000); break;
        case 2: frames = (size_t)s.inputRate * 3; break;
        default: frames = 1 + rng.Below(s.inputRate / 3); break;
        }
        std::vector<uint8_t> pcm(frames * frameBytes + rng.Below((int)frameBytes));
        for (uint8_t& b : pcm)
            b = (uint8_t)rng.Next();

        bool ok = tobrel.Write(pcm.data(), (int)pcm.size()) == 1;
        ok = tobrel.Close() == 1 && ok;
        std::vector<uint8_t> whole = ReadWholeFile(path);
        if (!ok || WalkFrames(whole).empty()) {
            ADD_FAILURE() << what << ": the whole input did not encode into a clean stream";
            ++tally.mismatches;
            continue;
        }
        for (int split = 0; split < splits; ++split) {
            tobrel.Configure(s);
            ok = tobrel.Open(path.c_str()) != 0;
            int writes = 0;
            for (size_t at = 0; ok && at < pcm.size();) {
                if (rng.Chance(3)) {
                    ok = tobrel.Write(nullptr, 1 + rng.Below(4096)) == 0 && tobrel.Write(pcm.data() + at, -1) == 0;
                    continue;
                }
                size_t n = BlockLength(rng, frameBytes, pcm.size() - at);
                ok = tobrel.Write(n == 0 && rng.Chance(50) ? nullptr : pcm.data() + at, (int)n) == 1;
                at += n;
                ++writes;
            }
            ok = tobrel.Close() == 1 && ok;
            if (!ok || ReadWholeFile(path) != whole) {
                ADD_FAILURE() << what << ", split " << split << " into " << writes << " blocks of "
                              << pcm.size() << " bytes: " << (ok ? "another stream" : "an entry failed");
                ++tally.mismatches;
            }
        }
        DeleteFileA(path.c_str());
    }
}

} // namespace
