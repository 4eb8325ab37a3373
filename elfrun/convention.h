// The calling convention a routine is held to: what it must hand back as
// it found it.
#pragma once

#include <cstdint>
#include <string>

#include "registers.h"

namespace elfrun {

// The registers a routine must keep, as the call began: EBX, ESI, EDI and
// EBP, and ESP, which must come back past the return address.
struct Kept {
    uint32_t ebx, esi, edi, ebp, esp;
};

// What the routine broke, as "ebx 0x... -> 0x..., direction flag left set";
// empty if it kept the convention.
std::string broken_convention(const Kept& kept, const Registers& after);

}  // namespace elfrun
