// The processor's world as bytes, checked field by field without an
// emulator: the descriptors, the page tables' rights, the entry stub.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "elfrun/decoder.h"
#include "elfrun/x86.h"

namespace {

using namespace elfrun;
using namespace elfrun::x86;

// A segment descriptor's fields, as the processor reads them.
struct Fields {
    uint32_t base, limit;  // limit in bytes, granularity applied
    unsigned type, dpl;
    bool present, code_or_data, big, granular;
};

Fields fields(uint64_t d)
{
    Fields f{};
    // The base is split: its low 24 bits sit at bits 16 to 39, its top 8 at bits 56 to 63.
    f.base = static_cast<uint32_t>(((d >> 16) & 0xFFFFFF) | ((d >> 56) << 24));
    // The 20-bit limit is split as well, into bits 0 to 15 and 48 to 51.
    uint32_t raw = static_cast<uint32_t>((d & 0xFFFF) | (((d >> 48) & 0xF) << 16));
    f.granular = (d >> 55) & 1;
    // With granularity set the limit counts 4 KiB units and its low 12 bits read as ones, so a raw
    // 0xFFFFF becomes 0xFFFFFFFF.
    f.limit = f.granular ? (raw << 12) | 0xFFF : raw;
    f.type = (d >> 40) & 0xF;
    f.code_or_data = (d >> 44) & 1;
    f.dpl = (d >> 45) & 3;
    f.present = (d >> 47) & 1;
    f.big = (d >> 54) & 1;
    return f;
}

TEST(Gdt, FlatSegmentsForEachRingAndSelector)
{
    const auto table = gdt();
    EXPECT_EQ(table[0], 0u) << "the null descriptor";
    struct Case {
        uint16_t selector;
        unsigned type;  // accessed bit set: the processor never writes the table
        unsigned dpl;
    };
    // The loop below adds ring 3 data selectors from 0x23 (index 4) to 0x1FB (index 63). A step of
    // 8 moves one descriptor on and keeps the low three bits.
    std::vector<Case> cases = {{kernel_cs, 0xB, 0}, {kernel_ds, 0x3, 0}, {user_cs, 0xB, 3}};
    for (uint16_t s = 0x23; s <= 0x1FB; s += 8)
        cases.push_back({s, 0x3, 3});
    // Three named selectors and 60 from the loop make 63, so no descriptor but the null one goes
    // unchecked.
    EXPECT_EQ(cases.size(), gdt_entries - 1);
    for (const auto& c : cases) {
        SCOPED_TRACE("selector " + std::to_string(c.selector));
        // The low three bits of a selector are not part of the index: 0x23 >> 3 is entry 4.
        const Fields f = fields(table[c.selector >> 3]);
        EXPECT_EQ(f.base, 0u);
        EXPECT_EQ(f.limit, 0xFFFFFFFFu);
        EXPECT_EQ(f.type, c.type);  // 0xB: code, readable; 0x3: data, writable
        EXPECT_EQ(f.dpl, c.dpl);
        EXPECT_EQ(c.selector & 3, c.dpl) << "the selector asks for the descriptor's ring";
        EXPECT_TRUE(f.present);
        EXPECT_TRUE(f.code_or_data);
        EXPECT_TRUE(f.big);
    }
}

TEST(Gdt, StackSelectorsAreTheRingThreeDataDescriptors)
{
    const auto table = gdt();
    for (uint32_t s = 0; s < 0x10000; ++s) {
        // Low bits equal to 3 mean ring 3 and the global table, not a local one. The bounds test
        // must come before the lookups: 0x1FB gives index 63, but 0x203 gives 64, past the end.
        // Comparing the type keeps out user_cs, which is ring 3 but code.
        const bool ring3_data = (s & 7) == 3 && (s >> 3) < gdt_entries && (s >> 3) != 0 &&
                                fields(table[s >> 3]).dpl == 3 && fields(table[s >> 3]).type == 0x3;
        EXPECT_EQ(is_stack_selector(s), ring3_data) << "selector " << s;
    }
}

constexpr uint32_t text = 0x08048000, data = 0x0804C000;

// Regions are half-open, so text covers two pages and text + 2 * page is already outside. The
// cases below probe both sides of such edges.
std::vector<Region> program()
{
    return {{text, text + 2 * page, can_read | can_exec},
            {data, data + page, can_read | can_write},
            {0x10000000, 0x10001000, 0},  // a segment without rights
            {stack_top - stack_size, stack_top, can_read | can_write}};
}

TEST(PageTables, ProgramPagesCarryTheirRegionsRights)
{
    const auto regions = program();
    const PageTables pt = page_tables(regions);
    // Accessed and dirty are set beforehand, so the processor has no need to write them into the
    // tables itself.
    const uint64_t fixed = pte_present | pte_accessed | pte_dirty;
    struct Case {
        uint32_t linear;
        uint64_t entry;  // 0: absent
    } cases[] = {
        {text, text | fixed | pte_user},
        {text + page + 0xFFF, (text + page) | fixed | pte_user},
        {text + 2 * page, 0},
        {text - 1, 0},
        {data + 0x10, data | fixed | pte_user | pte_writable},
        {0x10000000, 0},  // no rights, no page
        {stack_top - stack_size, (stack_top - stack_size) | fixed | pte_user | pte_writable},
        {stack_top - 4, (stack_top - page) | fixed | pte_user | pte_writable},
        {stack_top, 0},
        {stack_guard, 0},
        {0, 0},
        {scratch_base, 0},
    };
    // An address inside a page gives that page's entry: 0x08049FFF must yield the one for
    // 0x08049000.
    for (const auto& c : cases)
        EXPECT_EQ(pt.entry(c.linear), c.entry) << std::hex << "at 0x" << c.linear;
}

TEST(PageTables, KernelMemoryIsTheProcessorsAlone)
{
    const auto regions = program();
    const PageTables pt = page_tables(regions);
    // The counter is 64 bits wide because a 32-bit one would wrap to 0 after the last page and
    // never end the loop. Each entry must hold p itself, so this memory is mapped to its own
    // address.
    for (uint64_t p = page_table_root; p < 0x100000000; p += page) {
        const uint64_t e = pt.entry(static_cast<uint32_t>(p));
        EXPECT_EQ(e, p | pte_present | pte_writable | pte_accessed | pte_dirty) << std::hex << p;
        EXPECT_FALSE(e & pte_user) << std::hex << p;
    }
    // The return page is the program's only to enter ring 3, never
    // writable; its entry is where return_pte says, to be taken back.
    const uint64_t ret = pt.entry(return_page);
    EXPECT_EQ(ret, return_page | pte_present | pte_user | pte_accessed | pte_dirty);
    // The first four pages of the tables are directories, so a page's own entry can only lie after
    // them.
    ASSERT_GE(pt.return_pte, page_tables_base + 4 * page);
    // return_pte is a byte address and words holds 8-byte entries, hence the division: an offset
    // of 0x4008 is word 2049. The assertion also guards the index on the next line.
    ASSERT_LT((pt.return_pte - page_tables_base) / 8, pt.words.size());
    EXPECT_EQ(pt.words[(pt.return_pte - page_tables_base) / 8], ret);
}

// Under --break kernel-readable the kernel's pages, and only they, are
// ring 3's as well; the program's keep their own rights.
TEST(PageTables, KernelReadableOpensTheKernelsPagesAlone)
{
    const auto regions = program();
    const PageTables plain = page_tables(regions), broken = page_tables(regions, true);
    // Equal sizes show that the option changes rights without adding tables.
    ASSERT_EQ(plain.words.size(), broken.words.size());
    for (uint64_t p = page_table_root; p < 0x100000000; p += page)
        EXPECT_EQ(broken.entry(static_cast<uint32_t>(p)), plain.entry(static_cast<uint32_t>(p)) | pte_user)
            << std::hex << p;
    for (uint32_t linear : {text, data, stack_top - page, return_page})
        EXPECT_EQ(broken.entry(linear), plain.entry(linear)) << std::hex << linear;
}

TEST(PageTables, EveryTableSitsAboveTheAddressSpace)
{
    const auto regions = program();
    const PageTables pt = page_tables(regions);
    for (uint64_t r : pt.root) {
        EXPECT_EQ(r & 0xFFF, pte_present) << "a PAE root entry has no rights bits";
        // Clearing the low 12 bits leaves the address of the directory the root entry points to.
        EXPECT_GE(r & ~uint64_t{0xFFF}, page_tables_base);
    }
    // The four directories fill the first 2048 words. Each present entry in them must point past
    // all four, to a page table.
    for (uint64_t i = 0; i < 4 * 512; ++i) {
        if (pt.words[i] & pte_present) {
            EXPECT_GE(pt.words[i] & ~uint64_t{0xFFF}, page_tables_base + 4 * page) << i;
        }
    }
    // Directories for the program's three 2 MiB blocks and the kernel's one.
    EXPECT_EQ(pt.words.size(), (4 + 3) * 512u);
}

TEST(EntryStub, DecodesToTheWayIntoRingThree)
{
    const auto stub = entry_stub(0x2B);
    // The order matters: CR4 and CR3 must be ready before CR0 turns paging on. The last five
    // pushes build the frame that iretd pops in reverse: stack selector, stack pointer, flags,
    // code selector and, last, the address to go to.
    const std::vector<std::string> want = {
        "mov eax, cr4",
        "and eax, 0xfffff9ff",
        "or eax, 0x20",
        "mov cr4, eax",
        "mov eax, 0xffffd000",
        "mov cr3, eax",
        "mov eax, cr0",
        "or eax, 0x8000000c",
        "mov cr0, eax",
        "mov ax, 0x2b",
        "mov ds, eax",
        "mov es, eax",
        "xor eax, eax",
        "mov fs, eax",
        "mov gs, eax",
        "push 0x2b",
        "push 0xbffffff0",
        "push 2",
        "push 0x1b",
        "push 0xffffc800",
        "iretd",
    };
    // Comparing the whole list also catches an instruction added, dropped or moved.
    EXPECT_EQ(disassemble_all(stub, stub_address), want);
}

TEST(EntryStub, LoadsTheStackSelectorItIsGiven)
{
    // These are the first and last of the ring 3 data selectors in the table.
    for (uint16_t ss : {uint16_t{0x23}, uint16_t{0x1FB}}) {
        const auto lines = disassemble_all(entry_stub(ss), stub_address);
        char mov[32], push[32];
        std::snprintf(mov, sizeof mov, "mov ax, 0x%x", ss);
        std::snprintf(push, sizeof push, "push 0x%x", ss);
        // The search matches whole lines, so the selector must appear exactly as printed, in
        // lower-case hex without padding.
        EXPECT_NE(std::find(lines.begin(), lines.end(), mov), lines.end()) << mov;
        EXPECT_NE(std::find(lines.begin(), lines.end(), push), lines.end()) << push;
    }
}

// Under --break wrong-ds only the selector loaded into DS and ES changes.
TEST(EntryStub, AnotherDataSelectorChangesOnlyTheDataSegments)
{
    const auto plain = disassemble_all(entry_stub(0x23), stub_address);
    const auto wrong = disassemble_all(entry_stub(0x23, 0x2B), stub_address);
    // Stops here on a mismatch, since the loop indexes both lists by the length of the first.
    ASSERT_EQ(plain.size(), wrong.size());
    for (size_t i = 0; i < plain.size(); ++i)
        EXPECT_EQ(wrong[i], plain[i] == "mov ax, 0x23" ? "mov ax, 0x2b" : plain[i]) << i;
    // Naming the stack selector as the data selector must give the same bytes as leaving the
    // second argument out.
    EXPECT_EQ(entry_stub(0x23, 0x23), entry_stub(0x23));
}

}  // namespace
