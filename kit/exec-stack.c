/* Executing the stack must fault: the kernel maps it without execute
   rights (where the processor has them). */
#include "kit.h"

int kit_main(void)
{
    kit_begin("exec-stack");
    volatile unsigned char code[16] = {0xC3};  /* ret */
    kit_print("kit: calling code on the stack at 0x%08x: the kernel must stop the program\n",
              (unsigned)code);
    ((void (*)(void))kit_opaque((const void *)code))();
    return kit_not_stopped("exec-stack", "code on the stack ran");
}
