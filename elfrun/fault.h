// How a program's run can go wrong, as plain data, and the classifier that
// turns what the processor reported into it. Nothing here knows the
// emulator: the engine hands in the vector, the addresses, the bytes of the
// instruction and the registers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "decoder.h"
#include "registers.h"

namespace elfrun {

enum class FaultKind {
    unmapped,          // access to memory that is not mapped
    protection,        // access against the rights of a mapping, or to the kernel's memory
    invalid,           // undefined or invalid instruction
    privileged,        // instruction a program may not execute
    fpu,               // x87, MMX or SSE instruction
    general_protection,  // a selector the program may not load, a far transfer to
                         // a ring it may not reach, an interrupt the kernel does not serve
    breakpoint,        // int3
    debug,             // int1, or a trap of the trap flag
    divide,            // divide error
    budget,            // instruction budget used up
    unknown_call,      // kernel call number the kernel does not know
    output,            // console output the host could not complete
    convention,        // routine broke the calling convention
    exception,         // any other processor exception
    interrupted,       // a signal asked elfrun to stop the run (see interrupt.h)
};

struct Fault {
    FaultKind kind;
    std::string what;           // "write to unmapped memory at 0x00000000"
    uint32_t address;           // the data address, or EIP
    Registers regs;             // at the faulting instruction
    std::vector<uint8_t> code;  // the bytes at regs.eip, as far as they could be read (up to 16)
    int signal = 0;             // for an interruption, the signal that asked for it
    bool located = true;        // false: the engine cannot tell where the run stood
                                // (regs, address and code are empty)
};

// How a call ended: the routine returned with EAX, it faulted, or the
// debugger killed it.
struct Returned {
    uint32_t value;
};
struct Killed {};
using CallResult = std::variant<Returned, Fault, Killed>;

inline const Fault* fault_of(const CallResult& r) { return std::get_if<Fault>(&r); }
inline const Returned* returned_of(const CallResult& r) { return std::get_if<Returned>(&r); }

// A fault as the classifier finds it; the engine adds the registers.
struct Classified {
    FaultKind kind;
    std::string what;
    uint32_t address;
    uint32_t eip;  // the instruction the fault stands at
};

// A processor exception other than a page fault, as the processor left it.
struct Exception {
    uint32_t vector;
    uint32_t eip;       // at a faulting instruction, past a trapping one
    uint32_t trap_eip;  // the instruction of the block in progress that ends at eip
    std::span<const uint8_t> code;       // the bytes at eip
    std::span<const uint8_t> trap_code;  // the bytes at trap_eip
    Registers regs;
    MemoryReader read;  // memory as the processor reads it, for the selector of a #GP
};
Classified classify_exception(const Exception& e);

// Where a refused access went, for the words of its fault.
enum class Memory { unmapped, protected_, kernel };

// A page fault at the instruction at eip (its bytes `code`) on `address`
// that only the page tables refuse: a fetch from a page without rights, a
// read or write whose kind the instruction tells.
Classified classify_page_fault(uint32_t address, uint32_t eip, std::span<const uint8_t> code,
                               const Registers& regs, Memory memory);

// An access the emulator refused as it made it, with its size in bytes,
// while EIP was at eip: a fetch stands at the address it fetched from.
enum class AccessType { read, write, fetch };
Classified classify_refused(AccessType type, bool protection, uint32_t address, int size, uint32_t eip);

// An access the emulator refused and let through, as the page fault that
// follows finds it at its instruction (at eip, its bytes `code`).
Classified classify_let_through(Classified refused, uint32_t eip, std::span<const uint8_t> code);

// The fault a signal makes of a run stopped before the instruction at eip.
Classified interruption(int signal, uint32_t eip);

}  // namespace elfrun
