#include "fault.h"

#include <csignal>
#include <cstdio>
#include <iterator>

#include "helpers.h"
#include "x86.h"

namespace elfrun {

namespace {

const char* exception_name(uint32_t vector)
{
    static const char* const names[] = {
        "divide error", "debug", "non-maskable interrupt", "breakpoint", "overflow",
        "bound range exceeded", "invalid opcode", "device not available", "double fault",
        "coprocessor segment overrun", "invalid TSS", "segment not present",
        "stack-segment fault", "general protection", "page fault", "reserved",
        "x87 floating-point error", "alignment check", "machine check",
        "SIMD floating-point error", "virtualization exception", "control protection",
    };
    return vector < std::size(names) ? names[vector] : "reserved";
}

const char* words(Memory memory)
{
    switch (memory) {
    case Memory::kernel: return " kernel memory at ";
    case Memory::protected_: return " protected memory at ";
    case Memory::unmapped: break;
    }
    return " unmapped memory at ";
}

// int N of a vector with no gate a program may use: the processor raises #GP.
Classified unserved(uint32_t vector, uint32_t eip)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "general protection fault (interrupt 0x%02x, a vector the kernel does not serve) at ",
                  vector);
    return {FaultKind::general_protection, buf + hex(eip), eip, eip};
}

}  // namespace

Classified classify_exception(const Exception& e)
{
    const uint32_t eip = e.eip, trap_eip = e.trap_eip;

    // A software interrupt has run, and EIP is past it.
    auto soft = software_interrupt(e.trap_code, trap_eip);
    if (soft && soft->vector == e.vector && eip == trap_eip + soft->size) {
        std::string at = " at " + hex(trap_eip);
        if (e.vector == 3)
            return {FaultKind::breakpoint, "breakpoint" + at, trap_eip, trap_eip};
        if (e.vector == 1 && !soft->int_n)
            return {FaultKind::debug, "debug trap" + at, trap_eip, trap_eip};
        if (e.vector == 4 && !soft->int_n)
            return {FaultKind::exception, "processor exception 4 (overflow)" + at, trap_eip, trap_eip};
        return unserved(e.vector, trap_eip);
    }

    std::string at = " at " + hex(eip);
    // The emulator stops at int1 as at an undefined opcode; the processor
    // takes a debug trap.
    auto here = software_interrupt(e.code, eip);
    if (e.vector == 6 && here && here->vector == 1 && !here->int_n)
        return {FaultKind::debug, "debug trap" + at, eip, eip};
    // It stops at int 6 as at an undefined opcode too.
    if (e.vector == 6 && here && here->vector == 6 && here->int_n)
        return unserved(e.vector, eip);
    // It takes rdpmc for an undefined opcode; the processor refuses it at
    // ring 3 (CR4.PCE is clear) with #GP, as it refuses hlt or mov cr0: an
    // instruction ring 3 may not execute.
    if (e.vector == 6 && e.code.size() >= 2 && e.code[0] == 0x0F && e.code[1] == 0x33)
        return {FaultKind::privileged, "privileged instruction" + at, eip, eip};
    switch (e.vector) {
    case 0:
        return {FaultKind::divide, "divide error" + at, eip, eip};
    case 1:
        // The trap flag: the instruction before has completed.
        return {FaultKind::debug, "debug trap (trap flag) after " + hex(trap_eip), eip, eip};
    case 6:
        if (classify(e.code, eip) == InstructionClass::fpu)
            return {FaultKind::fpu, "x87/MMX/SSE instruction" + at, eip, eip};
        return {FaultKind::invalid, "invalid instruction" + at, eip, eip};
    case 7:
        return {FaultKind::fpu, "x87/MMX/SSE instruction" + at, eip, eip};
    case 13: {
        // The error code of a fault in loading a selector is the
        // selector, its privilege bits cleared.
        if (auto selector = loaded_selector(e.code, eip, e.regs, e.read)) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "general protection fault (selector 0x%04x)", *selector & 0xFFFC);
            return {FaultKind::general_protection, buf + at, eip, eip};
        }
        if (classify(e.code, eip) == InstructionClass::privileged)
            return {FaultKind::privileged, "privileged instruction" + at, eip, eip};
        return {FaultKind::general_protection, "general protection fault" + at, eip, eip};
    }
    default: {
        char buf[96];
        std::snprintf(buf, sizeof buf, "processor exception %u (%s)", e.vector, exception_name(e.vector));
        return {FaultKind::exception, buf + at, eip, eip};
    }
    }
}

Classified classify_page_fault(uint32_t address, uint32_t eip, std::span<const uint8_t> code,
                               const Registers& regs, Memory memory)
{
    const char* where = words(memory);
    const FaultKind kind = memory == Memory::unmapped ? FaultKind::unmapped : FaultKind::protection;
    if (address - eip < 16)
        return {kind, std::string("execution of") + where + hex(address), address, eip};
    auto use = memory_use(code, eip, address, regs);
    std::string what = std::string(use.write ? "write to" : "read of") + where + hex(address);
    if (use.size > 1)
        what += " (" + std::to_string(use.size) + " bytes)";
    return {kind, what, address, eip};
}

Classified classify_let_through(Classified refused, uint32_t eip, std::span<const uint8_t> code)
{
    // The emulator lets ins and outs reach memory before their I/O check;
    // the processor refuses them first.
    if (classify(code, eip) == InstructionClass::privileged)
        return {FaultKind::privileged, "privileged instruction at " + hex(eip), eip, eip};
    refused.eip = eip;
    return refused;
}

Classified classify_refused(AccessType type, bool protection, uint32_t address, int size, uint32_t eip)
{
    const bool fetch = type == AccessType::fetch;
    const char* access = type == AccessType::write ? "write to" : fetch ? "execution of" : "read of";
    FaultKind kind = protection ? FaultKind::protection : FaultKind::unmapped;
    Memory memory = protection ? Memory::protected_ : Memory::unmapped;
    if (address >= kernel_memory) {
        kind = FaultKind::protection;
        memory = Memory::kernel;
    }
    std::string what = std::string(access) + words(memory) + hex(address);
    if (kind == FaultKind::unmapped && address < stack_top - stack_size &&
        address + static_cast<uint64_t>(size) > stack_guard)
        what = "stack overflow: " + what;
    if (!fetch && size > 1)
        what += " (" + std::to_string(size) + " bytes)";
    return {kind, what, address, fetch ? address : eip};
}

Classified interruption(int signal, uint32_t eip)
{
    std::string what = "interrupted by ";
    switch (signal) {
    case SIGINT: what += "SIGINT"; break;
    case SIGTERM: what += "SIGTERM"; break;
    case SIGHUP: what += "SIGHUP"; break;
    default: what.append("signal ").append(std::to_string(signal));
    }
    return {FaultKind::interrupted, what, eip, eip};
}

}  // namespace elfrun
