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
#include <memory>
#include <string>
#include <vector>

#include "host/AudioReader.h"
#include "host/HostSettings.h"
#include "host/HostSupport.h"
#include "host/InputFeed.h"
#include "host/InputList.h"
#include "host/ReaderWatch.h"
#include "host/Tags.h"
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

// Ctrl-C and Ctrl-Break. The handler runs on a thread of its own: until
// the host has started to store anything it ends the process itself (there
// is nothing to undo, and the main thread may sit in a read of a silent
// pipe); from then on it only sets the event, and the main thread puts the
// settings back and closes the run through the plug-in.
enum { kPhaseProbing, kPhaseRunning, kPhaseEnding };
std::atomic<int> phase{kPhaseProbing};
HANDLE interrupted = nullptr; // manual-reset, set by the handler
const int kInterruptedExit = 130; // the shell's code for a run ended by SIGINT

BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    int expected = kPhaseProbing;
    if (phase.compare_exchange_strong(expected, kPhaseEnding)) {
        WriteLine(stderr, "\nruvexhost: interrupted before the run started: nothing was written");
        TerminateProcess(GetCurrentProcess(), kInterruptedExit);
    }
    SetEvent(interrupted);
    return TRUE;
}

// Called by the main thread before it stores anything, for each file of a
// batch. Once the handler has taken over, it is ending the process: wait
// for that.
void EnterRunningPhase()
{
    int expected = kPhaseProbing;
    if (!phase.compare_exchange_strong(expected, kPhaseRunning) && expected != kPhaseRunning)
        Sleep(INFINITE);
}

void WatchConsole()
{
    interrupted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool Interrupted()
{
    return interrupted && WaitForSingleObject(interrupted, 0) == WAIT_OBJECT_0;
}

// The plug-in's Close waits for the hostPump call in progress, and so for
// an encoder stuck in a Write, without limit. It runs on a thread of its
// own, so that a run that never closes is reported rather than hanging.
struct CloseCall {
    PluginDescriptor* plugin = nullptr;
    std::atomic<int> result{0};
} closeCall;

DWORD WINAPI CloseMain(void*)
{
    closeCall.result.store(closeCall.plugin->close());
    return 0;
}

// True when Close came back within the time; result is then its verdict.
bool CloseWithin(PluginDescriptor* plugin, double seconds, int& result)
{
    closeCall.plugin = plugin;
    HANDLE thread = CreateThread(nullptr, 0, CloseMain, nullptr, 0, nullptr);
    if (thread == nullptr) {
        result = plugin->close();
        return true;
    }
    bool back = WaitForSingleObject(thread, DWORD(seconds * 1000)) == WAIT_OBJECT_0;
    CloseHandle(thread);
    result = closeCall.result.load();
    return back;
}

// How long the run may go without a hostPump call, and Close may take,
// before the run is given up: 60 s. RUVEXHOST_STALL_SECONDS sets it for the
// tests, which stall on purpose; it is not meant for use.
double StallSeconds()
{
    wchar_t text[32];
    DWORD length = GetEnvironmentVariableW(L"RUVEXHOST_STALL_SECONDS", text, 32);
    double seconds = length > 0 && length < 32 ? std::wcstod(text, nullptr) : 0;
    return seconds > 0 ? seconds : 60;
}

// Under Wine, the path as the user's shell names it; empty on Windows,
// whose kernel32 has no such export.
std::string UnixPath(const std::string& ansiPath)
{
    typedef char*(__cdecl * UnixName)(const wchar_t*);
    static UnixName unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unixName == nullptr)
        return std::string();
    char* name = unixName(Wide(AnsiToUtf8(ansiPath)).c_str());
    if (name == nullptr)
        return std::string();
    std::string result(name);
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// "C:\Music\song.mp2", and under Wine " (/home/me/Music/song.mp2)" after it.
std::string ShownPath(const std::string& ansiPath)
{
    std::string unixPath = UnixPath(ansiPath);
    return AnsiToUtf8(ansiPath) + (unixPath.empty() ? "" : " (" + unixPath + ")");
}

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

// Several inputs in one command: each file's messages name it, and a
// line per file and a summary take the place of the report.
struct Batch {
    bool on = false;
    std::string file;    // the input being encoded, as messages show it
    size_t total = 0;    // inputs in all
    size_t current = 0;  // the one being encoded, from 0
    size_t encoded = 0;
    std::vector<std::string> failed;
    double audioSeconds = 0;
    double start = 0;
    bool storedShown = false;
} batch;

int Fail(const std::string& message)
{
    WriteLine(stderr, "ruvexhost: " + (batch.on ? batch.file + ": " : std::string()) + message);
    return 1;
}

void Warn(const std::string& message)
{
    WriteLine(stderr, "ruvexhost: warning: " + (batch.on ? batch.file + ": " : std::string()) + message);
}

// In a batch, what a run that ends the process leaves undone.
std::string NotStarted()
{
    size_t rest = batch.on ? batch.total - batch.current - 1 : 0;
    return rest == 0 ? std::string()
                     : "; the " + (rest == 1 ? std::string("file") : std::to_string(rest) + " files") +
                           " after it " + (rest == 1 ? "was" : "were") + " not encoded";
}

void Usage()
{
    WriteText(stderr,
              "usage: ruvexhost encode [--quiet] [--block BYTES] [--layer N] [--rate HZ]\n"
              "                        [--bitrate KBPS] [--output PATH | --output-dir DIR]\n"
              "                        [--overwrite] [--tag FIELD=VALUE]... [--no-tags] INPUT...\n"
              "       ruvexhost settings\n"
              "       ruvexhost configure\n"
              "Loads Ruvex.dll from this program's folder.\n"
              "encode   streams INPUT (WAV, RF64, W64, AIFF, FLAC, MP1, MP2, MP3 and more;\n"
              "         - reads standard input) through the plug-in into a file beside INPUT\n"
              "         named after it (song.flac gives song.mp2; .mp1, .mp2 or .mp3 by\n"
              "         layer), into PATH with --output, or for standard input into the file\n"
              "         the settings name.\n"
              "         Several inputs, or a folder (the sound files in it, not in its\n"
              "         subfolders), are encoded one after another, each beside its input or\n"
              "         into DIR with --output-dir; a file that fails does not stop the rest.\n"
              "         An existing file is replaced only with --overwrite.\n"
              "         --layer, --rate, --bitrate and --output are stored in the plug-in's\n"
              "         settings file first, as its dialog would: they persist, for later\n"
              "         runs and for other hosts.\n"
              "         The input's title, artist, album, album artist, track, disc, date,\n"
              "         genre, comment and front cover go into an ID3v2.3 tag before the\n"
              "         stream. --tag FIELD=VALUE adds or replaces one (FIELD one of title,\n"
              "         artist, album, albumartist, track, disc, date, genre, comment; an\n"
              "         empty VALUE removes it), --no-tags leaves the input's out.\n"
              "         Standard input carries no tags of its own; --tag still applies.\n"
              "         Ctrl-C ends the run early: the output keeps what was encoded.\n"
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

PluginDescriptor* LoadPlugin(std::wstring& path, std::string& error, HMODULE* loaded = nullptr)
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
    if (loaded)
        *loaded = module;
    return plugin;
}

std::string LoadedEncoder(const std::wstring& pluginPath)
{
    HMODULE module = GetModuleHandleW(L"" TOBREL_LIBRARY_NAME);
    wchar_t path[32768];
    DWORD length = module ? GetModuleFileNameW(module, path, 32768) : 0;
    if (length == 0 || length >= 32768) {
        std::wstring folder = pluginPath.substr(0, pluginPath.find_last_of(L"\\/") + 1);
        return TOBREL_LIBRARY_NAME " did not load (the plug-in looks for it beside Ruvex.dll, in " + Utf8(folder) +
               ", then by the Windows library search; it needs all its entries)";
    }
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
    bool overwrite = false;
    std::wstring output;
    std::wstring outputDir; // empty: beside the input
    std::wstring input;
    std::vector<std::wstring> given; // the options as typed, for the ffmpeg pipe's command
    bool noTags = false;
    std::vector<TagSetting> tags;
};

// The options that change a setting, in settings; names then calls them by
// the option.
void ApplyOptions(const EncodeOptions& o, EncoderSettings& settings, SettingNames& names)
{
    if (o.layer) {
        settings.layer = o.layer;
        settings.layerText.clear();
        names.layer = "--layer";
    }
    if (o.rate) {
        settings.sampleRate = o.rate;
        settings.rateText.clear();
        names.rate = "--rate";
    }
    if (o.bitrate) {
        settings.bitrate = o.bitrate;
        settings.bitrateText.clear();
        names.bitrate = "--bitrate";
    }
}

bool ParseNumber(const wchar_t* text, long low, long high, long& value)
{
    wchar_t* end = nullptr;
    value = std::wcstol(text, &end, 10);
    return *text != L'\0' && *end == L'\0' && value >= low && value <= high;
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

// The plug-in takes its output path from OUTFILENAME alone, read at its
// first Open in a process. For an output beside the input the host puts
// that path there for the Open and puts back what was stored right after,
// whatever the Open returned, so the stored setting stays the user's.
class OutputNameForOpen {
public:
    ~OutputNameForOpen()
    {
        std::string ignored;
        Restore(ignored);
    }
    bool Put(const SettingsLocation& where, const std::string& path, std::string& error)
    {
        file_ = where.file;
        fileExisted_ = where.fileFound;
        std::vector<char> text(32768);
        const char kMissing[] = "\x01";
        GetPrivateProfileStringA("RUVEX", "OUTFILENAME", kMissing, text.data(), DWORD(text.size()), file_.c_str());
        keyExisted_ = std::strcmp(text.data(), kMissing) != 0;
        stored_ = keyExisted_ ? text.data() : "";
        if (keyExisted_ && stored_ == path)
            return true; // already there: nothing to put back
        if (!WritePrivateProfileStringA("RUVEX", "OUTFILENAME", path.c_str(), file_.c_str())) {
            error = "cannot hand the output path to the plug-in through " + AnsiToUtf8(file_) + ": " +
                    SystemMessage(GetLastError()) + "; nothing was written";
            Restore(error);
            return false;
        }
        put_ = true;
        return true;
    }
    // True when the settings file holds again what it held before.
    bool Restore(std::string& error)
    {
        if (!put_)
            return true;
        put_ = false;
        bool ok = !fileExisted_ ? DeleteFileA(file_.c_str()) != 0
                  : keyExisted_ ? WritePrivateProfileStringA("RUVEX", "OUTFILENAME", stored_.c_str(), file_.c_str())
                                : WritePrivateProfileStringA("RUVEX", "OUTFILENAME", nullptr, file_.c_str());
        if (!ok)
            error = "could not put back OUTFILENAME " + AnsiToUtf8(stored_) + " in " + AnsiToUtf8(file_) + ": " +
                    SystemMessage(GetLastError());
        return ok;
    }

private:
    std::string file_, stored_;
    bool fileExisted_ = false, keyExisted_ = false, put_ = false;
};

// Flushes what was written and ends the process at once: a pump thread
// stuck inside the plug-in must not hold the exit.
[[noreturn]] void EndNow(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), UINT(code));
    ExitProcess(UINT(code));
}

// What the input checks found, for the run and its report.
struct CheckedRun {
    std::string shownName;
    SettingsLocation where;
    EncoderSettings settings;
    bool storing = false;
    bool beside = false; // the output path reaches the plug-in for its Open only
    std::string output;  // in the ANSI code page
    std::string storedOutput; // OUTFILENAME as the user stored it
    std::string openWarning;
    size_t frameBytes = 0;
    std::unique_ptr<InputFeed> feed;
    // The pump thread that the first Write starts takes blocks from the
    // feed at once: the first one leaves the feed before that Write, as a
    // copy that stays valid until the Write returns.
    std::vector<uint8_t> firstBlock;
    Tags tags; // the input's, with --tag over them
    std::wstring pluginPath;
    PluginDescriptor* plugin = nullptr;
    HMODULE module = nullptr;
};

// For input libsndfile does not know: the same run, fed by ffmpeg.
std::string FfmpegPipe(const EncodeOptions& o)
{
    auto shown = [](const std::wstring& s) {
        return s.find_first_of(L" \t\"&|<>^()") == std::wstring::npos ? Utf8(s) : "\"" + Utf8(s) + "\"";
    };
    std::string command = "ffmpeg -v error -i " + shown(o.input) + " -f wav - | ruvexhost encode";
    for (const std::wstring& option : o.given)
        command += " " + shown(option);
    if (!o.haveOutput && o.input != L"-") {
        std::vector<std::string> ignored;
        int layer = o.layer ? o.layer : ReadEncoderSettings(LocateSettings(), ignored).layer;
        command += " --output " + shown(DerivedOutput(o.input, o.outputDir, layer));
    }
    return command + " -";
}

bool Refuse(const std::string& message)
{
    Fail(message);
    return false;
}

// The input's name before a message about it; a batch names the file in
// every message.
std::string About(const CheckedRun& c)
{
    return batch.on ? "" : c.shownName + ": ";
}

bool OpenInput(const EncodeOptions& o, AudioReader& reader, ReaderWatch& watch, CheckedRun& c)
{
    std::string name = o.input == L"-" ? "-" : Utf8(o.input);
    std::string error;
    std::unique_ptr<ByteSource> source = o.input == L"-" ? OpenStandardInput(error) : OpenFileSource(o.input, error);
    if (source && !watch.Start())
        return Refuse("cannot start a thread: " + SystemMessage(GetLastError()));
    if (!source || !reader.Open(std::move(source), name, error))
        return Refuse(About(c) + error +
                      (reader.Unrecognised() ? "; if ffmpeg reads it, pipe it in: " + FfmpegPipe(o) : ""));
    if (!o.noTags && o.input != L"-")
        c.tags = ReadTags(o.input);
    for (const std::string& w : c.tags.warnings)
        Warn(w);
    ApplyTagSettings(o.tags, c.tags);
    return true;
}

// The stored settings with the options over them, and the output path.
bool CheckSettingsAndOutput(const EncodeOptions& o, const AudioReader& reader, CheckedRun& c)
{
    std::string error;
    c.where = LocateSettings();
    std::vector<std::string> warnings;
    EncoderSettings& settings = c.settings;
    settings = ReadEncoderSettings(c.where, warnings);
    // A batch has said these once, before its first file.
    if (!batch.on) {
        for (const std::string& w : warnings)
            Warn(w);
        WriteLine(stdout, "settings file: " + DescribeLocation(c.where));
    }
    SettingNames names;
    ApplyOptions(o, settings, names);
    c.storing = o.layer || o.rate || o.bitrate || o.haveOutput;
    std::string nothingStored = c.storing ? "; nothing was stored" : "";
    c.storedOutput = settings.outputPath;
    c.beside = !o.haveOutput && o.input != L"-";
    if (o.haveOutput) {
        names.output = "--output";
        if (!ToAnsiPath(o.output, settings.outputPath, error))
            return Refuse("--output " + error + nothingStored);
    } else if (c.beside) {
        names.output = "the output";
        if (!ToAnsiPath(DerivedOutput(o.input, o.outputDir, settings.layer), settings.outputPath, error))
            return Refuse((o.outputDir.empty() ? "the output beside the input, " : "the output in --output-dir, ") +
                          error + (batch.on ? "" : ", or name one with --output") + nothingStored);
    }
    if (!CheckEncoderSettings(settings, names, error))
        return Refuse(error + nothingStored);
    c.output = settings.outputPath;
    if (IsInputFile(reader, c.output))
        return Refuse(names.output + " " + AnsiToUtf8(c.output) + " is the input file: name another output" +
                      nothingStored);
    if (!o.overwrite && GetFileAttributesA(c.output.c_str()) != INVALID_FILE_ATTRIBUTES)
        return Refuse(names.output + " " + AnsiToUtf8(c.output) + " exists: add --overwrite to replace it" +
                      nothingStored);
    std::string where = o.outputDir.empty() ? "beside the input" : "into --output-dir";
    if ((c.storing || (c.beside && c.output != c.storedOutput)) && !CheckSettingsWritable(c.where, error))
        return Refuse(error + (c.storing ? ": the options cannot be stored; nothing was stored"
                                         : ": the plug-in takes its output path from that file alone, so the "
                                           "output cannot go " + where));
    return true;
}

// The reader thread, and the first block, read before Open: an input with
// no samples, or one that cannot be read, is refused like any other.
bool ReadFirstBlock(const EncodeOptions& o, AudioReader& reader, ReaderWatch& watch, CheckedRun& c)
{
    // Found at Open; one found at the end of a stream comes after the run.
    c.openWarning = reader.Warning();
    if (!c.openWarning.empty())
        Warn(c.openWarning);

    c.frameBytes = reader.FrameBytes();
    size_t blockSize = o.blockSize ? o.blockSize : c.frameBytes * 1152; // one Layer I/II frame of input
    c.feed.reset(new InputFeed(reader, blockSize, kReadAheadBytes));
    if (!c.feed->Start())
        return Refuse("cannot start the reader thread: " + SystemMessage(GetLastError()));
    watch.Add(c.feed->Thread());
    InputFeed::Block first = c.feed->Take();
    if (first.size == 0) {
        std::string why = reader.ReadError();
        return Refuse(About(c) + (why.empty() ? std::string("no audio samples") : "cannot read the file: " + why));
    }
    c.firstBlock.assign(first.data, first.data + first.size);
    c.feed->Release();
    return true;
}

// Everything that can be wrong with the input, the options or the output
// is found before anything is stored or opened, so a refusal leaves the
// settings and the files as they were.
bool CheckRun(const EncodeOptions& o, AudioReader& reader, ReaderWatch& watch, CheckedRun& c)
{
    if (!OpenInput(o, reader, watch, c) || !CheckSettingsAndOutput(o, reader, c) ||
        !ReadFirstBlock(o, reader, watch, c))
        return false;
    std::string error;
    c.plugin = LoadPlugin(c.pluginPath, error, &c.module);
    return c.plugin != nullptr || Refuse(error);
}

// How a run ended, for the report.
struct RunResult {
    bool stalled = false;      // hostPump was not called for stallSeconds
    bool stopped = false;      // Ctrl-C
    bool closedInTime = false; // Close returned within stallSeconds
    int closed = 0;            // Close's verdict
    uint64_t written = 0;      // bytes handed to the plug-in
    double start = 0, cpuStart = 0; // when Open was called
    double elapsed = 0, cpu = 0, stallSeconds = 0;
    std::string inputLine;
};

// Stores the options and opens the plug-in on the input's format. False
// when the run never started.
bool OpenRun(const AudioReader& reader, CheckedRun& c, RunResult& r)
{
    const AudioFormat& format = reader.Format();
    PluginDescriptor* plugin = c.plugin;
    std::string error;
    // From here on a Ctrl-C is the main thread's to handle.
    EnterRunningPhase();
    if (c.storing) {
        // Only --output stores an output path: one beside the input, or in
        // --output-dir, is this run's alone.
        EncoderSettings stored = c.settings;
        if (c.beside)
            stored.outputPath = c.storedOutput;
        if (!StoreEncoderSettings(c.where, stored, error))
            return Refuse(error);
        // A batch stores the same options before each file.
        if (!batch.storedShown)
            WriteLine(stdout, "stored:   " + Describe(stored) + ", output " + AnsiToUtf8(stored.outputPath) + " in " +
                                  AnsiToUtf8(c.where.file));
        batch.storedShown = batch.on;
    }
    if (Interrupted()) {
        Fail("interrupted before the run started: nothing was written" + NotStarted());
        EndNow(kInterruptedExit);
    }

    plugin->setParameter(kParamInputSampleRate, int32_t(format.sampleRate));
    plugin->setParameter(kParamInputChannels, int32_t(format.channels));
    plugin->setParameter(kParamInputBitsPerSample, int32_t(format.outputBits));

    run.plugin = plugin;
    run.feed = c.feed.get();
    run.written = 0;
    run.calls = 0;
    run.done = false;
    if (run.finished)
        CloseHandle(run.finished);
    run.finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (run.finished == nullptr)
        return Refuse("cannot create an event");

    r.start = NowSeconds();
    r.cpuStart = ProcessCpuSeconds();
    r.inputLine = std::to_string(format.sampleRate) + " Hz, " + std::to_string(format.channels) +
                  (format.channels == 1 ? " channel, " : " channels, ") + std::to_string(format.outputBits) +
                  " bit" + (format.converted ? " (converted)" : "");
    OutputNameForOpen outputName;
    if (c.beside && !outputName.Put(c.where, c.output, error))
        return Refuse(error);
    int opened = plugin->open(HostPump);
    std::string restoreError;
    bool restored = outputName.Restore(restoreError);
    if (!restored)
        Warn(restoreError);
    if (opened == 0)
        return Refuse("the plug-in refused to open: asked for " + Describe(c.settings) + " into " +
                      AnsiToUtf8(c.output) + " from " + r.inputLine + "; plug-in " + Utf8(c.pluginPath) +
                      ", encoder " + LoadedEncoder(c.pluginPath) + ", settings " + DescribeLocation(c.where));
    return true;
}

// Feeds the open plug-in until the input ends, the pump stalls or Ctrl-C,
// then closes the run.
void FeedAndClose(const EncodeOptions& o, const AudioReader& reader, CheckedRun& c, RunResult& r)
{
    const AudioFormat& format = reader.Format();
    PluginDescriptor* plugin = c.plugin;
    r.stallSeconds = StallSeconds();
    uint64_t total = format.frames > 0 ? uint64_t(format.frames) * c.frameBytes : 0;
    double bytesPerSecond = double(c.frameBytes) * format.sampleRate;
    if (!Interrupted()) {
        // The first block comes from this thread; it lets the pump thread go.
        plugin->write(intptr_t(c.firstBlock.data()), intptr_t(c.firstBlock.size()));
        run.written.fetch_add(c.firstBlock.size(), std::memory_order_release);

        // A pump that stops calling hostPump would hang the run; give up
        // after a while. Waiting for a slow pipe is no stall.
        uint32_t lastCalls = run.calls.load();
        double lastMove = NowSeconds();
        HANDLE events[2] = { run.finished, interrupted };
        while (WaitForMultipleObjects(2, events, FALSE, 100) == WAIT_TIMEOUT) {
            if (!o.quiet)
                DrawProgress(run.written.load(std::memory_order_acquire), total, bytesPerSecond);
            uint32_t calls = run.calls.load();
            if (calls != lastCalls || c.feed->Waiting()) {
                lastCalls = calls;
                lastMove = NowSeconds();
            } else if (NowSeconds() - lastMove > r.stallSeconds) {
                r.stalled = true;
                break;
            }
        }
    }
    r.stopped = Interrupted();
    if (r.stopped)
        c.feed->Cancel(); // the hostPump call waiting for input returns, so Close can end the run
    uint64_t written = run.written.load(std::memory_order_acquire);
    if (!o.quiet) {
        DrawProgress(written, total ? written : 0, bytesPerSecond);
        // A batch's line for the file takes the bar's place.
        std::fputs(batch.on ? "\r                                                  \r" : "\n", stderr);
        std::fflush(stderr);
    }
    r.closedInTime = CloseWithin(plugin, r.stallSeconds, r.closed);
    r.written = run.written.load(std::memory_order_acquire);
    r.elapsed = NowSeconds() - r.start;
    r.cpu = ProcessCpuSeconds() - r.cpuStart;
}

// Stores the options, opens the plug-in, feeds it the input and closes it.
// False when the run never started; what happened after is in the result.
bool RunThroughPlugin(const EncodeOptions& o, const AudioReader& reader, CheckedRun& c, RunResult& r)
{
    if (!OpenRun(reader, c, r))
        return false;
    FeedAndClose(o, reader, c, r);
    return true;
}

// Where the stream went and how the run ended; for a run that ended well,
// the figures. A run the plug-in cannot end, or Ctrl-C, ends the process.
// The batch's last line: how many files, how much audio, which ones failed.
void PrintSummary()
{
    std::string failed;
    for (const std::string& name : batch.failed)
        failed += (failed.empty() ? "; failed: " : ", ") + name;
    WriteLine(stdout, "summary:  " + std::to_string(batch.encoded) + " of " + std::to_string(batch.total) +
                          (batch.total == 1 ? " file" : " files") + " encoded, " +
                          Format("%.3f s of audio in ", batch.audioSeconds) +
                          Format("%.3f s", NowSeconds() - batch.start) + failed);
}

// Ends a batch with its summary; a single run has none.
[[noreturn]] void EndBatchNow(int code)
{
    if (batch.on) {
        batch.failed.push_back(batch.file);
        PrintSummary();
    }
    EndNow(code);
}

int Report(const AudioReader& reader, const CheckedRun& c, const RunResult& r)
{
    const AudioFormat& format = reader.Format();
    double duration = double(r.written / c.frameBytes) / format.sampleRate;
    std::string seconds = Format("%.3f s", duration);
    std::string limit = Format("%.0f s", r.stallSeconds);
    std::string output = AnsiToUtf8(c.output);
    if (!batch.on)
        WriteLine(stdout, "output:   " + ShownPath(c.output));
    if (!r.closedInTime) {
        Fail(std::string(r.stalled ? "the plug-in stopped calling hostPump for " + limit + ", and its"
                                   : "the plug-in's") +
             " Close did not return within " + limit +
             " (its pump thread is held in a Write, most likely by the encoder): run abandoned after " + seconds +
             " of audio; " + output + " may be incomplete" + NotStarted());
        EndBatchNow(1);
    }
    if (r.stopped) {
        Fail("interrupted: " + seconds + " of audio encoded into " + output +
             (r.closed ? "" : " (the plug-in reported a failed run on Close)") + NotStarted());
        EndBatchNow(kInterruptedExit); // the reader thread may be waiting on a pipe
    }
    if (r.stalled)
        return Fail("the plug-in stopped calling hostPump for " + limit + "; run closed after " + seconds +
                    " of audio in " + output);
    std::string readError = reader.ReadError();
    if (!readError.empty())
        return Fail("reading the input failed after " + seconds + ": " + readError +
                    "; the output holds what came before");
    if (r.closed == 0)
        return Fail("the plug-in reported a failed run on Close (output " + output + ")");
    std::string error;
    if (!c.tags.Empty() && !WriteTagBefore(Wide(output), c.tags, error))
        return Fail(error + "; the stream itself is complete, without tags");
    // The reader thread has ended: the empty block came after its last read.
    if (reader.Warning() != c.openWarning)
        Warn(reader.Warning());

    if (batch.on) {
        batch.audioSeconds += duration;
        WriteLine(stdout, "encoded:  " + batch.file + " -> " + ShownPath(c.output) + ", " + seconds + " of audio, " +
                              Format("%.1fx real time", r.elapsed > 0 ? duration / r.elapsed : 0.0));
        return 0;
    }

    WriteLine(stdout, "settings: " + Describe(c.settings));
    WriteLine(stdout, "input:    " + r.inputLine + ", " + std::to_string(r.written / c.frameBytes) + " frames");
    WriteLine(stdout, "format:   " + format.description);
    WriteLine(stdout, "tags:     " + c.tags.Summary());
    WriteLine(stdout, "duration: " + seconds);
    WriteLine(stdout, "time:     " + Format("%.3f s", r.elapsed));
    WriteLine(stdout, "speed:    " + Format("%.1fx real time", r.elapsed > 0 ? duration / r.elapsed : 0.0));
    WriteLine(stdout, "cpu:      " + Format("%.3f s", r.cpu));
    WriteLine(stdout, "memory:   " + Format("%.1f MB peak working set", double(PeakWorkingSetBytes()) / 1048576.0));
    WriteLine(stdout, "waited:   " + Format("%.3f s in hostPump for input", c.feed->WaitSeconds()));
    return 0;
}

int Encode(const EncodeOptions& o)
{
    // The reader and its watch outlive the feed, whose thread reads through them.
    AudioReader reader;
    CheckedRun c;
    c.shownName = o.input == L"-" ? "standard input" : Utf8(o.input);
    ReaderWatch watch(reader, c.shownName);
    RunResult r;
    if (!CheckRun(o, reader, watch, c) || !RunThroughPlugin(o, reader, c, r))
        return 1;
    int result = Report(reader, c, r);
    // The plug-in reads its settings, the output path among them, once per
    // load: the next file of a batch needs it loaded afresh. Close has
    // waited for its pump thread.
    if (batch.on && c.module)
        FreeLibrary(c.module);
    return result;
}

// Each input a run of its own, in order; the first refusal of the options
// or the settings ends the batch before any file, since it would refuse
// every one.
int EncodeMany(EncodeOptions o, const std::vector<std::wstring>& inputNames)
{
    batch.on = true;
    batch.start = NowSeconds();
    SettingsLocation where = LocateSettings();
    std::vector<std::string> warnings;
    EncoderSettings settings = ReadEncoderSettings(where, warnings);
    for (const std::string& w : warnings)
        WriteLine(stderr, "ruvexhost: warning: " + w);
    WriteLine(stdout, "settings file: " + DescribeLocation(where));
    SettingNames names;
    ApplyOptions(o, settings, names);
    std::string error;
    bool storing = o.layer || o.rate || o.bitrate;
    if (!CheckEncoderValues(settings, names, error)) {
        WriteLine(stderr, "ruvexhost: " + error + (storing ? "; nothing was stored" : "") + "; no file was encoded");
        return 1;
    }
    std::vector<InputFile> inputs = ListInputs(inputNames, o.outputDir, settings.layer);
    batch.total = inputs.size();
    for (batch.current = 0; batch.current < inputs.size(); ++batch.current) {
        const InputFile& input = inputs[batch.current];
        batch.file = Utf8(input.path);
        if (Interrupted()) {
            WriteLine(stderr, "ruvexhost: interrupted: " + batch.file + " and the files after it were not encoded");
            PrintSummary();
            return kInterruptedExit;
        }
        int result = 1;
        if (!input.error.empty()) {
            Fail(input.error);
        } else {
            o.input = input.path;
            result = Encode(o);
        }
        if (result == 0)
            ++batch.encoded;
        else
            batch.failed.push_back(batch.file);
    }
    PrintSummary();
    return batch.failed.empty() ? 0 : 1;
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
    WriteLine(stdout, "ENCLAYER=" + ShownInteger(s.layer, s.layerText) + "  (" + LayerName(s.layer) + ")");
    WriteLine(stdout, "ENCFREQ=" + ShownInteger(s.sampleRate, s.rateText) + "  (Hz)");
    WriteLine(stdout, "ENCBITRATE=" + ShownInteger(s.bitrate, s.bitrateText) + "  (kbit/s)");
    WriteLine(stdout, "OUTFILENAME=" + AnsiToUtf8(s.outputPath));
    std::string why;
    if (where.fileIsFolder) {
        WriteLine(stdout, "check:    refused: the settings file " + AnsiToUtf8(where.file) +
                              " is a folder, not a file: the plug-in uses the defaults and nothing can be stored");
        return 1;
    }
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
    if (result == -1)
        return Fail("the settings dialog could not be shown: there is no display (configure needs one; "
                    "without it use encode's options or edit " + AnsiToUtf8(LocateSettings().file) + ")");
    WriteLine(stdout, result == 0 ? "cancelled: nothing was stored" : "stored: " + DescribeLocation(LocateSettings()));
    return 0;
}

} // namespace

// The options and the inputs of encode, in any order; "--" ends the
// options. -1 when they can be used, else the exit status.
int ParseEncode(int argc, wchar_t** argv, EncodeOptions& o, std::vector<std::wstring>& inputs)
{
    bool options = true;
    for (int i = 2; i < argc; ++i) {
        const wchar_t* a = argv[i];
        bool value = i + 1 < argc;
        int first = i;
        long n;
        if (!options || std::wcsncmp(a, L"--", 2) != 0) {
            inputs.push_back(a);
        } else if (std::wcscmp(a, L"--") == 0) {
            options = false;
        } else if (std::wcscmp(a, L"--quiet") == 0) {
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
        } else if (std::wcscmp(a, L"--overwrite") == 0) {
            o.overwrite = true;
        } else if (std::wcscmp(a, L"--tag") == 0 && value) {
            TagSetting tag;
            std::string error;
            if (!ParseTagSetting(argv[++i], tag, error))
                return Fail(error);
            o.tags.push_back(tag);
        } else if (std::wcscmp(a, L"--no-tags") == 0) {
            o.noTags = true;
        } else if (std::wcscmp(a, L"--output") == 0 && value) {
            o.output = argv[++i];
            o.haveOutput = true;
        } else if (std::wcscmp(a, L"--output-dir") == 0 && value) {
            o.outputDir = argv[++i];
        } else {
            Usage();
            return 2;
        }
        // The ffmpeg pipe a refusal proposes repeats the options; it names
        // its output itself, in --output-dir's folder too.
        bool option = options && std::wcsncmp(a, L"--", 2) == 0 && std::wcscmp(a, L"--output-dir") != 0;
        if (option)
            o.given.insert(o.given.end(), argv + first, argv + i + 1);
    }
    if (inputs.empty()) {
        Usage();
        return 2;
    }
    return -1;
}

// What the inputs and the output options say together, before any file is
// opened or anything stored.
bool CheckInputNames(const EncodeOptions& o, const std::vector<std::wstring>& inputs)
{
    bool pipe = std::find(inputs.begin(), inputs.end(), L"-") != inputs.end();
    if (o.haveOutput && !o.outputDir.empty())
        return Refuse("--output and --output-dir cannot go together: --output names the file, --output-dir only "
                      "the folder; nothing was stored");
    if (o.haveOutput && inputs.size() > 1)
        return Refuse("--output names one file, and there are " + std::to_string(inputs.size()) +
                      " inputs: use --output-dir DIR to put the streams in one folder, or neither to write each "
                      "beside its input; nothing was stored");
    if (o.haveOutput && IsFolder(inputs[0]))
        return Refuse("--output names one file, and " + Utf8(inputs[0]) +
                      " is a folder of inputs: use --output-dir DIR to put the streams in one folder, or neither "
                      "to write each beside its input; nothing was stored");
    if (pipe && inputs.size() > 1)
        return Refuse("- (standard input) can only be the one input: encode it in a command of its own");
    if (pipe && !o.outputDir.empty())
        return Refuse("--output-dir takes file inputs: the stream of standard input goes to the settings' "
                      "OUTFILENAME, or name it with --output");
    if (!o.outputDir.empty() && !IsFolder(o.outputDir))
        return Refuse("--output-dir " + Utf8(o.outputDir) +
                      (GetFileAttributesW(o.outputDir.c_str()) == INVALID_FILE_ATTRIBUTES
                           ? " does not exist: create the folder first"
                           : " is a file, not a folder: name a folder"));
    return true;
}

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
        std::vector<std::wstring> inputs;
        int result = ParseEncode(argc, argv, o, inputs);
        if (result >= 0)
            return result;
        if (!CheckInputNames(o, inputs))
            return 1;
        WatchConsole();
        bool several = inputs.size() > 1 || IsFolder(inputs[0]);
        if (several)
            return EncodeMany(o, inputs);
        o.input = inputs[0];
        return Encode(o);
    }
    Usage();
    return 2;
}
