#include "report.h"

#include <capstone/capstone.h>

#include <cstdio>

#include "machine.h"

namespace elfrun {

namespace {

// One decoded instruction, with its detail, freed on scope exit.
class Decoded {
public:
    Decoded(std::span<const uint8_t> code, uint32_t address)
    {
        if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle_) != CS_ERR_OK)
            return;
        cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON);
        if (cs_disasm(handle_, code.data(), code.size(), address, 1, &insn_) != 1)
            insn_ = nullptr;
    }
    ~Decoded()
    {
        if (insn_)
            cs_free(insn_, 1);
        if (handle_)
            cs_close(&handle_);
    }
    Decoded(const Decoded&) = delete;
    Decoded& operator=(const Decoded&) = delete;

    const cs_insn* get() const { return insn_; }

private:
    csh handle_ = 0;
    cs_insn* insn_ = nullptr;
};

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
    if (in_group(insn, X86_GRP_PRIVILEGE, X86_GRP_PRIVILEGE))
        return InstructionClass::privileged;
    return InstructionClass::ordinary;
}

std::string disassemble(std::span<const uint8_t> code, uint32_t address)
{
    Decoded d(code, address);
    const cs_insn* insn = d.get();
    if (!insn)
        return "(bad)";
    std::string text = insn->mnemonic;
    if (insn->op_str[0])
        text += std::string(" ") + insn->op_str;
    return text;
}

std::string register_dump(const Registers& r)
{
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "  eax=%08x ebx=%08x ecx=%08x edx=%08x\n"
                  "  esi=%08x edi=%08x ebp=%08x esp=%08x\n"
                  "  eip=%08x eflags=%08x cs=%04x ss=%04x ds=%04x es=%04x fs=%04x gs=%04x",
                  r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp, r.esp, r.eip, r.eflags, r.cs,
                  r.ss, r.ds, r.es, r.fs, r.gs);
    return buf;
}

}  // namespace elfrun
