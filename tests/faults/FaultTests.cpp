// Faults of the machine during a run, through the real plug-in and the real
// encoder in a host process: the disk fills up, the output folder vanishes,
// the encoder cannot open its output. The host learns of each from Open or
// Close, no partial file stays where the encoder could remove it, nothing
// hangs, and the next run in the same process gives a clean stream. With
// RUVEX_STRESS=1 each fault comes many times, at random points of the run.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "interface/PluginDescriptor.h"
#include "tests/support/TestFiles.h"
#include "tobrel/tests/FrameWalk.h"
#include "tobrel/tests/Stress.h"
#include "tobrel/tests/TobrelLibrary.h"

namespace {

// What hostPump needs; it takes no arguments, so the run lives here. The
// pump writes up to `limit`, which lets a test hold the run at a point.
struct Feed {
    PluginDescriptor* plugin;
    const uint8_t* data;
    size_t size;
    size_t block;
    volatile LONG position;
    volatile LONG limit;
};
Feed feed;

void HostPump()
{
    LONG position = feed.position;
    if (position >= feed.limit) {
        Sleep(1); // the pump runs at high priority: do not spin against Close
        return;
    }
    LONG length = (LONG)feed.block < feed.limit - position ? (LONG)feed.block : feed.limit - position;
    feed.plugin->write((intptr_t)(feed.data + position), length);
    InterlockedExchange(&feed.position, position + length);
}

// A call into the plug-in or a wait of the test that takes longer than its
// limit ends the process as a named failure.
class Watchdog {
public:
    explicit Watchdog(StressTally& tally) : tally_(tally)
    {
        thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~Watchdog()
    {
        InterlockedExchange(&stop_, 1);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
    void Begin(const char* what, DWORD limitMs = 20000)
    {
        what_ = what;
        limit_ = limitMs;
        started_ = GetTickCount();
        InterlockedExchange(&armed_, 1);
    }
    void End() { InterlockedExchange(&armed_, 0); }

private:
    static DWORD WINAPI Run(void* self)
    {
        Watchdog& w = *static_cast<Watchdog*>(self);
        while (!w.stop_) {
            Sleep(20);
            if (w.armed_ && GetTickCount() - w.started_ > w.limit_) {
                InterlockedIncrement(&w.tally_.hangs);
                FailProcess(std::string("HANG: ") + w.what_ + " has not returned after " +
                            std::to_string(w.limit_) + " ms");
            }
        }
        return 0;
    }

    StressTally& tally_;
    HANDLE thread_;
    volatile LONG stop_ = 0, armed_ = 0;
    volatile DWORD started_ = 0, limit_ = 0;
    const char* volatile what_ = "";
};

struct Output {
    int layer, rate, kbps;
};

struct RunResult {
    int open = -1;  // what the plug-in's Open returned
    int close = -1; // what its Close returned; -1 when Open failed
};

std::vector<std::string> FilesIn(const std::string& dir)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE)
        return names;
    do
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(found.cFileName);
    while (FindNextFileA(h, &found));
    FindClose(h);
    return names;
}

bool WaitUntil(const std::function<bool()>& done, DWORD limitMs)
{
    for (DWORD start = GetTickCount(); !done(); Sleep(5))
        if (GetTickCount() - start > limitMs)
            return false;
    return true;
}

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        installDir = "C:\\ruvex-faults\\" + name;
        outputDir = installDir + "\\out";
        RemoveTree(installDir);
        CreateDirectoryA("C:\\ruvex-faults", nullptr);
        CreateDirectoryA(installDir.c_str(), nullptr);
        CreateDirectoryA((installDir + "\\DllFile").c_str(), nullptr);
        CreateDirectoryA(outputDir.c_str(), nullptr);
        char windows[MAX_PATH];
        ASSERT_NE(GetWindowsDirectoryA(windows, MAX_PATH), 0u);
        WriteText(std::string(windows) + "\\kolmar.ini", "[INSTALL]\r\nINSTALLPATH=" + installDir + "\\\r\n");
        // The real encoder, where the plug-in's LoadLibrary looks after this
        // program's own folder.
        ASSERT_TRUE(SetDllDirectoryA(TOBREL_DIR));
    }
    void TearDown() override
    {
        UnloadPlugin();
        RemoveTree(installDir);
    }

    static void WriteText(const std::string& path, const std::string& text)
    {
        HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(h, text.data(), (DWORD)text.size(), &written, nullptr));
        CloseHandle(h);
    }

    // The plug-in reads its settings when it first loads the encoder, so a
    // change takes a fresh load.
    void Install(const Output& o, const std::string& output)
    {
        UnloadPlugin();
        WriteText(installDir + "\\DllFile\\DLLCONFIG.INI",
                  "[RUVEX]\r\nENCFREQ=" + std::to_string(o.rate) + "\r\nENCBITRATE=" + std::to_string(o.kbps) +
                      "\r\nENCLAYER=" + std::to_string(o.layer) + "\r\nOUTFILENAME=" + output + "\r\n");
        plugin = LoadLibraryA(RUVEX_DLL_PATH);
        ASSERT_NE(plugin, nullptr) << "cannot load " << RUVEX_DLL_PATH;
        auto get = (GetVelkAudioFunction)(void*)GetProcAddress(plugin, RUVEX_PLUGIN_EXPORT);
        ASSERT_NE(get, nullptr);
        descriptor = get();
        ASSERT_NE(descriptor, nullptr);
    }
    void UnloadPlugin()
    {
        if (plugin != nullptr)
            FreeLibrary(plugin);
        plugin = nullptr;
        descriptor = nullptr;
    }

    // One run as a host makes it: parameters, Open, the first block from
    // this thread, the rest from hostPump, Close. `midway`, when given, runs
    // once the pump has written half of the input, and the rest follows.
    RunResult RunOnce(Watchdog& watch, const std::vector<uint8_t>& pcm, int channels, int bits, int rate,
                      const std::function<void()>& midway = nullptr, size_t block = 4608)
    {
        RunResult r;
        descriptor->setParameter(kParamInputSampleRate, rate);
        descriptor->setParameter(kParamInputChannels, channels);
        descriptor->setParameter(kParamInputBitsPerSample, bits);
        feed.plugin = descriptor;
        feed.data = pcm.data();
        feed.size = pcm.size();
        feed.block = block;
        size_t half = pcm.size() / 2 / block * block;
        InterlockedExchange(&feed.limit, (LONG)(midway ? half : pcm.size()));
        size_t first = block < pcm.size() ? block : pcm.size();
        InterlockedExchange(&feed.position, (LONG)first);

        watch.Begin("Open");
        r.open = descriptor->open(HostPump);
        watch.End();
        if (r.open == 0)
            return r;
        watch.Begin("the first Write");
        descriptor->write((intptr_t)pcm.data(), (intptr_t)first);
        watch.End();
        watch.Begin("the pump's Writes", 60000);
        WaitUntil([] { return feed.position >= feed.limit; }, INFINITE);
        watch.End();
        if (midway) {
            midway();
            InterlockedExchange(&feed.limit, (LONG)pcm.size());
            watch.Begin("the pump's Writes after the fault", 60000);
            WaitUntil([] { return feed.position >= feed.limit; }, INFINITE);
            watch.End();
        }
        watch.Begin("Close");
        r.close = descriptor->close();
        watch.End();
        return r;
    }

    // After a fault: the same process makes a clean stream with `o`.
    void ExpectCleanRun(Watchdog& watch, StressTally& tally, const Output& o, const std::string& output)
    {
        std::vector<uint8_t> pcm = TonePcm(44100, 2, 16, 44100);
        RunResult r = RunOnce(watch, pcm, 2, 16, 44100);
        std::vector<FrameHeader> frames = WalkFrames(ReadWholeFile(output));
        bool right = r.open == 1 && r.close == 1 && frames.size() > 2;
        for (size_t i = o.layer == 3 ? 1 : 0; right && i < frames.size(); ++i)
            right = frames[i].layer == o.layer && frames[i].sampleRate == o.rate && frames[i].bitrate == o.kbps;
        if (!right) {
            ADD_FAILURE() << "the run after the fault: Open " << r.open << ", Close " << r.close << ", "
                          << frames.size() << " clean frames of layer " << o.layer << ", " << o.rate << " Hz, "
                          << o.kbps << " kbit/s";
            ++tally.mismatches;
        }
        DeleteFileA(output.c_str());
    }

    // What a failed run must leave: no file at the output path, nor any
    // other in the output folder.
    void ExpectNothingLeft(StressTally& tally, const std::string& what)
    {
        std::vector<std::string> left = FilesIn(outputDir);
        if (!left.empty()) {
            ADD_FAILURE() << what << ": " << left.size() << " file(s) left, the first " << left[0];
            tally.leaks += (LONG)left.size();
            for (const std::string& name : left)
                DeleteFileA((outputDir + "\\" + name).c_str());
        }
    }

    void Expect(StressTally& tally, bool right, const std::string& what)
    {
        if (!right) {
            ADD_FAILURE() << what;
            ++tally.mismatches;
        }
    }

    std::string installDir, outputDir;
    HMODULE plugin = nullptr;
    PluginDescriptor* descriptor = nullptr;
};

// Run by the faults_disk_full test under a file size limit of
// RUVEX_FAULT_FILE_LIMIT KiB: writes past it fail as on a full disk.
TEST_F(FaultTest, DiskFillsUpMidRun)
{
    const char* limit = getenv("RUVEX_FAULT_FILE_LIMIT");
    if (limit == nullptr)
        GTEST_SKIP() << "needs a file size limit, see faults_disk_full";
    StressReport report("faults-disk-full");
    StressTally& tally = report.tally();
    Watchdog watch(tally);
    const std::string output = outputDir + "\\run.mp2";
    // 384 kbit/s: 48 KB a second, so ten seconds go well past the limit.
    const Output big = {2, 48000, 384};
    const int seconds = 10;
    ASSERT_GT(seconds * big.kbps * 125, atoi(limit) * 1024) << "the run would not reach the limit";
    std::vector<uint8_t> pcm = TonePcm(48000, 2, 16, 48000 * seconds);
    Install(big, output);
    Rng rng(51);
    const int runs = StressScaled(2, 25);
    for (int run = 0; run < runs; ++run) {
        report.SetContext("run " + std::to_string(run));
        ++tally.count;
        size_t block = 512 + rng.Below(20000);
        RunResult r = RunOnce(watch, pcm, 2, 16, 48000, nullptr, block);
        Expect(tally, r.open == 1 && r.close == 0,
               "run " + std::to_string(run) + " past the limit in blocks of " + std::to_string(block) +
                   ": Open " + std::to_string(r.open) + ", Close " + std::to_string(r.close) + ", expected 1 and 0");
        ExpectNothingLeft(tally, "run " + std::to_string(run));
        // One second at 384 kbit/s stays under the limit.
        ExpectCleanRun(watch, tally, big, output);
    }
}

typedef char*(__cdecl* UnixFileName)(const wchar_t*);

// Where Wine keeps a Windows path on the Linux side; empty outside Wine.
std::string UnixPath(const std::string& path)
{
    auto unixName = (UnixFileName)(void*)GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name");
    wchar_t wide[MAX_PATH];
    if (unixName == nullptr || MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH) == 0)
        return std::string();
    char* name = unixName(wide);
    if (name == nullptr)
        return std::string();
    std::string result = name;
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// Removes a folder from the Linux side, as another program or a vanishing
// mount would: Windows refuses to remove a folder with an open file in it.
// Wine runs a Unix program named by its Z: path, in the Linux folder of the
// current directory it is given, so only the folder's own name reaches the
// command line, whatever characters the Linux path above it holds. Its
// handle cannot be waited on, so the folder is watched instead.
bool RemoveFromLinuxSide(const std::string& parent, const std::string& name)
{
    std::string command = "Z:\\bin\\rm -rf \"" + name + "\"";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, parent.c_str(), &si, &pi))
        return false;
    if (pi.hProcess != nullptr)
        CloseHandle(pi.hProcess);
    if (pi.hThread != nullptr)
        CloseHandle(pi.hThread);
    const std::string path = parent + "\\" + name;
    return WaitUntil([&] { return GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES; }, 10000);
}

// The output folder goes while the pump writes; the rest of the input
// follows. Close must not report a file that is not there.
TEST_F(FaultTest, OutputFolderVanishesMidRun)
{
    const std::string unixOutput = UnixPath(outputDir);
    if (unixOutput.empty() || unixOutput[0] != '/')
        GTEST_SKIP() << "needs Wine to remove the folder from the Linux side";
    StressReport report("faults-folder-gone");
    StressTally& tally = report.tally();
    Watchdog watch(tally);
    const std::string output = outputDir + "\\run.mpa";
    const Output outputs[] = {{2, 48000, 192}, {3, 44100, 128}, {1, 32000, 256}};
    // Longer than two of the encoder's segments, so that they are encoded on
    // its worker threads and written as they finish.
    std::vector<uint8_t> pcm = TonePcm(44100, 2, 16, 44100 * 14);
    Rng rng(77);
    const int runs = StressScaled(3, 30);
    for (int run = 0; run < runs; ++run) {
        const Output& o = outputs[run % 3];
        Install(o, output);
        std::string what = "run " + std::to_string(run) + ", layer " + std::to_string(o.layer);
        report.SetContext(what);
        ++tally.count;
        bool removed = false;
        RunResult r = RunOnce(watch, pcm, 2, 16, 44100,
                              [&] { removed = RemoveFromLinuxSide(installDir, "out"); }, 512 + rng.Below(20000));
        ASSERT_TRUE(removed) << what << ": the folder could not be removed";
        Expect(tally, r.open == 1 && r.close == 0,
               what + ": Open " + std::to_string(r.open) + ", Close " + std::to_string(r.close) +
                   ", expected 1 and 0");
        Expect(tally, GetFileAttributesA(outputDir.c_str()) == INVALID_FILE_ATTRIBUTES,
               what + ": the output folder came back");
        ASSERT_TRUE(CreateDirectoryA(outputDir.c_str(), nullptr));
        ExpectCleanRun(watch, tally, o, output);
    }
}

// Entry 7 refuses: settings the encoder does not take, host parameters it
// does not take, a path into a folder that does not exist. The host's Open
// returns 0, no file appears, and once the cause is gone a run succeeds.
TEST_F(FaultTest, EncoderRefusesToOpen)
{
    StressReport report("faults-open-refused");
    StressTally& tally = report.tally();
    Watchdog watch(tally);
    const std::string output = outputDir + "\\run.mpa";
    const std::string missing = outputDir + "\\no such folder\\run.mpa";
    const Output good = {2, 44100, 192};
    const struct {
        const char* what;
        Output settings;
        const char* path; // null: the output path
        int channels, bits;
    } cases[] = {
        {"a bitrate outside Layer II's row", {2, 44100, 40}, nullptr, 2, 16},
        {"layer 4", {4, 44100, 128}, nullptr, 2, 16},
        {"an output rate of 96 kHz", {3, 96000, 128}, nullptr, 2, 16},
        {"three input channels", good, nullptr, 3, 16},
        {"12-bit input", good, nullptr, 2, 12},
        {"a folder that does not exist", good, "missing", 2, 16},
    };
    std::vector<uint8_t> pcm = TonePcm(44100, 2, 16, 4410);
    const int rounds = StressScaled(1, 10);
    for (int round = 0; round < rounds; ++round) {
        for (const auto& c : cases) {
            report.SetContext(c.what);
            ++tally.count;
            const std::string& path = c.path ? missing : output;
            Install(c.settings, path);
            RunResult r = RunOnce(watch, pcm, c.channels, c.bits, 44100);
            Expect(tally, r.open == 0, std::string(c.what) + ": Open returned " + std::to_string(r.open));
            if (r.open != 0) {
                watch.Begin("Close");
                descriptor->close();
                watch.End();
                DeleteFileA(path.c_str());
            }
            // A Close with no run open is refused as well.
            watch.Begin("Close");
            Expect(tally, descriptor->close() == 0, std::string(c.what) + ": Close after a refused Open");
            watch.End();
            ExpectNothingLeft(tally, c.what);
            Expect(tally, GetFileAttributesA((outputDir + "\\no such folder").c_str()) == INVALID_FILE_ATTRIBUTES,
                   std::string(c.what) + ": a folder was made");
            // Host parameters change without a reload; the settings take one.
            if (c.settings.layer != good.layer || c.settings.rate != good.rate || c.settings.kbps != good.kbps ||
                c.path)
                Install(good, output);
            ExpectCleanRun(watch, tally, good, output);
        }
    }
}

// What a load of both DLLs may keep from the process: the next free TLS
// index (TlsAlloc hands out the lowest), handles, threads, committed memory.
struct ProcessCounts {
    DWORD tlsIndex;
    int handles, threads;
    size_t bytes;
};

ProcessCounts CountProcess()
{
    ProcessCounts c;
    c.tlsIndex = TlsAlloc();
    TlsFree(c.tlsIndex);
    c.handles = ProcessHandleCount();
    c.threads = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        c.threads += entry.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snapshot);
    c.bytes = PrivateBytes();
    return c;
}

// A host that loads the plug-in afresh for each file, as batch converters
// do: each cycle loads Ruvex.dll, which loads Tobrel.dll, encodes, and
// unloads both. Every eighth run is long enough for the encoder's worker
// threads. Nothing may grow: the TLS index in particular ran out after about
// a thousand loads and took the process down.
TEST_F(FaultTest, LoadRunUnloadCyclesKeepNothing)
{
    StressReport report("faults-load-cycles");
    StressTally& tally = report.tally();
    Watchdog watch(tally);
    const std::string output = outputDir + "\\cycle.mpa";
    const Output settings[] = {{2, 44100, 192}, {3, 44100, 128}, {1, 44100, 384}};
    const std::vector<uint8_t> shortPcm = TonePcm(44100, 2, 16, 22050);
    // Two segments of 294912 sample frames.
    const std::vector<uint8_t> longPcm = TonePcm(44100, 2, 16, 330000);
    const int warmUp = 24, cycles = StressScaled(300, 5000);
    auto cycle = [&](int n) {
        report.SetContext("cycle " + std::to_string(n));
        const Output& o = settings[n % 3];
        Install(o, output);
        RunResult r = RunOnce(watch, n % 8 == 7 ? longPcm : shortPcm, 2, 16, 44100);
        Expect(tally, r.open == 1 && r.close == 1 && !WalkFrames(ReadWholeFile(output)).empty(),
               "cycle " + std::to_string(n) + ": Open " + std::to_string(r.open) + ", Close " +
                   std::to_string(r.close));
        DeleteFileA(output.c_str());
        UnloadPlugin();
    };
    for (int n = 0; n < warmUp; ++n)
        cycle(n);
    ProcessCounts before = CountProcess();
    for (int n = 0; n < cycles; ++n, ++tally.count) {
        cycle(n);
        if (HasFailure())
            break;
    }
    ProcessCounts after = CountProcess();
    printf("after %d cycles: TLS index %lu -> %lu, handles %d -> %d, threads %d -> %d, private bytes %zu -> %zu\n",
           cycles, before.tlsIndex, after.tlsIndex, before.handles, after.handles, before.threads, after.threads,
           before.bytes, after.bytes);
    auto leak = [&](bool grew, const std::string& what) {
        if (grew) {
            ADD_FAILURE() << what << " grew over " << cycles << " cycles";
            ++tally.leaks;
        }
    };
    leak(after.tlsIndex != before.tlsIndex, "the next free TLS index");
    leak(after.handles > before.handles + 4, "the handle count");
    leak(after.threads != before.threads, "the thread count");
    leak(after.bytes > before.bytes + (8u << 20), "private bytes");
}

} // namespace
