#include "Allocation.h"

#include <algorithm>

namespace layer1 {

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
    for (;;) {
        int bestCh = -1, bestSb = 0;
        float best = 0.0f;
        for (int ch = 0; ch < channels; ++ch)
            for (int sb = 0; sb < (ch == 0 ? kSubbands : sharedFrom); ++sb) {
                const int a = allocation[ch][sb];
                const int first = kFirstCost + (sb >= sharedFrom ? 6 : 0);
                if (a == kMaxAllocation || (a == 0 ? first : kStepCost) > bits) continue;
                if (bestCh < 0 || mnr[ch][sb] < best) {
                    best = mnr[ch][sb];
                    bestCh = ch;
                    bestSb = sb;
                }
            }
        if (bestCh < 0) break;
        int& a = allocation[bestCh][bestSb];
        bits -= a == 0 ? kFirstCost + (bestSb >= sharedFrom ? 6 : 0) : kStepCost;
        ++a;
        mnr[bestCh][bestSb] = kSnrDb[a] - need[bestCh][bestSb];
    }
    for (int sb = sharedFrom; sb < kSubbands; ++sb) allocation[1][sb] = allocation[0][sb];
}

}  // namespace layer1
