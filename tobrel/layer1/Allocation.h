// Bit allocation: spends the frame's bits where the mask-to-noise ratio is
// worst until nothing more fits.
#pragma once

#include "Tables.h"

namespace layer1 {

// `smr[ch][sb]` in dB; `bits` is what is left for scalefactors and samples.
// From subband `bound` up (joint stereo) both channels share one
// allocation and one set of samples but keep their scalefactors; pass
// kSubbands for none.  Writes codes 0..14 to `allocation[ch][sb]`.
void AllocateBits(int channels, int bound, const float (*smr)[kSubbands], int bits,
                  int (*allocation)[kSubbands]);

}  // namespace layer1
