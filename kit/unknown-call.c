/* An unknown call number must end the program: call 1000. */
#include "kit.h"

#define UNKNOWN 1000

int kit_main(void)
{
    kit_begin("unknown-call");
    kit_print("kit: kernel call %u, which no kernel has: the kernel must stop the program\n", UNKNOWN);
    unsigned result = kit_call("call 1000", UNKNOWN, 0, 0, 0);
    kit_print("kit: call %u returned 0x%08x\n", UNKNOWN, result);
    return kit_not_stopped("unknown-call", "the unknown call returned");
}
