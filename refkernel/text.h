// Small text helpers the kernel needs without a C library: a message built
// in a fixed buffer, and the numbers of its command line. Compiled for the
// host too, where the tests call them.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace refkernel {

// v /= 10, returning the remainder, in 32-bit steps: the kernel has no
// routine for 64-bit division.
inline uint32_t divide_by_10(uint64_t& v)
{
    const uint32_t high = static_cast<uint32_t>(v >> 32), low = static_cast<uint32_t>(v);
    const uint32_t mid = (high % 10) << 16 | low >> 16;       // below 10 << 16
    const uint32_t bottom = (mid % 10) << 16 | (low & 0xFFFF);
    v = uint64_t{high / 10} << 32 | (mid / 10) << 16 | bottom / 10;
    return bottom % 10;
}

// A line of text in a buffer of its own; what does not fit is dropped.
struct Text {
    char bytes[192];
    uint32_t length = 0;

    Text& add(const char* s)
    {
        while (*s)
            put(*s++);
        return *this;
    }
    Text& dec(uint64_t v)
    {
        char digits[20];
        int n = 0;
        do
            digits[n++] = static_cast<char>('0' + divide_by_10(v));
        while (v);
        while (n)
            put(digits[--n]);
        return *this;
    }
    Text& hex8(uint32_t v)  // as 0x%08x
    {
        add("0x");
        for (int shift = 28; shift >= 0; shift -= 4)
            put("0123456789abcdef"[(v >> shift) & 15]);
        return *this;
    }
    void put(char c)
    {
        if (length < sizeof bytes)
            bytes[length++] = c;
    }
};

// A decimal number, or a hexadecimal one after 0x; false for anything else
// or a value above 64 bits.
inline bool parse_number(const char* text, size_t length, uint64_t& value)
{
    uint32_t base = 10;
    if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
        length -= 2;
    }
    if (length == 0)
        return false;
    value = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
        // (Constant divisions: the kernel has no 64-bit division routine.)
        const uint64_t limit = base == 16 ? UINT64_MAX / 16 : UINT64_MAX / 10;
        if (value > limit || value * base > UINT64_MAX - digit)
            return false;
        value = value * base + digit;
    }
    return true;
}

// The value of word NAME=VALUE in a command line of words separated by
// spaces; false if the word is absent or its value is not a number.
inline bool option(const char* line, const char* name, uint64_t& value)
{
    for (const char* p = line; *p;) {
        while (*p == ' ')
            ++p;
        const char* word = p;
        while (*p && *p != ' ')
            ++p;
        const char* n = name;
        const char* w = word;
        while (*n && w < p && *w == *n)
            ++w, ++n;
        if (!*n && w < p && *w == '=')
            return parse_number(w + 1, static_cast<size_t>(p - w - 1), value);
    }
    return false;
}

}  // namespace refkernel
