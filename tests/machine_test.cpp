// The machine itself: faults and their reports, the calling-convention
// check, and what a kernel call leaves in the registers.
#include <capstone/capstone.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <set>
#include <thread>

#include "elfrun/cpu.h"
#include "elfrun/interrupt.h"
#include "elfrun/report.h"

#include "support/guest.h"
#include "support/tiny_elf.h"

namespace {

using elfrun::FaultKind;
using tiny::Bytes;
using tiny::cat;
using tiny::le32;

struct Outcome {
    std::optional<elfrun::Fault> fault;
    std::string report;  // the fault's
    uint32_t eax = 0;
    uint64_t instructions = 0;
};

Outcome run(const elfrun::Image& image, elfrun::MachineOptions options = {})
{
    elfrun::Kernel kernel;
    elfrun::Machine machine(image, kernel, options);
    Outcome r;
    const elfrun::CallResult ended = machine.call(image.header().entry);
    if (const elfrun::Fault* f = elfrun::fault_of(ended)) {
        r.fault = *f;
        r.report = elfrun::report(*f, image);
    } else {
        r.eax = guest::returned(ended, machine);
    }
    r.instructions = machine.instructions();
    return r;
}

Outcome run(const tiny::Program& program, elfrun::MachineOptions options = {})
{
    return run(tiny::image(program), options);
}

struct FaultCase {
    const char* name;
    Bytes code;
    FaultKind kind;
    const char* what;  // the start of the summary
    uint32_t eip;      // where the report places the fault
    uint64_t budget = 1000;
};

const uint32_t code = tiny::code_address;
const uint32_t rodata = tiny::rodata_address;
const uint32_t data = tiny::data_address;

TEST(Machine, FaultsAreNamedWithTheirAddressAndEip)
{
    const FaultCase cases[] = {
        {"unmapped read", cat({{0x90, 0xA1}, le32(0)}), FaultKind::unmapped,
         "read of unmapped memory at 0x00000000", code + 1},
        {"unmapped write", cat({{0xA3}, le32(0x10)}), FaultKind::unmapped,
         "write to unmapped memory at 0x00000010", code},
        {"write to read-only data", cat({{0xA3}, le32(rodata)}), FaultKind::protection,
         "write to protected memory at 0x08100000", code},
        {"execution of writable data", cat({{0xB8}, le32(data), {0xFF, 0xE0}}), FaultKind::protection,
         "execution of protected memory at 0x08200000", data},
        {"execution of unmapped memory", cat({{0xB8}, le32(0x100), {0xFF, 0xE0}}), FaultKind::unmapped,
         "execution of unmapped memory at 0x00000100", 0x100},
        // The kernel's memory, from its first page to the last byte.
        {"execution of the GDT", cat({{0xB8}, le32(elfrun::kernel_base), {0xFF, 0xE0}}),
         FaultKind::protection, "execution of kernel memory at 0xfffff000", elfrun::kernel_base},
        {"execution of the entry stub", cat({{0xB8}, le32(0xFFFFF800), {0xFF, 0xE0}}),
         FaultKind::protection, "execution of kernel memory at 0xfffff800", 0xFFFFF800},
        {"execution of the page tables", cat({{0xB8}, le32(0xFFFFD000), {0xFF, 0xE0}}),
         FaultKind::protection, "execution of kernel memory at 0xffffd000", 0xFFFFD000},
        {"*(int *)-16", cat({{0x90, 0xA1}, le32(0xFFFFFFF0)}), FaultKind::protection,
         "read of kernel memory at 0xfffffff0 (4 bytes)", code + 1},
        {"read of a descriptor", cat({{0xA0}, le32(0xFFFFF018)}), FaultKind::protection,
         "read of kernel memory at 0xfffff018", code},
        {"write to the GDT", cat({{0xA3}, le32(0xFFFFF000)}), FaultKind::protection,
         "write to kernel memory at 0xfffff000 (4 bytes)", code},
        {"push into the GDT", cat({{0xBC}, le32(0xFFFFF010), {0x50}}), FaultKind::protection,
         "write to kernel memory at 0xfffff00c", code + 5},
        {"read of the page directory", cat({{0x66, 0xA1}, le32(0xFFFFD000)}), FaultKind::protection,
         "read of kernel memory at 0xffffd000 (2 bytes)", code},
        {"read of the return page", cat({{0xA1}, le32(elfrun::x86::return_address)}),
         FaultKind::protection, "read of kernel memory at 0xffffc800 (4 bytes)", code},
        {"write to the first byte of the return page", cat({{0xA2}, le32(elfrun::x86::return_page)}),
         FaultKind::protection, "write to kernel memory at 0xffffc000", code},
        // The kernel's memory beyond the pages the machine uses.
        {"write to the first byte", cat({{0xA2}, le32(elfrun::kernel_memory)}), FaultKind::protection,
         "write to kernel memory at 0xffe00000", code},
        {"read of the page below the return page", cat({{0x90, 0xA1}, le32(0xFFFFBFFC)}), FaultKind::protection,
         "read of kernel memory at 0xffffbffc (4 bytes)", code + 1},
        {"execution of the kernel's memory", cat({{0xB8}, le32(0xFFF00000), {0xFF, 0xE0}}),
         FaultKind::protection, "execution of kernel memory at 0xfff00000", 0xFFF00000},
        {"hlt", {0x90, 0xF4}, FaultKind::privileged, "privileged instruction", code + 1},
        {"cli", {0xFA}, FaultKind::privileged, "privileged instruction", code},
        {"mov to cr0", {0x0F, 0x22, 0xC0}, FaultKind::privileged, "privileged instruction", code},
        {"lgdt", {0x0F, 0x01, 0x15, 0, 0, 0x20, 0x08}, FaultKind::privileged, "privileged instruction", code},
        {"wbinvd", {0x0F, 0x09}, FaultKind::privileged, "privileged instruction", code},
        {"mov to dr7", {0x0F, 0x23, 0xF8}, FaultKind::privileged, "privileged instruction", code},
        {"invlpg", {0x0F, 0x01, 0x38}, FaultKind::privileged, "privileged instruction", code},
        {"wrmsr", {0x0F, 0x30}, FaultKind::privileged, "privileged instruction", code},
        {"rdmsr", {0x0F, 0x32}, FaultKind::privileged, "privileged instruction", code},
        {"ltr", {0x0F, 0x00, 0xD8}, FaultKind::privileged, "privileged instruction", code},
        {"lmsw", {0x0F, 0x01, 0xF0}, FaultKind::privileged, "privileged instruction", code},
        {"clts", {0x0F, 0x06}, FaultKind::privileged, "privileged instruction", code},
        {"sti", {0xFB}, FaultKind::privileged, "privileged instruction", code},
        {"insb", {0x6C}, FaultKind::privileged, "privileged instruction", code},
        {"outsb", {0x6E}, FaultKind::privileged, "privileged instruction", code},
        {"in", {0xEC}, FaultKind::privileged, "privileged instruction", code},
        {"out", {0xEE}, FaultKind::privileged, "privileged instruction", code},
        {"ud2", {0x0F, 0x0B}, FaultKind::invalid, "invalid instruction", code},
        {"sysenter", {0x90, 0x0F, 0x34}, FaultKind::general_protection, "general protection fault at 0x08000001",
         code + 1},
        {"rdpmc", {0x90, 0x0F, 0x33}, FaultKind::privileged, "privileged instruction at 0x08000001", code + 1},
        {"syscall", {0x0F, 0x05}, FaultKind::invalid, "invalid instruction", code},
        // Encodings the processor refuses, some of which the emulator
        // cannot translate: each stops at its own first byte.
        {"far call through a register", {0x90, 0xFF, 0xD8}, FaultKind::invalid,
         "invalid instruction at 0x08000001", code + 1},
        {"far jump through a register", {0xFF, 0xEC}, FaultKind::invalid, "invalid instruction", code},
        {"far call through a register, prefixed", {0x90, 0x90, 0x66, 0x2E, 0xFF, 0xDF}, FaultKind::invalid,
         "invalid instruction at 0x08000002", code + 2},
        {"lock cmp", {0x90, 0xF0, 0x38, 0x00}, FaultKind::invalid, "invalid instruction at 0x08000001",
         code + 1},
        {"lock cmp with an immediate", {0xF0, 0x83, 0x38, 0x01}, FaultKind::invalid, "invalid instruction",
         code},
        {"lock cmpsb", {0xF0, 0xA6}, FaultKind::invalid, "invalid instruction", code},
        {"lock cmpsd after an operand-size prefix", {0x66, 0xF0, 0xA7}, FaultKind::invalid,
         "invalid instruction", code},
        {"lock bts to a register", {0xF0, 0x0F, 0xAB, 0xC0}, FaultKind::invalid, "invalid instruction", code},
        {"lock bt with an immediate", {0xF0, 0x0F, 0xBA, 0xE0, 0x01}, FaultKind::invalid,
         "invalid instruction", code},
        {"lock nop", {0x90, 0x90, 0x90, 0xF0, 0x90}, FaultKind::invalid, "invalid instruction at 0x08000003",
         code + 3},
        {"lock mov to memory", cat({{0xF0, 0xA3}, le32(data)}), FaultKind::invalid, "invalid instruction", code},
        {"lock add to a register", {0xF0, 0x01, 0xC0}, FaultKind::invalid, "invalid instruction", code},
        {"lock add to a register from unmapped memory is refused before the access",
         cat({{0xF0, 0x03, 0x05}, le32(0x10)}),
         FaultKind::invalid, "invalid instruction", code},
        // A locked instruction the processor takes, and the bytes of a
        // refused one inside another instruction: no fault of their own.
        {"lock add to memory, then a fault", cat({{0xF0, 0x01, 0x05}, le32(data), {0xA1}, le32(0x20)}),
         FaultKind::unmapped, "read of unmapped memory at 0x00000020", code + 7},
        {"refused bytes inside an immediate", cat({{0xB8, 0xFF, 0xD8, 0xF0, 0x38, 0xA1}, le32(0x20)}),
         FaultKind::unmapped, "read of unmapped memory at 0x00000020", code + 5},
        {"x87 fld1", {0xD9, 0xE8}, FaultKind::fpu, "x87/MMX/SSE instruction", code},
        {"SSE xorps", {0x0F, 0x57, 0xC0}, FaultKind::fpu, "x87/MMX/SSE instruction", code},
        {"MMX emms", {0x0F, 0x77}, FaultKind::fpu, "x87/MMX/SSE instruction", code},
        {"divide by zero", {0x31, 0xC9, 0xF7, 0xF1}, FaultKind::divide, "divide error", code + 2},
        {"idiv overflow", cat({{0xB8}, le32(0x80000000), {0x99, 0xB9}, le32(0xFFFFFFFF), {0xF7, 0xF9}}),
         FaultKind::divide, "divide error", code + 11},
        // What the processor does with selectors, rings and vectors.
        {"mov ds past the GDT", {0x66, 0xB8, 0x03, 0x02, 0x8E, 0xD8}, FaultKind::general_protection,
         "general protection fault (selector 0x0200) at 0x08000004", code + 4},
        {"mov ds of a ring-0 selector", {0x66, 0xB8, 0x10, 0x00, 0x8E, 0xD8},
         FaultKind::general_protection, "general protection fault (selector 0x0010)", code + 4},
        {"mov ss of the code selector", {0x66, 0xB8, 0x1B, 0x00, 0x8E, 0xD0},
         FaultKind::general_protection, "general protection fault (selector 0x0018)", code + 4},
        {"pop ss of the null selector", {0x6A, 0x00, 0x17}, FaultKind::general_protection,
         "general protection fault (selector 0x0000)", code + 2},
        {"lds of a selector past the GDT", {0x68, 0x03, 0x06, 0, 0, 0x6A, 0, 0xC5, 0x04, 0x24},
         FaultKind::general_protection, "general protection fault (selector 0x0600)", code + 7},
        {"iretd to ring 0", cat({{0x6A, 0x02, 0x6A, 0x08, 0x68}, le32(code), {0xCF}}),
         FaultKind::general_protection, "general protection fault (selector 0x0008) at 0x08000009",
         code + 9},
        // VM comes from the stack only at ring 0: cli still faults after.
        {"iretd with VM and IOPL 3 in the flags", cat({{0x68}, le32(0x23202), {0x6A, 0x1B, 0x68}, le32(code + 13),
                                                       {0xCF, 0xFA}}),
         FaultKind::privileged, "privileged instruction at 0x0800000d", code + 13},
        {"retf to ring 0", cat({{0x6A, 0x08, 0x68}, le32(code), {0xCB}}), FaultKind::general_protection,
         "general protection fault (selector 0x0008)", code + 7},
        {"far jump to ring 0", cat({{0xEA}, le32(code), {0x08, 0x00}}), FaultKind::general_protection,
         "general protection fault (selector 0x0008) at 0x08000000", code},
        {"far call to a data selector", cat({{0x9A}, le32(code), {0x23, 0x00}}),
         FaultKind::general_protection, "general protection fault (selector 0x0020)", code},
        {"int 0x21", {0x90, 0xCD, 0x21}, FaultKind::general_protection,
         "general protection fault (interrupt 0x21, a vector the kernel does not serve) at 0x08000001",
         code + 1},
        {"int 0x0d", {0xCD, 0x0D}, FaultKind::general_protection,
         "general protection fault (interrupt 0x0d, a vector the kernel does not serve)", code},
        // Vectors the processor also raises for faults of its own.
        {"int 0x0e", {0x90, 0xCD, 0x0E}, FaultKind::general_protection,
         "general protection fault (interrupt 0x0e, a vector the kernel does not serve) at 0x08000001", code + 1},
        {"int 6", {0xCD, 0x06}, FaultKind::general_protection,
         "general protection fault (interrupt 0x06, a vector the kernel does not serve) at 0x08000000", code},
        {"int 6 after a nop", {0x90, 0xCD, 0x06}, FaultKind::general_protection,
         "general protection fault (interrupt 0x06, a vector the kernel does not serve) at 0x08000001", code + 1},
        {"ud2 after a nop", {0x90, 0x0F, 0x0B}, FaultKind::invalid, "invalid instruction at 0x08000001", code + 1},
        {"int 0x0d after a load", cat({{0xA1}, le32(data), {0xCD, 0x0D}}), FaultKind::general_protection,
         "general protection fault (interrupt 0x0d, a vector the kernel does not serve) at 0x08000005", code + 5},
        {"int 1", {0xCD, 0x01}, FaultKind::general_protection,
         "general protection fault (interrupt 0x01, a vector the kernel does not serve)", code},
        // Selectors that may be loaded but not used: the null selector for
        // any access, a code selector for a write.
        {"read through gs, which holds the null selector", {0x90, 0x65, 0xA1, 0x14, 0, 0, 0},
         FaultKind::general_protection, "general protection fault (selector 0x0000) at 0x08000001", code + 1},
        {"write through fs", cat({{0x64, 0xA3}, le32(data)}), FaultKind::general_protection,
         "general protection fault (selector 0x0000) at 0x08000000", code},
        {"read through ds after the null selector is loaded", cat({{0x31, 0xC0, 0x8E, 0xD8, 0xA1}, le32(data)}),
         FaultKind::general_protection, "general protection fault (selector 0x0000) at 0x08000004", code + 4},
        {"read, then write, through a code selector in ds",
         cat({{0x66, 0xB8, 0x1B, 0x00, 0x8E, 0xD8, 0xA1}, le32(code), {0xA3}, le32(data)}),
         FaultKind::general_protection, "general protection fault (selector 0x0018) at 0x0800000b", code + 11},
        {"stosb through a code selector in es",
         cat({{0x66, 0xB8, 0x1B, 0x00, 0x8E, 0xC0, 0xBF}, le32(data), {0xFC, 0xAA}}),
         FaultKind::general_protection, "general protection fault (selector 0x0018) at 0x0800000c", code + 12},
        {"lea through gs reaches no memory", cat({{0x65, 0x8D, 0x05}, le32(0x14), {0xA1}, le32(0x10)}),
         FaultKind::unmapped, "read of unmapped memory at 0x00000010", code + 7},
        {"a data selector loaded into gs may be used", cat({{0x66, 0xB8, 0x2B, 0x00, 0x8E, 0xE8, 0x65, 0xA1}, le32(data),
                                                            {0xA1}, le32(0x10)}),
         FaultKind::unmapped, "read of unmapped memory at 0x00000010", code + 12},
        {"int3", {0x90, 0xCC}, FaultKind::breakpoint, "breakpoint at 0x08000001", code + 1},
        {"int 3", {0xCD, 0x03}, FaultKind::breakpoint, "breakpoint at 0x08000000", code},
        {"int1", {0xF1}, FaultKind::debug, "debug trap at 0x08000000", code},
        {"trap flag", {0x9C, 0x81, 0x0C, 0x24, 0x00, 0x01, 0x00, 0x00, 0x9D, 0x90, 0x90},
         FaultKind::debug, "debug trap (trap flag) after 0x08000009", code + 10},
        {"into with overflow", {0xB0, 0x7F, 0x04, 0x01, 0xCE}, FaultKind::exception,
         "processor exception 4 (overflow) at 0x08000004", code + 4},
        {"unknown kernel call", cat({{0xBB}, le32(7), {0xCD, 0x80}}), FaultKind::unknown_call,
         "unknown kernel call 7", code + 5},
        {"endless loop", {0xEB, 0xFE}, FaultKind::budget, "instruction budget of 1000 used up", code},
        // Writes of a page again and again: 80 instructions, but 64 bytes
        // for each of the budget's 1000 are all the kernel may move.
        {"endless writes", cat({{0xB8}, le32(data), {0xB9}, le32(0x1000), {0xBB}, le32(0), {0xCD, 0x80, 0xEB, 0xED}}),
         FaultKind::budget, "kernel calls used up the 64000 bytes the budget lets them move", code + 15},
        {"stack overflow", {0x50, 0xEB, 0xFD}, FaultKind::unmapped,
         "stack overflow: write to unmapped memory at 0xbfeffffc", code, 1'000'000},
        // A budget smaller than the block the fault is in: the block runs
        // one instruction at a time, and faults as it would otherwise.
        {"unmapped write, budget 2", cat({{0xA3}, le32(0x10)}), FaultKind::unmapped,
         "write to unmapped memory at 0x00000010 (4 bytes)", code, 2},
        {"unmapped write after a nop, budget 2", cat({{0x90, 0xA3}, le32(0x10)}), FaultKind::unmapped,
         "write to unmapped memory at 0x00000010 (4 bytes)", code + 1, 2},
        {"unmapped write after a nop, budget 100", cat({{0x90, 0xA3}, le32(0x10)}), FaultKind::unmapped,
         "write to unmapped memory at 0x00000010 (4 bytes)", code + 1, 100},
        {"write to read-only data after a nop, budget 50", cat({{0x90, 0xA3}, le32(rodata)}),
         FaultKind::protection, "write to protected memory at 0x08100000", code + 1, 50},
        {"divide by zero, budget 3", {0x31, 0xC9, 0xF7, 0xF1}, FaultKind::divide, "divide error", code + 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = run({c.code, {1, 2, 3, 4}, {5, 6, 7, 8}}, {.max_instructions = c.budget});
        ASSERT_TRUE(r.fault) << "no fault";
        EXPECT_EQ(r.fault->kind, c.kind) << r.report;
        EXPECT_EQ(r.fault->what.rfind(c.what, 0), 0u) << r.fault->what;
        EXPECT_EQ(r.fault->regs.eip, c.eip) << r.report;
        // One summary line, then the registers.
        auto first = r.report.substr(0, r.report.find('\n'));
        EXPECT_NE(first.find(c.what), std::string::npos) << first;
        EXPECT_NE(r.report.find("\n  eax="), std::string::npos) << r.report;
    }
}

// An instruction that runs on into a page the program may not execute from
// faults at its first byte, whatever the instruction.
TEST(Machine, AnInstructionIntoAPageWithoutExecutionFaultsAtItsStart)
{
    const uint32_t start = code + 0x1000 - 3;  // three bytes before the page
    const struct {
        const char* name;
        Bytes instruction;
    } cases[] = {
        {"far jump", cat({{0xEA}, le32(code), {0x1B, 0x00}})},
        {"far call", cat({{0x9A}, le32(code), {0x1B, 0x00}})},
        {"mov", cat({{0xB8}, le32(7)})},
        {"near call", cat({{0xE8}, le32(0)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // jmp to it, or to two nops before it
        for (uint32_t lead : {0u, 2u})
        for (uint32_t flags : {elfrun::PF_R | elfrun::PF_W, 0u}) {
            Bytes page = cat({{0xE9}, le32(start - lead - (code + 5))});
            page.resize(start - code, 0x90);
            page.insert(page.end(), c.instruction.begin(), c.instruction.begin() + 3);
            Bytes next(c.instruction.begin() + 3, c.instruction.end());
            std::vector<tiny::Segment> segments = {{code, elfrun::PF_R | elfrun::PF_X, page}};
            if (flags)
                segments.push_back({code + 0x1000, flags, next});
            Outcome r = run(tiny::image_segments(segments));
            ASSERT_TRUE(r.fault) << "no fault";
            EXPECT_EQ(r.fault->kind, flags ? FaultKind::protection : FaultKind::unmapped) << r.report;
            EXPECT_EQ(r.fault->regs.eip, start) << r.report;
            EXPECT_EQ(r.fault->address, code + 0x1000) << r.report;
            EXPECT_EQ(r.instructions, 2u + lead);
        }
    }
}

// Counts that the machine must give exactly, whether an instruction begins a
// block, ends one or is repeated: a program of N instructions runs with a
// budget of N and stops at its last instruction with a budget of N - 1.
TEST(Machine, InstructionsAreCountedExactlyAndTheBudgetEndsWhereItSays)
{
    auto rep_movsb = [](uint32_t n) {
        return cat({{0x56, 0x57, 0xBE}, le32(data), {0xBF}, le32(data + 16), {0xB9}, le32(n),
                    {0xFC, 0xF3, 0xA4, 0x5F, 0x5E, 0xC3}});  // ... cld; rep movsb; pop; pop; ret
    };
    Bytes nops(1500, 0x90);
    nops.push_back(0xC3);
    const struct {
        const char* name;
        Bytes code;
        uint64_t count;
        uint32_t last;  // offset of the last instruction
        bool writable = false;  // the code on a page the program may write
    } cases[] = {
        {"straight line", {0x90, 0x90, 0xC3}, 3, 2},
        {"loop of five", {0xB9, 5, 0, 0, 0, 0x49, 0x75, 0xFD, 0xC3}, 12, 8},
        {"rep movsb of 7", rep_movsb(7), 6 + 8 + 3, 22},
        {"rep movsb of 0", rep_movsb(0), 6 + 1 + 3, 22},
        {"1,500 nops, more than one block holds", nops, 1501, 1500},
        {"kernel call", cat({{0x53, 0xBB}, le32(4), {0xCD, 0x80, 0x5B, 0xC3}}), 5, 9},
        {"call and return", {0xE8, 1, 0, 0, 0, 0xC3, 0x90, 0xC3}, 4, 5},
        // No-ops with an operand that the decoder does not know, in a loop
        // of five: nop ecx; prefetch /2 [esp]; nop ecx; nop [esp]; nop [esp+8].
        {"hint no-ops", {0xB9, 5, 0, 0, 0, 0x0F, 0x1E, 0xC1, 0x0F, 0x0D, 0x14, 0x24, 0x0F, 0x1A, 0xC9, 0x66, 0x0F,
                         0x19, 0x04, 0x24, 0x0F, 0x1C, 0x44, 0x24, 0x08, 0x49, 0x75, 0xE9, 0xC3},
         1 + 5 * 7 + 1, 28},
        // Code that writes over itself in the block that runs: 300 times
        // mov byte [patch], 0x40 (inc eax); patch: nop; dec ecx; jnz.
        {"code written over as it runs",
         cat({{0xB9}, le32(300), {0xC6, 0x05}, le32(code + 12), {0x40, 0x90, 0x49, 0x75, 0xF5, 0xC3}}),
         1 + 300 * 4 + 1, 16, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t rwx = elfrun::PF_R | elfrun::PF_W | elfrun::PF_X;
        auto program = [&] {
            return c.writable ? tiny::image_segments({{code, rwx, c.code}, {data, elfrun::PF_R | elfrun::PF_W, Bytes(32, 0x5A)}})
                              : tiny::image({c.code, {}, Bytes(32, 0x5A)});
        };
        Outcome whole = run(program(), {.max_instructions = c.count});
        EXPECT_FALSE(whole.fault) << whole.report;
        EXPECT_EQ(whole.instructions, c.count);

        Outcome cut = run(program(), {.max_instructions = c.count - 1});
        ASSERT_TRUE(cut.fault);
        EXPECT_EQ(cut.fault->kind, FaultKind::budget) << cut.report;
        EXPECT_EQ(cut.fault->regs.eip, code + c.last) << cut.report;
        EXPECT_EQ(cut.instructions, c.count - 1);
    }

    // A budget that ends inside a repeated instruction: three of seven
    // bytes are moved, and the report stands at the instruction.
    Outcome cut = run({rep_movsb(7), {}, Bytes(32, 0x5A)}, {.max_instructions = 6 + 3});
    ASSERT_TRUE(cut.fault);
    EXPECT_EQ(cut.fault->kind, FaultKind::budget);
    EXPECT_EQ(cut.fault->regs.eip, code + 18);
    EXPECT_EQ(cut.fault->regs.ecx, 4u);
    EXPECT_EQ(cut.fault->regs.edi, data + 16 + 3);
}

// A fault in the middle of a block stops at its instruction with the
// registers and flags as the instructions before it left them, and nothing
// after it run; a repeated instruction stops at the iteration that faults.
TEST(Machine, FaultsLeaveTheRegistersAsTheInstructionFound)
{
    // mov ecx, 5; cmp ecx, 5; mov eax, [0x10]; mov ecx, 9; ret
    Outcome r = run({cat({{0xB9}, le32(5), {0x83, 0xF9, 0x05, 0xA1}, le32(0x10), {0xB9}, le32(9), {0xC3}}),
                     {}, {}});
    ASSERT_TRUE(r.fault);
    EXPECT_EQ(r.fault->kind, FaultKind::unmapped);
    EXPECT_EQ(r.fault->regs.eip, code + 8) << r.report;
    EXPECT_EQ(r.fault->regs.ecx, 5u);
    EXPECT_NE(r.fault->regs.eflags & 0x40, 0u) << "ZF of the cmp";
    EXPECT_EQ(r.instructions, 3u);

    // push edi; mov edi, data + 28; mov ecx, 8; cld; rep stosb ... past the end of data
    Outcome rep = run({cat({{0x57, 0xBF}, le32(data + 0xFFC), {0xB9}, le32(8), {0xFC, 0xF3, 0xAA, 0x5F, 0xC3}}),
                       {}, Bytes(32, 0)});
    ASSERT_TRUE(rep.fault);
    EXPECT_EQ(rep.fault->kind, FaultKind::unmapped);
    EXPECT_EQ(rep.fault->address, data + 0x1000);
    EXPECT_EQ(rep.fault->regs.eip, code + 12) << rep.report;
    EXPECT_EQ(rep.fault->regs.ecx, 4u);
    EXPECT_EQ(rep.fault->regs.edi, data + 0x1000);
    EXPECT_EQ(rep.instructions, 4u + 5u);
}

// One machine, one fault after another: each call starts afresh, and each
// fault is its own, never a double fault of the one before.
// A port read in ring 3 faults before it reads: the registers and memory
// are as they were before the instruction, whatever the emulator lets it
// store first.
TEST(Machine, PortReadsFaultBeforeTheyChangeAnything)
{
    // eax = 0x11223344; ecx = 3; edi = data; edx = 0x60; then the read.
    const Bytes setup = cat({{0xB8}, le32(0x11223344), {0xB9}, le32(3), {0xBF}, le32(data), {0xBA}, le32(0x60)});
    const uint32_t at = code + static_cast<uint32_t>(setup.size());
    const struct {
        const char* name;
        Bytes read;
    } cases[] = {
        {"in al, dx", {0xEC}},       {"in ax, dx", {0x66, 0xED}},   {"in eax, dx", {0xED}},
        {"in al, 0x60", {0xE4, 0x60}}, {"in eax, 0x60", {0xE5, 0x60}}, {"insb", {0x6C}},
        {"insd", {0x6D}},            {"rep insb", {0xF3, 0x6C}},    {"rep insw", {0xF3, 0x66, 0x6D}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t lead : {0u, 1u}) {  // first in its block, or not
            Bytes program = cat({Bytes(lead, 0x90), setup, c.read});
            elfrun::Image image = tiny::image({program, {}, Bytes(16, 0x5A)});
            elfrun::Kernel kernel;
            elfrun::Machine machine(image, kernel);
            const elfrun::CallResult ended = machine.call(image.header().entry);
            const elfrun::Fault* f = elfrun::fault_of(ended);
            ASSERT_TRUE(f) << "no fault";
            const std::string report = elfrun::report(*f, image);
            EXPECT_EQ(f->kind, FaultKind::privileged) << report;
            EXPECT_EQ(f->regs.eip, at + lead) << report;
            EXPECT_EQ(f->regs.eax, 0x11223344u) << report;
            EXPECT_EQ(f->regs.ecx, 3u) << report;
            EXPECT_EQ(f->regs.edi, data) << report;
            EXPECT_EQ(f->regs.edx, 0x60u) << report;
            EXPECT_EQ(machine.read(data, 16), Bytes(16, 0x5A));
            EXPECT_EQ(machine.instructions(), 4u + lead + 1);
        }
    }
}

TEST(Machine, FaultAfterFaultIsReportedAsItself)
{
    // eax = [esp+4]: 0 reads unmapped memory, 1 divides by zero, 2 writes
    // to read-only data, anything else returns.
    Bytes program = cat({{0x8B, 0x44, 0x24, 0x04, 0x83, 0xF8, 0x00, 0x75, 0x05, 0xA1}, le32(0),
                         {0x83, 0xF8, 0x01, 0x75, 0x04, 0x31, 0xC9, 0xF7, 0xF1,
                          0x83, 0xF8, 0x02, 0x75, 0x05, 0xA3}, le32(rodata), {0xC3}});
    elfrun::Image image = tiny::image({program, {1, 2, 3, 4}, {}});
    elfrun::Kernel kernel;
    elfrun::Machine machine(image, kernel);
    const std::pair<uint32_t, FaultKind> calls[] = {
        {0, FaultKind::unmapped}, {0, FaultKind::unmapped}, {1, FaultKind::divide},
        {2, FaultKind::protection}, {1, FaultKind::divide}, {0, FaultKind::unmapped},
    };
    for (auto [which, kind] : calls) {
        SCOPED_TRACE(which);
        const auto ended = machine.call(image.header().entry, std::vector<uint32_t>{which});
        const elfrun::Fault* f = elfrun::fault_of(ended);
        ASSERT_TRUE(f) << "no fault";
        EXPECT_EQ(f->kind, kind) << elfrun::report(*f, image);
        EXPECT_EQ(guest::returned(machine.call(image.header().entry, std::vector<uint32_t>{7}), machine), 7u);
    }
}

// A kernel call costs the budget its instruction; from the
// call_charge_after'th of a call on, call_charge instructions more. The
// instructions counted stay those the program ran.
TEST(Machine, KernelCallsBeyondTheFirstThousandCostTheBudgetTheirHostWork)
{
    // push ebx; push edi; mov edi, n; again: mov ebx, 4; int 0x80; dec edi;
    // jnz again; pop edi; pop ebx; ret
    auto calls = [](uint32_t n) {
        return cat({{0x53, 0x57, 0xBF}, le32(n), {0xBB}, le32(4), {0xCD, 0x80, 0x4F, 0x75, 0xF6, 0x5F, 0x5B, 0xC3}});
    };
    const uint32_t free_calls = static_cast<uint32_t>(elfrun::call_charge_after);
    const struct {
        uint32_t calls;
        uint64_t charged;
    } cases[] = {{1, 0}, {free_calls, 0}, {free_calls + 1, elfrun::call_charge},
                 {free_calls + 10, 10 * elfrun::call_charge}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.calls);
        const uint64_t executed = 6 + 4 * uint64_t{c.calls};
        Outcome fits = run({calls(c.calls), {}, {}}, {.max_instructions = executed + c.charged});
        EXPECT_FALSE(fits.fault) << fits.report;
        EXPECT_EQ(fits.instructions, executed);
        Outcome cut = run({calls(c.calls), {}, {}}, {.max_instructions = executed + c.charged - 1});
        ASSERT_TRUE(cut.fault);
        EXPECT_EQ(cut.fault->kind, FaultKind::budget) << cut.report;
        EXPECT_EQ(cut.fault->what, "instruction budget of " + std::to_string(executed + c.charged - 1) + " used up");
    }
}

// Code the host writes over runs as written, and is counted as it is now.
TEST(Machine, CodeWrittenOverRunsAndCountsAnew)
{
    elfrun::Image image = tiny::image({{0x90, 0x90, 0xC3}, {}, {}});
    elfrun::Kernel kernel;
    elfrun::Machine machine(image, kernel);
    guest::returned(machine.call(image.header().entry), machine);
    EXPECT_EQ(machine.instructions(), 3u);
    // As many bytes, one instruction fewer: mov al, 7; ret.
    machine.write(code, Bytes{0xB0, 7, 0xC3});
    EXPECT_EQ(guest::returned(machine.call(image.header().entry), machine) & 0xFF, 7u);
    EXPECT_EQ(machine.instructions(), 2u);
}

// Code the program writes on a page it may write and execute, or the host
// writes anywhere, is looked at as loaded code is: a refused instruction
// faults at its first byte, and one no longer refused runs.
TEST(Machine, CodeWrittenAtRunTimeIsRefusedAsLoadedCodeIs)
{
    const uint32_t wx = 0x08300000, target = wx + 0x40;
    // mov eax, target; mov word [eax], bytes; jmp eax
    auto writes = [&](uint32_t at, uint8_t lo, uint8_t hi) {
        return cat({{0xB8}, le32(at), {0x66, 0xC7, 0x00, lo, hi, 0xB8}, le32(target), {0xFF, 0xE0}});
    };
    const struct {
        const char* name;
        Bytes code;
        Bytes before;  // at target, as loaded
        std::optional<uint32_t> refused;
        uint64_t instructions;
    } cases[] = {
        {"a far call through a register written", writes(target, 0xFF, 0xD8), {0x90, 0xC3}, target, 5},
        {"a lock nop written over", writes(target, 0x90, 0x90), {0xF0, 0x90, 0xC3}, std::nullopt, 7},
        {"a lock prefix written after an operand-size prefix", writes(target + 1, 0xF0, 0xC3),
         {0x66, 0x90, 0xC3, 0xC3}, target, 5},
        {"a write beside a refused instruction leaves it refused", writes(target + 8, 0x90, 0x90),
         {0x90, 0xF0, 0xA6, 0xC3}, target + 1, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes page = c.code;
        page.resize(0x40, 0xCC);
        page.insert(page.end(), c.before.begin(), c.before.end());
        page.resize(0x60, 0xCC);
        elfrun::Image image = tiny::image_segments(
            {{wx, elfrun::PF_R | elfrun::PF_W | elfrun::PF_X, page}}, wx);
        elfrun::Kernel kernel;
        elfrun::Machine machine(image, kernel);
        const elfrun::CallResult ended = machine.call(wx);
        const elfrun::Fault* fault = elfrun::fault_of(ended);
        if (c.refused) {
            ASSERT_TRUE(fault) << "no fault";
            EXPECT_EQ(fault->kind, FaultKind::invalid) << elfrun::report(*fault, image);
            EXPECT_EQ(fault->regs.eip, *c.refused) << elfrun::report(*fault, image);
        } else {
            EXPECT_FALSE(fault) << elfrun::report(*fault, image);
        }
        EXPECT_EQ(machine.instructions(), c.instructions);
    }

    // The host's writes, as a debugger makes them: over loaded code, and
    // back.
    elfrun::Image image = tiny::image({{0x90, 0x90, 0x90, 0xC3}, {}, {}});
    elfrun::Kernel kernel;
    elfrun::Machine machine(image, kernel);
    guest::returned(machine.call(code), machine);
    ASSERT_TRUE(machine.write_program(code + 1, Bytes{0xFF, 0xDD}));
    const elfrun::CallResult refused = machine.call(code);
    const elfrun::Fault* fault = elfrun::fault_of(refused);
    ASSERT_TRUE(fault) << "no fault";
    EXPECT_EQ(fault->kind, FaultKind::invalid) << elfrun::report(*fault, image);
    EXPECT_EQ(fault->regs.eip, code + 1) << elfrun::report(*fault, image);
    ASSERT_TRUE(machine.write_program(code + 1, Bytes{0x90, 0x90}));
    guest::returned(machine.call(code), machine);
    EXPECT_EQ(machine.instructions(), 4u);
}

// The hook on writes to pages that are both writable and executable
// changes nothing the program computes: flags set by instructions that
// write memory there, or elsewhere, are the same as without it.
TEST(Machine, WritesToCodePagesLeaveTheFlagsAsTheyAre)
{
    const uint32_t wx = 0x08300000;
    // mov dword [target], 0x92345678; mov ecx, shift; stc; shl dword
    // [target], cl; adc dword [target], 5; pushfd; pop eax; and eax, 0x8d5; ret
    auto program = [](uint32_t target, uint32_t shift) {
        return cat({{0xC7, 0x05}, le32(target), le32(0x92345678), {0xB9}, le32(shift),
                    {0xF9, 0xD3, 0x25}, le32(target), {0x83, 0x15}, le32(target),
                    {0x05, 0x9C, 0x58, 0x25}, le32(0x8D5), {0xC3}});
    };
    std::set<uint32_t> flags;  // the shifts make different ones
    for (uint32_t shift : {0u, 1u, 6u, 0x46u, 31u, 32u}) {
        SCOPED_TRACE(shift);
        Outcome plain = run({program(data, shift), {}, Bytes(16, 0)});
        ASSERT_FALSE(plain.fault) << plain.report;
        flags.insert(plain.eax);
        for (uint32_t target : {wx + 0x800, data}) {
            Bytes page = program(target, shift);
            elfrun::Image image = tiny::image_segments({{wx, elfrun::PF_R | elfrun::PF_W | elfrun::PF_X, page},
                                                        {data, elfrun::PF_R | elfrun::PF_W, Bytes(16, 0)}},
                                                       wx);
            Outcome hooked = run(image);
            ASSERT_FALSE(hooked.fault) << hooked.report;
            EXPECT_EQ(hooked.eax, plain.eax) << std::hex << target;
            EXPECT_EQ(hooked.instructions, plain.instructions);
        }
    }
    EXPECT_GT(flags.size(), 1u);
}

// Each call starts with the selectors the processor had as it entered
// ring 3, whatever the call before loaded.
TEST(Machine, EachCallStartsWithTheFirstSelectors)
{
    // eax = [esp+4]: 1 loads 0x2b into ds, es, fs and gs and returns;
    // otherwise returns ds | es << 8 | fs << 16 | gs << 24.
    Bytes program = {0x83, 0x7C, 0x24, 0x04, 0x01, 0x75, 0x0D, 0x66, 0xB8, 0x2B, 0x00, 0x8E, 0xD8, 0x8E, 0xC0,
                     0x8E, 0xE0, 0x8E, 0xE8, 0xC3,
                     0x31, 0xC0, 0x8C, 0xEA, 0xC1, 0xE2, 0x18, 0x09, 0xD0,  // gs
                     0x8C, 0xE2, 0xC1, 0xE2, 0x10, 0x09, 0xD0,              // fs
                     0x8C, 0xC2, 0xC1, 0xE2, 0x08, 0x09, 0xD0,              // es
                     0x8C, 0xDA, 0x09, 0xD0, 0xC3};                         // ds
    elfrun::Image image = tiny::image({program, {}, {}});
    elfrun::Kernel kernel;
    elfrun::Machine machine(image, kernel);
    const uint32_t first = guest::returned(machine.call(code, std::vector<uint32_t>{0}), machine);
    EXPECT_EQ(first, 0x00002323u);
    guest::returned(machine.call(code, std::vector<uint32_t>{1}), machine);
    EXPECT_EQ(machine.registers().ds, 0x2B);
    EXPECT_EQ(machine.registers().gs, 0x2B);
    EXPECT_EQ(guest::returned(machine.call(code, std::vector<uint32_t>{0}), machine), first);
    EXPECT_EQ(machine.entry_registers().ds, 0x23);
    EXPECT_EQ(machine.entry_registers().fs, 0);
}

TEST(Machine, StackGuardCatchesOverflowAndNoSegmentMayLieInIt)
{
    const Bytes recurse = {0xE8, 0xFB, 0xFF, 0xFF, 0xFF};  // call itself
    const uint32_t rw = elfrun::PF_R | elfrun::PF_W;
    const uint32_t stack_bottom = elfrun::stack_top - elfrun::stack_size;
    const struct {
        const char* name;
        std::vector<tiny::Segment> extra;
        const char* refused;  // what the refusal names, or null if the image loads
    } cases[] = {
        {"nothing near the stack", {}, nullptr},
        {"data just below the guard", {{elfrun::stack_guard - 0x1000, rw, Bytes(0x1000, 0xA5)}}, nullptr},
        {"data on the guard's last page", {{stack_bottom - 0x1000, rw, {}, 0x1000}}, "the stack guard"},
        {"data on the guard's first page", {{elfrun::stack_guard, rw, {1}}}, "the stack guard"},
        {"data across the guard into the stack",
         {{elfrun::stack_guard - 0x1000, rw, {}, elfrun::stack_guard_size + 0x2000}}, "the stack guard"},
        {"data in the stack", {{elfrun::stack_top - 0x1000, rw, {1}}}, "the stack"},
        // The kernel's memory: its 2 MiB, not only the pages the machine uses.
        {"data just below the kernel's memory", {{elfrun::kernel_memory - 0x1000, rw, {1}}}, nullptr},
        {"data on the kernel's first page", {{elfrun::kernel_memory, rw, {1}}}, "the kernel's memory"},
        {"data running on into the kernel's memory", {{elfrun::kernel_memory - 0x1000, rw, {}, 0x1001}},
         "the kernel's memory"},
        {"data on the page below the return page", {{elfrun::x86::return_page - 0x1000, rw, {1}}},
         "the kernel's memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<tiny::Segment> segments = {{code, elfrun::PF_R | elfrun::PF_X, recurse}};
        segments.insert(segments.end(), c.extra.begin(), c.extra.end());
        elfrun::Image image = tiny::image_segments(segments);
        elfrun::Kernel kernel;
        if (c.refused) {
            try {
                elfrun::Machine machine(image, kernel);
                ADD_FAILURE() << "loaded";
            } catch (const elfrun::LoadError& e) {
                EXPECT_EQ(e.reason, elfrun::LoadError::Reason::refused);
                EXPECT_TRUE(std::string(e.what()).ends_with(std::string("overlaps ") + c.refused)) << e.what();
            }
            continue;
        }
        elfrun::Machine machine(image, kernel, {.max_instructions = 1'000'000});
        const auto ended = machine.call(code);
        const elfrun::Fault* f = elfrun::fault_of(ended);
        ASSERT_TRUE(f) << "returned";
        EXPECT_EQ(f->kind, FaultKind::unmapped);
        EXPECT_EQ(f->what, "stack overflow: write to unmapped memory at 0xbfeffffc (4 bytes)");
        EXPECT_EQ(f->regs.eip, code);
        EXPECT_EQ(f->regs.esp, stack_bottom);
        for (const auto& s : c.extra)
            EXPECT_EQ(machine.read(s.address, static_cast<uint32_t>(s.bytes.size())), s.bytes);
    }
}

TEST(Machine, ReportNamesTheRoutineAndOffsetInTheImage)
{
    guest::Guest g;
    const auto ended = g.run("strlen", 0);
    const elfrun::Fault* f = elfrun::fault_of(ended);
    ASSERT_TRUE(f) << "strlen(0) returned";
    EXPECT_EQ(f->kind, FaultKind::unmapped);
    uint32_t strlen_at = g.machine.address_of("strlen");
    ASSERT_GE(f->regs.eip, strlen_at);
    std::string where = f->regs.eip == strlen_at ? "(strlen)"
                                                 : "(strlen+0x" + [&] {
                                                       char b[16];
                                                       std::snprintf(b, sizeof b, "%x", f->regs.eip - strlen_at);
                                                       return std::string(b);
                                                   }() + ")";
    const std::string report = elfrun::report(*f, g.machine.image());
    EXPECT_NE(report.find(where), std::string::npos) << report;
    EXPECT_NE(report.find("code: "), std::string::npos) << report;
}

TEST(Machine, SegmentsKeepTheirRights)
{
    guest::Guest g;
    uint32_t table = g.machine.address_of("_ctype");
    const auto ended = g.run("memset", table, 0, 1);
    const elfrun::Fault* f = elfrun::fault_of(ended);
    ASSERT_TRUE(f) << "wrote into read-only data";
    EXPECT_EQ(f->kind, FaultKind::protection);
    EXPECT_EQ(f->address, table);
    EXPECT_TRUE(g.machine.accessible(table, 128, elfrun::Access::read));
    EXPECT_FALSE(g.machine.accessible(table, 128, elfrun::Access::write));
    uint32_t stdin_at = g.machine.address_of("stdin");
    EXPECT_TRUE(g.machine.accessible(stdin_at, 4, elfrun::Access::write));
    EXPECT_FALSE(g.machine.accessible(elfrun::kernel_base, 1, elfrun::Access::read));
    EXPECT_FALSE(g.machine.accessible(elfrun::kernel_memory, 1, elfrun::Access::read));
    EXPECT_FALSE(g.machine.accessible(0xFFFFFFF0, 4, elfrun::Access::read));
    EXPECT_FALSE(g.machine.accessible(elfrun::stack_top - 4, 8, elfrun::Access::read));
}

TEST(Machine, CallingConventionIsCheckedOnEveryCall)
{
    const struct {
        const char* name;
        Bytes code;
        const char* broken;
    } cases[] = {
        {"esi changed", {0xBE, 1, 0, 0, 0, 0xC3}, "esi"},
        {"ebx changed", {0x31, 0xDB, 0xC3}, "ebx"},
        {"edi changed", {0x47, 0xC3}, "edi"},
        {"ebp changed", {0x45, 0xC3}, "ebp"},
        {"direction flag left set", {0xFD, 0xC3}, "direction flag"},
        {"stack pointer off", {0x50, 0xFF, 0x74, 0x24, 0x04, 0xC3}, "esp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = run({c.code, {}, {}});
        ASSERT_TRUE(r.fault);
        EXPECT_EQ(r.fault->kind, FaultKind::convention);
        EXPECT_NE(r.fault->what.find(c.broken), std::string::npos) << r.fault->what;
    }
    // A routine that saves and restores what it uses passes.
    Outcome ok = run({{0x56, 0x57, 0x55, 0xBE, 1, 0, 0, 0, 0x5D, 0x5F, 0x5E, 0xB8, 9, 0, 0, 0, 0xC3}, {}, {}});
    EXPECT_FALSE(ok.fault) << ok.report;
    EXPECT_EQ(ok.eax, 9u);
}

TEST(Machine, KernelCallKeepsEsiEdiEbpAndClobbersEbxEcxEdx)
{
    auto store = [](uint8_t modrm, uint32_t at) { return cat({{0x89, modrm}, le32(at)}); };
    Bytes program = cat({
        {0x56, 0x57, 0x55, 0x53},                   // push esi, edi, ebp, ebx
        {0xBE}, le32(0x11111111), {0xBF}, le32(0x22222222), {0xBD}, le32(0x33333333),
        {0xB9}, le32(0x44444444), {0xBA}, le32(0x55555555),
        {0xBB}, le32(4), {0xB8}, le32(42), {0xCD, 0x80},
        store(0x1D, data), store(0x0D, data + 4), store(0x15, data + 8),
        store(0x35, data + 12), store(0x3D, data + 16), store(0x2D, data + 20),
        {0x5B, 0x5D, 0x5F, 0x5E, 0xC3},
    });
    elfrun::Image image = tiny::image({program, {}, Bytes(24, 0)});
    elfrun::Kernel kernel;
    elfrun::Machine machine(image, kernel);
    guest::returned(machine.call(image.header().entry), machine);
    ASSERT_EQ(kernel.calls().size(), 1u);
    EXPECT_EQ(kernel.calls()[0].number, 4u);
    EXPECT_EQ(kernel.calls()[0].eax, 42u);
    EXPECT_NE(machine.read32(data), 4u);
    EXPECT_NE(machine.read32(data + 4), 0x44444444u);
    EXPECT_NE(machine.read32(data + 8), 0x55555555u);
    EXPECT_EQ(machine.read32(data + 12), 0x11111111u);
    EXPECT_EQ(machine.read32(data + 16), 0x22222222u);
    EXPECT_EQ(machine.read32(data + 20), 0x33333333u);
}

TEST(Machine, ArgumentsArriveAsSlotsAboveTheReturnAddress)
{
    // mov eax, [esp+4]; sub eax, [esp+8]; ret

    elfrun::Image image = tiny::image({{0x8B, 0x44, 0x24, 0x04, 0x2B, 0x44, 0x24, 0x08, 0xC3}, {}, {}});
    elfrun::Kernel kernel;
    elfrun::Machine machine(image, kernel);
    EXPECT_EQ(guest::returned(machine.call(image.header().entry, std::vector<uint32_t>{50, 8}), machine), 42u);
    // Each call starts afresh after the one before returned.
    EXPECT_EQ(guest::returned(machine.call(image.header().entry, std::vector<uint32_t>{8, 50}), machine), static_cast<uint32_t>(-42));
    EXPECT_EQ(machine.instructions(), 3u);
    EXPECT_EQ(machine.registers().ss, 0x23);
    EXPECT_EQ(machine.registers().cs, 0x1B);
}

// Each call starts from the processor as it entered ring 3: a fault in one
// call leaves nothing in flight that would make the next a double fault.
TEST(Machine, EveryFaultIsItsOwnWhateverCameBefore)
{
    const Bytes program = cat({
        {0x66, 0xB8, 0x03, 0x02, 0x8E, 0xD8},  // 0x00: mov ax, 0x203; mov ds, ax
        {0x31, 0xC9, 0xF7, 0xF1},              // 0x06: xor ecx, ecx; div ecx
        {0xA1}, le32(0xFFFFFFF0),              // 0x0a: mov eax, [-16]
        {0xB8, 7, 0, 0, 0, 0xC3},              // 0x0f: mov eax, 7; ret
    });
    elfrun::Image image = tiny::image({program, {}, {}});
    elfrun::Kernel kernel;
    elfrun::Machine machine(image, kernel);
    const std::pair<uint32_t, const char*> calls[] = {
        {code, "general protection fault (selector 0x0200)"},
        {code, "general protection fault (selector 0x0200)"},
        {code + 6, "divide error"},
        {code + 0xA, "read of kernel memory at 0xfffffff0"},
        {code + 0xA, "read of kernel memory at 0xfffffff0"},
        {code, "general protection fault (selector 0x0200)"},
        {code + 0xF, nullptr},
    };
    for (const auto& [entry, what] : calls) {
        SCOPED_TRACE(what ? what : "returns");
        const auto ended = machine.call(entry);
        if (const elfrun::Fault* f = elfrun::fault_of(ended)) {
            ASSERT_TRUE(what) << elfrun::report(*f, image);
            EXPECT_EQ(f->what.rfind(what, 0), 0u) << elfrun::report(*f, image);
        } else {
            EXPECT_FALSE(what) << "returned";
            EXPECT_EQ(guest::returned(ended, machine), 7u);
        }
    }
}

// A stop asked for from outside, as a signal handler asks for it, ends the
// run where the program is, even in a loop that makes no kernel call.
TEST(Machine, AStopRequestEndsTheRunWhereTheProgramIs)
{
    elfrun::Image image = tiny::image({{0x90, 0xEB, 0xFE}, {}, {}});  // nop; jmp $
    elfrun::Kernel kernel;
    elfrun::Machine machine(image, kernel, {.max_instructions = 500'000'000});
    {
        std::jthread asker([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_TRUE(elfrun::request_interrupt(SIGTERM));
            EXPECT_FALSE(elfrun::request_interrupt(SIGINT)) << "the first request stands";
        });
        const auto ended = machine.call(code);
        const elfrun::Fault* f = elfrun::fault_of(ended);
        ASSERT_TRUE(f) << "returned";
        const std::string report = elfrun::report(*f, image);
        EXPECT_EQ(f->kind, FaultKind::interrupted) << report;
        EXPECT_EQ(f->signal, SIGTERM);
        EXPECT_EQ(f->what, "interrupted by SIGTERM");
        EXPECT_EQ(f->regs.eip, code + 1);
        EXPECT_NE(report.find("\n  code: jmp 0x8000001"), std::string::npos) << report;
    }
    // Withdrawn, it stops nothing more.
    elfrun::clear_interrupt();
    Outcome ok = run({{0xB8, 7, 0, 0, 0, 0xC3}, {}, {}});
    EXPECT_FALSE(ok.fault) << ok.report;
    EXPECT_EQ(ok.eax, 7u);
}

// Whether the processor takes a lock prefix on the instruction decoded
// here: a read-modify-write instruction with a memory destination.
bool takes_lock(const cs_insn& insn)
{
    switch (insn.id) {
    case X86_INS_ADD: case X86_INS_ADC: case X86_INS_AND: case X86_INS_BTC: case X86_INS_BTR:
    case X86_INS_BTS: case X86_INS_CMPXCHG: case X86_INS_CMPXCHG8B: case X86_INS_DEC:
    case X86_INS_INC: case X86_INS_NEG: case X86_INS_NOT: case X86_INS_OR: case X86_INS_SBB:
    case X86_INS_SUB: case X86_INS_XOR: case X86_INS_XADD: case X86_INS_XCHG:
        break;
    default:
        return false;
    }
    const cs_x86& x = insn.detail->x86;
    return x.op_count > 0 && x.operands[0].type == X86_OP_MEM;
}

// Every two-byte encoding, and every lock-prefixed form of two and three
// bytes, as the first instruction of a program: none may take elfrun down,
// a far call or jump through a register and every lock the processor
// refuses stop at the first byte with the registers untouched, and a lock
// it takes is not refused. The sweep runs in a child process, since what
// it looks for ends a process.
TEST(Machine, NoEncodingEndsTheHostAndRefusedOnesFaultWhereTheyStart)
{
    std::vector<Bytes> encodings;
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned b = 0; b < 256; ++b) {
            encodings.push_back({uint8_t(a), uint8_t(b)});
            encodings.push_back({0xF0, uint8_t(a), uint8_t(b)});
            encodings.push_back({0xF0, 0x0F, uint8_t(a), uint8_t(b)});
        }
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        csh cs = 0;
        if (cs_open(CS_ARCH_X86, CS_MODE_32, &cs) != CS_ERR_OK)
            _exit(2);
        cs_option(cs, CS_OPT_DETAIL, CS_OPT_ON);
        elfrun::Image image = tiny::image({Bytes(64, 0xCC), {}, Bytes(16, 0)});
        elfrun::Kernel kernel;
        elfrun::Machine machine(image, kernel, {.max_instructions = 100});
        std::string failures;
        for (const Bytes& e : encodings) {
            Bytes program = e;
            program.resize(24, 0xCC);  // int3 after it, and as its operand bytes
            machine.write(code, program);
            const elfrun::CallResult ended = machine.call(code);
            const elfrun::Fault* fault = elfrun::fault_of(ended);
            const bool lock = e[0] == 0xF0;
            const unsigned reg = (e[1] >> 3) & 7;
            bool refused = e[0] == 0xFF && e[1] >= 0xC0 && (reg == 3 || reg == 5);
            if (lock) {
                cs_insn* insn = nullptr;
                size_t n = cs_disasm(cs, program.data(), program.size(), code, 1, &insn);
                refused = !(n == 1 && takes_lock(*insn));
                cs_free(insn, n);
            }
            const bool stopped_at_start = fault && fault->kind == FaultKind::invalid && fault->regs.eip == code;
            bool ok = refused ? stopped_at_start : !(stopped_at_start && lock);
            if (stopped_at_start) {
                const auto& was = machine.entry_registers();
                const auto& r = fault->regs;
                ok = ok && r.eax == was.eax && r.ecx == was.ecx && r.edx == was.edx && r.ebx == was.ebx &&
                     r.esp == was.esp && r.ebp == was.ebp && r.esi == was.esi && r.edi == was.edi &&
                     r.eflags == was.eflags && machine.instructions() == 1;
            }
            if (!ok) {
                char line[128];
                int k = 0;
                for (uint8_t b : e)
                    k += std::snprintf(line + k, sizeof line - k, "%02x ", b);
                std::snprintf(line + k, sizeof line - k, "%s: %s\n", refused ? "expected refused" : "not refused",
                              fault ? fault->what.c_str() : "returned");
                failures += line;
            }
        }
        cs_close(&cs);
        (void)!write(out[1], failures.data(), failures.size());
        _exit(0);
    }
    close(out[1]);
    std::string failures;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        failures.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the sweep ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(failures.substr(0, 4000), "");
}

TEST(Machine, StackSelectorMustBeARing3DataSelector)
{
    elfrun::Image image = tiny::image({{0xC3}, {}, {}});
    elfrun::Kernel kernel;
    for (uint16_t bad : {0x00, 0x10, 0x1B, 0x20, 0x22, 0x24, 0x203})
        EXPECT_THROW(elfrun::Machine(image, kernel, {.ss = bad}), std::invalid_argument) << bad;
    for (uint16_t good : {0x23, 0x2B, 0x1FB}) {
        elfrun::Machine machine(image, kernel, {.ss = good});
        guest::returned(machine.call(image.header().entry), machine);
        EXPECT_EQ(machine.registers().ss, good);
    }
}

}  // namespace
