// The processor instructions the kernel needs that C++ has no words for.
#pragma once

#include <stdint.h>

namespace refkernel::x86 {

// The Nd constraint lets a constant port up to 255 go into the instruction itself; other ports
// travel in DX.
inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline uint8_t inb(uint16_t port)
{
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

struct Cpuid {
    uint32_t eax, ebx, ecx, edx;
};
inline Cpuid cpuid(uint32_t leaf)
{
    Cpuid r;
    // ECX is set to 0 because some leaves also take a subleaf there, and a leftover value would
    // select another one.
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(0));
    return r;
}

inline uint64_t rdmsr(uint32_t msr)
{
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return uint64_t{hi} << 32 | lo;
}
inline void wrmsr(uint32_t msr, uint64_t v)
{
    asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<uint32_t>(v)), "d"(static_cast<uint32_t>(v >> 32)));
}

// The memory clobber on writes keeps the compiler from moving memory accesses across them, since a
// new cr0, cr3 or cr4 can change what an address means.
#define REFKERNEL_CONTROL_REGISTER(name)                                   \
    inline uint32_t read_##name()                                          \
    {                                                                      \
        uint32_t v;                                                        \
        asm volatile("mov %%" #name ", %0" : "=r"(v));                     \
        return v;                                                          \
    }                                                                      \
    inline void write_##name(uint32_t v) { asm volatile("mov %0, %%" #name : : "r"(v) : "memory"); }
REFKERNEL_CONTROL_REGISTER(cr0)
REFKERNEL_CONTROL_REGISTER(cr2)
REFKERNEL_CONTROL_REGISTER(cr3)
REFKERNEL_CONTROL_REGISTER(cr4)
REFKERNEL_CONTROL_REGISTER(dr6)
#undef REFKERNEL_CONTROL_REGISTER

inline void invlpg(uint32_t address) { asm volatile("invlpg (%0)" : : "r"(address) : "memory"); }

// A 64-bit number divided by a 32-bit one, without the compiler's runtime.
inline uint64_t divide(uint64_t n, uint32_t d)
{
    uint32_t high = static_cast<uint32_t>(n >> 32), low = static_cast<uint32_t>(n);
    // Long division in two digits of 32 bits. As r is below d, the quotient of divl fits in 32
    // bits and cannot fault; d must not be 0. For 0x500000007 / 3, q_high is 1, r is 2 and q_low
    // is 0xAAAAAAAD.
    uint32_t q_high = high / d, r = high % d, q_low;
    asm("divl %4" : "=a"(q_low), "=d"(r) : "a"(low), "d"(r), "rm"(d));
    return uint64_t{q_high} << 32 | q_low;
}

[[noreturn]] inline void halt()
{
    // An NMI can still wake the processor after cli, so the loop halts it again.
    for (;;)
        asm volatile("cli; hlt");
}

}  // namespace refkernel::x86
