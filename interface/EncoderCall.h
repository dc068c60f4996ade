#ifndef RUVEX_INTERFACE_ENCODERCALL_H
#define RUVEX_INTERFACE_ENCODERCALL_H

#include <stdint.h>

// Calls an encoder entry whatever its calling convention: stdcall entries pop
// their arguments and cdecl entries leave them, so the stack pointer is saved
// in a callee-saved register and restored after the call. The stack is
// aligned to 16 bytes at the call for encoders built with SSE. An entry may
// use every SSE and x87 register, as the convention allows, so none of them
// holds a caller's value across the call.

// Code built without SSE keeps nothing in SSE registers, and may not name them.
#ifdef __SSE__
#define RUVEX_SSE_CLOBBERS , "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7"
#else
#define RUVEX_SSE_CLOBBERS
#endif
#define RUVEX_ENCODER_CALL_CLOBBERS                                                                \
    "ecx", "edx", "esi", "memory", "cc", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", \
        "st(7)" RUVEX_SSE_CLOBBERS

static inline int CallEncoderEntry0(void* entry)
{
    int result;
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "andl $-16, %%esp\n\t"
        "call *%1\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result)
        : "r"(entry)
        : RUVEX_ENCODER_CALL_CLOBBERS);
    return result;
}

static inline int CallEncoderEntry1(void* entry, intptr_t a)
{
    int result;
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "andl $-16, %%esp\n\t"
        "subl $12, %%esp\n\t"
        "pushl %2\n\t"
        "call *%1\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result)
        : "r"(entry), "r"(a)
        : RUVEX_ENCODER_CALL_CLOBBERS);
    return result;
}

static inline int CallEncoderEntry2(void* entry, intptr_t a, intptr_t b)
{
    int result;
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "andl $-16, %%esp\n\t"
        "subl $8, %%esp\n\t"
        "pushl %3\n\t"
        "pushl %2\n\t"
        "call *%1\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result)
        : "r"(entry), "r"(a), "r"(b)
        : RUVEX_ENCODER_CALL_CLOBBERS);
    return result;
}

#endif
