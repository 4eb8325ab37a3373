/*
 * Measures stack use by comparing the stack after a call with the pattern computed afresh for the
 * same ESP.
 */
#include "stack_meter.h"

#include <algorithm>

#include "x86.h"

namespace elfrun {

namespace {
constexpr uint32_t bottom = stack_top - stack_size;
}

std::vector<uint32_t> stack_pattern(uint32_t esp)
{
    std::vector<uint32_t> words((esp - bottom) / 4);
    // Multiplying by an odd constant modulo 2^32 is one-to-one, so no two words share a value.
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = (bottom + 4 * static_cast<uint32_t>(i)) * 2654435761u ^ 0xA5C3A5C3;
    return words;
}

uint32_t stack_depth(uint32_t esp, std::span<const uint32_t> found, uint32_t lowest_esp)
{
    auto painted = stack_pattern(esp);
    auto n = std::min(painted.size(), found.size());
    auto changed = std::mismatch(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(n), painted.begin()).first -
                   found.begin();
    // With esp at bottom + 16 and word 2 the first changed, lowest is bottom + 8 and the depth 12:
    // two words and the return address. With nothing changed it is 4, unless lowest_esp is lower.
    uint32_t lowest = std::min(bottom + 4 * static_cast<uint32_t>(changed), lowest_esp);
    return esp + 4 - lowest;
}

}  // namespace elfrun
