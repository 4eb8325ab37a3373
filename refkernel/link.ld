/* The kernel is loaded at 1 MiB of physical memory and runs in the last
   2 MiB of the address space, where its page table maps the first 2 MiB of
   memory: address = physical address + 0xFFE00000. Only the multiboot
   header and the code that turns paging on run at their physical
   addresses. */
ENTRY(boot_entry)

SECTIONS
{
    . = 0x100000;
    .boot : {
        KEEP(*(.multiboot))
        *(.boot)
    }

    . += 0xFFE00000;
    .text ALIGN(0x1000) : AT(ADDR(.text) - 0xFFE00000) { *(.text .text.*) }
    .rodata : AT(ADDR(.rodata) - 0xFFE00000) { *(.rodata .rodata.*) }
    .data : AT(ADDR(.data) - 0xFFE00000) { *(.data .data.*) }
    .bss ALIGN(0x1000) : AT(ADDR(.bss) - 0xFFE00000) {
        __bss_start = .;
        *(.bss .bss.*) *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    }
    __kernel_end = .;

    /* Debug information, for gdb on QEMU's stub; never loaded. */
    .debug_info 0 : { *(.debug_info) }
    .debug_abbrev 0 : { *(.debug_abbrev) }
    .debug_line 0 : { *(.debug_line) }
    .debug_line_str 0 : { *(.debug_line_str) }
    .debug_str 0 : { *(.debug_str) }
    .debug_str_offsets 0 : { *(.debug_str_offsets) }
    .debug_addr 0 : { *(.debug_addr) }
    .debug_loclists 0 : { *(.debug_loclists) }
    .debug_rnglists 0 : { *(.debug_rnglists) }
    .debug_aranges 0 : { *(.debug_aranges) }
    .debug_ranges 0 : { *(.debug_ranges) }
    .debug_loc 0 : { *(.debug_loc) }
    .debug_frame 0 : { *(.debug_frame) }
    .symtab 0 : { *(.symtab) }
    .strtab 0 : { *(.strtab) }
    .shstrtab 0 : { *(.shstrtab) }

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
