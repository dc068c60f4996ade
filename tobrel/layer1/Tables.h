// Constant tables of Layer I: analysis window, scalefactors, bitrates and
// the signal-to-noise ratio each allocation buys.
#pragma once

#include <cstdint>

namespace layer1 {

constexpr int kSubbands = 32;
constexpr int kSamplesPerSubband = 12;
constexpr int kFrameSamples = kSubbands * kSamplesPerSubband;
constexpr int kMaxAllocation = 14;  // code 15 is forbidden
constexpr int kScalefactorCount = 63;  // index 63 is forbidden

// Analysis window C[i], i = 0..511.
float AnalysisWindow(int i);

// Scalefactor values 2 * 2^(-i/3), i = 0..62.
extern const float kScalefactor[kScalefactorCount];
inline const float* ScalefactorTable() { return kScalefactor; }

// Smallest scalefactor index whose value is at least `peak` (62 for tiny peaks).
int ScalefactorIndex(float peak);

// Bitrate in kbit/s for index 1..14; `lsf` picks the low sampling frequency row.
int BitrateForIndex(int index, bool lsf);
// Index 1..14 of a bitrate, or 0 if the row has no such bitrate.
int IndexForBitrate(int kbps, bool lsf);

// Sampling frequency code of the header (0..2), -1 if unsupported; sets *lsf.
int SampleRateCode(int sampleRate, bool* lsf);

// SNR in dB of allocation code 0..14 (code n: n + 1 bits, 2^(n+1) - 1 levels).
extern const float kSnrDb[kMaxAllocation + 1];

}  // namespace layer1
