/* Layout of the image: the ELF header and program header table in a
   read-only segment of their own just below the code, then code from
   0x08000000 (entry routine first), read-only data and writable data, each
   on the next 4 KiB boundary.  The zero-filled data follows the initialised
   data in the same segment.  Nothing is discarded but notes, comments and
   unwind tables. */
ENTRY(_start)

PHDRS
{
    phdr    PT_PHDR PHDRS FLAGS(4);
    headers PT_LOAD FILEHDR PHDRS FLAGS(4);
    text    PT_LOAD FLAGS(5);
    rodata  PT_LOAD FLAGS(4);
    data    PT_LOAD FLAGS(6);
    stack   PT_GNU_STACK FLAGS(6);
}

SECTIONS
{
    . = 0x08000000;
    .text : {
        KEEP(*(.text._start))
        *(.text .text.*)
    } :text

    . = ALIGN(0x1000);
    .rodata : { *(.rodata .rodata.*) } :rodata

    . = ALIGN(0x1000);
    .data : { *(.data .data.*) } :data
    .bss : { *(.bss .bss.*) *(COMMON) } :data

    .symtab 0 : { *(.symtab) }
    .strtab 0 : { *(.strtab) }
    .shstrtab 0 : { *(.shstrtab) }

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
