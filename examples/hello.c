/* A program of one's own, linked with the library: formatted output, a
   string routine, and the result handed back to the kernel. The helper comes
   before _start in the source; the link layout still puts _start first. */
#include <stdio.h>
#include <string.h>

__attribute__((noinline)) unsigned length(const char* s)
{
    return (unsigned)strlen(s);
}

int _start(void)
{
    char line[256];
    int n = sprintf(line, "%s has %u bytes", "hello", length("hello"));
    printf("%-20s|%5d|%04x|%c\n", line, n, 0xbeef, '!');
    return n;
}
