#include "machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <tuple>

#include "interrupt.h"
#include "report.h"

namespace elfrun {

namespace {

constexpr uint32_t page = 0x1000;

// The kernel's memory, none of which the program may touch: the return
// page, the page tables, and the kernel page with the GDT and the ring-0
// stub that enters ring 3.
//
// Every call returns to an address on the return page, which paging lets
// the program reach but which holds no memory: the emulator stops there
// before it fetches, or else misses the page, and the run ends without a
// processor exception. (The emulator never delivers exceptions, so the
// processor keeps the last one as still in flight, and would turn the next
// into a double fault.)
constexpr uint32_t return_page = kernel_memory;
constexpr uint32_t return_address = return_page + 0x800;
constexpr uint32_t page_directory = kernel_memory + 0x1000;
constexpr uint32_t page_table = kernel_memory + 0x2000;
constexpr uint32_t gdt_entries = 64;
constexpr uint32_t gdt_address = kernel_base;
constexpr uint32_t stub_address = kernel_base + 0x800;
static_assert(kernel_base == kernel_memory + 0x3000);

// Paging maps every address to itself. The page directory maps all but the
// last 4 MiB with 4 MiB pages the program may use; one page table maps the
// last 4 MiB with 4 KiB pages, of which the page tables and the kernel page
// are supervisor-only: a ring-3 access there takes a page fault, while the
// processor still reads descriptors from the GDT, as a supervisor access.
// The entries come with their accessed and dirty bits set, so the processor
// never writes them.
constexpr uint32_t pte_present = 1, pte_writable = 2, pte_user = 4, pte_accessed = 0x20,
                   pte_dirty = 0x40, pde_large = 0x80;

constexpr uint16_t kernel_cs = 0x08, kernel_ds = 0x10, user_cs = 0x1B;
constexpr uint32_t first_user_data = 4;  // GDT index of the first ring-3 data descriptor

constexpr uint64_t code0 = 0x00CF9B000000FFFF, data0 = 0x00CF93000000FFFF,
                   code3 = 0x00CFFB000000FFFF, data3 = 0x00CFF3000000FFFF;

constexpr uint32_t eflags_df = 1u << 10;

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

int prot(uint32_t flags)
{
    int p = UC_PROT_NONE;
    if (flags & PF_R)
        p |= UC_PROT_READ;
    if (flags & PF_W)
        p |= UC_PROT_WRITE;
    if (flags & PF_X)
        p |= UC_PROT_EXEC | UC_PROT_READ;
    return p;
}

void check(uc_err err, const char* what)
{
    if (err != UC_ERR_OK)
        throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

}  // namespace

bool is_stack_selector(uint32_t ss)
{
    uint32_t index = ss >> 3;
    return (ss & 7) == 3 && index >= first_user_data && index < gdt_entries;
}

struct Machine::Impl {
    Machine& machine;
    uc_engine* uc = nullptr;

    struct Region {
        uint32_t start, end;  // end exclusive, page-aligned
        int prot;
    };
    std::vector<Region> regions;  // the program's mappings, sorted

    // State of the run in progress, written by the hooks.
    uint64_t count = 0;
    uint64_t budget = 0;
    uint32_t last_eip = 0;
    bool returned = false;  // the program reached the return address
    bool stopping = false;
    struct Pending {
        FaultKind kind;
        std::string what;
        uint32_t address;
        std::optional<uint32_t> eip;
        int signal = 0;
    };
    std::optional<Pending> pending;
    uint32_t garbage = 0x9E3779B9;

    // The processor as it first reached ring 3. The emulator hands faults
    // to a hook and never delivers them, so the processor holds the last one
    // as still in flight, and would make the next fault a double fault: each
    // call starts from this state instead.
    uc_context* entered = nullptr;

    // The debugger, if one is attached, and what it asked for.
    Debugger* debugger = nullptr;
    std::map<uint32_t, unsigned> breakpoints;
    DebugCommand::Action next = DebugCommand::resume;
    bool counted = false;  // a single step has counted instructions

    explicit Impl(Machine& m) : machine(m) {}
    ~Impl()
    {
        if (entered)
            uc_context_free(entered);
        if (uc)
            uc_close(uc);
    }

    uint32_t reg(int id) const
    {
        uint32_t v = 0;
        uc_reg_read(uc, id, &v);
        return v;
    }
    void set(int id, uint32_t v) { uc_reg_write(uc, id, &v); }

    uint32_t next_garbage()
    {
        garbage ^= garbage << 13;
        garbage ^= garbage >> 17;
        garbage ^= garbage << 5;
        return garbage;
    }

    Registers registers() const
    {
        Registers r{};
        r.eax = reg(UC_X86_REG_EAX);
        r.ebx = reg(UC_X86_REG_EBX);
        r.ecx = reg(UC_X86_REG_ECX);
        r.edx = reg(UC_X86_REG_EDX);
        r.esi = reg(UC_X86_REG_ESI);
        r.edi = reg(UC_X86_REG_EDI);
        r.ebp = reg(UC_X86_REG_EBP);
        r.esp = reg(UC_X86_REG_ESP);
        r.eip = reg(UC_X86_REG_EIP);
        r.eflags = reg(UC_X86_REG_EFLAGS);
        r.cs = static_cast<uint16_t>(reg(UC_X86_REG_CS));
        r.ss = static_cast<uint16_t>(reg(UC_X86_REG_SS));
        r.ds = static_cast<uint16_t>(reg(UC_X86_REG_DS));
        r.es = static_cast<uint16_t>(reg(UC_X86_REG_ES));
        r.fs = static_cast<uint16_t>(reg(UC_X86_REG_FS));
        r.gs = static_cast<uint16_t>(reg(UC_X86_REG_GS));
        return r;
    }

    void fault(FaultKind kind, std::string what, uint32_t address,
               std::optional<uint32_t> eip = std::nullopt)
    {
        if (!pending)
            pending = Pending{kind, std::move(what), address, eip};
        stopping = true;
        uc_emu_stop(uc);
    }

    std::vector<uint8_t> code_at(uint32_t address) const
    {
        uint8_t bytes[16];
        size_t n = 0;
        for (; n < sizeof bytes; ++n)
            if (uc_mem_read(uc, address + n, bytes + n, 1) != UC_ERR_OK)
                break;
        return {bytes, bytes + n};
    }

    static void on_code(uc_engine*, uint64_t address, uint32_t, void* user)
    {
        auto* m = static_cast<Impl*>(user);
        if (m->stopping)
            return;
        m->last_eip = static_cast<uint32_t>(address);
        if (int signal = interrupt_requested()) {
            m->interrupted(signal);
            return;
        }
        if (++m->count > m->budget) {
            m->fault(FaultKind::budget,
                     "instruction budget of " + std::to_string(m->budget) + " used up",
                     m->last_eip);
            return;
        }
    }

    static void on_interrupt(uc_engine*, uint32_t vector, void* user)
    {
        auto* m = static_cast<Impl*>(user);
        if (m->stopping)
            return;
        try {
            if (vector == 0x80)
                m->kernel_call();
            else
                m->exception(vector);
        } catch (const std::exception& e) {
            // Nothing may unwind through the emulator.
            m->fault(FaultKind::exception, std::string("kernel failed: ") + e.what(), m->last_eip);
        }
    }

    void kernel_call()
    {
        uint32_t number = reg(UC_X86_REG_EBX);
        auto answer = machine.kernel_.answer(machine, number, reg(UC_X86_REG_EAX),
                                             reg(UC_X86_REG_ECX), reg(UC_X86_REG_EDX));
        if (answer.kind == Answer::Kind::interrupted) {
            interrupted(interrupt_requested());
            return;
        }
        if (answer.stops()) {
            fault(answer.kind == Answer::Kind::unknown_call ? FaultKind::unknown_call
                  : answer.kind == Answer::Kind::budget     ? FaultKind::budget
                                                            : FaultKind::output,
                  answer.message, last_eip);
            return;
        }
        set(UC_X86_REG_EAX, answer.value);
        // The program may assume nothing of these after a call.
        set(UC_X86_REG_EBX, next_garbage());
        set(UC_X86_REG_ECX, next_garbage());
        set(UC_X86_REG_EDX, next_garbage());
    }

    // The run stops where the program is, before the instruction at
    // last_eip, or in the kernel call there.
    void interrupted(int signal)
    {
        std::string what = "interrupted by ";
        switch (signal) {
        case SIGINT: what += "SIGINT"; break;
        case SIGTERM: what += "SIGTERM"; break;
        case SIGHUP: what += "SIGHUP"; break;
        default: what.append("signal ").append(std::to_string(signal));
        }
        fault(FaultKind::interrupted, std::move(what), last_eip);
        if (pending->kind == FaultKind::interrupted)
            pending->signal = signal;
    }

    // What the processor did, from the vector and the instruction at fault:
    // EIP is at a faulting instruction, past a trapping one.
    void exception(uint32_t vector)
    {
        uint32_t eip = reg(UC_X86_REG_EIP);
        if (vector == 14)
            return page_fault(eip);

        // A software interrupt has run, and EIP is past it.
        auto last = code_at(last_eip);
        auto soft = software_interrupt(last, last_eip);
        if (soft && soft->vector == vector && eip == last_eip + soft->size) {
            std::string at = " at " + hex(last_eip);
            if (vector == 3)
                fault(FaultKind::breakpoint, "breakpoint" + at, last_eip);
            else if (vector == 1 && !soft->int_n)
                fault(FaultKind::debug, "debug trap" + at, last_eip);
            else if (vector == 4 && !soft->int_n)
                fault(FaultKind::exception, "processor exception 4 (overflow)" + at, last_eip);
            else {
                // No gate a program may use: the processor raises #GP.
                char buf[96];
                std::snprintf(buf, sizeof buf,
                              "general protection fault (interrupt 0x%02x, a vector the kernel does not serve)",
                              vector);
                fault(FaultKind::general_protection, buf + at, last_eip);
            }
            return;
        }

        auto code = code_at(eip);
        std::string at = " at " + hex(eip);
        // The emulator stops at int1 as at an undefined opcode; the processor
        // takes a debug trap.
        auto here = software_interrupt(code, eip);
        if (vector == 6 && here && here->vector == 1 && !here->int_n) {
            fault(FaultKind::debug, "debug trap" + at, eip);
            return;
        }
        switch (vector) {
        case 0:
            fault(FaultKind::divide, "divide error" + at, eip);
            break;
        case 1:
            // The trap flag: the instruction before has completed.
            fault(FaultKind::debug, "debug trap (trap flag) after " + hex(last_eip), eip, eip);
            break;
        case 6:
            if (classify(code, eip) == InstructionClass::fpu)
                fault(FaultKind::fpu, "x87/MMX/SSE instruction" + at, eip);
            else
                fault(FaultKind::invalid, "invalid instruction" + at, eip);
            break;
        case 7:
            fault(FaultKind::fpu, "x87/MMX/SSE instruction" + at, eip);
            break;
        case 13: {
            // The error code of a fault in loading a selector is the
            // selector, its privilege bits cleared.
            auto selector = loaded_selector(code, eip, registers(), [&](uint32_t a, std::span<uint8_t> out) {
                return uc_mem_read(uc, a, out.data(), out.size()) == UC_ERR_OK;
            });
            char buf[64];
            if (selector) {
                std::snprintf(buf, sizeof buf, "general protection fault (selector 0x%04x)", *selector & 0xFFFC);
                fault(FaultKind::general_protection, buf + at, eip);
            } else if (classify(code, eip) == InstructionClass::privileged) {
                fault(FaultKind::privileged, "privileged instruction" + at, eip);
            } else {
                fault(FaultKind::general_protection, "general protection fault" + at, eip);
            }
            break;
        }
        default: {
            char buf[96];
            std::snprintf(buf, sizeof buf, "processor exception %u (%s)", vector, exception_name(vector));
            fault(FaultKind::exception, buf + at, eip);
        }
        }
    }

    static const char* exception_name(uint32_t vector)
    {
        static const char* const names[] = {
            "divide error", "debug", "non-maskable interrupt", "breakpoint", "overflow",
            "bound range exceeded", "invalid opcode", "device not available", "double fault",
            "coprocessor segment overrun", "invalid TSS", "segment not present",
            "stack-segment fault", "general protection", "page fault", "reserved",
            "x87 floating-point error", "alignment check", "machine check",
            "SIMD floating-point error", "virtualization exception", "control protection",
        };
        return vector < std::size(names) ? names[vector] : "reserved";
    }

    // The only pages that fault are the kernel's, which the program may not
    // touch.
    void page_fault(uint32_t eip)
    {
        uint32_t address = reg(UC_X86_REG_CR2);
        if (address - eip < 16) {
            fault(FaultKind::protection, "execution of kernel memory at " + hex(address), address, eip);
            return;
        }
        auto use = memory_use(code_at(eip), eip, address, registers());
        std::string what = std::string(use.write ? "write to" : "read of") + " kernel memory at " + hex(address);
        if (use.size > 1)
            what += " (" + std::to_string(use.size) + " bytes)";
        fault(FaultKind::protection, what, address, eip);
    }

    static bool on_invalid_memory(uc_engine*, uc_mem_type type, uint64_t address, int size,
                                  int64_t, void* user)
    {
        auto* m = static_cast<Impl*>(user);
        auto a = static_cast<uint32_t>(address);
        if (type == UC_MEM_FETCH_UNMAPPED && a == return_address &&
            m->reg(UC_X86_REG_EIP) == return_address) {
            m->returned = true;
            m->stopping = true;
            return false;
        }
        const char* access = "read of";
        bool fetch = false;
        FaultKind kind = FaultKind::unmapped;
        switch (type) {
        case UC_MEM_WRITE_UNMAPPED: access = "write to"; break;
        case UC_MEM_FETCH_UNMAPPED: access = "execution of"; fetch = true; break;
        case UC_MEM_READ_PROT: access = "read of"; kind = FaultKind::protection; break;
        case UC_MEM_WRITE_PROT: access = "write to"; kind = FaultKind::protection; break;
        case UC_MEM_FETCH_PROT:
            access = "execution of";
            kind = FaultKind::protection;
            fetch = true;
            break;
        default: break;
        }
        // The emulator lets ins and outs reach memory before their I/O
        // check; the processor refuses them first.
        if (!fetch && classify(m->code_at(m->last_eip), m->last_eip) == InstructionClass::privileged) {
            m->fault(FaultKind::privileged, "privileged instruction at " + hex(m->last_eip), m->last_eip);
            return false;
        }
        const char* memory = kind == FaultKind::unmapped ? " unmapped memory at " : " protected memory at ";
        if (a >= kernel_memory) {
            kind = FaultKind::protection;
            memory = " kernel memory at ";
        }
        std::string what = std::string(access) + memory + hex(a);
        if (kind == FaultKind::unmapped && a < stack_top - stack_size &&
            a + static_cast<uint64_t>(size) > stack_guard)
            what = "stack overflow: " + what;
        if (!fetch && size > 1)
            what += " (" + std::to_string(size) + " bytes)";
        m->fault(kind, what, a, fetch ? std::optional<uint32_t>(a) : std::nullopt);
        return false;
    }

    // The I/O and fast system call instructions would pass silently in the
    // emulator; a real processor faults on the first two at IOPL 0.
    static uint32_t on_in(uc_engine*, uint32_t, int, void* user)
    {
        auto* m = static_cast<Impl*>(user);
        m->fault(FaultKind::privileged, "privileged instruction at " + hex(m->last_eip), m->last_eip);
        return 0;
    }
    static void on_out(uc_engine*, uint32_t, int, uint32_t, void* user) { on_in(nullptr, 0, 0, user); }
    static void on_syscall(uc_engine*, void* user)
    {
        auto* m = static_cast<Impl*>(user);
        m->fault(FaultKind::invalid, "invalid instruction at " + hex(m->last_eip), m->last_eip);
    }

    // A run's end: reaching the return address is the emulator's miss.
    uc_err ended(uc_err err)
    {
        if (returned && err == UC_ERR_FETCH_UNMAPPED) {
            set(UC_X86_REG_EIP, return_address);
            return UC_ERR_OK;
        }
        return err;
    }
    void ended(uc_err err, const char* what) { check(ended(err), what); }

    // The run loop: the program runs from pc until it returns, faults or
    // stops for a reason the caller reports. With a debugger attached it
    // runs in slices of time, so that an interrupt is seen, and stops
    // before any instruction at a breakpoint; stepping, and stepping over
    // the breakpoint it was stopped at, run one instruction alone.
    uc_err run(uint32_t pc)
    {
        constexpr uint64_t slice_us = 50'000;
        bool resumed = true;
        for (;;) {
            bool single = debugger && (next == DebugCommand::step || (resumed && breakpoints.count(pc)));
            resumed = false;
            uc_err err;
            if (single) {
                set_exits(pc);
                // The count is a hook of Unicorn's own, which a block
                // translated before the first counted run lacks: it goes.
                drop_code(pc, uint64_t{pc} + 1);
                err = ended(uc_emu_start(uc, pc, 0, 0, 1));
                set_exits();
                // Unicorn drops every translated block when a run after a
                // counted one has no count (a second and more, the first
                // time): the count stays, too large to end a run.
                counted = true;
            } else {
                err = ended(uc_emu_start(uc, pc, return_address, debugger ? slice_us : 0,
                                         counted ? SIZE_MAX : 0));
            }
            if (pending || err != UC_ERR_OK || !debugger)
                return err;
            pc = reg(UC_X86_REG_EIP);
            if (pc == return_address)
                return err;
            StopReason why;
            if (next == DebugCommand::step)
                why = StopReason::step;
            else if (breakpoints.count(pc))
                why = StopReason::breakpoint;
            else if (single || !debugger->interrupt_requested())
                continue;  // stepped over a breakpoint, or a slice ended
            else
                why = StopReason::interrupt;
            debug_stop({why});
            resumed = true;
            pc = reg(UC_X86_REG_EIP);
        }
    }

    DebugCommand debug_stop(const DebugStop& stop)
    {
        DebugCommand c = debugger->stopped(stop);
        switch (c.action) {
        case DebugCommand::kill:
            throw ProgramKilled("killed by the debugger");
        case DebugCommand::detach:
            detach();
            break;
        default:
            next = c.action;
        }
        return c;
    }

    void detach()
    {
        debugger = nullptr;
        // Code translated to end at a breakpoint goes with it.
        for (auto [address, n] : breakpoints)
            drop_code(address, uint64_t{address} + 1);
        breakpoints.clear();
        next = DebugCommand::resume;
        uc_ctl_exits_disable(uc);
    }

    // A program that goes on after a fault, under a debugger, goes on from
    // the processor as it entered ring 3 (see `entered`), with its own
    // registers: the fault is no longer in flight.
    void settle()
    {
        Registers r = registers();
        check(uc_context_restore(uc, entered), "go on after a fault");
        Registers was = registers();
        const std::pair<int, uint32_t> general[] = {
            {UC_X86_REG_EAX, r.eax}, {UC_X86_REG_EBX, r.ebx}, {UC_X86_REG_ECX, r.ecx},
            {UC_X86_REG_EDX, r.edx}, {UC_X86_REG_ESI, r.esi}, {UC_X86_REG_EDI, r.edi},
            {UC_X86_REG_EBP, r.ebp}, {UC_X86_REG_ESP, r.esp}, {UC_X86_REG_EIP, r.eip},
            {UC_X86_REG_EFLAGS, r.eflags},
        };
        for (auto [id, v] : general)
            set(id, v);
        // Ring-3 selectors the program loaded itself load again.
        const std::tuple<int, uint16_t, uint16_t> segments[] = {
            {UC_X86_REG_SS, r.ss, was.ss}, {UC_X86_REG_DS, r.ds, was.ds}, {UC_X86_REG_ES, r.es, was.es},
            {UC_X86_REG_FS, r.fs, was.fs}, {UC_X86_REG_GS, r.gs, was.gs},
        };
        for (auto [id, now, then] : segments)
            if (now != then)
                check(uc_reg_write(uc, id, &now), "go on after a fault");
    }

    // Code translated from [begin, end) is translated again when it next
    // runs. (uc_ctl takes its arguments as 64-bit numbers, through varargs.)
    void drop_code(uint64_t begin, uint64_t end)
    {
        check(uc_ctl_remove_cache(uc, begin, end), "drop translated code");
    }

    // Where a slice ends: the return address and every breakpoint but the
    // one being stepped over.
    // Blocks translated before an address became one are translated again.
    void set_exits(std::optional<uint32_t> except = std::nullopt)
    {
        std::vector<uint64_t> exits = {return_address};
        for (auto [address, n] : breakpoints)
            if (address != except && address != return_address)
                exits.push_back(address);
        check(uc_ctl_set_exits(uc, exits.data(), exits.size()), "set breakpoints");
        for (auto [address, n] : breakpoints)
            drop_code(address, uint64_t{address} + 1);
    }

    void map(uint32_t start, uint32_t end, int perms)
    {
        check(uc_mem_map(uc, start, end - start, static_cast<uint32_t>(perms)), "map memory");
    }
};

Machine::Machine(const Image& image, Kernel& kernel, MachineOptions options)
    : image_(image), kernel_(kernel), options_(options), impl_(std::make_unique<Impl>(*this))
{
    if (!is_stack_selector(options_.ss)) {
        char shown[16];
        std::snprintf(shown, sizeof shown, "0x%x", options_.ss);
        throw std::invalid_argument(std::string("stack selector ") + shown +
                                    " is not a ring-3 data selector (0x23, 0x2b, ... 0x1fb)");
    }

    auto& m = *impl_;
    check(uc_open(UC_ARCH_X86, UC_MODE_32, &m.uc), "start the emulator");

    // The image's pages, then what the machine itself needs. Nothing is
    // mapped before every check has passed.
    struct Reserved {
        uint64_t start, end;
        const char* name;
    };
    std::vector<Reserved> reserved = {{stack_guard, stack_top - stack_size, "the stack guard"},
                                      {stack_top - stack_size, stack_top, "the stack"},
                                      {kernel_memory, 0x100000000, "the kernel's memory"}};
    if (options_.scratch_size)
        reserved.push_back({scratch_base, uint64_t{scratch_base} + options_.scratch_size,
                            "scratch memory"});
    for (const auto& mapping : image.mappings())
        for (const auto& r : reserved)
            if (mapping.start < r.end && r.start < mapping.end)
                throw LoadError(LoadError::Reason::refused,
                                image.name() + ": segment page " +
                                    hex(static_cast<uint32_t>(std::max<uint64_t>(mapping.start, r.start))) +
                                    " overlaps " + r.name);
    for (const auto& mapping : image.mappings()) {
        auto end = static_cast<uint32_t>(mapping.end);  // below the kernel, so it fits
        m.map(mapping.start, end, prot(mapping.flags));
        m.regions.push_back({mapping.start, end, prot(mapping.flags)});
    }
    for (const auto& ph : image.loadable())
        if (ph.filesz)
            check(uc_mem_write(m.uc, ph.vaddr, image.contents(ph).data(), ph.filesz),
                  "load a segment");

    m.map(stack_top - stack_size, stack_top, UC_PROT_READ | UC_PROT_WRITE);
    m.regions.push_back({stack_top - stack_size, stack_top, UC_PROT_READ | UC_PROT_WRITE});
    if (options_.scratch_size) {
        uint32_t end = scratch_base + ((options_.scratch_size + page - 1) & ~(page - 1));
        m.map(scratch_base, end, UC_PROT_READ | UC_PROT_WRITE);
        m.regions.push_back({scratch_base, end, UC_PROT_READ | UC_PROT_WRITE});
    }
    std::sort(m.regions.begin(), m.regions.end(),
              [](const Impl::Region& a, const Impl::Region& b) { return a.start < b.start; });

    // The kernel's memory: the page tables, then the kernel page.
    // Descriptors carry their accessed bit already, so the processor never
    // writes to the table.
    check(uc_mem_map(m.uc, page_directory, 0 - page_directory, UC_PROT_READ | UC_PROT_EXEC),
          "map the kernel's memory");
    std::vector<uint32_t> directory(1024), table(1024);
    for (uint32_t i = 0; i < 1023; ++i)
        directory[i] = i << 22 | pde_large | pte_dirty | pte_accessed | pte_user | pte_writable | pte_present;
    directory[1023] = page_table | pte_accessed | pte_user | pte_writable | pte_present;
    for (uint32_t i = 0; i < 1024; ++i) {
        uint32_t address = 0xFFC00000 + (i << 12);
        table[i] = address | pte_dirty | pte_accessed | pte_writable | pte_present |
                   (address < page_directory ? pte_user : 0);
    }
    check(uc_mem_write(m.uc, page_directory, directory.data(), page), "write the page directory");
    check(uc_mem_write(m.uc, page_table, table.data(), page), "write the page table");
    uint64_t gdt[gdt_entries] = {0, code0, data0, code3};
    for (uint32_t i = first_user_data; i < gdt_entries; ++i)
        gdt[i] = data3;
    check(uc_mem_write(m.uc, gdt_address, gdt, sizeof gdt), "write the GDT");

    // Ring 0: x87 and SSE instructions made to fault (CR0.EM and TS set,
    // CR4.OSFXSR clear), paging on, data segments loaded, then iretd into
    // ring 3 at the return address.
    std::vector<uint8_t> stub;
    auto emit = [&](std::initializer_list<uint8_t> bytes) { stub.insert(stub.end(), bytes); };
    auto emit32 = [&](uint32_t v) {
        emit({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
              static_cast<uint8_t>(v >> 24)});
    };
    const auto ss_lo = static_cast<uint8_t>(options_.ss), ss_hi = static_cast<uint8_t>(options_.ss >> 8);
    emit({0x0F, 0x20, 0xE0});                        // mov eax, cr4
    emit({0x25}), emit32(~0x600u);                    // and eax, ~(OSFXSR | OSXMMEXCPT)
    emit({0x83, 0xC8, 0x10});                        // or eax, PSE
    emit({0x0F, 0x22, 0xE0});                        // mov cr4, eax
    emit({0xB8}), emit32(page_directory);            // mov eax, page directory
    emit({0x0F, 0x22, 0xD8});                        // mov cr3, eax
    emit({0x0F, 0x20, 0xC0});                        // mov eax, cr0
    emit({0x0D}), emit32(0x8000000C);                // or eax, PG | TS | EM
    emit({0x0F, 0x22, 0xC0});                        // mov cr0, eax
    emit({0x66, 0xB8, ss_lo, ss_hi});                // mov ax, ss selector
    emit({0x8E, 0xD8, 0x8E, 0xC0});                  // mov ds, ax; mov es, ax
    emit({0x31, 0xC0, 0x8E, 0xE0, 0x8E, 0xE8});      // xor eax, eax; mov fs, ax; mov gs, ax
    emit({0x68}), emit32(options_.ss);               // push ss
    emit({0x68}), emit32(stack_top - 16);            // push esp
    emit({0x68}), emit32(0x2);                       // push eflags
    emit({0x68}), emit32(user_cs);                   // push cs
    emit({0x68}), emit32(return_address);            // push eip
    emit({0xCF});                                    // iretd
    check(uc_mem_write(m.uc, stub_address, stub.data(), stub.size()), "write the entry stub");

    uc_hook hook;
    check(uc_hook_add(m.uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::on_code), &m, 1, 0),
          "hook code");
    check(uc_hook_add(m.uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&Impl::on_interrupt), &m, 1, 0),
          "hook interrupts");
    check(uc_hook_add(m.uc, &hook, UC_HOOK_MEM_INVALID,
                      reinterpret_cast<void*>(&Impl::on_invalid_memory), &m, 1, 0),
          "hook memory faults");
    check(uc_hook_add(m.uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&Impl::on_in), &m, 1, 0,
                      UC_X86_INS_IN),
          "hook in");
    check(uc_hook_add(m.uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&Impl::on_out), &m, 1, 0,
                      UC_X86_INS_OUT),
          "hook out");
    check(uc_hook_add(m.uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&Impl::on_syscall), &m, 1, 0,
                      UC_X86_INS_SYSCALL),
          "hook syscall");
    check(uc_hook_add(m.uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&Impl::on_syscall), &m, 1, 0,
                      UC_X86_INS_SYSENTER),
          "hook sysenter");

    uc_x86_mmr gdtr{0, gdt_address, gdt_entries * 8 - 1, 0};
    check(uc_reg_write(m.uc, UC_X86_REG_GDTR, &gdtr), "load the GDTR");
    m.set(UC_X86_REG_SS, kernel_ds);
    m.set(UC_X86_REG_DS, kernel_ds);
    m.set(UC_X86_REG_ES, kernel_ds);
    m.set(UC_X86_REG_CS, kernel_cs);
    m.set(UC_X86_REG_ESP, stack_top - 64);
    m.budget = 1000;
    m.ended(uc_emu_start(m.uc, stub_address, return_address, 0, 0), "enter ring 3");
    Registers r = m.registers();
    if (m.pending || r.cs != user_cs || r.ss != options_.ss || r.eip != return_address)
        throw std::runtime_error("the machine did not reach ring 3" +
                                 (m.pending ? ": " + m.pending->what : std::string()));
    check(uc_context_alloc(m.uc, &m.entered), "keep the processor's state");
    check(uc_context_save(m.uc, m.entered), "keep the processor's state");
}

Machine::~Machine() = default;

uint32_t Machine::address_of(std::string_view symbol) const
{
    const Symbol* s = image_.find(symbol);
    if (!s)
        throw std::invalid_argument("no symbol " + std::string(symbol) + " in " + image_.name());
    return s->value;
}

uint32_t Machine::call(std::string_view symbol, std::initializer_list<uint32_t> args)
{
    return call(address_of(symbol), std::span<const uint32_t>(args.begin(), args.size()));
}

uint32_t Machine::call(uint32_t entry, std::span<const uint32_t> args)
{
    auto& m = *impl_;
    // Arguments at a 16-byte boundary, as a compiler leaves them; the return
    // address below them.
    uint32_t base = (stack_top - 256 - 4 * static_cast<uint32_t>(args.size())) & ~15u;
    for (size_t i = 0; i < args.size(); ++i)
        write32(base + 4 * static_cast<uint32_t>(i), args[i]);
    uint32_t esp = base - 4;
    write32(esp, return_address);

    check(uc_context_restore(m.uc, m.entered), "reset the processor");

    // Values a routine must hand back, new for every call.
    const uint32_t keep[4] = {m.next_garbage(), m.next_garbage(), m.next_garbage(), m.next_garbage()};
    m.set(UC_X86_REG_EBX, keep[0]);
    m.set(UC_X86_REG_ESI, keep[1]);
    m.set(UC_X86_REG_EDI, keep[2]);
    m.set(UC_X86_REG_EBP, keep[3]);
    m.set(UC_X86_REG_EAX, m.next_garbage());
    m.set(UC_X86_REG_ECX, m.next_garbage());
    m.set(UC_X86_REG_EDX, m.next_garbage());
    m.set(UC_X86_REG_ESP, esp);
    m.set(UC_X86_REG_EFLAGS, 0x2);

    m.set(UC_X86_REG_EIP, entry);
    entry_regs_ = m.registers();

    m.count = 0;
    m.budget = options_.max_instructions;
    kernel_.set_transfer_budget(m.budget > UINT64_MAX / bytes_per_instruction ? UINT64_MAX
                                                                               : m.budget * bytes_per_instruction);
    m.pending.reset();
    m.stopping = false;
    m.returned = false;
    m.last_eip = entry;
    m.next = DebugCommand::resume;
    if (m.debugger)
        m.debug_stop({StopReason::entry});
    for (;;) {
        uc_err err = m.run(m.reg(UC_X86_REG_EIP));
        regs_ = m.registers();
        instructions_ = m.count > m.budget ? m.budget : m.count;

        // Some undefined opcodes end the run with an error rather than #UD.
        if (!m.pending && err == UC_ERR_INSN_INVALID)
            m.exception(6);
        if (!m.pending && err != UC_ERR_OK)
            m.pending = Impl::Pending{FaultKind::exception, std::string("emulator: ") + uc_strerror(err),
                                      m.last_eip, std::nullopt};
        if (!m.pending && regs_.eip != return_address)
            m.pending = Impl::Pending{FaultKind::exception, "stopped at " + hex(regs_.eip), regs_.eip,
                                      regs_.eip};
        if (!m.pending) {
            std::string broken;
            auto expect = [&](const char* name, uint32_t got, uint32_t want) {
                if (got != want)
                    broken += std::string(broken.empty() ? "" : ", ") + name + " " + hex(want) + " -> " + hex(got);
            };
            expect("ebx", regs_.ebx, keep[0]);
            expect("esi", regs_.esi, keep[1]);
            expect("edi", regs_.edi, keep[2]);
            expect("ebp", regs_.ebp, keep[3]);
            expect("esp", regs_.esp, esp + 4);
            if (regs_.eflags & eflags_df)
                broken += std::string(broken.empty() ? "" : ", ") + "direction flag left set";
            if (!broken.empty())
                m.pending = Impl::Pending{FaultKind::convention,
                                          "calling convention broken: " + broken, entry, m.last_eip};
        }
        if (!m.pending)
            return regs_.eax;

        Fault f;
        f.kind = m.pending->kind;
        f.what = m.pending->what;
        f.address = m.pending->address;
        f.regs = regs_;
        f.regs.eip = m.pending->eip.value_or(m.last_eip);
        f.signal = m.pending->signal;
        std::string where = image_.describe(f.regs.eip);
        f.report = f.what + ", eip " + hex(f.regs.eip) + (where.empty() ? "" : " (" + where + ")") +
                   "\n" + register_dump(f.regs);
        auto code = m.code_at(f.regs.eip);
        if (!code.empty())
            f.report += "\n  code: " + disassemble(code, f.regs.eip);
        // A broken convention is the routine's end, and a signal elfrun's.
        if (!m.debugger || f.kind == FaultKind::convention || f.kind == FaultKind::interrupted)
            throw GuestFault(std::move(f));

        // The debugger sees the program stopped at the faulting instruction,
        // or past a breakpoint or debug trap instruction (int3, int1) as the
        // processor leaves it. If it lets the program go on without the
        // fault, the program goes on from where the registers then say.
        uint32_t eip = f.regs.eip;
        if (f.kind == FaultKind::breakpoint || f.kind == FaultKind::debug)
            if (auto soft = software_interrupt(code, eip); soft && eip == m.last_eip)
                eip += soft->size;
        m.set(UC_X86_REG_EIP, eip);
        DebugCommand c = m.debug_stop({StopReason::fault, &f});
        if (c.deliver || c.action == DebugCommand::detach)
            throw GuestFault(std::move(f));
        m.pending.reset();
        m.stopping = false;
        m.settle();
    }
}

void Machine::attach(Debugger& debugger)
{
    impl_->debugger = &debugger;
    check(uc_ctl_exits_enable(impl_->uc), "stop at breakpoints");
    impl_->set_exits();
}

Registers Machine::current_registers() const
{
    return impl_->registers();
}

bool Machine::set_registers(const Registers& r)
{
    auto& m = *impl_;
    Registers now = m.registers();
    if (r.cs != now.cs || r.ss != now.ss || r.ds != now.ds || r.es != now.es || r.fs != now.fs ||
        r.gs != now.gs)
        return false;
    // CF, PF, AF, ZF, SF, DF, OF: what popfd changes in ring 3, less TF and AC.
    constexpr uint32_t changeable = 0x0CD5;
    const std::pair<int, uint32_t> regs[] = {
        {UC_X86_REG_EAX, r.eax}, {UC_X86_REG_EBX, r.ebx}, {UC_X86_REG_ECX, r.ecx},
        {UC_X86_REG_EDX, r.edx}, {UC_X86_REG_ESI, r.esi}, {UC_X86_REG_EDI, r.edi},
        {UC_X86_REG_EBP, r.ebp}, {UC_X86_REG_ESP, r.esp}, {UC_X86_REG_EIP, r.eip},
        {UC_X86_REG_EFLAGS, (now.eflags & ~changeable) | (r.eflags & changeable)},
    };
    for (auto [id, v] : regs)
        m.set(id, v);
    return true;
}

size_t Machine::read_program(uint32_t address, std::span<uint8_t> out) const
{
    size_t n = 0;
    while (n < out.size()) {
        uint64_t at = uint64_t{address} + n;
        if (at > 0xFFFFFFFF)
            break;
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
    if (bytes.size() > 0xFFFFFFFFu || !accessible(address, static_cast<uint32_t>(bytes.size()), Access::read))
        return false;
    write(address, bytes);
    // Code already translated is translated again.
    impl_->drop_code(address, uint64_t{address} + bytes.size());
    return true;
}

void Machine::set_breakpoint(uint32_t address, bool insert)
{
    auto& m = *impl_;
    if (insert) {
        ++m.breakpoints[address];
    } else if (auto it = m.breakpoints.find(address); it != m.breakpoints.end() && --it->second == 0) {
        m.breakpoints.erase(it);
    }
    if (m.debugger) {
        m.set_exits();
        m.drop_code(address, uint64_t{address} + 1);
    }
}

bool Machine::accessible(uint32_t address, uint32_t size, Access access) const
{
    if (size == 0)
        return true;
    uint64_t at = address, end = uint64_t{address} + size;
    int need = access == Access::write ? UC_PROT_WRITE : UC_PROT_READ;
    for (const auto& r : impl_->regions) {
        if (at >= r.end)
            continue;
        if (at < r.start || !(r.prot & need))
            return false;
        at = r.end;
        if (at >= end)
            return true;
    }
    return false;
}

void Machine::read(uint32_t address, std::span<uint8_t> out) const
{
    if (!out.empty() && uc_mem_read(impl_->uc, address, out.data(), out.size()) != UC_ERR_OK)
        throw std::out_of_range("read of unmapped guest memory at " + hex(address));
}

std::vector<uint8_t> Machine::read(uint32_t address, uint32_t size) const
{
    std::vector<uint8_t> bytes(size);
    read(address, std::span(bytes));
    return bytes;
}

void Machine::write(uint32_t address, std::span<const uint8_t> bytes)
{
    if (!bytes.empty() && uc_mem_write(impl_->uc, address, bytes.data(), bytes.size()) != UC_ERR_OK)
        throw std::out_of_range("write to unmapped guest memory at " + hex(address));
}

void Machine::write(uint32_t address, std::string_view bytes)
{
    write(address, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

uint32_t Machine::read32(uint32_t address) const
{
    auto b = read(address, 4);
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void Machine::write32(uint32_t address, uint32_t value)
{
    const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    write(address, b);
}

std::string Machine::read_string(uint32_t address, uint32_t max) const
{
    std::string s;
    for (uint32_t i = 0; i < max; ++i) {
        uint8_t c = read(address + i, 1)[0];
        if (!c)
            break;
        s += static_cast<char>(c);
    }
    return s;
}

}  // namespace elfrun
