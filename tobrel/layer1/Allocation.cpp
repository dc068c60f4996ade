#include "Allocation.h"

#include <algorithm>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace layer1 {
namespace {

// Index of the first smallest of 64 values; runs once per step of the
// allocation, so it is done branch-free where it can be.
int ArgMin64(const float* v) {
#if defined(__SSE__)
    __m128 m = _mm_loadu_ps(v);
    for (int i = 4; i < 64; i += 4) m = _mm_min_ps(m, _mm_loadu_ps(v + i));
    m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
    m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
    for (int i = 0; i < 64; i += 4) {
        const int hit = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(v + i), m));
        if (hit) return i + __builtin_ctz(hit);
    }
    return 0;
#else
    int best = 0;
    for (int u = 1; u < 64; ++u)
        if (v[u] < v[best]) best = u;
    return best;
#endif
}

}  // namespace

void AllocateBits(int channels, int bound, const float (*smr)[kSubbands], int bits,
                  int (*allocation)[kSubbands]) {
    // The first step of a subband also pays for its scalefactor.
    constexpr int kFirstCost = 6 + 2 * kSamplesPerSubband;
    constexpr int kStepCost = kSamplesPerSubband;
    // A shared subband is a unit of channel 0 that pays two scalefactors
    // and must satisfy the more demanding channel.
    const int sharedFrom = channels == 2 ? bound : kSubbands;
    float need[2][kSubbands], mnr[2][kSubbands];
    for (int ch = 0; ch < channels; ++ch)
        for (int sb = 0; sb < kSubbands; ++sb) {
            allocation[ch][sb] = 0;
            need[ch][sb] = sb >= sharedFrom ? std::max(smr[0][sb], smr[1][sb]) : smr[ch][sb];
            mnr[ch][sb] = kSnrDb[0] - need[ch][sb];
        }
    // Units that cannot take another step (at the top code, or the step no
    // longer fits: costs never fall while the bits do) score +inf.
    constexpr float kDone = 1e30f;
    for (int sb = sharedFrom; sb < kSubbands; ++sb) mnr[1][sb] = kDone;
    for (int ch = channels; ch < 2; ++ch)
        for (int sb = 0; sb < kSubbands; ++sb) mnr[ch][sb] = kDone;
    float* score = &mnr[0][0];
    for (;;) {
        const int best = ArgMin64(score);
        if (score[best] >= kDone) break;
        const int ch = best / kSubbands, sb = best % kSubbands;
        int& a = allocation[ch][sb];
        const int cost = a == 0 ? kFirstCost + (sb >= sharedFrom ? 6 : 0) : kStepCost;
        if (cost > bits) {
            score[best] = kDone;
            continue;
        }
        bits -= cost;
        ++a;
        score[best] = a == kMaxAllocation ? kDone : kSnrDb[a] - need[ch][sb];
    }
    for (int sb = sharedFrom; sb < kSubbands; ++sb) allocation[1][sb] = allocation[0][sb];
}

}  // namespace layer1
