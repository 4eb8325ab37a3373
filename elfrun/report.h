// Words for what went wrong in a guest: the instruction at an address, its
// class, and the register dump of a fault report.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace elfrun {

struct Registers;

enum class InstructionClass { ordinary, privileged, fpu, undecodable };

// Decodes the first instruction of `code`, taken to lie at `address`.
InstructionClass classify(std::span<const uint8_t> code, uint32_t address);
// "mov byte ptr [edx], al", or "(bad)" if it cannot be decoded.
std::string disassemble(std::span<const uint8_t> code, uint32_t address);

// The lines after a fault's summary: registers, segments, the instruction.
std::string register_dump(const Registers& regs);

}  // namespace elfrun
