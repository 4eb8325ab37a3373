#include <ctype.h>
#include <string.h>

extern "C" {

size_t strlen(const char *s)
{
    const char *p = s;
    while (*p)
        ++p;
    return p - s;
}

char *strcpy(char *s1, const char *s2)
{
    size_t n = 0;
    while (s2[n])
        ++n;
    memcpy(s1, s2, n + 1);
    return s1;
}

char *strcat(char *s1, const char *s2)
{
    size_t end = 0;
    while (s1[end])
        ++end;
    size_t n = 0;
    while (s2[n])
        ++n;
    memcpy(s1 + end, s2, n + 1);
    return s1;
}

int strcmp(const char *s1, const char *s2)
{
    auto a = reinterpret_cast<const unsigned char *>(s1);
    auto b = reinterpret_cast<const unsigned char *>(s2);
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

int memcmp(const void *s1, const void *s2, size_t n)
{
    auto a = static_cast<const unsigned char *>(s1);
    auto b = static_cast<const unsigned char *>(s2);
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return a[i] - b[i];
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
