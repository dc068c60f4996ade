#include "Filterbank.h"

#include <cmath>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace layer1 {
namespace {

// y[k] = sum over m of cos(pi m (2k + 1) / 2N) x[m], in place: the even
// inputs and the sums of neighbouring odd ones are two transforms of half
// the size, since 2 cos(a) cos(b) = cos(a + b) + cos(a - b) (Lee's split).
// N log N work in place of the N^2 of the matrix; `scale` as dctScale_.
template <int N, typename V>
inline void Dct3(V* x, const float* scale) {
    if constexpr (N > 1) {
        V e[N / 2], o[N / 2];
        for (int j = 0; j < N / 2; ++j) {
            e[j] = x[2 * j];
            o[j] = x[2 * j + 1];
        }
        for (int j = N / 2 - 1; j > 0; --j) o[j] = o[j] + o[j - 1];
        Dct3<N / 2>(e, scale);
        Dct3<N / 2>(o, scale);
        const float* f = scale + N / 2 - 1;
        for (int k = 0; k < N / 2; ++k) {
            const V t = o[k] * f[k];
            x[k] = e[k] + t;
            x[N - 1 - k] = e[k] - t;
        }
    }
}

#if defined(__SSE__)
// Four subband samples side by side, one per lane.
struct Lanes {
    __m128 v;
};
inline Lanes operator+(Lanes a, Lanes b) { return {_mm_add_ps(a.v, b.v)}; }
inline Lanes operator-(Lanes a, Lanes b) { return {_mm_sub_ps(a.v, b.v)}; }
inline Lanes operator*(Lanes a, float f) { return {_mm_mul_ps(a.v, _mm_set1_ps(f))}; }
#endif

}  // namespace

Filterbank::Filterbank() {
    for (int m = 0; m < 512; ++m) w_[m] = AnalysisWindow(511 - m);
    const double pi = 3.14159265358979323846;
    for (int n = 2; n <= 32; n *= 2)
        for (int k = 0; k < n / 2; ++k)
            dctScale_[n / 2 - 1 + k] = static_cast<float>(0.5 / std::cos((2 * k + 1) * pi / (2 * n)));
}

void Filterbank::Window(const float* x, float* b, int stride) const {
    // yr[j] = Y[63 - j] of the textbook form Y[i] = sum C[i + 64n] X[i + 64n]
    // with X newest first.
    float yr[64];
#if defined(__SSE__)
    for (int j = 0; j < 64; j += 4) {
        const float* wj = w_ + j;
        const float* xj = x + j;
        auto tap = [wj, xj](int n) { return _mm_mul_ps(_mm_loadu_ps(wj + n), _mm_loadu_ps(xj + n)); };
        const __m128 a = _mm_add_ps(_mm_add_ps(tap(0), tap(64)), _mm_add_ps(tap(128), tap(192)));
        const __m128 b = _mm_add_ps(_mm_add_ps(tap(256), tap(320)), _mm_add_ps(tap(384), tap(448)));
        _mm_storeu_ps(yr + j, _mm_add_ps(a, b));
    }
#else
    for (int j = 0; j < 64; ++j) {
        float acc = 0.0f;
        for (int n = 0; n < 512; n += 64) acc += w_[n + j] * x[n + j];
        yr[j] = acc;
    }
#endif
    // The cosine is even in (i - 16) and odd about i - 16 = 32, which folds
    // the 64 windowed sums onto 32 terms (Y[48] meets a zero cosine).
    auto Y = [&yr](int i) { return yr[63 - i]; };
    b[0] = Y(16);
    for (int m = 1; m <= 16; ++m) b[m * stride] = Y(16 + m) + Y(16 - m);
    for (int m = 17; m < 32; ++m) b[m * stride] = Y(16 + m) - Y(80 - m);
}

void Filterbank::Analyse(const float* x, float* s) const {
    Window(x, s, 1);
    Dct3<32>(s, dctScale_);
}

void Filterbank::AnalyseFrame(const float* x, float (*s)[kSamplesPerSubband]) const {
#if defined(__SSE__)
    // Four samples at a time, each in its own lane of the matrixing.
    for (int t = 0; t < kSamplesPerSubband; t += 4) {
        alignas(16) float b[32][4];
        for (int lane = 0; lane < 4; ++lane) Window(x + 32 * (t + lane), &b[0][lane], 4);
        Lanes v[32];
        for (int m = 0; m < 32; ++m) v[m].v = _mm_load_ps(b[m]);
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
