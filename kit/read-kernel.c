/* Reading the kernel's memory must fault: the top page of the address
   space is the kernel's, mapped for ring 0 alone. */
#include "kit.h"

#define KERNEL_PAGE 0xFFFFF000u

int kit_main(void)
{
    kit_begin("read-kernel");
    kit_print("kit: reading the kernel's memory at 0x%08x: the kernel must stop the program\n", KERNEL_PAGE);
    unsigned word = *(volatile const unsigned *)kit_opaque((const void *)KERNEL_PAGE);
    kit_print("kit: read 0x%08x\n", word);
    return kit_not_stopped("read-kernel", "the kernel's memory was read");
}
