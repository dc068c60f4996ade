/* log10 for the encoder libraries in place of the C runtime's: Tobrel links
   with --wrap=log10. Wine's msvcrt computes log10 in x87 code at about 100
   cycles a call, and twolame's psychoacoustic model calls it for every
   spectral line, which made it a fifth of the Layer II encoding time.

   The way glibc's log10 goes: x scaled into [0.5, 2), the natural log of
   that, and the scale's share added in two parts. The natural log is musl's,
   which is the log glibc has too, so the results are those of the glibc
   that Debian's native encoders use in all but a few inputs in a million,
   each then one unit in the last place apart, and the streams match theirs.

   tools/build-thirdparty.sh compiles this file in musl's source tree with
   its log.c included, so that log is inlined: a call to it would return
   through the x87 stack, which costs Layer II a few per cent. That log is
   made local to this object, so no other caller of log changes. */
#include "src/math/log.c"

#include <emmintrin.h>

/* The two 32-bit words of a double, and back, through SSE2 registers: on
   i686 a double assembled in memory from two integer stores stalls the load
   that reads it. */
static uint32_t high_word(double x)
{
	return (uint32_t)_mm_cvtsi128_si32(_mm_srli_epi64(_mm_castpd_si128(_mm_set_sd(x)), 32));
}

static uint32_t low_word(double x)
{
	return (uint32_t)_mm_cvtsi128_si32(_mm_castpd_si128(_mm_set_sd(x)));
}

static double from_words(uint32_t high, uint32_t low)
{
	__m128i words = _mm_unpacklo_epi32(_mm_cvtsi32_si128((int)low), _mm_cvtsi32_si128((int)high));
	return _mm_cvtsd_f64(_mm_castsi128_pd(words));
}

__attribute__((flatten)) double __wrap_log10(double x)
{
	const double inv_ln10 = 4.34294481903251816668e-01;    /* 0x3FDBCB7B1526E50E */
	const double log10_of_2_hi = 3.01029995663611771306e-01; /* 0x3FD34413509F6000 */
	const double log10_of_2_lo = 3.69423907715893078616e-13; /* 0x3D59FEF311F12B36 */
	int32_t hx = (int32_t)high_word(x);
	uint32_t lx = low_word(x);
	int k = 0;
	if (hx < 0x00100000) {
		if (((hx & 0x7fffffff) | lx) == 0)
			return -1.0 / (x * x); /* -infinity, raising divide-by-zero */
		if (hx < 0)
			return (x - x) / (x - x);
		k -= 54;
		x *= 0x1p54; /* subnormal */
		hx = (int32_t)high_word(x);
		lx = low_word(x);
	}
	if (hx >= 0x7ff00000)
		return x + x; /* infinity or NaN */
	k += (hx >> 20) - 1023;
	/* x = 2^(k + i) m with m in [1, 2) for k >= 0 and in [0.5, 1) below. */
	int i = k < 0;
	uint32_t mh = ((uint32_t)hx & 0x000fffffu) | (uint32_t)(0x3ff - i) << 20;
	double y = (double)(k + i);
	double z = y * log10_of_2_lo + inv_ln10 * log(from_words(mh, lx));
	return z + y * log10_of_2_hi;
}
