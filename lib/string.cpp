#include <ctype.h>
#include <stdint.h>
#include <string.h>

namespace {

/* A word of memory read whole.  The type may alias any object, so a string
   may be read through it; word is read only at addresses that are multiples
   of 4, unaligned_word anywhere. */
typedef uint32_t __attribute__((may_alias)) word;
typedef uint32_t __attribute__((may_alias, aligned(1))) unaligned_word;

/* The word at p, wherever p points. */
inline uint32_t load(const unsigned char *p)
{
    return *reinterpret_cast<const unaligned_word *>(p);
}

/* Whether the 8 bytes at a and at b are the same: one test for two words. */
inline bool same8(const unsigned char *a, const unsigned char *b)
{
    return ((load(a) ^ load(b)) | (load(a + 4) ^ load(b + 4))) == 0;
}

/* The same for 32 bytes, a test for each 8. */
inline bool same32(const unsigned char *a, const unsigned char *b)
{
    return same8(a, b) && same8(a + 8, b + 8) && same8(a + 16, b + 16) && same8(a + 24, b + 24);
}

constexpr uint32_t ones = 0x01010101u;
constexpr uint32_t highs = 0x80808080u;

/* Whether x may hold a 0 byte: every word that holds one passes, and so do
   words with a byte of 0x81 or more, which zero_bytes then tells apart. */
inline bool may_hold_zero(uint32_t x)
{
    return (x - ones) & highs;
}

/* The top bit of each 0 byte of x and maybe of some bytes above one; the
   lowest bit set is exact, and there is none when x holds no 0. */
inline uint32_t zero_bytes(uint32_t x)
{
    return (x - ones) & ~x & highs;
}

inline bool holds_zero(uint32_t x)
{
    return may_hold_zero(x) && zero_bytes(x);
}

/* 0xFF in the bytes of a word that come before p's place in its aligned
   word, 0 in the others. */
inline uint32_t bytes_before(const void *p)
{
    return ~(~0u << 8 * (reinterpret_cast<uintptr_t>(p) & 3));
}

/* The offset of the first byte that a nonzero bit set marks. */
inline unsigned first_marked_byte(uint32_t bits)
{
    return static_cast<unsigned>(__builtin_ctz(bits)) >> 3;
}

/* The bytes of x and y, taken as unsigned, subtracted at the first byte
   that a nonzero bit set marks. */
inline int byte_difference(uint32_t x, uint32_t y, uint32_t marks)
{
    const unsigned shift = static_cast<unsigned>(__builtin_ctz(marks)) & 24;
    return static_cast<int>((x >> shift) & 0xFF) - static_cast<int>((y >> shift) & 0xFF);
}

} // namespace

extern "C" {

/* Whole aligned words, four to a round, from the one that holds s, whose
   bytes before s count as 0xFF.  A word is read only when the one before
   it held no 0, so no read leaves the aligned word of the terminator. */
size_t strlen(const char *s)
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(s);
    const word *w = reinterpret_cast<const word *>(start & ~uintptr_t{3});
    uint32_t x = *w | bytes_before(s);
    while (!holds_zero(x)) {
        if (holds_zero(x = w[1])) {
            w += 1;
            break;
        }
        if (holds_zero(x = w[2])) {
            w += 2;
            break;
        }
        if (holds_zero(x = w[3])) {
            w += 3;
            break;
        }
        x = w[4];
        w += 4;
    }
    return reinterpret_cast<uintptr_t>(w) - start + first_marked_byte(zero_bytes(x));
}

char *strcpy(char *s1, const char *s2)
{
    memcpy(s1, s2, strlen(s2) + 1);
    return s1;
}

char *strcat(char *s1, const char *s2)
{
    memcpy(s1 + strlen(s1), s2, strlen(s2) + 1);
    return s1;
}

/* Strings at the same offset within a word are compared a word at a time,
   from the aligned words that hold their starts, whose bytes before the
   strings count as 0xFF in both.  A word of either string is read only when
   both continue into it. */
int strcmp(const char *s1, const char *s2)
{
    auto a = reinterpret_cast<const unsigned char *>(s1);
    auto b = reinterpret_cast<const unsigned char *>(s2);
    const uintptr_t offset = reinterpret_cast<uintptr_t>(a) & 3;
    if (offset == (reinterpret_cast<uintptr_t>(b) & 3)) {
        const word *wa = reinterpret_cast<const word *>(a - offset);
        const word *wb = reinterpret_cast<const word *>(b - offset);
        const uint32_t before = bytes_before(a);
        uint32_t x = *wa | before, y = *wb | before;
        while (x == y && !holds_zero(x)) {
            x = *++wa;
            y = *++wb;
        }
        // The first byte that differs or ends a.
        return byte_difference(x, y, (x ^ y) | zero_bytes(x));
    }
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a - *b;
}

/* Folds to upper case, so "[\]^_`" sort after every letter.  Bytes of 128
   or more have no class and are compared as they are. */
static inline int fold(unsigned char c)
{
    return c < 128 && (_ctype[c] & CT_LOWER) ? c - 32 : c;
}

int strcasecmp(const char *s1, const char *s2)
{
    auto a = reinterpret_cast<const unsigned char *>(s1);
    auto b = reinterpret_cast<const unsigned char *>(s2);
    while (*a && fold(*a) == fold(*b)) {
        ++a;
        ++b;
    }
    return fold(*a) - fold(*b);
}

/* 16 bytes first and then 32 when n mod 64 leaves them, then 64 a round
   while they match; then word by word to the first that differs, and the
   last n mod 4 bytes one at a time.  Every read lies inside the n bytes of
   each block, whatever their alignment. */
int memcmp(const void *s1, const void *s2, size_t n)
{
    auto a = static_cast<const unsigned char *>(s1);
    auto b = static_cast<const unsigned char *>(s2);
    if ((n & 16) && same8(a, b) && same8(a + 8, b + 8)) {
        a += 16;
        b += 16;
        n -= 16;
    }
    if ((n & 32) && same32(a, b)) {
        a += 32;
        b += 32;
        n -= 32;
    }
    while (n >= 64 && same32(a, b) && same32(a + 32, b + 32)) {
        a += 64;
        b += 64;
        n -= 64;
    }
    for (; n >= 4; a += 4, b += 4, n -= 4) {
        uint32_t x = load(a), y = load(b);
        if (x != y)
            return byte_difference(x, y, x ^ y);
    }
    for (; n; ++a, ++b, --n)
        if (*a != *b)
            return *a - *b;
    return 0;
}

static bool is_delimiter(char c, const char *set)
{
    for (; *set; ++set)
        if (*set == c)
            return true;
    return false;
}

/* The saved position is shared by every caller: one string at a time.
   Every delimiter passed over is overwritten with 0, the skipped ones too. */
char *strtok(char *s1, const char *s2)
{
    static constinit char *buffer = nullptr;

    if (s1)
        buffer = s1;
    else if (!buffer)
        return nullptr;
    char *p = buffer;
    if (!*p)
        return nullptr;
    char *token = p;
    for (; *p; ++p) {
        if (is_delimiter(*p, s2)) {
            *p = 0;
            buffer = p + 1;
            if (p != token)
                return token;
            token = p + 1;
        }
    }
    buffer = p;
    return token != p ? token : nullptr;
}

} // extern "C"
