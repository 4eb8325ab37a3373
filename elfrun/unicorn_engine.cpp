/*
 * Runs an image on a freshly built machine, which is kept afterwards for stats() to read.
 */
#include "unicorn_engine.h"

namespace elfrun {

RunResult UnicornEngine::run(const RunRequest& request)
{
    // emplace destroys the machine of an earlier run before building this one.
    Machine& machine = machine_.emplace(request.image, kernel_, request.machine);
    if (prepare_ && !prepare_(machine))
        return Killed{};
    return machine.call(request.image.header().entry);
}

std::optional<RunStats> UnicornEngine::stats() const
{
    if (!machine_)
        return std::nullopt;
    return RunStats{machine_->instructions(), machine_->kernel_calls(), machine_->stack_depth()};
}

}  // namespace elfrun
