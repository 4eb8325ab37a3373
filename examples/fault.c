/* A program with a bug to find with gdb (see the README): it fills a table
   through a pointer it never set, and faults on the first store. */
#include <stdio.h>

int *table; /* never set */

void fill(int *to, int n);

int _start(void)
{
    puts("filling the table\n");
    fill(table, 8);
    printf("table[7] = %d\n", table[7]);
    return 0;
}

__attribute__((noinline)) void fill(int *to, int n)
{
    for (int i = 0; i < n; ++i)
        to[i] = i * i;
}
