/* One entry point per OpenSSL function (ssl_symbols.h). Each jumps through
   its slot in kl_ssl_table; an empty slot goes to kl_ssl_slow, which keeps
   every argument register, asks kl_ssl_resolve (ssl_shim.cpp) for the
   address, which opens the library on first use, and jumps there. Jumping
   rather than calling leaves the caller's stack, and so any stack
   arguments, as the real function expects them. */

        .text

.macro KL_TRAMPOLINE name, index
        .globl \name
        .type \name, @function
        .p2align 4
\name:
        movq kl_ssl_table+8*\index(%rip), %r11
        testq %r11, %r11
        jz 1f
        jmp *%r11
1:
        movl $\index, %r11d
        jmp kl_ssl_slow
        .size \name, .-\name
.endm

#define KL_SSL_FN(name) KL_TRAMPOLINE name, __COUNTER__
#include "ssl_symbols.h"
#undef KL_SSL_FN

/* Entered with the slot's index in r11 and the stack as the caller left it
   (8 mod 16). Saves the registers that may carry arguments (rax carries the
   vector count of a variadic call, r10 a static chain). */
        .p2align 4
        .type kl_ssl_slow, @function
kl_ssl_slow:
        pushq %rbp
        movq %rsp, %rbp
        pushq %rdi
        pushq %rsi
        pushq %rdx
        pushq %rcx
        pushq %r8
        pushq %r9
        pushq %rax
        pushq %r10
        subq $128, %rsp
        movdqu %xmm0, 0(%rsp)
        movdqu %xmm1, 16(%rsp)
        movdqu %xmm2, 32(%rsp)
        movdqu %xmm3, 48(%rsp)
        movdqu %xmm4, 64(%rsp)
        movdqu %xmm5, 80(%rsp)
        movdqu %xmm6, 96(%rsp)
        movdqu %xmm7, 112(%rsp)
        movl %r11d, %edi
        call kl_ssl_resolve@PLT
        movq %rax, %r11
        movdqu 0(%rsp), %xmm0
        movdqu 16(%rsp), %xmm1
        movdqu 32(%rsp), %xmm2
        movdqu 48(%rsp), %xmm3
        movdqu 64(%rsp), %xmm4
        movdqu 80(%rsp), %xmm5
        movdqu 96(%rsp), %xmm6
        movdqu 112(%rsp), %xmm7
        addq $128, %rsp
        popq %r10
        popq %rax
        popq %r9
        popq %r8
        popq %rcx
        popq %rdx
        popq %rsi
        popq %rdi
        popq %rbp
        jmp *%r11
        .size kl_ssl_slow, .-kl_ssl_slow

/* Filled by kl_ssl_resolve, one slot at a time. */
        .bss
        .p2align 3
        .globl kl_ssl_table
        .hidden kl_ssl_table
        .type kl_ssl_table, @object
kl_ssl_table:
        .zero 8*__COUNTER__
        .size kl_ssl_table, .-kl_ssl_table

        .section .note.GNU-stack,"",@progbits
