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

#include "encoding/EncoderCall.h"
#include "host/HostSupport.h"
#include "host/WavFile.h"
#include "interface/TobrelInterface.h"

namespace {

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
    void* entry[10] = {};
    for (int ordinal = 1; ordinal <= 9; ++ordinal) {
        entry[ordinal] = reinterpret_cast<void*>(GetProcAddress(library, MAKEINTRESOURCEA(ordinal)));
        if (entry[ordinal] == nullptr)
            return Fail(path + " lacks entry " + std::to_string(ordinal));
    }

    // The plug-in's order of calls at Open, timed over the same span as
    // ruvexhost's Open to Close.
    double start = NowSeconds();
    CallEncoderEntry1(entry[kEntryInputSampleRate], intptr_t(audio.sampleRate));
    CallEncoderEntry1(entry[kEntryInputBitsPerSample], intptr_t(audio.bitsPerSample));
    CallEncoderEntry1(entry[kEntryInputChannels], intptr_t(audio.channels));
    CallEncoderEntry1(entry[kEntryOutputSampleRate], rate);
    CallEncoderEntry1(entry[kEntryLayer], layer);
    CallEncoderEntry1(entry[kEntryBitrate], bitrate);
    if (CallEncoderEntry1(entry[kEntryOpenOutput], intptr_t(argv[2])) == 0)
        return Fail("the encoder refused to open " + std::string(argv[2]));
    const uint8_t* data = audio.data.data();
    for (size_t position = 0; position < audio.data.size(); position += blockSize) {
        size_t length = std::min(blockSize, audio.data.size() - position);
        CallEncoderEntry2(entry[kEntryWrite], intptr_t(data + position), intptr_t(length));
    }
    int closed = CallEncoderEntry0(entry[kEntryClose]);
    double elapsed = NowSeconds() - start;
    if (closed == 0)
        return Fail("the encoder reported a failed run on close");
    double duration = audio.DurationSeconds();
    std::printf("duration: %.3f s\n", duration);
    std::printf("time:     %.3f s\n", elapsed);
    std::printf("speed:    %.1fx real time\n", elapsed > 0 ? duration / elapsed : 0.0);
    return 0;
}
