/* Executing data must fault: the kernel maps the data segment without
   execute rights (where the processor has them). */
#include "kit.h"

unsigned char kit_code_in_data[16] = {0xC3};  /* ret */

int kit_main(void)
{
    kit_begin("exec-data");
    kit_print("kit: calling code in data at 0x%08x: the kernel must stop the program\n",
              (unsigned)kit_code_in_data);
    ((void (*)(void))kit_opaque(kit_code_in_data))();
    return kit_not_stopped("exec-data", "code in the data segment ran");
}
