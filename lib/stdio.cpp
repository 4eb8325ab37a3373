#include <stdio.h>
#include <string.h>
#include <stdint.h>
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

/* Hexadecimal digits: small letters, then capitals. */
constinit const char digits[] = "0123456789abcdef0123456789ABCDEF";

/* "00", "01", ... "99": decimal digits two at a time. */
struct DigitPairs {
    char text[200];
    constexpr DigitPairs() : text{}
    {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constinit const DigitPairs pairs;

/* The digits of v, written backwards so that they end before end: two
   for each division by 100. */
inline char *decimal(char *end, unsigned v)
{
    while (v >= 100) {
        unsigned pair = v % 100;
        v /= 100;
        end -= 2;
        __builtin_memcpy(end, pairs.text + 2 * pair, 2);
    }
    if (v >= 10) {
        end -= 2;
        __builtin_memcpy(end, pairs.text + 2 * v, 2);
    } else {
        *--end = static_cast<char>('0' + v);
    }
    return end;
}

} // namespace

/* One pass over the format: runs of literal text are copied whole, and
   each character of a directive is taken by one switch.  A
   directive is "%", an optional "-", an optional "0", decimal width
   digits, at most one of "l", "h", "F" (which change nothing), and the
   letter; anything out of that order ends the directive with no output
   and no argument read.  Every conversion reads one 4-byte slot.  The
   result is the length of the whole output, however much of it fitted.

   Characters are stored while there is room for them and the terminator:
   end is s + n - 1 taken modulo 2^32, and the room left is end - out in
   the same arithmetic, so a capacity that reaches past the top of the
   address space is no different.  What did not fit is counted in lost,
   so a length that wraps cannot store more. */
int vsnprintf(char *s, size_t n, const char *format, va_list arg)
{
    const uintptr_t end = reinterpret_cast<uintptr_t>(s) + (n ? n - 1 : 0);
    char *out = s;
    unsigned lost = 0;
    const char *f = format;
    char scratch[12];
    char *const digits_end = scratch + sizeof scratch;
    auto room = [&] { return static_cast<size_t>(end - reinterpret_cast<uintptr_t>(out)); };
    auto repeat = [&](char c, unsigned k) {
        size_t fit = room();
        size_t m = k < fit ? k : fit;
        lost += static_cast<unsigned>(k - m);
        for (; m; --m)
            *out++ = c;
    };

    for (;;) {
        // Literal text, stored while it fits, then only counted.  Both ends
        // of a run, "%" and 0, lie below every other character but a few,
        // so most characters take one comparison.
        size_t i = 0;
        const size_t fits = room();
        char c;
        while (i < fits) {
            c = f[i];
            if (static_cast<unsigned char>(c) <= '%' && (c == '%' || c == 0))
                break;
            out[i] = c;
            ++i;
        }
        out += i;
        f += i;
        while ((c = *f) != 0 && c != '%') {
            ++lost;
            ++f;
        }
        if (!c)
            break;

        // How far the directive has got: what may still come.
        enum { after_percent, after_minus, in_width, after_length } state = after_percent;
        unsigned flags = 0;
        unsigned width = 0;
        const char *set = digits;  // hexadecimal letters
        const char *text;
        unsigned length, field;
    next:
        c = *++f;
        switch (c) {
        case 0:
            goto done;
        case '-':
            if (state != after_percent)
                goto ended;
            flags = FMT_LEFT;
            state = after_minus;
            goto next;
        case '%':
            if (state > after_minus)
                goto ended;
            text = f;
            length = field = 1;
            goto emit;
        case '0':
            if (state < in_width) {
                flags |= FMT_ZERO;
                state = in_width;
                goto next;
            }
            [[fallthrough]];
        case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
            if (state > in_width)
                goto ended;
            width = width * 10 + static_cast<unsigned>(c - '0');
            state = in_width;
            goto next;
        case 'l':
        case 'h':
        case 'F':
            if (state == after_length)
                goto ended;
            state = after_length;
            goto next;
        case 'd':
        case 'i':
        case 'u': {
            unsigned value = va_arg(arg, unsigned);
            const bool negative = c != 'u' && static_cast<int>(value) < 0;
            char *p = decimal(digits_end, negative ? 0u - value : value);
            if (negative) {
                *--p = '-';
                // The sign goes before zeros that pad on the left.
                if ((flags & (FMT_ZERO | FMT_LEFT)) == FMT_ZERO && width > unsigned(digits_end - p)) {
                    repeat('-', 1);
                    ++p;
                    --width;
                }
            }
            text = p;
            break;
        }
        case 'o': {
            unsigned value = va_arg(arg, unsigned);
            char *p = digits_end;
            do {
                *--p = static_cast<char>('0' + (value & 7));
                value >>= 3;
            } while (value);
            text = p;
            break;
        }
        case 'X':
            set = digits + 16;
            [[fallthrough]];
        case 'x':
        case 'p':
        case 'n': {
            unsigned value = va_arg(arg, unsigned);
            char *p = digits_end;
            do {
                *--p = set[value & 15];
                value >>= 4;
            } while (value);
            text = p;
            break;
        }
        case 'c':
            flags &= ~FMT_ZERO;
            scratch[0] = static_cast<char>(va_arg(arg, int));
            text = scratch;
            length = scratch[0] ? 1 : 0;
            field = 1;
            goto emit;
        case 's':
            flags &= ~FMT_ZERO;
            text = va_arg(arg, const char *);
            if (!text)
                text = "(null)";
            length = field = strlen(text);
            goto emit;
        default:
        ended:
            ++f;
            continue;
        }
        length = field = static_cast<unsigned>(digits_end - text);

    emit:
        ++f;
        // Padding on the left, the text, padding on the right, each stored
        // while it fits and counted in full.
        unsigned padding = 0;
        if (width > field) {
            padding = width - field;
            if (!(flags & FMT_LEFT)) {
                repeat((flags & FMT_ZERO) ? '0' : ' ', padding);
                padding = 0;
            }
        }
        size_t fit = room();
        size_t m = length < fit ? length : fit;
        lost += static_cast<unsigned>(length - m);
        for (; m; --m)
            *out++ = *text++;
        if (padding)
            repeat(' ', padding);
    }

done:
    if (n)
        *out = 0;
    return static_cast<int>(out - s) + static_cast<int>(lost);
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
