// The first code to run, and the doors between the program and the kernel.
//
// A multiboot loader enters boot_entry in 32-bit protected mode with paging
// off, EAX = 0x2BADB002 and EBX = the physical address of its information.
// The kernel is linked to run in the last 2 MiB of the address space and
// loaded at 1 MiB, so before any C++ runs, paging must map it there:
// boot_entry builds page tables that map the first 3 GiB to themselves
// (so that the kernel can read what the loader left anywhere in memory
// while it sets up) and the last 2 MiB onto the first 2 MiB of memory.

#define KERNEL_OFFSET 0xFFE00000
#define PHYS(symbol) ((symbol) - KERNEL_OFFSET)

    .section .multiboot, "a"
    .align 4
    .long 0x1BADB002            // magic
    .long 0x00000003            // modules page-aligned, memory information
    .long -(0x1BADB002 + 0x00000003)

    .section .boot, "ax"
    .global boot_entry
boot_entry:
    cli
    cld
    mov %eax, %esi
    mov %ebx, %edi

    // The kernel's zero-filled data, which a loader need not clear.
    mov $PHYS(__bss_start), %eax
1:  cmp $PHYS(__bss_end), %eax
    jae 2f
    movl $0, (%eax)
    add $4, %eax
    jmp 1b
2:
    // PAE paging (the only kind with an execute-disable bit): a page
    // directory pointer table of four entries, each a page directory of
    // 512 entries. Directories 0-2 map 2 MiB pages to themselves; the last
    // entry of directory 3 is the kernel's own page table.
    mov $0, %ecx
3:  mov %ecx, %eax
    shl $21, %eax
    or $0x83, %eax              // present, writable, 2 MiB page
    mov %eax, PHYS(boot_directories)(,%ecx,8)
    inc %ecx
    cmp $3 * 512, %ecx
    jne 3b
    mov $PHYS(kernel_table), %eax
    or $0x3, %eax
    mov %eax, PHYS(boot_directories) + (4 * 512 - 1) * 8
    // The kernel's table: its first entries map the first 2 MiB of memory,
    // less the kernel's pages at the very top (see kernel.cpp).
    mov $0, %ecx
4:  mov %ecx, %eax
    shl $12, %eax
    or $0x103, %eax             // present, writable, global
    mov %eax, PHYS(kernel_table)(,%ecx,8)
    inc %ecx
    cmp $508, %ecx
    jne 4b
    mov $0, %ecx
5:  mov %ecx, %eax
    shl $12, %eax
    add $PHYS(boot_directories), %eax
    or $1, %eax
    mov %eax, PHYS(boot_pointers)(,%ecx,8)
    inc %ecx
    cmp $4, %ecx
    jne 5b

    // No PAE: nothing this kernel can do.
    mov $1, %eax
    cpuid
    test $(1 << 6), %edx
    jz 7f

    mov %cr4, %eax
    or $(1 << 5), %eax          // PAE
    mov %eax, %cr4
    mov $PHYS(boot_pointers), %eax
    mov %eax, %cr3
    mov %cr0, %eax
    or $0x80010000, %eax        // paging, and ring 0 honours read-only pages
    mov %eax, %cr0
    mov $6f, %eax
    jmp *%eax

    .text
6:  mov $kernel_stack_top, %esp
    push %edi                   // the multiboot information
    push %esi                   // the loader's magic
    call kernel_main
7:  cli
    hlt
    jmp 7b

    .section .bss
    .align 4096
kernel_table:
    .space 4096
boot_directories:
    .space 4 * 4096
boot_pointers:
    .space 32
    .global kernel_table
    .align 16
kernel_stack:
    .space 16384
    .global kernel_stack_top
kernel_stack_top:

// The doors into the kernel: one per vector. Each pushes an error code
// where the processor does not, then the vector, and joins trap_entry.
    .text
    .align 16
    .global vectors
vectors:
    .set vector, 0
    .rept 256
    .align 16
    .if (vector == 8) || (vector >= 10 && vector <= 14) || (vector == 17) || (vector == 21) || (vector == 29) || (vector == 30)
    .else
    push $0
    .endif
    push $vector
    jmp trap_entry
    .set vector, vector + 1
    .endr

// The registers saved as a Frame (kernel.cpp), the kernel's data segments
// loaded, and trap() called; then the saved registers, changed or not, go
// back, and iret returns to where the frame says.
trap_entry:
    push %ds
    push %es
    push %fs
    push %gs
    pusha
    mov $0x10, %ax
    mov %ax, %ds
    mov %ax, %es
    cld
    push %esp
    call trap
    add $4, %esp
    .global trap_return
trap_return:
    popa
    pop %gs
    pop %fs
    pop %es
    pop %ds
    add $8, %esp                // vector and error code
    iret

// Enters ring 3 from the Frame given: as if returning from a trap.
    .global enter_frame
enter_frame:
    mov 4(%esp), %esp
    jmp trap_return

    .section .note.GNU-stack, "", @progbits
