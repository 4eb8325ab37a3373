// Traps: the program's kernel calls, its faults, the budget's timer, and
// the records that tell the host how the run went.
#include "archive.h"
#include "kernel.h"
#include "layout.h"
#include "text.h"
#include "x86.h"

namespace refkernel {

namespace {

constexpr uint32_t failed = 0xFFFFFFFF;
constexpr uint32_t max_open = 256;

// Open files: the handle the program holds, and where its data lies.
struct OpenFile {
    uint32_t handle;  // 0: free
    uint32_t offset, length, position;  // in the files module
};
constinit OpenFile open_files[max_open]{};
constinit uint32_t open_count = 0;
constinit uint32_t next_handle = 3;
constinit uint32_t stdin_position = 0;

// The program's bytes are read and written through its own addresses,
// which its page tables map; accessible() has said it may use them.
uint8_t program_byte(uint32_t address) { return *reinterpret_cast<const volatile uint8_t*>(address); }

// The call record (protocol.h): the data's bytes are the program's at
// `data`, or the key given.
struct Call {
    uint32_t number, eax, ecx, edx, result;
    Failure failure;
    uint32_t data, data_length;  // program address and length of the bytes
    const uint8_t* kernel_data = nullptr;  // ... or bytes of the kernel's
};

// A record goes out whole: the budget's end waits while one is sent.
constinit bool sending = false, budget_over = false;
[[noreturn]] void stop_budget();

void send_call(const Call& c)
{
    if (!settings.records || !settings.trace)
        return;
    sending = true;
    record_byte(record_call);
    const uint32_t words[] = {c.number, c.eax, c.ecx, c.edx, c.result, c.failure};
    for (uint32_t w : words)
        record_word(w);
    uint32_t shown = c.data_length;
    if (c.number != 1 && shown > settings.trace_bytes)  // a path goes whole, as elfrun shows it
        shown = settings.trace_bytes;
    record_word(shown);
    for (uint32_t i = 0; i < shown; ++i)
        record_byte(c.kernel_data ? c.kernel_data[i] : program_byte(c.data + i));
    record_word(c.data_length);
    sending = false;
    if (budget_over)
        stop_budget();
}

// The files module's bytes, for the archive lookup.
struct FilesReader {
    bool operator()(uint32_t offset, void* to, uint32_t n) const
    {
        if (offset > files_module.size || n > files_module.size - offset)
            return false;
        copy_physical(to, files_module.start + offset, n);
        return true;
    }
};

void write(Call& c)
{
    if (c.ecx && !accessible(program, c.eax, c.ecx, false)) {
        c.result = failed;
        c.failure = failure_bad_address;
        return;
    }
    for (uint32_t i = 0; i < c.ecx; ++i)
        console_write(program_byte(c.eax + i));
    c.result = c.ecx;
    c.data = c.eax;
    c.data_length = c.ecx;
}

// The path is read a page at a time at most, since rights change only at
// page boundaries, and must end within max_path bytes.
constinit char path[max_path]{};

void open(Call& c)
{
    c.result = 0;
    c.kernel_data = reinterpret_cast<const uint8_t*>(path);
    uint32_t length = 0;
    for (bool ended = false; !ended;) {
        const uint32_t at = c.eax + length;
        uint32_t n = page - at % page;
        if (n > max_path - length)
            n = max_path - length;
        if (!accessible(program, at, n, false)) {
            c.failure = failure_bad_address;
            return;
        }
        for (uint32_t i = 0; i < n && !ended; ++i) {
            path[length] = static_cast<char>(program_byte(at + i));
            ended = path[length] == 0;
            length += !ended;
        }
        c.data_length = length;
        if (!ended && length == max_path) {
            c.failure = failure_no_such_file;
            return;
        }
    }
    if (length == 0) {
        c.failure = failure_no_such_file;
        return;
    }
    if (open_count == max_open) {
        c.failure = failure_too_many_open;
        return;
    }
    FilesReader read;
    Found found = files_module.present ? Archive(read, files_module.size).open(path, length)
                                       : Found{failure_no_such_file, 0, 0};
    if (found.failure != failure_none) {
        c.failure = found.failure;
        return;
    }
    auto in_use = [](uint32_t h) {
        for (const OpenFile& f : open_files)
            if (f.handle == h)
                return true;
        return false;
    };
    while (next_handle == 0 || in_use(next_handle))
        ++next_handle;
    for (OpenFile& f : open_files)
        if (!f.handle) {
            f = {next_handle, found.offset, found.length, 0};
            break;
        }
    ++open_count;
    c.result = next_handle++;
}

OpenFile* file_of(uint32_t handle)
{
    for (OpenFile& f : open_files)
        if (handle && f.handle == handle)
            return &f;
    return nullptr;
}

void close(Call& c)
{
    OpenFile* f = file_of(c.eax);
    if (!f) {
        c.result = failed;
        c.failure = failure_bad_handle;
        return;
    }
    f->handle = 0;
    --open_count;
    c.result = 0;
}

void read(Call& c)
{
    OpenFile* f = file_of(c.edx);
    c.result = failed;
    if (!f) {
        c.failure = failure_bad_handle;
        return;
    }
    if (c.ecx && !accessible(program, c.eax, c.ecx, true)) {
        c.failure = failure_bad_address;
        return;
    }
    uint32_t n = f->length - f->position;
    if (n > c.ecx)
        n = c.ecx;
    // The buffer's pages first: the copy goes through the kernel's window,
    // which a page fault in the middle of it would move.
    for (uint64_t p = c.eax & ~(page - 1); p < uint64_t{c.eax} + n; p += page)
        map_on_demand(static_cast<uint32_t>(p));
    copy_physical(reinterpret_cast<void*>(c.eax), files_module.start + f->offset + f->position, n);
    f->position += n;
    c.result = n;
    c.data = c.eax;
    c.data_length = n;
}

constinit uint8_t key{};

void getchar(Call& c)
{
    if (stdin_module.present) {
        if (stdin_position == stdin_module.size) {
            c.result = 0;
            c.failure = failure_end_of_input;
            return;
        }
        copy_physical(&key, stdin_module.start + stdin_position++, 1);
        c.result = key;
    } else {
        c.result = read_key();
        key = static_cast<uint8_t>(c.result);
    }
    c.kernel_data = &key;
    c.data_length = 1;
}

// After the end record: QEMU's isa-debug-exit device ends the machine;
// elsewhere the kernel stops here, and says on the screen how the run
// ended, with the first word of the record.
[[noreturn]] void leave(End how, uint32_t word = 0)
{
    if (!settings.records) {
        const char* const ends[] = {"", "program returned ", "unknown kernel call ", "instruction budget used up ",
                                    "fault, vector ", "image refused"};
        Text t;
        t.add("refkernel: ").add(ends[how]);
        if (how != end_refused)
            t.dec(word);
        screen_note(t.bytes, t.length);
    }
    x86::outb(0xF4, static_cast<uint8_t>(how));
    x86::halt();
}

// The budget: the PIT's channel 0 counts down at 1.193182 MHz of the
// machine's time, and its interrupt reaches the processor through the I/O
// APIC as a non-maskable interrupt, since the program runs with interrupts
// off, as it does under elfrun. Under QEMU's -icount shift=0 an
// instruction takes 1 ns, so N instructions are N * 1.193182 / 1000 ticks.
constexpr uint32_t pit_hz = 1193182;
constinit uint64_t ticks_left = 0;
constinit uint32_t ticks_armed = 0;

void pit_arm()
{
    ticks_armed = ticks_left < 0xFFFF ? static_cast<uint32_t>(ticks_left) : 0xFFFF;
    x86::outb(0x43, 0x30);  // channel 0, low then high byte, mode 0: one interrupt at zero
    x86::outb(0x40, static_cast<uint8_t>(ticks_armed));
    x86::outb(0x40, static_cast<uint8_t>(ticks_armed >> 8));
}

void io_apic_write(uint32_t index, uint32_t value)
{
    *reinterpret_cast<volatile uint32_t*>(io_apic_registers) = index;
    *reinterpret_cast<volatile uint32_t*>(io_apic_registers + 0x10) = value;
}

[[noreturn]] void stop_budget()
{
    const uint32_t words[2] = {static_cast<uint32_t>(settings.budget),
                               static_cast<uint32_t>(settings.budget >> 32)};
    end_run(end_budget, words, 2);
}

// Trap EIP at the instruction that trapped: int3 (CC) and int 3 (CD 03)
// for a breakpoint, into (CE) for an overflow, int1 (F1) for a debug trap
// that is no single step. An int 4 (CD 04) reached the overflow gate that
// into needs; to the program it is a vector it may not use.
void trap_at_instruction(Frame& f)
{
    auto byte_before = [&](uint32_t back) -> int {
        const uint32_t a = f.eip - back;
        return accessible(program, a, 1, false) ? program_byte(a) : -1;
    };
    if (f.vector == 3 && byte_before(1) == 0xCC)
        f.eip -= 1;
    else if (f.vector == 3 && byte_before(2) == 0xCD && byte_before(1) == 3)
        f.eip -= 2;
    else if (f.vector == 4 && byte_before(1) == 0xCE)
        f.eip -= 1;
    else if (f.vector == 4 && byte_before(2) == 0xCD && byte_before(1) == 4) {
        f.eip -= 2;
        f.vector = 13;
        f.error = 4 * 8 + 2;  // the gate's selector in the IDT
    } else if (f.vector == 1 && !(x86::read_dr6() & (1u << 14)) && byte_before(1) == 0xF1)
        f.eip -= 1;
}

[[noreturn]] void stop_fault(Frame& f)
{
    sending = true;
    const uint32_t cr2 = x86::read_cr2();  // before a page of code bytes is first used
    const bool user_mode = (f.cs & 3) == 3;
    if (user_mode)
        trap_at_instruction(f);
    // Up to 16 bytes of code at EIP, as far as the program may read them.
    uint8_t code[16];
    uint32_t n = 0;
    for (; n < 16 && accessible(program, f.eip + n, 1, false); ++n)
        code[n] = program_byte(f.eip + n);
    if (settings.records) {
        const uint32_t words[] = {
            end_fault, f.vector, f.error, cr2, f.eax, f.ebx, f.ecx, f.edx, f.esi, f.edi,
            // In ring 0 the processor pushed no ESP: it was above the frame's
            // segment registers, vector, error code, EIP, CS and EFLAGS.
            f.ebp, user_mode ? f.esp : f.kernel_esp + 36, f.eip, f.eflags, f.cs,
            user_mode ? f.ss : kernel_ds, f.ds, f.es, f.fs, f.gs, n};
        record_byte(record_end);
        for (uint32_t w : words)
            record_word(w);
        for (uint32_t i = 0; i < n; ++i)
            record_byte(code[i]);
    }
    leave(end_fault, f.vector);
}

void kernel_call(Frame& f)
{
    Call c{f.ebx, f.eax, f.ecx, f.edx, 0, failure_none, 0, 0};
    switch (c.number) {
    case 0: write(c); break;
    case 1: open(c); break;
    case 2: close(c); break;
    case 3: read(c); break;
    case 4: c.result = 0; break;  // recorded, nothing more
    case 12: getchar(c); break;
    default: {
        const uint32_t number = c.number;
        end_run(end_unknown_call, &number, 1);
    }
    }
    send_call(c);
    f.eax = c.result;
    f.ebx = next_garbage();
    f.ecx = next_garbage();
    f.edx = next_garbage();
}

}  // namespace

void budget_start()
{
    if (!settings.budget)
        return;
    uint64_t budget = settings.budget < (uint64_t{1} << 43) ? settings.budget : (uint64_t{1} << 43) - 1;
    ticks_left = x86::divide(budget * pit_hz + 999'999'999, 1'000'000'000);
    if (!ticks_left)
        ticks_left = 1;
    pit_arm();
    map_io_apic();
    const uint32_t apic_id = x86::cpuid(1).ebx >> 24;
    io_apic_write(0x15, apic_id << 24);  // pin 2, where QEMU's PIT interrupt arrives: this processor
    io_apic_write(0x14, 0x400);          // as an NMI, edge-triggered, unmasked
}

[[noreturn]] void end_run(End how, const uint32_t* words, uint32_t count)
{
    sending = true;
    if (settings.records) {
        record_byte(record_end);
        record_word(how);
        for (uint32_t i = 0; i < count; ++i)
            record_word(words[i]);
    }
    leave(how, count ? words[0] : 0);
}

[[noreturn]] void refuse(const char* message, uint32_t length)
{
    sending = true;
    if (settings.records) {
        record_byte(record_end);
        record_word(end_refused);
        record_word(length);
        for (uint32_t i = 0; i < length; ++i)
            record_byte(static_cast<uint8_t>(message[i]));
    }
    leave(end_refused);
}

}  // namespace refkernel

using namespace refkernel;

extern "C" void trap(Frame* f)
{
    if (f->vector == 0x80 && (f->cs & 3) == 3)
        return kernel_call(*f);
    if (f->vector == 2) {  // the budget's timer
        ticks_left -= ticks_armed;
        if (ticks_left) {
            pit_arm();
            return;
        }
        if (!sending)
            stop_budget();  // in a call, too: the call is cut short
        budget_over = true;
        return;
    }
    // A page of the program's first used, by the program or by a call.
    if (f->vector == 14 && !(f->error & 1) && map_on_demand(x86::read_cr2()))
        return;
    // The program returned: it fetched from the return address.
    if (f->vector == 14 && f->eip == return_address && x86::read_cr2() == return_address && (f->cs & 3) == 3) {
        const uint32_t eax = f->eax;
        end_run(end_returned, &eax, 1);
    }
    stop_fault(*f);
}
