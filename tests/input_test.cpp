/*
 * Calls the guest program's console input routines and stream placeholders one at a time and
 * checks what each returns, which kernel calls it makes and which guest bytes it changes. A test
 * builds a Guest, queues keys on its kernel, calls a routine by symbol name, then looks at the
 * recorded calls or compares memory with a snapshot. The snapshot has to follow the setup of
 * strings and buffers, or the setup itself would count as a change. The getc tests share one rule:
 * a stream is the console exactly when it equals the pointer stored in stdin at that moment. Table
 * tests build a new Guest for each row, so call counts and queued keys start afresh.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/guest.h"

namespace {

using namespace std::string_literals;
using guest::Guest;

// The symbol's address is that of a 4-byte variable, so one more read is needed to get the stream
// pointer a program would pass to getc.
uint32_t stdin_value(const Guest& g)
{
    return g.machine.read32(g.machine.address_of("stdin"));
}

// One row: the raw answer queued in the kernel and the value expected back. For example 0x7FFFFF41
// keeps 0x41, and 0xFFFFFFFF gives 0xFF, not a sign-extended -1.
struct Key {
    uint32_t kernel;  // EAX from call 12
    uint32_t read;    // what the routine returns
};

// Only the low 8 bits of the kernel's answer count, as 0-255.
const Key keys[] = {{'a', 'a'},        {0x100, 0},      {0xABCD0A, 10}, {0, 0},
                    {0xFF, 0xFF},      {0x80, 0x80},    {0xFFFFFFFF, 0xFF},
                    {0x7FFFFF41, 0x41}};

TEST(Input, GetcharMakesOneKernelCallAndKeepsTheLowByte)
{
    for (auto [kernel, read] : keys) {
        SCOPED_TRACE(testing::Message() << "key 0x" << std::hex << kernel);
        Guest g;
        // The second key is a decoy: a routine that asked twice would find 'z' waiting, and the
        // call count below would be 2.
        g.kernel.queue_keys({kernel, 'z'});
        EXPECT_EQ(g.call("getchar"), read);
        ASSERT_EQ(g.calls().size(), 1u);
        EXPECT_EQ(g.calls()[0].number, elfrun::SYS_GETCHAR);
    }
}

TEST(Input, GetcOfStdinMakesOneKernelCallAndKeepsTheLowByte)
{
    for (auto [kernel, read] : keys) {
        SCOPED_TRACE(testing::Message() << "key 0x" << std::hex << kernel);
        Guest g;
        g.kernel.queue_keys({kernel, 'z'});
        EXPECT_EQ(g.call("getc", stdin_value(g)), read);
        ASSERT_EQ(g.calls().size(), 1u);
        EXPECT_EQ(g.calls()[0].number, elfrun::SYS_GETCHAR);
    }
}

TEST(Input, GetcOfAnyOtherStreamAnswersZeroWithoutAKernelCall)
{
    Guest g;
    const uint32_t in = stdin_value(g);
    const uint32_t other = g.alloc(16, 0);
    g.kernel.queue_keys({'k'});
    // The near misses around the real pointer show that the whole address must match: pointing
    // into the record, just before it or just past it is not enough.
    for (uint32_t stream : {0u, other, in + 1, in - 1, in + 16, 0xFFFFFFFFu}) {
        SCOPED_TRACE(testing::Message() << "getc(0x" << std::hex << stream << ")");
        EXPECT_EQ(g.call("getc", stream), 0u);
        EXPECT_TRUE(g.calls().empty());
    }
    // The queued key is still there for stdin itself.
    EXPECT_EQ(g.call("getc", in), uint32_t{'k'});
}

// Three keys are queued and three getc calls should succeed. Since a refused call takes no key,
// the letters must arrive in the order q, r, s, whichever stream is the console.
TEST(Input, GetcFollowsTheCurrentValueOfStdin)
{
    Guest g;
    const uint32_t stdin_slot = g.machine.address_of("stdin");
    const uint32_t internal = g.machine.address_of("_internal_stdin");
    const uint32_t other = g.alloc(16, 0);
    g.kernel.queue_keys({'q', 'r', 's'});

    // Only the variable is redirected. The internal record stays where it was but no longer counts
    // as stdin, so its address is refused.
    g.machine.write32(stdin_slot, other);
    EXPECT_EQ(g.call("getc", internal), 0u);
    EXPECT_TRUE(g.calls().empty());
    EXPECT_EQ(g.call("getc", other), uint32_t{'q'});
    EXPECT_EQ(g.calls().size(), 1u);

    // A null stdin makes the null stream the console.
    g.machine.write32(stdin_slot, 0);
    EXPECT_EQ(g.call("getc", 0), uint32_t{'r'});
    EXPECT_EQ(g.call("getc", other), 0u);
    EXPECT_EQ(g.calls().size(), 2u);

    // Putting the first pointer back makes the internal record the console again, so nothing was
    // latched by the earlier calls.
    g.machine.write32(stdin_slot, internal);
    EXPECT_EQ(g.call("getc", internal), uint32_t{'s'});
    EXPECT_EQ(g.calls().size(), 3u);
}

TEST(Input, StdinStartsAtTheInternalRecordOfSixteenZeroBytes)
{
    Guest g;
    const auto* internal = g.machine.image().find("_internal_stdin");
    const auto* in = g.machine.image().find("stdin");
    ASSERT_NE(internal, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(internal->size, 16u);
    EXPECT_EQ(in->size, 4u);
    // The variable's initial content is compared with the record's address; a symbol's value is an
    // address here, not the data stored there.
    EXPECT_EQ(stdin_value(g), internal->value);
    EXPECT_EQ(g.read(internal->value, 16), std::string(16, '\0'));
    // The variable has to be writable because a program may point stdin at another stream.
    EXPECT_TRUE(g.machine.accessible(in->value, 4, elfrun::Access::write));

    // The record lies in the zero-filled part of the writable segment.
    bool in_zero_fill = false;
    // In a loadable segment the bytes from filesz up to memsz have no data in the file and start
    // as zero. The whole record must fit in that range, from its first byte to its sixteenth.
    for (const auto& ph : g.machine.image().loadable())
        if ((ph.flags & elfrun::PF_W) && internal->value >= ph.vaddr + ph.filesz &&
            internal->value + 16 <= ph.vaddr + ph.memsz)
            in_zero_fill = true;
    EXPECT_TRUE(in_zero_fill) << std::hex << internal->value;
}

TEST(Input, GetsSTrimsTheLineInPlaceAndTouchesNothingElse)
{
    struct Case {
        std::string line;
        uint32_t n;
        std::vector<uint32_t> changed;  // offsets that become 0
    };
    // The zero goes to the first newline among the first n - 1 bytes, or else to offset n - 1.
    // With "abcdef" and n 4, offsets 0 to 2 hold no newline, so offset 3 is cleared. With n 0
    // there is no room for a terminator and nothing is stored.
    const Case cases[] = {
        {"ab\ncd"s, 8, {2}},
        {"abcdef"s, 4, {3}},
        {"a\0\nb"s, 4, {2}},          // a 0 byte does not stop the search
        {"a\nb\nc"s, 8, {1}},         // only the first newline
        {"\nabc"s, 8, {0}},
        {"abcd\n"s, 3, {2}},          // a newline beyond n - 1 is not seen
        {"xy\n"s, 2, {1}},
        {"xyz"s, 1, {0}},
        {"\n"s, 1, {0}},
        {"xyz"s, 0, {}},
        {"\n\n"s, 0, {}},
        {"ab\ncd"s, 0xFFFFFFFF, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "\"" << guest::escape(c.line) << "\" n " << c.n);
        Guest g;
        g.kernel.queue_keys({'k'});
        // Passed as a byte vector because a line may contain 0 bytes, which a C string would cut
        // short.
        uint32_t s = g.bytes(std::vector<uint8_t>(c.line.begin(), c.line.end()));
        auto before = g.snapshot();
        EXPECT_EQ(g.call("gets_s", s, c.n), s);

        std::string expected = c.line;
        std::vector<uint32_t> addresses;
        for (uint32_t i : c.changed) {
            expected[i] = 0;
            addresses.push_back(s + i);
        }
        EXPECT_EQ(guest::escape(g.read(s, static_cast<uint32_t>(c.line.size()))), guest::escape(expected));
        // Each listed offset holds a nonzero byte beforehand, so storing 0 there is a visible
        // change; any further address in the result is a stray write.
        EXPECT_EQ(g.changed_since(before), addresses);
        EXPECT_TRUE(g.calls().empty());
    }
}

TEST(Input, StreamPlaceholdersAnswerFixedValuesAndReachNothing)
{
    struct Case {
        const char* routine;
        std::vector<uint32_t> args;
        std::optional<uint32_t> result;  // none for void routines
    };
    // 1, 2 and 3 are unmapped: reading or writing through them faults.
    const Case cases[] = {
        {"fputc", {'x', 3}, 'x'},
        {"fputc", {0x12345678, 3}, 0x12345678},
        {"fputc", {0xFFFFFFFF, 0}, 0xFFFFFFFF},
        {"fputc", {0x141, 3}, 0x141},
        {"fopen", {1, 2}, 0},
        {"fclose", {3}, 0},
        {"feof", {3}, 0},
        {"ferror", {3}, 0},
        {"clearerr", {3}, std::nullopt},
        {"perror", {1}, std::nullopt},
        {"gets", {1}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.routine << "(0x" << std::hex << c.args[0] << ", ...)");
        Guest g;
        g.kernel.queue_keys({'k'});
        auto before = g.snapshot();
        // Called by address with an argument vector, since the number of arguments differs from
        // row to row.
        uint32_t result = guest::returned(g.machine.call(g.machine.address_of(c.routine), c.args), g.machine);
        // A void routine leaves no defined result, so for those rows just the kernel calls and
        // memory are checked.
        if (c.result) {
            EXPECT_EQ(result, *c.result);
        }
        EXPECT_TRUE(g.calls().empty());
        EXPECT_TRUE(g.changed_since(before).empty());
    }
}

// Unlike gets_s, gets leaves a line where it is.
TEST(Input, GetsHandsBackItsBufferUntouched)
{
    Guest g;
    g.kernel.queue_keys({'k'});
    // With two newlines in the buffer, any trimming would show up as a changed byte.
    uint32_t s = g.str("ab\ncd\n");
    auto before = g.snapshot();
    EXPECT_EQ(g.call("gets", s), s);
    EXPECT_TRUE(g.changed_since(before).empty());
    EXPECT_TRUE(g.calls().empty());
}

// The table above passes unmapped pointers; here the arguments are real. A placeholder that did
// use its stream or message would not fault, so the snapshot, the call list and the console text
// must reveal it.
TEST(Input, StreamPlaceholdersLeaveTheStandardStreamsAlone)
{
    Guest g;
    const uint32_t in = stdin_value(g);
    const uint32_t message = g.str("message");
    auto before = g.snapshot();
    EXPECT_EQ(g.call("fputc", 'x', in), uint32_t{'x'});
    EXPECT_EQ(g.call("fclose", in), 0u);
    EXPECT_EQ(g.call("feof", in), 0u);
    EXPECT_EQ(g.call("ferror", in), 0u);
    g.call("clearerr", in);
    g.call("perror", message);
    EXPECT_EQ(g.call("fopen", message, message), 0u);
    EXPECT_TRUE(g.changed_since(before).empty());
    EXPECT_TRUE(g.calls().empty());
    EXPECT_EQ(g.console(), "");
}

}  // namespace
