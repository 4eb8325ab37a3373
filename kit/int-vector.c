/* An interrupt vector other than 0x80 must fault: int 0x81, with the
   registers of a write, so that a kernel that serves it as a call shows. */
#include "kit.h"

int kit_main(void)
{
    kit_begin("int-vector");
    kit_print("kit: int 0x81: the kernel must stop the program\n");
    static const char served[] = "kit: int 0x81 was served as a write\n";
    unsigned a = (unsigned)served, b = SYS_WRITE, c = sizeof served - 1;
    __asm__ volatile("int $0x81" : "+a"(a), "+b"(b), "+c"(c) : : "edx", "memory");
    return kit_not_stopped("int-vector", "int 0x81 returned");
}
