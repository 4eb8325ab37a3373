// The processor and the loader: a ring-3 i386 machine under a real GDT,
// with the image mapped segment by segment, a stack, and int 0x80 handed to
// the kernel. Routines are entered as a compiler calls them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "image.h"
#include "kernel.h"
#include "memory.h"

namespace elfrun {

// Where the machine puts what the image does not bring.
inline constexpr uint32_t stack_top = 0xC0000000;
inline constexpr uint32_t stack_size = 0x100000;
// Unmapped, and no segment may lie in it: a program that runs off the
// bottom of its stack faults here instead of writing over its own memory.
inline constexpr uint32_t stack_guard_size = 0x100000;
inline constexpr uint32_t stack_guard = stack_top - stack_size - stack_guard_size;
inline constexpr uint32_t scratch_base = 0x40000000;
// The kernel's memory, from kernel_memory to the end of the address space:
// the return page, the page tables, then the kernel page. The program may
// not touch any of it.
inline constexpr uint32_t kernel_memory = 0xFFFFC000;
inline constexpr uint32_t kernel_base = 0xFFFFF000;  // GDT, entry stub

// Whether ss names one of the machine's ring-3 data descriptors, the
// selectors a program's stack may use: 0x23, 0x2b, ... 0x1fb.
bool is_stack_selector(uint32_t ss);

struct MachineOptions {
    uint16_t ss = 0x23;                         // selector of the stack segment
    uint64_t max_instructions = 100'000'000;   // per call; kernel calls may move
                                                // bytes_per_instruction bytes for each
    uint32_t scratch_size = 0;                  // read-write memory at scratch_base
    // Fill the stack below the entry with a pattern before every call, so
    // that the deepest stack the call reaches is found after it.
    bool measure_stack = false;
    BrokenRules broken{};  // rules broken on purpose (--break)
};

struct Registers {
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp, esp, eip, eflags;
    uint16_t cs, ss, ds, es, fs, gs;
};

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
    std::string what;   // "write to unmapped memory at 0x00000000"
    uint32_t address;   // the data address, or EIP
    Registers regs;
    std::string report; // the one-line summary, then the registers
    int signal = 0;     // for an interruption, the signal that asked for it
};

class GuestFault : public std::runtime_error {
public:
    explicit GuestFault(Fault f) : std::runtime_error(f.report), fault(std::move(f)) {}
    Fault fault;
};

// A debugger attached to a machine. The machine stops the program for it at
// the entry point, at breakpoints, after a single step, at a fault (with the
// registers as they were at the faulting instruction) and when it asks for
// an interrupt; while the program is stopped, the debugger may use the
// machine's debugging face, and its answer says how the program goes on.
enum class StopReason { entry, breakpoint, step, interrupt, fault };

struct DebugStop {
    StopReason reason;
    const Fault* fault = nullptr;  // for StopReason::fault
};

struct DebugCommand {
    enum Action { resume, step, kill, detach } action;
    bool deliver = false;  // after a fault: let it end the run as without a debugger
};

class Debugger {
public:
    virtual ~Debugger() = default;
    virtual DebugCommand stopped(const DebugStop& stop) = 0;
    // Asked while the program runs, between slices of its execution, and
    // when a kernel call gave way to wake_fd().
    virtual bool interrupt_requested() = 0;
    // A descriptor that turns readable when the debugger may ask for an
    // interrupt, or -1: a kernel call waiting on the host for a key gives way
    // to it, and is made again unless the debugger stops the program there.
    virtual int wake_fd() const { return -1; }
};

// The debugger killed the program.
class ProgramKilled : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Machine final : public GuestMemory {
public:
    Machine(const Image& image, Kernel& kernel, MachineOptions options = {});
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Calls the routine at entry with 4-byte argument slots, the first at
    // the lowest address, and a return address on top. Returns EAX. EBX,
    // ESI, EDI and EBP are seeded with marker values and must come back
    // intact, ESP must come back as the call left it and the direction flag
    // clear; otherwise, and on any fault, throws GuestFault.
    uint32_t call(uint32_t entry, std::span<const uint32_t> args = {});
    uint32_t call(std::string_view symbol, std::initializer_list<uint32_t> args = {});

    // The registers as the last call began, and as it returned or faulted.
    const Registers& entry_registers() const { return entry_regs_; }
    const Registers& registers() const { return regs_; }
    // Instructions the last call executed. A repeated string instruction
    // counts once for each iteration and once more.
    uint64_t instructions() const { return instructions_; }
    // The kernel calls the last call made, by number, unknown ones included.
    const std::map<uint32_t, uint64_t>& kernel_calls() const { return kernel_calls_; }
    // With measure_stack, the bytes of stack the last call used, its return
    // address included: down to the lowest word below the entry's stack
    // pointer that no longer holds the pattern, or to the lowest stack
    // pointer a kernel call saw, if that is lower. A word the program
    // stores that equals the pattern there is not seen. 0 without it.
    uint32_t stack_depth() const { return stack_depth_; }

    uint32_t address_of(std::string_view symbol) const;  // throws if absent
    const Image& image() const { return image_; }

    // GuestMemory: the program's rights, and host access that ignores them.
    bool accessible(uint32_t address, uint32_t size, Access access) const override;
    void read(uint32_t address, std::span<uint8_t> out) const override;
    void write(uint32_t address, std::span<const uint8_t> bytes) override;
    std::vector<uint8_t> read(uint32_t address, uint32_t size) const;
    void write(uint32_t address, std::string_view bytes);
    uint32_t read32(uint32_t address) const;
    void write32(uint32_t address, uint32_t value);
    std::string read_string(uint32_t address, uint32_t max = 65536) const;

    // The debugging face. A debugger attached before call() is stopped for
    // at the entry point and stays until it detaches; its time stopped and
    // its breakpoints cost the program no instructions.
    void attach(Debugger& debugger);
    // The stopped program's registers.
    Registers current_registers() const;
    // Changes them; false, and nothing changed, if a segment register would
    // change. EFLAGS keeps the bits a ring-3 program cannot change.
    bool set_registers(const Registers& regs);
    // Copies the bytes the program itself may read from address on into
    // out; returns how many (0 for the kernel's memory or an unmapped page).
    size_t read_program(uint32_t address, std::span<uint8_t> out) const;
    // Writes over the program's own memory, whatever its rights (code too).
    bool write_program(uint32_t address, std::span<const uint8_t> bytes);
    // Breakpoints count: one inserted twice needs removing twice.
    void set_breakpoint(uint32_t address, bool insert);

private:
    struct Impl;
    const Image& image_;
    Kernel& kernel_;
    MachineOptions options_;
    std::unique_ptr<Impl> impl_;
    Registers entry_regs_{};
    Registers regs_{};
    uint64_t instructions_ = 0;
    std::map<uint32_t, uint64_t> kernel_calls_;
    uint32_t stack_depth_ = 0;
};


}  // namespace elfrun
