#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/guest.h"

namespace {

using namespace std::string_literals;
using guest::Guest;

struct Case {
    const char* routine;
    std::string a, b;  // strings get a terminator after them
    uint32_t n;        // memcmp only
    int32_t expected;
};

int32_t compare(Guest& g, const char* routine, const std::string& a, const std::string& b, uint32_t n)
{
    if (std::strcmp(routine, "memcmp") == 0) {
        uint32_t pa = g.bytes(std::vector<uint8_t>(a.begin(), a.end()));
        uint32_t pb = g.bytes(std::vector<uint8_t>(b.begin(), b.end()));
        return static_cast<int32_t>(g.call(routine, pa, pb, n));
    }
    return static_cast<int32_t>(g.call(routine, g.str(a), g.str(b)));
}

TEST(Compare, ExactResults)
{
    const Case cases[] = {
        {"strcmp", "abc", "abc", 0, 0},
        {"strcmp", "", "", 0, 0},
        {"strcmp", "abc", "abd", 0, -1},
        {"strcmp", "abd", "abc", 0, 1},
        {"strcmp", "ab", "abc", 0, -99},
        {"strcmp", "abc", "ab", 0, 99},
        {"strcmp", "", "a", 0, -97},
        {"strcmp", "\x80", "a", 0, 0x80 - 'a'},
        {"strcmp", "\xff", "\x01", 0, 254},
        {"strcmp", "\x01", "\xff", 0, -254},
        {"strcmp", "a", "A", 0, 32},
        {"strcmp", "ab\0x"s, "ab\0y"s, 0, 0},  // nothing after the terminator counts

        {"strcasecmp", "abc", "ABC", 0, 0},
        {"strcasecmp", "Hello, World", "hELLO, wORLD", 0, 0},
        {"strcasecmp", "a", "B", 0, -1},
        {"strcasecmp", "B", "a", 0, 1},
        {"strcasecmp", "abc", "ABD", 0, -1},
        {"strcasecmp", "_", "a", 0, 30},   // folds to upper case
        {"strcasecmp", "[", "z", 0, 1},
        {"strcasecmp", "`", "A", 0, 31},
        {"strcasecmp", "Z", "^", 0, -4},
        {"strcasecmp", "@", "a", 0, -1},
        {"strcasecmp", "{", "a", 0, '{' - 'A'},
        {"strcasecmp", "a", "", 0, 'A'},
        {"strcasecmp", "", "a", 0, -'A'},
        {"strcasecmp", "ab", "ABC", 0, -'C'},
        {"strcasecmp", "\x80", "\xa0", 0, -32},  // high bytes are not folded
        {"strcasecmp", "\xe9", "\xc9", 0, 32},
        {"strcasecmp", "\xe1", "a", 0, 0xE1 - 'A'},
        {"strcasecmp", "\xff", "\x01", 0, 254},
        {"strcasecmp", "ab\0x"s, "AB\0y"s, 0, 0},

        {"memcmp", "\x01", "\x02", 1, -1},
        {"memcmp", "\x80", "\x01", 1, 127},
        {"memcmp", "\xff", "\x00"s, 1, 255},
        {"memcmp", "\x00"s, "\xff", 1, -255},
        {"memcmp", "abc", "xyz", 0, 0},
        {"memcmp", "abcX", "abcY", 3, 0},
        {"memcmp", "abcX", "abcY", 4, -1},
        {"memcmp", "a\0b"s, "a\0c"s, 3, -1},  // a 0 byte does not stop it
        {"memcmp", "\0\0\0\0\0\0\x90"s, "\0\0\0\0\0\0\x10"s, 7, 0x80},
        {"memcmp", std::string(999, 'm') + "b", std::string(999, 'm') + "a", 1000, 1},
        {"memcmp", std::string(1000, 'm'), std::string(1000, 'm'), 1000, 0},
    };
    Guest g;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.routine << "(\"" << guest::escape(c.a.substr(0, 16)) << "\", \""
                                        << guest::escape(c.b.substr(0, 16)) << "\", " << c.n << ")");
        EXPECT_EQ(compare(g, c.routine, c.a, c.b, c.n), c.expected);
    }
    EXPECT_TRUE(g.canaries_intact());
}

int sign(int v) { return (v > 0) - (v < 0); }

// Pairs that often share a prefix: a copy of the first, then cut, extended
// or changed in one byte.
std::string variant(std::mt19937& rng, std::string s, bool allow_zero)
{
    std::uniform_int_distribution<int> byte(allow_zero ? 0 : 1, 255), what(0, 3);
    switch (what(rng)) {
    case 0:
        break;
    case 1:
        s.resize(s.size() / 2);
        break;
    case 2:
        s += static_cast<char>(byte(rng));
        break;
    case 3:
        if (!s.empty())
            s[std::uniform_int_distribution<size_t>(0, s.size() - 1)(rng)] = static_cast<char>(byte(rng));
        break;
    }
    return s;
}

std::string random_bytes(std::mt19937& rng, bool allow_zero)
{
    static const char alphabet[] = {'a', 'b', 'A', 'z', '\x01', '\x7f', '\x80', '\xff', '\0'};
    std::uniform_int_distribution<size_t> length(0, 12), pick(0, sizeof alphabet - (allow_zero ? 1 : 2));
    std::string s(length(rng), 0);
    for (auto& ch : s)
        ch = alphabet[pick(rng)];
    return s;
}

TEST(Compare, SignAgreesWithTheHostOnGeneratedInputs)
{
    std::mt19937 rng(20240611);
    Guest g;
    for (int i = 0; i < 400; ++i) {
        std::string a = random_bytes(rng, false);
        std::string b = variant(rng, a, false);
        if (i % 2)
            std::swap(a, b);
        SCOPED_TRACE("strcmp(\"" + guest::escape(a) + "\", \"" + guest::escape(b) + "\")");
        int32_t got = compare(g, "strcmp", a, b, 0);
        EXPECT_EQ(sign(got), sign(std::strcmp(a.c_str(), b.c_str())));
        EXPECT_LE(std::abs(got), 255);
    }
    for (int i = 0; i < 400; ++i) {
        std::string a = random_bytes(rng, true);
        std::string b = variant(rng, a, true);
        uint32_t n = static_cast<uint32_t>(std::min(a.size(), b.size()));
        SCOPED_TRACE("memcmp(\"" + guest::escape(a) + "\", \"" + guest::escape(b) + "\", " +
                     std::to_string(n) + ")");
        int32_t got = compare(g, "memcmp", a, b, n);
        EXPECT_EQ(sign(got), sign(std::memcmp(a.data(), b.data(), n)));
        EXPECT_LE(std::abs(got), 255);
    }
}

}  // namespace
