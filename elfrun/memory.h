// What the kernel may do with a program's memory: check the program's own
// rights on a range, and copy bytes in and out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace elfrun {

enum class Access { read, write };

class GuestMemory {
public:
    virtual ~GuestMemory() = default;
    // Whether the program itself may access all of [address, address + size).
    virtual bool accessible(uint32_t address, uint32_t size, Access access) const = 0;
    virtual std::vector<uint8_t> read(uint32_t address, uint32_t size) const = 0;
    virtual void write(uint32_t address, std::span<const uint8_t> bytes) = 0;
};

}  // namespace elfrun
