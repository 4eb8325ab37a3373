/* The formatter's workload, shared by the instruction counts under elfrun
   and the native timing beside glibc: each case is one vsnprintf call into
   a 256-byte buffer.  A slot with text is the address of that string. */
#ifndef BENCH_WORKLOAD_H
#define BENCH_WORKLOAD_H

struct bench_slot {
    unsigned value;
    const char *text;
};

struct bench_case {
    const char *label;
    const char *format;
    unsigned count;
    struct bench_slot slots[4];
};

#define BENCH_CASES 16
#define BENCH_PLAIN 0  /* the plain text line */
#define BENCH_INT_MIN 3 /* "%d" of -2147483648: the ten-digit conversion */
#define BENCH_SS 14    /* the test program's own line */

static const struct bench_case bench_workload[BENCH_CASES] = {
    {"plain text (50 chars)", "hello world, this is a plain text line of 48 chars", 0, {{0, 0}}},
    {"%d of 0", "%d", 1, {{0, 0}}},
    {"%d of 42", "%d", 1, {{42, 0}}},
    {"%d of -2147483648", "%d", 1, {{0x80000000u, 0}}},
    {"%u of 4294967295", "%u", 1, {{0xFFFFFFFFu, 0}}},
    {"%5d of 42", "%5d", 1, {{42, 0}}},
    {"%-5d] of 42", "%-5d]", 1, {{42, 0}}},
    {"%05d of -42", "%05d", 1, {{0xFFFFFFD6u, 0}}},
    {"%x of 0xdeadbeef", "%x", 1, {{0xDEADBEEFu, 0}}},
    {"%X of 0xAB", "%X", 1, {{0xABu, 0}}},
    {"%o of 8", "%o", 1, {{8, 0}}},
    {"%s of 20 chars", "%s", 1, {{0, "a string of 20 chars"}}},
    {"%10s of \"ab\"", "%10s", 1, {{0, "ab"}}},
    {"%c of 'x'", "%c", 1, {{'x', 0}}},
    {"SS=%X\\n of 0x23", "SS=%X\n", 1, {{0x23, 0}}},
    {"id=%d name=%s hex=%x pct=%u%%", "id=%d name=%s hex=%x pct=%u%%", 4,
     {{42, 0}, {0, "alpha"}, {0xBEEF, 0}, {99, 0}}},
};

#endif
