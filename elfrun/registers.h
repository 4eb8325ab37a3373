// The program's registers, as the machine and the decoder both see them.
#pragma once

#include <cstdint>

namespace elfrun {

struct Registers {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, ebp = 0, esp = 0, eip = 0, eflags = 0;
    uint16_t cs = 0, ss = 0, ds = 0, es = 0, fs = 0, gs = 0;
};

}  // namespace elfrun
