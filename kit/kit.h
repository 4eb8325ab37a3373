/* What every image of the kit shares: the entry routine, which notes the
   machine as the kernel handed it over before anything else runs; one way
   into the kernel that keeps the program's registers whatever the kernel
   does with them, and notes what it did; and the check lines.

   Each image prints one line per check, "ok NAME" or "FAIL NAME: what was
   seen, what was expected", then "N passed, M failed", and returns the
   number of failures. Its output goes through kit_call, never through the
   library's printf, so that a kernel that loses the program's registers
   still gets a readable report. */
#ifndef KIT_H
#define KIT_H

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syscall.h>

/* Everything the kit itself changes lives in initialised data, so that the
   zero-filled data is as the loader left it until it has been checked. */
#define KIT_STATE __attribute__((section(".data.kit")))

/* The machine at the first instruction: filled in by _start. */
KIT_STATE unsigned kit_entry_mark, kit_entry_esp, kit_entry_return, kit_entry_eflags;
KIT_STATE unsigned kit_entry_eip;
KIT_STATE unsigned short kit_entry_cs, kit_entry_ss, kit_entry_ds, kit_entry_es;

/* What the first instruction of code leaves in kit_entry_mark: any other
   value means that the kernel entered past it. */
#define KIT_ENTRY_MARK 0x4B495421u

int kit_main(void);

/* The entry point and first byte of code. The first instruction is the
   5-byte store of the mark; the stack is put back on a 16-byte boundary
   for kit_main, the direction flag cleared, and kit_main's result is the
   image's. */
__asm__(".section .text._start,\"ax\",@progbits\n"
        ".globl _start\n"
        ".type _start, @function\n"
        "_start:\n"
        "  movl $0x4B495421, %eax\n"
        "  movl %eax, kit_entry_mark\n"
        "  movl %esp, kit_entry_esp\n"
        "  pushfl\n"
        "  popl kit_entry_eflags\n"
        "  movl (%esp), %eax\n"
        "  movl %eax, kit_entry_return\n"
        "  movw %cs, kit_entry_cs\n"
        "  movw %ss, kit_entry_ss\n"
        "  movw %ds, kit_entry_ds\n"
        "  movw %es, kit_entry_es\n"
        "  call 1f\n"
        "1:popl %eax\n"
        "  subl $(1b - _start), %eax\n"
        "  movl %eax, kit_entry_eip\n"
        "  cld\n"
        "  subl $12, %esp\n"
        "  call kit_main\n"
        "  addl $12, %esp\n"
        "  ret\n"
        ".size _start, . - _start\n"
        ".text\n");

/* One kernel call as the kit makes it: the arguments, and what came back.
   ESI, EDI and EBP hold the markers below across the call, and the stack
   pointer is noted before it; after it the registers are noted and the
   program's own put back, and the direction flag cleared. */
struct kit_call {
    unsigned number, eax, ecx, edx;  /* in */
    unsigned result, esi, edi, ebp, esp, esp_before, eflags;  /* out */
};
#define KIT_ESI 0x5E51E51Eu
#define KIT_EDI 0xD1ED1ED1u
#define KIT_EBP 0xEB9EB9EBu
#define KIT_DF 0x400u

KIT_STATE struct kit_call kit_last;

void kit_raw_call(void);
__asm__(".text\n"
        ".globl kit_raw_call\n"
        ".type kit_raw_call, @function\n"
        "kit_raw_call:\n"
        "  pushl %ebp\n"
        "  pushl %ebx\n"
        "  pushl %esi\n"
        "  pushl %edi\n"
        "  movl %esp, kit_last+36\n"
        "  movl kit_last+0, %ebx\n"
        "  movl kit_last+4, %eax\n"
        "  movl kit_last+8, %ecx\n"
        "  movl kit_last+12, %edx\n"
        "  movl $0x5E51E51E, %esi\n"
        "  movl $0xD1ED1ED1, %edi\n"
        "  movl $0xEB9EB9EB, %ebp\n"
        "  int $0x80\n"
        "  movl %eax, kit_last+16\n"
        "  movl %esi, kit_last+20\n"
        "  movl %edi, kit_last+24\n"
        "  movl %ebp, kit_last+28\n"
        "  movl %esp, kit_last+32\n"
        "  movl kit_last+36, %esp\n"
        "  pushfl\n"
        "  popl kit_last+40\n"
        "  cld\n"
        "  popl %edi\n"
        "  popl %esi\n"
        "  popl %ebx\n"
        "  popl %ebp\n"
        "  ret\n"
        ".size kit_raw_call, . - kit_raw_call\n");

/* What the calls so far did to the registers they must keep: the first
   call that lost each, and how. */
struct kit_kept {
    const char *call;      /* 0 while every call kept it */
    unsigned seen, wanted;
};
KIT_STATE struct kit_kept kit_kept_esi, kit_kept_edi, kit_kept_ebp, kit_kept_esp, kit_kept_df;

static inline void kit_note(struct kit_kept *k, const char *call, unsigned seen, unsigned wanted)
{
    if (seen != wanted && !k->call) {
        k->call = call;
        k->seen = seen;
        k->wanted = wanted;
    }
}

static inline unsigned kit_call(const char *name, unsigned number, unsigned eax, unsigned ecx, unsigned edx)
{
    kit_last.number = number;
    kit_last.eax = eax;
    kit_last.ecx = ecx;
    kit_last.edx = edx;
    kit_raw_call();
    kit_note(&kit_kept_esi, name, kit_last.esi, KIT_ESI);
    kit_note(&kit_kept_edi, name, kit_last.edi, KIT_EDI);
    kit_note(&kit_kept_ebp, name, kit_last.ebp, KIT_EBP);
    kit_note(&kit_kept_esp, name, kit_last.esp, kit_last.esp_before);
    kit_note(&kit_kept_df, name, kit_last.eflags & KIT_DF, 0);
    return kit_last.result;
}

static inline void kit_write(const char *text, unsigned count)
{
    kit_call("write", SYS_WRITE, (unsigned)text, count, 0);
}

static inline void kit_print(const char *format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    kit_write(line, n < (int)sizeof line ? (unsigned)n : sizeof line - 1);
}

KIT_STATE unsigned kit_passed, kit_failed;

static inline void kit_begin(const char *group)
{
    kit_passed = kit_failed = 0;
    kit_print("kit: %s\n", group);
}

static inline void kit_ok(const char *name)
{
    ++kit_passed;
    kit_print("ok %s\n", name);
}

/* "FAIL NAME: " and the rest, formatted. */
static inline void kit_fail(const char *name, const char *format, ...)
{
    char why[200];
    va_list args;
    va_start(args, format);
    vsnprintf(why, sizeof why, format, args);
    va_end(args);
    ++kit_failed;
    kit_print("FAIL %s: %s\n", name, why);
}

/* ok when the condition holds; otherwise FAIL with the text. */
#define KIT_CHECK(cond, name, ...) ((cond) ? kit_ok(name) : kit_fail(name, __VA_ARGS__))

static inline int kit_end(void)
{
    kit_print("%u passed, %u failed\n", kit_passed, kit_failed);
    return (int)kit_failed;
}

/* The address the compiler cannot see through: a load from it is made at
   run time, even from a constant object whose contents it knows. */
static inline const void *kit_opaque(const void *p)
{
    __asm__("" : "+r"(p));
    return p;
}

/* An enforcing image's end: control came back from what the kernel had to
   stop. */
static inline int kit_not_stopped(const char *name, const char *what)
{
    kit_fail(name, "not stopped: %s", what);
    return kit_end();
}

/* The ELF header and program headers, loaded in the first segment. */
struct kit_ehdr {
    unsigned char ident[16];
    unsigned short type, machine;
    unsigned version, entry, phoff, shoff, flags;
    unsigned short ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct kit_phdr {
    unsigned type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
extern const struct kit_ehdr __ehdr_start;
#define KIT_PT_LOAD 1
#define KIT_PF_X 1
#define KIT_PF_W 2

static inline const struct kit_phdr *kit_phdr(unsigned i)
{
    const unsigned char *base = (const unsigned char *)kit_opaque(&__ehdr_start);
    const struct kit_ehdr *e = (const struct kit_ehdr *)base;
    return (const struct kit_phdr *)(base + e->phoff) + i;
}

/* The first loadable segment that begins the file (the headers), or the
   first other one whose rights are exactly flags (read is 4); 0 if there
   is none. */
static inline const struct kit_phdr *kit_load(int headers, unsigned flags)
{
    const struct kit_ehdr *e = (const struct kit_ehdr *)kit_opaque(&__ehdr_start);
    for (unsigned i = 0; i < e->phnum && i < 16; ++i) {
        const struct kit_phdr *p = kit_phdr(i);
        if (p->type == KIT_PT_LOAD && (headers ? p->offset == 0 : p->offset != 0 && p->flags == flags))
            return p;
    }
    return 0;
}
static inline const struct kit_phdr *kit_segment(unsigned flags) { return kit_load(0, flags); }

#endif
