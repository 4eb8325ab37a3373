// The engine of elfrun's own: the image on the Unicorn machine (machine.h)
// with the kernel the caller made, its entry point called as a routine.
#pragma once

#include <functional>
#include <optional>

#include "engine.h"

namespace elfrun {

class UnicornEngine final : public Engine {
public:
    // Called with the machine before the program runs, to attach a
    // debugger; false ends the run as killed before it starts.
    using Prepare = std::function<bool(Machine&)>;

    explicit UnicornEngine(Kernel& kernel, Prepare prepare = {}) : kernel_(kernel), prepare_(std::move(prepare)) {}

    RunResult run(const RunRequest& request) override;
    std::optional<RunStats> stats() const override;

private:
    Kernel& kernel_;
    Prepare prepare_;
    std::optional<Machine> machine_;
};

}  // namespace elfrun
