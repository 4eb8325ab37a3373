#include "blocks.h"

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

}  // namespace elfrun
