// A command-line host for Ruvex.dll: loads the plug-in the way an audio host
// does, feeds it a WAV file through its pump thread and reports the speed.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>

#include "host/HostSupport.h"
#include "host/WavFile.h"
#include "interface/TobrelInterface.h"
#include "interface/PluginDescriptor.h"

namespace {

// What hostPump needs; it takes no arguments, so the run lives here.
struct PumpFeed {
    PluginDescriptor* plugin = nullptr;
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t blockSize = 0;
    std::atomic<size_t> position{0};
    HANDLE finished = nullptr; // set once the last block has been written
};

PumpFeed feed;

// Called back to back on the plug-in's pump thread. Each call hands over one
// block; once everything is written it idles until Close stops the pump.
void HostPump()
{
    size_t position = feed.position.load(std::memory_order_relaxed);
    if (position >= feed.size) {
        Sleep(1); // the pump runs at high priority: do not spin against Close
        return;
    }
    size_t length = std::min(feed.blockSize, feed.size - position);
    feed.plugin->write(intptr_t(feed.data + position), intptr_t(length));
    feed.position.store(position + length, std::memory_order_release);
    if (position + length == feed.size)
        SetEvent(feed.finished);
}

int Fail(const std::string& message)
{
    std::fprintf(stderr, "ruvexhost: %s\n", message.c_str());
    return 1;
}

void Usage()
{
    std::fprintf(stderr,
                 "usage: ruvexhost encode [--quiet] [--block BYTES] INPUT.wav\n"
                 "       ruvexhost configure\n"
                 "Loads Ruvex.dll from this program's folder. encode writes the file named by\n"
                 "OUTFILENAME in the plug-in's settings; configure shows the plug-in's dialog.\n");
}

void DrawProgress(double fraction)
{
    const int width = 40;
    int filled = int(fraction * width + 0.5);
    char bar[width + 1];
    for (int i = 0; i < width; ++i)
        bar[i] = i < filled ? '#' : '.';
    bar[width] = '\0';
    std::fprintf(stderr, "\r[%s] %3d%%", bar, int(fraction * 100 + 0.5));
    std::fflush(stderr);
}

PluginDescriptor* LoadPlugin(std::string& error)
{
    std::string folder = OwnFolder();
    if (folder.empty()) {
        error = "cannot find this program's folder";
        return nullptr;
    }
    std::string path = folder + "Ruvex.dll";
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    auto get = reinterpret_cast<GetVelkAudioFunction>(
        reinterpret_cast<void*>(GetProcAddress(module, RUVEX_PLUGIN_EXPORT)));
    PluginDescriptor* plugin = get != nullptr ? get() : nullptr;
    if (plugin == nullptr)
        error = path + " has no GetVelkAudio descriptor";
    return plugin;
}

int Configure()
{
    std::string error;
    PluginDescriptor* plugin = LoadPlugin(error);
    if (plugin == nullptr)
        return Fail(error);
    int result = plugin->configure(nullptr);
    std::printf("configure returned %d\n", result);
    return 0;
}

int Encode(const std::string& input, size_t blockSize, bool quiet)
{
    // Everything that can be wrong with the input is found before Open, so
    // a bad file never leaves an output file behind.
    WavAudio audio;
    std::string error;
    if (!ReadWavFile(input, audio, error))
        return Fail(input + ": " + error);
    if (blockSize == 0)
        blockSize = size_t(audio.blockAlign) * 1152; // one Layer I/II frame of input
    PluginDescriptor* plugin = LoadPlugin(error);
    if (plugin == nullptr)
        return Fail(error);
    InstalledSettings settings = ReadInstalledSettings();

    plugin->setParameter(kParamInputSampleRate, int32_t(audio.sampleRate));
    plugin->setParameter(kParamInputChannels, int32_t(audio.channels));
    plugin->setParameter(kParamInputBitsPerSample, int32_t(audio.bitsPerSample));

    feed.plugin = plugin;
    feed.data = audio.data.data();
    feed.size = audio.data.size();
    feed.blockSize = blockSize;
    feed.finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (feed.finished == nullptr)
        return Fail("cannot create an event");

    double start = NowSeconds();
    double cpuStart = ProcessCpuSeconds();
    if (plugin->open(HostPump) == 0)
        return Fail("the plug-in refused to open (" + std::string(LayerName(settings.layer)) + ", " +
                    std::to_string(settings.sampleRate) + " Hz, " + std::to_string(settings.bitrate) +
                    " kbit/s, output " + settings.outputPath + ")");

    // The first block comes from this thread; it lets the pump thread go.
    size_t first = std::min(blockSize, feed.size);
    plugin->write(intptr_t(feed.data), intptr_t(first));
    feed.position.store(first, std::memory_order_release);
    if (first == feed.size)
        SetEvent(feed.finished);

    // A pump that stops moving would hang the run; give up after a while.
    const double kStallSeconds = 60;
    size_t lastPosition = first;
    double lastMove = NowSeconds();
    bool stalled = false;
    while (WaitForSingleObject(feed.finished, 100) == WAIT_TIMEOUT) {
        size_t position = feed.position.load(std::memory_order_acquire);
        if (!quiet)
            DrawProgress(double(position) / double(feed.size));
        if (position != lastPosition) {
            lastPosition = position;
            lastMove = NowSeconds();
        } else if (NowSeconds() - lastMove > kStallSeconds) {
            stalled = true;
            break;
        }
    }
    if (!quiet) {
        DrawProgress(1.0);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    int closed = plugin->close();
    double elapsed = NowSeconds() - start;
    double cpu = ProcessCpuSeconds() - cpuStart;
    if (stalled)
        return Fail("the plug-in stopped calling hostPump; run abandoned");
    if (closed == 0)
        return Fail("the plug-in reported a failed run on Close (output " + settings.outputPath + ")");

    double duration = audio.DurationSeconds();
    std::printf("output:   %s\n", settings.outputPath.c_str());
    std::printf("settings: %s, %d Hz, %d kbit/s\n", LayerName(settings.layer), settings.sampleRate,
                settings.bitrate);
    std::printf("input:    %u Hz, %u channel%s, %u bit, %llu frames\n", audio.sampleRate,
                audio.channels, audio.channels == 1 ? "" : "s", audio.bitsPerSample,
                (unsigned long long)audio.FrameCount());
    std::printf("duration: %.3f s\n", duration);
    std::printf("time:     %.3f s\n", elapsed);
    std::printf("speed:    %.1fx real time\n", elapsed > 0 ? duration / elapsed : 0.0);
    std::printf("cpu:      %.3f s\n", cpu);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Plain line ends, so scripts on either side read the report the same way.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (argc >= 2 && std::strcmp(argv[1], "configure") == 0 && argc == 2)
        return Configure();
    if (argc >= 3 && std::strcmp(argv[1], "encode") == 0) {
        bool quiet = false;
        size_t blockSize = 0;
        int i = 2;
        for (; i < argc - 1; ++i) {
            if (std::strcmp(argv[i], "--quiet") == 0) {
                quiet = true;
            } else if (std::strcmp(argv[i], "--block") == 0 && i + 1 < argc - 1) {
                char* end = nullptr;
                long value = std::strtol(argv[++i], &end, 10);
                if (*end != '\0' || value < 1 || value > (1 << 24))
                    return Fail("--block takes a byte count from 1 to 16777216");
                blockSize = size_t(value);
            } else {
                Usage();
                return 2;
            }
        }
        return Encode(argv[argc - 1], blockSize, quiet);
    }
    Usage();
    return 2;
}
