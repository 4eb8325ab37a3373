/*
 * Checks the guest's _ctype table in two ways: its 128 entries against the host's classification
 * of the same codes, and its place in memory against the image's segments and the machine's access
 * rights. Both tests find the table through the image's symbol, and a missing symbol ends the test
 * before its address is used.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdint>

#include "support/guest.h"

namespace {

using guest::Guest;

// The class bits of the table, in the order of <ctype.h>'s CT_ names.
constexpr uint8_t upper = 0x01, lower = 0x02, digit = 0x04, control = 0x08, punct = 0x10,
                  space = 0x20, hex = 0x40;

// Expected entries come from the host's own classification, not a copy.
uint8_t host_classes(int c)
{
    // Classes combine: 'A' is upper and hex, 0x01 | 0x40 = 0x41, and a tab is control and space,
    // 0x08 | 0x20 = 0x28.
    return (std::isupper(c) ? upper : 0) | (std::islower(c) ? lower : 0) |
           (std::isdigit(c) ? digit : 0) | (std::iscntrl(c) ? control : 0) |
           (std::ispunct(c) ? punct : 0) | (std::isspace(c) ? space : 0) |
           (std::isxdigit(c) ? hex : 0);
}

TEST(Ctype, TableMatchesTheCLocaleClasses)
{
    // The host's functions follow the current locale, and in another one the expected entries
    // could differ.
    ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
    Guest g;
    const auto* table = g.machine.image().find("_ctype");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->size, 128u);
    const auto bytes = g.machine.read(table->value, 128);
    for (int c = 0; c < 128; ++c) {
        SCOPED_TRACE(testing::Message() << "code " << c);
        EXPECT_EQ(bytes[c], host_classes(c));
        EXPECT_EQ(bytes[c] & 0x80, 0);
    }
}

TEST(Ctype, TableLiesInAReadOnlySegment)
{
    Guest g;
    const auto* table = g.machine.image().find("_ctype");
    ASSERT_NE(table, nullptr);
    bool read_only = false;
    // The whole table has to lie within the bytes a segment takes from the file.
    for (const auto& ph : g.machine.image().loadable())
        if (table->value >= ph.vaddr && table->value + 128 <= ph.vaddr + ph.filesz)
            read_only = (ph.flags & elfrun::PF_R) && !(ph.flags & elfrun::PF_W);
    EXPECT_TRUE(read_only) << std::hex << table->value;
    EXPECT_TRUE(g.machine.accessible(table->value, 128, elfrun::Access::read));
    EXPECT_FALSE(g.machine.accessible(table->value, 1, elfrun::Access::write));
    EXPECT_FALSE(g.machine.accessible(table->value + 127, 1, elfrun::Access::write));
}

}  // namespace
