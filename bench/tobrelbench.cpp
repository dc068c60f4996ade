// Calls Tobrel.dll's entries directly, with no plug-in in between, on the same
// input and in the same block size as ruvexhost: the baseline against which
// the plug-in's cost is measured. Two more modes measure the encoder itself:
// the CPU its worker threads cost against the serial path (--cpu), and what
// a short run's Open and Close cost (--open-close).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

#include "host/reader/AudioReader.h"
#include "host/HostSettings.h"
#include "host/HostSupport.h"
#include "interface/EncoderCall.h"
#include "interface/TobrelInterface.h"

namespace {

struct DirectRun {
    void* entry[10];
    const AudioFormat* format;
    const std::vector<uint8_t>* data;
    size_t blockSize;
    long layer, rate, bitrate;
    const char* output;
    int opened, closed;
    // When each of entry 7, the last entry 8 and entry 9 returned.
    double started, opening, writing, closing;
};

// The plug-in encodes on a thread that CreateThread started, and such a
// thread begins with other x87 settings than this program's main thread (53
// instead of 64-bit precision), which changes the speed of the maths library.
// The direct calls run on a thread of the same kind to compare like with like.
DWORD WINAPI EncodeDirectly(void* argument)
{
    DirectRun& run = *static_cast<DirectRun*>(argument);
    void** entry = run.entry;
    run.started = NowSeconds();
    CallEncoderEntry1(entry[kEntryInputSampleRate], intptr_t(run.format->sampleRate));
    CallEncoderEntry1(entry[kEntryInputBitsPerSample], intptr_t(run.format->outputBits));
    CallEncoderEntry1(entry[kEntryInputChannels], intptr_t(run.format->channels));
    CallEncoderEntry1(entry[kEntryOutputSampleRate], run.rate);
    CallEncoderEntry1(entry[kEntryLayer], run.layer);
    CallEncoderEntry1(entry[kEntryBitrate], run.bitrate);
    run.opened = CallEncoderEntry1(entry[kEntryOpenOutput], intptr_t(run.output));
    run.opening = NowSeconds();
    if (run.opened == 0)
        return 0;
    const std::vector<uint8_t>& data = *run.data;
    for (size_t position = 0; position < data.size(); position += run.blockSize) {
        size_t length = std::min(run.blockSize, data.size() - position);
        CallEncoderEntry2(entry[kEntryWrite], intptr_t(data.data() + position), intptr_t(length));
    }
    run.writing = NowSeconds();
    run.closed = CallEncoderEntry0(entry[kEntryClose]);
    run.closing = NowSeconds();
    return 0;
}

int Quit(const std::string& message)
{
    WriteLine(stderr, "tobrelbench: " + message);
    return 1;
}

bool ParseNumber(const wchar_t* text, long low, long high, long& value)
{
    wchar_t* end = nullptr;
    value = std::wcstol(text, &end, 10);
    return *text != L'\0' && *end == L'\0' && value >= low && value <= high;
}

const char kUsage[] =
    "usage: tobrelbench INPUT OUTPUT LAYER RATE BITRATE [BLOCK_BYTES]\n"
    "       tobrelbench --cpu WORKERS ROUNDS INPUT OUTPUT_FOLDER LAYER RATE BITRATE\n"
    "       tobrelbench --open-close RUNS INPUT OUTPUT LAYER RATE BITRATE\n"
    "Loads Tobrel.dll from this program's folder; reads all of INPUT into memory\n"
    "first, so that only the encoder is timed.\n"
    "--cpu: in turns, ROUNDS times: the serial path (TOBREL_SEGMENTS=off) and\n"
    "WORKERS workers, and for more than one worker as many serial encodes at once\n"
    "in child processes (the control for the machine's own cost of that many busy\n"
    "cores); prints each round's CPU and wall time and the median ratio of the\n"
    "workers' CPU to the serial path's (one worker) or to the control's.\n"
    "--open-close: RUNS runs of all of INPUT (a short file, in one block) with the\n"
    "library held and RUNS with a load and unload around each, in turns; prints\n"
    "the median wall time of a run and of its Open, Writes and Close, and the\n"
    "mean CPU time of a run.\n";

struct Target {
    long layer, rate, bitrate;
};

// LAYER RATE BITRATE, the three arguments from `fields` on.
bool ParseTarget(wchar_t** fields, Target& target)
{
    return ParseNumber(fields[0], 1, 3, target.layer) && ParseNumber(fields[1], 8000, 192000, target.rate) &&
           ParseNumber(fields[2], 8, 448, target.bitrate);
}

struct Input {
    AudioFormat format;
    std::vector<uint8_t> data;
};

bool LoadInput(const wchar_t* path, Input& input, std::string& error)
{
    std::string name = Utf8(path), warning;
    std::unique_ptr<ByteSource> source = OpenFileSource(path, error);
    if (!source || !ReadWholeAudio(std::move(source), name, input.format, input.data, warning, error)) {
        error = name + ": " + error;
        return false;
    }
    if (!warning.empty())
        WriteLine(stderr, "tobrelbench: warning: " + warning);
    return true;
}

class Library {
public:
    bool Load(std::string& error)
    {
        std::wstring path = OwnFolder() + L"" TOBREL_LIBRARY_NAME;
        module_ = LoadLibraryW(path.c_str());
        if (module_ == nullptr) {
            error = "cannot load " + Utf8(path);
            return false;
        }
        for (int ordinal = 1; ordinal <= 9; ++ordinal) {
            entry_[ordinal] = reinterpret_cast<void*>(GetProcAddress(module_, MAKEINTRESOURCEA(ordinal)));
            if (entry_[ordinal] == nullptr) {
                error = Utf8(path) + " lacks entry " + std::to_string(ordinal);
                return false;
            }
        }
        return true;
    }
    void Unload()
    {
        if (module_ != nullptr)
            FreeLibrary(module_);
        module_ = nullptr;
    }
    void* const* Entries() const { return entry_; }

private:
    HMODULE module_ = nullptr;
    void* entry_[10] = {};
};

struct Timing {
    double wall = 0, cpu = 0;
    // Entries 1 to 7, the entries 8 and entry 9.
    double open = 0, write = 0, close = 0;
    bool opened = false, ok = false;
};

// One run on a thread of its own (see EncodeDirectly), timed from Open to Close.
Timing TimeRun(const Library& library, const Input& input, const Target& target, const std::string& output,
               size_t blockSize)
{
    DirectRun run = {};
    std::copy(library.Entries(), library.Entries() + 10, run.entry);
    run.format = &input.format;
    run.data = &input.data;
    run.blockSize = blockSize;
    run.layer = target.layer;
    run.rate = target.rate;
    run.bitrate = target.bitrate;
    run.output = output.c_str();
    Timing t;
    double start = NowSeconds();
    double cpuStart = ProcessCpuSeconds();
    HANDLE thread = CreateThread(nullptr, 0, EncodeDirectly, &run, 0, nullptr);
    if (thread == nullptr)
        return t;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    t.wall = NowSeconds() - start;
    t.cpu = ProcessCpuSeconds() - cpuStart;
    t.open = run.opening - run.started;
    t.write = run.writing - run.opening;
    t.close = run.closing - run.writing;
    t.opened = run.opened != 0;
    t.ok = t.opened && run.closed != 0;
    return t;
}

size_t DefaultBlock(const Input& input)
{
    return size_t(input.format.outputBits / 8) * size_t(input.format.channels) * 1152;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::wstring Quoted(const std::wstring& s)
{
    return L"\"" + s + L"\"";
}

// Sets or (null) removes TOBREL_THREADS and TOBREL_SEGMENTS for what follows,
// children included.
void SetVariables(const wchar_t* threads, const wchar_t* segments)
{
    SetEnvironmentVariableW(L"TOBREL_THREADS", threads);
    SetEnvironmentVariableW(L"TOBREL_SEGMENTS", segments);
}

// `count` serial encodes at once, each a child of this program that loads
// the input, says it is ready and starts when all are: the CPU of one encode
// with that many cores busy. Timing.cpu is the mean of the children's own
// Open-to-Close CPU, Timing.wall the longest child's wall time.
Timing SerialAtOnce(int count, const wchar_t* input, const std::wstring& folder, const Target& target, int round)
{
    Timing t;
    std::wstring name = L"tobrelbench-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(round);
    HANDLE ready = CreateSemaphoreW(nullptr, 0, count, (name + L"-ready").c_str());
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, (name + L"-go").c_str());
    std::vector<PROCESS_INFORMATION> children;
    std::vector<HANDLE> reads;
    SetVariables(nullptr, L"off");
    std::wstring self = OwnFolder() + L"tobrelbench.exe";
    for (int i = 0; i < count && ready && go; ++i) {
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE read = nullptr, write = nullptr;
        if (!CreatePipe(&read, &write, &inherit, 1 << 16))
            break;
        SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
        std::wstring output = folder + L"\\serial-" + std::to_wstring(i) + L".mpa";
        std::wstring command = Quoted(self) + L" --wait-for " + name + L" " + Quoted(input) + L" " +
                               Quoted(output) + L" " + std::to_wstring(target.layer) + L" " +
                               std::to_wstring(target.rate) + L" " + std::to_wstring(target.bitrate);
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = write;
        startup.hStdError = write;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        PROCESS_INFORMATION process = {};
        std::vector<wchar_t> line(command.begin(), command.end());
        line.push_back(L'\0');
        BOOL made = CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                   &startup, &process);
        CloseHandle(write);
        if (!made) {
            CloseHandle(read);
            break;
        }
        children.push_back(process);
        reads.push_back(read);
    }
    SetVariables(nullptr, nullptr);
    bool all = (int)children.size() == count;
    // A child that failed before it was ready ends without releasing.
    int seen = 0;
    for (; all && seen < count; ++seen) {
        std::vector<HANDLE> waits = {ready};
        for (const PROCESS_INFORMATION& p : children)
            waits.push_back(p.hProcess);
        if (WaitForMultipleObjects((DWORD)waits.size(), waits.data(), FALSE, INFINITE) != WAIT_OBJECT_0)
            break;
    }
    if (go)
        SetEvent(go);
    double sum = 0, longest = 0;
    int good = 0;
    for (size_t i = 0; i < children.size(); ++i) {
        std::string text;
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(reads[i], buffer, sizeof buffer, &got, nullptr) && got > 0)
            text.append(buffer, got);
        WaitForSingleObject(children[i].hProcess, INFINITE);
        DWORD code = 1;
        GetExitCodeProcess(children[i].hProcess, &code);
        CloseHandle(children[i].hProcess);
        CloseHandle(children[i].hThread);
        CloseHandle(reads[i]);
        double wall = 0, cpu = 0;
        size_t w = text.find("time:"), c = text.find("cpu:");
        if (code == 0 && w != std::string::npos && c != std::string::npos) {
            wall = std::atof(text.c_str() + w + 5);
            cpu = std::atof(text.c_str() + c + 4);
            sum += cpu;
            longest = std::max(longest, wall);
            ++good;
        } else {
            WriteLine(stderr, "tobrelbench: a serial child failed: " + text);
        }
    }
    if (ready)
        CloseHandle(ready);
    if (go)
        CloseHandle(go);
    t.ok = all && seen == count && good == count;
    t.cpu = good ? sum / good : 0;
    t.wall = longest;
    return t;
}

int CpuMode(int argc, wchar_t** argv)
{
    long workers, rounds;
    Target target;
    if (argc != 9 || !ParseNumber(argv[2], 1, 64, workers) || !ParseNumber(argv[3], 1, 1000, rounds) ||
        !ParseTarget(argv + 6, target)) {
        WriteText(stderr, kUsage);
        return 2;
    }
    Input input;
    std::string error;
    if (!LoadInput(argv[4], input, error))
        return Quit(error);
    Library library;
    if (!library.Load(error))
        return Quit(error);
    std::wstring folder = argv[5];
    std::string output;
    if (!ToAnsiPath(folder + L"\\direct.mpa", output, error))
        return Quit(error);
    const std::wstring count = std::to_wstring(workers);
    // One worker is held against the serial path; more against as many
    // serial encodes at once, which the serial path alone puts in scale.
    enum { kSerial, kWorkers, kAtOnce };
    const int kinds = workers == 1 ? 2 : 3;
    const std::string names[3] = {"serial", std::to_string(workers) + (workers == 1 ? " worker" : " workers"),
                                  std::to_string(workers) + " serial at once"};
    std::vector<double> cpu[3], wall[3], ratio;
    for (long round = 0; round < rounds; ++round) {
        // In turns, every other round backwards, so that a drift in the
        // machine's load falls on all alike.
        for (int step = 0; step < kinds; ++step) {
            int kind = round % 2 ? kinds - 1 - step : step;
            Timing t;
            if (kind == kAtOnce) {
                t = SerialAtOnce((int)workers, argv[4], folder, target, (int)round);
            } else {
                SetVariables(kind == kSerial ? nullptr : count.c_str(), kind == kSerial ? L"off" : nullptr);
                t = TimeRun(library, input, target, output, DefaultBlock(input));
                SetVariables(nullptr, nullptr);
            }
            if (!t.ok)
                return Quit("the run of " + names[kind] + " failed");
            cpu[kind].push_back(t.cpu);
            wall[kind].push_back(t.wall);
        }
        ratio.push_back(cpu[kWorkers].back() /
                        cpu[workers == 1 ? kSerial : kAtOnce].back());
        std::printf("round %ld:", round + 1);
        for (int kind = 0; kind < kinds; ++kind)
            std::printf("  %s %.3f s CPU %.3f s wall;", names[kind].c_str(), cpu[kind].back(), wall[kind].back());
        std::printf("  ratio %.3f\n", ratio.back());
        std::fflush(stdout);
    }
    for (int kind = 0; kind < kinds; ++kind)
        std::printf("median %-18s %.3f s CPU, %.3f s wall\n", names[kind].c_str(), Median(cpu[kind]),
                    Median(wall[kind]));
    // The ratio of each round's pair, taken close together, is steadier on
    // a shared machine than the ratio of the medians.
    if (workers == 1) {
        std::printf("cpu 1 worker / serial: %.3f (median of the rounds' ratios; of the medians %.3f)\n",
                    Median(ratio), Median(cpu[kWorkers]) / Median(cpu[kSerial]));
    } else {
        std::printf("cpu %ld workers / one of %ld serial at once: %.3f (median of the rounds' ratios; of the "
                    "medians %.3f)\n",
                    workers, workers, Median(ratio), Median(cpu[kWorkers]) / Median(cpu[kAtOnce]));
        std::printf("cpu %ld serial at once / serial alone: %.3f\n", workers,
                    Median(cpu[kAtOnce]) / Median(cpu[kSerial]));
    }
    return 0;
}

int OpenCloseMode(int argc, wchar_t** argv)
{
    long runs;
    Target target;
    if (argc != 8 || !ParseNumber(argv[2], 1, 100000, runs) || !ParseTarget(argv + 5, target)) {
        WriteText(stderr, kUsage);
        return 2;
    }
    Input input;
    std::string error, output;
    if (!LoadInput(argv[3], input, error))
        return Quit(error);
    if (!ToAnsiPath(argv[4], output, error))
        return Quit(error);
    Library held;
    if (!held.Load(error))
        return Quit(error);
    // Per kind (held, reloaded): the whole run with its thread, entries 1
    // to 7, the entries 8, entry 9; and the CPU of all runs.
    std::vector<double> wall[2], open[2], write[2], close[2];
    double cpu[2] = {};
    const size_t block = input.data.size() ? input.data.size() : 1;
    for (long i = 0; i < 2 * runs; ++i) {
        int reload = (int)(i % 2);
        double start = NowSeconds(), cpuStart = ProcessCpuSeconds();
        Timing t;
        if (reload) {
            // The held reference goes first, so that the library really
            // loads and unloads, as it does for each file a host encodes.
            held.Unload();
            Library fresh;
            if (!fresh.Load(error))
                return Quit(error);
            t = TimeRun(fresh, input, target, output, block);
            fresh.Unload();
        } else {
            t = TimeRun(held, input, target, output, block);
        }
        if (!t.ok)
            return Quit("a run failed");
        wall[reload].push_back(NowSeconds() - start);
        cpu[reload] += ProcessCpuSeconds() - cpuStart;
        open[reload].push_back(t.open);
        write[reload].push_back(t.write);
        close[reload].push_back(t.close);
        if (reload && !held.Load(error))
            return Quit(error);
    }
    std::printf("runs:          %ld of each, in turns; medians of the wall times, and the mean CPU\n", runs);
    const char* names[2] = {"held:         ", "load + unload:"};
    for (int k = 0; k < 2; ++k)
        std::printf("%s %.3f ms wall (open %.3f, write %.3f, close %.3f), %.3f ms CPU a run\n", names[k],
                    1e3 * Median(wall[k]), 1e3 * Median(open[k]), 1e3 * Median(write[k]), 1e3 * Median(close[k]),
                    1e3 * cpu[k] / runs);
    return 0;
}

int PlainMode(int argc, wchar_t** argv, const wchar_t* startName)
{
    Target target;
    long block = 0;
    if ((argc != 6 && argc != 7) || !ParseTarget(argv + 3, target) ||
        (argc == 7 && !ParseNumber(argv[6], 1, 1 << 24, block))) {
        WriteText(stderr, kUsage);
        return 2;
    }
    Input input;
    std::string error, output;
    if (!LoadInput(argv[1], input, error))
        return Quit(error);
    // The encoder takes an ANSI path, as it does from the plug-in.
    if (!ToAnsiPath(argv[2], output, error))
        return Quit(error);
    size_t blockSize = block ? size_t(block) : DefaultBlock(input);
    Library library;
    if (!library.Load(error))
        return Quit(error);
    if (startName != nullptr) {
        std::wstring name = startName;
        HANDLE ready = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, (name + L"-ready").c_str());
        HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, (name + L"-go").c_str());
        if (ready == nullptr || go == nullptr)
            return Quit("no start signal named " + Utf8(name));
        ReleaseSemaphore(ready, 1, nullptr);
        WaitForSingleObject(go, INFINITE);
        CloseHandle(ready);
        CloseHandle(go);
    }

    // The plug-in's order of calls at Open, timed over the same span as
    // ruvexhost's Open to Close.
    Timing t = TimeRun(library, input, target, output, blockSize);
    if (!t.opened)
        return Quit("the encoder refused to open " + Utf8(argv[2]));
    if (!t.ok)
        return Quit("the encoder reported a failed run on close");
    double duration = double(input.format.frames) / input.format.sampleRate;
    std::printf("duration: %.3f s\n", duration);
    std::printf("time:     %.3f s\n", t.wall);
    std::printf("speed:    %.1fx real time\n", t.wall > 0 ? duration / t.wall : 0.0);
    std::printf("cpu:      %.3f s\n", t.cpu);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (argc > 1 && std::wcscmp(argv[1], L"--cpu") == 0)
        return CpuMode(argc, argv);
    if (argc > 1 && std::wcscmp(argv[1], L"--open-close") == 0)
        return OpenCloseMode(argc, argv);
    if (argc > 2 && std::wcscmp(argv[1], L"--wait-for") == 0)
        return PlainMode(argc - 2, argv + 2, argv[2]);
    return PlainMode(argc, argv, nullptr);
}
