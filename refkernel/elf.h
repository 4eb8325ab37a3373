// The loader's checks: what an executable must be before anything of it is
// mapped, and the pages its segments make. Pure code, compiled for the host
// too, where the tests hold it against elfrun's loader.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "text.h"

namespace refkernel {

inline constexpr uint32_t PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3, PT_TLS = 7;
inline constexpr uint32_t PF_X = 1, PF_W = 2, PF_R = 4;
inline constexpr uint32_t max_program_headers = 256, max_mappings = 256;
inline constexpr uint64_t max_image_size = 256u << 20;

struct Segment {
    uint32_t offset, vaddr, filesz, memsz, flags;
};

// Pages [start, end) with the rights (PF_*) of every segment on them.
struct Mapping {
    uint32_t start;
    uint64_t end;
    uint32_t flags;
};

struct Program {
    uint32_t entry;
    Segment loads[max_program_headers];  // memsz > 0, by address
    uint32_t load_count;
    Mapping mappings[max_mappings];  // ascending, equal neighbours merged
    uint32_t mapping_count;
};

// Checks the file and fills `out`; false, and why in `why`, if the image is
// refused. The reasons are elfrun's, word for word.
bool load_image(const uint8_t* file, uint64_t size, Program& out, Text& why);

// Whether the program itself may read (or write) all of [address,
// address + size): its segments' pages and the stack, nothing else.
bool accessible(const Program& program, uint32_t address, uint32_t size, bool write);

}  // namespace refkernel
