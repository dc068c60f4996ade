#ifndef RUVEX_INTERFACE_ENCODERCALL_H
#define RUVEX_INTERFACE_ENCODERCALL_H

#include <stdint.h>

// Calls an encoder entry whatever its calling convention: stdcall entries pop
// their arguments and cdecl entries leave them, so the stack pointer is saved
// in a callee-saved register and restored after the call. The stack is
// aligned to 16 bytes at the call for encoders built with SSE.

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
        : "ecx", "edx", "esi", "memory", "cc");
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
        : "ecx", "edx", "esi", "memory", "cc");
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
        : "ecx", "edx", "esi", "memory", "cc");
    return result;
}

#endif
