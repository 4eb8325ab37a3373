// Instructions the processor refuses by their encoding alone, found in the
// bytes before they run: the lock prefix on an instruction that cannot be
// locked or whose destination is a register, and a far call or jump
// through a register. The processor raises an invalid-opcode fault on each
// of them; the emulator runs some of them silently and aborts the whole
// process while translating others, so the machine stops the program
// before any of them, wherever one starts.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace elfrun {

// The longest instruction the processor takes: no refused one starts more
// than this many bytes before the last byte that decides it.
inline constexpr uint32_t longest_instruction = 15;

// Whether b is one of the prefixes an instruction may begin with: segment
// overrides, operand and address size, lock and the repeats.
bool legacy_prefix(uint8_t b);

// Whether the instruction that starts at code[0] is one of those. Bytes
// missing at the end decide nothing: without them the instruction is not
// taken to be refused.
bool refused_encoding(std::span<const uint8_t> code);

// The offsets in `code` at which a refused instruction starts, ascending,
// as addresses from `address` on. Only offsets in [from, to) are looked at;
// the bytes beyond them still decide.
std::vector<uint32_t> refused_offsets(std::span<const uint8_t> code, uint32_t address, size_t from = 0,
                                      size_t to = SIZE_MAX);

}  // namespace elfrun
