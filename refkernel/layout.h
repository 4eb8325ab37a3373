// The program's address space, as the kernel lays it out.
#pragma once

#include <stdint.h>

namespace refkernel {

inline constexpr uint32_t page = 0x1000;

// The stack: 1 MiB below 0xC0000000, and below it 1 MiB that nothing maps,
// so that running off the bottom of the stack faults instead of writing over
// the program's own memory.
inline constexpr uint32_t stack_top = 0xC0000000;
inline constexpr uint32_t stack_size = 0x100000;
inline constexpr uint32_t stack_guard_size = 0x100000;
inline constexpr uint32_t stack_guard = stack_top - stack_size - stack_guard_size;

// The kernel's memory: the last 2 MiB of the address space, one page table
// of the kernel's own. The program may touch none of it.
inline constexpr uint32_t kernel_memory = 0xFFE00000;

// The entry routine returns here: a kernel page, so fetching from it faults,
// and that fault ends the run.
inline constexpr uint32_t return_address = 0xFFFFC800;

// The entry's stack pointer: the return address on top, 16-byte aligned
// above it as a compiler leaves a call's arguments.
inline constexpr uint32_t entry_esp = ((stack_top - 256) & ~15u) - 4;

// GDT selectors. Ring 3 has one code selector and 60 data selectors, any of
// which may be the stack's.
inline constexpr uint16_t kernel_cs = 0x08, kernel_ds = 0x10, user_cs = 0x1B;
inline constexpr uint32_t first_user_data = 4, gdt_user_end = 64;  // GDT indexes

inline bool is_stack_selector(uint64_t ss)
{
    return ss <= 0xFFFF && (ss & 7) == 3 && (ss >> 3) >= first_user_data && (ss >> 3) < gdt_user_end;
}

}  // namespace refkernel
