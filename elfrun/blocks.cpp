#include "blocks.h"

#include "encodings.h"
#include "segments.h"

#include <capstone/capstone.h>

#include <memory>
#include <stdexcept>

namespace elfrun {

namespace {

bool port_or_fast_call(unsigned id)
{
    switch (id) {
    case X86_INS_IN:
    case X86_INS_INSB:
    case X86_INS_INSW:
    case X86_INS_INSD:
    case X86_INS_OUT:
    case X86_INS_OUTSB:
    case X86_INS_OUTSW:
    case X86_INS_OUTSD:
    case X86_INS_SYSCALL:
    case X86_INS_SYSENTER:
        return true;
    default:
        return false;
    }
}

// The length of a hint no-op (0f 0d with a memory operand, 0f 18 to 0f 1f)
// at the start of `code`, prefixes included: the processor and the emulator
// run every form of them, the decoder knows only some. 0 for anything
// else, or when bytes are missing.
uint32_t hint_nop_length(std::span<const uint8_t> code)
{
    size_t i = 0;
    bool short_addresses = false;
    for (; i < code.size() && i < 14; ++i) {
        uint8_t b = code[i];
        if (!legacy_prefix(b) || b == 0xF0)
            break;
        short_addresses = short_addresses || b == 0x67;
    }
    if (i + 2 >= code.size() || code[i] != 0x0F || !(code[i + 1] == 0x0D || (code[i + 1] & 0xF8) == 0x18))
        return 0;
    size_t at = i + 2;
    const uint8_t modrm = code[at++];
    const unsigned mod = modrm >> 6, rm = modrm & 7;
    if (code[i + 1] == 0x0D && mod == 3)
        return 0;  // a prefetch needs memory
    if (mod != 3) {
        if (short_addresses) {
            at += mod == 1 ? 1 : mod == 2 || (mod == 0 && rm == 6) ? 2 : 0;
        } else {
            if (rm == 4) {
                if (at >= code.size())
                    return 0;
                const uint8_t sib = code[at++];
                if (mod == 0 && (sib & 7) == 5)
                    at += 4;
            }
            at += mod == 1 ? 1 : mod == 2 || (mod == 0 && rm == 5) ? 4 : 0;
        }
    }
    return at <= code.size() && at <= 15 ? static_cast<uint32_t>(at) : 0;
}

}  // namespace

BlockDecoder::BlockDecoder()
{
    csh h = 0;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &h) != CS_ERR_OK)
        throw std::runtime_error("cannot open the instruction decoder");
    handle_ = h;
}

BlockDecoder::~BlockDecoder()
{
    csh h = handle_;
    cs_close(&h);
}

// Calls f(address, size, id) for each instruction of the block until it
// returns false; id 0 stands for bytes the decoder does not know, which end
// the block as one instruction.
template <class F>
void BlockDecoder::each(std::span<const uint8_t> code, uint32_t address, F&& f) const
{
    std::unique_ptr<cs_insn, void (*)(cs_insn*)> insn(cs_malloc(handle_),
                                                      [](cs_insn* i) { cs_free(i, 1); });
    if (!insn)
        throw std::runtime_error("the instruction decoder is out of memory");
    const uint8_t* p = code.data();
    size_t left = code.size();
    uint64_t at = address;
    while (left) {
        if (!cs_disasm_iter(handle_, &p, &left, &at, insn.get())) {
            if (uint32_t n = hint_nop_length({p, left})) {
                if (!f(static_cast<uint32_t>(at), n, unsigned{X86_INS_NOP}))
                    return;
                p += n;
                left -= n;
                at += n;
                continue;
            }
            f(static_cast<uint32_t>(at), static_cast<uint32_t>(left), 0u);
            return;
        }
        if (!f(static_cast<uint32_t>(insn->address), uint32_t{insn->size}, insn->id))
            return;
    }
}

uint32_t BlockDecoder::count(std::span<const uint8_t> code, uint32_t address) const
{
    uint32_t n = 0;
    each(code, address, [&](uint32_t, uint32_t, unsigned) {
        ++n;
        return true;
    });
    return n;
}

std::optional<uint32_t> BlockDecoder::known_count(std::span<const uint8_t> code, uint32_t address) const
{
    // Bytes the decoder does not know at the end of a block are the
    // instruction the emulator faults on, which ends its block; more than
    // one instruction can hold is something else.
    uint32_t n = 0;
    bool known = true;
    each(code, address, [&](uint32_t, uint32_t size, unsigned id) {
        known = known && (id != 0 || size <= 15);
        ++n;
        return known;
    });
    return known ? std::optional<uint32_t>(n) : std::nullopt;
}

std::optional<uint32_t> BlockDecoder::index_of(std::span<const uint8_t> code, uint32_t address,
                                               uint32_t at) const
{
    std::optional<uint32_t> found;
    uint32_t index = 0;
    each(code, address, [&](uint32_t a, uint32_t, unsigned) {
        if (a == at)
            found = index;
        ++index;
        return a < at;
    });
    return found;
}

uint32_t BlockDecoder::last(std::span<const uint8_t> code, uint32_t address) const
{
    uint32_t last = address;
    each(code, address, [&](uint32_t a, uint32_t, unsigned) {
        last = a;
        return true;
    });
    return last;
}

std::optional<uint32_t> BlockDecoder::ending_at(std::span<const uint8_t> code, uint32_t address,
                                                uint32_t end) const
{
    std::optional<uint32_t> found;
    each(code, address, [&](uint32_t a, uint32_t size, unsigned) {
        if (a + size == end)
            found = a;
        return a + size < end;
    });
    return found;
}

std::optional<uint32_t> BlockDecoder::first_port_or_fast_call(std::span<const uint8_t> code,
                                                              uint32_t address) const
{
    std::optional<uint32_t> found;
    each(code, address, [&](uint32_t a, uint32_t, unsigned id) {
        if (port_or_fast_call(id))
            found = a;
        return !found;
    });
    return found;
}

bool BlockDecoder::has_iret(std::span<const uint8_t> code, uint32_t address) const
{
    bool found = false;
    each(code, address, [&](uint32_t, uint32_t, unsigned id) {
        found = id == X86_INS_IRET || id == X86_INS_IRETD;
        return !found;
    });
    return found;
}

bool BlockDecoder::uses_data_segment(std::span<const uint8_t> code, uint32_t address) const
{
    bool found = false;
    each(code, address, [&](uint32_t a, uint32_t size, unsigned) {
        found = elfrun::uses_data_segment(code.subspan(a - address, size));
        return !found;
    });
    return found;
}

}  // namespace elfrun
