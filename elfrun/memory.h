// What the kernel may do with a program's memory: check the program's own
// rights on a range, and copy bytes between it and a buffer of the caller's.
#pragma once

#include <cstdint>
#include <span>

namespace elfrun {

enum class Access { read, write };

class GuestMemory {
public:
    virtual ~GuestMemory() = default;
    // Whether the program itself may access all of [address, address + size).
    virtual bool accessible(uint32_t address, uint32_t size, Access access) const = 0;
    // Fills `out` with the bytes at address, whatever the program's rights.
    virtual void read(uint32_t address, std::span<uint8_t> out) const = 0;
    // Stores `bytes` at address, whatever the program's rights.
    virtual void write(uint32_t address, std::span<const uint8_t> bytes) = 0;
};

}  // namespace elfrun
