// A watchpoint as a processor's debug register holds one: the bytes watched
// and the accesses that trigger it.
#pragma once

#include <cstdint>

namespace elfrun {

enum class WatchKind { write, read, access };

struct Watchpoint {
    uint32_t address;
    uint32_t length;  // 1, 2 or 4, and the address aligned to it
    WatchKind kind;
    bool operator==(const Watchpoint&) const = default;
};

}  // namespace elfrun
