/*
 * Decodes one 32-bit x86 instruction at a time with Capstone and answers questions about it: its
 * class, text and length, the selector it loads, the memory it reaches, the software interrupt it
 * makes. Each answer comes from a fresh Decoded, so calls share no state and hand back plain
 * values. Questions about operands go through register_value() and effective_address(), which redo
 * the processor's address arithmetic from the registers handed in; these must hold their values
 * from before the instruction took effect. Bytes that do not decode give a plain answer too, such
 * as undecodable, "(bad)", 0 or nothing.
 */
#include "decoder.h"

#include <capstone/capstone.h>

#include <cstdio>
#include <string_view>

#include "registers.h"

namespace elfrun {

namespace {

// One decoded instruction, with its detail, freed on scope exit.
class Decoded {
public:
    Decoded(std::span<const uint8_t> code, uint32_t address)
    {
        if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle_) != CS_ERR_OK)
            return;
        // Must come before cs_disasm: without detail, insn->detail carries no groups or operands,
        // and nearly every function below reads them.
        cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON);
        // Asks for one instruction at most; any other result leaves insn_ null, which callers test
        // through get().
        if (cs_disasm(handle_, code.data(), code.size(), address, 1, &insn_) != 1)
            insn_ = nullptr;
    }
    ~Decoded()
    {
        // The instruction goes before the handle, since cs_free takes a handle that is still open.
        if (insn_)
            cs_free(insn_, 1);
        if (handle_)
            cs_close(&handle_);
    }
    // A copy would free the same instruction and close the same handle twice.
    Decoded(const Decoded&) = delete;
    Decoded& operator=(const Decoded&) = delete;

    // Null when nothing was decoded; otherwise valid only as long as this object lives.
    const cs_insn* get() const { return insn_; }
    csh handle() const { return handle_; }

private:
    csh handle_ = 0;
    cs_insn* insn_ = nullptr;
};

// Whether the instruction belongs to a group numbered first to last, both included. The ranges
// passed in rest on the numeric order of Capstone's group constants.
bool in_group(const cs_insn* insn, uint8_t first, uint8_t last)
{
    for (uint8_t i = 0; i < insn->detail->groups_count; ++i)
        if (insn->detail->groups[i] >= first && insn->detail->groups[i] <= last)
            return true;
    return false;
}

}  // namespace

InstructionClass classify(std::span<const uint8_t> code, uint32_t address)
{
    Decoded d(code, address);
    const cs_insn* insn = d.get();
    if (!insn)
        return InstructionClass::undecodable;
    if (in_group(insn, X86_GRP_FPU, X86_GRP_FPU) || in_group(insn, X86_GRP_MMX, X86_GRP_MMX) ||
        in_group(insn, X86_GRP_SSE1, X86_GRP_SSSE3) || in_group(insn, X86_GRP_AVX, X86_GRP_AVX512) ||
        in_group(insn, X86_GRP_3DNOW, X86_GRP_3DNOW))
        return InstructionClass::fpu;
    // Capstone 4 does not file every x87 instruction under its group; their
    // mnemonics, and no others, start with "f".
    if (insn->mnemonic[0] == 'f')
        return InstructionClass::fpu;
    // Tested after the floating-point checks, so an instruction that matches both is reported as
    // fpu.
    if (in_group(insn, X86_GRP_PRIVILEGE, X86_GRP_PRIVILEGE))
        return InstructionClass::privileged;
    // Capstone 4 leaves these out of its group; a ring-3 program at IOPL 0
    // may execute none of them.
    switch (insn->id) {
    case X86_INS_CLTS: case X86_INS_RDMSR: case X86_INS_IN: case X86_INS_OUT:
    case X86_INS_INSB: case X86_INS_INSW: case X86_INS_INSD:
    case X86_INS_OUTSB: case X86_INS_OUTSW: case X86_INS_OUTSD:
        return InstructionClass::privileged;
    default:
        break;
    }
    return InstructionClass::ordinary;
}

std::string disassemble(std::span<const uint8_t> code, uint32_t address)
{
    Decoded d(code, address);
    const cs_insn* insn = d.get();
    if (!insn)
        return "(bad)";
    std::string text = insn->mnemonic;
    // An instruction without operands, such as ret, gets no trailing space.
    if (insn->op_str[0])
        text += std::string(" ") + insn->op_str;
    return text;
}

uint32_t instruction_size(std::span<const uint8_t> code, uint32_t address)
{
    Decoded d(code, address);
    return d.get() ? d.get()->size : 0;
}

std::vector<std::string> disassemble_all(std::span<const uint8_t> code, uint32_t address)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < code.size()) {
        // The address moves along with the offset, so that relative jumps and calls show their
        // real targets.
        Decoded d(code.subspan(at), address + static_cast<uint32_t>(at));
        const cs_insn* insn = d.get();
        if (!insn)
            break;
        out.push_back(disassemble(code.subspan(at, insn->size), address + static_cast<uint32_t>(at)));
        // A decoded instruction is at least one byte long, so the loop always advances; one cut
        // off at the end of the code does not decode and ends the list.
        at += insn->size;
    }
    return out;
}

namespace {

// A register's value by its Capstone name: Capstone and Unicorn number
// registers differently, and the report holds them by name.
std::optional<uint32_t> register_value(csh handle, unsigned reg, const Registers& r)
{
    // An operand without a base or index names this register; zero makes the missing part add
    // nothing to the address, as in [ecx*4].
    if (reg == X86_REG_INVALID)
        return 0;
    std::string_view name = cs_reg_name(handle, reg);
    static constexpr struct {
        const char* names[4];  // 32, 16, low 8, high 8 bits
        uint32_t Registers::*field;
    } general[] = {
        {{"eax", "ax", "al", "ah"}, &Registers::eax}, {{"ebx", "bx", "bl", "bh"}, &Registers::ebx},
        {{"ecx", "cx", "cl", "ch"}, &Registers::ecx}, {{"edx", "dx", "dl", "dh"}, &Registers::edx},
        {{"esi", "si", "", ""}, &Registers::esi},     {{"edi", "di", "", ""}, &Registers::edi},
        {{"ebp", "bp", "", ""}, &Registers::ebp},     {{"esp", "sp", "", ""}, &Registers::esp},
    };
    for (const auto& g : general) {
        uint32_t v = r.*g.field;
        if (name == g.names[0])
            return v;
        if (name == g.names[1])
            return v & 0xFFFF;
        // Empty names mark registers without byte halves. With eax = 0x12345678, al gives 0x78 and
        // ah, below, gives 0x56.
        if (*g.names[2] && name == g.names[2])
            return v & 0xFF;
        if (*g.names[3] && name == g.names[3])
            return (v >> 8) & 0xFF;
    }
    static constexpr struct {
        const char* name;
        uint16_t Registers::*field;
    } segments[] = {{"cs", &Registers::cs}, {"ss", &Registers::ss}, {"ds", &Registers::ds},
                    {"es", &Registers::es}, {"fs", &Registers::fs}, {"gs", &Registers::gs}};
    for (const auto& s : segments)
        if (name == s.name)
            return r.*s.field;
    return std::nullopt;
}

bool is_segment(unsigned reg)
{
    return reg == X86_REG_CS || reg == X86_REG_SS || reg == X86_REG_DS || reg == X86_REG_ES ||
           reg == X86_REG_FS || reg == X86_REG_GS;
}

// Where a memory operand points. Every segment the program can use is flat,
// so the segment adds nothing.
std::optional<uint32_t> effective_address(csh handle, const cs_insn* insn, const cs_x86_op& op,
                                          const Registers& r)
{
    auto base = register_value(handle, op.mem.base, r);
    auto index = register_value(handle, op.mem.index, r);
    if (!base || !index)
        return std::nullopt;
    // Unsigned arithmetic wraps at 32 bits as the processor's does, so a negative displacement
    // works: base 0x1000, index 3, scale 4 and displacement -8 give 0x1004.
    uint32_t ea = *base + *index * static_cast<uint32_t>(op.mem.scale) + static_cast<uint32_t>(op.mem.disp);
    // With 16-bit addressing the offset wraps within 64 KiB: 0x10004 becomes 0x0004.
    return insn->detail->x86.addr_size == 2 ? ea & 0xFFFF : ea;
}

std::optional<uint16_t> read16(const MemoryReader& read, uint32_t address)
{
    uint8_t b[2];
    if (!read(address, b))
        return std::nullopt;
    // Little-endian: bytes 2b 00 give 0x002b.
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

}  // namespace

std::optional<uint16_t> loaded_selector(std::span<const uint8_t> code, uint32_t address,
                                        const Registers& regs, const MemoryReader& read)
{
    Decoded d(code, address);
    const cs_insn* insn = d.get();
    csh handle = d.handle();
    std::optional<uint16_t> selector;
    // Whatever cannot be worked out, be it the decoding, a register or a memory read, leaves the
    // selector empty, the same answer as for an instruction that loads none.
    if (insn) {
        const cs_x86& x = insn->detail->x86;
        // A far pointer in memory: the offset, then the selector.
        auto far_pointer = [&](const cs_x86_op& op) -> std::optional<uint16_t> {
            auto ea = effective_address(handle, insn, op, regs);
            if (!ea)
                return std::nullopt;
            return read16(read, *ea + (x.prefix[2] == 0x66 ? 2 : 4));
        };
        // What a far return or iret pops as CS, above the offset.
        auto popped_cs = [&] { return read16(read, regs.esp + (x.prefix[2] == 0x66 ? 2 : 4)); };
        switch (insn->id) {
        case X86_INS_MOV:
            // Ordinary moves share this id, as do moves to control registers; only a segment
            // register as destination loads a selector.
            if (x.op_count == 2 && x.operands[0].type == X86_OP_REG && is_segment(x.operands[0].reg)) {
                const cs_x86_op& src = x.operands[1];
                if (src.type == X86_OP_REG) {
                    if (auto v = register_value(handle, src.reg, regs))
                        selector = static_cast<uint16_t>(*v);
                } else if (src.type == X86_OP_MEM) {
                    if (auto ea = effective_address(handle, insn, src, regs))
                        selector = read16(read, *ea);
                }
            }
            break;
        case X86_INS_POP:
            if (x.op_count == 1 && x.operands[0].type == X86_OP_REG && is_segment(x.operands[0].reg))
                selector = read16(read, regs.esp);
            break;
        case X86_INS_LDS: case X86_INS_LES: case X86_INS_LFS: case X86_INS_LGS: case X86_INS_LSS:
            if (x.op_count == 2 && x.operands[1].type == X86_OP_MEM)
                selector = far_pointer(x.operands[1]);
            break;
        case X86_INS_LJMP: case X86_INS_LCALL:
            // The direct form carries two immediates, selector first and offset second; the
            // indirect form has one memory operand holding both.
            if (x.op_count == 2 && x.operands[0].type == X86_OP_IMM)
                selector = static_cast<uint16_t>(x.operands[0].imm);
            else if (x.op_count == 1 && x.operands[0].type == X86_OP_MEM)
                selector = far_pointer(x.operands[0]);
            break;
        case X86_INS_RETF: case X86_INS_IRET: case X86_INS_IRETD:
            selector = popped_cs();
            break;
        default:
            break;
        }
    }
    return selector;
}

MemoryUse memory_use(std::span<const uint8_t> code, uint32_t address, uint32_t target,
                     const Registers& regs)
{
    // Stays a read of size 0 if the bytes do not decode or no operand covers the target.
    MemoryUse use{false, 0};
    Decoded d(code, address);
    const cs_insn* insn = d.get();
    csh handle = d.handle();
    if (insn) {
        const cs_x86& x = insn->detail->x86;
        bool found = false;
        for (uint8_t i = 0; i < x.op_count && !found; ++i) {
            const cs_x86_op& op = x.operands[i];
            if (op.type != X86_OP_MEM)
                continue;
            auto ea = effective_address(handle, insn, op, regs);
            // One unsigned comparison checks both ends. For a 4-byte operand at 0x1000, target
            // 0x1002 gives 2 and matches, while 0x0fff wraps to 0xffffffff and is passed over.
            // This also tells apart the two memory operands of a string move.
            if (!ea || target - *ea >= op.size)
                continue;
            found = true;
            // An operand both read and written, as in add [eax], ecx, counts as a write.
            use = {(op.access & CS_AC_WRITE) != 0, op.size};
        }
        // A push or call with a memory operand arrives here only when the target lies outside that
        // operand, so its read of the operand is not mistaken for the stack write.
        if (!found) {
            // Pushes, calls and the like write to the stack; anything else
            // that reaches memory without naming it reads.
            switch (insn->id) {
            case X86_INS_PUSH: case X86_INS_PUSHAL: case X86_INS_PUSHAW: case X86_INS_PUSHFD:
            case X86_INS_PUSHF: case X86_INS_CALL: case X86_INS_LCALL: case X86_INS_ENTER:
                use.write = true;
                break;
            default:
                break;
            }
        }
    }
    return use;
}

std::optional<SoftwareInterrupt> software_interrupt(std::span<const uint8_t> code, uint32_t address)
{
    Decoded d(code, address);
    const cs_insn* insn = d.get();
    if (!insn)
        return std::nullopt;
    switch (insn->id) {
    // The one-byte forms carry no operand, so their vector is fixed here. The bytes cd 03 also
    // name vector 3, but come out as size 2 with int_n set, which classify_exception() uses to
    // tell such forms apart.
    case X86_INS_INT3: return SoftwareInterrupt{3, insn->size, false};
    case X86_INS_INT1: return SoftwareInterrupt{1, insn->size, false};
    case X86_INS_INTO: return SoftwareInterrupt{4, insn->size, false};
    case X86_INS_INT:
        return SoftwareInterrupt{static_cast<uint8_t>(insn->detail->x86.operands[0].imm), insn->size, true};
    default: return std::nullopt;
    }
}

}  // namespace elfrun
