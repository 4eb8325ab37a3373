// The seam between the command line and what runs the image. An engine
// takes the image and the options for a whole run, runs the image's entry
// point as a program, and says how the run ended; the program's console
// bytes and the kernel-call trace go to the streams the kernel options name
// (console, trace) as the run goes, and its keyboard comes from theirs.
//
// Today's engine is the Unicorn machine with elfrun's own kernel
// (UnicornEngine, unicorn_engine.h). Another (a reference kernel under a
// full system emulator, say) implements the same two functions: it reads
// the image and the options it can honour, refuses the others by throwing
// std::invalid_argument before it starts, and reports the end as the same
// values, so that the command line's exit statuses, messages and trace
// endings need no engine of their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "fault.h"
#include "image.h"
#include "kernel.h"
#include "machine.h"

namespace elfrun {

struct RunRequest {
    const Image& image;
    const KernelOptions& kernel;    // streams, root directory, budgets
    const MachineOptions& machine;  // stack selector, instruction budget, ...
};

// How a run ended: the program returned with EAX, faulted (the fault as
// data: kind, address, registers, what), or was killed by a debugger.
using RunResult = CallResult;

// The counts of the last run, for --stats.
struct RunStats {
    uint64_t instructions = 0;
    std::map<uint32_t, uint64_t> kernel_calls;  // by number, unknown ones included
    uint32_t stack_depth = 0;                   // with MachineOptions::measure_stack
};

class Engine {
public:
    virtual ~Engine() = default;
    // Runs the image once. A host failure (the emulator, a file) is thrown;
    // an image the engine cannot load throws LoadError.
    virtual RunResult run(const RunRequest& request) = 0;
    // The last run's counts, also when it threw after it began; nothing if
    // no run began.
    virtual std::optional<RunStats> stats() const = 0;
};

}  // namespace elfrun
