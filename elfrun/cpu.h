// The engine: Unicorn running the program in the x86 world, the hooks that
// see what the processor does, instructions counted a block at a time
// against the budget, and the runs of the emulator. How a run stands is one
// value, RunState, that the hooks move on; the caller reads it when the
// emulator has stopped. Only cpu.cpp knows Unicorn.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fault.h"
#include "image.h"
#include "kernel.h"
#include "memory.h"
#include "registers.h"
#include "watchpoint.h"
#include "x86.h"

namespace elfrun {

// What a kernel call costs the budget: the instruction that makes it, and
// from the call_charge_after'th call of a call on, call_charge instructions
// more, the host's work for it, so that the budget bounds a run's host time
// whatever the program does. The instructions counted are only those the
// program executes.
inline constexpr uint64_t call_charge_after = 1000;
inline constexpr uint64_t call_charge = 256;

// How the run in progress stands.
namespace run {
struct Going {};                 // running, or stopped at a slice's end, an exit or a step
struct Returned {};              // the program reached the return address
struct Overran {};               // stopped before a block that the budget cannot hold
struct GaveWay {                 // a kernel call gave way to the debugger's descriptor
    uint32_t call;               // the address of its int 0x80, to make it again
};
struct Faulted {
    Classified fault;
    int signal = 0;  // for an interruption
};
}  // namespace run
using RunState = std::variant<run::Going, run::Returned, run::Overran, run::GaveWay, run::Faulted>;

class Cpu final : public GuestMemory {
public:
    // Maps the regions (sorted, the image's segments among them, loaded
    // from it), builds the x86 world with the stack segment ss, and enters
    // ring 3, breaking the rules asked for. Throws std::runtime_error if the
    // emulator cannot.
    Cpu(const Image& image, std::vector<x86::Region> regions, uint16_t ss, Kernel& kernel,
        const BrokenRules& broken = {});
    ~Cpu() override;
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // GuestMemory: the program's rights, and host access that ignores them.
    // Code written over is counted and translated again.
    bool accessible(uint32_t address, uint32_t size, Access access) const override;
    void read(uint32_t address, std::span<uint8_t> out) const override;
    void write(uint32_t address, std::span<const uint8_t> bytes) override;
    // Up to 16 bytes at address, as far as they can be read.
    std::vector<uint8_t> code_at(uint32_t address) const;

    Registers registers() const;
    // The general registers, EIP and EFLAGS; the segment registers stay.
    void load(const Registers& regs);
    void set_eip(uint32_t eip);
    // A value the program cannot foresee, new each time.
    uint32_t next_garbage();

    // A call begins: the budget and the stack pointer it starts with.
    void begin(uint32_t entry, uint64_t budget, uint32_t esp);
    // The program runs from pc with blocks counted, until it returns,
    // faults or uses up the budget.
    void run(uint32_t pc);
    const RunState& state() const;
    // The run ends with this fault, unless it has one already.
    void fault(Classified c, int signal = 0);
    // After a fault the debugger let pass: the program goes on.
    void resume();
    // The instructions run, to where the run stopped or faulted.
    uint64_t instructions() const;
    // The last instruction of the block in progress: the one that returned,
    // once the program has.
    uint32_t block_last() const;
    // The instruction that a trap (a software interrupt, the trap flag)
    // follows: the one in the block in progress that ends where EIP is.
    uint32_t trap_eip() const;
    // The lowest stack pointer a kernel call of this call saw.
    uint32_t lowest_esp() const;
    // The kernel calls this call made, by number, unknown ones included.
    const std::map<uint32_t, uint64_t>& kernel_calls() const;

    // What the debugger's driving needs. While a debugger is attached,
    // every instruction is counted, so that steps and stops count exactly.
    void count_each(bool on);
    // Every run goes on from the processor as it entered ring 3, with the
    // program's own registers: no exception is left in flight. A call
    // starts with the selectors of that entry, too (keep_selectors false).
    void settle(bool keep_selectors = true);
    // One instruction alone from pc.
    void step(uint32_t pc);
    // The program from pc for a slice of time, to the return address or a
    // breakpoint.
    void slice(uint32_t pc);
    // Where a run ends: the return address, an instruction the processor
    // refuses by its encoding, and these breakpoints, but `except`. The
    // emulator takes the whole list each time, so it is told before a run
    // rather than at each change; code already translated across an
    // address is the caller's to drop.
    void set_exits(const std::map<uint32_t, unsigned>& breakpoints, std::optional<uint32_t> except = {});
    // Code translated from [begin, end) is translated again when it next runs.
    void drop_code(uint64_t begin, uint64_t end);
    // The accesses that stop the program: a hit is noted as the access is
    // made, and the run stops before the next instruction, uncounted. With
    // none, nothing watches memory.
    void set_watchpoints(const std::vector<Watchpoint>& watched);
    // The watchpoint an instruction of the last run hit, if any, with the
    // program stopped after that instruction; forgotten as the next run
    // starts.
    std::optional<Watchpoint> watch_hit() const;
    // The kernel call that gave way is made again, counted once.
    void forget_gave_way() { resume(); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace elfrun
