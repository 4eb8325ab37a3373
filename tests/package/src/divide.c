/* 64-bit division, which i386 code does through the compiler's runtime. The
   dividend is read from memory, so that nothing is worked out at compile
   time. */
#include <stdio.h>

volatile unsigned long long dividend = 0x0123456789abcdefULL;
volatile unsigned long long divisor = 1000000007ULL;

int _start(void)
{
    unsigned long long n = dividend, d = divisor;
    unsigned long long q = n / d, r = n % d;
    printf("%x %x %x\n", (unsigned)(q >> 32), (unsigned)q, (unsigned)r);
    return (int)(q % 251);
}
