// The stack a call used, found by painting the stack below its entry with
// a pattern and looking for the lowest word that no longer holds it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace elfrun {

// What the stack from its bottom up to esp holds before a call: a pattern
// that differs from word to word, so that a value stored is unlikely to
// match it.
std::vector<uint32_t> stack_pattern(uint32_t esp);

// The bytes of stack a call from esp used, its return address included:
// down to the lowest word of `found` (the stack from its bottom, after the
// call) that differs from the pattern, or to lowest_esp, if that is lower.
uint32_t stack_depth(uint32_t esp, std::span<const uint32_t> found, uint32_t lowest_esp);

}  // namespace elfrun
