// Calls Tobrel.dll's entries directly, with no plug-in in between, on the same
// input and in the same block size as ruvexhost: the baseline against which
// the plug-in's cost is measured.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>

#include "interface/EncoderCall.h"
#include "host/HostSupport.h"
#include "host/WavFile.h"
#include "interface/TobrelInterface.h"

namespace {

struct DirectRun {
    void* entry[10];
    const WavAudio* audio;
    size_t blockSize;
    long layer, rate, bitrate;
    const char* output;
    int opened, closed;
};

// The plug-in encodes on a thread that CreateThread started, and such a
// thread begins with other x87 settings than this program's main thread (53
// instead of 64-bit precision), which changes the speed of the maths library.
// The direct calls run on a thread of the same kind to compare like with like.
DWORD WINAPI EncodeDirectly(void* argument)
{
    DirectRun& run = *static_cast<DirectRun*>(argument);
    void** entry = run.entry;
    CallEncoderEntry1(entry[kEntryInputSampleRate], intptr_t(run.audio->sampleRate));
    CallEncoderEntry1(entry[kEntryInputBitsPerSample], intptr_t(run.audio->bitsPerSample));
    CallEncoderEntry1(entry[kEntryInputChannels], intptr_t(run.audio->channels));
    CallEncoderEntry1(entry[kEntryOutputSampleRate], run.rate);
    CallEncoderEntry1(entry[kEntryLayer], run.layer);
    CallEncoderEntry1(entry[kEntryBitrate], run.bitrate);
    run.opened = CallEncoderEntry1(entry[kEntryOpenOutput], intptr_t(run.output));
    if (run.opened == 0)
        return 0;
    const std::vector<uint8_t>& data = run.audio->data;
    for (size_t position = 0; position < data.size(); position += run.blockSize) {
        size_t length = std::min(run.blockSize, data.size() - position);
        CallEncoderEntry2(entry[kEntryWrite], intptr_t(data.data() + position), intptr_t(length));
    }
    run.closed = CallEncoderEntry0(entry[kEntryClose]);
    return 0;
}

int Fail(const std::string& message)
{
    std::fprintf(stderr, "tobrelbench: %s\n", message.c_str());
    return 1;
}

bool ParseNumber(const char* text, long low, long high, long& value)
{
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && value >= low && value <= high;
}

} // namespace

int main(int argc, char** argv)
{
    _setmode(_fileno(stdout), _O_BINARY);
    long layer, rate, bitrate, block = 0;
    if ((argc != 6 && argc != 7) || !ParseNumber(argv[3], 1, 3, layer) ||
        !ParseNumber(argv[4], 8000, 192000, rate) || !ParseNumber(argv[5], 8, 448, bitrate) ||
        (argc == 7 && !ParseNumber(argv[6], 1, 1 << 24, block))) {
        std::fprintf(stderr, "usage: tobrelbench INPUT.wav OUTPUT LAYER RATE BITRATE [BLOCK_BYTES]\n"
                             "Loads Tobrel.dll from this program's folder.\n");
        return 2;
    }
    WavAudio audio;
    std::string error;
    if (!ReadWavFile(argv[1], audio, error))
        return Fail(std::string(argv[1]) + ": " + error);
    size_t blockSize = block ? size_t(block) : size_t(audio.blockAlign) * 1152;

    std::string path = OwnFolder() + TOBREL_LIBRARY_NAME;
    HMODULE library = LoadLibraryA(path.c_str());
    if (library == nullptr)
        return Fail("cannot load " + path);
    DirectRun run = {};
    run.audio = &audio;
    run.blockSize = blockSize;
    run.layer = layer;
    run.rate = rate;
    run.bitrate = bitrate;
    run.output = argv[2];
    for (int ordinal = 1; ordinal <= 9; ++ordinal) {
        run.entry[ordinal] = reinterpret_cast<void*>(GetProcAddress(library, MAKEINTRESOURCEA(ordinal)));
        if (run.entry[ordinal] == nullptr)
            return Fail(path + " lacks entry " + std::to_string(ordinal));
    }

    // The plug-in's order of calls at Open, timed over the same span as
    // ruvexhost's Open to Close.
    double start = NowSeconds();
    double cpuStart = ProcessCpuSeconds();
    HANDLE thread = CreateThread(nullptr, 0, EncodeDirectly, &run, 0, nullptr);
    if (thread == nullptr)
        return Fail("cannot create a thread");
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    double elapsed = NowSeconds() - start;
    double cpu = ProcessCpuSeconds() - cpuStart;
    if (run.opened == 0)
        return Fail("the encoder refused to open " + std::string(argv[2]));
    if (run.closed == 0)
        return Fail("the encoder reported a failed run on close");
    double duration = audio.DurationSeconds();
    std::printf("duration: %.3f s\n", duration);
    std::printf("time:     %.3f s\n", elapsed);
    std::printf("speed:    %.1fx real time\n", elapsed > 0 ? duration / elapsed : 0.0);
    std::printf("cpu:      %.3f s\n", cpu);
    return 0;
}
