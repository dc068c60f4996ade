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
};

// The plug-in encodes on a thread that CreateThread started, and such a
// thread begins with other x87 settings than this program's main thread (53
// instead of 64-bit precision), which changes the speed of the maths library.
// The direct calls run on a thread of the same kind to compare like with like.
DWORD WINAPI EncodeDirectly(void* argument)
{
    DirectRun& run = *static_cast<DirectRun*>(argument);
    void** entry = run.entry;
    CallEncoderEntry1(entry[kEntryInputSampleRate], intptr_t(run.format->sampleRate));
    CallEncoderEntry1(entry[kEntryInputBitsPerSample], intptr_t(run.format->outputBits));
    CallEncoderEntry1(entry[kEntryInputChannels], intptr_t(run.format->channels));
    CallEncoderEntry1(entry[kEntryOutputSampleRate], run.rate);
    CallEncoderEntry1(entry[kEntryLayer], run.layer);
    CallEncoderEntry1(entry[kEntryBitrate], run.bitrate);
    run.opened = CallEncoderEntry1(entry[kEntryOpenOutput], intptr_t(run.output));
    if (run.opened == 0)
        return 0;
    const std::vector<uint8_t>& data = *run.data;
    for (size_t position = 0; position < data.size(); position += run.blockSize) {
        size_t length = std::min(run.blockSize, data.size() - position);
        CallEncoderEntry2(entry[kEntryWrite], intptr_t(data.data() + position), intptr_t(length));
    }
    run.closed = CallEncoderEntry0(entry[kEntryClose]);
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

} // namespace

int wmain(int argc, wchar_t** argv)
{
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    long layer, rate, bitrate, block = 0;
    if ((argc != 6 && argc != 7) || !ParseNumber(argv[3], 1, 3, layer) ||
        !ParseNumber(argv[4], 8000, 192000, rate) || !ParseNumber(argv[5], 8, 448, bitrate) ||
        (argc == 7 && !ParseNumber(argv[6], 1, 1 << 24, block))) {
        WriteText(stderr, "usage: tobrelbench INPUT OUTPUT LAYER RATE BITRATE [BLOCK_BYTES]\n"
                          "Loads Tobrel.dll from this program's folder; reads all of INPUT into memory\n"
                          "first, so that only the encoder is timed.\n");
        return 2;
    }
    std::string name = Utf8(argv[1]);
    std::string error, warning, output;
    std::unique_ptr<ByteSource> source = OpenFileSource(argv[1], error);
    AudioFormat format;
    std::vector<uint8_t> data;
    if (!source || !ReadWholeAudio(std::move(source), name, format, data, warning, error))
        return Quit(name + ": " + error);
    if (!warning.empty())
        WriteLine(stderr, "tobrelbench: warning: " + warning);
    // The encoder takes an ANSI path, as it does from the plug-in.
    if (!ToAnsiPath(argv[2], output, error))
        return Quit(error);
    size_t frameBytes = size_t(format.outputBits / 8) * size_t(format.channels);
    size_t blockSize = block ? size_t(block) : frameBytes * 1152;

    std::wstring path = OwnFolder() + L"" TOBREL_LIBRARY_NAME;
    HMODULE library = LoadLibraryW(path.c_str());
    if (library == nullptr)
        return Quit("cannot load " + Utf8(path));
    DirectRun run = {};
    run.format = &format;
    run.data = &data;
    run.blockSize = blockSize;
    run.layer = layer;
    run.rate = rate;
    run.bitrate = bitrate;
    run.output = output.c_str();
    for (int ordinal = 1; ordinal <= 9; ++ordinal) {
        run.entry[ordinal] = reinterpret_cast<void*>(GetProcAddress(library, MAKEINTRESOURCEA(ordinal)));
        if (run.entry[ordinal] == nullptr)
            return Quit(Utf8(path) + " lacks entry " + std::to_string(ordinal));
    }

    // The plug-in's order of calls at Open, timed over the same span as
    // ruvexhost's Open to Close.
    double start = NowSeconds();
    double cpuStart = ProcessCpuSeconds();
    HANDLE thread = CreateThread(nullptr, 0, EncodeDirectly, &run, 0, nullptr);
    if (thread == nullptr)
        return Quit("cannot create a thread");
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    double elapsed = NowSeconds() - start;
    double cpu = ProcessCpuSeconds() - cpuStart;
    if (run.opened == 0)
        return Quit("the encoder refused to open " + Utf8(argv[2]));
    if (run.closed == 0)
        return Quit("the encoder reported a failed run on close");
    double duration = double(format.frames) / format.sampleRate;
    std::printf("duration: %.3f s\n", duration);
    std::printf("time:     %.3f s\n", elapsed);
    std::printf("speed:    %.1fx real time\n", elapsed > 0 ? duration / elapsed : 0.0);
    std::printf("cpu:      %.3f s\n", cpu);
    return 0;
}
