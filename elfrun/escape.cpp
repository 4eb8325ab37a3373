/*
 * Turns arbitrary bytes into printable ASCII, one byte at a time; quoted() cuts the input first
 * and then leaves the escaping to escaped().
 */
#include "escape.h"

#include <cstdio>

namespace elfrun {

std::string escaped(std::string_view bytes, char quote)
{
    std::string out;
    for (char byte : bytes) {
        // A negative char would widen to int and print as \xffffffe9 instead of \xe9.
        unsigned char c = static_cast<unsigned char>(byte);
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c == static_cast<unsigned char>(quote)) {
                out += '\\';
                out += quote;
            } else if (c >= 32 && c < 127) {
                out += static_cast<char>(c);
            } else {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            }
        }
    }
    return out;
}

std::string quoted(std::string_view bytes, size_t max, size_t total)
{
    // Appended piece by piece: GCC 12 in Release takes a literal put before
    // a string for an overlapping copy.
    std::string out(1, '"');
    // The limit counts input bytes, so no escape is cut in half and the output may be longer than
    // max.
    out += escaped(bytes.substr(0, max));
    out += '"';
    if (total > max)
        out += "...";
    return out;
}

}  // namespace elfrun
