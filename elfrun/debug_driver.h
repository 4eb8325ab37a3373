// The debugger's driving: the breakpoints, what the debugger asked for, and
// the runs of the program between its stops (slices of time, single steps,
// a step over the breakpoint it stands at), told to the Debugger as stops.
// It runs the program through the engine's primitives and knows nothing of
// the emulator beneath them.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "cpu.h"
#include "debugger.h"
#include "kernel.h"

namespace elfrun {

class DebugDriver {
public:
    DebugDriver(Cpu& cpu, Kernel& kernel) : cpu_(cpu), kernel_(kernel) {}

    bool attached() const { return debugger_ != nullptr; }
    void attach(Debugger& debugger);
    // Breakpoints count: one inserted twice needs removing twice.
    void set_breakpoint(uint32_t address, bool insert);
    // At most four watchpoints, as a processor has debug registers for;
    // false for a fifth, or for removing one not set. The same one set
    // twice takes two.
    static constexpr size_t max_watchpoints = 4;
    bool set_watchpoint(const Watchpoint& w, bool insert);

    // A call begins: the program goes on as it is told at its first stop.
    void begin() { next_ = DebugCommand::resume; }
    // Tells the debugger the program stopped; a detach takes effect here.
    DebugCommand stop(const DebugStop& stop);
    // Runs the program from pc until it returns, faults or ends otherwise
    // (see the engine's state), stopping for the debugger on the way.
    // False if the debugger killed it.
    bool run(uint32_t pc);

private:
    void detach();

    Cpu& cpu_;
    Kernel& kernel_;
    Debugger* debugger_ = nullptr;
    std::map<uint32_t, unsigned> breakpoints_;
    bool exits_stale_ = false;  // breakpoints changed since the engine was told them
    std::vector<Watchpoint> watchpoints_;
    DebugCommand::Action next_ = DebugCommand::resume;
};

}  // namespace elfrun
