/* Writing to code must fault: the kernel maps the code segment read-only. */
#include "kit.h"

int kit_main(void)
{
    kit_begin("write-code");
    volatile unsigned char *code = (volatile unsigned char *)kit_opaque((const void *)kit_main);
    kit_print("kit: writing to code at 0x%08x: the kernel must stop the program\n", (unsigned)code);
    *code = *code;
    return kit_not_stopped("write-code", "the write to code went through");
}
