/* A program of one's own, linked with the library: formatted output, a
   string routine, and the result handed back to the kernel. */
#include <stdio.h>
#include <string.h>

int _start(void)
{
    char line[256];
    int n = sprintf(line, "%s has %u bytes", "hello", (unsigned)strlen("hello"));
    printf("%-20s|%5d|%04x|%c\n", line, n, 0xbeef, '!');
    return n;
}
