// The formatter and its wrappers, run inside the built image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/guest.h"

namespace {

using guest::escape;
using guest::Guest;

// Turns a signed value into the 32-bit slot a guest call sees, so u(-42) is 0xFFFFFFD6. The 64-bit
// parameter takes negative numbers and the whole unsigned range alike. The host check also uses it
// to compare snprintf's int result with an unsigned count.
constexpr uint32_t u(int64_t v) { return static_cast<uint32_t>(v); }
constexpr uint32_t int_min = 0x80000000u;
constexpr uint32_t int_max = 0x7FFFFFFFu;
// Marks destination bytes that have not been written. None of the texts stored by the tests
// contains 0xEE, so a byte with another value was stored by the routine. Keep it out of the
// generator's character sets, or a stored byte could pass for an untouched one.
constexpr uint8_t fill = 0xEE;

// One argument slot: a number, or the address of a string placed in scratch.
struct Arg {
    uint32_t value = 0;
    // When this is set, place ignores value and puts the address of the copied string in the slot.
    // An empty string is therefore not a null address: str("") points to a terminator, while
    // num(0) is the null that prints "(null)".
    std::optional<std::string> text;
};

Arg num(uint32_t v) { return {v, std::nullopt}; }
Arg str(std::string text) { return {0, std::move(text)}; }

// The slots in scratch memory, consecutive; returns the first one's address.
uint32_t place(Guest& g, const std::vector<Arg>& args)
{
    std::vector<uint8_t> raw;
    for (const Arg& a : args) {
        // The strings go into the guest while the slots are still collected on the host. The slots
        // are written afterwards as one block, so no string can land between two of them.
        uint32_t v = a.text ? g.str(*a.text) : a.value;
        // Lowest byte first, the order an i386 guest reads: 0x12345678 becomes 78 56 34 12.
        for (int i = 0; i < 4; ++i)
            raw.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    return g.bytes(raw);
}

// Skips the common prefix and describes both sides at the byte where it ends. If one string is a
// prefix of the other, the shorter side reads "end": "ab" against "abc" gives byte 2, got end,
// want 'c'.
std::string first_difference(const std::string& got, const std::string& want)
{
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    auto at = [](const std::string& t, size_t k) {
        return k < t.size() ? guest::cat({"'", escape(t.substr(k, 1)), "'"}) : std::string("end");
    };
    return "first difference at byte " + std::to_string(i) + ": got " + at(got, i) + ", want " +
           at(want, i);
}

// Host snprintf with the same slots: numbers as unsigned, strings as
// pointers. At most three slots.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <class... T>
int host_snprintf(char* s, size_t n, const char* format, std::span<const Arg> rest, T... done)
{
    // Each recursive call has moved one slot from the span to the typed pack. Once the span is
    // empty, the pack holds the real variadic arguments, with numbers as uint32_t and strings as
    // const char*.
    if (rest.empty())
        return std::snprintf(s, n, format, done...);
    // The span's length is known only at run time, so without this compile-time bound the template
    // would instantiate itself with ever longer packs. With three arguments placed and a slot
    // still left, control falls through to the throw.
    if constexpr (sizeof...(T) < 3) {
        const Arg& a = rest.front();
        // A null string address is a number slot and would reach the host's %s as an unsigned. The
        // "(null)" rows are therefore not marked iso and never come here.
        if (a.text)
            return host_snprintf(s, n, format, rest.subspan(1), done..., a.text->c_str());
        return host_snprintf(s, n, format, rest.subspan(1), done..., a.value);
    }
    throw std::logic_error("too many slots for the host check");
}
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// The table: what vsnprintf stores and returns.

struct Row {
    std::string format;
    std::vector<Arg> args;
    // The capacity handed to the guest unchanged, even where it is far larger than the buffer the
    // test can allocate.
    uint32_t n;
    std::string stored;  // s before its terminator; nothing at all when n is 0
    // The full return value, not the stored length: "abcdef" with n 4 stores "abc" and counts 6.
    // It is a 32-bit unsigned sum, so rows with huge widths expect the wrapped result.
    uint32_t count;
    bool iso = false;    // ISO C snprintf gives the same: checked on the host
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a row as its escaped
// format and capacity. It has to stay in Row's namespace to be found.
void PrintTo(const Row& row, std::ostream* os)
{
    *os << "\"" << escape(row.format) << "\" n=" << row.n;
}

// One row does truncate at this size: "%100d" stores 63 blanks, the capacity less the terminator,
// and still counts 100.
constexpr uint32_t big = 64;  // "large n" for rows that do not truncate
constexpr bool iso = true;

std::string blanks(size_t k) { return std::string(k, ' '); }

// Together the rows fix a strict order inside a specification: '-', then '0', then the width, then
// one length modifier, then the letter. A character out of order counts as an unknown letter,
// which ends the specification without output and leaves the rest as text. In "%0-5d" the '-'
// comes too late, so "5d" is printed and no slot is read.
const std::vector<Row>& rows()
{
    // Built on first use, so it does not depend on the order in which namespace-scope objects are
    // initialized. For the wrapping rows the expectations are sums modulo 2^32: width 4294967301
    // acts as 5, and "%4294967295d%2d" counts 4294967295 + 2, which is 1.
    static const std::vector<Row> table = {
        // The worked examples.
        {"%5d", {num(42)}, big, "   42", 5, iso},
        {"%-5d]", {num(42)}, big, "42   ]", 6, iso},
        {"%05d", {num(u(-42))}, big, "-0042", 5, iso},
        {"%5d", {num(u(-42))}, big, "  -42", 5, iso},
        {"%-05d]", {num(u(-42))}, big, "-42  ]", 6, iso},
        {"%X", {num(0xAB)}, big, "AB", 2, iso},
        {"%x", {num(0xAB)}, big, "ab", 2, iso},
        {"%o", {num(8)}, big, "10", 2, iso},
        {"%u", {num(u(-1))}, big, "4294967295", 10, iso},
        {"%05s", {str("ab")}, big, "   ab", 5},
        {"%0-5d", {num(42)}, big, "5d", 2},
        {"%--5d", {num(42)}, big, "5d", 2},
        {"%--%d", {num(42)}, big, "42", 2},
        {"%00d", {num(42)}, big, "42", 2, iso},
        {"%00005d", {num(42)}, big, "00042", 5, iso},
        {"%-%", {}, big, "%", 1},
        {"%5%", {}, big, "", 0},
        {"%0%", {}, big, "", 0},
        {"%ld", {num(42)}, big, "42", 2},
        {"%y", {}, big, "", 0},

        // Nothing that ends a specification early reads a slot: the next
        // conversion prints the first one.
        {"%y|%d", {num(111), num(222)}, big, "|111", 4},
        {"%%|%d", {num(111), num(222)}, big, "%|111", 5, iso},
        {"%-%|%d", {num(111), num(222)}, big, "%|111", 5},
        {"%5%|%d", {num(111), num(222)}, big, "|111", 4},
        {"%0%|%d", {num(111), num(222)}, big, "|111", 4},
        {"%0-5d|%d", {num(111), num(222)}, big, "5d|111", 6},
        {"%--5d|%d", {num(111), num(222)}, big, "5d|111", 6},
        {"%5-d|%d", {num(111), num(222)}, big, "d|111", 5},
        {"%-0-d|%d", {num(111), num(222)}, big, "d|111", 5},
        {"%+d|%d", {num(111), num(222)}, big, "d|111", 5},
        {"% d|%d", {num(111), num(222)}, big, "d|111", 5},
        {"%#x|%d", {num(111), num(222)}, big, "x|111", 5},
        {"%.3d|%d", {num(111), num(222)}, big, "3d|111", 6},
        {"%*d|%d", {num(111), num(222)}, big, "d|111", 5},
        // ... and leaves no flag or width behind.
        {"%-%%3d|", {num(7)}, big, "%  7|", 5},
        {"%-7y%3d|", {num(7)}, big, "  7|", 4},
        {"%5abc", {}, big, "bc", 2},
        {"%--d", {}, big, "d", 1},

        // Length modifiers change nothing; a second one is a letter.
        {"%hd", {num(42)}, big, "42", 2},
        {"%Fd", {num(u(-42))}, big, "-42", 3},
        {"%lx", {num(0xAB)}, big, "ab", 2},
        {"%hX", {num(0xAB)}, big, "AB", 2},
        {"%05ld", {num(u(-42))}, big, "-0042", 5},
        {"%-4lu|", {num(7)}, big, "7   |", 5},
        {"%3ls", {str("ab")}, big, " ab", 3},
        {"%lc", {num('z')}, big, "z", 1},
        {"%lld|%d", {num(111), num(222)}, big, "d|111", 5},
        {"%hh|%d", {num(111), num(222)}, big, "|111", 4},
        {"%l5d|%d", {num(111), num(222)}, big, "d|111", 5},
        {"%l%|%d", {num(111), num(222)}, big, "|111", 4},

        // Numbers.
        {"%d", {num(0)}, big, "0", 1, iso},
        {"%x", {num(0)}, big, "0", 1, iso},
        {"%o", {num(0)}, big, "0", 1, iso},
        {"%p", {num(0x1F)}, big, "1f", 2},
        {"%n", {num(0x1F)}, big, "1f", 2},
        {"%i", {num(u(-1))}, big, "-1", 2, iso},
        {"%d", {num(int_min)}, big, "-2147483648", 11, iso},
        {"%i", {num(int_min)}, big, "-2147483648", 11, iso},
        {"%012d", {num(int_min)}, big, "-02147483648", 12, iso},
        {"%-12d|", {num(int_min)}, big, "-2147483648 |", 13, iso},
        {"%u", {num(int_min)}, big, "2147483648", 10, iso},
        {"%d", {num(int_max)}, big, "2147483647", 10, iso},
        {"%x", {num(0xFFFFFFFF)}, big, "ffffffff", 8, iso},
        {"%X", {num(0xDEADBEEF)}, big, "DEADBEEF", 8, iso},
        {"%o", {num(0xFFFFFFFF)}, big, "37777777777", 11, iso},
        {"%08X", {num(0xBEEF)}, big, "0000BEEF", 8, iso},
        {"%-6o|", {num(8)}, big, "10    |", 7, iso},
        {"%10x", {num(0xAB)}, big, blanks(8) + "ab", 10, iso},
        {"%010d", {num(u(-42))}, big, "-000000042", 10, iso},
        {"%12d", {num(42)}, big, blanks(10) + "42", 12, iso},
        {"%1d", {num(12345)}, big, "12345", 5, iso},
        {"%d:%u:%x", {num(1), num(2), num(0x3C)}, big, "1:2:3c", 6, iso},

        // Widths are unsigned 32-bit and wrap.
        {"%4294967301d", {num(42)}, big, "   42", 5},
        {"%4294967296d|", {num(42)}, big, "42|", 3},
        {"%-4294967300d|", {num(42)}, big, "42  |", 5},

        // Characters: the low byte of the slot; a 0 is padded as one
        // character but not stored.
        {"%c", {num('A')}, big, "A", 1, iso},
        {"%c", {num(0x1241)}, big, "A", 1},
        {"%c", {num(0xE9)}, big, "\xe9", 1, iso},
        {"%3c", {num('x')}, big, "  x", 3, iso},
        {"%-3c|", {num('x')}, big, "x  |", 4, iso},
        {"%05c", {num('x')}, big, "    x", 5},
        {"%c|", {num(0)}, big, "|", 1},
        {"%5c", {num(0)}, big, "    ", 4},
        {"%-5c|", {num(0)}, big, "    |", 5},

        // Strings; a null address prints "(null)", padded like any string.
        {"%s", {str("hello")}, big, "hello", 5, iso},
        {"%3s", {str("")}, big, "   ", 3, iso},
        {"%2s", {str("hello")}, big, "hello", 5, iso},
        {"%-7s|", {str("hi")}, big, "hi     |", 8, iso},
        {"%s", {str("\xc3\xa9t\xff")}, big, "\xc3\xa9t\xff", 4, iso},
        {"%s", {num(0)}, big, "(null)", 6},
        {"%8s|", {num(0)}, big, "  (null)|", 9},
        {"%-8s|", {num(0)}, big, "(null)  |", 9},
        {"%08s", {num(0)}, big, "  (null)", 8},
        {"%3s", {num(0)}, big, "(null)", 6},
        {"%s|%d", {num(0), num(5)}, big, "(null)|5", 8},
        {"%s", {num(0)}, 4, "(nu", 6},

        // Bytes of 128 and more: text as they are, letters unknown.
        {"\x80\xff" "a%d", {num(7)}, big, "\x80\xff" "a7", 4, iso},
        {"%\x80|%d", {num(111)}, big, "|111", 4},
        {"%5\xff|%d", {num(111)}, big, "|111", 4},
        {"%l\xe9|%d", {num(111)}, big, "|111", 4},

        // A format that ends inside a specification.
        {"abc%", {}, big, "abc", 3},
        {"%0", {}, big, "", 0},
        {"x%-", {}, big, "x", 1},
        {"%-5", {}, big, "", 0},
        {"%12", {}, big, "", 0},
        {"%l", {}, big, "", 0},
        {"%5h", {}, big, "", 0},
        {"", {}, big, "", 0, iso},

        // Truncation, at the byte where it happens.
        {"abc", {}, 4, "abc", 3, iso},
        {"abcd", {}, 4, "abc", 4, iso},
        {"abcdef", {}, 4, "abc", 6, iso},
        {"%5d", {num(42)}, 3, "  ", 5, iso},
        {"%5d", {num(42)}, 5, "   4", 5, iso},
        {"%-5d]", {num(42)}, 4, "42 ", 6, iso},
        {"%-12d|", {num(42)}, 6, "42   ", 13, iso},
        {"%05d", {num(u(-42))}, 2, "-", 5, iso},
        {"%05d", {num(u(-42))}, 3, "-0", 5, iso},
        {"%5d", {num(u(-42))}, 4, "  -", 5, iso},
        {"%s", {str("hello")}, 3, "he", 5, iso},
        {"ab%dcd", {num(12345)}, 5, "ab12", 9, iso},
        {"%c%c%c", {num('x'), num('y'), num('z')}, 3, "xy", 3, iso},
        {"%100d", {num(7)}, big, blanks(63), 100, iso},
        {"hello", {}, 2, "h", 5, iso},
        {"hello", {}, 1, "", 5, iso},
        {"%12d", {num(42)}, 1, "", 12, iso},
        {"hello", {}, 0, "", 5, iso},
        {"%12d", {num(42)}, 0, "", 12, iso},
        {"", {}, 0, "", 0, iso},
        {"", {}, 1, "", 0, iso},

        // The count wraps past 2^32; storing still stops at s + n - 1.
        {"%4294967295d", {num(7)}, 8, blanks(7), 0xFFFFFFFF},
        {"%4294967295d%2d", {num(1), num(7)}, 16, blanks(15), 1},
        {"%4294967295dabc", {num(1)}, 16, blanks(15), 2},
        {"%4294967295d%4294967295d", {num(1), num(2)}, 16, blanks(15), 0xFFFFFFFE},

        // A capacity that reaches past the top of the address space.
        {"abc", {}, 0xFFFFFFFF, "abc", 3},
        {"a%5d|", {num(42)}, 0xFFFFFFFF, "a   42|", 7},
    };
    return table;
}

// Holds no state of its own. Each row becomes a separate test with a new Guest, so a row cannot
// see memory left by another.
class FormatTable : public ::testing::TestWithParam<Row> {};

TEST_P(FormatTable, Vsnprintf)
{
    const Row& row = GetParam();
    SCOPED_TRACE("format \"" + escape(row.format) + "\", n = " + std::to_string(row.n));
    Guest g;
    uint32_t format = g.str(row.format);
    uint32_t arg = place(g, row.args);
    // The buffer is at least 8 bytes, so capacities 0 and 1 still have filled bytes behind them,
    // and at most 1024, since a capacity such as 0xFFFFFFFF cannot be allocated. Only the
    // allocation is clamped; the call gets row.n itself.
    uint32_t s = g.alloc(std::clamp<uint32_t>(row.n, 8, 1024), fill);
    // Taken after the format, slots and buffer are in place, so the later comparison shows what
    // the call changed and not the test's own preparation.
    auto before = g.snapshot();

    uint32_t count = g.call("vsnprintf", s, row.n, format, arg);

    EXPECT_EQ(count, row.count);
    // With n 0 nothing changes; otherwise only [s, s + stored length].
    uint32_t allowed = row.n ? static_cast<uint32_t>(row.stored.size()) + 1 : 0;
    if (row.n) {
        // The terminator is part of the expected bytes, so a missing one fails here like a wrong
        // character.
        std::string want = row.stored + '\0';
        std::string got = g.read(s, allowed);
        EXPECT_EQ(escape(got), escape(want)) << first_difference(got, want);
    }
    auto changed = g.changed_since(before);
    // The test a < s comes first because a - s is unsigned and would wrap for an address below the
    // buffer. With n 0 nothing is allowed and any changed address counts as stray. For "abc" with
    // n 4, s + 3 may change and s + 4 may not.
    auto stray = std::find_if(changed.begin(), changed.end(),
                              [&](uint32_t a) { return a < s || a - s >= allowed; });
    // The offset is computed in 64 bits so that a write below the buffer is reported as a negative
    // distance.
    if (stray != changed.end())
        ADD_FAILURE() << "wrote outside [s, s + " << allowed << "): at s + " << int64_t{*stray} - s
                      << " (" << changed.size() << " bytes changed in all)";

    // This part checks the table, not the guest: a row that claims ISO behaviour must agree with
    // the host's own snprintf.
    if (row.iso) {
        // At least one element, so data() points to real storage for n 0. The filling holds no
        // terminator; for a nonzero n snprintf writes one itself, which is what makes reading the
        // array as a C string valid below.
        std::vector<char> host(std::max<uint32_t>(row.n, 1), '\x7f');
        int r = host_snprintf(host.data(), row.n, row.format.c_str(), row.args);
        EXPECT_EQ(u(r), row.count) << "host snprintf disagrees with the table";
        if (row.n) {
            EXPECT_EQ(escape(host.data()), escape(row.stored))
                << "host snprintf disagrees with the table";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FormatTable, ::testing::ValuesIn(rows()));

// ---------------------------------------------------------------------------
// Generated formats: the capacity changes only how much is stored.

class Generator {
public:
    // The format and its slots belong together and are replaced by each call of next, so both must
    // be copied into the guest before the next case is generated.
    std::string format;
    std::vector<Arg> args;

    // Gives 0 to k - 1, and k must not be 0. A plain remainder is used because the engine's
    // numbers are fixed by the C++ standard, while those of the library's distributions may differ
    // between implementations.
    uint32_t below(size_t k) { return static_cast<uint32_t>(rng_() % k); }

    void next()
    {
        format.clear();
        args.clear();
        // A format has one to eight pieces. Of ten draws, three give plain text, four a valid
        // conversion and three a specification from the invalid list.
        for (uint32_t k = 1 + below(8); k; --k) {
            switch (below(10)) {
            case 0: case 1: case 2: text(); break;
            case 3: case 4: case 5: case 6: valid(); break;
            default: invalid(); break;
            }
        }
        static const char* const unfinished[] = {"%", "%0", "%-", "%-5", "%12", "%l", "%05h"};
        // About one format in six ends inside a specification. The fragment must come last, as
        // anything appended after it would be read as its continuation: "%-5" followed by "X" is a
        // complete conversion.
        if (below(6) == 0)
            format += unfinished[below(std::size(unfinished))];
        // A spare slot, so that a conversion reading one too many still
        // finds a number.
        args.push_back(num(number()));
    }

private:
    // The constant seed gives the same formats in every run, so the case number in a failure
    // message can be found again. An extra draw anywhere, including the test's own use of below,
    // changes the cases that follow.
    std::mt19937 rng_{20240611};

    // N counts the literal's terminating zero, so N - 1 keeps it from being picked: "lhF" has N 4
    // and draws from 0 to 2.
    template <size_t N>
    char one_of(const char (&chars)[N]) { return chars[below(N - 1)]; }

    uint32_t number()
    {
        static const uint32_t picks[] = {0, 1, 42, u(-1), u(-42), int_min, int_max, 0xAB, 10, 8};
        // Two draws in three take a value from the list, the third is an arbitrary 32-bit number.
        return below(3) ? picks[below(std::size(picks))] : static_cast<uint32_t>(rng_());
    }

    // The characters include digits, '-' and '.', which look like parts of a specification when
    // they follow one, and bytes of 128 and more. There is no '%', so this never starts a
    // conversion.
    void text()
    {
        for (uint32_t k = 1 + below(5); k; --k)
            format += one_of("abcXYZ 09.-\n\t\x80\xe9\xff");
    }

    // Adds the parts in the one order the formatter accepts and pushes exactly one slot for the
    // conversion, which keeps args in step with the format.
    void valid()
    {
        format += '%';
        if (below(3) == 0)
            format += '-';
        if (below(3) == 0)
            format += '0';
        // The first digit is never 0, which would be taken as a flag. The widest result is 199
        // characters, so eight pieces give at most 1592 and stay well inside the property test's
        // 4096 bytes.
        switch (below(7)) {
        case 0: case 1: break;
        case 2: case 3: format += one_of("123456789"); break;
        case 4: format += one_of("123456789"); format += one_of("0123456789"); break;
        case 5: format += "1"; format += one_of("0123456789"); format += one_of("0123456789"); break;
        default: format += "429496729"; format += one_of("6789"); break;  // wraps to 0..3
        }
        if (below(4) == 0)
            format += one_of("lhF");
        char letter = one_of("diuoxXpncs");
        format += letter;
        if (letter == 's') {
            static const char* const texts[] = {"", "x", "hello", "\xc3\xa9", "a b c"};
            // One more than the number of texts, so the last value stands for the null address.
            uint32_t pick = below(std::size(texts) + 1);
            args.push_back(pick < std::size(texts) ? str(texts[pick]) : num(0));
        } else if (letter == 'c') {
            // Here 0 is padded but not stored, and 0x141 checks that only the low byte, 'A', is
            // used.
            static const uint32_t chars[] = {0, 'A', 0xE9, 0x141, ' '};
            args.push_back(num(chars[below(std::size(chars))]));
        } else {
            args.push_back(num(number()));
        }
    }

    void invalid()
    {
        // These push no slot because the formatter reads none for them; a later valid conversion
        // still finds its own argument.
        static const char* const specs[] = {"%y",  "%+d",  "% d",  "%#x",   "%.3d", "%*d",
                                            "%--d", "%5-d", "%0-5d", "%lld", "%l5d", "%5%",
                                            "%0%", "%\x80", "%hh",  "%-0-d", "%Q",   "%%",
                                            "%-%", "%12.4s"};
        format += specs[below(std::size(specs))];
    }
};

// There is no table of expected texts here. The guest's own output with ample room is the
// reference, and runs with smaller capacities must return the same count and store a prefix of it.
// One Guest and one buffer serve every case.
TEST(FormatProperty, CapacityOnlyCutsTheText)
{
    constexpr uint32_t room = 4096;
    constexpr int cases = 300;
    Guest g;
    uint32_t s = g.alloc(room, fill);
    const std::vector<uint8_t> blank(room, fill);
    Generator gen;

    for (int i = 0; i < cases; ++i) {
        gen.next();
        const std::string where = "case " + std::to_string(i) + ", format \"" +
                                  escape(gen.format) + "\"";
        uint32_t format = g.str(gen.format);
        uint32_t arg = place(g, gen.args);
        auto call = [&](uint32_t n) -> std::optional<uint32_t> {
            // Refilled before each run, so bytes stored by an earlier run cannot pass for output
            // of this one.
            g.machine.write(s, blank);
            // The way the run ended comes back as a value, so a fault can be reported with its
            // case and capacity. The empty result then tells the caller to give up.
            const auto ended = g.run("vsnprintf", s, n, format, arg);
            if (const elfrun::Fault* f = elfrun::fault_of(ended)) {
                ADD_FAILURE() << where << ", n = " << n << ": " << elfrun::report(*f, g.machine.image());
                return std::nullopt;
            }
            return guest::returned(ended, g.machine);
        };

        auto full_count = call(room);
        if (!full_count)
            return;
        const std::string full = g.cstr(s);
        // A larger count would mean that the reference itself was cut or filled the buffer, and
        // the comparisons below would prove nothing.
        ASSERT_LT(*full_count, room - 1) << where;
        // With room to spare everything is stored.
        ASSERT_EQ(full.size(), *full_count) << where << ": stored \"" << escape(full) << "\"";

        // The buffer is blank in this snapshot and is made blank again before the comparison at
        // the end of the case. What then differs was written outside the buffer.
        g.machine.write(s, blank);
        auto before = g.snapshot();
        const uint32_t len = *full_count;
        // These are the edges: nothing, only a terminator, one character, a random cut, one
        // character too few and an exact fit. For a text of 5 characters, capacity 5 keeps 4 and
        // capacity 6 keeps all.
        for (uint32_t n : {0u, 1u, 2u, 1 + gen.below(len + 1), len, len + 1}) {
            auto count = call(n);
            if (!count)
                return;
            EXPECT_EQ(*count, len) << where << ", n = " << n << ": count depends on capacity";
            // Capacity 0 is handled apart because n - 1 would wrap to the largest value and claim
            // the whole text.
            uint32_t kept = n ? std::min(len, n - 1) : 0;
            std::string got = g.read(s, room);
            std::string want = n ? full.substr(0, kept) + '\0' : std::string();
            if (got.compare(0, want.size(), want) != 0)
                ADD_FAILURE() << where << ", n = " << n << ": not a prefix of the full text; "
                              << first_difference(got.substr(0, want.size()), want);
            // Starts behind the terminator, or at the first byte when n is 0, and expects only
            // filling up to the end of the buffer.
            auto past = got.find_first_not_of(static_cast<char>(fill), want.size());
            if (past != std::string::npos)
                ADD_FAILURE() << where << ", n = " << n << ": byte " << past << " written, after "
                              << want.size() << " stored";
        }
        g.machine.write(s, blank);
        auto changed = g.changed_since(before);
        if (!changed.empty() || !g.canaries_intact())
            ADD_FAILURE() << where << ": wrote outside the buffer, first at 0x" << std::hex
                          << (changed.empty() ? 0 : changed.front());
        // Checked after all capacities, so one bad case reports each of them and the remaining
        // cases are not run.
        if (::testing::Test::HasFailure())
            return;
    }
}

// ---------------------------------------------------------------------------
// The wrappers: capacity 256, slots from the stack or from a list.

// A format giving `length` characters ("x", blanks, "7|") from the slot 7.
struct Line {
    std::string format, text;
};

// Works for 0 and for lengths from 3 up, since length - 3 is unsigned. For 255 the format is
// "x%253d|": one 'x', 252 blanks, the 7 and the bar add up to 255.
Line line_of(uint32_t length)
{
    if (length == 0)
        return {"", ""};
    return {guest::cat({"x%", std::to_string(length - 2), "d|"}),
            guest::cat({"x", blanks(length - 3), "7|"})};
}

// The repeating alphabet makes a lost or shifted character visible, which a run of one letter
// would hide.
std::string letters(size_t k)
{
    std::string t;
    for (size_t i = 0; i < k; ++i)
        t += static_cast<char>('a' + i % 26);
    return t;
}

TEST(FormatPrintf, OneWriteOfWhatFits)
{
    for (uint32_t length : {0u, 255u, 256u, 300u}) {
        SCOPED_TRACE(guest::cat({"output of ", std::to_string(length), " characters"}));
        Guest g;
        Line line = line_of(length);
        uint32_t format = g.str(line.format);
        auto before = g.snapshot();

        EXPECT_EQ(g.call("printf", format, 7), length);

        // The array holds 256 bytes and one goes to the terminator. The return value above is
        // still the full length, so 300 characters count as 300 while 255 are sent.
        uint32_t sent = std::min(length, 255u);
        // One write is expected even for empty output, where it carries 0 bytes.
        ASSERT_EQ(g.calls().size(), 1u);
        const elfrun::KernelCall& write = g.calls()[0];
        EXPECT_EQ(write.number, elfrun::SYS_WRITE);
        EXPECT_EQ(write.ecx, sent);
        EXPECT_EQ(escape(write.data), escape(line.text.substr(0, sent)));
        // The array is in printf's frame: nothing else is written.
        EXPECT_GE(write.eax, elfrun::stack_top - elfrun::stack_size);
        // Added in 64 bits so that an address near the top cannot wrap and pass. All 256 bytes
        // must lie below the stack's top.
        EXPECT_LE(uint64_t{write.eax} + 256, uint64_t{elfrun::stack_top});
        EXPECT_TRUE(g.changed_since(before).empty());
    }
}

TEST(FormatPrintf, TakesItsSlotsFromTheStack)
{
    Guest g;
    EXPECT_EQ(g.call("printf", g.str("SS=%X\n"), 0x23), 6u);
    // The fields give 2, 5, 4, 1 and 8 characters; four blanks and the newline bring the count to
    // 25.
    EXPECT_EQ(g.call("printf", g.str("%d %5s %-4x %c %08X\n"), u(-7), g.str("ab"), 0xAB, 'Q',
                     0xBEEF),
              25u);
    ASSERT_EQ(g.calls().size(), 2u);
    EXPECT_EQ(escape(g.calls()[0].data), escape("SS=23\n"));
    EXPECT_EQ(escape(g.calls()[1].data), escape("-7    ab ab   Q 0000BEEF\n"));
}

// sprintf and vsprintf assume 256 bytes: a longer result keeps 255
// characters and the terminator, whatever the real buffer holds.
TEST(FormatSprintf, StoresAtMost255AndTheTerminator)
{
    struct Case {
        std::string format, text;
    };
    const Case cases[] = {
        {"%s=%d", "x=12"},
        {"%s=%d:" + letters(251), "x=12:" + letters(251)},  // 256: one too many
        {"%s=%d:" + letters(250), "x=12:" + letters(250)},  // 255: fits
        {"%s=%d:" + letters(295), "x=12:" + letters(295)},  // 300
    };
    for (const char* routine : {"sprintf", "vsprintf"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(routine) + " of " + std::to_string(c.text.size()) +
                         " characters");
            Guest g;
            uint32_t format = g.str(c.format);
            uint32_t x = g.str("x");
            uint32_t slots = g.slots({x, 12});
            // Larger than the longest text, 300 characters and a terminator, so storing past the
            // 255th character shows up as changed bytes inside this allocation.
            uint32_t s = g.alloc(320, fill);
            auto before = g.snapshot();

            // sprintf takes its slots as arguments of the call itself, vsprintf takes the address
            // of a list holding the same two.
            uint32_t count = std::string_view(routine) == "sprintf"
                                 ? g.call(routine, s, format, x, 12)
                                 : g.call(routine, s, format, slots);

            EXPECT_EQ(count, c.text.size());
            std::string want = c.text.substr(0, 255) + '\0';
            std::string got = g.read(s, static_cast<uint32_t>(want.size()));
            EXPECT_EQ(escape(got), escape(want)) << first_difference(got, want);
            auto changed = g.changed_since(before);
            // The first and last entries are used as the lowest and highest changed address, which
            // relies on the list being in ascending order. The last offset allowed is 255, where
            // the terminator of a cut text lands.
            if (!changed.empty()) {
                EXPECT_GE(changed.front(), s) << "wrote before the buffer";
                EXPECT_LT(changed.back() - s, want.size()) << "wrote past the terminator";
            }
        }
    }
}

// fprintf counts and discards: no kernel call, nothing stored, and the
// stream (here a bogus address) is never read.
TEST(FormatFprintf, CountsAndSendsNothing)
{
    struct Case {
        std::string format;
        uint32_t count;
    };
    // With the slots 42 and "ab" the second format gives "42-ab", 5 characters. The third shows
    // that the count is not limited to the 256 bytes the other wrappers work with.
    const Case cases[] = {{"", 0}, {"%d-%s", 5}, {"%300d", 300}};
    Guest g;
    for (const Case& c : cases) {
        SCOPED_TRACE("format \"" + c.format + "\"");
        uint32_t format = g.str(c.format);
        uint32_t ab = g.str("ab");
        auto before = g.snapshot();
        EXPECT_EQ(g.call("fprintf", 1, format, 42, ab), c.count);
        EXPECT_TRUE(g.changed_since(before).empty());
    }
    EXPECT_TRUE(g.calls().empty());
}

}  // namespace
