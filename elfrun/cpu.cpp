#include "cpu.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "blocks.h"
#include "encodings.h"
#include "helpers.h"
#include "interrupt.h"
#include "segments.h"

namespace elfrun {

namespace {

using namespace x86;

static_assert(int{UC_PROT_READ} == can_read && int{UC_PROT_WRITE} == can_write && int{UC_PROT_EXEC} == can_exec,
              "regions keep their rights as the emulator's protection bits");

void check(uc_err err, const char* what)
{
    if (err != UC_ERR_OK)
        throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

}  // namespace

struct Cpu::Impl {
    Cpu& cpu;
    Kernel& kernel;
    uc_engine* uc = nullptr;
    std::vector<Region> regions;  // the program's mappings, sorted
    BrokenRules broken;

    // The run in progress, moved on by the hooks. Instructions are counted
    // a block at a time, as the emulator enters each block; from the block
    // that would overrun the budget, or that cannot be counted a block at a
    // time, the call runs with a hook on each instruction (on_code), as
    // everything does while a debugger is attached.
    RunState state;
    uint64_t count = 0;
    uint64_t budget = 0;        // what is left of it for instructions
    uint64_t budget_given = 0;  // as the call began
    uint64_t calls_made = 0;    // kernel calls answered in the call
    uint64_t count_before = 0;  // instructions before the block in progress
    BlockCache::Entry block{};  // the block in progress
    bool for_debugger = false;  // a debugger is attached: on_code counts every instruction
    bool past_budget = false;   // on_code counted the call's last instructions
    BlockDecoder decoder;
    BlockCache blocks;
    BlockCache::Entry uncached{};  // a block on a writable page, decoded every time
    uint32_t lowest_esp = 0;       // at the kernel calls
    std::map<uint32_t, uint64_t> kernel_calls;
    // An access the emulator named as it refused it, let through to the
    // page fault that follows, which comes with the exact EIP; an unmapped
    // page it named is mapped for that moment.
    std::optional<Classified> refused;
    std::vector<uint32_t> fault_pages;
    uint64_t return_pte = 0;        // where the return page's entry is
    uc_context* entered = nullptr;  // the processor as it entered ring 3
    uint32_t garbage = 0x9E3779B9;
    uc_hook code_hook = 0;
    // The watchpoints, the hook on memory while there are any, and the one
    // the last access hit; the instruction after it is not run.
    std::vector<Watchpoint> watched;
    uc_hook memory_hook = 0;
    std::optional<Watchpoint> hit;
    std::optional<uint32_t> stopped_at;  // where on_code stopped for the hit
    // Unicorn drops every translated block when a run after a counted one
    // has no count (a second and more, the first time): once a single step
    // has counted, every slice has a count too large to end it.
    bool stepped = false;
    // The run stops where it is, with nothing ended: a debugger's slice is
    // over, or it goes again as far as an instruction that faults later.
    bool paused = false;
    bool sliced = false;  // a debugger's slice, ended by on_code at slice_end
    std::chrono::steady_clock::time_point slice_end{};
    uint32_t since_clock = 0;  // instructions since the clock was read

    // Where an instruction the processor refuses by its encoding starts in
    // the program's executable memory (see encodings.h): each is an exit of
    // the emulator, which stops translating before it, and the program is
    // stopped there with an invalid-opcode fault if it gets there. Bytes
    // written over, by the host or by the program on its pages that are
    // both writable and executable, are looked at again.
    std::set<uint32_t> refused_at;
    // The debugger's breakpoints as exits, and the one being stepped over.
    std::set<uint32_t> breakpoints;
    std::optional<uint32_t> except;
    // A write of the program over the block it runs in: the emulator stops
    // the block and runs the writing instruction again, in a block of its
    // own, which writes over itself without being run again; the hook on
    // every instruction is called for the instruction twice.
    std::optional<uint32_t> rerun_at;
    bool block_single = false;  // the block in progress is such a block of one
    // Once the program has overridden or loaded a data segment register in
    // a call, each instruction's use of DS, ES, FS and GS is checked while
    // any of them holds a selector that is not a data selector of ring 3.
    bool segments_used = false;
    // The flags word on the stack that an iretd in progress runs with,
    // without VM (see vm_from_stack): its address and the word as it was.
    std::optional<std::pair<uint32_t, uint32_t>> vm_taken;
    // A fetch refused in the middle of a block (see fetch_fault): the fault
    // of the instruction that runs into it, and whether the run that goes
    // as far as that instruction has begun.
    std::optional<Classified> straddle;
    bool straddle_started = false;

    Impl(Cpu& c, Kernel& k) : cpu(c), kernel(k) {}
    ~Impl()
    {
        if (entered)
            uc_context_free(entered);
        if (uc)
            uc_close(uc);
    }

    // The hooks have nothing more to do once the run is ending; a call that
    // gave way is not an end, the emulator only stops after it.
    bool stopping() const
    {
        return paused || std::holds_alternative<run::Returned>(state) ||
               std::holds_alternative<run::Overran>(state) || std::holds_alternative<run::Faulted>(state);
    }
    bool each() const { return for_debugger || past_budget; }

    uint32_t reg(int id) const
    {
        uint32_t v = 0;
        uc_reg_read(uc, id, &v);
        return v;
    }
    void set(int id, uint32_t v) { uc_reg_write(uc, id, &v); }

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
    // The first fault of a run stands; a later signal is the one it names.
    void fault(Classified c, int signal = 0)
    {
        if (auto* f = std::get_if<run::Faulted>(&state)) {
            if (signal && f->fault.kind == FaultKind::interrupted)
                f->signal = signal;
        } else {
            state = run::Faulted{std::move(c), signal};
        }
        uc_emu_stop(uc);
    }
    // The run ends without a fault: only one going on can.
    void end(RunState how)
    {
        if (std::holds_alternative<run::Going>(state))
            state = std::move(how);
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
        if (m->stopping())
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
        block_single = rerun_at && *rerun_at == address;
        const BlockCache::Entry* e = blocks.find(address, size);
        if (!e)
            e = &learn(address, size);
        if (each()) {
            block = *e;
            return;
        }
        if (count + e->count > budget || !e->exact) {
            // The block does not run yet: the run loop runs it, and the
            // rest of the call, with a hook on each of its instructions.
            end(run::Overran{});
            uc_emu_stop(uc);
            return;
        }
        count_before = count;
        block = *e;
        count += e->count;
    }

    // Counts the instructions of a block seen for the first time. Code on a
    // writable page may change under the same address and size, even while
    // it runs, and bytes the decoder does not know may be an instruction
    // the emulator runs: such blocks are counted one instruction at a time.
    const BlockCache::Entry& learn(uint32_t address, uint32_t size)
    {
        auto code = bytes(address, size);
        auto known = decoder.known_count(code, address);
        // An iret is looked at before it runs (see vm_from_stack), and so
        // are instructions once a block overrides or loads a data segment
        // (see check_segments).
        const bool iret = decoder.has_iret(code, address);
        const bool segments = decoder.uses_data_segment(code, address);
        // So are I/O instructions, which the emulator lets store before it
        // stops (see on_code).
        const bool ports = decoder.first_port_or_fast_call(code, address).has_value();
        BlockCache::Entry e{address, size, known.value_or(0), known.has_value() && !iret && !segments && !ports,
                            iret, segments, ports};
        if (cpu.accessible(address, std::max(size, 1u), Access::write)) {
            e.exact = false;
            return uncached = e;
        }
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
        if (each() || eip - block.address >= block.size)
            return count;
        auto index = decoder.index_of(bytes(block.address, block.size), block.address, eip);
        return index ? count_before + *index + 1 : count;
    }

    uint32_t block_last() const { return decoder.last(bytes(block.address, block.size), block.address); }

    uint32_t trap_eip() const
    {
        uint32_t eip = reg(UC_X86_REG_EIP);
        if (eip - block.address > block.size)
            return eip;
        return decoder.ending_at(bytes(block.address, block.size), block.address, eip).value_or(eip);
    }

    // Every instruction, while a debugger is attached or past the budget.
    static void on_code(uc_engine*, uint64_t address, uint32_t, void* user)
    {
        auto* m = static_cast<Impl*>(user);
        if (m->stopping())
            return;
        auto a = static_cast<uint32_t>(address);
        if (m->hit) {
            if (!m->stopped_at) {
                m->stopped_at = a;
                uc_emu_stop(m->uc);
            }
            return;
        }
        if (m->rerun_at && *m->rerun_at == a) {
            m->rerun_at.reset();
            return;  // counted as it was called the first time
        }
        m->put_back_flags();
        if (m->block.iret)
            m->vm_from_stack(a);
        if (int signal = interrupt_requested()) {
            m->interrupted(signal, a);
            return;
        }
        // A debugger's slice ends before an instruction, which runs and is
        // counted when the program goes on. (A time limit given to the
        // emulator would end it with this hook called for an instruction
        // that has not run.)
        if (m->sliced && (++m->since_clock & 0xFFF) == 0 && std::chrono::steady_clock::now() >= m->slice_end) {
            m->paused = true;
            uc_emu_stop(m->uc);
            return;
        }
        if (++m->count > m->budget)
            m->fault(FaultKind::budget, m->budget_used_up(), a, a);
        else if (m->block.ports && port_instruction(m->code_at(a)))
            m->fault(FaultKind::privileged, "privileged instruction at " + hex(a), a, a);
        else if (m->segments_used || m->block.segments)
            m->check_segments(a);
    }

    // in, ins, out and outs: in ring 3 at IOPL 0 the processor faults on
    // them before they read or write anything.
    static bool port_instruction(std::span<const uint8_t> code)
    {
        auto op = std::find_if_not(code.begin(), code.end(), legacy_prefix);
        return op != code.end() && ((*op & 0xFC) == 0x6C || (*op & 0xF4) == 0xE4);
    }

    std::string budget_used_up() const
    {
        return "instruction budget of " + std::to_string(budget_given) + " used up";
    }

    void check_segments(uint32_t eip)
    {
        segments_used = true;
        Selectors s{};
        s.ds = static_cast<uint16_t>(reg(UC_X86_REG_DS));
        s.es = static_cast<uint16_t>(reg(UC_X86_REG_ES));
        s.fs = static_cast<uint16_t>(reg(UC_X86_REG_FS));
        s.gs = static_cast<uint16_t>(reg(UC_X86_REG_GS));
        if (is_stack_selector(s.ds) && is_stack_selector(s.es) && is_stack_selector(s.fs) &&
            is_stack_selector(s.gs))
            return;
        s.ecx = reg(UC_X86_REG_ECX);
        auto error = segment_fault(code_at(eip), eip, s,
                                   [](uint16_t selector) { return (selector >> 3) == (user_cs >> 3); });
        if (!error)
            return;
        char buf[64];
        std::snprintf(buf, sizeof buf, "general protection fault (selector 0x%04x) at ", *error);
        fault(FaultKind::general_protection, buf + hex(eip), eip, eip);
    }

    // The emulator takes the VM flag from the stack in an iretd at any
    // privilege; the processor only at ring 0, and the program's iretd
    // leaves VM clear. The flags word on the stack loses VM while the
    // iretd at eip runs, and gets it back after.
    static constexpr uint32_t eflags_vm = 1u << 17;

    void vm_from_stack(uint32_t eip)
    {
        auto code = code_at(eip);
        size_t i = 0;
        bool short_operand = false;
        for (; i < code.size() && i < longest_instruction; ++i) {
            uint8_t b = code[i];
            if (!legacy_prefix(b))
                break;
            short_operand = short_operand || b == 0x66;
        }
        if (i >= code.size() || code[i] != 0xCF || short_operand)
            return;
        const uint32_t at = reg(UC_X86_REG_ESP) + 8;
        uint32_t word = 0;
        if (uc_mem_read(uc, at, &word, 4) != UC_ERR_OK || !(word & eflags_vm))
            return;
        const uint32_t without = word & ~eflags_vm;
        if (uc_mem_write(uc, at, &without, 4) == UC_ERR_OK)
            vm_taken = {at, word};
    }

    void put_back_flags()
    {
        if (auto taken = std::exchange(vm_taken, std::nullopt))
            uc_mem_write(uc, taken->first, &taken->second, 4);
    }

    // Every access to memory while watchpoints are set.
    static void on_memory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user)
    {
        auto* m = static_cast<Impl*>(user);
        if (m->hit || m->stopping())
            return;
        const bool write = type == UC_MEM_WRITE;
        for (const Watchpoint& w : m->watched) {
            bool kind = w.kind == WatchKind::access || (w.kind == WatchKind::write) == write;
            bool overlaps = address < uint64_t{w.address} + w.length &&
                            w.address < address + static_cast<uint64_t>(size);
            if (kind && overlaps) {
                m->hit = w;
                return;
            }
        }
    }

    void watch(const std::vector<Watchpoint>& w)
    {
        watched = w;
        const bool on = !watched.empty();
        if (on == (memory_hook != 0))
            return;
        if (on) {
            check(uc_hook_add(uc, &memory_hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                              reinterpret_cast<void*>(&on_memory), this, 1, 0),
                  "watch memory");
        } else {
            check(uc_hook_del(uc, memory_hook), "stop watching memory");
            memory_hook = 0;
        }
        // Code translated before goes, and the accesses it made fast.
        for (const auto& r : regions)
            if (r.rights & UC_PROT_EXEC)
                drop_code(r.start, r.end);
    }

    static void on_interrupt(uc_engine*, uint32_t vector, void* user)
    {
        auto* m = static_cast<Impl*>(user);
        if (m->stopping())
            return;
        try {
            if (vector == 0x80 || (m->broken.vectors_served && vector >= 0x20))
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
        // Beyond the first calls, each one costs the budget its host's work;
        // one the budget cannot pay for is not made.
        if (calls_made >= call_charge_after && budget - std::min(count, budget) < call_charge) {
            count = std::min(count, budget);
            fault(FaultKind::budget, budget_used_up(), trap_eip(), trap_eip());
            return;
        }
        auto answer = kernel.answer(cpu, number, reg(UC_X86_REG_EAX), reg(UC_X86_REG_ECX), reg(UC_X86_REG_EDX));
        if (answer.kind != Answer::Kind::woken && answer.kind != Answer::Kind::interrupted &&
            ++calls_made > call_charge_after)
            budget -= call_charge;
        if (answer.kind != Answer::Kind::woken)
            ++kernel_calls[number];
        if (answer.kind == Answer::Kind::interrupted) {
            interrupted(interrupt_requested(), trap_eip());
            return;
        }
        if (answer.kind == Answer::Kind::woken) {
            // The debugger has something to say while the call waits: the
            // program goes back to the call, which it makes again when it
            // goes on, counted once.
            --count;
            end(run::GaveWay{trap_eip()});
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
        for (auto [id, lost] : {std::pair{UC_X86_REG_ESI, broken.clobber_esi},
                                {UC_X86_REG_EDI, broken.clobber_edi}, {UC_X86_REG_EBP, broken.clobber_ebp}})
            if (lost)
                set(id, next_garbage());
        if (broken.clobber_esp)
            set(UC_X86_REG_ESP, reg(UC_X86_REG_ESP) - 4);
        if (broken.call_sets_df)
            set(UC_X86_REG_EFLAGS, reg(UC_X86_REG_EFLAGS) | eflags_df);
    }

    uint32_t next_garbage()
    {
        garbage ^= garbage << 13;
        garbage ^= garbage >> 17;
        garbage ^= garbage << 5;
        return garbage;
    }

    // The run stops where the program is: before the instruction at eip,
    // or in the kernel call there.
    void interrupted(int signal, uint32_t eip) { fault(interruption(signal, eip), signal); }

    // What the processor did, from the vector and the instruction at fault:
    // EIP is at a faulting instruction, past a trapping one.
    void exception(uint32_t vector)
    {
        uint32_t eip = reg(UC_X86_REG_EIP);
        const uint32_t trap = trap_eip();
        const auto code = code_at(eip), trap_code = code_at(trap);
        // int 0x0e is a software interrupt like any other, not a page fault.
        if (vector == 14) {
            auto soft = software_interrupt(trap_code, trap);
            if (!soft || soft->vector != 14 || eip != trap + soft->size || refused)
                return page_fault(eip);
        }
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
        // The emulator stops at an exit on the first byte of a page with a
        // look at the page before it, which the program may not have.
        if ((eip & (page - 1)) == 0 && address == eip - page) {
            if (refused_at.count(eip)) {
                refuse(eip);
                return;
            }
            if (breakpoints.count(eip) && except != eip) {
                paused = true;
                uc_emu_stop(uc);
                return;
            }
        }
        if (address == return_address && eip == return_address) {
            end(run::Returned{});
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
        Classified c = classify_page_fault(address, eip, code_at(eip), registers(), memory);
        if (address - eip < 16)
            fetch_fault(std::move(c));
        else
            fault(std::move(c));
    }

    // A fetch the emulator refused at the fault's address as it translated
    // a block, with EIP at the block's start: none of the block has run.
    // The instruction that reaches the address faults, at its first byte,
    // after the ones before it in the block have run: the run goes again
    // from the block's start, to stop before it (an exit), and faults there.
    void fetch_fault(Classified c)
    {
        const uint32_t pc = reg(UC_X86_REG_EIP), address = c.address;
        uint32_t at = address;
        if (pc < address && address - pc <= page) {
            try {
                auto code = bytes(pc, address - pc);
                // The instruction cut short at the address, or the one that
                // starts there.
                const uint32_t last = decoder.last(code, pc);
                auto cut = std::span<const uint8_t>(code).subspan(last - pc);
                at = classify(cut, last) == InstructionClass::undecodable ? last : address;
            } catch (const std::exception&) {
            }
        }
        c.eip = at;
        if (at == pc || straddle) {
            // Counted as any faulting instruction is: it has not run, and no
            // block held it.
            if (!straddle && count < budget)
                ++count;
            fault(std::move(c));
            return;
        }
        straddle = std::move(c);
        straddle_started = false;
        tell_exits();
        paused = true;
        uc_emu_stop(uc);
    }

    static bool on_invalid_memory(uc_engine*, uc_mem_type type, uint64_t address, int size,
                                  int64_t, void* user)
    {
        auto* m = static_cast<Impl*>(user);
        auto a = static_cast<uint32_t>(address);
        if (type == UC_MEM_FETCH_UNMAPPED && a == return_address &&
            m->reg(UC_X86_REG_EIP) == return_address) {
            m->end(run::Returned{});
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
        if (access != AccessType::fetch && !m->stopping() && !m->refused && m->let_through(!protection, a)) {
            m->refused = std::move(c);
            return true;
        }
        if (access == AccessType::fetch)
            m->fetch_fault(std::move(c));
        else
            m->fault(std::move(c));
        return false;
    }

    // An access to memory the emulator has not mapped (the program's
    // unmapped pages, or the kernel's beyond the pages it uses) goes on to
    // the page fault on a page mapped for that moment.
    bool let_through(bool unmapped, uint32_t address)
    {
        if (!unmapped)
            return true;
        uint32_t p = address & ~(page - 1);
        if (uc_mem_map(uc, p, page, UC_PROT_READ | UC_PROT_WRITE) != UC_ERR_OK)
            return false;
        fault_pages.push_back(p);
        return true;
    }

    // The I/O and fast system call instructions would pass silently in the
    // emulator; a real processor faults on the first two at IOPL 0, takes
    // syscall for an undefined opcode (it is not enabled) and refuses
    // sysenter with #GP (no kernel entry is set for it).
    // EIP in these hooks is not the instruction's; it is the first of its
    // kind in the block in progress, since a block runs straight through.
    static void on_out(uc_engine*, uint32_t, int, uint32_t, void* user)
    {
        auto* m = static_cast<Impl*>(user);
        uint32_t eip = m->port_or_fast_call_eip();
        m->fault(FaultKind::privileged, "privileged instruction at " + hex(eip), eip, eip);
    }
    // (The blocks that hold them run one instruction at a time, and
    // on_code stops each before it runs: these are the last resort.)
    static uint32_t on_in(uc_engine*, uint32_t, int, void* user)
    {
        on_out(nullptr, 0, 0, 0, user);
        return 0;
    }
    static void on_syscall(uc_engine*, void* user)
    {
        auto* m = static_cast<Impl*>(user);
        uint32_t eip = m->port_or_fast_call_eip();
        m->fault(FaultKind::invalid, "invalid instruction at " + hex(eip), eip, eip);
    }
    static void on_sysenter(uc_engine*, void* user)
    {
        auto* m = static_cast<Impl*>(user);
        uint32_t eip = m->port_or_fast_call_eip();
        m->fault(FaultKind::general_protection, "general protection fault at " + hex(eip), eip, eip);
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
        if (std::holds_alternative<run::Returned>(state) && err == UC_ERR_FETCH_UNMAPPED) {
            set(UC_X86_REG_EIP, return_address);
            return UC_ERR_OK;
        }
        return err;
    }

    // One run of the emulator. A page mapped for a fault goes again after
    // it. The page tables never let an access through that the emulator
    // refused; were one let through, it is still a fault. An error of the
    // emulator's ends the run as a fault: some undefined opcodes end it so
    // rather than with #UD.
    void start(uint32_t pc, uint32_t until, uint64_t timeout_us, size_t count)
    {
        paused = false;
        hit.reset();
        stopped_at.reset();
        uc_err err = ended(uc_emu_start(uc, pc, until, timeout_us, count));
        if (stopped_at)
            set(UC_X86_REG_EIP, *stopped_at);  // the instruction after the access, not run
        put_back_flags();
        // (The refused fetch ends the first run with an error.)
        if (straddle && !std::holds_alternative<run::Faulted>(state) && (err == UC_ERR_OK || !straddle_started)) {
            const uint32_t eip = reg(UC_X86_REG_EIP);
            if (!std::exchange(straddle_started, true)) {
                // Again, as far as the instruction that runs into the page.
                settle();
                drop_code(eip, uint64_t{straddle->eip} + 1);
                return start(eip, until, timeout_us, count);
            }
            if (eip == straddle->eip) {
                if (++this->count > budget) {
                    this->count = budget;
                    fault(FaultKind::budget, budget_used_up(), eip, eip);
                } else {
                    fault(*straddle);
                }
            }
        }
        if (straddle && (std::holds_alternative<run::Faulted>(state) || err != UC_ERR_OK)) {
            straddle.reset();
            tell_exits();
        }
        if (uint32_t eip = reg(UC_X86_REG_EIP); err == UC_ERR_OK && !std::holds_alternative<run::Faulted>(state) &&
                                                refused_at.count(eip) && !(breakpoints.count(eip) && eip != pc))
            refuse(eip);
        for (uint32_t p : fault_pages)
            uc_mem_unmap(uc, p, page);
        fault_pages.clear();
        if (refused) {
            fault(refused->kind, refused->what, refused->address);
            refused.reset();
        }
        if (err == UC_ERR_OK || std::holds_alternative<run::Faulted>(state))
            return;
        if (err == UC_ERR_INSN_INVALID)
            exception(6);
        else
            fault(FaultKind::exception, std::string("emulator: ") + uc_strerror(err), reg(UC_X86_REG_EIP));
    }

    // Without a debugger: blocks counted as they are entered, and from the
    // block that the budget cannot hold on, a hook on every instruction,
    // which stops the program where the budget ends. (The emulator's own
    // count would do, but it drops every translated block, for more than a
    // second, when the next run goes without it.)
    void run_blocks(uint32_t pc)
    {
        start(pc, return_address, 0, 0);
        if (!std::holds_alternative<run::Overran>(state))
            return;
        state = run::Going{};
        hook_each(true);
        past_budget = true;
        settle();
        start(reg(UC_X86_REG_EIP), return_address, 0, 0);
        hook_each(false);
    }

    // The hook on every instruction, on or off; the program's code
    // translated before is translated again. (Dropping all translated code
    // at once takes the emulator more than a second.)
    void hook_each(bool on)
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

    // The general registers, EIP and EFLAGS.
    void load(const Registers& r)
    {
        const std::pair<int, uint32_t> general[] = {
            {UC_X86_REG_EAX, r.eax}, {UC_X86_REG_EBX, r.ebx}, {UC_X86_REG_ECX, r.ecx},
            {UC_X86_REG_EDX, r.edx}, {UC_X86_REG_ESI, r.esi}, {UC_X86_REG_EDI, r.edi},
            {UC_X86_REG_EBP, r.ebp}, {UC_X86_REG_ESP, r.esp}, {UC_X86_REG_EIP, r.eip},
            {UC_X86_REG_EFLAGS, r.eflags},
        };
        for (auto [id, v] : general)
            set(id, v);
    }

    // A call starts with the selectors of the first entry into ring 3
    // (keep_selectors false); any other run keeps those the program loaded.
    void settle(bool keep_selectors = true)
    {
        Registers r = registers();
        check(uc_context_restore(uc, entered), "go on after a fault");
        Registers was = registers();
        load(r);
        // Ring-3 selectors the program loaded itself load again.
        const std::tuple<int, uint16_t, uint16_t> segments[] = {
            {UC_X86_REG_SS, r.ss, was.ss}, {UC_X86_REG_DS, r.ds, was.ds}, {UC_X86_REG_ES, r.es, was.es},
            {UC_X86_REG_FS, r.fs, was.fs}, {UC_X86_REG_GS, r.gs, was.gs},
        };
        for (auto [id, now, then] : segments)
            if (keep_selectors && now != then)
                check(uc_reg_write(uc, id, &now), "go on after a fault");
    }

    // (uc_ctl takes its arguments as 64-bit numbers, through varargs.)
    void drop_code(uint64_t begin, uint64_t end)
    {
        check(uc_ctl_remove_cache(uc, begin, end), "drop translated code");
    }

    // Where a run ends: the return address, every refused instruction, the
    // instruction a straddling fetch stands at, and every breakpoint but
    // the one being stepped over. The emulator takes the whole list each
    // time.
    void tell_exits()
    {
        std::vector<uint64_t> exits = {return_address};
        exits.insert(exits.end(), refused_at.begin(), refused_at.end());
        if (straddle)
            exits.push_back(straddle->eip);
        for (uint32_t address : breakpoints)
            if (address != except && address != return_address)
                exits.push_back(address);
        check(uc_ctl_set_exits(uc, exits.data(), exits.size()), "set the exits");
    }

    // Looks again at where a refused instruction starts in [begin, end) of
    // the executable memory, with `written` over the bytes from `at` on as
    // they are about to be (the program's write in progress); true if the
    // exits changed.
    bool screen(uint64_t begin, uint64_t end, uint64_t at = 0, std::span<const uint8_t> written = {})
    {
        bool changed = false;
        constexpr uint64_t chunk = 1 << 20;
        for (const auto& r : regions) {
            if (!(r.rights & can_exec))
                continue;
            // A refused instruction may run on into the next executable
            // region; the bytes beyond this one decide only if it is.
            uint64_t limit = r.end;
            for (const auto& next : regions)
                if (next.start == limit && (next.rights & can_exec))
                    limit = next.end;
            for (uint64_t lo = std::max<uint64_t>(begin, r.start); lo < std::min<uint64_t>(end, r.end);
                 lo += chunk) {
                uint64_t hi = std::min({end, uint64_t{r.end}, lo + chunk});
                uint64_t last = std::min(hi + longest_instruction - 1, limit);
                std::vector<uint8_t> b(last - lo);
                check(uc_mem_read(uc, lo, b.data(), b.size()), "read code");
                for (size_t i = 0; i < written.size(); ++i)
                    if (at + i >= lo && at + i < last)
                        b[at + i - lo] = written[i];
                auto found = refused_offsets(b, static_cast<uint32_t>(lo), 0, hi - lo);
                auto first = refused_at.lower_bound(static_cast<uint32_t>(lo));
                auto past = hi > 0xFFFFFFFF ? refused_at.end() : refused_at.lower_bound(static_cast<uint32_t>(hi));
                if (!std::equal(first, past, found.begin(), found.end())) {
                    refused_at.erase(first, past);
                    refused_at.insert(found.begin(), found.end());
                    changed = true;
                }
            }
        }
        return changed;
    }

    // Bytes written over executable memory: what starts before them may be
    // refused now, or no longer.
    void screen_written(uint64_t begin, uint64_t end, uint64_t at = 0, std::span<const uint8_t> written = {})
    {
        uint64_t from = begin > longest_instruction ? begin - (longest_instruction - 1) : 0;
        if (screen(from, end, at, written))
            tell_exits();
    }

    // A write of the program to a page it may both write and execute.
    static void on_code_write(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* user)
    {
        auto* m = static_cast<Impl*>(user);
        uint8_t bytes[8];
        auto n = static_cast<size_t>(std::clamp(size, 0, 8));
        for (size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
        try {
            if (m->code_hook && !m->block_single && address < uint64_t{m->block.address} + m->block.size &&
                m->block.address < address + n)
                m->rerun_at = m->reg(UC_X86_REG_EIP);
            m->screen_written(address, address + n, address, std::span<const uint8_t>(bytes, n));
        } catch (const std::exception& e) {
            // Nothing may unwind through the emulator.
            uint32_t eip = m->reg(UC_X86_REG_EIP);
            m->fault(FaultKind::exception, std::string("machine failed: ") + e.what(), eip, eip);
        }
    }

    // A run that stopped before a refused instruction: it faults there, as
    // an instruction of its own.
    void refuse(uint32_t eip)
    {
        if (++count > budget) {
            count = budget;
            fault(FaultKind::budget, budget_used_up(), eip, eip);
            return;
        }
        fault(FaultKind::invalid, "invalid instruction at " + hex(eip), eip, eip);
    }

    // The program's pages with their rights, the kernel's for the
    // processor alone, and the return page as the program's until it has
    // entered ring 3.
    void build_page_tables()
    {
        PageTables pt = page_tables(regions, broken.kernel_readable);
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

    void load(const Image& image);
    void enter_ring3(const Image& image, uint16_t ss);
};

// The segments' file bytes, and the rest of their memory zero as mapped,
// unless the loader is to get that wrong.
void Cpu::Impl::load(const Image& image)
{
    // A piece at a time, so that the image's bytes are held once, here.
    std::vector<uint8_t> piece(std::min<uint64_t>(image.file_size(), 1 << 20));
    for (const auto& ph : image.loadable()) {
        size_t filesz = ph.filesz;
        if ((broken.data_not_loaded && (ph.flags & PF_W)) || (broken.headers_not_loaded && !ph.offset))
            filesz = 0;
        for (size_t at = 0; at < filesz; at += piece.size()) {
            auto part = std::span(piece).first(std::min(piece.size(), filesz - at));
            image.read_contents(ph, at, part);
            check(uc_mem_write(uc, ph.vaddr + at, part.data(), part.size()), "load a segment");
        }
        if (size_t lost = std::min<size_t>(page, filesz - std::min<size_t>(page, filesz));
            broken.rodata_page_lost && ph.flags == PF_R && ph.offset && lost)
            check(uc_mem_write(uc, ph.vaddr + page, std::vector<uint8_t>(lost).data(), lost), "lose a page");
        if (broken.bss_not_zeroed || broken.bss_tail_not_zeroed) {
            const uint32_t from = ph.vaddr + ph.filesz;
            const uint32_t to = broken.bss_not_zeroed ? ph.vaddr + ph.memsz
                                                      : std::min(ph.vaddr + ph.memsz, (from + page - 1) & ~(page - 1));
            if (to > from)
                check(uc_mem_write(uc, from, std::vector<uint8_t>(to - from, 0xA5).data(), to - from), "fill");
        }
    }
}

void Cpu::Impl::enter_ring3(const Image& image, uint16_t ss)
{
    check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc), "start the emulator");
    for (const auto& r : regions)
        map(r.start, r.end, r.rights);
    load(image);

    // The kernel's memory: the page tables, then the kernel page.
    check(uc_mem_map(uc, page_table_root, 0 - page_table_root, UC_PROT_READ | UC_PROT_EXEC),
          "map the kernel's memory");
    build_page_tables();
    const auto table = gdt();
    check(uc_mem_write(uc, gdt_address, table.data(), sizeof table), "write the GDT");
    const auto stub = entry_stub(ss, broken.wrong_ds ? ss ^ 8 : ss);
    check(uc_mem_write(uc, stub_address, stub.data(), stub.size()), "write the entry stub");

    uc_hook hook;
    check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block), this, 1, 0), "hook blocks");
    check(uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&on_interrupt), this, 1, 0),
          "hook interrupts");
    check(uc_hook_add(uc, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&on_invalid_memory), this, 1, 0),
          "hook memory faults");
    check(uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&on_in), this, 1, 0, UC_X86_INS_IN),
          "hook in");
    check(uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&on_out), this, 1, 0, UC_X86_INS_OUT),
          "hook out");
    check(uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&on_syscall), this, 1, 0,
                      UC_X86_INS_SYSCALL),
          "hook syscall");
    check(uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&on_sysenter), this, 1, 0,
                      UC_X86_INS_SYSENTER),
          "hook sysenter");

    uc_x86_mmr gdtr{0, gdt_address, gdt_entries * 8 - 1, 0};
    check(uc_reg_write(uc, UC_X86_REG_GDTR, &gdtr), "load the GDTR");
    set(UC_X86_REG_SS, kernel_ds);
    set(UC_X86_REG_DS, kernel_ds);
    set(UC_X86_REG_ES, kernel_ds);
    set(UC_X86_REG_CS, kernel_cs);
    set(UC_X86_REG_ESP, stack_top - 64);
    budget = budget_given = 1000;
    past_budget = true;  // the stub's instructions are not the program's
    check(ended(uc_emu_start(uc, stub_address, return_address, 0, 0)), "enter ring 3");
    Registers r = registers();
    const auto* faulted = std::get_if<run::Faulted>(&state);
    if (faulted || r.cs != user_cs || r.ss != ss || r.eip != return_address)
        throw std::runtime_error("the machine did not reach ring 3" +
                                 (faulted ? ": " + faulted->fault.what : std::string()));

    // From here on the return page is the kernel's. Every call starts from
    // the processor as it is now: the emulator never delivers the
    // exceptions it hands to the hooks, and the processor would take the
    // next one after a fault as a double fault.
    const uint64_t absent = 0;
    check(uc_mem_write(uc, return_pte, &absent, sizeof absent), "take back the return page");
    check(uc_context_alloc(uc, &entered), "keep the processor's state");
    check(uc_context_save(uc, entered), "keep the processor's state");

    // The program's code as loaded, and from here on what it writes on
    // pages it may also execute. Only bytes the loader wrote can start a
    // refused instruction (a zero byte starts none), so a segment's
    // zero-filled memory, which may be gigabytes, is not read.
    const bool filled = broken.bss_not_zeroed || broken.bss_tail_not_zeroed;
    for (const auto& ph : image.loadable())
        screen(ph.vaddr, uint64_t{ph.vaddr} + (filled ? ph.memsz : ph.filesz));
    check(uc_ctl_exits_enable(uc), "stop before refused instructions");
    tell_exits();
    for (const auto& r : regions)
        if ((r.rights & can_exec) && (r.rights & can_write))
            check(uc_hook_add(uc, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&on_code_write), this, r.start,
                              r.end - 1),
                  "hook writes to code");
}

Cpu::Cpu(const Image& image, std::vector<x86::Region> regions, uint16_t ss, Kernel& kernel,
         const BrokenRules& broken)
    : impl_(std::make_unique<Impl>(*this, kernel))
{
    impl_->regions = std::move(regions);
    impl_->broken = broken;
    impl_->enter_ring3(image, ss);
}

Cpu::~Cpu() = default;

bool Cpu::accessible(uint32_t address, uint32_t size, Access access) const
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

void Cpu::read(uint32_t address, std::span<uint8_t> out) const
{
    if (!out.empty() && uc_mem_read(impl_->uc, address, out.data(), out.size()) != UC_ERR_OK)
        throw std::out_of_range("read of unmapped guest memory at " + hex(address));
}

void Cpu::write(uint32_t address, std::span<const uint8_t> bytes)
{
    auto& m = *impl_;
    if (!bytes.empty() && uc_mem_write(m.uc, address, bytes.data(), bytes.size()) != UC_ERR_OK)
        throw std::out_of_range("write to unmapped guest memory at " + hex(address));
    // Code written over is counted and translated again.
    const uint64_t end = uint64_t{address} + bytes.size();
    if (std::any_of(m.regions.begin(), m.regions.end(), [&](const Region& r) {
            return (r.rights & UC_PROT_EXEC) && address < r.end && r.start < end;
        })) {
        m.blocks.clear();
        m.screen_written(address, end);
        // What starts just before the bytes is decided by them too.
        const uint64_t from = address > longest_instruction ? address - longest_instruction : 0;
        for (const auto& r : m.regions)
            if ((r.rights & UC_PROT_EXEC) && from < r.end && r.start < end)
                m.drop_code(std::max<uint64_t>(from, r.start), std::min<uint64_t>(end, r.end));
    }
}

std::vector<uint8_t> Cpu::code_at(uint32_t address) const { return impl_->code_at(address); }
Registers Cpu::registers() const { return impl_->registers(); }

void Cpu::load(const Registers& r) { impl_->load(r); }

void Cpu::set_eip(uint32_t eip) { impl_->set(UC_X86_REG_EIP, eip); }
uint32_t Cpu::next_garbage() { return impl_->next_garbage(); }

void Cpu::begin(uint32_t entry, uint64_t budget, uint32_t esp)
{
    auto& m = *impl_;
    m.kernel_calls.clear();
    m.lowest_esp = esp;
    m.count = 0;
    m.past_budget = false;
    m.budget = m.budget_given = budget;
    m.calls_made = 0;
    m.state = run::Going{};
    m.block = {entry, 0, 0};
    m.rerun_at.reset();
    m.segments_used = false;
    m.straddle.reset();
}

void Cpu::run(uint32_t pc)
{
    impl_->settle();
    impl_->run_blocks(pc);
}

const RunState& Cpu::state() const { return impl_->state; }
void Cpu::fault(Classified c, int signal) { impl_->fault(std::move(c), signal); }
void Cpu::resume() { impl_->state = run::Going{}; }

uint64_t Cpu::instructions() const
{
    const auto& m = *impl_;
    const auto* f = std::get_if<run::Faulted>(&m.state);
    return std::min(f ? m.count_at(f->fault.eip) : m.count, m.budget);
}

uint32_t Cpu::block_last() const { return impl_->block_last(); }
uint32_t Cpu::trap_eip() const { return impl_->trap_eip(); }
uint32_t Cpu::lowest_esp() const { return impl_->lowest_esp; }
const std::map<uint32_t, uint64_t>& Cpu::kernel_calls() const { return impl_->kernel_calls; }

void Cpu::count_each(bool on)
{
    impl_->for_debugger = on;
    impl_->hook_each(on);
}

void Cpu::settle(bool keep_selectors) { impl_->settle(keep_selectors); }

void Cpu::step(uint32_t pc)
{
    impl_->start(pc, 0, 0, 1);
    impl_->stepped = true;
}

void Cpu::slice(uint32_t pc)
{
    auto& m = *impl_;
    constexpr auto slice = std::chrono::milliseconds(50);
    m.slice_end = std::chrono::steady_clock::now() + slice;
    m.sliced = true;
    m.start(pc, return_address, 0, m.stepped ? SIZE_MAX : 0);
    m.sliced = false;
}

void Cpu::set_exits(const std::map<uint32_t, unsigned>& breakpoints, std::optional<uint32_t> except)
{
    auto& m = *impl_;
    m.breakpoints.clear();
    for (auto [address, n] : breakpoints)
        m.breakpoints.insert(address);
    m.except = except;
    m.tell_exits();
}

void Cpu::drop_code(uint64_t begin, uint64_t end) { impl_->drop_code(begin, end); }

void Cpu::set_watchpoints(const std::vector<Watchpoint>& watched) { impl_->watch(watched); }

std::optional<Watchpoint> Cpu::watch_hit() const { return impl_->hit; }

}  // namespace elfrun
