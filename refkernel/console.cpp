// The console: the program's bytes to the first serial line and the VGA
// text screen, keys from the serial line or a PS/2 keyboard, and records
// for the host on the second serial line.
#include "kernel.h"
#include "x86.h"

namespace refkernel {

namespace {

constexpr uint16_t com1 = 0x3F8, com2 = 0x2F8;
constinit bool have_com1 = false, have_com2 = false, have_keyboard = false;

// A 16550 UART: 8 data bits, no parity, one stop bit, FIFOs on, no
// interrupts. A port that does not keep what is written to its scratch
// register is not there.
bool serial_init(uint16_t port)
{
    x86::outb(port + 7, 0xA5);
    if (x86::inb(port + 7) != 0xA5)
        return false;
    x86::outb(port + 1, 0x00);  // no interrupts
    x86::outb(port + 3, 0x80);  // divisor follows
    x86::outb(port + 0, 0x01);  // 115200 baud
    x86::outb(port + 1, 0x00);
    x86::outb(port + 3, 0x03);  // 8N1
    x86::outb(port + 2, 0xC7);  // FIFOs on and cleared
    x86::outb(port + 4, 0x03);  // DTR, RTS
    return true;
}

void serial_put(uint16_t port, uint8_t c)
{
    while (!(x86::inb(port + 5) & 0x20))  // transmitter holding register empty
        ;
    x86::outb(port, c);
}

// The VGA text screen, 80 by 25 cells of character and colour, seen at
// 0xB8000 + the kernel's offset.
volatile uint16_t* const screen = reinterpret_cast<volatile uint16_t*>(0xFFEB8000);
constinit uint32_t row = 0, column = 0;

void screen_put(uint8_t c)
{
    if (c == '\n') {
        column = 0;
        ++row;
    } else if (c == '\r') {
        column = 0;
    } else if (c == '\b') {
        if (column)
            --column;
    } else if (c == '\t') {
        column = (column + 8) & ~7u;
    } else {
        screen[row * 80 + column] = static_cast<uint16_t>(0x0700 | c);
        ++column;
    }
    if (column >= 80) {
        column = 0;
        ++row;
    }
    if (row == 25) {  // up a line, two cells at a time
        auto* cells = reinterpret_cast<volatile uint32_t*>(screen);
        for (uint32_t i = 0; i < 24 * 40; ++i)
            cells[i] = cells[i + 40];
        for (uint32_t i = 24 * 40; i < 25 * 40; ++i)
            cells[i] = 0x07200720;
        row = 24;
    }
}

// Scan code set 1, the keyboard controller's default: the keys that make
// a character, without and with shift.
constexpr char keys[2][0x3A] = {
    {0, 27, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '-', '=', '\b', '\t',
     'q', 'w', 'e', 'r', 't', 'y', 'u', 'i', 'o', 'p', '[', ']', '\n', 0, 'a', 's',
     'd', 'f', 'g', 'h', 'j', 'k', 'l', ';', '\'', '`', 0, '\\', 'z', 'x', 'c', 'v',
     'b', 'n', 'm', ',', '.', '/', 0, '*', 0, ' '},
    {0, 27, '!', '@', '#', '$', '%', '^', '&', '*', '(', ')', '_', '+', '\b', '\t',
     'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I', 'O', 'P', '{', '}', '\n', 0, 'A', 'S',
     'D', 'F', 'G', 'H', 'J', 'K', 'L', ':', '"', '~', 0, '|', 'Z', 'X', 'C', 'V',
     'B', 'N', 'M', '<', '>', '?', 0, '*', 0, ' '},
};
constinit bool shift = false, extended = false;

// A character from one scan code, or 0 if the code makes none.
uint32_t translate(uint8_t code)
{
    if (code == 0xE0) {
        extended = true;
        return 0;
    }
    const bool was_extended = extended;
    extended = false;
    const uint8_t key = code & 0x7F;
    if (key == 0x2A || key == 0x36) {  // either shift key
        shift = !(code & 0x80);
        return 0;
    }
    if ((code & 0x80) || was_extended || key >= sizeof keys[0])
        return 0;
    return static_cast<uint8_t>(keys[shift][key]);
}

}  // namespace

void console_init()
{
    have_com1 = serial_init(com1);
    have_com2 = serial_init(com2);
    // No keyboard controller: its status port reads as all ones.
    have_keyboard = x86::inb(0x64) != 0xFF;
    for (uint32_t i = 0; i < 25 * 80; ++i)
        screen[i] = 0x0720;
    x86::outb(0x3D4, 0x0A);  // the VGA's cursor start register: no cursor
    x86::outb(0x3D5, 0x20);
}

void console_write(uint8_t c)
{
    if (have_com1)
        serial_put(com1, c);
    screen_put(c);
}

uint32_t read_key()
{
    for (;;) {
        if (have_com1 && (x86::inb(com1 + 5) & 0x01))  // data ready
            return x86::inb(com1);
        // Output buffer full, and from the keyboard rather than a mouse.
        if (have_keyboard && (x86::inb(0x64) & 0x21) == 0x01)
            if (uint32_t c = translate(x86::inb(0x60)))
                return c;
    }
}

void screen_note(const char* text, uint32_t length)
{
    screen_put('\n');
    for (uint32_t i = 0; i < length; ++i)
        screen_put(static_cast<uint8_t>(text[i]));
    screen_put('\n');
}

void record_byte(uint8_t b)
{
    if (have_com2)
        serial_put(com2, b);
}

void record_word(uint32_t w)
{
    for (int i = 0; i < 4; ++i)
        record_byte(static_cast<uint8_t>(w >> (8 * i)));
}

}  // namespace refkernel
