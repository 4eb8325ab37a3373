// Small facts and helpers every part of elfrun shares: the page size,
// addresses in hex, little-endian words, numbers from the command line and
// an owned file descriptor.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace elfrun {

inline constexpr uint32_t page = 0x1000;

// An address as reports show it: "0x0804a000".
std::string hex(uint32_t v);

// The little-endian word at the start of `b` (at least 4 bytes).
inline uint32_t le32(std::span<const uint8_t> b)
{
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}
inline uint16_t le16(std::span<const uint8_t> b)
{
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}
// Stores v at the start of `b` (at least 4 bytes), little-endian.
inline void put_le32(std::span<uint8_t> b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>(v >> 8 * i);
}

// A decimal number, or a hexadecimal one after 0x; never octal, so that a
// leading zero changes nothing. Nothing if it is not one, or exceeds max.
std::optional<unsigned long long> parse_number(std::string_view text, unsigned long long max);

// A file descriptor that is closed when its owner goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace elfrun
