#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/guest.h"

namespace {

using namespace std::string_literals;
using guest::Guest;

constexpr uint8_t fill = 0xEE;  // no case below writes this byte

using guest::pattern;

TEST(String, StrlenAgreesWithTheHost)
{
    const std::string cases[] = {""s, "a"s, "abc"s, "abcd"s, "abcde"s, "ab\0cd"s, "\x80\xff\x01"s,
                                 pattern(4099)};
    for (const auto& text : cases) {
        for (uint32_t offset = 0; offset < 4; ++offset) {
            SCOPED_TRACE(guest::cat({"\"", guest::escape(text.substr(0, 16)), "\" at +",
                                     std::to_string(offset)}));
            Guest g;
            uint32_t block = g.alloc(offset + static_cast<uint32_t>(text.size()) + 1, 'z');
            g.machine.write(block + offset, text + '\0');
            EXPECT_EQ(g.call("strlen", block + offset), std::strlen(text.c_str()));
        }
    }
}

// strlen reads whole aligned words. At every start within a word and every
// terminator position in the first words: 0 bytes just before the string in
// its first word and after the terminator, and bytes of 0x80 and over, which
// a quick test for a 0 in a word mistakes for one.
TEST(String, StrlenAtEveryStartAndTerminatorPositionInAWord)
{
    const std::string bodies[] = {"abcdefghijklm"s, "\x80\x81\xff\xfe\x80\x81\xff\xfe\x80\x81\xff\xfe\x80"s,
                                  "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"s};
    Guest g;
    for (const auto& body : bodies) {
        for (uint32_t offset = 0; offset < 4; ++offset) {
            for (uint32_t length = 0; length <= body.size(); ++length) {
                SCOPED_TRACE(testing::Message() << "\"" << guest::escape(body.substr(0, length)) << "\" at +"
                                                << offset);
                uint32_t block = g.alloc(offset + length + 8, 0);
                g.machine.write(block + offset, body.substr(0, length) + "\0\x01\x01\0"s);
                EXPECT_EQ(g.call("strlen", block + offset), length);
            }
        }
    }
}

// A string that ends where memory does, with its terminator at each place
// in the last word and the start at each place in its word: strlen reads
// nothing past the word that holds the terminator.
TEST(String, StrlenReadsNothingPastTheWordOfItsTerminator)
{
    for (uint32_t after = 0; after < 4; ++after) {
        for (uint32_t length = 0; length < 40; ++length) {
            SCOPED_TRACE(testing::Message() << length << " bytes, " << after << " after the terminator");
            Guest g;
            const std::string bytes = pattern(length) + '\0' + std::string(after, 'z');
            const uint32_t s = guest::scratch_end - static_cast<uint32_t>(bytes.size());
            g.machine.write(s, bytes);
            EXPECT_EQ(g.call("strlen", s), length);
        }
    }
    // Without a terminator the string runs off the end of memory.
    Guest g;
    g.machine.write(guest::scratch_end - 4, "abcd");
    const auto ended = g.run("strlen", guest::scratch_end - 4);
    const elfrun::Fault* f = elfrun::fault_of(ended);
    ASSERT_TRUE(f) << "strlen returned";
    EXPECT_EQ(f->kind, elfrun::FaultKind::unmapped);
    EXPECT_EQ(f->address, guest::scratch_end);
}

enum class Op { strcpy, strcat, memcpy, memset };

struct Case {
    Op op;
    std::string dst;  // string already at the destination (strcat)
    std::string src;  // source bytes; strings get a terminator after them
    uint32_t n;       // memcpy, memset
    uint32_t c;       // memset
    uint32_t dst_off, src_off;
};

const char* name(Op op)
{
    switch (op) {
    case Op::strcpy: return "strcpy";
    case Op::strcat: return "strcat";
    case Op::memcpy: return "memcpy";
    case Op::memset: return "memset";
    }
    return "";
}

// Where the contract is the ISO one: the host's routine on a host copy of the
// same layout gives the expected bytes; the written range is known up front.
TEST(String, CopyAndFillAgreeWithTheHostAndWriteOnlyTheirRange)
{
    const Case cases[] = {
        {Op::strcpy, "", "", 0, 0, 0, 0},
        {Op::strcpy, "", "a", 0, 0, 0, 0},
        {Op::strcpy, "", "abc", 0, 0, 1, 3},
        {Op::strcpy, "", "abcdefg", 0, 0, 3, 1},
        {Op::strcpy, "", "\x80\xff", 0, 0, 2, 0},
        {Op::strcpy, "", pattern(1001), 0, 0, 1, 2},
        {Op::strcat, "", "", 0, 0, 0, 0},
        {Op::strcat, "", "abc", 0, 0, 2, 0},
        {Op::strcat, "ab", "", 0, 0, 0, 0},
        {Op::strcat, "ab", "cdefg", 0, 0, 1, 3},
        {Op::strcat, "abc", "d", 0, 0, 0, 0},
        {Op::strcat, pattern(513), pattern(700), 0, 0, 3, 1},
        {Op::memcpy, "", "wxyz", 0, 0, 0, 0},
        {Op::memcpy, "", "wxyz", 0, 0, 3, 1},
        {Op::memcpy, "", "a", 1, 0, 0, 0},
        {Op::memcpy, "", "abc", 3, 0, 0, 0},
        {Op::memcpy, "", "abcd", 4, 0, 0, 0},
        {Op::memcpy, "", "abcde", 5, 0, 1, 0},
        {Op::memcpy, "", "abcdefg", 7, 0, 0, 0},
        {Op::memcpy, "", "abcdefg", 7, 0, 2, 3},
        {Op::memcpy, "", "a\0c\0e\0gh"s, 8, 0, 0, 0},
        {Op::memcpy, "", pattern(4099), 4099, 0, 1, 3},
        {Op::memcpy, "", pattern(4096), 4096, 0, 0, 0},
        {Op::memset, "", "", 0, 'x', 0, 0},
        {Op::memset, "", "", 0, 'x', 3, 0},
        {Op::memset, "", "", 1, 'x', 0, 0},
        {Op::memset, "", "", 3, 0, 1, 0},
        {Op::memset, "", "", 4, 0x141, 0, 0},
        {Op::memset, "", "", 7, 0xFFFFFFFF, 2, 0},
        {Op::memset, "", "", 9, 0x12345680, 3, 0},
        {Op::memset, "", "", 4099, 0x100, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << name(c.op) << " dst \"" << guest::escape(c.dst.substr(0, 16))
                                        << "\"+" << c.dst_off << " src \""
                                        << guest::escape(c.src.substr(0, 16)) << "\"+" << c.src_off
                                        << " n " << c.n << " c 0x" << std::hex << c.c);
        const uint32_t size = c.dst_off + static_cast<uint32_t>(c.dst.size() + c.src.size()) + c.n + 8;

        std::string host(size, static_cast<char>(fill));
        std::string host_src(c.src_off, 's');
        host_src += c.src + '\0';
        if (c.op == Op::strcat)
            std::memcpy(host.data() + c.dst_off, c.dst.c_str(), c.dst.size() + 1);
        const std::string host_before = host;
        char* hd = host.data() + c.dst_off;
        const char* hs = host_src.data() + c.src_off;
        void* host_result = nullptr;
        uint32_t written_from = c.dst_off, written = 0;
        switch (c.op) {
        case Op::strcpy:
            host_result = std::strcpy(hd, hs);
            written = static_cast<uint32_t>(c.src.size()) + 1;
            break;
        case Op::strcat:
            host_result = std::strcat(hd, hs);
            written_from += static_cast<uint32_t>(c.dst.size());
            written = static_cast<uint32_t>(c.src.size()) + 1;
            break;
        case Op::memcpy:
            host_result = std::memcpy(hd, hs, c.n);
            written = c.n;
            break;
        case Op::memset:
            host_result = std::memset(hd, static_cast<int>(c.c), c.n);
            written = c.n;
            break;
        }
        ASSERT_EQ(host_result, hd);

        Guest g;
        uint32_t dst = g.alloc(size, fill);
        uint32_t src = g.alloc(static_cast<uint32_t>(host_src.size()), 's');
        g.machine.write(src, host_src);
        if (c.op == Op::strcat)
            g.machine.write(dst + c.dst_off, c.dst + '\0');
        auto before = g.snapshot();
        uint32_t result = 0;
        switch (c.op) {
        case Op::strcpy:
        case Op::strcat:
            result = g.call(name(c.op), dst + c.dst_off, src + c.src_off);
            break;
        case Op::memcpy:
            result = g.call("memcpy", dst + c.dst_off, src + c.src_off, c.n);
            break;
        case Op::memset:
            result = g.call("memset", dst + c.dst_off, c.c, c.n);
            break;
        }
        EXPECT_EQ(result, dst + c.dst_off);
        EXPECT_EQ(guest::escape(g.read(dst, size)), guest::escape(host));
        // Of the written range, the bytes that differ now (a terminator may
        // land on the one that was there).
        std::vector<uint32_t> changed;
        for (uint32_t i = written_from; i < written_from + written; ++i)
            if (host[i] != host_before[i])
                changed.push_back(dst + i);
        EXPECT_EQ(g.changed_since(before), changed);
        EXPECT_TRUE(g.canaries_intact());
    }
}

TEST(String, StrcpyOfAnEmptyStringWritesOnlyTheTerminator)
{
    Guest g;
    uint32_t dst = g.alloc(8, 'x');
    uint32_t empty = g.str("");
    auto before = g.snapshot();
    EXPECT_EQ(g.call("strcpy", dst, empty), dst);
    EXPECT_EQ(g.changed_since(before), std::vector<uint32_t>{dst});
    EXPECT_EQ(g.read(dst, 8), "\0xxxxxxx"s);
}

TEST(String, StrcatOntoAnEmptyStringIsStrcpy)
{
    for (const auto& text : {""s, "a"s, "abcd"s, "abcdefghi"s}) {
        SCOPED_TRACE("\"" + text + "\"");
        std::string bytes[2];
        std::vector<uint32_t> changed[2];
        const char* routines[] = {"strcpy", "strcat"};
        for (int i = 0; i < 2; ++i) {
            Guest g;
            uint32_t dst = g.alloc(16, 'x');
            g.machine.write(dst, "\0"s);
            uint32_t src = g.str(text);
            auto before = g.snapshot();
            EXPECT_EQ(g.call(routines[i], dst, src), dst);
            bytes[i] = g.read(dst, 16);
            for (uint32_t a : g.changed_since(before))
                changed[i].push_back(a - dst);
        }
        EXPECT_EQ(guest::escape(bytes[1]), guest::escape(bytes[0]));
        EXPECT_EQ(changed[1], changed[0]);
    }
}

// The copy of rep movsl then rep movsb: each word read whole before it is
// stored, ascending; then the remaining bytes one at a time.
std::string words_then_bytes(std::string m, size_t d, size_t s, size_t n)
{
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        char word[4];
        for (size_t k = 0; k < 4; ++k)
            word[k] = m[s + i + k];
        for (size_t k = 0; k < 4; ++k)
            m[d + i + k] = word[k];
    }
    for (; i < n; ++i)
        m[d + i] = m[s + i];
    return m;
}

// Overlap is outside the contract of callers, but the result is documented:
// upwards, words first, so s1 = s2 + 1 does not smear one byte as a
// byte-by-byte copy would.
TEST(String, OverlappingMemcpyMovesWordsFirstThenBytes)
{
    struct Overlap {
        int shift;  // s1 - s2
        uint32_t n;
    };
    const Overlap cases[] = {{1, 3}, {1, 4}, {1, 7}, {1, 9}, {2, 10}, {3, 11}, {1, 16},
                             {4, 12}, {5, 13}, {-1, 9}, {-3, 7}};
    const std::string initial = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const uint32_t base = 8;  // s2's offset in the block
    for (auto [shift, n] : cases) {
        SCOPED_TRACE(testing::Message() << "s1 = s2 + " << shift << ", n " << n);
        const uint32_t d = base + shift;
        std::string expected = words_then_bytes(initial, d, base, n);

        Guest g;
        uint32_t block = g.alloc(static_cast<uint32_t>(initial.size()));
        g.machine.write(block, initial);
        auto before = g.snapshot();
        EXPECT_EQ(g.call("memcpy", block + d, block + base, n), block + d);
        EXPECT_EQ(g.read(block, static_cast<uint32_t>(initial.size())), expected);
        std::vector<uint32_t> differs;
        for (uint32_t i = 0; i < initial.size(); ++i)
            if (expected[i] != initial[i])
                differs.push_back(block + i);
        EXPECT_EQ(g.changed_since(before), differs);
    }
}

TEST(String, GetSSReturnsTheSelectorZeroExtended)
{
    for (uint16_t ss : {uint16_t{0x23}, uint16_t{0x2B}, uint16_t{0x33}}) {
        SCOPED_TRACE(testing::Message() << "ss 0x" << std::hex << ss);
        Guest g(elfrun::MachineOptions{.ss = ss});
        EXPECT_EQ(g.call("getSS"), uint32_t{ss});
    }
}

}  // namespace
