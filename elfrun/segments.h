// Data selectors that a processor refuses when they are used: a memory
// access through a segment register that holds the null selector, or a
// write through one that holds a code selector. Loading either is allowed;
// the emulator lets the access through as well, and the machine checks the
// instructions of code that overrides or loads a data segment register.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace elfrun {

struct Selectors {
    uint16_t cs, ss, ds, es, fs, gs;
    uint32_t ecx;  // a repeated string instruction with ECX 0 touches nothing
};

// Whether the instruction that starts at code[0] names a segment register
// other than SS for its memory operand, or loads DS, ES, FS or GS.
bool uses_data_segment(std::span<const uint8_t> code);

// The error code of the general protection fault that the instruction at
// `address` raises for its use of a segment: 0 for the null selector, the
// selector for a write through a code selector. Nothing if it raises none.
// `code_selector` tells the code descriptors' selectors apart.
std::optional<uint16_t> segment_fault(std::span<const uint8_t> code, uint32_t address, const Selectors& s,
                                      bool (*code_selector)(uint16_t));

}  // namespace elfrun
