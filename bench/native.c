/* The library's routines timed on the processor beside glibc's, in one
   static 32-bit Linux program.  The library's objects are linked in several
   times with their symbols renamed (gcc0_vsnprintf, ..., clang3_memcmp),
   each copy shifted by 16 more bytes, since tight loops move with code
   alignment.  Every contender first has to give glibc's results; then each
   case is timed with the TSC, contenders interleaved run by run, and the
   median ticks per call are printed:
     tsc_per_ns R
     time CASE CONTENDER PLACEMENT TICKS
   bench.sh builds it; libbench turns the lines into ratios. */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "workload.h"

/* These types match glibc's prototypes, so glibc's routines and the renamed copies fit the same
   table fields. */
typedef int (*vsnprintf_fn)(char *, size_t, const char *, va_list);
typedef size_t (*strlen_fn)(const char *);
typedef int (*strcmp_fn)(const char *, const char *);
typedef int (*memcmp_fn)(const void *, const void *, size_t);

/* Pasting the prefix p in front of the four names declares one linked copy's routines, so
   DECLARE(gcc0_) gives gcc0_strlen and its siblings. */
#define DECLARE(p)                                             \
    int p##vsnprintf(char *, size_t, const char *, va_list);   \
    size_t p##strlen(const char *);                            \
    int p##strcmp(const char *, const char *);                 \
    int p##memcmp(const void *, const void *, size_t);
DECLARE(gcc0_) DECLARE(gcc1_) DECLARE(gcc2_) DECLARE(gcc3_)
DECLARE(clang0_) DECLARE(clang1_) DECLARE(clang2_) DECLARE(clang3_)

struct contender {
    const char *name;
    int placement;
    vsnprintf_fn vsnprintf;
    strlen_fn strlen;
    strcmp_fn strcmp;
    memcmp_fn memcmp;
};

#define OURS(p, name, k) {name, k, p##vsnprintf, p##strlen, p##strcmp, p##memcmp}
/* glibc must stay at index 0: agree() starts its loop at 1, and main() sizes every batch by
   contenders[0]. */
static const struct contender contenders[] = {
    {"glibc", 0, vsnprintf, strlen, strcmp, memcmp},
    OURS(gcc0_, "gcc", 0), OURS(gcc1_, "gcc", 1), OURS(gcc2_, "gcc", 2), OURS(gcc3_, "gcc", 3),
    OURS(clang0_, "clang", 0), OURS(clang1_, "clang", 1), OURS(clang2_, "clang", 2),
    OURS(clang3_, "clang", 3),
};
#define CONTENDERS (sizeof contenders / sizeof contenders[0])

static inline uint64_t ticks(void)
{
    uint32_t lo, hi;
    /* The fences keep the timed work from drifting across the counter read: the first waits for
       earlier instructions, the second holds back later ones. The memory clobber stops the
       compiler from moving loads and stores past it. */
    __asm__ volatile("lfence; rdtsc; lfence" : "=a"(lo), "=d"(hi) : : "memory");
    return (uint64_t)hi << 32 | lo;
}

static double seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

/* The inputs, 16-byte aligned: the workload's argument slots, and two equal
   blocks of 1,024 letters, cut to 16 where a case needs it. */
static uint32_t slots[BENCH_CASES][4] __attribute__((aligned(16)));
/* The byte past the 1,024 letters is never written and stays zero, which ends the string for
   strlen and strcmp. */
static char text_a[1025] __attribute__((aligned(16)));
static char text_b[1025] __attribute__((aligned(16)));
static char short_a[17] __attribute__((aligned(16)));
static char short_b[17] __attribute__((aligned(16)));
static char out[256];
/* Storing each result in a volatile keeps the compiler from dropping calls whose results nobody
   reads. */
static volatile int sink;

enum kind { WORKLOAD, CASE, STRLEN, STRCMP, MEMCMP };

struct timed {
    const char *name;
    enum kind kind;
    int arg;
};

/* Any n other than 16 selects the 1,024-letter blocks; the two blocks of a size are separate
   arrays, so comparisons read different addresses. */
static const char *block(int n, int second)
{
    if (n == 16)
        return second ? short_b : short_a;
    return second ? text_b : text_a;
}

static int format_case(const struct contender *c, int i)
{
    /* On 32-bit x86 a va_list is a plain pointer to consecutive 4-byte arguments, so the slot row
       can stand in for one. */
    return c->vsnprintf(out, sizeof out, bench_workload[i].format, (va_list)(void *)slots[i]);
}

static void once(const struct contender *c, const struct timed *t)
{
    int r = 0;
    switch (t->kind) {
    case WORKLOAD:
        for (int i = 0; i < BENCH_CASES; ++i)
            r += format_case(c, i);
        break;
    case CASE:
        r = format_case(c, t->arg);
        break;
    case STRLEN:
        r = (int)c->strlen(block(t->arg, 0));
        break;
    case STRCMP:
        r = c->strcmp(block(t->arg, 0), block(t->arg, 1));
        break;
    case MEMCMP:
        r = c->memcmp(block(t->arg, 0), block(t->arg, 1), (size_t)t->arg);
        break;
    }
    sink = r;
}

/* The ticks include the loop and the switch in once(), a cost that every contender bears alike. */
static uint64_t batch(const struct contender *c, const struct timed *t, unsigned calls)
{
    uint64_t start = ticks();
    for (unsigned k = 0; k < calls; ++k)
        once(c, t);
    return ticks() - start;
}

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    /* Two comparisons give the sign; a difference cut to int would turn 0.3 into 0 and call
       unequal values equal. */
    return (x > y) - (x < y);
}

/* Each contender must give glibc's text and count, length, comparison. */
static int agree(void)
{
    char want[256], got[256];
    int bad = 0;
    for (size_t k = 1; k < CONTENDERS; ++k) {
        const struct contender *c = &contenders[k];
        for (int i = 0; i < BENCH_CASES; ++i) {
            /* The pointer is passed by value, so both calls start at the first slot. */
            va_list list = (va_list)(void *)slots[i];
            int n = vsnprintf(want, sizeof want, bench_workload[i].format, list);
            int m = c->vsnprintf(got, sizeof got, bench_workload[i].format, list);
            if (n != m || strcmp(want, got) != 0) {
                fprintf(stderr, "%s%d: \"%s\" gives \"%s\" (%d), glibc \"%s\" (%d)\n", c->name,
                        c->placement, bench_workload[i].label, got, m, want, n);
                bad = 1;
            }
        }
        /* Runs for 16 and 1,024; the next value, 65,536, ends the loop. */
        for (int n = 16; n <= 1024; n *= 64) {
            if (c->strlen(block(n, 0)) != (size_t)n || c->strcmp(block(n, 0), block(n, 1)) != 0 ||
                c->memcmp(block(n, 0), block(n, 1), (size_t)n) != 0) {
                fprintf(stderr, "%s%d: a string routine disagrees at %d bytes\n", c->name,
                        c->placement, n);
                bad = 1;
            }
        }
    }
    return bad;
}

int main(void)
{
    /* A text's address fits a 4-byte slot because the program is 32-bit. Slots past a case's count
       stay zero. */
    for (int i = 0; i < BENCH_CASES; ++i)
        for (unsigned k = 0; k < bench_workload[i].count; ++k)
            slots[i][k] = bench_workload[i].slots[k].text
                              ? (uint32_t)(uintptr_t)bench_workload[i].slots[k].text
                              : bench_workload[i].slots[k].value;
    for (int i = 0; i < 1024; ++i)
        text_a[i] = text_b[i] = (char)('a' + i % 26);
    /* Only 16 of the 17 bytes are filled, which leaves the terminator zero. */
    memcpy(short_a, text_a, 16);
    memcpy(short_b, text_a, 16);
    if (agree())
        return 1;

    /* Room for 23 entries: the whole workload, its 16 single cases and six string cases. */
    static struct timed cases[BENCH_CASES + 7];
    /* Static because cases keeps pointers into it; eight bytes hold "case15" and its terminator. */
    static char names[BENCH_CASES][8];
    int ncases = 0;
    cases[ncases++] = (struct timed){"workload", WORKLOAD, 0};
    for (int i = 0; i < BENCH_CASES; ++i) {
        snprintf(names[i], sizeof names[i], "case%d", i);
        cases[ncases++] = (struct timed){names[i], CASE, i};
    }
    cases[ncases++] = (struct timed){"strlen16", STRLEN, 16};
    cases[ncases++] = (struct timed){"strlen1024", STRLEN, 1024};
    cases[ncases++] = (struct timed){"strcmp16", STRCMP, 16};
    cases[ncases++] = (struct timed){"strcmp1024", STRCMP, 1024};
    cases[ncases++] = (struct timed){"memcmp16", MEMCMP, 16};
    cases[ncases++] = (struct timed){"memcmp1024", MEMCMP, 1024};

    /* Warm up with the real calls, and find the TSC's rate meanwhile. */
    double t0 = seconds();
    uint64_t k0 = ticks();
    while (seconds() - t0 < 0.1)
        for (int i = 0; i < ncases; ++i)
            for (size_t c = 0; c < CONTENDERS; ++c)
                once(&contenders[c], &cases[i]);
    /* Ticks over nanoseconds: 300,000,000 ticks in 0.1 s would print 3.0000. */
    printf("tsc_per_ns %.4f\n", (double)(ticks() - k0) / ((seconds() - t0) * 1e9));

    enum { ROUNDS = 301 };
    static double runs[CONTENDERS][ROUNDS];
    for (int i = 0; i < ncases; ++i) {
        const struct timed *t = &cases[i];
        /* Batches of about 4,000 ticks of glibc's time. */
        unsigned calls = 1;
        /* Doubles until glibc's batch takes 4,000 ticks: at 100 ticks a call, 32 calls give 3,200
           and 64 give 6,400, so 64 is kept. The cap ends the search at 1,048,576 calls. All
           contenders then use the same count. */
        while (calls < (1u << 20) && batch(&contenders[0], t, calls) < 4000)
            calls *= 2;
        for (int r = 0; r < ROUNDS; ++r)
            for (size_t k = 0; k < CONTENDERS; ++k) {
                /* Each round starts one contender later, so none always runs first or always
                   follows the same point of a round: round 0 begins with index 0, round 1 with
                   index 1. */
                size_t c = (k + (size_t)r) % CONTENDERS;
                runs[c][r] = (double)batch(&contenders[c], t, calls) / calls;
            }
        for (size_t c = 0; c < CONTENDERS; ++c) {
            /* Sorting in place is fine since the next case overwrites every run. ROUNDS is odd, so
               index 150 is the exact middle of 301. */
            qsort(runs[c], ROUNDS, sizeof runs[c][0], by_value);
            printf("time %s %s %d %.2f\n", t->name, contenders[c].name, contenders[c].placement,
                   runs[c][ROUNDS / 2]);
        }
    }
    return 0;
}
