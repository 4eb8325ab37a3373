// The processor's world as bytes: the machine's layout of the address space,
// the descriptor table, the page tables and the ring-0 stub that enters
// ring 3. Nothing here runs anything; the engine writes these bytes where
// the layout says.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "helpers.h"

namespace elfrun {

// Where the machine puts what the image does not bring.
inline constexpr uint32_t stack_top = 0xC0000000;
inline constexpr uint32_t stack_size = 0x100000;
// Unmapped, and no segment may lie in it: a program that runs off the
// bottom of its stack faults here instead of writing over its own memory.
inline constexpr uint32_t stack_guard_size = 0x100000;
inline constexpr uint32_t stack_guard = stack_top - stack_size - stack_guard_size;
inline constexpr uint32_t scratch_base = 0x40000000;
// The kernel's memory, the last 2 MiB of the address space, from
// kernel_memory to the end: what a kernel of one page table of its own
// needs. The program may not touch any of it, and no segment may lie in it.
// Its last pages hold the return page, the page tables, then the kernel
// page; the rest holds nothing.
inline constexpr uint32_t kernel_memory = 0xFFE00000;
inline constexpr uint32_t kernel_base = 0xFFFFF000;  // GDT, entry stub

// Whether ss names one of the machine's ring-3 data descriptors, the
// selectors a program's stack may use: 0x23, 0x2b, ... 0x1fb.
bool is_stack_selector(uint32_t ss);

namespace x86 {

// The kernel's memory, none of which the program may touch: the return
// page, the root of the page tables and a page kept free, and the kernel
// page with the GDT and the ring-0 stub that enters ring 3.
//
// Every call returns to an address on the return page, which holds no
// memory: the processor takes a page fault fetching there, which ends the
// call. The stub enters ring 3 there too, while the page is still the
// program's, and the emulator misses the memory instead.
inline constexpr uint32_t return_page = 0xFFFFC000;
inline constexpr uint32_t return_address = 0xFFFFC800;
inline constexpr uint32_t page_table_root = return_page + 0x1000;
inline constexpr uint32_t gdt_entries = 64;
inline constexpr uint32_t gdt_address = kernel_base;
inline constexpr uint32_t stub_address = kernel_base + 0x800;
static_assert(return_page >= kernel_memory && (return_address & ~(page - 1)) == return_page);
static_assert(kernel_base == return_page + 0x3000);

inline constexpr uint16_t kernel_cs = 0x08, kernel_ds = 0x10, user_cs = 0x1B;
inline constexpr uint32_t first_user_data = 4;  // GDT index of the first ring-3 data descriptor

inline constexpr uint32_t eflags_df = 1u << 10;

// The GDT: a null descriptor, flat ring-0 code and data, flat ring-3 code,
// then flat ring-3 data for every other entry. Descriptors carry their
// accessed bit already, so the processor never writes to the table.
std::array<uint64_t, gdt_entries> gdt();

// What a memory region of the program allows, as bits.
inline constexpr int can_read = 1, can_write = 2, can_exec = 4;

struct Region {
    uint32_t start, end;  // end exclusive, page-aligned
    int rights;           // can_* bits
};

// Paging (PAE) maps each page of the program to itself with the rights of
// its region, and the kernel's pages for the processor alone. Every other
// page is absent, so that any access the program may not make takes a page
// fault at its own instruction, with the registers as they were before it.
// The directories and tables lie in physical memory above 4 GiB, where no
// address reaches; the four top entries are on the root page. The entries
// come with their accessed and dirty bits set, so the processor never
// writes them. The return page is the program's until it has entered ring
// 3; then its entry, at return_pte, is cleared.
inline constexpr uint64_t page_tables_base = 0x100000000;
inline constexpr uint64_t pte_present = 1, pte_writable = 2, pte_user = 4, pte_accessed = 0x20,
                          pte_dirty = 0x40;

struct PageTables {
    std::array<uint64_t, 4> root;  // at page_table_root
    // From page_tables_base: four pages of directories, then the tables.
    std::vector<uint64_t> words;
    uint64_t return_pte;           // the physical address of the return page's entry

    // The entry that maps `linear`, as the processor finds it; 0 if absent.
    uint64_t entry(uint32_t linear) const;
};

// With kernel_readable, the kernel's pages are the program's too, which a
// kernel must never allow (elfrun --break kernel-readable).
PageTables page_tables(std::span<const Region> regions, bool kernel_readable = false);

// The ring-0 code that puts the processor in the program's world: x87 and
// SSE instructions made to fault (CR0.EM and TS set, CR4.OSFXSR clear),
// paging on, data segments loaded with ds (fs and gs null), then iretd into
// ring 3 at the return address with the stack segment ss and the stack just
// below stack_top. A kernel loads DS and ES with the stack's selector, so ds
// is ss unless a wrong one is asked for (elfrun --break wrong-ds).
std::vector<uint8_t> entry_stub(uint16_t ss, uint16_t ds);
inline std::vector<uint8_t> entry_stub(uint16_t ss) { return entry_stub(ss, ss); }

}  // namespace x86
}  // namespace elfrun
