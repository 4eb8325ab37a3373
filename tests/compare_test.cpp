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
using guest::pattern;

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

// The exact results: the bytes, unsigned, subtracted where the blocks first
// differ, or for strings where a ends.
int32_t expected_strcmp(const std::string& a, const std::string& b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    auto at = [](const std::string& s, size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
    return at(a, i) - at(b, i);
}

int32_t expected_memcmp(const std::string& a, const std::string& b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
    return 0;
}

// Pairs of strings: equal, one cut short, one changed in one byte, for a
// difference at each place in the first words; the changed bytes below and
// above 0x80, and bytes of 0x80 and over, which a quick test for a 0 in a
// word mistakes for one.
std::vector<std::pair<std::string, std::string>> string_pairs()
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& a : {"abcdefghijk"s, "\x80\xff\x81\xfe\x80\xff\x81\xfe\x80\xff\x81"s}) {
        pairs.emplace_back(a, a);
        for (size_t p = 0; p < a.size(); ++p) {
            pairs.emplace_back(a, a.substr(0, p));
            pairs.emplace_back(a.substr(0, p), a);
            std::string b = a;
            b[p] = '\x01';
            pairs.emplace_back(a, b);
            b[p] = '\x7f';
            pairs.emplace_back(b, a);
        }
    }
    return pairs;
}

// strcmp compares strings at the same place within a word a word at a time,
// from the words that hold their starts: bytes before the strings in those
// words and after their terminators differ, and must not count.
TEST(Compare, StrcmpAtEveryStartWithinAWord)
{
    Guest g;
    for (const auto& [a, b] : string_pairs()) {
        for (uint32_t offset_a = 0; offset_a < 4; ++offset_a) {
            for (uint32_t offset_b = 0; offset_b < 4; ++offset_b) {
                SCOPED_TRACE(testing::Message() << "strcmp(\"" << guest::escape(a) << "\" at +" << offset_a
                                                << ", \"" << guest::escape(b) << "\" at +" << offset_b << ")");
                uint32_t pa = g.alloc(offset_a + static_cast<uint32_t>(a.size()) + 4, 0);
                uint32_t pb = g.alloc(offset_b + static_cast<uint32_t>(b.size()) + 4, 'q');
                g.machine.write(pa + offset_a, a + "\0xyz"s);
                g.machine.write(pb + offset_b, b + "\0abc"s);
                EXPECT_EQ(static_cast<int32_t>(g.call("strcmp", pa + offset_a, pb + offset_b)),
                          expected_strcmp(a, b));
            }
        }
    }
    EXPECT_TRUE(g.canaries_intact());
}

// memcmp at every alignment of either block, for lengths about a word and
// about the steps of 16, 32 and 64 bytes, a difference at several places or
// none.
TEST(Compare, MemcmpAtEveryAlignment)
{
    const std::string a = guest::cat({"\x80", pattern(140)});
    for (uint32_t n : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 15u, 16u, 17u, 19u, 20u, 31u, 32u, 33u, 35u, 36u, 37u, 47u, 48u,
                       51u, 63u, 64u, 67u, 80u, 83u, 96u, 112u, 127u, 128u, 131u}) {
        Guest g;
        std::vector<uint32_t> places{n};  // n: none differs
        for (uint32_t p : {0u, 1u, 2u, 3u, 8u, 15u, 16u, 24u, 31u, 32u, 47u, 48u, 63u, 64u, 95u, 111u, n / 2, n - 4,
                           n - 3, n - 1})
            if (p < n && std::find(places.begin(), places.end(), p) == places.end())
                places.push_back(p);
        for (uint32_t p : places) {
            std::string b = a;
            if (p < n)
                b[p] = static_cast<char>(b[p] == '\x80' ? '\x7f' : '\x80');
            for (uint32_t offset_a = 0; offset_a < 4; ++offset_a) {
                for (uint32_t offset_b = 0; offset_b < 4; ++offset_b) {
                    SCOPED_TRACE(testing::Message() << "n " << n << ", differing at " << p << ", at +"
                                                    << offset_a << " and +" << offset_b);
                    uint32_t pa = g.alloc(offset_a + n, 0);
                    uint32_t pb = g.alloc(offset_b + n, 0xFF);
                    g.machine.write(pa + offset_a, a.substr(0, n));
                    g.machine.write(pb + offset_b, b.substr(0, n));
                    EXPECT_EQ(static_cast<int32_t>(g.call("memcmp", pa + offset_a, pb + offset_b, n)),
                              expected_memcmp(a, b, n));
                }
            }
        }
        EXPECT_TRUE(g.canaries_intact());
    }
}

// Blocks and strings that end where memory does, at each place within a
// word: neither routine reads past them (a strcmp word is read only when
// both strings go on into it).
TEST(Compare, NothingIsReadPastTheEndOfEitherOperand)
{
    for (uint32_t n = 0; n < 72; ++n) {
        const std::string a = pattern(n);
        for (int last : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "memcmp of " << n << " bytes, the "
                                            << (last ? "second" : "first") << " at the end");
            Guest g;
            std::string b = a;
            if (n)
                b[n - 1] ^= 1;
            const uint32_t end = guest::scratch_end - n;
            g.machine.write(end, last ? b : a);
            uint32_t other = g.bytes(std::vector<uint8_t>(last ? a.begin() : b.begin(), last ? a.end() : b.end()));
            int32_t got = static_cast<int32_t>(last ? g.call("memcmp", other, end, n) : g.call("memcmp", end, other, n));
            EXPECT_EQ(got, expected_memcmp(a, b, n));
        }
    }
    for (uint32_t length = 0; length < 12; ++length) {
        const std::string s = pattern(length);
        // The other string: the same, the same and longer, or ending earlier,
        // at the same place within its word.
        for (const std::string& t : {s, s + "tail", s.substr(0, length / 2)}) {
            for (int last : {0, 1}) {
                SCOPED_TRACE(testing::Message() << "strcmp of \"" << guest::escape(s) << "\" at the end and \""
                                                << guest::escape(t) << "\", the " << (last ? "second" : "first")
                                                << " at the end");
                Guest g;
                const uint32_t at_end = guest::scratch_end - (length + 1);
                g.machine.write(at_end, s + '\0');
                uint32_t block = g.alloc(static_cast<uint32_t>(t.size()) + 8, 0);
                uint32_t other = block + (at_end & 3);
                g.machine.write(other, t + '\0');
                int32_t got = static_cast<int32_t>(last ? g.call("strcmp", other, at_end) : g.call("strcmp", at_end, other));
                EXPECT_EQ(got, last ? expected_strcmp(t, s) : expected_strcmp(s, t));
            }
        }
    }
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
