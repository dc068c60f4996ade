// A run encoded in segments on worker threads: the stream depends only on
// the input and the settings, never on the thread count or the block split,
// and at Layers I and II it is the serial stream's, byte for byte.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "FrameWalk.h"
#include "TobrelLibrary.h"

namespace {

// A segment is 256 frames of 1152 samples (768 of Layer I's 384).
const size_t kSegment = 256 * 1152;

enum Signal { kAttackOnJoin, kSilence, kChirp, kTones };

// Interleaved PCM of `frames` sample frames.
std::vector<uint8_t> MakePcm(Signal signal, int rate, int channels, int bits, size_t frames)
{
    std::vector<uint8_t> out;
    const double kPi = 3.14159265358979323846;
    uint32_t noise = 12345;
    for (size_t i = 0; i < frames; ++i) {
        double t = (double)i / rate, v = 0;
        switch (signal) {
        case kAttackOnJoin: {
            // Quiet, then a loud burst that starts on the first sample of a
            // segment, and another half a frame before the next join.
            size_t burst1 = kSegment, burst2 = 2 * kSegment - 576;
            bool loud = (i >= burst1 && i < burst1 + 4000) || (i >= burst2 && i < burst2 + 4000);
            noise = noise * 1664525u + 1013904223u;
            double n = ((int32_t)noise >> 8) / 8388608.0;
            v = loud ? 0.9 * n : 0.01 * sin(2 * kPi * 220 * t);
            break;
        }
        case kSilence: v = 0; break;
        case kChirp: {
            double duration = (double)frames / rate, f0 = 40, f1 = rate * 0.45;
            v = 0.7 * sin(2 * kPi * (f0 * t + (f1 - f0) * t * t / (2 * duration)));
            break;
        }
        case kTones: v = 0.4 * sin(2 * kPi * 440 * t) + 0.3 * sin(2 * kPi * 3150 * t); break;
        }
        for (int c = 0; c < channels; ++c) {
            double x = c == 0 ? v : -0.8 * v;
            AppendSample(out, x, bits);
        }
    }
    return out;
}

int ThreadCount()
{
    int n = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        n += entry.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snapshot);
    return n;
}

class TobrelSegmentsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tobrel.Loaded()) << "cannot load " << TOBREL_DLL_PATH;
        folder = MakeScratchFolder("tobrel-segments-");
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override
    {
        SetEnvironmentVariableA("TOBREL_THREADS", nullptr);
        SetEnvironmentVariableA("TOBREL_SEGMENTS", nullptr);
        DeleteFileA(Path().c_str());
        RemoveDirectoryA(folder.c_str());
    }
    std::string Path() const { return folder + "\\out.mpa"; }

    // The stream from `pcm` with these variables, in blocks drawn from
    // `seed` (0: one block).
    std::vector<uint8_t> Run(const EncodeSetup& s, const std::vector<uint8_t>& pcm, const char* threads,
                             const char* segments, uint32_t seed)
    {
        SetEnvironmentVariableA("TOBREL_THREADS", threads);
        SetEnvironmentVariableA("TOBREL_SEGMENTS", segments);
        tobrel.Configure(s);
        if (!tobrel.Open(Path().c_str()))
            return {};
        bool ok = true;
        for (size_t at = 0; at < pcm.size();) {
            seed = seed * 1103515245u + 12345u;
            size_t n = seed == 0 ? pcm.size() : (seed >> 8) % 300000;
            if (n > pcm.size() - at)
                n = pcm.size() - at;
            ok = tobrel.Write(pcm.data() + at, (int)n) == 1 && ok;
            at += n;
        }
        ok = tobrel.Close() == 1 && ok;
        return ok ? ReadWholeFile(Path()) : std::vector<uint8_t>();
    }

    TobrelLibrary tobrel;
    std::string folder;
};

struct Case {
    const char* name;
    EncodeSetup setup;
    Signal signal;
    double segments;  // input length in segments, at the output rate
};

const Case kCases[] = {
    {"attack on a join, layer II", {2, 44100, 192, 44100, 2, 16}, kAttackOnJoin, 2.5},
    {"attack on a join, layer I", {1, 44100, 192, 44100, 2, 16}, kAttackOnJoin, 2.5},
    {"silence, layer II", {2, 48000, 160, 48000, 2, 16}, kSilence, 2.2},
    {"chirp, layer II, 24 bits resampled", {2, 44100, 256, 48000, 2, 24}, kChirp, 3.1},
    {"chirp, layer I, 8 bits", {1, 32000, 128, 32000, 1, 8}, kChirp, 2.7},
    {"mono at 22.05 kHz, layer II", {2, 22050, 64, 22050, 1, 16}, kTones, 2.4},
    {"mono at 22.05 kHz, layer I", {1, 22050, 96, 22050, 1, 16}, kTones, 2.4},
    {"stereo input to mono, 32 kHz, layer II", {2, 32000, 56, 32000, 2, 16}, kTones, 2.0},
    // Exactly one and two segments: the last segment holds only the tail.
    {"two segments exactly, layer II", {2, 44100, 192, 44100, 2, 16}, kTones, 2.0},
    {"one segment exactly, layer I", {1, 48000, 256, 48000, 2, 16}, kTones, 1.0},
    // Layer III is not the serial stream across a join (see
    // segments-check.py), but the same bytes for any threads and blocks.
    {"attack on a join, layer III", {3, 44100, 128, 44100, 2, 16}, kAttackOnJoin, 2.5},
    {"mono at 22.05 kHz, layer III, 8 bits resampled", {3, 22050, 64, 32000, 1, 8}, kTones, 2.3},
    {"shorter than a segment, layer III", {3, 48000, 192, 48000, 2, 24}, kChirp, 0.6},
    // The reservoir handed over at a join: at most 9 bytes in frames of 26,
    // and at 320 kbit/s, where lame allows the smallest reservoir.
    {"the smallest frames, layer III", {3, 22050, 8, 22050, 1, 16}, kAttackOnJoin, 2.2},
    {"the largest bitrate, layer III", {3, 48000, 320, 48000, 2, 16}, kAttackOnJoin, 2.2},
};

// Serial (TOBREL_SEGMENTS=off), then one thread, two and the default, each
// in random blocks: at Layers I and II the serial bytes every time, at
// Layer III the same bytes as one thread in one block, and as many frames
// as serial (the serial bytes when there is only one segment).
TEST_F(TobrelSegmentsTest, AnyThreadCountAndBlockSplitGiveOneStream)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const EncodeSetup& s = c.setup;
        size_t frames = (size_t)(c.segments * kSegment * s.inputRate / s.outputRate);
        std::vector<uint8_t> pcm = MakePcm(c.signal, s.inputRate, s.channels, s.bits, frames);
        std::vector<uint8_t> serial = Run(s, pcm, nullptr, "off", 0);
        ASSERT_FALSE(serial.empty());
        ASSERT_FALSE(WalkWholeFrames(serial).empty()) << "the serial stream is no run of whole frames";
        std::vector<uint8_t> reference = serial;
        if (s.layer == 3 && c.segments > 1) {
            reference = Run(s, pcm, "1", nullptr, 0);
            EXPECT_EQ(WalkFrames(reference).size(), WalkFrames(serial).size());
            EXPECT_FALSE(reference == serial) << "no segments were used";
        }
        // Counts that differ from the default (one per processor, at most
        // 16) and from each other, then the default: on two processors a
        // row of 2 would only repeat it.
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        const int byDefault = info.dwNumberOfProcessors < 16 ? (int)info.dwNumberOfProcessors : 16;
        const struct {
            int threads; // 0: the default
            uint32_t seed;
        } runs[] = {{1, 0}, {2, 7}, {0, 99}, {3, 4242}};
        for (const auto& r : runs) {
            int threads = r.threads == byDefault ? byDefault + 3 : r.threads;
            std::string count = std::to_string(threads);
            SCOPED_TRACE("TOBREL_THREADS=" + (threads ? count : "(default: " + std::to_string(byDefault) + ")") +
                         ", seed " + std::to_string(r.seed));
            std::vector<uint8_t> segmented = Run(s, pcm, threads ? count.c_str() : nullptr, nullptr, r.seed);
            ASSERT_EQ(segmented.size(), reference.size());
            EXPECT_TRUE(segmented == reference);
        }
    }
}

// FreeLibrary while the workers are busy: the library goes with its
// threads and the unfinished file, and loads again for a new run.
TEST_F(TobrelSegmentsTest, UnloadWithARunOpenEndsTheWorkersAndRemovesTheFile)
{
    const EncodeSetup s = {2, 44100, 192, 44100, 2, 16};
    std::vector<uint8_t> pcm = MakePcm(kTones, 44100, 2, 16, 6 * kSegment);
    for (const char* threads : {"2", (const char*)nullptr}) {
        SCOPED_TRACE(threads ? threads : "default threads");
        int before = ThreadCount();
        {
            TobrelLibrary loaded;
            ASSERT_TRUE(loaded.Loaded());
            SetEnvironmentVariableA("TOBREL_THREADS", threads);
            loaded.Configure(s);
            ASSERT_NE(loaded.Open(Path().c_str()), 0);
            ASSERT_EQ(loaded.Write(pcm.data(), (int)pcm.size()), 1);
            EXPECT_GT(ThreadCount(), before) << "no worker threads";
            // Unloads here (the fixture holds its own reference too: drop it).
            tobrel.Unload();
        }
        EXPECT_EQ(GetModuleHandleA("Tobrel.dll"), nullptr) << "the library stayed loaded";
        EXPECT_FALSE(FileExists(Path())) << "the unfinished file stayed";
        EXPECT_EQ(ThreadCount(), before) << "threads outlived the library";

        TobrelLibrary again;
        ASSERT_TRUE(again.Loaded());
        EXPECT_TRUE(again.Encode(s, Path().c_str(), pcm, 100000));
        EXPECT_EQ(ThreadCount(), before) << "threads outlived the run";
        again.Unload();
    }
}

// The default is one worker per processor of the process's affinity mask
// (taskset, a parent's SetProcessAffinityMask), up to 16; TOBREL_THREADS
// may have spaces and tabs around its number, and anything else that is not
// a number from 1 to 64 leaves the default. Each row is a child started
// under its mask.
TEST_F(TobrelSegmentsTest, WorkersFollowTheAffinityMaskAndTheVariable)
{
    DWORD_PTR process = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    // The processors the rows may pick: every other one, so that a mask
    // need not be contiguous.
    std::vector<DWORD_PTR> bits;
    for (DWORD_PTR bit = 1; bit != 0; bit <<= 1)
        if (process & bit)
            bits.push_back(bit);
    auto mask = [&](size_t processors) {
        const size_t step = bits.size() >= 2 * processors ? 2 : 1;
        DWORD_PTR m = 0;
        for (size_t n = 0; n < processors; ++n)
            m |= bits[n * step];
        return m;
    };
    const int all = bits.size() < 16 ? (int)bits.size() : 16;
    const struct {
        size_t processors; // 0: the parent's mask
        const char* threads;
        int workers;       // 0: all the parent's processors, up to 16
    } rows[] = {
        {0, nullptr, 0},   {2, nullptr, 2},  {3, nullptr, 3},    {1, nullptr, 1},
        {2, "4 ", 4},      {2, " 4", 4},     {2, "\t5\t ", 5},  {2, "1", 1},
        {2, "64", 64},     {2, "four", 2},   {2, "0", 2},        {2, "65", 2},
        {2, "4x", 2},      {2, "4 4", 2},    {2, "+4", 2},       {2, " ", 2},
        {3, "", 3},
    };
    char self[MAX_PATH];
    ASSERT_NE(GetModuleFileNameA(nullptr, self, MAX_PATH), 0u);
    for (const auto& row : rows) {
        if (row.processors > bits.size())
            continue;
        const int expected = row.workers ? row.workers : all;
        SCOPED_TRACE(std::string("processors ") + (row.processors ? std::to_string(row.processors) : "all") +
                     ", TOBREL_THREADS=" + (row.threads ? "\"" + std::string(row.threads) + "\"" : "(unset)"));
        SetEnvironmentVariableA("TOBREL_THREADS", row.threads);
        std::string report = folder + "\\workers.txt";
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE out = CreateFileA(report.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(out, INVALID_HANDLE_VALUE);
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = si.hStdError = out;
        PROCESS_INFORMATION pi = {};
        std::string command = "\"" + std::string(self) + "\" --print-workers";
        BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                      nullptr, &si, &pi);
        CloseHandle(out);
        ASSERT_TRUE(started);
        bool masked = row.processors == 0 || SetProcessAffinityMask(pi.hProcess, mask(row.processors));
        if (masked)
            ResumeThread(pi.hThread);
        else
            TerminateProcess(pi.hProcess, 1);
        DWORD waited = WaitForSingleObject(pi.hProcess, 60000);
        if (waited != WAIT_OBJECT_0)
            TerminateProcess(pi.hProcess, 99);
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 1;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        std::vector<uint8_t> text = ReadWholeFile(report);
        DeleteFileA(report.c_str());
        std::string printed(text.begin(), text.end());
        while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r'))
            printed.pop_back();
        ASSERT_TRUE(masked) << "SetProcessAffinityMask failed";
        ASSERT_EQ(waited, WAIT_OBJECT_0) << "the child did not end";
        EXPECT_EQ(code, 0u) << printed;
        EXPECT_EQ(printed, "workers " + std::to_string(expected));
    }
}

// The child of WorkersFollowTheAffinityMaskAndTheVariable: opens a run with
// the environment it was given, feeds it past its first segment (the
// workers start with the first) and prints how many threads that added.
int PrintWorkersOfARun()
{
    TobrelLibrary tobrel;
    if (!tobrel.Loaded())
        return 2;
    char path[MAX_PATH];
    GetTempPathA(MAX_PATH, path);
    std::string file = std::string(path) + "tobrel-workers-" + std::to_string(GetCurrentProcessId()) + ".mpa";
    const EncodeSetup s = {2, 44100, 192, 44100, 2, 16};
    std::vector<uint8_t> pcm = MakePcm(kTones, 44100, 2, 16, kSegment + kSegment / 2);
    tobrel.Configure(s);
    int before = ThreadCount();
    if (!tobrel.Open(file.c_str()))
        return 3;
    int ok = tobrel.Write(pcm.data(), (int)pcm.size());
    int during = ThreadCount();
    ok = tobrel.Close() == 1 && ok == 1;
    DeleteFileA(file.c_str());
    printf("workers %d\n", during - before);
    return ok ? 0 : 4;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "--print-workers") == 0)
        return PrintWorkersOfARun();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
