/* A privileged instruction must fault in ring 3: here a read of CR0. */
#include "kit.h"

int kit_main(void)
{
    kit_begin("privileged");
    kit_print("kit: reading cr0 (mov %%cr0, %%eax): the kernel must stop the program\n");
    unsigned cr0;
    __asm__ volatile("mov %%cr0, %0" : "=r"(cr0));
    kit_print("kit: cr0 0x%08x\n", cr0);
    return kit_not_stopped("privileged", "mov from cr0 ran in ring 3");
}
