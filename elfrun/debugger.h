// The face a debugger shows the machine.
#pragma once

#include "fault.h"
#include "watchpoint.h"

namespace elfrun {

// A debugger attached to a machine. The machine stops the program for it at
// the entry point, at breakpoints, after a single step, after an access a
// watchpoint watches (at the next instruction, not yet run), at a fault
// (with the registers as they were at the faulting instruction) and when it
// asks for an interrupt; while the program is stopped, the debugger may use the
// machine's debugging face, and its answer says how the program goes on.
enum class StopReason { entry, breakpoint, step, watch, interrupt, fault };

struct DebugStop {
    StopReason reason;
    const Fault* fault = nullptr;       // for StopReason::fault
    const Watchpoint* watch = nullptr;  // for StopReason::watch: the one hit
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

}  // namespace elfrun
