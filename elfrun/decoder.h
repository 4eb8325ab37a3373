// The instruction decoder: what the instruction at an address is, its class,
// the selector it loads, how it reaches memory, and its text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "registers.h"

namespace elfrun {


enum class InstructionClass { ordinary, privileged, fpu, undecodable };

// Decodes the first instruction of `code`, taken to lie at `address`.
InstructionClass classify(std::span<const uint8_t> code, uint32_t address);
// "mov byte ptr [edx], al", or "(bad)" if it cannot be decoded.
std::string disassemble(std::span<const uint8_t> code, uint32_t address);

// The length of the first instruction of `code`; 0 if it cannot be decoded.
uint32_t instruction_size(std::span<const uint8_t> code, uint32_t address);

// Every instruction of `code` in turn, as disassemble() shows it, up to the
// end or the first that cannot be decoded.
std::vector<std::string> disassemble_all(std::span<const uint8_t> code, uint32_t address);

// Reads guest memory as the processor did; false where it cannot.
using MemoryReader = std::function<bool(uint32_t address, std::span<uint8_t> out)>;

// The selector that the instruction at `address` loads into a segment
// register or CS, as the processor finds it in the operand, the registers or
// memory: what a general protection fault of that instruction names.
// Nothing for an instruction that loads no selector.
std::optional<uint16_t> loaded_selector(std::span<const uint8_t> code, uint32_t address,
                                        const Registers& regs, const MemoryReader& read);

// How the instruction at `address` reaches memory at `target`: whether it
// writes there, and the size of the operand (0 when the instruction names
// no operand there, as a push does).
struct MemoryUse {
    bool write;
    uint32_t size;
};
MemoryUse memory_use(std::span<const uint8_t> code, uint32_t address, uint32_t target,
                     const Registers& regs);

// A software interrupt: the vector of `int n`, `int3`, `int1` or `into` at
// `address`, and the instruction's length; nothing for anything else.
struct SoftwareInterrupt {
    uint8_t vector;
    uint32_t size;
    bool int_n;  // the two-byte `int n` form
};
std::optional<SoftwareInterrupt> software_interrupt(std::span<const uint8_t> code, uint32_t address);

}  // namespace elfrun
