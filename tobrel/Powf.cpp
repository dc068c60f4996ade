// powf for lame in place of mingw-w64's: Tobrel links with --wrap=powf.
// mingw-w64's powf is (float)pow(x, y), and its pow goes through the x87
// log2l and exp2l; lame calls powf for every scalefactor band of every
// granule (the threshold in quiet), which made pow, log2l and exp2l three
// percent of the Layer III encoding time.
//
// This is glibc's powf, which is Arm's optimized-routines powf (also
// musl's), computed in double precision and rounded once to float: over 60
// million inputs (random bit patterns and lame's powf(10, 0.1 u)) it gave
// the same float as the glibc of Debian's native lame every time.
//
// The algorithm and its tables: Copyright (c) 2017-2018, Arm Limited.
// SPDX-License-Identifier: MIT
#include <emmintrin.h>
#include <stdint.h>
#include <string.h>

namespace {

uint32_t Bits(float x)
{
    uint32_t i;
    memcpy(&i, &x, sizeof i);
    return i;
}

float FromBits(uint32_t i)
{
    float x;
    memcpy(&x, &i, sizeof x);
    return x;
}

// log2(x) = log2(c) + log1p(z/c - 1) / ln2 with x = 2^k z, z in
// [0x1.66p-1, 0x1.66p0) split into 16 pieces around their c.
const int kLogTableBits = 4;
struct LogPoint {
    double invc, logc;
};
const LogPoint kLogPoints[1 << kLogTableBits] = {
    {0x1.661ec79f8f3bep+0, -0x1.efec65b963019p-2},
    {0x1.571ed4aaf883dp+0, -0x1.b0b6832d4fca4p-2},
    {0x1.49539f0f010bp+0, -0x1.7418b0a1fb77bp-2},
    {0x1.3c995b0b80385p+0, -0x1.39de91a6dcf7bp-2},
    {0x1.30d190c8864a5p+0, -0x1.01d9bf3f2b631p-2},
    {0x1.25e227b0b8eap+0, -0x1.97c1d1b3b7afp-3},
    {0x1.1bb4a4a1a343fp+0, -0x1.2f9e393af3c9fp-3},
    {0x1.12358f08ae5bap+0, -0x1.960cbbf788d5cp-4},
    {0x1.0953f419900a7p+0, -0x1.a6f9db6475fcep-5},
    {0x1p+0, 0x0p+0},
    {0x1.e608cfd9a47acp-1, 0x1.338ca9f24f53dp-4},
    {0x1.ca4b31f026aap-1, 0x1.476a9543891bap-3},
    {0x1.b2036576afce6p-1, 0x1.e840b4ac4e4d2p-3},
    {0x1.9c2d163a1aa2dp-1, 0x1.40645f0c6651cp-2},
    {0x1.886e6037841edp-1, 0x1.88e9c2c1b9ff8p-2},
    {0x1.767dcf5534862p-1, 0x1.ce0a44eb17bccp-2},
};
const double kLogPoly[5] = {
    0x1.27616c9496e0bp-2, -0x1.71969a075c67ap-2, 0x1.ec70a6ca7baddp-2, -0x1.7154748bef6c8p-1, 0x1.71547652ab82bp0,
};

// 2^(i/32) as bits, less i << 47: 2^(k/32) is the double of
// kExp2[k % 32] + (k << 47) for |k| < 150 * 32.
const int kExpTableBits = 5;
const uint64_t kExp2[1 << kExpTableBits] = {
    0x3ff0000000000000ULL, 0x3fefd9b0d3158574ULL, 0x3fefb5586cf9890fULL, 0x3fef9301d0125b51ULL,
    0x3fef72b83c7d517bULL, 0x3fef54873168b9aaULL, 0x3fef387a6e756238ULL, 0x3fef1e9df51fdee1ULL,
    0x3fef06fe0a31b715ULL, 0x3feef1a7373aa9cbULL, 0x3feedea64c123422ULL, 0x3feece086061892dULL,
    0x3feebfdad5362a27ULL, 0x3feeb42b569d4f82ULL, 0x3feeab07dd485429ULL, 0x3feea47eb03a5585ULL,
    0x3feea09e667f3bcdULL, 0x3fee9f75e8ec5f74ULL, 0x3feea11473eb0187ULL, 0x3feea589994cce13ULL,
    0x3feeace5422aa0dbULL, 0x3feeb737b0cdc5e5ULL, 0x3feec49182a3f090ULL, 0x3feed503b23e255dULL,
    0x3feee89f995ad3adULL, 0x3feeff76f2fb5e47ULL, 0x3fef199bdd85529cULL, 0x3fef3720dcef9069ULL,
    0x3fef5818dcfba487ULL, 0x3fef7c97337b9b5fULL, 0x3fefa4afa2a490daULL, 0x3fefd0765b6e4540ULL,
};
const double kExpShift = 0x1.8p+52 / (1 << kExpTableBits);
const double kExpPoly[3] = {0x1.c6af84b912394p-5, 0x1.ebfce50fac4f3p-3, 0x1.62e42ff0c52d6p-1};
const uint32_t kSignBias = 1 << (kExpTableBits + 11);

double Log2(uint32_t ix)
{
    const uint32_t kOffset = 0x3f330000;
    uint32_t tmp = ix - kOffset;
    int i = (int)((tmp >> (23 - kLogTableBits)) % (1 << kLogTableBits));
    uint32_t top = tmp & 0xff800000;
    int k = (int32_t)top >> 23;
    double z = (double)FromBits(ix - top);
    double r = z * kLogPoints[i].invc - 1;
    double y0 = kLogPoints[i].logc + (double)k;
    const double* A = kLogPoly;
    double r2 = r * r;
    double y = A[0] * r + A[1];
    double p = A[2] * r + A[3];
    double r4 = r2 * r2;
    double q = A[4] * r + y0;
    q = p * r2 + q;
    return y * r4 + q;
}

// 2^xd for xd in [-150, 128], with the sign kSignBias asks for. The scale
// is built in an SSE2 register: on i686 a double assembled in memory from
// integer stores stalls the load that reads it.
float Exp2(double xd, uint32_t signBias)
{
    double kd = xd + kExpShift; // k/32 rounded, k in the low bits
    uint32_t ki = (uint32_t)_mm_cvtsi128_si32(_mm_castpd_si128(_mm_set_sd(kd)));
    kd -= kExpShift;
    double r = xd - kd;
    __m128i t = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kExp2[ki % (1 << kExpTableBits)]));
    t = _mm_add_epi64(t, _mm_slli_epi64(_mm_cvtsi32_si128((int)(ki + signBias)), 52 - kExpTableBits));
    double s = _mm_cvtsd_f64(_mm_castsi128_pd(t));
    const double* C = kExpPoly;
    double z = C[0] * r + C[1];
    double r2 = r * r;
    double y = C[2] * r + 1;
    y = z * r2 + y;
    y = y * s;
    return (float)y;
}

// 0 if not an integer, 1 if an odd one, 2 if an even one; iy is a non-zero
// finite float's bits.
int IntegerKind(uint32_t iy)
{
    int e = iy >> 23 & 0xff;
    if (e < 0x7f)
        return 0;
    if (e > 0x7f + 23)
        return 2;
    if (iy & ((1u << (0x7f + 23 - e)) - 1))
        return 0;
    if (iy & (1u << (0x7f + 23 - e)))
        return 1;
    return 2;
}

bool ZeroInfinityOrNan(uint32_t ix)
{
    return 2 * ix - 1 >= 2u * 0x7f800000 - 1;
}

} // namespace

extern "C" float __wrap_powf(float x, float y)
{
    uint32_t signBias = 0;
    uint32_t ix = Bits(x);
    uint32_t iy = Bits(y);
    if (ix - 0x00800000 >= 0x7f800000 - 0x00800000 || ZeroInfinityOrNan(iy)) {
        // x < 0x1p-126, infinite or NaN, or y zero, infinite or NaN.
        if (ZeroInfinityOrNan(iy)) {
            if (2 * iy == 0)
                return 1.0f;
            if (ix == 0x3f800000)
                return 1.0f;
            if (2 * ix > 2u * 0x7f800000 || 2 * iy > 2u * 0x7f800000)
                return x + y;
            if (2 * ix == 2 * 0x3f800000)
                return 1.0f;
            if ((2 * ix < 2 * 0x3f800000) == !(iy & 0x80000000))
                return 0.0f; // |x| < 1 and y == inf, or |x| > 1 and y == -inf
            return y * y;
        }
        if (ZeroInfinityOrNan(ix)) {
            float x2 = x * x;
            if (ix & 0x80000000 && IntegerKind(iy) == 1)
                x2 = -x2;
            return iy & 0x80000000 ? 1 / x2 : x2;
        }
        // x and y non-zero and finite.
        if (ix & 0x80000000) {
            int kind = IntegerKind(iy);
            if (kind == 0)
                return (x - x) / (x - x);
            if (kind == 1)
                signBias = kSignBias;
            ix &= 0x7fffffff;
        }
        if (ix < 0x00800000) {
            // Subnormal x: normalised so that the exponent goes negative.
            ix = Bits(x * 0x1p23f);
            ix &= 0x7fffffff;
            ix -= 23 << 23;
        }
    }
    double logx = Log2(ix);
    double ylogx = y * logx; // cannot overflow: y is a float
    if (ylogx > 0x1.fffffffd1d571p+6) {
        const float huge = signBias ? -0x1p97f : 0x1p97f;
        return huge * 0x1p97f; // overflow
    }
    if (ylogx <= -150.0) {
        const float tiny = signBias ? -0x1p-95f : 0x1p-95f;
        return tiny * 0x1p-95f; // underflow
    }
    return Exp2(ylogx, signBias);
}
