#include "Allocation.h"

#include <algorithm>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace layer1 {
namespace {

// The scores of the 64 units (2 channels x 32 subbands) and the smallest
// of each group of four, so that finding the smallest score, which runs
// once per step of the allocation, looks at 16 values and one group.
class Scores {
public:
    explicit Scores(float* score) : score_(score) {
        for (int g = 0; g < 16; ++g) Refresh(g);
    }

    void Set(int unit, float value) {
        score_[unit] = value;
        Refresh(unit / 4);
    }

    // Index of the first smallest score.
    int ArgMin() const {
#if defined(__SSE__)
        const __m128 g0 = _mm_loadu_ps(groupMin_), g1 = _mm_loadu_ps(groupMin_ + 4);
        const __m128 g2 = _mm_loadu_ps(groupMin_ + 8), g3 = _mm_loadu_ps(groupMin_ + 12);
        const __m128 m = Smallest(_mm_min_ps(_mm_min_ps(g0, g1), _mm_min_ps(g2, g3)));
        const int groups = _mm_movemask_ps(_mm_cmpeq_ps(g0, m)) | _mm_movemask_ps(_mm_cmpeq_ps(g1, m)) << 4 |
                           _mm_movemask_ps(_mm_cmpeq_ps(g2, m)) << 8 | _mm_movemask_ps(_mm_cmpeq_ps(g3, m)) << 12;
        if (!groups) return 0;  // a NaN score
        const int g = __builtin_ctz(groups);
        return 4 * g + __builtin_ctz(_mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(score_ + 4 * g), m)));
#else
        int g = 0;
        for (int i = 1; i < 16; ++i)
            if (groupMin_[i] < groupMin_[g]) g = i;
        int best = 4 * g;
        while (score_[best] != groupMin_[g]) ++best;
        return best;
#endif
    }

private:
#if defined(__SSE__)
    // The smallest of the four lanes, in every lane.
    static __m128 Smallest(__m128 v) {
        v = _mm_min_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
        return _mm_min_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
    }
#endif

    void Refresh(int g) {
#if defined(__SSE__)
        _mm_store_ss(groupMin_ + g, Smallest(_mm_loadu_ps(score_ + 4 * g)));
#else
        groupMin_[g] = std::min(std::min(score_[4 * g], score_[4 * g + 1]), std::min(score_[4 * g + 2], score_[4 * g + 3]));
#endif
    }

    float* score_;
    float groupMin_[16];
};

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
    Scores scores(score);
    // No step costs less than kStepCost.
    while (bits >= kStepCost) {
        const int best = scores.ArgMin();
        if (score[best] >= kDone) break;
        const int ch = best / kSubbands, sb = best % kSubbands;
        int& a = allocation[ch][sb];
        const int cost = a == 0 ? kFirstCost + (sb >= sharedFrom ? 6 : 0) : kStepCost;
        if (cost > bits) {
            scores.Set(best, kDone);
            continue;
        }
        bits -= cost;
        ++a;
        scores.Set(best, a == kMaxAllocation ? kDone : kSnrDb[a] - need[ch][sb]);
    }
    for (int sb = sharedFrom; sb < kSubbands; ++sb) allocation[1][sb] = allocation[0][sb];
}

}  // namespace layer1
