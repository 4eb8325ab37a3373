#include <stdio.h>
#include <syscall.h>

/* The entry point and first byte of code, entered as a routine is called:
   nothing runs before it, and what it returns goes back to the kernel. */
extern "C" int _start(void)
{
    puts("testing\n");
    unsigned int selector = getSS() & 0xFFFFu;
    printf("SS=%X\n", selector);

    unsigned int handle = sys_open("test.elf");
    if (handle == 0) {
        puts("cannot open file\n");
        return 0;
    }
    char buffer[4];
    sys_read(buffer, sizeof buffer, handle);
    sys_close(handle);
    sys_call4(42);
    return 42;
}
