/* Console output, the formatter and its entry points, console input and the
   stream placeholders. */
#ifndef STDIO_H
#define STDIO_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A stream record.  Streams are told apart only by address; nothing reads
   the contents. */
typedef struct FILE {
    unsigned char reserved[16];
} FILE;

extern FILE _internal_stdin;
extern FILE *stdin;

/* Formatter flag bits. */
#define FMT_LEFT 0x01
#define FMT_UPPER 0x02
#define FMT_SIGNED 0x04
#define FMT_NEGATIVE 0x20
#define FMT_ZERO 0x40

int putchar(int c);
int puts(const char *s);
int fputs(const char *s, FILE *stream);

/* The compiler checks the arguments of the printf family against the
   format, as it does for the host's printf (-Wformat, part of -Wall): the
   format is argument F, the arguments start at A (0 for a va_list).  It
   checks them by the standard's rules: a directive the formatter here does
   not know (a length of ll, z, j, t or L, a precision, the flags "+", " "
   and "#", a width of "*", a floating-point conversion) passes the check
   and is ended with no output. */
#if defined(__GNUC__) || defined(__clang__)
#define __elfsys_printf(f, a) __attribute__((__format__(__printf__, f, a)))
#else
#define __elfsys_printf(f, a)
#endif

int vsnprintf(char *s, size_t n, const char *format, va_list arg) __elfsys_printf(3, 0);
int printf(const char *format, ...) __elfsys_printf(1, 2);
int sprintf(char *s, const char *format, ...) __elfsys_printf(2, 3);
int vsprintf(char *s, const char *format, va_list arg) __elfsys_printf(2, 0);
int fprintf(FILE *stream, const char *format, ...) __elfsys_printf(2, 3);

int getchar(void);
int getc(FILE *stream);
char *gets_s(char *s, size_t n);
char *gets(char *s);
int fputc(int c, FILE *stream);
FILE *fopen(const char *filename, const char *mode);
int fclose(FILE *stream);
int feof(FILE *stream);
int ferror(FILE *stream);
void clearerr(FILE *stream);
void perror(const char *s);

#ifdef __cplusplus
}
#endif

#endif
