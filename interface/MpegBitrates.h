// The bitrates of ISO/IEC 11172-3 (MPEG-1 audio) and ISO/IEC 13818-3 (MPEG-2
// audio at the low sampling frequencies, 24000 and 22050 Hz), shared by the
// plug-in's bitrate list and the encoder's checks.
#ifndef MPEG_BITRATES_H
#define MPEG_BITRATES_H

enum { kMpegBitrateRows = 6, kMpegBitratesPerRow = 14 };

// kbit/s for bitrate_index 1 to 14, ascending; free format and the forbidden
// index are not in the table. Row 2 x (layer - 1) + lsf.
constexpr int kMpegBitrates[kMpegBitrateRows][kMpegBitratesPerRow] = {
    { 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448 }, // MPEG-1 Layer I
    { 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256 },    // MPEG-2 LSF Layer I
    { 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384 },    // MPEG-1 Layer II
    { 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 },         // MPEG-2 LSF Layer II
    { 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 },     // MPEG-1 Layer III
    { 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 },         // MPEG-2 LSF Layer III
};

// The sampling frequencies there are bitrate rows for, MPEG-1's three first
// (the order of the dialog's buttons).
enum { kMpegSampleRateCount = 5, kMpeg1SampleRateCount = 3 };
constexpr int kMpegSampleRates[kMpegSampleRateCount] = { 48000, 44100, 32000, 24000, 22050 };

// The place of a rate in kMpegSampleRates, or -1.
constexpr int MpegSampleRateIndex(int sampleRate)
{
    for (int i = 0; i < kMpegSampleRateCount; ++i)
        if (kMpegSampleRates[i] == sampleRate)
            return i;
    return -1;
}

constexpr bool IsMpeg1SampleRate(int sampleRate)
{
    return MpegSampleRateIndex(sampleRate) >= 0 && MpegSampleRateIndex(sampleRate) < kMpeg1SampleRateCount;
}

constexpr bool IsLowSampleRate(int sampleRate)
{
    return MpegSampleRateIndex(sampleRate) >= kMpeg1SampleRateCount;
}

// The row of a layer (1 to 3) at MPEG-1 (lsf false) or the low sampling
// frequencies (lsf true).
constexpr int MpegBitrateRow(int layer, bool lsf)
{
    return 2 * (layer - 1) + (lsf ? 1 : 0);
}

#endif
