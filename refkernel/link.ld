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

    .symtab 0 : { *(.symtab) }
    .strtab 0 : { *(.strtab) }
    .shstrtab 0 : { *(.shstrtab) }

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
