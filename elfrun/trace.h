// One line of the kernel-call trace, in the style of strace, made from a
// call as the kernel answered it. Nothing here knows how the call was made:
// any engine that can describe its calls as KernelCall values traces them
// the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kernel.h"

namespace elfrun {

// The line for `call`, without its newline; a write's or read's data shows
// at most `shown` bytes, then "..." if there were more.
std::string trace_line(const KernelCall& call, size_t shown);

// The name a call has in the trace ("write", "getchar"), or empty for a
// number the kernel does not know.
std::string_view call_name(uint32_t number);

// A comma-separated list of calls, each by its name in the trace or by its
// number: the numbers. nullopt, with `unknown` set to the first item that is
// neither, when one is not a call.
std::optional<std::set<uint32_t>> parse_call_list(std::string_view list, std::string& unknown);

}  // namespace elfrun
