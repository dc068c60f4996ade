// Psychoacoustic model 1 for Layer I: a 512-point spectrum per frame gives
// the signal-to-mask ratio of each subband.
//
// The tabulated frequency lines, critical band rates and thresholds in quiet
// of the reference model are replaced by the closed forms they sample
// (Zwicker's critical band rate, Terhardt's threshold in quiet) evaluated on
// the same kind of line grid: every line up to line 48, every second up to
// 96, every fourth above.  This keeps one code path for all six sampling
// frequencies; the tables agree with these formulas to a fraction of a dB.
#pragma once

namespace layer1 {

class PsychoModel {
public:
    // `kbpsPerChannel` of 96 and above lowers the threshold in quiet by 12 dB.
    void Init(int sampleRate, int kbpsPerChannel);

    // `x`: 512 input samples in time order, centred on the frame's subband
    // samples.  `scalefactor`: the frame's scalefactor value per subband.
    // Writes the signal-to-mask ratio in dB of each subband.
    void Compute(const float* x, const float* scalefactor, float* smr);

private:
    static constexpr int kFft = 512;
    static constexpr int kBins = kFft / 2;
    static constexpr int kMaxLines = 128;
    static constexpr int kMaxBands = 27;
    // Room for a group of four read past the last line or bin.
    static constexpr int kPad = 4;

    void Spectrum(const float* x);
    // Bits 0..3: bins k..k+3 are tonal candidates, maxima `reach` wide.
    int TonalCandidates(int k, int reach) const;
    // The largest power of the subband's eight bins.
    float PeakPower(int subband) const;
    void AddMasker(int bin, float power, bool tonal);
    // Adds 10^(db / 10), db = a + b dz + c max(dz - d, 0), to the threshold
    // of lines from .. to - 1, dz their distance from z in bark.
    void Spread(int from, int to, float z, float a, float b, float c, float d);

    float window_[kFft];
    // Twiddles of the 256-point FFT, stage by stage: half = 4, 8, .. 128
    // at offset half - 4.
    float twiddleRe_[kBins], twiddleIm_[kBins];
    float splitCos_[kBins], splitSin_[kBins];
    short bitReverse_[kBins];

    float barkOfBin_[kBins + 1];
    float athOfBin_[kBins];  // linear power
    int bandFirstBin_[kMaxBands + 1];
    int bandCentre_[kMaxBands];
    int bandCount_ = 0;

    int lineCount_ = 0;
    float lineBark_[kMaxLines + kPad];
    float lineAth_[kMaxLines];
    float lineAthDbFloor_[kMaxLines + kPad];  // threshold in quiet - 15 dB
    float floorAbove_[kMaxLines + 1];  // the lowest floor from each line up, less 0.01 dB
    int firstLineOfSubband_[33];
    // The lines a masker at each bin reaches, those from -3 to +8 bark:
    // reach_[bin][0] .. reach_[bin][2]; those below it end at reach_[bin][1].
    short reach_[kBins][3];

    // Per call.  re_ and im_ repeat bin 0 at kBins for the split.
    float re_[kBins + kPad], im_[kBins + kPad];
    float power_[kBins + 8];
    float rest_[kBins + 8];
    float threshold_[kMaxLines + kPad];
};

}  // namespace layer1
