// The fault classifier over tables of what the processor reported, without
// an emulator: the vector, the addresses, the bytes of the instruction and
// the registers in; the kind, the words, the address and the instruction out.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <map>
#include <vector>

#include "elfrun/fault.h"
#include "elfrun/x86.h"

namespace {

using elfrun::AccessType;
using elfrun::Classified;
using elfrun::FaultKind;
using elfrun::Memory;
using elfrun::Registers;
using Bytes = std::vector<uint8_t>;

// Compares field by field, so that a failure names the field that differs; the words obtained go
// along as the message, to show which fault the classifier took it for.
void expect(const Classified& got, const Classified& want)
{
    EXPECT_EQ(got.kind, want.kind) << got.what;
    EXPECT_EQ(got.what, want.what);
    EXPECT_EQ(got.address, want.address) << got.what;
    EXPECT_EQ(got.eip, want.eip) << got.what;
}

// The expected texts below spell this address and the next one out, so a change here has to be
// made in those strings too.
constexpr uint32_t at = 0x08048010;  // where the instruction is
// Four bytes lower. An instruction here ends exactly at `at` only if it is four bytes long, or if
// the four bytes hold several, as in the trap flag row.
constexpr uint32_t before = 0x0804800c;  // where the one before it is

TEST(FaultClassifier, ProcessorExceptions)
{
    // Some exceptions stop at the instruction and others after it has run, and the table covers
    // both. For int3 at 0x0804800c the processor reports 0x0804800d, one byte on, and the
    // classifier has to step back to name 0x0804800c.
    struct Case {
        const char* name;
        // The vector alone does not settle the kind. Vector 6 leads to five of them here, by the
        // bytes found at EIP: invalid, fpu, debug, general_protection and privileged.
        uint32_t vector;
        // `eip` is where the processor stopped and `trap_eip` where the instruction before began.
        // The latter is blamed only if the lengths fit: with EIP at 0x08048010, a one-byte int3 at
        // 0x0804800c would have ended at 0x0804800d, so that row stays a bare exception 3.
        uint32_t eip, trap_eip;
        // The bytes at `eip` and at `trap_eip`, in that order. 0x90, a nop, fills the side that
        // should play no part.
        Bytes code, trap_code;
        // Registers matter where the instruction takes its selector from one or through one. The
        // reported selector has its low two bits, the privilege level asked for, cleared: 0x1B in
        // AX is shown as 0x0018, and 0x0203 in memory as 0x0200.
        Registers regs;
        // Address and EIP are the same in each of these rows, as these exceptions come with no
        // data address of their own.
        Classified want;
    } cases[] = {
        {"divide error", 0, at, before, {0xF7, 0xF1}, {0x90}, {},
         {FaultKind::divide, "divide error at 0x08048010", at, at}},
        {"ud2", 6, at, before, {0x0F, 0x0B}, {0x90}, {},
         {FaultKind::invalid, "invalid instruction at 0x08048010", at, at}},
        {"undecodable bytes", 6, at, before, {0xFF, 0xFF}, {0x90}, {},
         {FaultKind::invalid, "invalid instruction at 0x08048010", at, at}},
        {"fld1 as #UD", 6, at, before, {0xD9, 0xE8}, {0x90}, {},
         {FaultKind::fpu, "x87/MMX/SSE instruction at 0x08048010", at, at}},
        {"movaps as #UD", 6, at, before, {0x0F, 0x28, 0xC1}, {0x90}, {},
         {FaultKind::fpu, "x87/MMX/SSE instruction at 0x08048010", at, at}},
        {"device not available", 7, at, before, {0xD9, 0xE8}, {0x90}, {},
         {FaultKind::fpu, "x87/MMX/SSE instruction at 0x08048010", at, at}},
        {"int1 stopped as #UD", 6, at, before, {0xF1}, {0x90}, {},
         {FaultKind::debug, "debug trap at 0x08048010", at, at}},
        {"int3 has run", 3, before + 1, before, {0x90}, {0xCC}, {},
         {FaultKind::breakpoint, "breakpoint at 0x0804800c", before, before}},
        {"int1 has run", 1, before + 1, before, {0x90}, {0xF1}, {},
         {FaultKind::debug, "debug trap at 0x0804800c", before, before}},
        {"into has run", 4, before + 1, before, {0x90}, {0xCE}, {},
         {FaultKind::exception, "processor exception 4 (overflow) at 0x0804800c", before, before}},
        {"int 0x21", 0x21, before + 2, before, {0x90}, {0xCD, 0x21}, {},
         {FaultKind::general_protection,
          "general protection fault (interrupt 0x21, a vector the kernel does not serve) at 0x0804800c",
          before, before}},
        // Vectors the processor raises for faults of its own, made by int N.
        {"int 0x0e has run", 14, before + 2, before, {0x90}, {0xCD, 0x0E}, {},
         {FaultKind::general_protection,
          "general protection fault (interrupt 0x0e, a vector the kernel does not serve) at 0x0804800c",
          before, before}},
        {"int 6 stopped as #UD", 6, at, before, {0xCD, 0x06}, {0x90}, {},
         {FaultKind::general_protection,
          "general protection fault (interrupt 0x06, a vector the kernel does not serve) at 0x08048010", at, at}},
        {"rdpmc as #UD", 6, at, before, {0x0F, 0x33}, {0x90}, {},
         {FaultKind::privileged, "privileged instruction at 0x08048010", at, at}},
        {"int 1 is no debug trap", 1, before + 2, before, {0x90}, {0xCD, 0x01}, {},
         {FaultKind::general_protection,
          "general protection fault (interrupt 0x01, a vector the kernel does not serve) at 0x0804800c",
          before, before}},
        {"int 3 in its long form", 3, before + 2, before, {0x90}, {0xCD, 0x03}, {},
         {FaultKind::breakpoint, "breakpoint at 0x0804800c", before, before}},
        {"trap flag after an instruction", 1, at, before, {0x90}, {0x89, 0xC0, 0x90, 0x90}, {},
         {FaultKind::debug, "debug trap (trap flag) after 0x0804800c", at, at}},
        {"int3 that is not where EIP says", 3, at, before, {0x90}, {0xCC}, {},
         {FaultKind::exception, "processor exception 3 (breakpoint) at 0x08048010", at, at}},
        {"mov ds, ax", 13, at, before, {0x8E, 0xD8}, {0x90}, Registers{.eax = 0x1B},
         {FaultKind::general_protection, "general protection fault (selector 0x0018) at 0x08048010", at, at}},
        {"mov ss, [selector]", 13, at, before, {0x8E, 0x15, 0x00, 0x20, 0x00, 0x00}, {0x90}, {},
         {FaultKind::general_protection, "general protection fault (selector 0x0200) at 0x08048010", at, at}},
        {"pop es", 13, at, before, {0x07}, {0x90}, Registers{.esp = 0x3000},
         {FaultKind::general_protection, "general protection fault (selector 0x0030) at 0x08048010", at, at}},
        {"far jump to ring 0", 13, at, before, {0xEA, 0, 0, 0, 0, 0x08, 0x00}, {0x90}, {},
         {FaultKind::general_protection, "general protection fault (selector 0x0008) at 0x08048010", at, at}},
        {"retf to what the stack holds", 13, at, before, {0xCB}, {0x90}, Registers{.esp = 0x2ffc},
         {FaultKind::general_protection, "general protection fault (selector 0x0030) at 0x08048010", at, at}},
        {"cli", 13, at, before, {0xFA}, {0x90}, {},
         {FaultKind::privileged, "privileged instruction at 0x08048010", at, at}},
        {"hlt", 13, at, before, {0xF4}, {0x90}, {},
         {FaultKind::privileged, "privileged instruction at 0x08048010", at, at}},
        {"in al, dx", 13, at, before, {0xEC}, {0x90}, {},
         {FaultKind::privileged, "privileged instruction at 0x08048010", at, at}},
        {"#GP of no selector", 13, at, before, {0x90}, {0x90}, {},
         {FaultKind::general_protection, "general protection fault at 0x08048010", at, at}},
        {"alignment check", 17, at, before, {0x90}, {0x90}, {},
         {FaultKind::exception, "processor exception 17 (alignment check) at 0x08048010", at, at}},
        {"beyond the named vectors", 30, at, before, {0x90}, {0x90}, {},
         {FaultKind::exception, "processor exception 30 (reserved) at 0x08048010", at, at}},
    };
    // Memory as the processor reads it: a selector word at 0x2000 and 0x3000,
    // and a far return address (offset, then CS) at 0x2ffc.
    const std::map<uint32_t, uint8_t> memory = {{0x2000, 0x03}, {0x2001, 0x02}, {0x3000, 0x33},
                                                {0x3001, 0x00}};
    // Stands in for guest memory, and fails as soon as one byte is absent from the map. The four
    // offset bytes at 0x2ffc are absent, so the retf row gets its selector only from a read of the
    // CS word at ESP + 4 = 0x3000 that leaves the offset out.
    auto read = [&](uint32_t a, std::span<uint8_t> out) {
        for (size_t i = 0; i < out.size(); ++i) {
            auto it = memory.find(a + static_cast<uint32_t>(i));
            if (it == memory.end())
                return false;
            out[i] = it->second;
        }
        return true;
    };
    for (const auto& c : cases) {
        // Names the row in each failure, since expect() reports its own lines and not the table's.
        SCOPED_TRACE(c.name);
        expect(elfrun::classify_exception({c.vector, c.eip, c.trap_eip, c.code, c.trap_code, c.regs, read}),
               c.want);
    }
}

TEST(FaultClassifier, PageFaultsAtTheirInstruction)
{
    // The processor's page fault gives an address; whether it was a read, a write or a fetch, and
    // of how many bytes, has to come from the instruction and the registers. That is why each row
    // pairs bytes with the registers they use.
    struct Case {
        const char* name;
        // The address that faulted, which need not be where the operand starts. In "inside a word"
        // the two-byte operand begins at 0xFFFFF001 and its second byte faults; the report keeps
        // 0xFFFFF002. For push, the address is ESP less 4: 0xFFFFF010 becomes 0xFFFFF00C.
        uint32_t address;
        Bytes code;
        Registers regs;
        // What lies at the address, given by the caller. Kernel memory has words of its own but
        // counts as a protection fault.
        Memory memory;
        Classified want;
    } cases[] = {
        {"mov [edx], eax", 0x10, {0x89, 0x02}, Registers{.edx = 0x10}, Memory::unmapped,
         {FaultKind::unmapped, "write to unmapped memory at 0x00000010 (4 bytes)", 0x10, at}},
        {"mov al, [edx+1]", 0x0804A001, {0x8A, 0x42, 0x01}, Registers{.edx = 0x0804A000}, Memory::protected_,
         {FaultKind::protection, "read of protected memory at 0x0804a001", 0x0804A001, at}},
        {"inside a word", 0xFFFFF002, {0x66, 0x8B, 0x02}, Registers{.edx = 0xFFFFF001}, Memory::kernel,
         {FaultKind::protection, "read of kernel memory at 0xfffff002 (2 bytes)", 0xFFFFF002, at}},
        {"push", 0xFFFFF00C, {0x50}, Registers{.esp = 0xFFFFF010}, Memory::kernel,
         {FaultKind::protection, "write to kernel memory at 0xfffff00c", 0xFFFFF00C, at}},
        {"fetch of the instruction itself", at + 1, {0x90}, {}, Memory::protected_,
         {FaultKind::protection, "execution of protected memory at 0x08048011", at + 1, at}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row's instruction stands at `at`. In the last one the address is `at` + 1 and a nop
        // has no operand, so the fault is put down to fetching the code itself.
        expect(elfrun::classify_page_fault(c.address, at, c.code, c.regs, c.memory), c.want);
    }
}

TEST(FaultClassifier, AccessesTheEmulatorRefused)
{
    using elfrun::stack_guard;
    using elfrun::stack_size;
    using elfrun::stack_top;
    const uint32_t eip = 0x08048000;
    // Here the emulator supplies the kind of access and its size, so no instruction is decoded.
    // For a fetch the expected EIP is the refused address and not the one passed in, since that is
    // where execution had gone.
    struct Case {
        AccessType type;
        // Whether the memory was there but forbidden. It does not decide alone: 0xFFFFF000 comes
        // with false and is still a protection fault, because the address belongs to the kernel.
        bool protection;
        // The stack rows probe the edges of the zone below the stack, 0xbfe00000 up to 0xbff00000.
        // Four bytes at 0xbfdffffe end at 0xbfe00001 and touch it, so they count as an overflow;
        // four bytes at 0xbfdffffc end at 0xbfdfffff and do not. A protected access inside the
        // zone is not called an overflow either.
        uint32_t address;
        // Appears in the text only above one byte, and not at all for a fetch.
        int size;
        Classified want;
    } cases[] = {
        {AccessType::write, false, 0x10, 4,
         {FaultKind::unmapped, "write to unmapped memory at 0x00000010 (4 bytes)", 0x10, eip}},
        {AccessType::read, false, 0x10, 1, {FaultKind::unmapped, "read of unmapped memory at 0x00000010", 0x10, eip}},
        {AccessType::read, true, 0x0804A000, 2,
         {FaultKind::protection, "read of protected memory at 0x0804a000 (2 bytes)", 0x0804A000, eip}},
        {AccessType::fetch, false, 0x100, 1,
         {FaultKind::unmapped, "execution of unmapped memory at 0x00000100", 0x100, 0x100}},
        {AccessType::fetch, true, 0x0804A000, 4,
         {FaultKind::protection, "execution of protected memory at 0x0804a000", 0x0804A000, 0x0804A000}},
        {AccessType::write, false, 0xFFFFF000, 4,
         {FaultKind::protection, "write to kernel memory at 0xfffff000 (4 bytes)", 0xFFFFF000, eip}},
        {AccessType::write, false, stack_top - stack_size - 4, 4,
         {FaultKind::unmapped, "stack overflow: write to unmapped memory at 0xbfeffffc (4 bytes)",
          stack_top - stack_size - 4, eip}},
        {AccessType::write, false, stack_guard - 2, 4,
         {FaultKind::unmapped, "stack overflow: write to unmapped memory at 0xbfdffffe (4 bytes)",
          stack_guard - 2, eip}},
        {AccessType::write, false, stack_guard - 4, 4,
         {FaultKind::unmapped, "write to unmapped memory at 0xbfdffffc (4 bytes)", stack_guard - 4, eip}},
        {AccessType::write, true, stack_top - stack_size - 4, 4,
         {FaultKind::protection, "write to protected memory at 0xbfeffffc (4 bytes)", stack_top - stack_size - 4,
          eip}},
    };
    for (const auto& c : cases) {
        // These rows have no name, so the expected words identify them.
        SCOPED_TRACE(c.want.what);
        expect(elfrun::classify_refused(c.type, c.protection, c.address, c.size, eip), c.want);
    }
}

TEST(FaultClassifier, AccessLetThroughStandsAtItsInstruction)
{
    // A refusal recorded with an EIP other than that of the instruction given below, so the test
    // can tell whether the place is corrected.
    const Classified refused{FaultKind::unmapped, "write to unmapped memory at 0x00000010", 0x10, 0x08048000};
    // Both instructions store one byte through EDI, but insb also reads a port.
    const Bytes insb = {0x6C}, stosb = {0xAA};
    // For stosb the kind, words and address are kept and only EIP moves to the instruction.
    expect(elfrun::classify_let_through(refused, at, stosb),
           {FaultKind::unmapped, "write to unmapped memory at 0x00000010", 0x10, at});
    // For insb the lack of port rights comes before the store, so the memory fault gives way to a
    // privileged instruction, and the address becomes the instruction's own.
    expect(elfrun::classify_let_through(refused, at, insb),
           {FaultKind::privileged, "privileged instruction at 0x08048010", at, at});
}

TEST(FaultClassifier, Interruptions)
{
    // An interruption has no faulting access, so the place where the program stood serves as both
    // address and EIP.
    expect(elfrun::interruption(SIGINT, at), {FaultKind::interrupted, "interrupted by SIGINT", at, at});
    expect(elfrun::interruption(SIGTERM, at), {FaultKind::interrupted, "interrupted by SIGTERM", at, at});
    expect(elfrun::interruption(SIGHUP, at), {FaultKind::interrupted, "interrupted by SIGHUP", at, at});
    // A signal without a name of its own in the classifier is shown by number. The number is taken
    // from SIGUSR1 because it differs between platforms.
    expect(elfrun::interruption(SIGUSR1, at),
           {FaultKind::interrupted, "interrupted by signal " + std::to_string(SIGUSR1), at, at});
}

}  // namespace
