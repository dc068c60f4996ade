// Polyphase analysis filterbank: 32 new samples in, 32 subband samples out.
#pragma once

#include "Tables.h"

namespace layer1 {

class Filterbank {
public:
    Filterbank();

    // `history` points at 512 consecutive input samples in time order; the
    // last one is the newest.  Writes subband samples S[0..31].
    void Analyse(const float* history, float* subbands) const;

    // The twelve subband samples of a frame: sample t from history + 32 t,
    // written to subbands[sb][t].  Same values as twelve Analyse calls.
    void AnalyseFrame(const float* history, float (*subbands)[kSamplesPerSubband]) const;

private:
    // The windowed and folded input b[0..31] of one sample (b[32] is
    // written as 0); S[k] = sum over m of cos((2k + 1) m pi / 64) b[m].
    void Window(const float* history, float* b) const;

    // Window reversed so the input is read forwards: w_[m] = C[511 - m].
    float w_[512];
    // Factors 1 / (2 cos((2k + 1) pi / 2N)) of the fast matrixing's stage
    // of size N, k < N / 2, at offset N / 2 - 1; each four times, to
    // multiply four lanes at once.
    float dctScale_[4 * 31];
};

}  // namespace layer1
