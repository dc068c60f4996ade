#include "StreamTable.h"

#include "interface/MpegBitrates.h"

namespace tobrel {

bool IsMpeg1Rate(int sampleRate)
{
    return IsMpeg1SampleRate(sampleRate);
}

bool IsLowSamplingRate(int sampleRate)
{
    return IsLowSampleRate(sampleRate);
}

bool IsStandardBitrate(int layer, int sampleRate, int bitrate)
{
    if (layer < 1 || layer > 3 || !(IsMpeg1Rate(sampleRate) || IsLowSamplingRate(sampleRate)))
        return false;
    for (int value : kMpegBitrates[MpegBitrateRow(layer, IsLowSamplingRate(sampleRate))])
        if (value == bitrate)
            return true;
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
