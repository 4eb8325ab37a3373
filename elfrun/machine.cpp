/*
 * Sets up the address space a routine is called in, enters it with a prepared stack and registers,
 * and judges how the call ended. The constructor checks the stack selector and the image's
 * mappings, then builds the Cpu and, on top of it, the DebugDriver. call() writes the arguments
 * and return address, loads the registers and loops: run until something stops the program, record
 * the registers, then return a result or resume after a skipped or dismissed fault. The memory
 * methods forward to the Cpu, so the host, the debugger and the running program see the same
 * bytes.
 */
#include "machine.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "convention.h"
#include "cpu.h"
#include "debug_driver.h"
#include "helpers.h"
#include "stack_meter.h"

namespace elfrun {

namespace {

using namespace x86;

// Turns a segment's ELF flags into page rights. Broken rules only add rights: with code_writable a
// segment flagged PF_R and PF_X comes out readable, writable and executable, and without it just
// readable and executable.
int rights(uint32_t flags, const BrokenRules& broken)
{
    int r = 0;
    if (broken.code_writable && (flags & PF_X))
        r |= can_write;
    if (broken.data_executable && (flags & PF_W))
        r |= can_exec;
    if (flags & PF_R)
        r |= can_read;
    if (flags & PF_W)
        r |= can_write | can_read;  // paging has no write-only pages
    // i386 paging cannot forbid reading a page that may be executed, so PF_X alone also gives
    // can_read.
    if (flags & PF_X)
        r |= can_exec | can_read;
    return r;
}

// The image's pages, then what the machine itself needs, sorted; throws
// LoadError if a segment lies in the machine's own memory.
std::vector<Region> regions_of(const Image& image, const MachineOptions& options)
{
    struct Reserved {
        // Held in 64 bits because the kernel's range ends at 0x100000000, which a uint32_t would
        // turn into 0.
        uint64_t start, end;
        const char* name;
    };
    // The guard is reserved against the image but gets no region below, so it stays unmapped and a
    // stack that grows past its end faults.
    std::vector<Reserved> reserved = {{stack_guard, stack_top - stack_size, "the stack guard"},
                                      {stack_top - stack_size, stack_top, "the stack"},
                                      {kernel_memory, 0x100000000, "the kernel's memory"}};
    if (options.scratch_size)
        reserved.push_back({scratch_base, uint64_t{scratch_base} + options.scratch_size, "scratch memory"});
    // Ranges are half-open: a mapping that ends exactly where a reserved range starts is accepted.
    // The larger of the two starts is the first address both share, and that is the one the
    // message names.
    for (const auto& mapping : image.mappings())
        for (const auto& r : reserved)
            if (mapping.start < r.end && r.start < mapping.end)
                throw LoadError(LoadError::Reason::refused,
                                image.name() + ": segment page " +
                                    hex(static_cast<uint32_t>(std::max<uint64_t>(mapping.start, r.start))) +
                                    " overlaps " + r.name);
    std::vector<Region> regions;
    for (const auto& mapping : image.mappings())  // below the kernel, so the end fits
        regions.push_back({mapping.start, static_cast<uint32_t>(mapping.end), rights(mapping.flags, options.broken)});
    regions.push_back({stack_top - stack_size, stack_top,
                       can_read | can_write | (options.broken.stack_executable ? can_exec : 0)});
    // The size is rounded up to whole pages: with 4 KiB pages, 5000 bytes become 8192. Scratch
    // memory is never executable, whatever rules are broken.
    if (options.scratch_size)
        regions.push_back({scratch_base, scratch_base + ((options.scratch_size + page - 1) & ~(page - 1)),
                           can_read | can_write});
    std::sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) { return a.start < b.start; });
    return regions;
}

}  // namespace

// Keeps references to the image and the kernel, so both must outlive the machine; the options are
// copied. Throws std::invalid_argument for a bad stack selector and LoadError for an image that
// overlaps reserved memory.
Machine::Machine(const Image& image, Kernel& kernel, MachineOptions options)
    : image_(image), kernel_(kernel), options_(options)
{
    if (!is_stack_selector(options_.ss)) {
        char shown[16];
        std::snprintf(shown, sizeof shown, "0x%x", options_.ss);
        throw std::invalid_argument(std::string("stack selector ") + shown +
                                    " is not a ring-3 data selector (0x23, 0x2b, ... 0x1fb)");
    }
    // Nothing is mapped before every check has passed.
    cpu_ = std::make_unique<Cpu>(image, regions_of(image, options_), options_.ss, kernel, options_.broken);
    // Built from the Cpu and so created after it; as the later member it is also destroyed first.
    debug_ = std::make_unique<DebugDriver>(*cpu_, kernel);
}

// Defined here because the header only declares Cpu and DebugDriver, and unique_ptr needs the
// complete types to delete them.
Machine::~Machine() = default;

uint32_t Machine::address_of(std::string_view symbol) const
{
    const Symbol* s = image_.find(symbol);
    if (!s)
        throw std::invalid_argument("no symbol " + std::string(symbol) + " in " + image_.name());
    return s->value;
}

CallResult Machine::call(std::string_view symbol, std::initializer_list<uint32_t> args)
{
    // The span points into the initializer list's array, which lives until the caller's full
    // expression ends, and so through the whole call.
    return call(address_of(symbol), std::span<const uint32_t>(args.begin(), args.size()));
}

CallResult Machine::call(uint32_t entry, std::span<const uint32_t> args)
{
    Cpu& cpu = *cpu_;
    // Arguments at a 16-byte boundary, as a compiler leaves them; the return
    // address below them.
    uint32_t base = (stack_top - 256 - 4 * static_cast<uint32_t>(args.size())) & ~15u;
    // With stack_top at 0xC0000000 and three arguments, base is 0xBFFFFEF4 rounded down to
    // 0xBFFFFEF0; the arguments fill 0xBFFFFEF0 to 0xBFFFFEFB and the return address goes to
    // 0xBFFFFEEC.
    for (size_t i = 0; i < args.size(); ++i)
        write32(base + 4 * static_cast<uint32_t>(i), args[i]);
    const BrokenRules& broken = options_.broken;
    uint32_t esp = base - (broken.misalign_stack ? 8 : 4);
    // Arriving at return_address without a fault is how the loop below recognises a return. With
    // no_return_address the routine's ret goes to address 0 instead.
    write32(esp, broken.no_return_address ? 0 : return_address);

    // Values a routine must hand back, new for every call.
    const Kept keep{cpu.next_garbage(), cpu.next_garbage(), cpu.next_garbage(), cpu.next_garbage(), esp};
    Registers start = cpu.registers();
    start.ebx = keep.ebx;
    start.esi = keep.esi;
    start.edi = keep.edi;
    start.ebp = keep.ebp;
    // EAX, ECX and EDX may be changed by a called routine, so they get fresh values but are not in
    // keep and are not compared afterwards.
    start.eax = cpu.next_garbage();
    start.ecx = cpu.next_garbage();
    start.edx = cpu.next_garbage();
    start.esp = esp;
    // Bit 1 of EFLAGS always reads as 1 on x86; the other flags start clear, except the direction
    // flag when that rule is broken.
    start.eflags = 0x2 | (broken.entry_df_set ? eflags_df : 0);
    start.eip = entry + (broken.enter_past_first_byte ? 5 : 0);
    cpu.load(start);
    // Every call starts with the selectors of the processor as it entered
    // ring 3, whatever the call before loaded.
    cpu.settle(false);
    // Taken after settle(), so that it shows the selectors the routine really starts with.
    entry_regs_ = cpu.registers();
    // The pattern has to be in place before the first instruction runs, since measured_stack()
    // compares the same words with it after the run.
    if (options_.measure_stack) {
        auto words = stack_pattern(esp);
        write(stack_top - stack_size, std::span(reinterpret_cast<const uint8_t*>(words.data()), 4 * words.size()));
    }

    const uint64_t budget = options_.max_instructions;
    cpu.begin(entry, budget, esp);
    // Saturates instead of wrapping: a budget whose product would not fit in 64 bits, such as the
    // largest count, which stands for 'unlimited', gives UINT64_MAX.
    kernel_.set_transfer_budget(budget > UINT64_MAX / bytes_per_instruction ? UINT64_MAX
                                                                            : budget * bytes_per_instruction);
    debug_->begin();
    if (debug_->attached() && debug_->stop({StopReason::entry}).action == DebugCommand::kill)
        return Killed{};
    // Each pass runs from the current EIP until the program stops. EIP and attached() are read
    // again every time, because a skipped instruction or the debugger may have moved the one, and
    // a detach changes the other.
    for (;;) {
        const uint32_t pc = cpu.registers().eip;
        if (!debug_->attached())
            cpu.run(pc);
        else if (!debug_->run(pc))
            return Killed{};
        regs_ = cpu.registers();
        stack_depth_ = options_.measure_stack ? measured_stack(esp) : 0;

        // A lambda and not a stored pointer, because the two checks below may themselves put the
        // Cpu into the faulted state.
        auto faulted = [&] { return std::get_if<run::Faulted>(&cpu.state()); };
        // A stop without a fault is a return only at return_address; at another address it becomes
        // an exception.
        if (!faulted() && regs_.eip != return_address)
            cpu.fault({FaultKind::exception, "stopped at " + hex(regs_.eip), regs_.eip, regs_.eip});
        // The convention is checked only on a clean arrival at the return address, so that an
        // earlier fault is not hidden by registers it left unrestored.
        if (!faulted())
            if (std::string broken = broken_convention(keep, regs_); !broken.empty())
                cpu.fault({FaultKind::convention, "calling convention broken: " + broken, entry, cpu.block_last()});
        instructions_ = cpu.instructions();
        const run::Faulted* ended = faulted();
        if (!ended)
            return Returned{regs_.eax};

        Fault f;
        f.kind = ended->fault.kind;
        f.what = ended->fault.what;
        f.address = ended->fault.address;
        f.regs = regs_;
        // The fault's own EIP replaces the one the Cpu stopped with, so that the code bytes and
        // the report belong to the instruction at fault. For a broken convention that is
        // cpu.block_last(), not the return address.
        f.regs.eip = ended->fault.eip;
        f.signal = ended->signal;
        f.code = cpu.code_at(f.regs.eip);
        // A size of 0 means there is no length to skip by, and the fault is then handled like any
        // other. A one-byte hlt at 0x1000 resumes at 0x1001.
        if (f.kind == FaultKind::privileged && broken.privileged_ignored)
            if (uint32_t size = instruction_size(f.code, f.regs.eip)) {
                // Skipped, as if it had run.
                cpu.set_eip(f.regs.eip + size);
                cpu.resume();
                cpu.settle();
                continue;
            }
        // A broken convention is the routine's end, and a signal elfrun's.
        if (!debug_->attached() || f.kind == FaultKind::convention || f.kind == FaultKind::interrupted)
            return f;

        // The debugger sees the program stopped at the faulting instruction,
        // or past a breakpoint or debug trap instruction (int3, int1) as the
        // processor leaves it. If it lets the program go on without the
        // fault, the program goes on from where the registers then say.
        uint32_t eip = f.regs.eip;
        // EIP moves only if the bytes decode as a software interrupt and the trap was raised right
        // there. After an int3 (one byte) at 0x1000 the debugger sees 0x1001, while f.regs.eip
        // keeps 0x1000 for the report.
        if (f.kind == FaultKind::breakpoint || f.kind == FaultKind::debug)
            if (auto soft = software_interrupt(f.code, eip); soft && eip == cpu.trap_eip())
                eip += soft->size;
        cpu.set_eip(eip);
        DebugCommand c = debug_->stop({StopReason::fault, &f});
        if (c.action == DebugCommand::kill)
            return Killed{};
        // Detaching at a fault also ends the call with it, since nobody is left to dismiss it.
        if (c.deliver || c.action == DebugCommand::detach)
            return f;
        cpu.resume();
        cpu.settle();
    }
}

// Reads the stack from its lowest address up to the entry ESP. ESP is a multiple of 4, so the
// division loses nothing: for an entry at 0xBFFFFEEC and a 1 MiB stack it is 262075 words.
uint32_t Machine::measured_stack(uint32_t esp) const
{
    std::vector<uint32_t> words((esp - (stack_top - stack_size)) / 4);
    read(stack_top - stack_size, std::span(reinterpret_cast<uint8_t*>(words.data()), 4 * words.size()));
    return elfrun::stack_depth(esp, words, cpu_->lowest_esp());
}

const std::map<uint32_t, uint64_t>& Machine::kernel_calls() const
{
    return cpu_->kernel_calls();
}

void Machine::attach(Debugger& debugger)
{
    debug_->attach(debugger);
}

Registers Machine::current_registers() const
{
    return cpu_->registers();
}

bool Machine::set_registers(const Registers& r)
{
    Registers now = cpu_->registers();
    if (r.cs != now.cs || r.ss != now.ss || r.ds != now.ds || r.es != now.es || r.fs != now.fs ||
        r.gs != now.gs)
        return false;
    // CF, PF, AF, ZF, SF, DF, OF: what popfd changes in ring 3, less TF and AC.
    constexpr uint32_t changeable = 0x0CD5;
    Registers to = r;
    // Takes the changeable bits from the request and the rest from the current flags: with 0x202
    // now and 0x140 asked for, ZF (0x40) is taken, TF (0x100) is dropped, and the result is 0x242.
    to.eflags = (now.eflags & ~changeable) | (r.eflags & changeable);
    cpu_->load(to);
    return true;
}

// Goes page by page, so that a range running into an unreadable page still yields the bytes before
// it.
size_t Machine::read_program(uint32_t address, std::span<uint8_t> out) const
{
    size_t n = 0;
    while (n < out.size()) {
        // Computed in 64 bits, so that a range passing the top of the address space ends there
        // instead of wrapping to address 0.
        uint64_t at = uint64_t{address} + n;
        if (at > 0xFFFFFFFF)
            break;
        // Stops at the page's end: 64 bytes from 0x1FF0 are read as 16 and then 48, with 4 KiB
        // pages.
        uint64_t chunk = std::min<uint64_t>(out.size() - n, page - (at & (page - 1)));
        if (!accessible(static_cast<uint32_t>(at), static_cast<uint32_t>(chunk), Access::read))
            break;
        read(static_cast<uint32_t>(at), out.subspan(n, chunk));
        n += chunk;
    }
    return n;
}

bool Machine::write_program(uint32_t address, std::span<const uint8_t> bytes)
{
    // Asks for read access, as code pages are not writable but must take a patch. Unlike
    // read_program() it is all or nothing, and the size is checked before the cast could cut it
    // short.
    if (bytes.size() > 0xFFFFFFFFu || !accessible(address, static_cast<uint32_t>(bytes.size()), Access::read))
        return false;
    write(address, bytes);
    return true;
}

void Machine::set_breakpoint(uint32_t address, bool insert)
{
    debug_->set_breakpoint(address, insert);
}

bool Machine::set_watchpoint(const Watchpoint& w, bool insert)
{
    return debug_->set_watchpoint(w, insert);
}

bool Machine::accessible(uint32_t address, uint32_t size, Access access) const
{
    return cpu_->accessible(address, size, access);
}

void Machine::read(uint32_t address, std::span<uint8_t> out) const
{
    cpu_->read(address, out);
}

std::vector<uint8_t> Machine::read(uint32_t address, uint32_t size) const
{
    std::vector<uint8_t> bytes(size);
    read(address, std::span(bytes));
    return bytes;
}

void Machine::write(uint32_t address, std::span<const uint8_t> bytes)
{
    cpu_->write(address, bytes);
}

void Machine::write(uint32_t address, std::string_view bytes)
{
    write(address, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

uint32_t Machine::read32(uint32_t address) const
{
    return le32(read(address, 4));
}

void Machine::write32(uint32_t address, uint32_t value)
{
    uint8_t b[4];
    put_le32(b, value);
    write(address, b);
}

std::string Machine::read_string(uint32_t address, uint32_t max) const
{
    std::string s;
    // Read byte by byte, so that nothing past the terminator is touched, such as an unmapped page
    // right behind the string. Without a terminator the first max bytes are returned, with no sign
    // that more follow.
    for (uint32_t i = 0; i < max; ++i) {
        uint8_t c = read(address + i, 1)[0];
        if (!c)
            break;
        s += static_cast<char>(c);
    }
    return s;
}

}  // namespace elfrun
