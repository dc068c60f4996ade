#include "Psycho.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "Tables.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace layer1 {
namespace {

// 2^x to 0.015 % for the masking sums, where a full exp would dominate: a
// cubic fitted to 2^f on [0, 1) for the fraction, the exponent bits for the rest.
inline float FastExp2(float x) {
    if (x < -126.0f) return 0.0f;
    if (x > 126.0f) x = 126.0f;
    // Truncation towards zero of x + 127 is the floor for x > -127.
    const int32_t e = static_cast<int32_t>(x + 127.0f);
    const float f = x + 127.0f - static_cast<float>(e);
    const float p = 1.0f + f * (0.6960656f + f * (0.2244943f + f * 0.0794402f));
    const int32_t bits = e << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}

#if defined(__SSE2__)
inline __m128 FastExp2x4(__m128 x) {
    x = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-126.0f)), _mm_set1_ps(126.0f));
    const __m128 t = _mm_add_ps(x, _mm_set1_ps(127.0f));
    const __m128i e = _mm_cvttps_epi32(t);
    const __m128 f = _mm_sub_ps(t, _mm_cvtepi32_ps(e));
    __m128 p = _mm_add_ps(_mm_mul_ps(f, _mm_set1_ps(0.0794402f)), _mm_set1_ps(0.2244943f));
    p = _mm_add_ps(_mm_mul_ps(f, p), _mm_set1_ps(0.6960656f));
    p = _mm_add_ps(_mm_mul_ps(f, p), _mm_set1_ps(1.0f));
    return _mm_mul_ps(p, _mm_castsi128_ps(_mm_slli_epi32(e, 23)));
}
#endif

// log2 of a positive normal float to about 1e-7: the exponent, and the
// series 2 atanh(t) / ln 2 of the mantissa scaled into [1/sqrt 2, sqrt 2).
inline float FastLog2(float x) {
    int32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int32_t e = (bits - 0x3F3504F3) >> 23;  // 0x3F3504F3: 1/sqrt 2
    bits -= e << 23;
    float m;
    std::memcpy(&m, &bits, sizeof m);
    const float t = (m - 1.0f) / (m + 1.0f), t2 = t * t;
    return static_cast<float>(e) + t * (2.8853901f + t2 * (0.9617967f + t2 * (0.5770780f + t2 * 0.4121986f)));
}

inline float PowerToDb(float power) { return 3.0103000f * FastLog2(power); }

#if defined(__SSE2__)
inline __m128 FastLog2x4(__m128 x) {
    __m128i bits = _mm_castps_si128(x);
    const __m128i e = _mm_srai_epi32(_mm_sub_epi32(bits, _mm_set1_epi32(0x3F3504F3)), 23);
    bits = _mm_sub_epi32(bits, _mm_slli_epi32(e, 23));
    const __m128 m = _mm_castsi128_ps(bits), one = _mm_set1_ps(1.0f);
    const __m128 t = _mm_div_ps(_mm_sub_ps(m, one), _mm_add_ps(m, one)), t2 = _mm_mul_ps(t, t);
    __m128 p = _mm_add_ps(_mm_mul_ps(t2, _mm_set1_ps(0.4121986f)), _mm_set1_ps(0.5770780f));
    p = _mm_add_ps(_mm_mul_ps(t2, p), _mm_set1_ps(0.9617967f));
    p = _mm_add_ps(_mm_mul_ps(t2, p), _mm_set1_ps(2.8853901f));
    return _mm_add_ps(_mm_cvtepi32_ps(e), _mm_mul_ps(t, p));
}
#endif

double Bark(double hz) {
    return 13.0 * std::atan(0.00076 * hz) + 3.5 * std::atan((hz / 7500.0) * (hz / 7500.0));
}

double ThresholdInQuietDb(double hz) {
    const double f = std::max(hz, 20.0) / 1000.0;
    const double db = 3.64 * std::pow(f, -0.8) - 6.5 * std::exp(-0.6 * (f - 3.3) * (f - 3.3)) +
                      0.001 * f * f * f * f;
    return std::min(db, 130.0);
}

#if defined(__SSE__)
inline __m128 Reverse(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }

// Four complex numbers, real and imaginary parts apart.
struct Complex4 {
    __m128 r, i;
    static Complex4 Load(const float* re, const float* im) { return {_mm_loadu_ps(re), _mm_loadu_ps(im)}; }
    void Store(float* re, float* im) const {
        _mm_storeu_ps(re, r);
        _mm_storeu_ps(im, i);
    }
};

// (a, b) = (a + w b, a - w b)
inline void Butterfly(Complex4& a, Complex4& b, const Complex4& w) {
    const __m128 tr = _mm_sub_ps(_mm_mul_ps(b.r, w.r), _mm_mul_ps(b.i, w.i));
    const __m128 ti = _mm_add_ps(_mm_mul_ps(b.r, w.i), _mm_mul_ps(b.i, w.r));
    b = {_mm_sub_ps(a.r, tr), _mm_sub_ps(a.i, ti)};
    a = {_mm_add_ps(a.r, tr), _mm_add_ps(a.i, ti)};
}
#endif

}  // namespace

void PsychoModel::Init(int sampleRate, int kbpsPerChannel) {
    const double pi = 3.14159265358979323846;
    // Hann window with unit power gain; the 1/N of the transform and the
    // 96 dB full-scale reference are folded in, and a factor 1/2 that the
    // split of the transform's two halves leaves out.
    const double gain = std::sqrt(8.0 / 3.0) / kFft * std::pow(10.0, 96.0 / 20.0);
    for (int l = 0; l < kFft; ++l)
        window_[l] = static_cast<float>(gain * 0.25 * (1.0 - std::cos(2.0 * pi * l / kFft)));
    for (int half = 4; half < kBins; half *= 2)
        for (int j = 0; j < half; ++j) {
            twiddleRe_[half - 4 + j] = static_cast<float>(std::cos(pi * j / half));
            twiddleIm_[half - 4 + j] = static_cast<float>(-std::sin(pi * j / half));
        }
    for (int k = 0; k < kBins; ++k) {
        splitCos_[k] = static_cast<float>(std::cos(2.0 * pi * k / kFft));
        splitSin_[k] = static_cast<float>(-std::sin(2.0 * pi * k / kFft));
        int r = 0;
        for (int b = 0; b < 8; ++b) r |= ((k >> b) & 1) << (7 - b);
        bitReverse_[k] = static_cast<short>(r);
    }

    const double binHz = static_cast<double>(sampleRate) / kFft;
    const double offset = kbpsPerChannel >= 96 ? -12.0 : 0.0;
    for (int k = 0; k <= kBins; ++k) barkOfBin_[k] = static_cast<float>(Bark(k * binHz));
    for (int k = 0; k < kBins; ++k)
        athOfBin_[k] = static_cast<float>(std::pow(10.0, (ThresholdInQuietDb(k * binHz) + offset) / 10.0));

    // Critical bands: whole bark numbers, from bin 1 up.  A band's non-tonal
    // masker sits on the line nearest the geometric mean of the band's edges.
    bandCount_ = 0;
    for (int k = 1; k < kBins; ++k) {
        const int band = std::min(static_cast<int>(barkOfBin_[k]), kMaxBands - 1);
        while (bandCount_ <= band) bandFirstBin_[bandCount_++] = k;
    }
    bandFirstBin_[bandCount_] = kBins;
    for (int b = 0; b < bandCount_; ++b) {
        const int first = bandFirstBin_[b], last = bandFirstBin_[b + 1] - 1;
        bandCentre_[b] = std::max(1, static_cast<int>(std::lround(std::sqrt(static_cast<double>(first) * last))));
    }

    lineCount_ = 0;
    int subband = 0;
    for (int k = 1; k < kBins; k += k < 48 ? 1 : k < 96 ? 2 : 4) {
        while (subband <= k / 8) firstLineOfSubband_[subband++] = lineCount_;
        lineBark_[lineCount_] = barkOfBin_[k];
        lineAth_[lineCount_] = athOfBin_[k];
        lineAthDbFloor_[lineCount_] = static_cast<float>(10.0 * std::log10(athOfBin_[k]) - 15.0);
        ++lineCount_;
    }
    while (subband <= 32) firstLineOfSubband_[subband++] = lineCount_;
    for (int i = lineCount_; i < lineCount_ + kPad; ++i) {
        lineBark_[i] = 1e6f;
        lineAthDbFloor_[i] = 1e30f;
    }
    floorAbove_[lineCount_] = 1e30f;
    for (int i = lineCount_ - 1; i >= 0; --i)
        floorAbove_[i] = std::min(floorAbove_[i + 1], lineAthDbFloor_[i] - 0.01f);

    for (int k = 0; k < kBins; ++k) {
        const float z = barkOfBin_[k];
        int i = 0;
        while (i < lineCount_ && lineBark_[i] < z - 3.0f) ++i;
        reach_[k][0] = static_cast<short>(i);
        while (i < lineCount_ && lineBark_[i] < z) ++i;
        reach_[k][1] = static_cast<short>(i);
        while (i < lineCount_ && lineBark_[i] < z + 8.0f) ++i;
        reach_[k][2] = static_cast<short>(i);
    }
}

void PsychoModel::Spectrum(const float* x) {
    // Bit-reversed order, windowed, through the first two stages, whose
    // twiddles are 1 and -i only: the radix-4 group at bitrev(n) for n < 64
    // takes inputs n, n + 128, n + 64 and n + 192.
#if defined(__SSE__)
    // Four groups at a time, n .. n + 3 in the lanes.
    for (int n = 0; n < kBins / 4; n += 4) {
        __m128 r[4], i[4];  // inputs n + 64 c .. n + 64 c + 3
        for (int c = 0; c < 4; ++c) {
            const int at = 2 * (n + 64 * c);
            const __m128 lo = _mm_mul_ps(_mm_loadu_ps(x + at), _mm_loadu_ps(window_ + at));
            const __m128 hi = _mm_mul_ps(_mm_loadu_ps(x + at + 4), _mm_loadu_ps(window_ + at + 4));
            r[c] = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
            i[c] = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
        }
        const __m128 r0 = _mm_add_ps(r[0], r[2]), i0 = _mm_add_ps(i[0], i[2]);
        const __m128 r1 = _mm_sub_ps(r[0], r[2]), i1 = _mm_sub_ps(i[0], i[2]);
        const __m128 r2 = _mm_add_ps(r[1], r[3]), i2 = _mm_add_ps(i[1], i[3]);
        const __m128 r3 = _mm_sub_ps(r[1], r[3]), i3 = _mm_sub_ps(i[1], i[3]);
        __m128 yr0 = _mm_add_ps(r0, r2), yr1 = _mm_add_ps(r1, i3), yr2 = _mm_sub_ps(r0, r2), yr3 = _mm_sub_ps(r1, i3);
        __m128 yi0 = _mm_add_ps(i0, i2), yi1 = _mm_sub_ps(i1, r3), yi2 = _mm_sub_ps(i0, i2), yi3 = _mm_add_ps(i1, r3);
        // Lane j of the four outputs is group bitrev(n + j).
        _MM_TRANSPOSE4_PS(yr0, yr1, yr2, yr3);
        _MM_TRANSPOSE4_PS(yi0, yi1, yi2, yi3);
        const __m128 yr[4] = {yr0, yr1, yr2, yr3}, yi[4] = {yi0, yi1, yi2, yi3};
        for (int j = 0; j < 4; ++j) {
            _mm_storeu_ps(re_ + bitReverse_[n + j], yr[j]);
            _mm_storeu_ps(im_ + bitReverse_[n + j], yi[j]);
        }
    }
#else
    for (int n = 0; n < kBins; ++n) {
        const int r = bitReverse_[n];
        re_[r] = x[2 * n] * window_[2 * n];
        im_[r] = x[2 * n + 1] * window_[2 * n + 1];
    }
    for (int a = 0; a < kBins; a += 4) {
        const float r0 = re_[a] + re_[a + 1], i0 = im_[a] + im_[a + 1];
        const float r1 = re_[a] - re_[a + 1], i1 = im_[a] - im_[a + 1];
        const float r2 = re_[a + 2] + re_[a + 3], i2 = im_[a + 2] + im_[a + 3];
        const float r3 = re_[a + 2] - re_[a + 3], i3 = im_[a + 2] - im_[a + 3];
        re_[a] = r0 + r2;
        im_[a] = i0 + i2;
        re_[a + 2] = r0 - r2;
        im_[a + 2] = i0 - i2;
        re_[a + 1] = r1 + i3;
        im_[a + 1] = i1 - r3;
        re_[a + 3] = r1 - i3;
        im_[a + 3] = i1 + r3;
    }
#endif
#if defined(__SSE__)
    // The other stages two at a time, stages half and 2 half on the four
    // inputs j, j + half, j + 2 half and j + 3 half of each block of
    // 4 half, four such j at once.
    for (int half = 4; half < kBins; half *= 4) {
        const float* w1r = twiddleRe_ + half - 4;
        const float* w1i = twiddleIm_ + half - 4;
        const float* w2r = twiddleRe_ + 2 * half - 4;
        const float* w2i = twiddleIm_ + 2 * half - 4;
        for (int start = 0; start < kBins; start += 4 * half)
            for (int j = 0; j < half; j += 4) {
                float* r = re_ + start + j;
                float* i = im_ + start + j;
                Complex4 x0 = Complex4::Load(r, i), x1 = Complex4::Load(r + half, i + half);
                Complex4 x2 = Complex4::Load(r + 2 * half, i + 2 * half);
                Complex4 x3 = Complex4::Load(r + 3 * half, i + 3 * half);
                const Complex4 w1 = Complex4::Load(w1r + j, w1i + j);
                Butterfly(x0, x1, w1);
                Butterfly(x2, x3, w1);
                Butterfly(x0, x2, Complex4::Load(w2r + j, w2i + j));
                Butterfly(x1, x3, Complex4::Load(w2r + j + half, w2i + j + half));
                x0.Store(r, i);
                x1.Store(r + half, i + half);
                x2.Store(r + 2 * half, i + 2 * half);
                x3.Store(r + 3 * half, i + 3 * half);
            }
    }
#else
    for (int half = 4; half < kBins; half *= 2) {
        const float* twr = twiddleRe_ + half - 4;
        const float* twi = twiddleIm_ + half - 4;
        for (int start = 0; start < kBins; start += 2 * half) {
            float* ar = re_ + start;
            float* ai = im_ + start;
            float* br = ar + half;
            float* bi = ai + half;
            for (int j = 0; j < half; ++j) {
                const float tr = br[j] * twr[j] - bi[j] * twi[j];
                const float ti = br[j] * twi[j] + bi[j] * twr[j];
                br[j] = ar[j] - tr;
                bi[j] = ai[j] - ti;
                ar[j] += tr;
                ai[j] += ti;
            }
        }
    }
#endif
    // Two interleaved real halves out of one complex transform: bin k pairs
    // with bin (kBins - k) mod kBins, which the copy of bin 0 makes kBins - k.
    re_[kBins] = re_[0];
    im_[kBins] = im_[0];
#if defined(__SSE__)
    for (int k = 0; k < kBins; k += 4) {
        const __m128 rk = _mm_loadu_ps(re_ + k), ik = _mm_loadu_ps(im_ + k);
        const __m128 rm = Reverse(_mm_loadu_ps(re_ + kBins - 3 - k));
        const __m128 im = Reverse(_mm_loadu_ps(im_ + kBins - 3 - k));
        const __m128 er = _mm_add_ps(rk, rm), ei = _mm_sub_ps(ik, im);
        const __m128 orr = _mm_add_ps(ik, im), oi = _mm_sub_ps(rm, rk);
        const __m128 wr = _mm_loadu_ps(splitCos_ + k), wi = _mm_loadu_ps(splitSin_ + k);
        const __m128 xr = _mm_sub_ps(_mm_add_ps(er, _mm_mul_ps(wr, orr)), _mm_mul_ps(wi, oi));
        const __m128 xi = _mm_add_ps(_mm_add_ps(ei, _mm_mul_ps(wr, oi)), _mm_mul_ps(wi, orr));
        _mm_storeu_ps(power_ + k, _mm_add_ps(_mm_mul_ps(xr, xr), _mm_mul_ps(xi, xi)));
    }
#else
    for (int k = 0; k < kBins; ++k) {
        const int m = kBins - k;
        const float er = re_[k] + re_[m], ei = im_[k] - im_[m];
        const float orr = im_[k] + im_[m], oi = re_[m] - re_[k];
        const float wr = splitCos_[k], wi = splitSin_[k];
        const float xr = er + wr * orr - wi * oi;
        const float xi = ei + wr * oi + wi * orr;
        power_[k] = xr * xr + xi * xi;
    }
#endif
    for (int k = kBins; k < kBins + 8; ++k) power_[k] = 0.0f;
}

void PsychoModel::Spread(int from, int to, float z, float a, float b, float c, float d) {
    // A contribution 15 dB under the threshold in quiet moves the global
    // threshold, which is never below it, by less than 0.14 dB: dropped.
    // Where db falls with dz, nothing more is kept once it is under the
    // lowest such floor from here up (with room for rounding).
    const bool falling = b < 0.0f && b + c < 0.0f;
#if defined(__SSE2__)
    const __m128 vz = _mm_set1_ps(z), va = _mm_set1_ps(a), vb = _mm_set1_ps(b), vc = _mm_set1_ps(c);
    const __m128 vd = _mm_set1_ps(d);
    for (int i = from; i < to; i += 4) {
        const __m128 dz = _mm_sub_ps(_mm_loadu_ps(lineBark_ + i), vz);
        const __m128 ramp = _mm_max_ps(_mm_sub_ps(dz, vd), _mm_setzero_ps());
        const __m128 db = _mm_add_ps(_mm_add_ps(va, _mm_mul_ps(vb, dz)), _mm_mul_ps(vc, ramp));
        if (falling && _mm_cvtss_f32(db) < floorAbove_[i]) break;
        __m128 keep = _mm_cmpgt_ps(db, _mm_loadu_ps(lineAthDbFloor_ + i));
        if (i + 4 > to) {
            const __m128i lane = _mm_set_epi32(3, 2, 1, 0);
            keep = _mm_and_ps(keep, _mm_castsi128_ps(_mm_cmplt_epi32(lane, _mm_set1_epi32(to - i))));
        }
        const __m128 p = _mm_and_ps(keep, FastExp2x4(_mm_mul_ps(db, _mm_set1_ps(0.33219281f))));
        _mm_storeu_ps(threshold_ + i, _mm_add_ps(_mm_loadu_ps(threshold_ + i), p));
    }
#else
    for (int i = from; i < to; ++i) {
        const float dz = lineBark_[i] - z;
        const float db = a + b * dz + c * std::max(dz - d, 0.0f);
        if (falling && db < floorAbove_[i]) break;
        if (db > lineAthDbFloor_[i]) threshold_[i] += FastExp2(db * 0.33219281f);
    }
#endif
}

void PsychoModel::AddMasker(int bin, float power, bool tonal) {
    if (!(power > athOfBin_[bin])) return;
    const float z = barkOfBin_[bin];
    const float level = PowerToDb(power);
    const float base = level + (tonal ? -6.025f - 0.275f * z : -2.025f - 0.175f * z);
    const float lowSlope = 0.4f * level + 6.0f;
    const float highSlope = 17.0f - 0.15f * level;
    // The spreading function of the distance dz is linear between -3, -1,
    // 0, 1 and 8 bark with slopes 17, lowSlope, -17 and -highSlope: on each
    // side of the masker one line and a ramp max(dz -+ 1, 0) from the bend.
    const short* at = reach_[bin];
    Spread(at[0], at[1], z, base + 17.0f - lowSlope, 17.0f, lowSlope - 17.0f, -1.0f);
    Spread(at[1], at[2], z, base, -17.0f, 17.0f - highSlope, 1.0f);
}

void PsychoModel::Compute(const float* x, const float* scalefactor, float* smr) {
    Spectrum(x);

    std::memcpy(rest_, power_, sizeof rest_);
    for (int i = 0; i < lineCount_; ++i) threshold_[i] = lineAth_[i];
    for (int i = lineCount_; i < lineCount_ + kPad; ++i) threshold_[i] = 0.0f;

    // Tonal maskers: local maxima 7 dB above their neighbourhood, which
    // widens with frequency; the candidates four bins at a time.
    int lastTonalBin = -100;
    float lastTonalPower = 0.0f;
    auto onTonal = [&](int k, int reach) {
        const float spl = power_[k - 1] + power_[k] + power_[k + 1];
        for (int j = -reach; j <= reach; ++j) rest_[k + j] = 0.0f;
        // Of two tonal maskers closer than half a bark only the louder stays.
        if (lastTonalBin >= 0 && barkOfBin_[k] - barkOfBin_[lastTonalBin] < 0.5f) {
            if (spl <= lastTonalPower) return;
        } else if (lastTonalBin >= 0) {
            AddMasker(lastTonalBin, lastTonalPower, true);
        }
        lastTonalBin = k;
        lastTonalPower = spl;
    };
    static const struct { int from, to, reach; } kRegions[] = {{3, 63, 2}, {63, 127, 3}, {127, 250, 6}};
    for (const auto& region : kRegions)
        for (int k = region.from; k < region.to; k += 4) {
            int found = TonalCandidates(k, region.reach);
            if (region.to - k < 4) found &= (1 << (region.to - k)) - 1;
            for (; found; found &= found - 1) onTonal(k + __builtin_ctz(found), region.reach);
        }
    if (lastTonalBin >= 0) AddMasker(lastTonalBin, lastTonalPower, true);

    // Non-tonal maskers: what is left of each critical band.
    for (int b = 0; b < bandCount_; ++b) {
        float sum = 0.0f;
        for (int k = bandFirstBin_[b]; k < bandFirstBin_[b + 1]; ++k) sum += rest_[k];
        if (sum > 0.0f) AddMasker(bandCentre_[b], sum, false);
    }

    float ratio[kSubbands];
    for (int n = 0; n < kSubbands; ++n) {
        const float s = scalefactor[n] * 32768.0f;
        const float level = std::max(PeakPower(n), s * s * 0.1f);
        float minimum = threshold_[firstLineOfSubband_[n]];
        for (int i = firstLineOfSubband_[n] + 1; i < firstLineOfSubband_[n + 1]; ++i)
            minimum = std::min(minimum, threshold_[i]);
        ratio[n] = std::max(level, 1e-10f) / minimum;
    }
#if defined(__SSE2__)
    for (int n = 0; n < kSubbands; n += 4)
        _mm_storeu_ps(smr + n, _mm_mul_ps(_mm_set1_ps(3.0103000f), FastLog2x4(_mm_loadu_ps(ratio + n))));
#else
    for (int n = 0; n < kSubbands; ++n) smr[n] = PowerToDb(ratio[n]);
#endif
}

int PsychoModel::TonalCandidates(int k, int reach) const {
    constexpr float k7dB = 5.0118723f;
    const float* p = power_ + k;
#if defined(__SSE__)
    const __m128 v = _mm_loadu_ps(p), k7 = _mm_set1_ps(k7dB);
    __m128 found = _mm_and_ps(_mm_cmpgt_ps(v, _mm_loadu_ps(p - 1)), _mm_cmpge_ps(v, _mm_loadu_ps(p + 1)));
    for (int j = 2; j <= reach; ++j) {
        found = _mm_and_ps(found, _mm_cmpge_ps(v, _mm_mul_ps(k7, _mm_loadu_ps(p - j))));
        found = _mm_and_ps(found, _mm_cmpge_ps(v, _mm_mul_ps(k7, _mm_loadu_ps(p + j))));
    }
    return _mm_movemask_ps(found);
#else
    int found = 0;
    for (int lane = 0; lane < 4; ++lane) {
        const float* q = p + lane;
        bool tonal = q[0] > q[-1] && q[0] >= q[1];
        for (int j = 2; j <= reach && tonal; ++j) tonal = q[0] >= k7dB * q[-j] && q[0] >= k7dB * q[j];
        if (tonal) found |= 1 << lane;
    }
    return found;
#endif
}

float PsychoModel::PeakPower(int subband) const {
    const float* p = power_ + 8 * subband;
#if defined(__SSE__)
    __m128 m = _mm_max_ps(_mm_loadu_ps(p), _mm_loadu_ps(p + 4));
    m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
    m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm_cvtss_f32(m);
#else
    float peak = 0.0f;
    for (int k = 0; k < 8; ++k) peak = std::max(peak, p[k]);
    return peak;
#endif
}

}  // namespace layer1
