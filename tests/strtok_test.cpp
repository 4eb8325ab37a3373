#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/guest.h"

namespace {

using namespace std::string_literals;
using guest::Guest;

constexpr int none = -1;

struct Step {
    std::string delimiters;
    int token;          // offset of the returned address in the buffer, or none
    std::string after;  // the string's bytes after the call
};

struct Sequence {
    std::string text;
    std::vector<Step> steps;  // the first passes the buffer, the rest null
};

// Bytes after the terminator that a walk past it would change or return.
const std::string tail = "\0 ,;t"s;

TEST(Strtok, Sequences)
{
    const Sequence sequences[] = {
        {"a,b", {{",", 0, "a\0b"s}, {",", 2, "a\0b"s}, {",", none, "a\0b"s}, {",", none, "a\0b"s}}},
        {",a", {{",", 1, "\0a"s}, {",", none, "\0a"s}}},
        {"a,", {{",", 0, "a\0"s}, {",", none, "a\0"s}}},
        {"a,,", {{",", 0, "a\0,"s}, {",", none, "a\0\0"s}}},
        {"ab,,cd", {{",", 0, "ab\0,cd"s}, {",", 4, "ab\0\0cd"s}, {",", none, "ab\0\0cd"s}}},
        {",", {{",", none, "\0"s}, {",", none, "\0"s}}},
        {",,,", {{",", none, "\0\0\0"s}}},
        {"", {{",", none, ""s}, {",", none, ""s}}},
        {"  a  b  ",
         {{" ", 2, "\0\0a\0 b  "s},
          {" ", 5, "\0\0a\0\0b\0 "s},
          {" ", none, "\0\0a\0\0b\0\0"s},
          {" ", none, "\0\0a\0\0b\0\0"s}}},
        {"a;b,c", {{";,", 0, "a\0b,c"s}, {";,", 2, "a\0b\0c"s}, {",;", 4, "a\0b\0c"s}, {";,", none, "a\0b\0c"s}}},
        // The set may change from call to call.
        {"a,b;c d", {{",", 0, "a\0b;c d"s}, {" ", 2, "a\0b;c\0d"s}, {";", 6, "a\0b;c\0d"s}}},
        {"ab;cd", {{",", 0, "ab;cd"s}, {",", none, "ab;cd"s}}},
        // An empty set: the rest of the string is one token.
        {"a,b c", {{"", 0, "a,b c"s}, {"", none, "a,b c"s}}},
        {"a,b c", {{",", 0, "a\0b c"s}, {"", 2, "a\0b c"s}, {",", none, "a\0b c"s}}},
        {"\xff\x80,\x80", {{"\x80", 0, "\xff\0,\x80"s}, {"\x80", 2, "\xff\0,\0"s}, {"\x80", none, "\xff\0,\0"s}}},
    };
    for (const auto& seq : sequences) {
        SCOPED_TRACE(guest::cat({"\"", guest::escape(seq.text), "\""}));
        Guest g;
        const uint32_t size = static_cast<uint32_t>(seq.text.size() + tail.size());
        const uint32_t buf = g.alloc(size);
        g.machine.write(buf, seq.text + tail);
        for (size_t i = 0; i < seq.steps.size(); ++i) {
            const auto& step = seq.steps[i];
            SCOPED_TRACE(testing::Message() << "call " << i + 1 << ", set \"" << guest::escape(step.delimiters)
                                            << "\"");
            uint32_t set = g.str(step.delimiters);
            uint32_t got = g.call("strtok", i == 0 ? buf : 0, set);
            EXPECT_EQ(got == 0 ? none : static_cast<int>(got - buf), step.token);
            EXPECT_EQ(guest::escape(g.read(buf, size)), guest::escape(step.after + tail));
        }
        EXPECT_TRUE(g.canaries_intact());
    }
}

TEST(Strtok, NullBeforeAnyStringAnswersNullAndWritesNothing)
{
    Guest g;
    uint32_t set = g.str(",");
    auto before = g.snapshot();
    EXPECT_EQ(g.call("strtok", 0, set), 0u);
    EXPECT_TRUE(g.changed_since(before).empty());
}

// A new string replaces the saved position; the old one is left as it was.
TEST(Strtok, ANewStringInTheMiddleOfAnotherStartsOver)
{
    Guest g;
    uint32_t set = g.str(",");
    uint32_t first = g.str("a,b,c");
    uint32_t second = g.str("x,y");
    EXPECT_EQ(g.call("strtok", first, set), first);
    EXPECT_EQ(g.call("strtok", second, set), second);
    EXPECT_EQ(g.call("strtok", 0, set), second + 2);
    EXPECT_EQ(g.call("strtok", 0, set), 0u);
    EXPECT_EQ(g.read(first, 6), "a\0b,c\0"s);
    EXPECT_EQ(g.read(second, 4), "x\0y\0"s);

    // Going back to the first one continues where it is told to.
    EXPECT_EQ(g.call("strtok", first + 2, set), first + 2);
    EXPECT_EQ(g.call("strtok", 0, set), first + 4);
    EXPECT_EQ(g.call("strtok", 0, set), 0u);
    EXPECT_EQ(g.read(first, 6), "a\0b\0c\0"s);
}

}  // namespace
