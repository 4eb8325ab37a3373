/* The compute loop that elfrun's speed is measured on: the library's
   formatter and string routines on every round, no kernel call. The result
   depends on every round, so that all three runners can be checked to have
   run it alike. */
#include <stdio.h>
#include <string.h>

#define ROUNDS 30000

int _start(void)
{
    char line[64], last[64] = "";
    unsigned sum = 0;
    for (unsigned i = 0; i < ROUNDS; ++i) {
        int n = sprintf(line, "%u:%x:%s", i, i * 2654435761u, "loop");
        sum = sum * 31 + (unsigned)n + (unsigned)strlen(line);
        if (strcmp(line, last) > 0)
            sum ^= i;
        memcpy(last, line, (size_t)n + 1);
    }
    return (int)(sum & 0x7f);
}
