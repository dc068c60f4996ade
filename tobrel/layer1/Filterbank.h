// Polyphase analysis filterbank: 32 new samples in, 32 subband samples out.
#pragma once

namespace layer1 {

class Filterbank {
public:
    Filterbank();

    // `history` points at 512 consecutive input samples in time order; the
    // last one is the newest.  Writes subband samples S[0..31].
    void Analyse(const float* history, float* subbands) const;

private:
    // Window reversed so the input is read forwards: w_[m] = C[511 - m].
    float w_[512];
    // Folded matrixing: S[k] = sum over m of cos((2k + 1) m pi / 64) b[m],
    // stored as m-major rows of 32 k values.
    float cos_[32 * 32];
};

}  // namespace layer1
