// Tobrel.dll driven through its ordinals, as the plug-in drives it.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "FrameWalk.h"
#include "Stress.h"
#include "TobrelLibrary.h"

namespace {

const EncodeSetup kStereo192 = {2, 44100, 192, 44100, 2, 16};

class TobrelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tobrel.Loaded()) << "cannot load " << TOBREL_DLL_PATH;
        folder = MakeScratchFolder("tobrel-tests-");
        ASSERT_FALSE(folder.empty());
        ASSERT_NE(GetCurrentDirectoryA(MAX_PATH, previous), 0u);
    }
    void TearDown() override
    {
        SetCurrentDirectoryA(previous);
        for (const std::string& path : made)
            DeleteFileA(path.c_str());
        for (auto dir = madeFolders.rbegin(); dir != madeFolders.rend(); ++dir)
            RemoveDirectoryA(dir->c_str());
        RemoveDirectoryA(folder.c_str());
    }
    std::string PathFor(const std::string& name)
    {
        std::string path = folder + "\\" + name;
        made.push_back(path);
        return path;
    }

    std::string FolderFor(const std::string& name)
    {
        std::string path = folder + "\\" + name;
        CreateDirectoryA(path.c_str(), nullptr);
        madeFolders.push_back(path);
        return path;
    }

    // Opens "relative.mp2" with the folder "open" current, then makes the
    // folder "later", which holds another file of that name, current for
    // `rest`; that file must stay as it was. Returns the opened file's path.
    std::string OpenRelativeThenMove(const EncodeSetup& setup, const std::function<void()>& rest)
    {
        const char* const name = "relative.mp2";
        const std::string openFolder = FolderFor("open"), laterFolder = FolderFor("later");
        const std::string opened = openFolder + "\\" + name, other = laterFolder + "\\" + name;
        made.push_back(opened);
        made.push_back(other);
        const std::string otherBytes = "not ours";
        HANDLE h = CreateFileA(other.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        EXPECT_TRUE(h != INVALID_HANDLE_VALUE && WriteFile(h, otherBytes.data(), (DWORD)otherBytes.size(), &written, nullptr));
        CloseHandle(h);

        EXPECT_TRUE(SetCurrentDirectoryA(openFolder.c_str()));
        tobrel.Configure(setup);
        int opening = tobrel.Open(name);
        EXPECT_TRUE(SetCurrentDirectoryA(laterFolder.c_str()));
        if (opening != 0)
            rest();
        SetCurrentDirectoryA(previous);
        EXPECT_NE(opening, 0);
        std::vector<uint8_t> left = ReadWholeFile(other);
        EXPECT_EQ(std::string(left.begin(), left.end()), otherBytes) << "the later folder's file was changed or removed";
        return opened;
    }

    // Runs `command` with its output into a file; false when it has not
    // ended within `limitMs` (it is ended then).
    bool RunChild(std::string command, DWORD limitMs, std::string& printed, DWORD& code)
    {
        std::string report = folder + "\\child-output.txt";
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE out = CreateFileA(report.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
        if (out == INVALID_HANDLE_VALUE)
            return false;
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = si.hStdError = out;
        PROCESS_INFORMATION pi = {};
        BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
        CloseHandle(out);
        if (!started)
            return false;
        DWORD waited = WaitForSingleObject(pi.hProcess, limitMs);
        if (waited != WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, 99);
            WaitForSingleObject(pi.hProcess, INFINITE);
        }
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        std::vector<uint8_t> text = ReadWholeFile(report);
        printed.assign(text.begin(), text.end());
        DeleteFileA(report.c_str());
        return waited == WAIT_OBJECT_0;
    }

    TobrelLibrary tobrel;
    std::string folder;
    char previous[MAX_PATH];
    std::vector<std::string> made, madeFolders;
};

// Entry 7 checks the whole set and creates nothing when it refuses.
TEST_F(TobrelTest, OpenRefusesBadCombinationsAndLeavesNoFile)
{
    struct Case {
        const char* what;
        EncodeSetup setup;
    };
    const Case cases[] = {
        {"Layer I bitrate of Layer II", {1, 44100, 48, 44100, 2, 16}},
        {"Layer I above the row", {1, 48000, 480, 48000, 2, 16}},
        {"Layer II bitrate of Layer III", {2, 44100, 40, 44100, 2, 16}},
        {"Layer III bitrate of Layer I", {3, 48000, 384, 48000, 2, 16}},
        {"Layer III 320 at a low rate", {3, 22050, 320, 22050, 2, 16}},
        {"Layer II 192 at a low rate", {2, 24000, 192, 24000, 1, 16}},
        {"Layer I 8 at a low rate", {1, 22050, 8, 22050, 1, 16}},
        {"free format", {2, 44100, 0, 44100, 2, 16}},
        {"negative bitrate", {3, 44100, -128, 44100, 2, 16}},
        {"output 16 kHz", {2, 16000, 64, 16000, 1, 16}},
        {"output 11025 Hz", {3, 11025, 32, 11025, 1, 16}},
        {"output 96 kHz", {3, 96000, 128, 48000, 2, 16}},
        {"output 0 Hz", {3, 0, 128, 44100, 2, 16}},
        {"layer 0", {0, 44100, 128, 44100, 2, 16}},
        {"layer 4", {4, 44100, 128, 44100, 2, 16}},
        {"input rate below 8000", {3, 44100, 128, 7999, 2, 16}},
        {"input rate above 192000", {3, 44100, 128, 192001, 2, 16}},
        {"0 channels", {3, 44100, 128, 44100, 0, 16}},
        {"3 channels", {3, 44100, 128, 44100, 3, 16}},
        {"12 bits", {3, 44100, 128, 44100, 2, 12}},
        {"32 bits", {3, 44100, 128, 44100, 2, 32}},
        {"0 bits", {3, 44100, 128, 44100, 2, 0}},
    };
    std::string path = PathFor("refused.mp3");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tobrel.Configure(c.setup);
        EXPECT_EQ(tobrel.Open(path.c_str()), 0);
        EXPECT_FALSE(FileExists(path));
        EXPECT_EQ(tobrel.Write("\0\0\0\0", 4), 0);
        EXPECT_EQ(tobrel.Close(), 0);
    }
}

TEST_F(TobrelTest, OpenRefusesPathsItCannotCreate)
{
    std::string missingFolder = folder + "\\no such folder\\out.mp2";
    std::string longPath = folder + "\\" + std::string(300, 'a') + ".mp2";
    std::string existingFolder = PathFor("a folder");
    ASSERT_TRUE(CreateDirectoryA(existingFolder.c_str(), nullptr));
    const struct {
        const char* what;
        const char* path;
    } cases[] = {
        {"folder does not exist", missingFolder.c_str()},
        {"longer than MAX_PATH", longPath.c_str()},
        {"an existing folder", existingFolder.c_str()},
        {"empty", ""},
        {"a device", "NUL"},
        {"null", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tobrel.Configure(kStereo192);
        EXPECT_EQ(tobrel.Open(c.path), 0);
        EXPECT_EQ(tobrel.Close(), 0);
    }
    EXPECT_FALSE(FileExists(missingFolder));
    RemoveDirectoryA(existingFolder.c_str());
}

TEST_F(TobrelTest, EntriesOutsideAnOpenFileFailAndTheEncoderIsReusable)
{
    std::string first = PathFor("first.mp2"), second = PathFor("second.mp2");
    std::vector<uint8_t> pcm = TonePcm(44100, 2, 16, 4410);
    EXPECT_EQ(tobrel.Write(pcm.data(), (int)pcm.size()), 0);
    EXPECT_EQ(tobrel.Close(), 0);

    tobrel.Configure(kStereo192);
    ASSERT_NE(tobrel.Open(first.c_str()), 0);
    // A second file while one is open is refused and not created.
    EXPECT_EQ(tobrel.Open(second.c_str()), 0);
    EXPECT_FALSE(FileExists(second));
    // Bad blocks are refused and cost nothing of what the file holds.
    EXPECT_EQ(tobrel.Write(pcm.data(), -1), 0);
    EXPECT_EQ(tobrel.Write(nullptr, (int)pcm.size()), 0);
    EXPECT_EQ(tobrel.Write(pcm.data(), (int)pcm.size()), 1);
    EXPECT_EQ(tobrel.Write(nullptr, 1), 0);
    EXPECT_EQ(tobrel.Write(nullptr, 0), 1);
    EXPECT_EQ(tobrel.Close(), 1);
    EXPECT_EQ(tobrel.Close(), 0);
    EXPECT_EQ(tobrel.Write(pcm.data(), (int)pcm.size()), 0);

    std::string clean = PathFor("clean.mp2");
    ASSERT_TRUE(tobrel.Encode(kStereo192, clean.c_str(), pcm));
    EXPECT_EQ(ReadWholeFile(clean), ReadWholeFile(first)) << "a refused block changed the stream";

    ASSERT_TRUE(tobrel.Encode({3, 48000, 128, 44100, 2, 16}, second.c_str(), pcm));
    EXPECT_FALSE(WalkFrames(ReadWholeFile(second)).empty());
    EXPECT_FALSE(WalkFrames(ReadWholeFile(first)).empty());
}

// A relative output path names the folder current at Open. Close looks for
// the file there, and a run that does not complete removes it there: a file
// of the same name in the folder current later is never touched.
TEST_F(TobrelTest, RelativePathCompletedInTheFolderCurrentAtOpen)
{
    std::vector<uint8_t> pcm = TonePcm(44100, 2, 16, 4410);
    int wrote = -1, closed = -1;
    std::string opened = OpenRelativeThenMove(kStereo192, [&] {
        wrote = tobrel.Write(pcm.data(), (int)pcm.size());
        closed = tobrel.Close();
    });
    EXPECT_EQ(wrote, 1);
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(WalkFrames(ReadWholeFile(opened)).empty());
}

// The library unloaded in the middle of a run removes the unfinished file.
TEST_F(TobrelTest, RelativePathUnfinishedRemovedFromTheFolderCurrentAtOpen)
{
    std::vector<uint8_t> pcm = TonePcm(44100, 2, 16, 44100);
    std::string opened = OpenRelativeThenMove(kStereo192, [&] {
        EXPECT_EQ(tobrel.Write(pcm.data(), (int)pcm.size()), 1);
        tobrel.Unload();
    });
    EXPECT_FALSE(FileExists(opened));
}

// A helper program built beside this test executable.
static std::string BesideThisTest(const char* name)
{
    char exe[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string path(exe, length);
    return path.substr(0, path.find_last_of('\\') + 1) + name;
}

// A process that ends in the middle of a run, as a recorder's host may:
// nothing is freed or removed then, and the file holds every whole frame
// that reached the system, up to the last one; when no entry was running,
// that is every frame encoded so far.
TEST_F(TobrelTest, ProcessExitKeepsTheWholeFramesWritten)
{
    std::string child = BesideThisTest("tobrel_exit_child.exe");
    const struct {
        const char* mode;
        const char* segments; // TOBREL_SEGMENTS
        double seconds; // at least this much audio is in whole frames
    } cases[] = {
        // Three seconds written, less the encoder's delay of under a frame.
        {"idle", "off", 3.0 - 1152.0 / 44100},
        // What sat in the 64 KB buffer when the writer was cut off is lost.
        {"writing", "off", 3.0},
        // Cut off inside entry 8 with the workers busy: no hang, and what
        // the file has is whole frames.
        {"writing", nullptr, 0.0},
        // In segments the file has every segment finished by then and all
        // before it: twenty seconds are two whole segments and part of a
        // third, which waits for the rest of its input.
        {"segments", nullptr, 2 * 256 * 1152.0 / 44100},
        // At Layer III a finished segment's last frame waits for the next
        // one's handed-over main data; cut off, the file still ends in whole
        // frames (and a blank tag frame first).
        {"segments3", nullptr, 2 * 256 * 1152.0 / 44100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.segments ? " serial" : " in segments"));
        // The child inherits it.
        SetEnvironmentVariableA("TOBREL_SEGMENTS", c.segments);
        std::string output = PathFor(std::string("exit-") + c.mode + ".mp2");
        std::string command = "\"" + child + "\" " + c.mode + " \"" + output + "\"";
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
        DWORD waited = WaitForSingleObject(pi.hProcess, 30000);
        if (waited != WAIT_OBJECT_0)
            TerminateProcess(pi.hProcess, 99);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        ASSERT_EQ(waited, (DWORD)WAIT_OBJECT_0) << "the child did not end";
        EXPECT_EQ(code, 7u) << "the child did not reach ExitProcess, or its exit failed";

        SetEnvironmentVariableA("TOBREL_SEGMENTS", nullptr);
        std::vector<uint8_t> data = ReadWholeFile(output);
        ASSERT_TRUE(FileExists(output)) << "the file was removed";
        if (data.empty() && c.seconds == 0.0)
            continue;
        std::vector<FrameHeader> frames = WalkWholeFrames(data);
        ASSERT_FALSE(frames.empty()) << data.size() << " bytes that are no cut-off stream";
        // In frames: seconds computed two ways differ in the last bit on x87.
        EXPECT_GE((double)frames.size(), c.seconds * 44100 / 1152 - 1e-6) << data.size() << " bytes";
    }
}

// A host's process that runs out of memory in the middle of a run, as a
// recorder's may after hours: every byte of address space and heap gone,
// and the host goes on writing. The encoder's workers make a fresh encoder
// instance for every segment; a shortage must fail the calls (Open, Write
// or Close report it), never end the process, and the next run, with
// memory back, works.
TEST_F(TobrelTest, MemoryShortageFailsCallsNotTheProcess)
{
    StressReport report("tobrel-memory-short");
    StressTally& tally = report.tally();
    std::string child = BesideThisTest("tobrel_shortage_child.exe");
    struct Case {
        int layer;
        int secondsBefore; // written before the memory goes; 0: before Open
    };
    std::vector<Case> cases = {{1, 10}, {2, 10}, {3, 10}, {2, 0}, {3, 0}, {3, 1}};
    // At full size, more points of the run: inside the first segment, at
    // joins, well into it.
    Rng rng(19);
    for (int round = 1; round < StressScaled(1, 10); ++round)
        for (int layer = 1; layer <= 3; ++layer)
            cases.push_back({layer, 1 + rng.Below(30)});
    for (const Case& c : cases) {
        std::string what = "layer " + std::to_string(c.layer) + ", memory gone " +
                           (c.secondsBefore ? "after " + std::to_string(c.secondsBefore) + " s" : "before Open");
        SCOPED_TRACE(what);
        report.SetContext(what);
        ++tally.count;
        std::string output = PathFor("short" + std::to_string(c.layer) + "-" + std::to_string(c.secondsBefore) +
                                     ".mpa");
        made.push_back(output + ".after");
        std::string printed;
        DWORD code = 0;
        bool ended = RunChild("\"" + child + "\" " + std::to_string(c.layer) + " " + std::to_string(c.secondsBefore) +
                                  " \"" + output + "\"",
                              120000, printed, code);
        if (!ended || code != 0) {
            ADD_FAILURE() << (ended ? "the child's process died, exit code " + std::to_string(code)
                                    : std::string("the child did not end")) << ":\n" << printed;
            InterlockedIncrement(ended ? &tally.crashes : &tally.hangs);
            continue;
        }
        unsigned long heldMb = 0;
        int open = -1, taken = -1, writes = -1, close = -2, again = -1;
        size_t at = printed.find("RESULT ");
        bool read = at != std::string::npos && sscanf(printed.c_str() + at, "RESULT %lu %d %d %d %d %d", &heldMb,
                                                      &open, &taken, &writes, &close, &again) == 6;
        printf("%s: %s", what.c_str(), read ? printed.c_str() + at : printed.c_str());
        // What was written before the shortage went through; the shortage
        // was real; a run that completed is a clean stream (one that did not
        // may leave its file: Wine needs heap memory to delete a file by its
        // name); the next run, with the memory back, works.
        bool right = read && heldMb > 1024 && (c.secondsBefore == 0 || (open == 1 && taken >= c.secondsBefore)) &&
                     (close != 1 || !WalkFrames(ReadWholeFile(output)).empty()) && again == 1 &&
                     !WalkFrames(ReadWholeFile(output + ".after")).empty();
        if (!right) {
            ADD_FAILURE() << "unexpected results:\n" << printed;
            ++tally.mismatches;
        }
        DeleteFileA(output.c_str());
        DeleteFileA((output + ".after").c_str());
    }
}

// Every bitrate of every row, mono and stereo input: the stream carries
// the chosen layer, rate and bitrate in every frame, the channel mode the
// standard allows, and the exact average bitrate.
class EveryCombination : public TobrelTest, public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(EveryCombination, FramesCarryLayerRateBitrateAndMode)
{
    const int layer = std::get<0>(GetParam()), rate = std::get<1>(GetParam());
    const bool mpeg1 = rate >= 32000;
    static const int kRows[2][3][14] = {
        {{32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
        {{32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}}};
    std::string path = PathFor("combination.mpa");
    for (int bitrate : kRows[mpeg1][layer - 1]) {
        for (int channels = 1; channels <= 2; ++channels) {
            SCOPED_TRACE("bitrate " + std::to_string(bitrate) + ", channels " + std::to_string(channels));
            std::vector<uint8_t> pcm = TonePcm(rate, channels, 16, rate / 2);
            ASSERT_TRUE(tobrel.Encode({layer, rate, bitrate, rate, channels, 16}, path.c_str(), pcm));
            std::vector<uint8_t> data = ReadWholeFile(path);
            std::vector<FrameHeader> frames = WalkFrames(data);
            ASSERT_GE(frames.size(), 2u);

            int codedChannels = channels;
            if (layer == 2 && mpeg1 && (bitrate == 32 || bitrate == 48 || bitrate == 56 || bitrate == 80))
                codedChannels = 1;
            if (layer == 2 && mpeg1 && bitrate >= 224)
                codedChannels = 2;
            // lame's tag frame may need a higher bitrate than the stream's.
            size_t firstAudio = layer == 3 ? 1 : 0;
            size_t audioBytes = 0;
            for (size_t i = 0; i < frames.size(); ++i) {
                const FrameHeader& h = frames[i];
                ASSERT_EQ(h.mpeg1, mpeg1);
                ASSERT_EQ(h.layer, layer);
                ASSERT_EQ(h.sampleRate, rate);
                if (codedChannels == 1)
                    ASSERT_EQ(h.mode, 3);
                else
                    ASSERT_TRUE(h.mode == 0 || h.mode == 1) << "mode " << h.mode;
                if (i >= firstAudio) {
                    ASSERT_EQ(h.bitrate, bitrate);
                    audioBytes += h.length;
                }
            }
            // Padding keeps the average at the nominal rate within one slot.
            double seconds = (double)(frames.size() - firstAudio) * SamplesPerFrame(frames[0]) / rate;
            double exactBytes = seconds * bitrate * 1000 / 8;
            EXPECT_NEAR((double)audioBytes, exactBytes, layer == 1 ? 4.0 : 1.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(TobrelRows, EveryCombination,
                         ::testing::Combine(::testing::Values(1, 2, 3),
                                            ::testing::Values(48000, 44100, 32000, 24000, 22050)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
                             return "Layer" + std::to_string(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// Levels that 8-, 16- and 24-bit samples all hold exactly must give the same
// stream: a wrong sign, offset or byte order in one format shows up here.
TEST_F(TobrelTest, EightSixteenAndTwentyFourBitInputEncodeAlike)
{
    const size_t kFrames = 22050;
    std::vector<uint8_t> pcm8, pcm16, pcm24;
    for (size_t i = 0; i < kFrames; ++i) {
        for (int c = 0; c < 2; ++c) {
            // Steps of 1/128 of full scale, sawtooth on the left and a
            // different one on the right, reaching both ends of the range.
            int level = (int)((i * (c ? 3 : 5)) % 256) - 128;
            pcm8.push_back((uint8_t)(level + 128));
            int16_t s16 = (int16_t)(level * 256);
            pcm16.push_back((uint8_t)s16);
            pcm16.push_back((uint8_t)(s16 >> 8));
            int32_t s24 = level * 65536;
            pcm24.push_back((uint8_t)s24);
            pcm24.push_back((uint8_t)(s24 >> 8));
            pcm24.push_back((uint8_t)(s24 >> 16));
        }
    }
    for (int layer = 1; layer <= 3; ++layer) {
        SCOPED_TRACE("layer " + std::to_string(layer));
        std::string p8 = PathFor("in8.mpa"), p16 = PathFor("in16.mpa"), p24 = PathFor("in24.mpa");
        ASSERT_TRUE(tobrel.Encode({layer, 44100, 128, 44100, 2, 8}, p8.c_str(), pcm8));
        ASSERT_TRUE(tobrel.Encode({layer, 44100, 128, 44100, 2, 16}, p16.c_str(), pcm16));
        ASSERT_TRUE(tobrel.Encode({layer, 44100, 128, 44100, 2, 24}, p24.c_str(), pcm24));
        std::vector<uint8_t> d16 = ReadWholeFile(p16);
        ASSERT_GT(d16.size(), 5000u);
        EXPECT_TRUE(ReadWholeFile(p8) == d16);
        EXPECT_TRUE(ReadWholeFile(p24) == d16);
    }
}

// A block may end inside a sample frame, and empty blocks change nothing:
// any split of the same input gives the same stream.
TEST_F(TobrelTest, BlocksSplitInsideSampleFramesGiveTheSameStream)
{
    const struct {
        EncodeSetup setup;
    } cases[] = {
        {{2, 48000, 256, 48000, 2, 24}},
        {{3, 44100, 128, 44100, 1, 8}},
        {{1, 32000, 192, 32000, 2, 16}},
        {{3, 22050, 64, 44100, 2, 24}},
    };
    for (const auto& c : cases) {
        const EncodeSetup& s = c.setup;
        SCOPED_TRACE("layer " + std::to_string(s.layer) + ", " + std::to_string(s.bits) + " bits, " +
                     std::to_string(s.channels) + " channels");
        std::vector<uint8_t> pcm = TonePcm(s.inputRate, s.channels, s.bits, (size_t)s.inputRate / 3);
        std::string whole = PathFor("whole.mpa"), split = PathFor("split.mpa");
        ASSERT_TRUE(tobrel.Encode(s, whole.c_str(), pcm));

        tobrel.Configure(s);
        ASSERT_NE(tobrel.Open(split.c_str()), 0);
        const size_t kSizes[] = {1, 0, 5, 2, 7, 0, 1151, 3, 4099};
        size_t at = 0;
        for (size_t k = 0; at < pcm.size(); ++k) {
            size_t n = kSizes[k % (sizeof kSizes / sizeof kSizes[0])];
            if (n > pcm.size() - at)
                n = pcm.size() - at;
            ASSERT_EQ(tobrel.Write(pcm.data() + at, (int)n), 1);
            at += n;
        }
        ASSERT_EQ(tobrel.Close(), 1);
        std::vector<uint8_t> expected = ReadWholeFile(whole);
        ASSERT_FALSE(expected.empty());
        EXPECT_TRUE(ReadWholeFile(split) == expected);
    }
}

// The resampler's output may fill its room exactly, and then have nothing
// more for the rest of that block: that is no error, and no block is refused.
TEST_F(TobrelTest, ResampledInputInRandomBlocksIsAllTaken)
{
    const EncodeSetup s = {2, 32000, 192, 192000, 2, 16};
    std::vector<uint8_t> pcm = TonePcm(s.inputRate, s.channels, s.bits, (size_t)s.inputRate * 20);
    std::string path = PathFor("random-blocks.mp2");
    tobrel.Configure(s);
    ASSERT_NE(tobrel.Open(path.c_str()), 0);
    uint32_t seed = 12345;
    int writes = 0;
    for (size_t at = 0; at < pcm.size(); ++writes) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 8) % 20000;
        if (n > pcm.size() - at)
            n = pcm.size() - at;
        ASSERT_EQ(tobrel.Write(pcm.data() + at, (int)n), 1) << "write " << writes << " at byte " << at;
        at += n;
    }
    EXPECT_EQ(tobrel.Close(), 1);
    EXPECT_GE(WalkFrames(ReadWholeFile(path)).size(), 20u * 32000 / 1152);
}

// A trailing partial sample frame is dropped; input that never completes
// a sample frame still gives a valid, if silent, stream.
TEST_F(TobrelTest, InputShorterThanOneSampleFrameStillCloses)
{
    for (int layer = 1; layer <= 3; ++layer) {
        SCOPED_TRACE("layer " + std::to_string(layer));
        std::string path = PathFor("tiny.mpa");
        std::vector<uint8_t> pcm = {1, 2, 3, 4, 5};
        ASSERT_TRUE(tobrel.Encode({layer, 48000, 128, 48000, 2, 24}, path.c_str(), pcm));
        EXPECT_FALSE(WalkFrames(ReadWholeFile(path)).empty());
    }
}

// Run by the tobrel_write_failure test with a small file size limit: every
// write past it fails with "file too large". The failed file is removed,
// by a relative path from the folder current at Open.
TEST_F(TobrelTest, WriteFailureRemovesTheFile)
{
    if (getenv("TOBREL_TEST_FILE_LIMIT") == nullptr)
        GTEST_SKIP() << "needs a file size limit, see tobrel_write_failure";
    const EncodeSetup setup = {2, 48000, 384, 48000, 2, 16};
    std::vector<uint8_t> pcm = TonePcm(48000, 2, 16, 48000);
    // 384 kbit/s for 30 s is 1.4 MB, well past the limit. In segments the
    // failure shows once the segment is written, which may be as many
    // segments later as wait for workers (up to 18 of 6 s): 200 s go past
    // that, so entry 8 must have refused by then.
    const char* segments = getenv("TOBREL_SEGMENTS");
    const int seconds = segments != nullptr && strcmp(segments, "off") == 0 ? 30 : 200;
    auto writePastTheLimit = [&] {
        int refused = 0;
        for (int second = 0; second < seconds; ++second)
            refused += tobrel.Write(pcm.data(), (int)pcm.size()) == 0;
        EXPECT_GT(refused, 0);
        EXPECT_EQ(tobrel.Close(), 0);
    };
    {
        SCOPED_TRACE("full path");
        std::string path = PathFor("too-large.mp2");
        tobrel.Configure(setup);
        ASSERT_NE(tobrel.Open(path.c_str()), 0);
        writePastTheLimit();
        EXPECT_FALSE(FileExists(path));
    }
    {
        SCOPED_TRACE("relative path, current folder changed after Open");
        EXPECT_FALSE(FileExists(OpenRelativeThenMove(setup, writePastTheLimit)));
    }
}

// Run by tobrel_ansi_path under a Chinese locale, where Wine's ANSI code
// page is 936: the ANSI path reaches the file system as the same name.
TEST_F(TobrelTest, AnsiPathInCodePage936)
{
    if (GetACP() != 936)
        GTEST_SKIP() << "ANSI code page is " << GetACP() << ", not 936";
    // "编码测试.mp3" in GBK.
    const char name[] = "\xB1\xE0\xC2\xEB\xB2\xE2\xCA\xD4.mp3";
    std::string path = PathFor(name);
    std::vector<uint8_t> pcm = TonePcm(44100, 2, 16, 44100);
    ASSERT_TRUE(tobrel.Encode({3, 44100, 128, 44100, 2, 16}, path.c_str(), pcm));

    wchar_t wideFolder[MAX_PATH];
    ASSERT_GT(MultiByteToWideChar(CP_ACP, 0, folder.c_str(), -1, wideFolder, MAX_PATH), 0);
    std::wstring wide = std::wstring(wideFolder) + L"\\\x7F16\x7801\x6D4B\x8BD5.mp3";
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_GT(GetFileSize(h, nullptr), 10000u);
    CloseHandle(h);
}

TEST(TobrelModule, HasVersionInformationForADll)
{
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(TOBREL_DLL_PATH, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(TOBREL_DLL_PATH, 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", (void**)&fixed, &length));
    EXPECT_EQ(fixed->dwFileType, (DWORD)VFT_DLL);
    DWORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", (void**)&translation, &length));
    ASSERT_GE(length, 4u);
    char key[64];
    snprintf(key, sizeof key, "\\StringFileInfo\\%04x%04x\\OriginalFilename", LOWORD(*translation),
             HIWORD(*translation));
    char* name = nullptr;
    ASSERT_TRUE(VerQueryValueA(info.data(), key, (void**)&name, &length));
    EXPECT_STREQ(name, "Tobrel.dll");
}

} // namespace
