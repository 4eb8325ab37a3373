#include "machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "blocks.h"
#include "interrupt.h"
#include "report.h"

namespace elfrun {

namespace {

constexpr uint32_t page = 0x1000;

// The kernel's memory, none of which the program may touch: the return
// page, the root of the page tables and a page kept free, and the kernel
// page with the GDT and the ring-0 stub that enters ring 3.
//
// Every call returns to an address on the return page, which holds no
// memory: the processor takes a page fault fetching there, which ends the
// call. The stub enters ring 3 there too, while the page is still the
// program's, and the emulator misses the memory instead.
constexpr uint32_t return_page = kernel_memory;
constexpr uint32_t return_address = return_page + 0x800;
constexpr uint32_t page_table_root = kernel_memory + 0x1000;
constexpr uint32_t gdt_entries = 64;
constexpr uint32_t gdt_address = kernel_base;
constexpr uint32_t stub_address = kernel_base + 0x800;
static_assert(kernel_base == kernel_memory + 0x3000);

// Paging (PAE) maps each page of the program to itself with the rights of
// its segment, and the kernel's pages for the processor alone. Every other
// page is absent, so that any access the program may not make takes a page
// fault at its own instruction, with the registers as they were before it.
// The directories and tables lie in physical memory above 4 GiB, where no
// address reaches; the four top entries are on the root page. The entries
// come with their accessed and dirty bits set, so the processor never
// writes them.
constexpr uint64_t page_tables = 0x100000000;
constexpr uint64_t pte_present = 1, pte_writable = 2, pte_user = 4, pte_accessed = 0x20,
                   pte_dirty = 0x40;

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
        p |= UC_PROT_WRITE | UC_PROT_READ;  // paging has no write-only pages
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

    // State of the run in progress, written by the hooks. Instructions are
    // counted a block at a time, as the emulator enters each block; the
    // block that would overrun the budget runs with a hook on each of its
    // instructions (on_code), as everything does while a debugger is
    // attached.
    uint64_t count = 0;
    uint64_t budget = 0;
    uint64_t count_before = 0;  // instructions before the block in progress
    BlockCache::Entry block{};  // the block in progress
    bool returned = false;      // the program reached the return address
    bool stopping = false;
    bool overrun = false;       // stopped before a block that the budget cannot hold
    bool counted_each = false;  // on_code counted the last instructions
    BlockDecoder decoder;
    BlockCache blocks;
    BlockCache::Entry uncached{};  // a block on a writable page, decoded every time
    uint32_t lowest_esp = 0;       // at the kernel calls
    // An access the emulator named as it refused it, let through to the
    // page fault that follows, which comes with the exact EIP; an unmapped
    // page it named is mapped for that moment.
    struct Refused {
        FaultKind kind;
        std::string what;
        uint32_t address;
    };
    std::optional<Refused> refused;
    std::vector<uint32_t> fault_pages;
    uint64_t return_pte = 0;           // where the return page's entry is
    uc_context* entered = nullptr;     // the processor as it entered ring 3
    struct Pending {
        FaultKind kind;
        std::string what;
        uint32_t address;
        std::optional<uint32_t> eip;
        int signal = 0;
    };
    std::optional<Pending> pending;
    uint32_t garbage = 0x9E3779B9;

    // The debugger, if one is attached, and what it asked for. While one is,
    // a hook on every instruction counts them, so that single steps and the
    // debugger's stops count exactly.
    Debugger* debugger = nullptr;
    std::map<uint32_t, unsigned> breakpoints;
    DebugCommand::Action next = DebugCommand::resume;
    bool counted = false;  // a single step has counted instructions
    // A kernel call that gave way to the debugger, to be made again: its
    // address.
    std::optional<uint32_t> woken;
    uc_hook code_hook = 0;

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
        // A fault stops EIP at the instruction that made it.
        if (!pending)
            pending = Pending{kind, std::move(what), address, eip ? eip : reg(UC_X86_REG_EIP)};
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

    // Every block, before it runs.
    static void on_block(uc_engine*, uint64_t address, uint32_t size, void* user)
    {
        auto* m = static_cast<Impl*>(user);
        if (m->stopping)
            return;
        auto a = static_cast<uint32_t>(address);
        try {
            m->enter(a, size);
        } catch (const std::exception& e) {
            // Nothing may unwind through the emulator.
            m->fault(FaultKind::exception, std::string("machine failed: ") + e.what(), a, a);
        }
    }

    void enter(uint32_t address, uint32_t size)
    {
        if (int signal = interrupt_requested()) {
            interrupted(signal, address);
            return;
        }
        const BlockCache::Entry* e = blocks.find(address, size);
        if (!e)
            e = &learn(address, size);
        if (debugger || counted_each) {
            block = *e;
            return;
        }
        if (count + e->count > budget) {
            // The block does not run yet: the run loop runs it with a hook
            // on each of its instructions.
            overrun = true;
            stopping = true;
            uc_emu_stop(uc);
            return;
        }
        count_before = count;
        block = *e;
        count += e->count;
    }

    // Counts the instructions of a block seen for the first time. Code on a
    // writable page may change under the same address and size, and is
    // counted again each time.
    const BlockCache::Entry& learn(uint32_t address, uint32_t size)
    {
        BlockCache::Entry e{address, size, decoder.count(bytes(address, size), address)};
        if (machine.accessible(address, std::max(size, 1u), Access::write))
            return uncached = e;
        return blocks.put(e);
    }

    std::vector<uint8_t> bytes(uint32_t address, uint32_t size) const
    {
        std::vector<uint8_t> b(size);
        if (size && uc_mem_read(uc, address, b.data(), size) != UC_ERR_OK)
            throw std::runtime_error("code at " + hex(address) + " cannot be read");
        return b;
    }

    // The instructions run when the one at eip faults, itself included: an
    // EIP outside the block in progress belongs to a block not yet entered.
    uint64_t count_at(uint32_t eip) const
    {
        if (debugger || counted_each || eip - block.address >= block.size)
            return count;
        auto index = decoder.index_of(bytes(block.address, block.size), block.address, eip);
        return index ? count_before + *index + 1 : count;
    }

    // The last instruction of the block in progress: the one that returned,
    // once the program has.
    uint32_t block_last() const
    {
        return decoder.last(bytes(block.address, block.size), block.address);
    }

    // The instruction that a trap (a software interrupt, the trap flag)
    // follows: the one in the block in progress that ends where EIP is.
    uint32_t trap_eip() const
    {
        uint32_t eip = reg(UC_X86_REG_EIP);
        if (eip - block.address > block.size)
            return eip;
        return decoder.ending_at(bytes(block.address, block.size), block.address, eip).value_or(eip);
    }

    // Every instruction, while a debugger is attached.
    static void on_code(uc_engine*, uint64_t address, uint32_t, void* user)
    {
        auto* m = static_cast<Impl*>(user);
        if (m->stopping)
            return;
        auto a = static_cast<uint32_t>(address);
        if (int signal = interrupt_requested()) {
            m->interrupted(signal, a);
            return;
        }
        if (++m->count > m->budget)
            m->fault(FaultKind::budget, "instruction budget of " + std::to_string(m->budget) + " used up",
                     a, a);
    }

    static void on_interrupt(uc_engine*, uint32_t vector, void* user)
    {
        auto* m = static_cast<Impl*>(user);
        if (m->stopping)
            return;
        try {
            if (vector == 0x80 || (m->machine.options_.broken.vectors_served && vector >= 0x20))
                m->kernel_call();
            else
                m->exception(vector);
        } catch (const std::exception& e) {
            // Nothing may unwind through the emulator.
            uint32_t eip = vector == 0x80 ? m->trap_eip() : m->reg(UC_X86_REG_EIP);
            m->fault(FaultKind::exception, std::string("kernel failed: ") + e.what(), eip, eip);
        }
    }

    void kernel_call()
    {
        // A stop asked for since the block began, before the call waits.
        if (int signal = interrupt_requested()) {
            interrupted(signal, trap_eip());
            return;
        }
        uint32_t number = reg(UC_X86_REG_EBX);
        if (uint32_t esp = reg(UC_X86_REG_ESP); esp >= stack_top - stack_size && esp < lowest_esp)
            lowest_esp = esp;
        auto answer = machine.kernel_.answer(machine, number, reg(UC_X86_REG_EAX),
                                             reg(UC_X86_REG_ECX), reg(UC_X86_REG_EDX));
        if (answer.kind != Answer::Kind::woken)
            ++machine.kernel_calls_[number];
        if (answer.kind == Answer::Kind::interrupted) {
            interrupted(interrupt_requested(), trap_eip());
            return;
        }
        if (answer.kind == Answer::Kind::woken) {
            // The debugger has something to say while the call waits: the
            // program goes back to the call, which it makes again when it
            // goes on, counted once.
            --count;
            woken = trap_eip();
            uc_emu_stop(uc);
            return;
        }
        if (answer.stops()) {
            fault(answer.kind == Answer::Kind::unknown_call ? FaultKind::unknown_call
                  : answer.kind == Answer::Kind::budget     ? FaultKind::budget
                                                            : FaultKind::output,
                  answer.message, trap_eip(), trap_eip());
            return;
        }
        set(UC_X86_REG_EAX, answer.value);
        // The program may assume nothing of these after a call.
        set(UC_X86_REG_EBX, next_garbage());
        set(UC_X86_REG_ECX, next_garbage());
        set(UC_X86_REG_EDX, next_garbage());
        const BrokenRules& broken = machine.options_.broken;
        for (auto [id, lost] : {std::pair{UC_X86_REG_ESI, broken.clobber_esi},
                                {UC_X86_REG_EDI, broken.clobber_edi}, {UC_X86_REG_EBP, broken.clobber_ebp}})
            if (lost)
                set(id, next_garbage());
        if (broken.clobber_esp)
            set(UC_X86_REG_ESP, reg(UC_X86_REG_ESP) - 4);
        if (broken.call_sets_df)
            set(UC_X86_REG_EFLAGS, reg(UC_X86_REG_EFLAGS) | eflags_df);
    }

    // The run stops where the program is: before the instruction at eip,
    // or in the kernel call there.
    void interrupted(int signal, uint32_t eip)
    {
        std::string what = "interrupted by ";
        switch (signal) {
        case SIGINT: what += "SIGINT"; break;
        case SIGTERM: what += "SIGTERM"; break;
        case SIGHUP: what += "SIGHUP"; break;
        default: what.append("signal ").append(std::to_string(signal));
        }
        fault(FaultKind::interrupted, std::move(what), eip, eip);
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
        const uint32_t trap_eip = this->trap_eip();
        auto last = code_at(trap_eip);
        auto soft = software_interrupt(last, trap_eip);
        if (soft && soft->vector == vector && eip == trap_eip + soft->size) {
            std::string at = " at " + hex(trap_eip);
            if (vector == 3)
                fault(FaultKind::breakpoint, "breakpoint" + at, trap_eip, trap_eip);
            else if (vector == 1 && !soft->int_n)
                fault(FaultKind::debug, "debug trap" + at, trap_eip, trap_eip);
            else if (vector == 4 && !soft->int_n)
                fault(FaultKind::exception, "processor exception 4 (overflow)" + at, trap_eip, trap_eip);
            else {
                // No gate a program may use: the processor raises #GP.
                char buf[96];
                std::snprintf(buf, sizeof buf,
                              "general protection fault (interrupt 0x%02x, a vector the kernel does not serve)",
                              vector);
                fault(FaultKind::general_protection, buf + at, trap_eip, trap_eip);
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
            fault(FaultKind::debug, "debug trap (trap flag) after " + hex(trap_eip), eip, eip);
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

    // A page fault: the return, the access the emulator named just before,
    // or one that only the page tables refuse (a fetch from a page without
    // rights, anything of the kernel's memory).
    void page_fault(uint32_t eip)
    {
        uint32_t address = reg(UC_X86_REG_CR2);
        if (address == return_address && eip == return_address) {
            returned = true;
            stopping = true;
            uc_emu_stop(uc);
            return;
        }
        if (refused) {
            Refused r = std::move(*refused);
            refused.reset();
            // The emulator lets ins and outs reach memory before their I/O
            // check; the processor refuses them first.
            if (classify(code_at(eip), eip) == InstructionClass::privileged)
                fault(FaultKind::privileged, "privileged instruction at " + hex(eip), eip, eip);
            else
                fault(r.kind, std::move(r.what), r.address, eip);
            return;
        }
        const bool kernel = address >= kernel_memory;
        const bool mapped = std::any_of(regions.begin(), regions.end(), [&](const Region& r) {
            return address >= r.start && address < r.end;
        });
        const char* memory = kernel ? " kernel memory at " : mapped ? " protected memory at " : " unmapped memory at ";
        const FaultKind kind = kernel || mapped ? FaultKind::protection : FaultKind::unmapped;
        if (address - eip < 16) {
            fault(kind, std::string("execution of") + memory + hex(address), address, eip);
            return;
        }
        auto use = memory_use(code_at(eip), eip, address, registers());
        std::string what = std::string(use.write ? "write to" : "read of") + memory + hex(address);
        if (use.size > 1)
            what += " (" + std::to_string(use.size) + " bytes)";
        fault(kind, what, address, eip);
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
        // The emulator names a data access here, with EIP at the start of
        // the block; the page tables refuse it too, and the page fault that
        // follows stands at its instruction.
        if (!fetch && !m->stopping && !m->refused && m->let_through(kind, a)) {
            m->refused = Refused{kind, std::move(what), a};
            return true;
        }
        m->fault(kind, what, a, fetch ? std::optional<uint32_t>(a) : std::nullopt);
        return false;
    }

    bool let_through(FaultKind kind, uint32_t address)
    {
        if (kind != FaultKind::unmapped)
            return true;
        uint32_t p = address & ~(page - 1);
        if (uc_mem_map(uc, p, page, UC_PROT_READ | UC_PROT_WRITE) != UC_ERR_OK)
            return false;
        fault_pages.push_back(p);
        return true;
    }

    // The I/O and fast system call instructions would pass silently in the
    // emulator; a real processor faults on the first two at IOPL 0.
    // EIP in these hooks is not the instruction's; it is the first of its
    // kind in the block in progress, since a block runs straight through.
    static uint32_t on_in(uc_engine*, uint32_t, int, void* user)
    {
        auto* m = static_cast<Impl*>(user);
        uint32_t eip = m->port_or_fast_call_eip();
        m->fault(FaultKind::privileged, "privileged instruction at " + hex(eip), eip, eip);
        return 0;
    }
    static void on_out(uc_engine*, uint32_t, int, uint32_t, void* user) { on_in(nullptr, 0, 0, user); }
    static void on_syscall(uc_engine*, void* user)
    {
        auto* m = static_cast<Impl*>(user);
        uint32_t eip = m->port_or_fast_call_eip();
        m->fault(FaultKind::invalid, "invalid instruction at " + hex(eip), eip, eip);
    }

    uint32_t port_or_fast_call_eip() const
    {
        try {
            if (auto at = decoder.first_port_or_fast_call(bytes(block.address, block.size), block.address))
                return *at;
        } catch (const std::exception&) {
        }
        return reg(UC_X86_REG_EIP);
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

    // What the stack below esp holds before a call: a pattern that differs
    // from word to word, so that a value stored is unlikely to match it.
    static std::vector<uint32_t> stack_pattern(uint32_t esp)
    {
        constexpr uint32_t bottom = stack_top - stack_size;
        std::vector<uint32_t> words((esp - bottom) / 4);
        for (size_t i = 0; i < words.size(); ++i)
            words[i] = (bottom + 4 * static_cast<uint32_t>(i)) * 2654435761u ^ 0xA5C3A5C3;
        return words;
    }

    void paint_stack(uint32_t esp)
    {
        auto words = stack_pattern(esp);
        check(uc_mem_write(uc, stack_top - stack_size, words.data(), 4 * words.size()), "paint the stack");
    }

    uint32_t stack_depth(uint32_t esp) const
    {
        auto painted = stack_pattern(esp);
        std::vector<uint32_t> words(painted.size());
        check(uc_mem_read(uc, stack_top - stack_size, words.data(), 4 * words.size()), "read the stack");
        auto changed = std::mismatch(words.begin(), words.end(), painted.begin()).first - words.begin();
        uint32_t lowest = std::min(stack_top - stack_size + 4 * static_cast<uint32_t>(changed), lowest_esp);
        return esp + 4 - lowest;
    }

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
            settle();
            if (single) {
                set_exits(pc);
                // The count is a hook of Unicorn's own, which a block
                // translated before the first counted run lacks: it goes.
                drop_code(pc, uint64_t{pc} + 1);
                err = start(pc, 0, 0, 1);
                set_exits();
                // Unicorn drops every translated block when a run after a
                // counted one has no count (a second and more, the first
                // time): the count stays, too large to end a run.
                counted = true;
            } else if (debugger) {
                err = start(pc, return_address, slice_us, counted ? SIZE_MAX : 0);
            } else {
                err = run_blocks(pc);
            }
            if (pending || err != UC_ERR_OK || !debugger) {
                woken.reset();
                return err;
            }
            if (woken)
                set(UC_X86_REG_EIP, *woken);  // (not from the hook: the emulator would go on there)
            pc = reg(UC_X86_REG_EIP);
            if (pc == return_address)
                return err;
            StopReason why;
            if (std::exchange(woken, std::nullopt)) {
                if (!debugger->interrupt_requested()) {
                    resumed = true;  // the call again, as the run was going
                    continue;
                }
                why = StopReason::interrupt;
            } else if (next == DebugCommand::step)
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

    // One run of the emulator. A page mapped for a fault goes again after
    // it. The page tables never let an access through that the emulator
    // refused; were one let through, it is still a fault.
    uc_err start(uint32_t pc, uint32_t until, uint64_t timeout_us, size_t count)
    {
        uc_err err = ended(uc_emu_start(uc, pc, until, timeout_us, count));
        for (uint32_t p : fault_pages)
            uc_mem_unmap(uc, p, page);
        fault_pages.clear();
        if (refused) {
            fault(refused->kind, refused->what, refused->address);
            refused.reset();
        }
        return err;
    }

    // Without a debugger: blocks counted as they are entered, and from the
    // block that the budget cannot hold on, a hook on every instruction,
    // which stops the program where the budget ends. (The emulator's own
    // count would do, but it drops every translated block, for more than a
    // second, when the next run goes without it.)
    uc_err run_blocks(uint32_t pc)
    {
        uc_err err = start(pc, return_address, 0, 0);
        if (!overrun || pending || err != UC_ERR_OK)
            return err;
        overrun = false;
        stopping = false;
        count_each(true);
        counted_each = true;
        err = start(reg(UC_X86_REG_EIP), return_address, 0, 0);
        count_each(false);
        return err;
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
        machine.kernel_.wake_on(-1);
        // Code translated to end at a breakpoint goes with it.
        for (auto [address, n] : breakpoints)
            drop_code(address, uint64_t{address} + 1);
        breakpoints.clear();
        next = DebugCommand::resume;
        uc_ctl_exits_disable(uc);
        count_each(false);
    }

    // The hook on every instruction, on or off; the program's code
    // translated before is translated again. (Dropping all translated code
    // at once takes the emulator more than a second.)
    void count_each(bool on)
    {
        if (on && !code_hook)
            check(uc_hook_add(uc, &code_hook, UC_HOOK_CODE, reinterpret_cast<void*>(&on_code), this, 1, 0),
                  "hook every instruction");
        else if (!on && code_hook)
            check(uc_hook_del(uc, code_hook), "unhook every instruction");
        else
            return;
        if (!on)
            code_hook = 0;
        for (const auto& r : regions)
            if (r.prot & UC_PROT_EXEC)
                drop_code(r.start, r.end);
    }

    // Every run of the program, the first of a call, one after a
    // debugger's stop or after a fault, goes on from the processor as it
    // entered ring 3 (see `entered`), with the program's own registers: no
    // exception is left in flight.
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

    // The program's pages with their rights, the kernel's for the
    // processor alone, and the return page as the program's until it has
    // entered ring 3.
    void build_page_tables()
    {
        std::map<uint32_t, std::vector<uint64_t>> tables;  // by 2 MiB block
        auto entry = [&](uint32_t p) -> uint64_t& {
            auto& t = tables[p >> 21];
            if (t.empty())
                t.resize(512);
            return t[(p >> 12) & 511];
        };
        for (const auto& r : regions)
            if (r.prot & UC_PROT_READ)
                for (uint64_t p = r.start; p < r.end; p += page)
                    entry(static_cast<uint32_t>(p)) = p | pte_present | pte_user | pte_accessed | pte_dirty |
                                                      (r.prot & UC_PROT_WRITE ? pte_writable : 0);
        for (uint64_t p = page_table_root; p < 0x100000000; p += page)
            entry(static_cast<uint32_t>(p)) = p | pte_present | pte_writable | pte_accessed | pte_dirty |
                                              (machine.options_.broken.kernel_readable ? pte_user : 0);
        entry(return_page) = return_page | pte_present | pte_user | pte_accessed | pte_dirty;

        std::vector<uint64_t> directories(4 * 512);
        uint64_t at = page_tables + 4 * page;
        check(uc_mem_map(uc, page_tables, (4 + tables.size()) * page, UC_PROT_READ | UC_PROT_WRITE),
              "map the page tables");
        for (const auto& [block, t] : tables) {
            check(uc_mem_write(uc, at, t.data(), page), "write a page table");
            directories[block] = at | pte_present | pte_writable | pte_user | pte_accessed;
            if (block == return_page >> 21)
                return_pte = at + 8 * ((return_page >> 12) & 511);
            at += page;
        }
        check(uc_mem_write(uc, page_tables, directories.data(), 8 * directories.size()),
              "write the page directories");
        uint64_t root[4];
        for (uint64_t i = 0; i < 4; ++i)
            root[i] = (page_tables + i * page) | pte_present;
        check(uc_mem_write(uc, page_table_root, root, sizeof root), "write the page table root");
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
    const BrokenRules& broken = options_.broken;
    for (const auto& mapping : image.mappings()) {
        auto end = static_cast<uint32_t>(mapping.end);  // below the kernel, so it fits
        int rights = prot(mapping.flags) | (broken.code_writable && (mapping.flags & PF_X) ? UC_PROT_WRITE : 0) |
                     (broken.data_executable && (mapping.flags & PF_W) ? UC_PROT_EXEC : 0);
        m.map(mapping.start, end, rights);
        m.regions.push_back({mapping.start, end, rights});
    }
    for (const auto& ph : image.loadable()) {
        auto bytes = image.contents(ph);
        if ((broken.data_not_loaded && (ph.flags & PF_W)) || (broken.headers_not_loaded && !ph.offset))
            bytes = {};
        if (!bytes.empty())
            check(uc_mem_write(m.uc, ph.vaddr, bytes.data(), bytes.size()), "load a segment");
        if (size_t lost = std::min<size_t>(page, bytes.size() - std::min<size_t>(page, bytes.size()));
            broken.rodata_page_lost && ph.flags == PF_R && ph.offset && lost)
            check(uc_mem_write(m.uc, ph.vaddr + page, std::vector<uint8_t>(lost).data(), lost), "lose a page");
        if (uint32_t from = ph.vaddr + ph.filesz; broken.bss_not_zeroed || broken.bss_tail_not_zeroed) {
            uint32_t to = broken.bss_not_zeroed ? ph.vaddr + ph.memsz
                                                : std::min(ph.vaddr + ph.memsz, (from + page - 1) & ~(page - 1));
            check(uc_mem_write(m.uc, from, std::vector<uint8_t>(to - from, 0xA5).data(), to - from), "fill");
        }
    }

    const int stack_rights = UC_PROT_READ | UC_PROT_WRITE | (broken.stack_executable ? UC_PROT_EXEC : 0);
    m.map(stack_top - stack_size, stack_top, stack_rights);
    m.regions.push_back({stack_top - stack_size, stack_top, stack_rights});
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
    check(uc_mem_map(m.uc, page_table_root, 0 - page_table_root, UC_PROT_READ | UC_PROT_EXEC),
          "map the kernel's memory");
    m.build_page_tables();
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
    emit({0x0F, 0x20, 0xE0});                        // mov eax, cr4
    emit({0x25}), emit32(~0x600u);                    // and eax, ~(OSFXSR | OSXMMEXCPT)
    emit({0x83, 0xC8, 0x20});                        // or eax, PAE
    emit({0x0F, 0x22, 0xE0});                        // mov cr4, eax
    emit({0xB8}), emit32(page_table_root);           // mov eax, page table root
    emit({0x0F, 0x22, 0xD8});                        // mov cr3, eax
    emit({0x0F, 0x20, 0xC0});                        // mov eax, cr0
    emit({0x0D}), emit32(0x8000000C);                // or eax, PG | TS | EM
    emit({0x0F, 0x22, 0xC0});                        // mov cr0, eax
    const uint16_t ds = options_.broken.wrong_ds ? options_.ss ^ 8 : options_.ss;
    emit({0x66, 0xB8, static_cast<uint8_t>(ds), static_cast<uint8_t>(ds >> 8)});  // mov ax, ds selector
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
    check(uc_hook_add(m.uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Impl::on_block), &m, 1, 0),
          "hook blocks");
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

    // From here on the return page is the kernel's. Every call starts from
    // the processor as it is now: the emulator never delivers the
    // exceptions it hands to the hooks, and the processor would take the
    // next one after a fault as a double fault.
    const uint64_t absent = 0;
    check(uc_mem_write(m.uc, m.return_pte, &absent, sizeof absent), "take back the return page");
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
    const BrokenRules& broken = options_.broken;
    uint32_t esp = base - (broken.misalign_stack ? 8 : 4);
    write32(esp, broken.no_return_address ? 0 : return_address);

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
    m.set(UC_X86_REG_EFLAGS, 0x2 | (broken.entry_df_set ? eflags_df : 0));

    m.set(UC_X86_REG_EIP, entry + (broken.enter_past_first_byte ? 5 : 0));
    entry_regs_ = m.registers();
    kernel_calls_.clear();
    m.lowest_esp = esp;
    if (options_.measure_stack)
        m.paint_stack(esp);

    m.count = 0;
    m.counted_each = false;
    m.budget = options_.max_instructions;
    kernel_.set_transfer_budget(m.budget > UINT64_MAX / bytes_per_instruction ? UINT64_MAX
                                                                               : m.budget * bytes_per_instruction);
    m.pending.reset();
    m.stopping = false;
    m.returned = false;
    m.block = {entry, 0, 0};
    m.next = DebugCommand::resume;
    if (m.debugger)
        m.debug_stop({StopReason::entry});
    for (;;) {
        uc_err err = m.run(m.reg(UC_X86_REG_EIP));
        regs_ = m.registers();
        stack_depth_ = options_.measure_stack ? m.stack_depth(esp) : 0;

        // Some undefined opcodes end the run with an error rather than #UD.
        if (!m.pending && err == UC_ERR_INSN_INVALID)
            m.exception(6);
        if (!m.pending && err != UC_ERR_OK)
            m.pending = Impl::Pending{FaultKind::exception, std::string("emulator: ") + uc_strerror(err),
                                      regs_.eip, regs_.eip};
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
                                          "calling convention broken: " + broken, entry, m.block_last()};
        }
        instructions_ = std::min(m.pending && m.pending->eip ? m.count_at(*m.pending->eip) : m.count, m.budget);
        if (!m.pending)
            return regs_.eax;

        Fault f;
        f.kind = m.pending->kind;
        f.what = m.pending->what;
        f.address = m.pending->address;
        f.regs = regs_;
        f.regs.eip = m.pending->eip.value_or(regs_.eip);
        f.signal = m.pending->signal;
        std::string where = image_.describe(f.regs.eip);
        f.report = f.what + ", eip " + hex(f.regs.eip) + (where.empty() ? "" : " (" + where + ")") +
                   "\n" + register_dump(f.regs);
        auto code = m.code_at(f.regs.eip);
        if (!code.empty())
            f.report += "\n  code: " + disassemble(code, f.regs.eip);
        if (f.kind == FaultKind::privileged && options_.broken.privileged_ignored && !code.empty()) {
            // Skipped, as if it had run.
            uint32_t n = 1;
            while (n < code.size() && m.decoder.ending_at(code, f.regs.eip, f.regs.eip + n) != f.regs.eip)
                ++n;
            m.set(UC_X86_REG_EIP, f.regs.eip + n);
            m.pending.reset();
            m.stopping = false;
            continue;
        }
        // A broken convention is the routine's end, and a signal elfrun's.
        if (!m.debugger || f.kind == FaultKind::convention || f.kind == FaultKind::interrupted)
            throw GuestFault(std::move(f));

        // The debugger sees the program stopped at the faulting instruction,
        // or past a breakpoint or debug trap instruction (int3, int1) as the
        // processor leaves it. If it lets the program go on without the
        // fault, the program goes on from where the registers then say.
        uint32_t eip = f.regs.eip;
        if (f.kind == FaultKind::breakpoint || f.kind == FaultKind::debug)
            if (auto soft = software_interrupt(code, eip); soft && eip == m.trap_eip())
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
    kernel_.wake_on(debugger.wake_fd());
    impl_->count_each(true);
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
    auto& m = *impl_;
    if (!bytes.empty() && uc_mem_write(m.uc, address, bytes.data(), bytes.size()) != UC_ERR_OK)
        throw std::out_of_range("write to unmapped guest memory at " + hex(address));
    // Code written over is counted and translated again.
    const uint64_t end = uint64_t{address} + bytes.size();
    if (std::any_of(m.regions.begin(), m.regions.end(), [&](const Impl::Region& r) {
            return (r.prot & UC_PROT_EXEC) && address < r.end && r.start < end;
        })) {
        m.blocks.clear();
        m.drop_code(address, end);
    }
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
