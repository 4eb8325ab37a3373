/* Functions written before _start, one of them kept out of line: the link
   layout must still put _start at the first byte of code. */
#include <stdio.h>
#include <string.h>

__attribute__((noinline)) unsigned twice(unsigned x)
{
    return 2 * x;
}

static const char* greeting(void)
{
    return "ordered";
}

int _start(void)
{
    const char* g = greeting();
    printf("%s %u\n", g, twice((unsigned)strlen(g)));
    return 3;
}
