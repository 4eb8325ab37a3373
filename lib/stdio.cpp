#include <stdio.h>
#include <string.h>
#include <syscall.h>

extern "C" {

constinit FILE _internal_stdin = {};
constinit FILE *stdin = &_internal_stdin;

/* Returns c unchanged, all 32 bits; only its low byte is written. */
int putchar(int c)
{
    char byte = static_cast<char>(c);
    sys_write(&byte, 1);
    return c;
}

/* Always appends a newline, also to a string that ends in one; returns 1. */
int puts(const char *s)
{
    sys_write(s, strlen(s));
    char newline = '\n';
    sys_write(&newline, 1);
    return 1;
}

/* Writes a newline and nothing else: neither argument is read. */
int fputs(const char *, FILE *)
{
    char newline = '\n';
    sys_write(&newline, 1);
    return 1;
}

namespace {

/* Where formatted characters go: stored while there is room for them and
   the terminator, counted always.  The room is counted down rather than
   compared with the count, so a count that wraps cannot store more. */
struct Output {
    char *out;
    size_t room;
    unsigned count;

    void put(char c)
    {
        if (room) {
            *out++ = c;
            --room;
        }
        ++count;
    }

    void repeat(char c, unsigned k)
    {
        size_t m = k < room ? k : room;
        room -= m;
        for (; m; --m)
            *out++ = c;
        count += k;
    }

    void copy(const char *text, unsigned k)
    {
        size_t m = k < room ? k : room;
        room -= m;
        for (; m; --m)
            *out++ = *text++;
        count += k;
    }
};

enum class State { text, flag, width };

} // namespace

/* One pass over the format.  A specification is "%", an optional "-", an
   optional "0", decimal width digits, at most one of "l", "h", "F" (which
   change nothing), and the letter; anything out of that order ends the
   specification with no output and no argument read.  Every conversion
   reads one 4-byte slot.  The result is the length of the whole output,
   however much of it fitted. */
int vsnprintf(char *s, size_t n, const char *format, va_list arg)
{
    Output o{s, n ? n - 1 : 0, 0};
    State state = State::text;
    unsigned flags = 0;
    unsigned width = 0;
    char scratch[16];

    for (const char *f = format; *f; ++f) {
        char c = *f;
        if (state == State::text) {
            if (c == '%')
                state = State::flag;
            else
                o.put(c);
            continue;
        }
        if (state == State::flag) {
            if (c == '0') {
                flags |= FMT_ZERO;
                state = State::width;
                continue;
            }
            if (c == '-' && !(flags & FMT_LEFT)) {
                flags |= FMT_LEFT;
                continue;
            }
            if (c == '-' || c == '%') {
                if (c == '%')
                    o.put('%');
                flags = width = 0;
                state = State::text;
                continue;
            }
            state = State::width;
        }
        if (c >= '0' && c <= '9') {
            width = width * 10 + (c - '0');
            continue;
        }
        if (c == 'l' || c == 'h' || c == 'F') {
            c = *++f;
            if (!c)
                break;
        }

        unsigned base = 10;
        const char *text = scratch + sizeof scratch - 1;
        unsigned text_length = 0;
        unsigned field_length;
        switch (c) {
        case 'd':
        case 'i':
            flags |= FMT_SIGNED;
            break;
        case 'u':
            break;
        case 'o':
            base = 8;
            break;
        case 'X':
            flags |= FMT_UPPER;
            base = 16;
            break;
        case 'x':
        case 'p':
        case 'n':
            base = 16;
            break;
        case 'c':
            flags &= ~FMT_ZERO;
            scratch[sizeof scratch - 2] = static_cast<char>(va_arg(arg, int));
            text = scratch + sizeof scratch - 2;
            text_length = *text ? 1 : 0;
            base = 0;
            break;
        case 's':
            flags &= ~FMT_ZERO;
            text = va_arg(arg, const char *);
            if (!text)
                text = "(null)";
            text_length = strlen(text);
            base = 0;
            break;
        default:
            flags = width = 0;
            state = State::text;
            continue;
        }

        if (base) {
            unsigned value = va_arg(arg, unsigned);
            if ((flags & FMT_SIGNED) && static_cast<int>(value) < 0) {
                flags |= FMT_NEGATIVE;
                value = 0u - value;
            }
            char *p = scratch + sizeof scratch - 1;
            *p = 0;
            const char letters = (flags & FMT_UPPER) ? 'A' - 10 : 'a' - 10;
            for (;;) {
                unsigned digit = value % base;
                *--p = static_cast<char>(digit < 10 ? '0' + digit : letters + digit);
                if (value < base)
                    break;
                value /= base;
            }
            text = p;
            text_length = static_cast<unsigned>(scratch + sizeof scratch - 1 - p);
            field_length = text_length + ((flags & FMT_NEGATIVE) ? 1 : 0);
        } else {
            field_length = c == 'c' ? 1 : text_length;
        }

        if ((flags & (FMT_NEGATIVE | FMT_ZERO)) == (FMT_NEGATIVE | FMT_ZERO))
            o.put('-');
        if (!(flags & FMT_LEFT) && width > field_length) {
            o.repeat((flags & FMT_ZERO) ? '0' : ' ', width - field_length);
            width = 0;
        }
        if ((flags & (FMT_NEGATIVE | FMT_ZERO)) == FMT_NEGATIVE)
            o.put('-');
        o.copy(text, text_length);
        if (width > field_length)
            o.repeat(' ', width - field_length);

        flags = width = 0;
        state = State::text;
    }

    if (n)
        *o.out = 0;
    return static_cast<int>(o.count);
}

/* One kernel write of what fitted in 256 bytes (at most 255 characters);
   the result is the length of the whole output. */
int printf(const char *format, ...)
{
    char buffer[256];
    va_list arg;
    va_start(arg, format);
    int count = vsnprintf(buffer, sizeof buffer, format, arg);
    va_end(arg);
    unsigned length = static_cast<unsigned>(count);
    sys_write(buffer, length < sizeof buffer ? length : sizeof buffer - 1);
    return count;
}

/* s must have room for 256 bytes, whatever the output's length. */
int sprintf(char *s, const char *format, ...)
{
    va_list arg;
    va_start(arg, format);
    int count = vsnprintf(s, 256, format, arg);
    va_end(arg);
    return count;
}

int vsprintf(char *s, const char *format, va_list arg)
{
    return vsnprintf(s, 256, format, arg);
}

/* Formats and discards: there are no file streams. */
int fprintf(FILE *, const char *format, ...)
{
    char buffer[256];
    va_list arg;
    va_start(arg, format);
    int count = vsnprintf(buffer, sizeof buffer, format, arg);
    va_end(arg);
    return count;
}

/* The key as 0-255. */
int getchar(void)
{
    return static_cast<int>(sys_getchar() & 0xFF);
}

/* Only the stream that stdin points at now reaches the console; any other
   answers 0 without a kernel call. */
int getc(FILE *stream)
{
    return stream == stdin ? getchar() : 0;
}

/* Reads nothing: ends the line already in s at its first newline within
   the first n - 1 bytes (a 0 byte does not stop the search), or at s[n-1]. */
char *gets_s(char *s, size_t n)
{
    if (n == 0)
        return s;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (s[i] == '\n') {
            s[i] = 0;
            return s;
        }
    }
    s[n - 1] = 0;
    return s;
}

/* The stream operations reach nothing and answer with fixed values. */
char *gets(char *s) { return s; }
int fputc(int c, FILE *) { return c; }
FILE *fopen(const char *, const char *) { return nullptr; }
int fclose(FILE *) { return 0; }
int feof(FILE *) { return 0; }
int ferror(FILE *) { return 0; }
void clearerr(FILE *) {}
void perror(const char *) {}

} // extern "C"
