// What the kernel's files share.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "elf.h"
#include "protocol.h"

namespace refkernel {

// The registers as trap_entry (boot.S) saves them; esp and ss only when the
// trap came from ring 3.
struct Frame {
    uint32_t edi, esi, ebp, kernel_esp, ebx, edx, ecx, eax;
    uint32_t gs, fs, es, ds;
    uint32_t vector, error;
    uint32_t eip, cs, eflags, esp, ss;
};

// A module the loader brought: where it lies in physical memory.
struct Module {
    uint64_t start = 0;
    uint32_t size = 0;
    bool present = false;
};

// What the command line asked for.
struct Settings {
    uint16_t ss = 0x23;
    uint64_t budget = 0;
    bool trace = false;
    uint32_t trace_bytes = 32;
    bool records = false;
};

extern constinit Settings settings;
extern constinit Program program;
extern constinit Module files_module, stdin_module;

// The values a program may assume nothing of: at entry, and in EBX, ECX and
// EDX after each call. The same sequence elfrun hands out.
uint32_t next_garbage();

// Physical memory through the kernel's window, a page at a time.
void copy_physical(void* to, uint64_t from, uint32_t n);
// Gives the program's page at address its zero-filled memory if it has none
// yet; false if it has, or the program has no page there.
bool map_on_demand(uint32_t address);

// Maps the I/O APIC's registers at io_apic_registers.
void map_io_apic();
inline constexpr uint32_t io_apic_registers = 0xFFFFD000;

// console.cpp
void console_init();
void console_write(uint8_t c);
uint32_t read_key();  // from the serial line or the keyboard; waits
// A line on the screen alone: how the run ended, where no host reads records.
void screen_note(const char* text, uint32_t length);
void record_byte(uint8_t b);
void record_word(uint32_t w);

// calls.cpp: the program's time is up once the timer has run this many
// ticks of the PIT.
void budget_start();
[[noreturn]] void end_run(End how, const uint32_t* words, uint32_t count);
[[noreturn]] void refuse(const char* message, uint32_t length);

}  // namespace refkernel

extern "C" void trap(refkernel::Frame* frame);
