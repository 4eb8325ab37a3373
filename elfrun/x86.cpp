#include "x86.h"

#include <initializer_list>
#include <map>

namespace elfrun {

bool is_stack_selector(uint32_t ss)
{
    uint32_t index = ss >> 3;
    return (ss & 7) == 3 && index >= x86::first_user_data && index < x86::gdt_entries;
}

namespace x86 {

namespace {

constexpr uint64_t code0 = 0x00CF9B000000FFFF, data0 = 0x00CF93000000FFFF,
                   code3 = 0x00CFFB000000FFFF, data3 = 0x00CFF3000000FFFF;

}  // namespace

std::array<uint64_t, gdt_entries> gdt()
{
    std::array<uint64_t, gdt_entries> table{0, code0, data0, code3};
    for (uint32_t i = first_user_data; i < gdt_entries; ++i)
        table[i] = data3;
    return table;
}

PageTables page_tables(std::span<const Region> regions, bool kernel_readable)
{
    std::map<uint32_t, std::vector<uint64_t>> tables;  // by 2 MiB block
    auto entry = [&](uint32_t p) -> uint64_t& {
        auto& t = tables[p >> 21];
        if (t.empty())
            t.resize(512);
        return t[(p >> 12) & 511];
    };
    for (const auto& r : regions)
        if (r.rights & can_read)
            for (uint64_t p = r.start; p < r.end; p += page)
                entry(static_cast<uint32_t>(p)) = p | pte_present | pte_user | pte_accessed | pte_dirty |
                                                  (r.rights & can_write ? pte_writable : 0);
    for (uint64_t p = page_table_root; p < 0x100000000; p += page)
        entry(static_cast<uint32_t>(p)) = p | pte_present | pte_writable | pte_accessed | pte_dirty |
                                          (kernel_readable ? pte_user : 0);
    entry(return_page) = return_page | pte_present | pte_user | pte_accessed | pte_dirty;

    PageTables pt{};
    pt.words.resize(4 * 512);
    uint64_t at = page_tables_base + 4 * page;
    for (const auto& [block, t] : tables) {
        pt.words[block] = at | pte_present | pte_writable | pte_user | pte_accessed;
        if (block == return_page >> 21)
            pt.return_pte = at + 8 * ((return_page >> 12) & 511);
        pt.words.insert(pt.words.end(), t.begin(), t.end());
        at += page;
    }
    for (uint64_t i = 0; i < 4; ++i)
        pt.root[i] = (page_tables_base + i * page) | pte_present;
    return pt;
}

uint64_t PageTables::entry(uint32_t linear) const
{
    constexpr uint64_t frame = 0x000FFFFFFFFFF000;
    auto word = [&](uint64_t physical) -> uint64_t {
        uint64_t i = (physical - page_tables_base) / 8;
        return physical >= page_tables_base && i < words.size() ? words[i] : 0;
    };
    uint64_t pdpte = root[linear >> 30];
    if (!(pdpte & pte_present))
        return 0;
    uint64_t pde = word((pdpte & frame) + 8 * ((linear >> 21) & 511));
    if (!(pde & pte_present))
        return 0;
    return word((pde & frame) + 8 * ((linear >> 12) & 511));
}

std::vector<uint8_t> entry_stub(uint16_t ss, uint16_t ds)
{
    std::vector<uint8_t> stub;
    // (Byte by byte: GCC 12 at -O3 takes an insertion of a list into the
    // growing vector for an overflow.)
    auto emit = [&](std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes)
            stub.push_back(b);
    };
    auto emit32 = [&](uint32_t v) {
        emit({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
              static_cast<uint8_t>(v >> 24)});
    };
    emit({0x0F, 0x20, 0xE0});                        // mov eax, cr4
    emit({0x25}), emit32(~0x600u);                    // and eax, ~(OSFXSR | OSXMMEXCPT)
    emit({0x83, 0xC8, 0x20});                        // or eax, PAE
    emit({0x0F, 0x22, 0xE0});                        // mov cr4, eax
    emit({0xB8}), emit32(page_table_root);           // mov eax, page table root
    emit({0x0F, 0x22, 0xD8});                        // mov cr3, eax
    emit({0x0F, 0x20, 0xC0});                        // mov eax, cr0
    emit({0x0D}), emit32(0x8000000C);                // or eax, PG | TS | EM
    emit({0x0F, 0x22, 0xC0});                        // mov cr0, eax
    emit({0x66, 0xB8, static_cast<uint8_t>(ds), static_cast<uint8_t>(ds >> 8)});  // mov ax, ds selector
    emit({0x8E, 0xD8, 0x8E, 0xC0});                  // mov ds, ax; mov es, ax
    emit({0x31, 0xC0, 0x8E, 0xE0, 0x8E, 0xE8});      // xor eax, eax; mov fs, ax; mov gs, ax
    emit({0x68}), emit32(ss);                        // push ss
    emit({0x68}), emit32(stack_top - 16);            // push esp
    emit({0x68}), emit32(0x2);                       // push eflags
    emit({0x68}), emit32(user_cs);                   // push cs
    emit({0x68}), emit32(return_address);            // push eip
    emit({0xCF});                                    // iretd
    return stub;
}

}  // namespace x86
}  // namespace elfrun
