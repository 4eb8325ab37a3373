/*
 * Decides whether an instruction's use of a data segment register would raise a general protection
 * fault. A cheap look at the prefixes and opcode picks out instructions that override or load such
 * a register. The full check decodes one instruction with Capstone and tests its memory operands
 * in order against the selectors passed in; the first one refused gives the error code.
 */
#include "segments.h"

#include <capstone/capstone.h>

#include <memory>

#include "encodings.h"

namespace elfrun {

namespace {

// A segment override other than SS.
bool override_prefix(uint8_t b)
{
    // The prefixes for ES, CS, DS, FS and GS, in that order.
    return b == 0x26 || b == 0x2E || b == 0x3E || b == 0x64 || b == 0x65;
}

struct Handle {
    csh h = 0;
    bool open = false;
    Handle()
    {
        // Operand detail has to be on before cs_malloc is called, since only then does it allocate
        // the detail that the operand check reads.
        open = cs_open(CS_ARCH_X86, CS_MODE_32, &h) == CS_ERR_OK &&
               cs_option(h, CS_OPT_DETAIL, CS_OPT_ON) == CS_ERR_OK;
    }
    ~Handle()
    {
        if (open)
            cs_close(&h);
    }
};

}  // namespace

bool uses_data_segment(std::span<const uint8_t> code)
{
    size_t i = 0;
    // An x86 instruction is at most 15 bytes long, which bounds the prefix scan. An override is
    // found wherever it stands among the other prefixes.
    for (; i < code.size() && i < 15; ++i) {
        if (override_prefix(code[i]))
            return true;
        if (!legacy_prefix(code[i]))
            break;
    }
    if (i >= code.size())
        return false;
    const uint8_t op = code[i];
    // With no byte left this is -1, which matches none of the second bytes tested below.
    const int next = i + 1 < code.size() ? code[i + 1] : -1;
    switch (op) {
    case 0x07: case 0x1F:  // pop es, pop ds
    case 0xC4: case 0xC5:  // les, lds
        return true;
    case 0x8E:             // mov to a segment register other than SS
        // Bits 3 to 5 of the ModRM byte name the segment register, and 2 is SS. 8E D8 gives 3 (DS)
        // and counts; 8E D0 gives 2 and does not.
        return next >= 0 && ((next >> 3) & 7) != 2;
    case 0x0F:             // pop fs, pop gs, lfs, lgs
        return next == 0xA1 || next == 0xA9 || next == 0xB4 || next == 0xB5;
    default:
        return false;
    }
}

std::optional<uint16_t> segment_fault(std::span<const uint8_t> code, uint32_t address, const Selectors& s,
                                      bool (*code_selector)(uint16_t))
{
    // Opened once per thread and reused, as opening a disassembler for each instruction checked
    // would be costly.
    static thread_local Handle handle;
    if (!handle.open)
        return std::nullopt;
    std::unique_ptr<cs_insn, void (*)(cs_insn*)> insn(cs_malloc(handle.h), [](cs_insn* i) { cs_free(i, 1); });
    const uint8_t* p = code.data();
    size_t left = code.size();
    uint64_t at = address;
    // Bytes that do not decode report no segment fault.
    if (!insn || !cs_disasm_iter(handle.h, &p, &left, &at, insn.get()))
        return std::nullopt;
    switch (insn->id) {
    case X86_INS_LEA: case X86_INS_NOP: case X86_INS_PREFETCH: case X86_INS_PREFETCHW:
    case X86_INS_PREFETCHNTA: case X86_INS_PREFETCHT0: case X86_INS_PREFETCHT1: case X86_INS_PREFETCHT2:
        return std::nullopt;  // an operand, but no access
    default:
        break;
    }
    const cs_x86& x = insn->detail->x86;
    const bool repeated = x.prefix[0] == X86_PREFIX_REP || x.prefix[0] == X86_PREFIX_REPNE;
    if (repeated && s.ecx == 0)
        return std::nullopt;
    for (uint8_t k = 0; k < x.op_count; ++k) {
        const cs_x86_op& o = x.operands[k];
        if (o.type != X86_OP_MEM)
            continue;
        unsigned seg = o.mem.segment;
        // Without an explicit segment the processor's default applies: SS when the base is ESP or
        // EBP, otherwise DS.
        if (seg == X86_REG_INVALID)
            seg = o.mem.base == X86_REG_ESP || o.mem.base == X86_REG_EBP ? X86_REG_SS : X86_REG_DS;
        const bool write = o.access & CS_AC_WRITE;
        uint16_t selector;
        switch (seg) {
        case X86_REG_DS: selector = s.ds; break;
        case X86_REG_ES: selector = s.es; break;
        case X86_REG_FS: selector = s.fs; break;
        case X86_REG_GS: selector = s.gs; break;
        case X86_REG_CS:
            if (write)
                return uint16_t{0};  // code may be read through CS, never written
            continue;
        default:
            continue;  // SS: a stack selector, always a writable data segment
        }
        // The low two bits are the requested privilege level, so selectors 0 to 3 are all null.
        if ((selector & 0xFFFC) == 0)
            return uint16_t{0};
        // The error code leaves out the privilege bits: a write through code selector 0x1B reports
        // 0x18.
        if (write && code_selector(selector))
            return static_cast<uint16_t>(selector & 0xFFFC);
    }
    return std::nullopt;
}

}  // namespace elfrun
