#include "Filterbank.h"

#include <cmath>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace layer1 {
namespace {

inline float Scaled(float v, const float* f) { return v * f[0]; }

#if defined(__SSE__)
// Four subband samples side by side, one per lane.
struct Lanes {
    __m128 v;
};
inline Lanes operator+(Lanes a, Lanes b) { return {_mm_add_ps(a.v, b.v)}; }
inline Lanes operator-(Lanes a, Lanes b) { return {_mm_sub_ps(a.v, b.v)}; }
inline Lanes Scaled(Lanes a, const float* f) { return {_mm_mul_ps(a.v, _mm_loadu_ps(f))}; }

inline __m128 Reverse(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }
#endif

// y[k] = sum over m of cos(pi m (2k + 1) / 2N) x[m], in place: the even
// inputs and the sums of neighbouring odd ones are two transforms of half
// the size, since 2 cos(a) cos(b) = cos(a + b) + cos(a - b) (Lee's split).
// N log N work in place of the N^2 of the matrix; `scale` as dctScale_.
// Unrolled whole, the stages' copies become register moves.
template <int N, typename V>
__attribute__((always_inline)) inline void Dct3(V* x, const float* scale) {
    if constexpr (N > 1) {
        V e[N / 2], o[N / 2];
#pragma GCC unroll 16
        for (int j = 0; j < N / 2; ++j) {
            e[j] = x[2 * j];
            o[j] = x[2 * j + 1];
        }
#pragma GCC unroll 16
        for (int j = N / 2 - 1; j > 0; --j) o[j] = o[j] + o[j - 1];
        Dct3<N / 2>(e, scale);
        Dct3<N / 2>(o, scale);
        const float* f = scale + 4 * (N / 2 - 1);
#pragma GCC unroll 16
        for (int k = 0; k < N / 2; ++k) {
            const V t = Scaled(o[k], f + 4 * k);
            x[k] = e[k] + t;
            x[N - 1 - k] = e[k] - t;
        }
    }
}

}  // namespace

Filterbank::Filterbank() {
    for (int m = 0; m < 512; ++m) w_[m] = AnalysisWindow(511 - m);
    const double pi = 3.14159265358979323846;
    for (int n = 2; n <= 32; n *= 2)
        for (int k = 0; k < n / 2; ++k)
            for (int lane = 0; lane < 4; ++lane)
                dctScale_[4 * (n / 2 - 1 + k) + lane] = static_cast<float>(0.5 / std::cos((2 * k + 1) * pi / (2 * n)));
}

void Filterbank::Window(const float* x, float* b) const {
    // yr[j] = Y[63 - j] of the textbook form Y[i] = sum C[i + 64n] X[i + 64n]
    // with X newest first.  The cosine is even in (i - 16) and odd about
    // i - 16 = 32, which folds the 64 sums onto 32 terms (Y[48] meets a
    // zero cosine): b[m] = yr[47 - m] + yr[47 + m] for m = 1..16 and
    // yr[47 - m] - yr[m - 17] for m = 17..31.
#if defined(__SSE__)
    auto yr = [this, x](int j) {
        const float* wj = w_ + j;
        const float* xj = x + j;
        auto tap = [wj, xj](int n) { return _mm_mul_ps(_mm_loadu_ps(wj + n), _mm_loadu_ps(xj + n)); };
        const __m128 a = _mm_add_ps(_mm_add_ps(tap(0), tap(64)), _mm_add_ps(tap(128), tap(192)));
        const __m128 c = _mm_add_ps(_mm_add_ps(tap(256), tap(320)), _mm_add_ps(tap(384), tap(448)));
        return _mm_add_ps(a, c);
    };
    // yr[j .. j + 3] for each group of four b; the last group's fourth,
    // b[32], is yr[15] - yr[15] = 0.
    for (int q = 0; q < 4; ++q) {
        _mm_storeu_ps(b + 1 + 4 * q, _mm_add_ps(Reverse(yr(43 - 4 * q)), yr(48 + 4 * q)));
        _mm_storeu_ps(b + 17 + 4 * q, _mm_sub_ps(Reverse(yr(27 - 4 * q)), yr(4 * q)));
    }
    b[0] = _mm_cvtss_f32(Reverse(yr(44)));
#else
    float yr[64];
    for (int j = 0; j < 64; ++j) {
        float acc = 0.0f;
        for (int n = 0; n < 512; n += 64) acc += w_[n + j] * x[n + j];
        yr[j] = acc;
    }
    b[0] = yr[47];
    for (int m = 1; m <= 16; ++m) b[m] = yr[47 - m] + yr[47 + m];
    for (int m = 17; m < 33; ++m) b[m] = yr[47 - m] - yr[m - 17];
#endif
}

void Filterbank::Analyse(const float* x, float* s) const {
    float b[33];
    Window(x, b);
    Dct3<32>(b, dctScale_);
    for (int k = 0; k < 32; ++k) s[k] = b[k];
}

void Filterbank::AnalyseFrame(const float* x, float (*s)[kSamplesPerSubband]) const {
    static_assert(kSamplesPerSubband % 4 == 0, "samples go four at a time");
#if defined(__SSE__)
    // Four samples at a time, each in its own lane of the matrixing.
    for (int t = 0; t < kSamplesPerSubband; t += 4) {
        float b[4][36];
        for (int lane = 0; lane < 4; ++lane) Window(x + 32 * (t + lane), b[lane]);
        Lanes v[32];
        for (int m = 0; m < 32; m += 4) {
            __m128 r0 = _mm_loadu_ps(b[0] + m), r1 = _mm_loadu_ps(b[1] + m);
            __m128 r2 = _mm_loadu_ps(b[2] + m), r3 = _mm_loadu_ps(b[3] + m);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            v[m].v = r0;
            v[m + 1].v = r1;
            v[m + 2].v = r2;
            v[m + 3].v = r3;
        }
        Dct3<32>(v, dctScale_);
        for (int sb = 0; sb < kSubbands; ++sb) _mm_storeu_ps(&s[sb][t], v[sb].v);
    }
#else
    for (int t = 0; t < kSamplesPerSubband; ++t) {
        float one[kSubbands];
        Analyse(x + 32 * t, one);
        for (int sb = 0; sb < kSubbands; ++sb) s[sb][t] = one[sb];
    }
#endif
}

}  // namespace layer1
