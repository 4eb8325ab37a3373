#include "debug_driver.h"

#include <optional>
#include <algorithm>
#include <variant>

namespace elfrun {

void DebugDriver::attach(Debugger& debugger)
{
    debugger_ = &debugger;
    kernel_.wake_on(debugger.wake_fd());
    cpu_.count_each(true);
    cpu_.set_exits(breakpoints_);
    exits_stale_ = false;
    // Code translated before, to run past a breakpoint, goes.
    for (auto [address, n] : breakpoints_)
        cpu_.drop_code(address, uint64_t{address} + 1);
    cpu_.set_watchpoints(watchpoints_);
}

void DebugDriver::set_breakpoint(uint32_t address, bool insert)
{
    bool changed = false;
    if (insert) {
        changed = ++breakpoints_[address] == 1;
    } else if (auto it = breakpoints_.find(address); it != breakpoints_.end() && --it->second == 0) {
        breakpoints_.erase(it);
        changed = true;
    }
    // Code translated across the address is translated again, with or
    // without its exit; the exits themselves are told before the next run.
    if (changed && debugger_) {
        exits_stale_ = true;
        cpu_.drop_code(address, uint64_t{address} + 1);
    }
}

bool DebugDriver::set_watchpoint(const Watchpoint& w, bool insert)
{
    if (insert) {
        if (watchpoints_.size() == max_watchpoints)
            return false;
        watchpoints_.push_back(w);
    } else {
        auto it = std::find(watchpoints_.begin(), watchpoints_.end(), w);
        if (it == watchpoints_.end())
            return false;
        watchpoints_.erase(it);
    }
    if (debugger_)
        cpu_.set_watchpoints(watchpoints_);
    return true;
}

DebugCommand DebugDriver::stop(const DebugStop& stop)
{
    DebugCommand c = debugger_->stopped(stop);
    switch (c.action) {
    case DebugCommand::kill:
        break;
    case DebugCommand::detach:
        detach();
        break;
    default:
        next_ = c.action;
    }
    return c;
}

void DebugDriver::detach()
{
    debugger_ = nullptr;
    kernel_.wake_on(-1);
    // Code translated to end at a breakpoint goes with it.
    for (auto [address, n] : breakpoints_)
        cpu_.drop_code(address, uint64_t{address} + 1);
    breakpoints_.clear();
    watchpoints_.clear();
    cpu_.set_watchpoints(watchpoints_);
    next_ = DebugCommand::resume;
    cpu_.set_exits(breakpoints_);
    cpu_.count_each(false);
}

// The program runs in slices of time, so that an interrupt is seen, and
// stops before any instruction at a breakpoint; stepping, and stepping over
// the breakpoint it was stopped at, run one instruction alone.
bool DebugDriver::run(uint32_t pc)
{
    bool resumed = true;
    for (;;) {
        if (!debugger_) {
            cpu_.run(pc);  // detached: as without a debugger
            return true;
        }
        bool single = next_ == DebugCommand::step || (resumed && breakpoints_.count(pc));
        resumed = false;
        cpu_.settle();
        const bool over = single && breakpoints_.count(pc);
        if (over || exits_stale_) {
            cpu_.set_exits(breakpoints_, over ? std::optional(pc) : std::nullopt);
            exits_stale_ = false;
        }
        if (single) {
            // The count is a hook of Unicorn's own, which a block
            // translated before the first counted run lacks: it goes.
            cpu_.drop_code(pc, uint64_t{pc} + 1);
            cpu_.step(pc);
            if (over) {
                cpu_.set_exits(breakpoints_);
                cpu_.drop_code(pc, uint64_t{pc} + 1);  // translated without its exit
            }
        } else {
            cpu_.slice(pc);
        }
        if (std::holds_alternative<run::Faulted>(cpu_.state()))
            return true;
        const auto* gave_way = std::get_if<run::GaveWay>(&cpu_.state());
        if (gave_way)
            cpu_.set_eip(gave_way->call);  // (not from the hook: the emulator would go on there)
        pc = cpu_.registers().eip;
        if (pc == x86::return_address)
            return true;
        StopReason why;
        const std::optional<Watchpoint> hit = cpu_.watch_hit();
        if (hit && !gave_way) {
            why = StopReason::watch;  // the access made, the next instruction not run
        } else if (gave_way) {
            cpu_.forget_gave_way();
            if (!debugger_->interrupt_requested()) {
                resumed = true;  // the call again, as the run was going
                continue;
            }
            why = StopReason::interrupt;
        } else if (next_ == DebugCommand::step) {
            why = StopReason::step;
        } else if (breakpoints_.count(pc)) {
            why = StopReason::breakpoint;
        } else if (single || !debugger_->interrupt_requested()) {
            continue;  // stepped over a breakpoint, or a slice ended
        } else {
            why = StopReason::interrupt;
        }
        DebugStop told{why};
        if (why == StopReason::watch)
            told.watch = &*hit;
        if (stop(told).action == DebugCommand::kill)
            return false;
        resumed = true;
        pc = cpu_.registers().eip;
    }
}

}  // namespace elfrun
