#include "Tables.h"

#include <algorithm>
#include <cstring>

#include "interface/MpegBitrates.h"

namespace layer1 {
namespace {

// The window is tabulated in multiples of 2^-21; this is the prototype
// low-pass h[0..256] in those units (h[512 - i] = h[i]).  C[i] is h[i] with
// the sign flipped in every odd block of 64 taps.
const int kPrototype[257] = {
        0,    -1,    -1,    -1,    -1,    -1,    -1,    -2,    -2,    -2,    -2,    -3,    -3,    -4,    -4,    -5,
       -5,    -6,    -7,    -7,    -8,    -9,   -10,   -11,   -13,   -14,   -16,   -17,   -19,   -21,   -24,   -26,
      -29,   -31,   -35,   -38,   -41,   -45,   -49,   -53,   -58,   -63,   -68,   -73,   -79,   -85,   -91,   -97,
     -104,  -111,  -117,  -125,  -132,  -139,  -147,  -154,  -161,  -169,  -176,  -183,  -190,  -196,  -202,  -208,
     -213,  -218,  -222,  -225,  -227,  -228,  -228,  -227,  -224,  -221,  -215,  -208,  -200,  -189,  -177,  -163,
     -146,  -127,  -106,   -83,   -57,   -29,     2,    36,    72,   111,   153,   197,   244,   294,   347,   401,
      459,   519,   581,   645,   711,   779,   848,   919,   991,  1064,  1137,  1210,  1283,  1356,  1428,  1498,
     1567,  1634,  1698,  1759,  1817,  1870,  1919,  1962,  2001,  2032,  2057,  2075,  2085,  2087,  2080,  2063,
     2037,  2000,  1952,  1893,  1822,  1739,  1644,  1535,  1414,  1280,  1131,   970,   794,   605,   402,   185,
      -45,  -288,  -545,  -814, -1095, -1388, -1692, -2006, -2330, -2663, -3004, -3351, -3705, -4063, -4425, -4788,
    -5153, -5517, -5879, -6237, -6589, -6935, -7271, -7597, -7910, -8209, -8491, -8755, -8998, -9219, -9416, -9585,
    -9727, -9838, -9916, -9959, -9966, -9935, -9863, -9750, -9592, -9389, -9139, -8840, -8492, -8092, -7640, -7134,
    -6574, -5959, -5288, -4561, -3776, -2935, -2037, -1082,   -70,   998,  2122,  3300,  4533,  5818,  7154,  8540,
     9975, 11455, 12980, 14548, 16155, 17799, 19478, 21189, 22929, 24694, 26482, 28289, 30112, 31947, 33791, 35640,
    37489, 39336, 41176, 43006, 44821, 46617, 48390, 50137, 51853, 53534, 55178, 56778, 58333, 59838, 61289, 62684,
    64019, 65290, 66494, 67629, 68692, 69679, 70590, 71420, 72169, 72835, 73415, 73908, 74313, 74630, 74856, 74992,
    75038,
};

}  // namespace

// Valid for i = 0..511, with no range check. The second half mirrors the first, so i = 257 reads
// entry 255. At i = 64 the entry is -213 and the odd block flips it, giving 213 / 2^21 =
// 0.0001016.
float AnalysisWindow(int i) {
    const int h = kPrototype[i <= 256 ? i : 512 - i];
    const int sign = ((i >> 6) & 1) ? -1 : 1;
    // The entries need fewer than 24 bits and the divisor is a power of two, so the conversion to
    // float loses nothing.
    return static_cast<float>(sign * h / 2097152.0);
}

// 2 * 2^(-i/3) rounded to float; the digits give back exactly those floats.
const float kScalefactor[kScalefactorCount] = {
    2.0f,            1.58740103f,     1.25992107f,     1.0f,            0.793700516f,    0.629960537f,
    0.5f,            0.396850258f,    0.314980268f,    0.25f,           0.198425129f,    0.157490134f,
    0.125f,          0.0992125645f,   0.0787450671f,   0.0625f,         0.0496062823f,   0.0393725336f,
    0.03125f,        0.0248031411f,   0.0196862668f,   0.015625f,       0.0124015706f,   0.00984313339f,
    0.0078125f,      0.00620078528f,  0.00492156669f,  0.00390625f,     0.00310039264f,  0.00246078335f,
    0.001953125f,    0.00155019632f,  0.00123039167f,  0.0009765625f,   0.00077509816f,  0.000615195837f,
    0.00048828125f,  0.00038754908f,  0.000307597918f, 0.000244140625f, 0.00019377454f,  0.000153798959f,
    0.000122070312f, 9.688727e-05f,   7.68994796e-05f, 6.10351562e-05f, 4.8443635e-05f,  3.84497398e-05f,
    3.05175781e-05f, 2.42218175e-05f, 1.92248699e-05f, 1.52587891e-05f, 1.21109088e-05f, 9.61243495e-06f,
    7.62939453e-06f, 6.05545438e-06f, 4.80621748e-06f, 3.81469727e-06f, 3.02772719e-06f, 2.40310874e-06f,
    1.90734863e-06f, 1.51386359e-06f, 1.20155437e-06f,
};

int ScalefactorIndex(float peak) {
    const float* sf = kScalefactor;
    // Written as a negated comparison so that a NaN also ends here, along with zero and negative
    // peaks.
    if (!(peak > sf[kScalefactorCount - 1])) return kScalefactorCount - 1;
    // Peaks above 2 also get index 0, although no scalefactor covers them.
    if (peak >= sf[0]) return 0;
    // With peak = m 2^e, m in [1, 2): sf[top] = 2^e <= peak < 2^(e+1) =
    // sf[top - 3] for top = 3 (1 - e), so the index is top - 3 plus the
    // number of sf[top - 2 .. top] that still cover the peak.
    int32_t bits;
    // The two early returns leave a positive, normal float below 2, so the sign bit is clear and
    // the shift below yields just the biased exponent.
    std::memcpy(&bits, &peak, sizeof bits);
    const int top = 3 * (1 - ((bits >> 23) - 127));
    int i = top - 3;
    // A peak just above sf[62] has e = -20 and so top = 63, one past the table; the min keeps the
    // loop inside it.
    for (int k = top - 2; k <= std::min(top, kScalefactorCount - 1); ++k) i += sf[k] >= peak;
    return i;
}

int BitrateForIndex(int index, bool lsf) {
    // Indices 0 and 15 have no entry in the row and give 0. The row starts at index 1, hence the
    // column index - 1.
    return index >= 1 && index <= 14 ? kMpegBitrates[MpegBitrateRow(1, lsf)][index - 1] : 0;
}

int IndexForBitrate(int kbps, bool lsf) {
    for (int i = 1; i <= 14; ++i)
        if (kMpegBitrates[MpegBitrateRow(1, lsf)][i - 1] == kbps) return i;
    return 0;
}

// Both families share the codes 0..2, so a code identifies a rate only together with *lsf. For an
// unsupported rate *lsf is left untouched and must not be read.
int SampleRateCode(int sampleRate, bool* lsf) {
    switch (sampleRate) {
        case 44100: *lsf = false; return 0;
        case 48000: *lsf = false; return 1;
        case 32000: *lsf = false; return 2;
        case 22050: *lsf = true; return 0;
        case 24000: *lsf = true; return 1;
        case 16000: *lsf = true; return 2;
        default: return -1;
    }
}

// Indexed by allocation code, not by bit count: code 1 means 2 bits and 7 dB. From code 4 on, one
// more bit adds roughly 6 dB.
const float kSnrDb[kMaxAllocation + 1] = {
    0.00f, 7.00f, 16.00f, 25.28f, 31.59f, 37.75f, 43.84f, 49.89f,
    55.93f, 61.96f, 67.98f, 74.01f, 80.03f, 86.05f, 92.01f,
};

}  // namespace layer1
