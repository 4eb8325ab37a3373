/* Variables of 1, 2 and 4 bytes that the program writes, then reads, each
   access an instruction of its own, for the debugger's watchpoints. */

volatile unsigned char small;
volatile unsigned short middle;
volatile unsigned counter;

int _start(void)
{
    unsigned total = 0;
    for (unsigned i = 0; i < 3; ++i) {
        counter = i + 1;
        small = (unsigned char)(2 * i + 2);
        middle = (unsigned short)(3 * i + 3);
        total += counter;
        total += small;
        total += middle;
    }
    return (int)total;
}
