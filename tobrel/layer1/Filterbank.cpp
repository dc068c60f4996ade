#include "Filterbank.h"

#include <cmath>

#include "Tables.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace layer1 {

Filterbank::Filterbank() {
    for (int m = 0; m < 512; ++m) w_[m] = AnalysisWindow(511 - m);
    const double pi = 3.14159265358979323846;
    for (int m = 0; m < 32; ++m)
        for (int k = 0; k < 32; ++k)
            cos_[m * 32 + k] = static_cast<float>(std::cos((2 * k + 1) * m * pi / 64.0));
}

void Filterbank::Analyse(const float* x, float* s) const {
    // yr[j] = Y[63 - j] of the textbook form Y[i] = sum C[i + 64n] X[i + 64n]
    // with X newest first.
    float yr[64];
#if defined(__SSE__)
    for (int j = 0; j < 64; j += 4) {
        __m128 acc = _mm_mul_ps(_mm_loadu_ps(w_ + j), _mm_loadu_ps(x + j));
        for (int n = 64; n < 512; n += 64)
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(w_ + n + j), _mm_loadu_ps(x + n + j)));
        _mm_storeu_ps(yr + j, acc);
    }
#else
    for (int j = 0; j < 64; ++j) {
        float acc = 0.0f;
        for (int n = 0; n < 512; n += 64) acc += w_[n + j] * x[n + j];
        yr[j] = acc;
    }
#endif
    // The cosine is even in (i - 16) and odd about i - 16 = 32, which folds
    // the 64 windowed sums onto 32 terms.
    auto Y = [&yr](int i) { return yr[63 - i]; };
    float b[32];
    b[0] = Y(16);
    for (int m = 1; m <= 16; ++m) b[m] = Y(16 + m) + Y(16 - m);
    for (int m = 17; m < 32; ++m) b[m] = Y(16 + m) - Y(80 - m);
#if defined(__SSE__)
    for (int k = 0; k < 32; k += 16) {
        __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (int m = 0; m < 32; ++m) {
            const __m128 bm = _mm_set1_ps(b[m]);
            const float* c = cos_ + m * 32 + k;
            a0 = _mm_add_ps(a0, _mm_mul_ps(bm, _mm_loadu_ps(c)));
            a1 = _mm_add_ps(a1, _mm_mul_ps(bm, _mm_loadu_ps(c + 4)));
            a2 = _mm_add_ps(a2, _mm_mul_ps(bm, _mm_loadu_ps(c + 8)));
            a3 = _mm_add_ps(a3, _mm_mul_ps(bm, _mm_loadu_ps(c + 12)));
        }
        _mm_storeu_ps(s + k, a0);
        _mm_storeu_ps(s + k + 4, a1);
        _mm_storeu_ps(s + k + 8, a2);
        _mm_storeu_ps(s + k + 12, a3);
    }
#else
    for (int k = 0; k < 32; ++k) s[k] = 0.0f;
    for (int m = 0; m < 32; ++m)
        for (int k = 0; k < 32; ++k) s[k] += b[m] * cos_[m * 32 + k];
#endif
}

}  // namespace layer1
