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
#include "decoder.h"
#include "fault.h"
#include "helpers.h"

namespace elfrun {

namespace {

using namespace x86;

static_assert(int{UC_PROT_READ} == can_read && int{UC_PROT_WRITE} == can_write && int{UC_PROT_EXEC} == can_exec,
              "regions keep their rights as the emulator's protection bits");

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

struct Machine::Impl {
    Machine& machine;
    uc_engine* uc = nullptr;

    using Region = x86::Region;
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
    std::optional<Classified> refused;
    std::vector<uint32_t> fault_pages;
    uint64_t return_pte = 0;           // where the return page's entry is
    uc_context* entered = nullptr;     // the processor as it entered ring 3
    struct Pending {
        Classified fault;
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
        fault(Classified{kind, std::move(what), address, eip ? *eip : reg(UC_X86_REG_EIP)});
    }
    void fault(Classified c, int signal = 0)
    {
        if (!pending)
            pending = Pending{std::move(c), signal};
        else if (signal && pending->fault.kind == FaultKind::interrupted)
            pending->signal = signal;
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
            if (vector == 0x80)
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
    }

    // The run stops where the program is: before the instruction at eip,
    // or in the kernel call there.
    void interrupted(int signal, uint32_t eip) { fault(interruption(signal, eip), signal); }

    // What the processor did, from the vector and the instruction at fault:
    // EIP is at a faulting instruction, past a trapping one.
    void exception(uint32_t vector)
    {
        uint32_t eip = reg(UC_X86_REG_EIP);
        if (vector == 14)
            return page_fault(eip);
        const uint32_t trap = trap_eip();
        const auto code = code_at(eip), trap_code = code_at(trap);
        fault(classify_exception({vector, eip, trap, code, trap_code, registers(),
                                  [&](uint32_t a, std::span<uint8_t> out) {
                                      return uc_mem_read(uc, a, out.data(), out.size()) == UC_ERR_OK;
                                  }}));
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
            Classified r = std::move(*refused);
            refused.reset();
            fault(classify_let_through(std::move(r), eip, code_at(eip)));
            return;
        }
        const bool mapped = std::any_of(regions.begin(), regions.end(), [&](const Region& r) {
            return address >= r.start && address < r.end;
        });
        const Memory memory = address >= kernel_memory ? Memory::kernel
                              : mapped                 ? Memory::protected_
                                                       : Memory::unmapped;
        fault(classify_page_fault(address, eip, code_at(eip), registers(), memory));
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
        AccessType access = AccessType::read;
        bool protection = false;
        switch (type) {
        case UC_MEM_WRITE_UNMAPPED: access = AccessType::write; break;
        case UC_MEM_FETCH_UNMAPPED: access = AccessType::fetch; break;
        case UC_MEM_READ_PROT: protection = true; break;
        case UC_MEM_WRITE_PROT: access = AccessType::write, protection = true; break;
        case UC_MEM_FETCH_PROT: access = AccessType::fetch, protection = true; break;
        default: break;
        }
        Classified c = classify_refused(access, protection, a, size, m->reg(UC_X86_REG_EIP));
        // The emulator names a data access here, with EIP at the start of
        // the block; the page tables refuse it too, and the page fault that
        // follows stands at its instruction.
        if (access != AccessType::fetch && !m->stopping && !m->refused && m->let_through(c.kind, a)) {
            m->refused = std::move(c);
            return true;
        }
        m->fault(std::move(c));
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
    std::optional<uc_err> run(uint32_t pc)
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
            if (debug_stop({why}).action == DebugCommand::kill)
                return std::nullopt;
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
            break;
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
            if (r.rights & UC_PROT_EXEC)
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
        PageTables pt = page_tables(regions);
        check(uc_mem_map(uc, page_tables_base, 8 * pt.words.size(), UC_PROT_READ | UC_PROT_WRITE),
              "map the page tables");
        check(uc_mem_write(uc, page_tables_base, pt.words.data(), 8 * pt.words.size()),
              "write the page tables");
        check(uc_mem_write(uc, page_table_root, pt.root.data(), sizeof pt.root), "write the page table root");
        return_pte = pt.return_pte;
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
    check(uc_mem_map(m.uc, page_table_root, 0 - page_table_root, UC_PROT_READ | UC_PROT_EXEC),
          "map the kernel's memory");
    m.build_page_tables();
    const auto table = gdt();
    check(uc_mem_write(m.uc, gdt_address, table.data(), sizeof table), "write the GDT");
    const auto stub = entry_stub(options_.ss);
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
                                 (m.pending ? ": " + m.pending->fault.what : std::string()));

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

CallResult Machine::call(std::string_view symbol, std::initializer_list<uint32_t> args)
{
    return call(address_of(symbol), std::span<const uint32_t>(args.begin(), args.size()));
}

CallResult Machine::call(uint32_t entry, std::span<const uint32_t> args)
{
    auto& m = *impl_;
    // Arguments at a 16-byte boundary, as a compiler leaves them; the return
    // address below them.
    uint32_t base = (stack_top - 256 - 4 * static_cast<uint32_t>(args.size())) & ~15u;
    for (size_t i = 0; i < args.size(); ++i)
        write32(base + 4 * static_cast<uint32_t>(i), args[i]);
    uint32_t esp = base - 4;
    write32(esp, return_address);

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
    if (m.debugger && m.debug_stop({StopReason::entry}).action == DebugCommand::kill)
        return Killed{};
    for (;;) {
        auto ran = m.run(m.reg(UC_X86_REG_EIP));
        if (!ran)
            return Killed{};
        uc_err err = *ran;
        regs_ = m.registers();
        stack_depth_ = options_.measure_stack ? m.stack_depth(esp) : 0;

        // Some undefined opcodes end the run with an error rather than #UD.
        if (!m.pending && err == UC_ERR_INSN_INVALID)
            m.exception(6);
        if (!m.pending && err != UC_ERR_OK)
            m.pending = Impl::Pending{{FaultKind::exception, std::string("emulator: ") + uc_strerror(err),
                                       regs_.eip, regs_.eip}};
        if (!m.pending && regs_.eip != return_address)
            m.pending = Impl::Pending{{FaultKind::exception, "stopped at " + hex(regs_.eip), regs_.eip,
                                       regs_.eip}};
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
                m.pending = Impl::Pending{{FaultKind::convention,
                                           "calling convention broken: " + broken, entry, m.block_last()}};
        }
        instructions_ = std::min(m.pending ? m.count_at(m.pending->fault.eip) : m.count, m.budget);
        if (!m.pending)
            return Returned{regs_.eax};

        Fault f;
        f.kind = m.pending->fault.kind;
        f.what = m.pending->fault.what;
        f.address = m.pending->fault.address;
        f.regs = regs_;
        f.regs.eip = m.pending->fault.eip;
        f.signal = m.pending->signal;
        f.code = m.code_at(f.regs.eip);
        // A broken convention is the routine's end, and a signal elfrun's.
        if (!m.debugger || f.kind == FaultKind::convention || f.kind == FaultKind::interrupted)
            return f;

        // The debugger sees the program stopped at the faulting instruction,
        // or past a breakpoint or debug trap instruction (int3, int1) as the
        // processor leaves it. If it lets the program go on without the
        // fault, the program goes on from where the registers then say.
        uint32_t eip = f.regs.eip;
        if (f.kind == FaultKind::breakpoint || f.kind == FaultKind::debug)
            if (auto soft = software_interrupt(f.code, eip); soft && eip == m.trap_eip())
                eip += soft->size;
        m.set(UC_X86_REG_EIP, eip);
        DebugCommand c = m.debug_stop({StopReason::fault, &f});
        if (c.action == DebugCommand::kill)
            return Killed{};
        if (c.deliver || c.action == DebugCommand::detach)
            return f;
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
        if (at < r.start || !(r.rights & need))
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
            return (r.rights & UC_PROT_EXEC) && address < r.end && r.start < end;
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
