// The machine a routine of the image is called on: a ring-3 i386 machine
// under a real GDT (x86.h), with the image mapped segment by segment, a
// stack, and int 0x80 handed to the kernel. Routines are entered as a
// compiler calls them, and a call ends with a value that says how. The
// engine (cpu.h) runs the program, the debugger's driving (debug_driver.h)
// runs it for an attached debugger; this unit sequences a call over them
// and holds the routine to the calling convention.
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

#include "debugger.h"
#include "fault.h"
#include "image.h"
#include "kernel.h"
#include "memory.h"
#include "registers.h"
#include "x86.h"

namespace elfrun {

class Cpu;
class DebugDriver;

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

class Machine final : public GuestMemory {
public:
    Machine(const Image& image, Kernel& kernel, MachineOptions options = {});
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Calls the routine at entry with 4-byte argument slots, the first at
    // the lowest address, and a return address on top; ends with EAX. EBX,
    // ESI, EDI and EBP are seeded with marker values and must come back
    // intact, ESP must come back as the call left it and the direction flag
    // clear; otherwise, and on any fault, the call ends with the fault. A
    // failure of the host's (the emulator, memory) is thrown.
    [[nodiscard]] CallResult call(uint32_t entry, std::span<const uint32_t> args = {});
    [[nodiscard]] CallResult call(std::string_view symbol, std::initializer_list<uint32_t> args = {});

    // The registers as the last call began, and as it returned or faulted.
    const Registers& entry_registers() const { return entry_regs_; }
    const Registers& registers() const { return regs_; }
    // Instructions the last call executed. A repeated string instruction
    // counts once for each iteration and once more.
    uint64_t instructions() const { return instructions_; }
    // The kernel calls the last call made, by number, unknown ones included.
    const std::map<uint32_t, uint64_t>& kernel_calls() const;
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
    // At most four, as on a processor with four debug registers: false for
    // a fifth, or for removing one that is not set.
    bool set_watchpoint(const Watchpoint& w, bool insert);

private:
    uint32_t measured_stack(uint32_t esp) const;

    const Image& image_;
    Kernel& kernel_;
    MachineOptions options_;
    std::unique_ptr<Cpu> cpu_;
    std::unique_ptr<DebugDriver> debug_;
    Registers entry_regs_{};
    Registers regs_{};
    uint64_t instructions_ = 0;
    uint32_t stack_depth_ = 0;
};


}  // namespace elfrun
