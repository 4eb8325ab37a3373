#include "encodings.h"

#include <algorithm>

namespace elfrun {

bool legacy_prefix(uint8_t b)
{
    switch (b) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
    case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
        return true;
    default:
        return false;
    }
}

namespace {

// Whether the processor takes a lock prefix on the instruction whose opcode
// starts `op`, given its ModR/M byte: only read-modify-write instructions
// with a memory destination. Nothing if the bytes that decide are missing.
int lockable(std::span<const uint8_t> op)
{
    auto modrm_at = [&](size_t k) { return k < op.size() ? int{op[k]} : -1; };
    auto memory = [](int modrm) { return (modrm >> 6) != 3; };
    auto reg = [](int modrm) { return (modrm >> 3) & 7; };
    const uint8_t b = op[0];
    if (b == 0x0F) {
        if (op.size() < 2)
            return -1;
        int m = modrm_at(2);
        switch (op[1]) {
        case 0xAB: case 0xB3: case 0xBB:  // bts, btr, btc
        case 0xB0: case 0xB1:             // cmpxchg
        case 0xC0: case 0xC1:             // xadd
            return m < 0 ? -1 : memory(m);
        case 0xBA:                        // bts, btr, btc with an immediate (not bt)
            return m < 0 ? -1 : memory(m) && reg(m) >= 5;
        case 0xC7:                        // cmpxchg8b
            return m < 0 ? -1 : memory(m) && reg(m) == 1;
        default:
            return 0;
        }
    }
    int m = modrm_at(1);
    switch (b) {
    case 0x00: case 0x01: case 0x08: case 0x09: case 0x10: case 0x11: case 0x18: case 0x19:
    case 0x20: case 0x21: case 0x28: case 0x29: case 0x30: case 0x31:  // add ... xor r/m, r
    case 0x86: case 0x87:                                              // xchg
        return m < 0 ? -1 : memory(m);
    case 0x80: case 0x81: case 0x82: case 0x83:  // the group of add ... cmp r/m, imm: not cmp
        return m < 0 ? -1 : memory(m) && reg(m) != 7;
    case 0xF6: case 0xF7:                        // not, neg
        return m < 0 ? -1 : memory(m) && (reg(m) == 2 || reg(m) == 3);
    case 0xFE: case 0xFF:                        // inc, dec
        return m < 0 ? -1 : memory(m) && reg(m) <= 1;
    default:
        return 0;
    }
}

}  // namespace

bool refused_encoding(std::span<const uint8_t> code)
{
    size_t i = 0;
    bool lock = false;
    for (; i < code.size() && i < longest_instruction && legacy_prefix(code[i]); ++i)
        lock |= code[i] == 0xF0;
    // Past the longest instruction, the processor refuses it otherwise.
    if (i >= code.size() || i >= longest_instruction)
        return false;
    auto op = code.subspan(i);
    // ff /3 and ff /5 with a register operand: a far call or jump through a
    // register, which has no far pointer.
    if (op[0] == 0xFF && op.size() > 1 && (op[1] >> 6) == 3 &&
        (((op[1] >> 3) & 7) == 3 || ((op[1] >> 3) & 7) == 5))
        return true;
    return lock && lockable(op) == 0;
}

std::vector<uint32_t> refused_offsets(std::span<const uint8_t> code, uint32_t address, size_t from,
                                      size_t to)
{
    std::vector<uint32_t> found;
    to = std::min(to, code.size());
    for (size_t i = from; i < to; ++i) {
        const uint8_t b = code[i];
        // Most bytes start nothing that could be refused.
        if (b != 0xFF && !legacy_prefix(b))
            continue;
        if (refused_encoding(code.subspan(i, std::min<size_t>(code.size() - i, longest_instruction))))
            found.push_back(address + static_cast<uint32_t>(i));
    }
    return found;
}

}  // namespace elfrun
