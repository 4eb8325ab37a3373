// The kernel's start: what the loader brought, the descriptor tables, the
// program's pages, and the entry into ring 3.
#include "kernel.h"

#include "layout.h"
#include "text.h"
#include "x86.h"

// The compiler may call these for copies and clearing of its own.
extern "C" void* memcpy(void* to, const void* from, size_t n)
{
    auto* t = static_cast<uint8_t*>(to);
    auto* f = static_cast<const uint8_t*>(from);
    while (n--)
        *t++ = *f++;
    return to;
}
extern "C" void* memset(void* to, int c, size_t n)
{
    auto* t = static_cast<uint8_t*>(to);
    while (n--)
        *t++ = static_cast<uint8_t>(c);
    return to;
}

extern "C" uint64_t kernel_table[512];  // boot.S
extern "C" const uint8_t vectors[];     // boot.S: 16 bytes for each vector
extern "C" const uint8_t __kernel_end[];
extern "C" uint8_t kernel_stack_top[];    // boot.S
extern "C" [[noreturn]] void enter_frame(const refkernel::Frame* frame);

namespace refkernel {

constinit Settings settings{};
constinit Program program{};
constinit Module files_module{}, stdin_module{};

namespace {

constexpr uint32_t kernel_offset = kernel_memory;  // address = physical address + this

// Page table entry bits.
constexpr uint64_t present = 1, writable = 2, user = 4, uncached = 0x18, accessed = 0x20,
                   dirty = 0x40, no_execute = uint64_t{1} << 63;
constinit bool have_nx = false;

// The kernel's page table (boot.S filled entries 0-507, physical memory
// 0-0x1FBFFF): entry 508 is the return page, left absent; 509 the I/O
// APIC's registers; 511 the window onto any page of physical memory.
constexpr uint32_t window = 0xFFFFF000;  // (the I/O APIC: io_apic_registers)

// The GDT: the kernel's code and data, ring 3's code (0x1B) and 60 data
// selectors (0x23 ... 0x1FB), then the TSS. Descriptors come with their
// accessed bit set, so the processor never writes them.
constexpr uint64_t code0 = 0x00CF9B000000FFFF, data0 = 0x00CF93000000FFFF,
                   code3 = 0x00CFFB000000FFFF, data3 = 0x00CFF3000000FFFF;
constexpr uint16_t tss_selector = gdt_user_end * 8;
constinit uint64_t gdt[gdt_user_end + 1]{};

// The TSS holds only what the processor takes from it on a trap from ring
// 3: the kernel's stack. Its I/O map lies past its end, so every port is
// closed to ring 3.
struct Tss {
    uint32_t link, esp0, ss0, unused[22];
    uint16_t trap, io_map;
};
static_assert(sizeof(Tss) == 104);
constinit Tss tss{};

constinit uint64_t idt[256]{};

struct [[gnu::packed]] TableRegister {
    uint16_t limit;
    uint32_t base;
};

void load_descriptor_tables()
{
    gdt[0] = 0;
    gdt[1] = code0;
    gdt[2] = data0;
    gdt[3] = code3;
    for (uint32_t i = first_user_data; i < gdt_user_end; ++i)
        gdt[i] = data3;
    const auto base = reinterpret_cast<uint32_t>(&tss);
    gdt[gdt_user_end] = (sizeof tss - 1) | uint64_t{base & 0xFFFFFF} << 16 | uint64_t{0x89} << 40 |
                        uint64_t{base >> 24} << 56;  // present, DPL 0, 32-bit TSS
    tss.esp0 = reinterpret_cast<uint32_t>(kernel_stack_top);
    tss.ss0 = kernel_ds;
    tss.io_map = sizeof tss;

    // Interrupt gates (interrupts stay off in the kernel). Ring 3 may use
    // only int 0x80, int3 and into; an int N to any other vector is a
    // general protection fault.
    for (uint32_t v = 0; v < 256; ++v) {
        const auto handler = reinterpret_cast<uint32_t>(vectors + 16 * v);
        const uint64_t dpl = v == 0x80 || v == 3 || v == 4 ? 3 : 0;
        idt[v] = (handler & 0xFFFF) | uint64_t{kernel_cs} << 16 | (0x8E | dpl << 5) << 40 |
                 uint64_t{handler >> 16} << 48;
    }

    // No LDT: with the null selector in the LDT register, a selector with
    // its table bit set is a general protection fault, not a descriptor
    // read from wherever the firmware left the register.
    const TableRegister gdtr{sizeof gdt - 1, reinterpret_cast<uint32_t>(gdt)};
    const TableRegister idtr{sizeof idt - 1, reinterpret_cast<uint32_t>(idt)};
    asm volatile("lgdt %0\n\t"
                 "ljmp %1, $1f\n"
                 "1:\n\t"
                 "mov %w2, %%ds\n\t"
                 "mov %w2, %%es\n\t"
                 "mov %w2, %%ss\n\t"
                 "mov %w2, %%fs\n\t"
                 "mov %w2, %%gs\n\t"
                 "lidt %3\n\t"
                 "ltr %w4\n\t"
                 "lldt %w5"
                 :
                 : "m"(gdtr), "i"(kernel_cs), "r"(uint32_t{kernel_ds}), "m"(idtr), "r"(uint32_t{tss_selector}),
                   "r"(uint32_t{0})
                 : "memory");
}

// Physical memory for the program's pages and page tables, taken in order
// and never given back. The kernel reaches any physical page through its
// window, one page at a time.
constinit uint64_t next_free = 0, memory_end = 0;

uint8_t* window_onto(uint64_t physical)
{
    kernel_table[511] = (physical & ~uint64_t{0xFFF}) | present | writable | (have_nx ? no_execute : 0);
    x86::invlpg(window);
    return reinterpret_cast<uint8_t*>(window + static_cast<uint32_t>(physical & 0xFFF));
}

uint64_t allocate()
{
    if (next_free + page > memory_end) {
        const char message[] = "not enough memory for the program's pages";
        refuse(message, sizeof message - 1);
    }
    const uint64_t p = next_free;
    next_free += page;
    uint8_t* w = window_onto(p);
    for (uint32_t i = 0; i < page; ++i)
        w[i] = 0;
    return p;
}

// The program's page tables (PAE): the root, four directories, and tables
// made as pages need them; the last directory's last entry is the kernel's
// own table. All by physical address.
constinit uint64_t root = 0;
constinit uint64_t directories[4]{};

// The entry for address, through the window: good until the window moves.
uint64_t* entry_of(uint32_t address)
{
    const uint32_t d = (address >> 21) & 511;
    uint64_t pde = reinterpret_cast<uint64_t*>(window_onto(directories[address >> 30]))[d];
    if (!pde) {
        pde = allocate() | present | writable | user | accessed;
        reinterpret_cast<uint64_t*>(window_onto(directories[address >> 30]))[d] = pde;
    }
    return reinterpret_cast<uint64_t*>(window_onto(pde & 0xFFFFF000)) + ((address >> 12) & 511);
}

// The rights (PF_*) the program has at address; 0 where it has none.
uint32_t rights_at(uint32_t address)
{
    if (address >= stack_top - stack_size && address < stack_top)
        return PF_R | PF_W;
    for (uint32_t i = 0; i < program.mapping_count; ++i)
        if (address >= program.mappings[i].start && address < program.mappings[i].end)
            return program.mappings[i].flags & (PF_R | PF_W | PF_X);
    return 0;
}

// A page of the program's, zero-filled, with its rights: readable if it is
// present at all, writable for PF_W, executable only for PF_X where the
// processor can tell.
void map_program_page(uint32_t address, uint32_t flags)
{
    uint64_t e = allocate() | present | user | accessed | dirty;
    if (flags & PF_W)
        e |= writable;
    if (!(flags & PF_X) && have_nx)
        e |= no_execute;
    *entry_of(address) = e;
}

}  // namespace

// The program's pages get their memory when first used, so that a large
// zero-filled segment costs only what the program touches.
bool map_on_demand(uint32_t address)
{
    address &= ~(page - 1);
    const uint32_t flags = rights_at(address);
    if (!flags || (*entry_of(address) & present))
        return false;
    map_program_page(address, flags);
    x86::invlpg(address);
    return true;
}

namespace {

void build_address_space(const uint8_t* file)
{
    root = allocate();
    for (uint32_t i = 0; i < 4; ++i) {
        directories[i] = allocate();
        reinterpret_cast<uint64_t*>(window_onto(root))[i] = directories[i] | present;
    }
    reinterpret_cast<uint64_t*>(window_onto(directories[3]))[511] =
        (reinterpret_cast<uint32_t>(kernel_table) - kernel_offset) | present | writable;

    // The pages that hold the segments' file contents, and those contents.
    for (uint32_t i = 0; i < program.load_count; ++i) {
        const Segment& s = program.loads[i];
        for (uint32_t done = 0; done < s.filesz;) {
            const uint32_t a = s.vaddr + done;
            const uint32_t n = s.filesz - done < page - a % page ? s.filesz - done : page - a % page;
            map_on_demand(a);
            const uint64_t e = *entry_of(a);
            if (e & present) {
                uint8_t* to = window_onto((e & 0xFFFFF000) + a % page);
                for (uint32_t k = 0; k < n; ++k)
                    to[k] = file[s.offset + done + k];
            }
            done += n;
        }
    }
}

// The multiboot information (version 1): flags, memory, command line, modules.
struct MultibootInfo {
    uint32_t flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
};
struct MultibootModule {
    uint32_t start, end, string, reserved;
};

constinit char command_line[1024]{};

// A module is named by the last word of its string: GRUB passes what
// follows the file's path, QEMU the path and then the rest.
bool named(const char* string, const char* name)
{
    const char* last = string;
    for (const char* p = string; *p; ++p)
        if (*p == ' ' && p[1] && p[1] != ' ')
            last = p + 1;
    while (*name && *last == *name)
        ++last, ++name;
    return !*name && (!*last || *last == ' ');
}

void read_boot_information(const MultibootInfo* info, Module& image)
{
    if (info->flags & (1u << 2)) {
        const char* s = reinterpret_cast<const char*>(info->cmdline);
        for (uint32_t i = 0; s[i] && i + 1 < sizeof command_line; ++i)
            command_line[i] = s[i];
    }
    // Free memory starts above the kernel and every module.
    next_free = reinterpret_cast<uint32_t>(__kernel_end) - kernel_offset;
    memory_end = 0x100000 + uint64_t{info->mem_upper} * 1024;
    if (memory_end > 0xC0000000)
        memory_end = 0xC0000000;
    const auto* mods = reinterpret_cast<const MultibootModule*>(info->mods_addr);
    for (uint32_t i = 0; (info->flags & (1u << 3)) && i < info->mods_count; ++i) {
        const char* s = reinterpret_cast<const char*>(mods[i].string);
        Module m{mods[i].start, mods[i].end - mods[i].start, true};
        if (named(s, "image"))
            image = m;
        else if (named(s, "files"))
            files_module = m;
        else if (named(s, "stdin"))
            stdin_module = m;
        if (mods[i].end > next_free)
            next_free = mods[i].end;
    }
    next_free = (next_free + page - 1) & ~uint64_t{page - 1};

    uint64_t v;
    if (option(command_line, "ss", v))
        settings.ss = static_cast<uint16_t>(is_stack_selector(v) ? v : 0);
    if (option(command_line, "budget", v))
        settings.budget = v;
    if (option(command_line, "trace", v))
        settings.trace = v != 0;
    if (option(command_line, "trace_bytes", v))
        settings.trace_bytes = v < 0xFFFFFFFF ? static_cast<uint32_t>(v) : 0xFFFFFFFF;
    if (option(command_line, "records", v))
        settings.records = v != 0;
}

// The processor as the program finds it: paging with the program's tables,
// and x87, MMX and SSE instructions made to fault (CR0.EM and TS set,
// CR4.OSFXSR and OSXMMEXCPT clear), as elfrun has it.
void switch_to_program_tables()
{
    x86::write_cr4((x86::read_cr4() & ~0x600u) | 0x20);
    x86::write_cr3(static_cast<uint32_t>(root));
    x86::write_cr0(x86::read_cr0() | 0x8001000C);  // paging, write protect, TS, EM
}

constinit Frame entry{};

}  // namespace

// xorshift32, from the same seed as elfrun's.
uint32_t next_garbage()
{
    static constinit uint32_t state = 0x9E3779B9;
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

void copy_physical(void* to, uint64_t from, uint32_t n)
{
    auto* t = static_cast<uint8_t*>(to);
    while (n) {
        const uint32_t offset = static_cast<uint32_t>(from & 0xFFF);
        const uint32_t chunk = n < page - offset ? n : page - offset;
        const uint8_t* w = window_onto(from);
        for (uint32_t i = 0; i < chunk; ++i)
            t[i] = w[i];
        t += chunk;
        from += chunk;
        n -= chunk;
    }
}

// The I/O APIC's registers, for the budget's timer (calls.cpp).
void map_io_apic()
{
    kernel_table[509] = 0xFEC00000 | present | writable | uncached;
    x86::invlpg(io_apic_registers);
}

}  // namespace refkernel

using namespace refkernel;

extern "C" [[noreturn]] void kernel_main(uint32_t magic, uint32_t info)
{
    load_descriptor_tables();
    console_init();
    if (magic != 0x2BADB002) {
        const char message[] = "not started by a multiboot loader";
        refuse(message, sizeof message - 1);
    }
    const x86::Cpuid extended = x86::cpuid(0x80000000);
    have_nx = extended.eax >= 0x80000001 && (x86::cpuid(0x80000001).edx & (1u << 20));
    if (have_nx)
        x86::wrmsr(0xC0000080, x86::rdmsr(0xC0000080) | (1u << 11));  // EFER.NXE: page entries may say so

    Module image;
    read_boot_information(reinterpret_cast<const MultibootInfo*>(info), image);
    Text why;
    if (!settings.ss)
        why.add("stack selector is not a ring-3 data selector (0x23, 0x2b, ... 0x1fb)");
    else if (!image.present)
        why.add("no image module");
    else if (load_image(reinterpret_cast<const uint8_t*>(static_cast<uint32_t>(image.start)), image.size,
                        program, why))
        why.length = 0;
    if (why.length)
        refuse(why.bytes, why.length);

    build_address_space(reinterpret_cast<const uint8_t*>(static_cast<uint32_t>(image.start)));
    switch_to_program_tables();

    // The entry entered as a routine is called: the return address on top
    // of the stack, marker values in the registers, DS and ES as SS, FS and
    // GS null, interrupts off.
    map_on_demand(entry_esp);
    *reinterpret_cast<uint32_t*>(entry_esp) = return_address;
    entry.ebx = next_garbage();
    entry.esi = next_garbage();
    entry.edi = next_garbage();
    entry.ebp = next_garbage();
    entry.eax = next_garbage();
    entry.ecx = next_garbage();
    entry.edx = next_garbage();
    entry.ds = entry.es = entry.ss = settings.ss;
    entry.fs = entry.gs = 0;
    entry.eip = program.entry;
    entry.cs = user_cs;
    entry.eflags = 0x2;
    entry.esp = entry_esp;
    budget_start();
    enter_frame(&entry);
}
