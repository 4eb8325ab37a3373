/* The entry: the stack pointer and the return address on top, the
   direction flag, and the segment selectors, as _start found them. */
#include "kit.h"

/* Whether the selector names a data segment that this privilege level may
   write (verw). */
static int writable_selector(unsigned short selector)
{
    unsigned char ok;
    __asm__("verw %1\n\tsetz %0" : "=q"(ok) : "r"(selector) : "cc");
    return ok;
}

/* The image's memory, headers to the end of the zero-filled data. */
static int in_image(unsigned address)
{
    const struct kit_phdr *data = kit_segment(4 | KIT_PF_W);
    unsigned start = (unsigned)kit_opaque(&__ehdr_start);
    return address >= start && data && address < data->vaddr + data->memsz;
}

int kit_main(void)
{
    kit_begin("entry");
    kit_print("kit: at entry esp 0x%08x, return address 0x%08x, eflags 0x%08x\n", kit_entry_esp,
              kit_entry_return, kit_entry_eflags);
    kit_print("kit: at entry cs 0x%04x, ss 0x%04x, ds 0x%04x, es 0x%04x\n", kit_entry_cs, kit_entry_ss,
              kit_entry_ds, kit_entry_es);

    /* As after a call: the return address on top, 4 bytes above a 16-byte
       boundary. */
    KIT_CHECK((kit_entry_esp + 4) % 16 == 0, "entry-stack-aligned",
              "esp 0x%08x, expected esp + 4 on a 16-byte boundary", kit_entry_esp);
    /* What the return address leads to is the kernel's matter, but it is
       not nothing, and not the program's own memory: a kernel that pushes
       none leaves the program a word of its stack or nothing. */
    int stack = kit_entry_return - kit_entry_esp < 0x10000;
    KIT_CHECK(kit_entry_return != 0 && !in_image(kit_entry_return) && !stack, "entry-return-address",
              "0x%08x on top of the stack, expected the kernel's return address (not 0, not in the "
              "image, not in the stack)",
              kit_entry_return);
    KIT_CHECK(!(kit_entry_eflags & KIT_DF), "entry-df-clear", "eflags 0x%08x, direction flag set",
              kit_entry_eflags);
    KIT_CHECK((kit_entry_cs & 3) == 3, "entry-cs-ring3", "cs 0x%04x, expected a ring-3 selector (low bits 3)",
              kit_entry_cs);
    KIT_CHECK((kit_entry_ss & 3) == 3 && writable_selector(kit_entry_ss), "entry-ss-ring3",
              "ss 0x%04x, expected a ring-3 data selector that ring 3 may write", kit_entry_ss);
    KIT_CHECK(kit_entry_ds == kit_entry_ss && kit_entry_es == kit_entry_ss, "entry-data-selectors",
              "ds 0x%04x, es 0x%04x, expected both the same as ss 0x%04x", kit_entry_ds, kit_entry_es,
              kit_entry_ss);
    return kit_end();
}
