/* Every call: ESI, EDI, EBP and ESP kept and the direction flag left
   clear by each call the image makes, and the results the program may rely
   on. The image reads its own file, kit-calls.elf in the root of the
   kernel's files, and compares what it reads with what the loader put in
   memory; getchar is given the keys a, b, c. */
#include "kit.h"

#define SELF "kit-calls.elf"
#define CANARY 0xC5

/* Where the reads land: the count asked for, then a canary byte. */
KIT_STATE unsigned char buffer[257];
KIT_STATE unsigned file_at;          /* bytes of the file read so far through the first handle */
KIT_STATE unsigned wrong_at, wrong_seen, wrong_wanted, wrong_count;  /* the first wrong byte */
KIT_STATE unsigned overrun_at, overrun_count;  /* the first read that wrote past its count */
KIT_STATE int read_wrong, read_overrun;

/* Reads count bytes at the file's position `file_at` and holds them against
   `memory`, the same bytes as the loader put them. */
static void read_against(unsigned handle, unsigned count, const unsigned char *memory)
{
    memset(buffer, CANARY, count + 1);
    kit_call("read", SYS_READ, (unsigned)buffer, count, handle);
    for (unsigned i = 0; i < count; ++i)
        if (buffer[i] != memory[i] && !read_wrong) {
            read_wrong = 1;
            wrong_at = file_at + i;
            wrong_seen = buffer[i];
            wrong_wanted = memory[i];
            wrong_count = count;
        }
    if (buffer[count] != CANARY && !read_overrun) {
        read_overrun = 1;
        overrun_at = file_at;
        overrun_count = count;
    }
    file_at += count;
}

/* Reads and drops count bytes. */
static void skip(unsigned handle, unsigned count)
{
    while (count) {
        unsigned n = count < 256 ? count : 256;
        kit_call("read", SYS_READ, (unsigned)buffer, n, handle);
        count -= n;
        file_at += n;
    }
}

static void check_kept(const char *name, const struct kit_kept *k, const char *what)
{
    KIT_CHECK(!k->call, name, "after %s: %s 0x%08x, expected 0x%08x", k->call, what, k->seen, k->wanted);
}

int kit_main(void)
{
    kit_begin("calls");
    read_wrong = read_overrun = 0;
    file_at = 0;

    /* open's only failure is 0. */
    unsigned missing = kit_call("open", SYS_OPEN, (unsigned)"kit-no-such-file", 0, 0);
    KIT_CHECK(missing == 0, "open-missing", "open(\"kit-no-such-file\") = 0x%08x, expected 0", missing);

    unsigned first = kit_call("open", SYS_OPEN, (unsigned)SELF, 0, 0);
    unsigned second = kit_call("open", SYS_OPEN, (unsigned)SELF, 0, 0);
    const unsigned char *headers = (const unsigned char *)kit_opaque(&__ehdr_start);
    const struct kit_phdr *head = kit_load(1, 0), *code = kit_segment(4 | KIT_PF_X),
                          *data = kit_segment(4 | KIT_PF_W);
    const int layout = head && code && data;
    if (!layout)
        kit_fail("headers", "no program headers in memory at 0x%08x: run kit-loader.elf", (unsigned)headers);
    else
        KIT_CHECK(first && second, "open-self", "open(\"" SELF "\") = 0x%08x, then 0x%08x; expected handles "
                  "(not 0): put " SELF " in the root of the kernel's files", first, second);
    if (layout && first && second) {
        KIT_CHECK(first != second, "open-distinct", "both opens of " SELF " gave handle 0x%08x", first);

        /* The headers segment holds the first bytes of the file, the code
           segment the bytes at its offset: several reads of sizes that
           change, each against the bytes in memory. */
        static const unsigned char sizes[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233};
        unsigned s = 0;
        while (file_at < head->filesz) {
            unsigned n = sizes[s++ % sizeof sizes];
            if (n > head->filesz - file_at)
                n = head->filesz - file_at;
            read_against(first, n, headers + file_at);
        }
        skip(first, code->offset - file_at);
        for (unsigned done = 0; done < code->filesz;) {
            unsigned n = sizes[s++ % sizeof sizes];
            if (n > code->filesz - done)
                n = code->filesz - done;
            read_against(first, n, (const unsigned char *)code->vaddr + done);
            done += n;
        }
        KIT_CHECK(!read_wrong, "read-bytes",
                  "file byte 0x%x read as 0x%02x, expected 0x%02x (in a read of %u bytes)", wrong_at,
                  wrong_seen, wrong_wanted, wrong_count);
        KIT_CHECK(!read_overrun, "read-count", "a read of %u bytes at file offset 0x%x wrote past them",
                  overrun_count, overrun_at);

        /* The second handle has its own position: the file's first bytes. */
        unsigned char magic[4] = {0, 0, 0, 0};
        kit_call("read", SYS_READ, (unsigned)magic, sizeof magic, second);
        KIT_CHECK(memcmp(magic, headers, 4) == 0, "read-own-position",
                  "the second handle read %02x %02x %02x %02x, expected the file's first bytes "
                  "%02x %02x %02x %02x", magic[0], magic[1], magic[2], magic[3], headers[0], headers[1],
                  headers[2], headers[3]);

        /* Into the last bytes of the data segment's last page, where the
           program's memory ends: the next 16 bytes of the file. */
        unsigned char *end = (unsigned char *)((data->vaddr + data->memsz + 0xFFF) & ~0xFFFu);
        unsigned char *last = end - 16;
        memset(last, CANARY, 16);
        kit_call("read", SYS_READ, (unsigned)last, 16, second);
        unsigned i = 0;
        while (i < 16 && last[i] == headers[4 + i])
            ++i;
        KIT_CHECK(i == 16, "read-to-page-end",
                  "a read of 16 bytes into 0x%08x..0x%08x: byte %u is 0x%02x, expected 0x%02x",
                  (unsigned)last, (unsigned)end, i, last[i < 16 ? i : 0], headers[4 + (i < 16 ? i : 0)]);
    }
    if (first)
        kit_call("close", SYS_CLOSE, first, 0, 0);
    if (second && second != first)
        kit_call("close", SYS_CLOSE, second, 0, 0);

    /* The keys a, b, c, in the low 8 bits of each result. */
    kit_print("kit: type a, b, c\n");
    unsigned char keys[3];
    for (unsigned k = 0; k < 3; ++k)
        keys[k] = (unsigned char)kit_call("getchar", SYS_GETCHAR, 0, 0, 0);
    KIT_CHECK(keys[0] == 'a' && keys[1] == 'b' && keys[2] == 'c', "getchar-keys",
              "keys 0x%02x 0x%02x 0x%02x, expected 0x61 0x62 0x63 (a, b, c)", keys[0], keys[1], keys[2]);

    /* Every call above, these lines' writes included. */
    check_kept("keeps-esi", &kit_kept_esi, "esi");
    check_kept("keeps-edi", &kit_kept_edi, "edi");
    check_kept("keeps-ebp", &kit_kept_ebp, "ebp");
    check_kept("keeps-esp", &kit_kept_esp, "esp");
    check_kept("keeps-df", &kit_kept_df, "direction flag");
    return kit_end();
}
