// A command-line host for Ruvex.dll: loads the plug-in the way an audio host
// does, streams a sound file (or standard input) to it through its pump
// thread and reports the speed. It also shows and stores the plug-in's
// settings.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

#include "host/AudioReader.h"
#include "host/HostSettings.h"
#include "host/HostSupport.h"
#include "host/InputFeed.h"
#include "interface/PluginDescriptor.h"
#include "interface/TobrelInterface.h"

namespace {

// About a second of CD audio waits ready ahead of hostPump.
const size_t kReadAheadBytes = 1 << 20;

// What hostPump needs; it takes no arguments, so the run lives here.
struct PumpRun {
    PluginDescriptor* plugin = nullptr;
    InputFeed* feed = nullptr;
    std::atomic<uint64_t> written{0};
    std::atomic<uint32_t> calls{0};
    std::atomic<bool> done{false};
    HANDLE finished = nullptr; // set once the input has ended
};

PumpRun run;

// Called back to back on the plug-in's pump thread. Each call hands over one
// block; once the input has ended it idles until Close stops the pump.
void HostPump()
{
    run.calls.fetch_add(1, std::memory_order_relaxed);
    if (run.done.load(std::memory_order_acquire)) {
        Sleep(1); // the pump runs at high priority: do not spin against Close
        return;
    }
    InputFeed::Block block = run.feed->Take();
    if (block.size == 0) {
        run.done.store(true, std::memory_order_release);
        SetEvent(run.finished);
        return;
    }
    run.plugin->write(intptr_t(block.data), intptr_t(block.size));
    run.written.fetch_add(block.size, std::memory_order_release);
    run.feed->Release();
}

// libsndfile can go round in circles on a damaged header (seen with a pipe
// that ends inside one). The threads that read are watched: using the CPU
// for a while without taking a byte or making a frame ends the run, before
// Open with no output file, later with a partial one.
class ReaderWatch {
public:
    ReaderWatch(AudioReader& reader, const std::string& name) : reader_(reader), name_(name) {}
    ~ReaderWatch()
    {
        if (thread_) {
            SetEvent(stop_);
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        }
        for (HANDLE h : { stop_, threads_[0], threads_[1] })
            if (h)
                CloseHandle(h);
    }
    bool Start()
    {
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &threads_[0], 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        count_ = 1;
        thread_ = stop_ ? CreateThread(nullptr, 0, Main, this, 0, nullptr) : nullptr;
        return thread_ != nullptr;
    }
    // The feed's thread, which reads from then on.
    void Add(HANDLE thread)
    {
        if (DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &threads_[1], 0, FALSE,
                            DUPLICATE_SAME_ACCESS))
            count_ = 2;
    }

private:
    static double CpuSeconds(HANDLE thread)
    {
        FILETIME created, exited, kernel, user;
        if (!thread || !GetThreadTimes(thread, &created, &exited, &kernel, &user))
            return 0;
        auto ticks = [](const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
        return double(ticks(kernel) + ticks(user)) * 1e-7;
    }
    static DWORD WINAPI Main(void* self)
    {
        ReaderWatch& w = *static_cast<ReaderWatch*>(self);
        const double kCircleSeconds = 15;
        uint64_t progress = w.reader_.Progress();
        double busySince = 0;
        while (WaitForSingleObject(w.stop_, 1000) == WAIT_TIMEOUT) {
            double cpu = 0;
            for (int i = 0; i < w.count_.load(); ++i)
                cpu += CpuSeconds(w.threads_[i]);
            uint64_t now = w.reader_.Progress();
            if (now != progress) {
                progress = now;
                busySince = cpu;
            } else if (cpu - busySince > kCircleSeconds) {
                WriteLine(stderr, "ruvexhost: " + w.name_ + ": the reader went round in circles for " +
                                      std::to_string(int(kCircleSeconds)) +
                                      " s of CPU time without reading on: the input is damaged");
                TerminateProcess(GetCurrentProcess(), 1);
            }
        }
        return 0;
    }

    AudioReader& reader_;
    std::string name_;
    HANDLE stop_ = nullptr;
    HANDLE thread_ = nullptr;
    HANDLE threads_[2] = { nullptr, nullptr };
    std::atomic<int> count_{0};
};

int Fail(const std::string& message)
{
    WriteLine(stderr, "ruvexhost: " + message);
    return 1;
}

void Warn(const std::string& message)
{
    WriteLine(stderr, "ruvexhost: warning: " + message);
}

void Usage()
{
    WriteText(stderr,
              "usage: ruvexhost encode [--quiet] [--block BYTES] [--layer N] [--rate HZ]\n"
              "                        [--bitrate KBPS] [--output PATH] INPUT\n"
              "       ruvexhost settings\n"
              "       ruvexhost configure\n"
              "Loads Ruvex.dll from this program's folder.\n"
              "encode   streams INPUT (WAV, RF64, W64, AIFF, FLAC and more; - reads standard\n"
              "         input) through the plug-in into the file named by its settings.\n"
              "         --layer, --rate, --bitrate and --output are stored in the plug-in's\n"
              "         settings file first, as its dialog would: they persist, for later\n"
              "         runs and for other hosts.\n"
              "settings prints the settings file and the values the plug-in will use.\n"
              "configure shows the plug-in's settings dialog.\n");
}

std::string Format(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void DrawProgress(uint64_t written, uint64_t total, double bytesPerSecond)
{
    if (total == 0) {
        // A pipe has no length to measure against.
        std::fprintf(stderr, "\r%10.1f s", double(written) / bytesPerSecond);
    } else {
        double fraction = std::min(1.0, double(written) / double(total));
        const int width = 40;
        int filled = int(fraction * width + 0.5);
        char bar[width + 1];
        for (int i = 0; i < width; ++i)
            bar[i] = i < filled ? '#' : '.';
        bar[width] = '\0';
        std::fprintf(stderr, "\r[%s] %3d%%", bar, int(fraction * 100 + 0.5));
    }
    std::fflush(stderr);
}

PluginDescriptor* LoadPlugin(std::wstring& path, std::string& error)
{
    std::wstring folder = OwnFolder();
    if (folder.empty()) {
        error = "cannot find this program's folder";
        return nullptr;
    }
    path = folder + L"Ruvex.dll";
    HMODULE module = LoadLibraryW(path.c_str());
    if (module == nullptr) {
        error = "cannot load " + Utf8(path) + ": " + SystemMessage(GetLastError());
        return nullptr;
    }
    auto get = reinterpret_cast<GetVelkAudioFunction>(
        reinterpret_cast<void*>(GetProcAddress(module, RUVEX_PLUGIN_EXPORT)));
    PluginDescriptor* plugin = get != nullptr ? get() : nullptr;
    if (plugin == nullptr)
        error = Utf8(path) + " has no GetVelkAudio descriptor";
    return plugin;
}

std::string LoadedEncoder()
{
    HMODULE module = GetModuleHandleW(L"" TOBREL_LIBRARY_NAME);
    wchar_t path[32768];
    DWORD length = module ? GetModuleFileNameW(module, path, 32768) : 0;
    if (length == 0 || length >= 32768)
        return TOBREL_LIBRARY_NAME " did not load (it must sit beside ruvexhost.exe, with all its entries)";
    return Utf8(std::wstring(path, length));
}

std::string Describe(const EncoderSettings& s)
{
    return std::string(LayerName(s.layer)) + ", " + std::to_string(s.sampleRate) + " Hz, " +
           std::to_string(s.bitrate) + " kbit/s";
}

struct EncodeOptions {
    bool quiet = false;
    size_t blockSize = 0;
    int layer = 0, rate = 0, bitrate = 0; // 0: not given
    bool haveOutput = false;
    std::wstring output;
    std::wstring input;
};

bool ParseNumber(const wchar_t* text, long low, long high, long& value)
{
    wchar_t* end = nullptr;
    value = std::wcstol(text, &end, 10);
    return *text != L'\0' && *end == L'\0' && value >= low && value <= high;
}

// Options given on the command line go into the settings file first, all
// four keys as the dialog's OK writes them, once the result passes the checks.
bool StoreOptions(const EncodeOptions& o, std::string& error)
{
    SettingsLocation where = LocateSettings();
    std::vector<std::string> ignored;
    EncoderSettings s = ReadEncoderSettings(where, ignored);
    SettingNames names;
    if (o.layer) {
        s.layer = o.layer;
        names.layer = "--layer";
    }
    if (o.rate) {
        s.sampleRate = o.rate;
        names.rate = "--rate";
    }
    if (o.bitrate) {
        s.bitrate = o.bitrate;
        names.bitrate = "--bitrate";
    }
    if (o.haveOutput) {
        names.output = "--output";
        if (!ToAnsiPath(o.output, s.outputPath, error)) {
            error = "--output " + error + "; nothing was stored";
            return false;
        }
    }
    if (!CheckEncoderSettings(s, names, error)) {
        error += "; nothing was stored";
        return false;
    }
    if (!StoreEncoderSettings(where, s, error))
        return false;
    WriteLine(stdout, "stored:   " + Describe(s) + ", output " + AnsiToUtf8(s.outputPath) + " in " +
                          AnsiToUtf8(where.file));
    return true;
}

bool IsInputFile(const AudioReader& reader, const std::string& output)
{
    HANDLE handle = CreateFileA(output.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool same = GetFileInformationByHandle(handle, &info) && reader.SameFileAs(info);
    CloseHandle(handle);
    return same;
}

int Encode(const EncodeOptions& o)
{
    // Everything that can be wrong with the input or the settings is found
    // before Open, so a refusal never leaves an output file behind.
    std::string name = o.input == L"-" ? "-" : Utf8(o.input);
    std::string error;
    std::unique_ptr<ByteSource> source = o.input == L"-" ? OpenStandardInput(error) : OpenFileSource(o.input, error);
    AudioReader reader;
    std::string shownName = name == "-" ? "standard input" : name;
    ReaderWatch watch(reader, shownName);
    if (source && !watch.Start())
        return Fail("cannot start a thread: " + SystemMessage(GetLastError()));
    if (!source || !reader.Open(std::move(source), name, error))
        return Fail(shownName + ": " + error);
    const AudioFormat& format = reader.Format();

    if ((o.layer || o.rate || o.bitrate || o.haveOutput) && !StoreOptions(o, error))
        return Fail(error);
    SettingsLocation where = LocateSettings();
    std::vector<std::string> warnings;
    EncoderSettings settings = ReadEncoderSettings(where, warnings);
    for (const std::string& w : warnings)
        Warn(w);
    WriteLine(stdout, "settings file: " + DescribeLocation(where));
    if (!CheckEncoderSettings(settings, SettingNames(), error))
        return Fail(error);
    if (IsInputFile(reader, settings.outputPath))
        return Fail("OUTFILENAME " + AnsiToUtf8(settings.outputPath) + " is the input file: name another output");

    // Found at Open; one found at the end of a stream comes after the run.
    std::string openWarning = reader.Warning();
    if (!openWarning.empty())
        Warn(openWarning);

    size_t frameBytes = reader.FrameBytes();
    size_t blockSize = o.blockSize ? o.blockSize : frameBytes * 1152; // one Layer I/II frame of input
    InputFeed feed(reader, blockSize, kReadAheadBytes);
    if (!feed.Start())
        return Fail("cannot start the reader thread: " + SystemMessage(GetLastError()));
    watch.Add(feed.Thread());
    // The first block is read before Open: an input with no samples, or one
    // that cannot be read, is refused like any other.
    InputFeed::Block first = feed.Take();
    if (first.size == 0) {
        std::string why = reader.ReadError();
        return Fail(shownName + ": " + (why.empty() ? std::string("no audio samples") : "cannot read the file: " + why));
    }

    std::wstring pluginPath;
    PluginDescriptor* plugin = LoadPlugin(pluginPath, error);
    if (plugin == nullptr)
        return Fail(error);
    plugin->setParameter(kParamInputSampleRate, int32_t(format.sampleRate));
    plugin->setParameter(kParamInputChannels, int32_t(format.channels));
    plugin->setParameter(kParamInputBitsPerSample, int32_t(format.outputBits));

    run.plugin = plugin;
    run.feed = &feed;
    run.finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (run.finished == nullptr)
        return Fail("cannot create an event");

    double start = NowSeconds();
    double cpuStart = ProcessCpuSeconds();
    std::string inputLine = std::to_string(format.sampleRate) + " Hz, " + std::to_string(format.channels) +
                            (format.channels == 1 ? " channel, " : " channels, ") +
                            std::to_string(format.outputBits) + " bit" + (format.converted ? " (converted)" : "");
    if (plugin->open(HostPump) == 0)
        return Fail("the plug-in refused to open: asked for " + Describe(settings) + " into " +
                    AnsiToUtf8(settings.outputPath) + " from " + inputLine + "; plug-in " + Utf8(pluginPath) +
                    ", encoder " + LoadedEncoder() + ", settings " + DescribeLocation(where));

    // The first block comes from this thread; it lets the pump thread go.
    plugin->write(intptr_t(first.data), intptr_t(first.size));
    run.written.fetch_add(first.size, std::memory_order_release);
    feed.Release();

    // A pump that stops calling hostPump would hang the run; give up after a
    // while. Waiting for a slow pipe is no stall.
    const double kStallSeconds = 60;
    uint64_t total = format.frames > 0 ? uint64_t(format.frames) * frameBytes : 0;
    double bytesPerSecond = double(frameBytes) * format.sampleRate;
    uint32_t lastCalls = run.calls.load();
    double lastMove = NowSeconds();
    bool stalled = false;
    while (WaitForSingleObject(run.finished, 100) == WAIT_TIMEOUT) {
        if (!o.quiet)
            DrawProgress(run.written.load(std::memory_order_acquire), total, bytesPerSecond);
        uint32_t calls = run.calls.load();
        if (calls != lastCalls || feed.Waiting()) {
            lastCalls = calls;
            lastMove = NowSeconds();
        } else if (NowSeconds() - lastMove > kStallSeconds) {
            stalled = true;
            break;
        }
    }
    uint64_t written = run.written.load(std::memory_order_acquire);
    if (!o.quiet) {
        DrawProgress(written, total ? written : 0, bytesPerSecond);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    int closed = plugin->close();
    double elapsed = NowSeconds() - start;
    double cpu = ProcessCpuSeconds() - cpuStart;
    if (stalled)
        return Fail("the plug-in stopped calling hostPump; run abandoned");
    double duration = double(written / frameBytes) / format.sampleRate;
    std::string readError = reader.ReadError();
    if (!readError.empty())
        return Fail("reading the input failed after " + Format("%.3f s", duration) + ": " + readError +
                    "; the output holds what came before");
    if (closed == 0)
        return Fail("the plug-in reported a failed run on Close (output " + AnsiToUtf8(settings.outputPath) + ")");
    // The reader thread has ended: the empty block came after its last read.
    if (reader.Warning() != openWarning)
        Warn(reader.Warning());

    WriteLine(stdout, "output:   " + AnsiToUtf8(settings.outputPath));
    WriteLine(stdout, "settings: " + Describe(settings));
    WriteLine(stdout, "input:    " + inputLine + ", " + std::to_string(written / frameBytes) + " frames");
    WriteLine(stdout, "format:   " + format.description);
    WriteLine(stdout, "duration: " + Format("%.3f s", duration));
    WriteLine(stdout, "time:     " + Format("%.3f s", elapsed));
    WriteLine(stdout, "speed:    " + Format("%.1fx real time", elapsed > 0 ? duration / elapsed : 0.0));
    WriteLine(stdout, "cpu:      " + Format("%.3f s", cpu));
    WriteLine(stdout, "memory:   " + Format("%.1f MB peak working set", double(PeakWorkingSetBytes()) / 1048576.0));
    WriteLine(stdout, "waited:   " + Format("%.3f s in hostPump for input", feed.WaitSeconds()));
    return 0;
}

int Settings()
{
    SettingsLocation where = LocateSettings();
    std::vector<std::string> warnings;
    EncoderSettings s = ReadEncoderSettings(where, warnings);
    for (const std::string& w : warnings)
        Warn(w);
    WriteLine(stdout, "settings file: " + DescribeLocation(where));
    WriteLine(stdout, "installation:  " + AnsiToUtf8(where.installRecord) +
                          (where.installRecordFound ? "" : " (missing)"));
    WriteLine(stdout, "ENCLAYER=" + std::to_string(s.layer) + "  (" + LayerName(s.layer) + ")");
    WriteLine(stdout, "ENCFREQ=" + std::to_string(s.sampleRate) + "  (Hz)");
    WriteLine(stdout, "ENCBITRATE=" + std::to_string(s.bitrate) + "  (kbit/s)");
    WriteLine(stdout, "OUTFILENAME=" + AnsiToUtf8(s.outputPath));
    std::string why;
    if (!CheckEncoderSettings(s, SettingNames(), why)) {
        WriteLine(stdout, "check:    refused: " + why);
        return 1;
    }
    WriteLine(stdout, "check:    ok");
    return 0;
}

int Configure()
{
    std::wstring path;
    std::string error;
    PluginDescriptor* plugin = LoadPlugin(path, error);
    if (plugin == nullptr)
        return Fail(error);
    int result = plugin->configure(nullptr);
    std::printf("configure returned %d\n", result);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    // Plain line ends, so scripts on either side read the report the same way.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (argc == 2 && std::wcscmp(argv[1], L"configure") == 0)
        return Configure();
    if (argc == 2 && std::wcscmp(argv[1], L"settings") == 0)
        return Settings();
    if (argc >= 3 && std::wcscmp(argv[1], L"encode") == 0) {
        EncodeOptions o;
        int i = 2;
        for (; i < argc - 1; ++i) {
            const wchar_t* a = argv[i];
            bool value = i + 1 < argc - 1;
            long n;
            if (std::wcscmp(a, L"--quiet") == 0) {
                o.quiet = true;
            } else if (std::wcscmp(a, L"--block") == 0 && value) {
                if (!ParseNumber(argv[++i], 1, 1 << 24, n))
                    return Fail("--block takes a byte count from 1 to 16777216");
                o.blockSize = size_t(n);
            } else if (std::wcscmp(a, L"--layer") == 0 && value) {
                if (!ParseNumber(argv[++i], -1000000, 1000000, n) || n == 0)
                    return Fail("--layer takes 1, 2 or 3");
                o.layer = int(n);
            } else if (std::wcscmp(a, L"--rate") == 0 && value) {
                if (!ParseNumber(argv[++i], 1, 10000000, n))
                    return Fail("--rate takes a rate in Hz: 48000, 44100, 32000, 24000 or 22050");
                o.rate = int(n);
            } else if (std::wcscmp(a, L"--bitrate") == 0 && value) {
                if (!ParseNumber(argv[++i], 1, 100000, n))
                    return Fail("--bitrate takes a bitrate in kbit/s, e.g. 192");
                o.bitrate = int(n);
            } else if (std::wcscmp(a, L"--output") == 0 && value) {
                o.output = argv[++i];
                o.haveOutput = true;
            } else {
                Usage();
                return 2;
            }
        }
        o.input = argv[argc - 1];
        return Encode(o);
    }
    Usage();
    return 2;
}
