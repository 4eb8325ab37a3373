/*
 * Turns addresses into fixed-width hex for messages, and reads unsigned numbers strictly: a sign,
 * a space or a trailing character makes the whole text fail.
 */
#include "helpers.h"

#include <cstdio>

namespace elfrun {

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

std::optional<unsigned long long> parse_number(std::string_view text, unsigned long long max)
{
    unsigned base = 10;
    // A bare "0x" is too short to count as a prefix, so it stays decimal and fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return std::nullopt;
    unsigned long long value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        // Tested before multiplying: with max 255, 25 followed by 6 fails, as 25 > (255 - 6) / 10
        // = 24.
        if (value > (max - digit) / base)
            return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

}  // namespace elfrun
