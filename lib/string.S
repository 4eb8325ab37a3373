/* The hand-coded routines: memset and memcpy with the string instructions,
   and the SS query. */

        .text

/* void *memset(void *s, int c, size_t n): one repeated byte store. */
        .globl  memset
        .type   memset, @function
memset:
        pushl   %edi
        movl    8(%esp), %edi
        movl    12(%esp), %eax
        movl    16(%esp), %ecx
        cld
        rep stosb
        movl    8(%esp), %eax
        popl    %edi
        ret
        .size   memset, . - memset

/* void *memcpy(void *s1, const void *s2, size_t n): n / 4 words, then the
   n mod 4 remaining bytes, both upwards.  No attempt to align first. */
        .globl  memcpy
        .type   memcpy, @function
memcpy:
        pushl   %esi
        pushl   %edi
        movl    12(%esp), %edi
        movl    16(%esp), %esi
        movl    20(%esp), %edx
        movl    %edi, %eax
        movl    %edx, %ecx
        shrl    $2, %ecx
        cld
        rep movsl
        movl    %edx, %ecx
        andl    $3, %ecx
        rep movsb
        popl    %edi
        popl    %esi
        ret
        .size   memcpy, . - memcpy

/* unsigned short getSS(void).  The upper half of EAX is cleared as well, so
   that callers that trust a 16-bit result to arrive zero-extended (Clang's
   code does) see the selector and nothing else. */
        .globl  getSS
        .type   getSS, @function
getSS:
        xorl    %eax, %eax
        movw    %ss, %ax
        ret
        .size   getSS, . - getSS

        .section .note.GNU-stack, "", @progbits
