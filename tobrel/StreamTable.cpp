#include "StreamTable.h"

namespace tobrel {

namespace {

const int kMpeg1Layer1[] = {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448};
const int kMpeg1Layer2[] = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
const int kMpeg1Layer3[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
const int kLowLayer1[] = {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256};
const int kLowLayer23[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

template <int N>
bool InRow(const int (&row)[N], int bitrate)
{
    for (int value : row)
        if (value == bitrate)
            return true;
    return false;
}

} // namespace

bool IsMpeg1Rate(int sampleRate)
{
    return sampleRate == 48000 || sampleRate == 44100 || sampleRate == 32000;
}

bool IsLowSamplingRate(int sampleRate)
{
    return sampleRate == 24000 || sampleRate == 22050;
}

bool IsStandardBitrate(int layer, int sampleRate, int bitrate)
{
    if (IsMpeg1Rate(sampleRate)) {
        switch (layer) {
        case 1: return InRow(kMpeg1Layer1, bitrate);
        case 2: return InRow(kMpeg1Layer2, bitrate);
        case 3: return InRow(kMpeg1Layer3, bitrate);
        }
    } else if (IsLowSamplingRate(sampleRate)) {
        switch (layer) {
        case 1: return InRow(kLowLayer1, bitrate);
        case 2:
        case 3: return InRow(kLowLayer23, bitrate);
        }
    }
    return false;
}

int CodedChannels(int layer, int sampleRate, int bitrate, int inputChannels)
{
    if (layer == 2 && IsMpeg1Rate(sampleRate)) {
        if (bitrate == 32 || bitrate == 48 || bitrate == 56 || bitrate == 80)
            return 1;
        if (bitrate >= 224)
            return 2;
    }
    return inputChannels;
}

} // namespace tobrel
