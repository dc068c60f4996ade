// The encoder-call wrappers against an entry that uses every register the
// calling convention lets it use: floating-point values the caller keeps
// across the call, in SSE registers or on the x87 stack, must survive. The
// file is built with SSE maths.
#include <gtest/gtest.h>

#include "interface/EncoderCall.h"

// Sets all eight SSE registers and fills the whole x87 stack before it
// empties it again, as an encoder built with either kind of maths may.
extern "C" int TrashingEntry(int a);
__asm__(".text\n"
        ".globl _TrashingEntry\n"
        "_TrashingEntry:\n\t"
        "pcmpeqd %xmm0, %xmm0\n\t"
        "pcmpeqd %xmm1, %xmm1\n\t"
        "pcmpeqd %xmm2, %xmm2\n\t"
        "pcmpeqd %xmm3, %xmm3\n\t"
        "pcmpeqd %xmm4, %xmm4\n\t"
        "pcmpeqd %xmm5, %xmm5\n\t"
        "pcmpeqd %xmm6, %xmm6\n\t"
        "pcmpeqd %xmm7, %xmm7\n\t"
        "fldpi\n\tfldpi\n\tfldpi\n\tfldpi\n\tfldpi\n\tfldpi\n\tfldpi\n\tfldpi\n\t"
        "fstp %st(0)\n\tfstp %st(0)\n\tfstp %st(0)\n\tfstp %st(0)\n\t"
        "fstp %st(0)\n\tfstp %st(0)\n\tfstp %st(0)\n\tfstp %st(0)\n\t"
        "movl 4(%esp), %eax\n\t"
        "ret\n");

namespace {

volatile float seed = 1.25f;

__attribute__((noinline)) float SseValuesAcross(int kind)
{
    float a = seed * 3, b = seed * 5, c = seed * 7, d = seed * 11;
    int r = kind == 0 ? CallEncoderEntry0((void*)TrashingEntry) * 0 + 9
            : kind == 1 ? CallEncoderEntry1((void*)TrashingEntry, 9)
                        : CallEncoderEntry2((void*)TrashingEntry, 9, 4);
    return a + b * 2 + c * 4 + d * 8 + float(r);
}

__attribute__((target("fpmath=387"), noinline)) double X87ValuesAcross(int kind)
{
    double a = seed * 3, b = seed * 5;
    int r = kind == 0 ? CallEncoderEntry0((void*)TrashingEntry) * 0 + 9
            : kind == 1 ? CallEncoderEntry1((void*)TrashingEntry, 9)
                        : CallEncoderEntry2((void*)TrashingEntry, 9, 4);
    return a + b * 2 + double(r);
}

} // namespace

TEST(EncoderCallTest, FloatsLiveAcrossAnEncoderCallSurvive)
{
    const float sse = seed * (3 + 10 + 28 + 88) + 9;
    const double x87 = seed * (3 + 10) + 9.0;
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(sse, SseValuesAcross(kind));
        EXPECT_EQ(x87, X87ValuesAcross(kind));
    }
}
