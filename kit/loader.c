/* The loader: every segment at its address with the file's bytes, the
   zero-filled data zero up to the end of the segment, and the entry at the
   first byte of code. */
#include "kit.h"

/* Contents known to the program without the file: word i of each table is
   a function of i, so that a word loaded from the wrong place, or not
   loaded, shows. The read-only table fills two pages of its own, the other
   6 KiB across a page end. */
#define RO_WORDS 2048
#define WORDS 1536
#define RO(i) ((unsigned)(i) * 2654435761u ^ 0xA5C3u)
#define RW(i) ((unsigned)(i) * 2246822519u ^ 0x3C5A0000u)
#define T4(f, i) f(i), f((i) + 1), f((i) + 2), f((i) + 3)
#define T16(f, i) T4(f, i), T4(f, (i) + 4), T4(f, (i) + 8), T4(f, (i) + 12)
#define T64(f, i) T16(f, i), T16(f, (i) + 16), T16(f, (i) + 32), T16(f, (i) + 48)
#define T256(f, i) T64(f, i), T64(f, (i) + 64), T64(f, (i) + 128), T64(f, (i) + 192)
#define T512(f, i) T256(f, i), T256(f, (i) + 256)

__attribute__((aligned(4096))) const unsigned kit_rodata[RO_WORDS] = {
    T512(RO, 0), T512(RO, 512), T512(RO, 1024), T512(RO, 1536)};
unsigned kit_data[WORDS] = {T512(RW, 0), T512(RW, 512), T512(RW, 1024)};
/* An initialised pointer holds its object's address with no fix-up. */
unsigned *kit_data_pointer = &kit_data[WORDS - 1];

/* Zero-filled data: a little, and a large array of 1 MiB. */
unsigned kit_zero_small[64];
unsigned char kit_zero_large[1 << 20];

/* The first word of a table that does not hold f(i), or its size. */
static unsigned first_wrong(const unsigned *table, int writable, unsigned words)
{
    table = (const unsigned *)kit_opaque(table);
    for (unsigned i = 0; i < words; ++i)
        if (table[i] != (writable ? RW(i) : RO(i)))
            return i;
    return words;
}

static void check_table(const char *name, const unsigned *table, int writable, unsigned words)
{
    unsigned i = first_wrong(table, writable, words);
    KIT_CHECK(i == words, name, "word %u at 0x%08x holds 0x%08x, the file has 0x%08x", i,
              (unsigned)&table[i], ((const unsigned *)kit_opaque(table))[i],
              writable ? RW(i) : RO(i));
}

/* Zero-filled memory [from, to): ok, or the first byte that is not zero. */
static void check_zero(const char *name, unsigned from, unsigned to)
{
    const unsigned char *p = (const unsigned char *)kit_opaque((const void *)from);
    for (unsigned n = 0; n < to - from; ++n)
        if (p[n]) {
            kit_fail(name, "byte at 0x%08x is 0x%02x, expected 0 (zero-filled 0x%08x..0x%08x)",
                     from + n, p[n], from, to);
            return;
        }
    kit_print("ok %s (0x%08x..0x%08x)\n", name, from, to);
    ++kit_passed;
}

int kit_main(void)
{
    kit_begin("loader");

    const struct kit_ehdr *e = (const struct kit_ehdr *)kit_opaque(&__ehdr_start);
    const struct kit_phdr *code = kit_segment(4 | KIT_PF_X);
    const struct kit_phdr *data = kit_segment(4 | KIT_PF_W);
    int headers = e->ident[0] == 0x7F && e->ident[1] == 'E' && e->ident[2] == 'L' && e->ident[3] == 'F' &&
                  e->phnum >= 4 && code && data;
    KIT_CHECK(headers, "headers", "no ELF header and program headers at 0x%08x (first bytes %02x %02x %02x %02x)",
              (unsigned)e, e->ident[0], e->ident[1], e->ident[2], e->ident[3]);
    if (!headers)
        return kit_end();

    /* Before anything else is written: the zero-filled part of the data
       segment, first where it shares a page with the file's bytes, then
       the pages after. */
    unsigned file_end = data->vaddr + data->filesz, end = data->vaddr + data->memsz;
    unsigned page_end = (file_end + 0xFFF) & ~0xFFFu;
    if (page_end > end)
        page_end = end;
    check_zero("zero-fill-page-tail", file_end, page_end);
    check_zero("zero-fill-pages", page_end, end);
    KIT_CHECK(end - file_end >= sizeof kit_zero_large, "zero-fill-size",
              "the data segment has %u zero-filled bytes, the image has %u", end - file_end,
              (unsigned)sizeof kit_zero_large);

    check_table("rodata-bytes", kit_rodata, 0, RO_WORDS);
    check_table("data-bytes", kit_data, 1, WORDS);
    unsigned *const *pointer = (unsigned *const *)kit_opaque(&kit_data_pointer);
    KIT_CHECK(*pointer == &kit_data[WORDS - 1], "data-pointer", "0x%08x, expected 0x%08x",
              (unsigned)*pointer, (unsigned)&kit_data[WORDS - 1]);

    KIT_CHECK(kit_entry_mark == KIT_ENTRY_MARK, "entry-first-byte",
              "the first instruction of code did not run: entered past 0x%08x?", e->entry);
    KIT_CHECK(kit_entry_eip == e->entry && e->entry == code->vaddr, "entry-address",
              "code ran at 0x%08x, entry point 0x%08x, code segment at 0x%08x", kit_entry_eip, e->entry,
              code->vaddr);
    return kit_end();
}
