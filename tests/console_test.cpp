/*
 * Calls the guest's putchar, puts and fputs in an emulated machine and checks the kernel calls
 * they cause against the addresses, lengths and bytes expected. A case puts its strings in guest
 * memory, makes the call, then reads calls() for the separate writes and console() for the text
 * they add up to. The log grows from call to call, so a Guest that serves several cases has to be
 * cleared between them, while the call-order test relies on that growth.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/guest.h"

namespace {

using namespace std::string_literals;
using guest::Guest;

// A one-byte write of `byte` from the routine's own stack frame.
void expect_stack_byte(const elfrun::KernelCall& call, char byte)
{
    EXPECT_EQ(call.number, elfrun::SYS_WRITE);
    EXPECT_EQ(call.ecx, 1u);
    EXPECT_EQ(call.data, std::string(1, byte));
    EXPECT_TRUE(guest::on_stack(call.eax)) << std::hex << call.eax;
}

TEST(Console, PutcharWritesTheLowByteAndReturnsTheWholeArgument)
{
    // Only the low byte reaches the console: 0x141 writes 0x41, 'A', yet returns 0x141, and
    // 0x12345600 writes a single NUL byte.
    for (uint32_t c : {0x41u, 0x141u, 0u, 0xFFu, 0xFFFFFFFFu, 0xFFFFFF80u, 0x8000007Au, 0x12345600u}) {
        SCOPED_TRACE(testing::Message() << "putchar(0x" << std::hex << c << ")");
        Guest g;
        EXPECT_EQ(g.call("putchar", c), c);
        ASSERT_EQ(g.calls().size(), 1u);
        expect_stack_byte(g.calls()[0], static_cast<char>(c & 0xFF));
        EXPECT_EQ(g.console(), std::string(1, static_cast<char>(c & 0xFF)));
    }
}

TEST(Console, PutsWritesTheStringThenANewlineOfItsOwn)
{
    const std::string cases[] = {""s, "a"s, "testing"s, "testing\n"s, "\n"s, "\xff\x80 high"s,
                                 std::string(1000, 'q')};
    for (const auto& text : cases) {
        SCOPED_TRACE("puts(\"" + guest::escape(text) + "\")");
        Guest g;
        uint32_t s = g.str(text);
        // Taken once the string is in memory, so that a difference found later comes from puts and
        // not from the setup.
        auto before = g.snapshot();
        EXPECT_EQ(g.call("puts", s), 1u);
        // The empty string makes two writes as well, the first of them with length 0.
        ASSERT_EQ(g.calls().size(), 2u);

        const auto& body = g.calls()[0];
        EXPECT_EQ(body.number, elfrun::SYS_WRITE);
        EXPECT_EQ(body.eax, s);
        EXPECT_EQ(body.ecx, text.size());
        EXPECT_EQ(body.data, text);

        const auto& newline = g.calls()[1];
        expect_stack_byte(newline, '\n');
        // The newline is not the string's own terminator or any byte of it.
        EXPECT_FALSE(newline.eax >= s && newline.eax <= s + text.size());

        EXPECT_EQ(g.console(), text + "\n");
        EXPECT_TRUE(g.changed_since(before).empty());
    }
}

TEST(Console, FputsWritesOneNewlineAndReadsNeitherArgument)
{
    Guest g;
    uint32_t in = g.machine.read32(g.machine.address_of("stdin"));
    uint32_t abc = g.str("abc");
    // 1, 2 and 3 are unmapped: reading through them faults.
    const std::pair<uint32_t, uint32_t> cases[] = {{abc, in}, {1, 2}, {3, 0}, {0, 0}};
    for (auto [s, stream] : cases) {
        SCOPED_TRACE(testing::Message() << "fputs(0x" << std::hex << s << ", 0x" << stream << ")");
        // One Guest serves the four cases; without this the counts and the console text would pile
        // up.
        g.kernel.clear_log();
        EXPECT_EQ(g.call("fputs", s, stream), 1u);
        ASSERT_EQ(g.calls().size(), 1u);
        expect_stack_byte(g.calls()[0], '\n');
        EXPECT_FALSE(g.calls()[0].eax >= abc && g.calls()[0].eax <= abc + 3);
        EXPECT_EQ(g.console(), "\n");
    }
}

TEST(Console, WritesReachTheKernelInCallOrder)
{
    Guest g;
    uint32_t s = g.str("xy");
    g.call("putchar", 'a');
    g.call("puts", s);
    g.call("fputs", s, 0);
    g.call("putchar", 'b');
    // One write for each putchar and for fputs, two for puts: 1 + 2 + 1 + 1 = 5.
    ASSERT_EQ(g.calls().size(), 5u);
    for (const auto& call : g.calls())
        EXPECT_EQ(call.number, elfrun::SYS_WRITE);
    EXPECT_EQ(g.console(), "axy\n\nb");
}

}  // namespace
