// The machine's debugging face, driven by a scripted debugger: where the
// program stops and why, what the debugger may read and change, and that a
// debugged run executes exactly the instructions of an undebugged one.
#include <gtest/gtest.h>

#include <functional>

#include "support/guest.h"
#include "support/tiny_elf.h"

namespace {

using elfrun::DebugCommand;
using elfrun::DebugStop;
using elfrun::Machine;
using elfrun::StopReason;
using tiny::Bytes;
using tiny::cat;
using tiny::le32;

// The machine code below is placed at this address, so code + n in a test is the instruction n
// bytes into its program, and the expected logs show it as 08000000 + n.
const uint32_t code = tiny::code_address;
const uint32_t data = tiny::data_address;

using Step = std::function<DebugCommand(Machine&, const DebugStop&)>;

// Plays its steps one stop after another; logs each stop as
// "reason@eip eax=...", and says "interrupt" after a number of slices.
class Script : public elfrun::Debugger {
public:
    Script(Machine& m, std::vector<Step> steps, int interrupt_after = -1)
        : machine_(m), steps_(std::move(steps)), interrupt_after_(interrupt_after)
    {
    }
    // The machine calls this at each stop and does what the returned command says. The stop is
    // logged before the step runs, so a register the step changes shows its old value in the log.
    // A script that has run out of steps kills the program, which is how the cases expecting
    // "killed" with an empty or short list end.
    DebugCommand stopped(const DebugStop& stop) override
    {
        // Indexed by the value of the reason, so the order here has to be that of StopReason's
        // enumerators.
        static const char* names[] = {"entry", "breakpoint", "step", "watch", "interrupt", "fault"};
        auto r = machine_.current_registers();
        char line[64];
        std::snprintf(line, sizeof line, "%s@%08x eax=%u", names[static_cast<int>(stop.reason)], r.eip, r.eax);
        log += std::string(log.empty() ? "" : "; ") + line;
        if (stop.fault)
            log += " (" + stop.fault->what + ")";
        if (next_ >= steps_.size())
            return {DebugCommand::kill};
        return steps_[next_++](machine_, stop);
    }
    // With interrupt_after 2 the first two polls say no, and the third and those after it say yes.
    // A negative value never interrupts and leaves the polls uncounted.
    bool interrupt_requested() override { return interrupt_after_ >= 0 && polls_++ >= interrupt_after_; }

    std::string log;

private:
    Machine& machine_;
    std::vector<Step> steps_;
    size_t next_ = 0;
    int interrupt_after_;
    int polls_ = 0;
};

// The command carries no request to deliver a fault, so using this step at a fault stop runs the
// faulting instruction again unless the action is detach or kill.
Step go(DebugCommand::Action a = DebugCommand::resume)
{
    return [a](Machine&, const DebugStop&) { return DebugCommand{a}; };
}

// f runs while the program is stopped, before the command is returned, so a breakpoint or register
// it sets is in force when the program goes on.
Step then(std::function<void(Machine&)> f, DebugCommand::Action a = DebugCommand::resume)
{
    return [f, a](Machine& m, const DebugStop&) {
        f(m);
        return DebugCommand{a};
    };
}

// With insert false it removes the breakpoint instead. By default the program then resumes, so one
// entry in a script both sets the breakpoint and runs on to it.
Step breakpoint(uint32_t address, bool insert = true, DebugCommand::Action a = DebugCommand::resume)
{
    return then([=](Machine& m) { m.set_breakpoint(address, insert); }, a);
}

// A watchpoint set or removed, as the debugger asks; it is expected to be
// taken.
Step watch(uint32_t address, uint32_t length, elfrun::WatchKind kind, bool insert = true,
           DebugCommand::Action a = DebugCommand::resume)
{
    return then([=](Machine& m) { EXPECT_TRUE(m.set_watchpoint({address, length, kind}, insert)); }, a);
}

// Goes on n bytes further on.
Step skip(uint32_t n)
{
    // Gets past a faulting instruction, so n has to be that instruction's length: 5 for the store
    // in faulting, 2 for each div in divides. The fault is not delivered, and the program goes on
    // as if the instruction had been left out.
    return then([n](Machine& m) {
        auto r = m.current_registers();
        r.eip += n;
        m.set_registers(r);
    });
}

// What a run leaves to compare: the debugger's log, empty when none was attached, how the call
// ended, and the machine's instruction count.
struct Ran {
    std::string log;
    std::string end;  // "returned N", "fault: ...", "killed"
    uint64_t instructions;
};

// Builds a fresh image, kernel and machine for each run, so that breakpoints, watchpoints and
// patched memory don't carry over from one case to the next. With attach false the script is made
// but never consulted, and the program runs through without a stop.
Ran run(const Bytes& program, std::vector<Step> steps, int interrupt_after = -1, bool attach = true)
{
    elfrun::Image image = tiny::image({program, {}, {0, 0, 0, 0}});
    elfrun::Kernel kernel;
    elfrun::Machine machine(image, kernel);
    // Declared after the machine, to which it keeps a reference.
    Script script(machine, std::move(steps), interrupt_after);
    if (attach)
        machine.attach(script);
    Ran r;
    // Returns only when the program is over; the stops happen inside this call, through
    // Script::stopped.
    const elfrun::CallResult ended = machine.call(code);
    if (const auto* f = elfrun::fault_of(ended))
        r.end = "fault: " + f->what;
    else if (const auto* returned = elfrun::returned_of(ended))
        r.end = "returned " + std::to_string(returned->value);
    else
        r.end = "killed";
    r.log = script.log;
    r.instructions = machine.instructions();
    return r;
}

// mov eax, 1; add eax, 2; add eax, 3; ret
const Bytes straight = {0xB8, 1, 0, 0, 0, 0x83, 0xC0, 2, 0x83, 0xC0, 3, 0xC3};
// ecx = 3; loop: inc eax; dec ecx; jnz loop; ret   (eax counts from 0)
const Bytes loop = {0x31, 0xC0, 0xB9, 3, 0, 0, 0, 0x40, 0x49, 0x75, 0xFC, 0xC3};
// mov eax, 7; mov [0x10], eax; ret   (the store faults)
const Bytes faulting = cat({{0xB8, 7, 0, 0, 0, 0xA3}, le32(0x10), {0xC3}});
// write(msg, 3) through the kernel, then return 5
const Bytes kernel_call =
    cat({{0x53, 0xB8}, le32(data), {0xB9, 3, 0, 0, 0, 0x31, 0xDB, 0xCD, 0x80, 0xB8, 5, 0, 0, 0, 0x5B, 0xC3}});
// mov eax, 5; cmp eax, 7 (CF, AF, SF set); mov [data], eax; pushfd; pop eax;
// and eax, 0x8d5 (the arithmetic flags); mov ecx, [data]; ret: 0x91 with the
// flags as cmp left them through the store
const Bytes flags_and_store = cat({{0xB8, 5, 0, 0, 0, 0x83, 0xF8, 7, 0xA3}, le32(data),
                                   {0x9C, 0x58, 0x25, 0xD5, 0x08, 0, 0, 0x8B, 0x0D}, le32(data), {0xC3}});
// jmp $
const Bytes endless = {0xEB, 0xFE};
// xor eax, eax; back: inc eax; cmp eax, 3; je out; jmp back; out: ret
const Bytes jump_back = {0x31, 0xC0, 0x40, 0x83, 0xF8, 0x03, 0x74, 0x02, 0xEB, 0xF8, 0xC3};
// int3; int3; mov eax, 5; ret
const Bytes traps = {0xCC, 0xCC, 0xB8, 5, 0, 0, 0, 0xC3};
// xor ecx, ecx; div ecx; div ecx; mov eax, 6; ret
const Bytes divides = {0x31, 0xC9, 0xF7, 0xF1, 0xF7, 0xF1, 0xB8, 6, 0, 0, 0, 0xC3};

// Each case is a program, the steps played at its stops, and the log and ending expected. Steps
// are used up one per stop, the entry being the first: in the loop, whose inc eax lies at code + 7
// after instructions of 2 and 5 bytes, one step sets the breakpoint and three go() pass it with
// EAX 0, 1 and 2, before each increment.
TEST(Debugging, StopsWhereTheDebuggerAsks)
{
    // In log, "*" stands for an EAX value the case does not fix. Addresses are compared exactly.
    struct Case {
        const char* name;
        Bytes program;
        std::vector<Step> steps;
        std::string log, end;
        int interrupt_after = -1;
    } cases[] = {
        {"entry, then run to the end", straight, {go()}, "entry@08000000 eax=*", "returned 6"},
        {"kill at the entry", straight, {}, "entry@08000000 eax=*", "killed"},
        {"breakpoint, step, step, run on", straight,
         {breakpoint(code + 8), go(DebugCommand::step), go(DebugCommand::step), go()},
         "entry@08000000 eax=*; breakpoint@08000008 eax=3; step@0800000b eax=6", "returned 6"},
        {"step from the entry", straight, {go(DebugCommand::step), go(DebugCommand::step), go()},
         "entry@08000000 eax=*; step@08000005 eax=1; step@08000008 eax=3", "returned 6"},
        {"breakpoint at the entry is stepped over", straight, {breakpoint(code), go()},
         "entry@08000000 eax=*", "returned 6"},
        {"two breakpoints in a row", straight, {breakpoint(code + 5), breakpoint(code + 8), go()},
         "entry@08000000 eax=*; breakpoint@08000005 eax=1; breakpoint@08000008 eax=3", "returned 6"},
        {"breakpoint in a loop: every pass", loop, {breakpoint(code + 7), go(), go(), go()},
         "entry@08000000 eax=*; breakpoint@08000007 eax=0; breakpoint@08000007 eax=1; breakpoint@08000007 eax=2",
         "returned 3"},
        {"breakpoint removed after one pass", loop, {breakpoint(code + 7), breakpoint(code + 7, false)},
         "entry@08000000 eax=*; breakpoint@08000007 eax=0", "returned 3"},
        {"inserted twice, removed once: still there", loop,
         {breakpoint(code + 7), breakpoint(code + 7), breakpoint(code + 7, false), go()},
         "entry@08000000 eax=*; breakpoint@08000007 eax=0; breakpoint@08000007 eax=1; breakpoint@08000007 eax=2",
         "returned 3"},
        {"detach at a breakpoint", loop, {breakpoint(code + 7), go(DebugCommand::detach)},
         "entry@08000000 eax=*; breakpoint@08000007 eax=0", "returned 3"},
        {"registers changed at a breakpoint", straight,
         {breakpoint(code + 8), then([](Machine& m) {
              // The stop is before the last add at code + 8, so the 100 put in EAX here becomes
              // 100 + 3 = 103.
              auto r = m.current_registers();
              r.eax = 100;
              EXPECT_TRUE(m.set_registers(r));
          })},
         "entry@08000000 eax=*; breakpoint@08000008 eax=3", "returned 103"},
        {"a fault stops at the faulting instruction, then ends the run", faulting,
         {go(), [](Machine&, const DebugStop& s) {
              EXPECT_EQ(s.fault->kind, elfrun::FaultKind::unmapped);
              // The true hands the fault on to the program, which ends the run with it. Without it
              // the store would be tried again and fault again, as the next case shows.
              return DebugCommand{DebugCommand::resume, true};
          }},
         "entry@08000000 eax=*; fault@08000005 eax=7 (write to unmapped memory at 0x00000010 (4 bytes))",
         "fault: write to unmapped memory at 0x00000010 (4 bytes)"},
        {"resumed after a fault without it: faults again", faulting, {go(), go()},
         "entry@08000000 eax=*; fault@08000005 eax=7 (write to unmapped memory at 0x00000010 (4 bytes)); "
         "fault@08000005 eax=7 (write to unmapped memory at 0x00000010 (4 bytes))",
         "killed"},
        {"a fault stepped into, then jumped over", faulting,
         {go(DebugCommand::step), go(DebugCommand::step), skip(5)},
         "entry@08000000 eax=*; step@08000005 eax=7; fault@08000005 eax=7 (write to unmapped memory at "
         "0x00000010 (4 bytes))",
         "returned 7"},
        {"detach after a fault: the fault ends the run", faulting, {go(), go(DebugCommand::detach)},
         "entry@08000000 eax=*; fault@08000005 eax=7 (write to unmapped memory at 0x00000010 (4 bytes))",
         "fault: write to unmapped memory at 0x00000010 (4 bytes)"},
        {"a kernel call stepped over", kernel_call,
         {breakpoint(code + 13), go(DebugCommand::step), go()},
         "entry@08000000 eax=*; breakpoint@0800000d eax=136314880; step@0800000f eax=*", "returned 5"},
        {"an endless loop interrupted, then killed", endless, {go(), go(DebugCommand::kill)},
         "entry@08000000 eax=*; interrupt@08000000 eax=*", "killed", 2},
        {"breakpoint instructions stop past themselves", traps, {go(), go(), go()},
         "entry@08000000 eax=*; fault@08000001 eax=* (breakpoint at 0x08000000); "
         "fault@08000002 eax=* (breakpoint at 0x08000001)",
         "returned 5"},
        {"a second divide error after going on from a first is no double fault", divides,
         {go(), skip(2), skip(2)},
         "entry@08000000 eax=*; fault@08000002 eax=* (divide error at 0x08000002); "
         "fault@08000004 eax=* (divide error at 0x08000004)",
         "returned 6"},
        {"a first step into code that ran before stops there", jump_back,
         {breakpoint(code + 8), go(DebugCommand::step), go()},
         "entry@08000000 eax=*; breakpoint@08000008 eax=1; step@08000002 eax=1; breakpoint@08000008 eax=2",
         "killed"},
        {"write watchpoint: after the store, at the next instruction", flags_and_store,
         {watch(data, 4, elfrun::WatchKind::write), go()},
         "entry@08000000 eax=*; watch@0800000d eax=5", "returned 145"},
        {"read watchpoint: after the load", flags_and_store, {watch(data, 4, elfrun::WatchKind::read), go()},
         "entry@08000000 eax=*; watch@0800001a eax=145", "returned 145"},
        {"access watchpoint: the store, then the load", flags_and_store,
         {watch(data, 4, elfrun::WatchKind::access), go(), go()},
         "entry@08000000 eax=*; watch@0800000d eax=5; watch@0800001a eax=145", "returned 145"},
        {"a byte of the stored word", flags_and_store, {watch(data + 3, 1, elfrun::WatchKind::write), go()},
         "entry@08000000 eax=*; watch@0800000d eax=5", "returned 145"},
        {"other bytes: no stop, the flags intact", flags_and_store,
         {watch(data + 4, 4, elfrun::WatchKind::access), go()}, "entry@08000000 eax=*", "returned 145"},
        {"removed at its first stop", flags_and_store,
         {watch(data, 4, elfrun::WatchKind::access), watch(data, 4, elfrun::WatchKind::access, false)},
         "entry@08000000 eax=*; watch@0800000d eax=5", "returned 145"},
        {"a step over the store stops as the watchpoint", flags_and_store,
         {watch(data, 4, elfrun::WatchKind::write, true, DebugCommand::step), go(DebugCommand::step),
          go(DebugCommand::step), go()},
         "entry@08000000 eax=*; step@08000005 eax=5; step@08000008 eax=5; watch@0800000d eax=5", "returned 145"},
        {"four debug registers: a fifth is refused", flags_and_store,
         {then([](Machine& m) {
              // These four take up the debug registers, on words 0x100 and more past the one the
              // program uses, so that none of them causes a stop.
              for (uint32_t i = 0; i < 4; ++i)
                  EXPECT_TRUE(m.set_watchpoint({data + 0x100 + 4 * i, 4, elfrun::WatchKind::write}, true));
              EXPECT_FALSE(m.set_watchpoint({data, 4, elfrun::WatchKind::write}, true));
              // The refused watchpoint has left nothing behind that could be removed.
              EXPECT_FALSE(m.set_watchpoint({data, 4, elfrun::WatchKind::write}, false)) << "never set";
              // Gives one register back, which the read watchpoint on the next line then takes.
              // That one is what stops the program, after its load from data.
              EXPECT_TRUE(m.set_watchpoint({data + 0x100, 4, elfrun::WatchKind::write}, false));
              EXPECT_TRUE(m.set_watchpoint({data, 4, elfrun::WatchKind::read}, true));
          }),
          go()},
         "entry@08000000 eax=*; watch@0800001a eax=145", "returned 145"},
        {"a step after running: code translated while running steps too", endless,
         {go(), go(DebugCommand::step), go(DebugCommand::kill)},
         "entry@08000000 eax=*; interrupt@08000000 eax=*; step@08000000 eax=*", "killed", 2},
    };
    for (auto& c : cases) {
        Ran r = run(c.program, c.steps, c.interrupt_after);
        // The entry's EAX is a fresh marker value each run: values of EAX
        // the expected log does not name read as "*".
        std::string log;
        // Copies the actual log piece by piece, replacing only the EAX values. If the expected log
        // names eax=3, a 3 is kept, while an entry value it does not name becomes "*".
        size_t from = 0;
        for (size_t at; (at = r.log.find("eax=", from)) != std::string::npos;) {
            // A value ends at the space before a fault's text, at the semicolon before the next
            // stop, or at the end of the log, where find_first_of gives npos and min brings it
            // back to the size.
            size_t value = at + 4, end = std::min(r.log.find_first_of(" ;", value), r.log.size());
            std::string v = r.log.substr(value, end - value);
            log.append(r.log, from, value - from);
            log.append(c.log.find(std::string("eax=").append(v)) == std::string::npos ? "*" : v);
            from = end;
        }
        // What follows the last value, such as the text of a final fault; without this it would be
        // lost from the comparison.
        log.append(r.log, from);
        EXPECT_EQ(log, c.log) << c.name;
        EXPECT_EQ(r.end, c.end) << c.name;
    }
}

// Runs each program once without a debugger and once with, and wants the same ending and the same
// count. The short loop takes 2 + 3 * 3 + 1 = 12 instructions, so the 20 steps given for it are
// enough to step it to its end; the long one takes 2 + 3 * 5,000,000 + 1.
TEST(Debugging, CostsTheProgramNoInstructions)
{
    // nop; nop; nop; a far call through a register
    const Bytes refused = {0x90, 0x90, 0x90, 0xFF, 0xD8};
    // ecx = 5,000,000; loop: inc eax; dec ecx; jnz loop; ret
    const Bytes long_loop = {0x31, 0xC0, 0xB9, 0x40, 0x4B, 0x4C, 0x00, 0x40, 0x49, 0x75, 0xFC, 0xC3};
    // Lets the program end with its fault, as it does with no debugger attached. A plain resume
    // would meet the fault again, use up the script and end as "killed".
    const Step deliver = [](Machine&, const DebugStop&) { return DebugCommand{DebugCommand::resume, true}; };
    // The same runs with and without a debugger: breakpoints, steps and
    // stops count nothing, and the budget sees only the program's own.
    struct Case {
        const char* name;
        Bytes program;
        std::vector<Step> steps;
    } cases[] = {
        {"straight, stepped", straight, {go(DebugCommand::step), go(DebugCommand::step), go()}},
        {"loop, a breakpoint every pass", loop, {breakpoint(code + 8), go(), go(), go()}},
        {"loop, stepped throughout",
         loop,
         std::vector<Step>(20, go(DebugCommand::step))},
        {"kernel call, stepped over", kernel_call, {breakpoint(code + 13), go(DebugCommand::step), go()}},
        {"stores and loads, watched", flags_and_store, {watch(data, 4, elfrun::WatchKind::access), go(), go()}},
        {"a refused instruction, stepped onto", refused, {go(DebugCommand::step), go(DebugCommand::step), go(),
                                                            deliver}},
        {"a refused instruction, run onto", refused, {go(), deliver}},
        // Long enough for many of the slices a debugged run is cut into.
        {"a long loop", long_loop, {go()}},
        {"a jump into data", cat({{0x90, 0x90, 0xB8}, le32(data), {0xFF, 0xE0}}), {go(), deliver}},
    };
    for (auto& c : cases) {
        Ran plain = run(c.program, {}, -1, false);
        Ran debugged = run(c.program, c.steps);
        EXPECT_EQ(debugged.end, plain.end) << c.name;
        EXPECT_EQ(debugged.instructions, plain.instructions) << c.name;
        // Guards against two runs that agree because neither got anywhere. With three nops before
        // it, the refused call has to be counted itself to pass this.
        EXPECT_GT(plain.instructions, 3u) << c.name;
    }
}

TEST(Debugging, ReadsAndWritesOnlyTheProgramsMemory)
{
    elfrun::Image image = tiny::image({straight, {1, 2, 3, 4}, {5, 6, 7, 8}});
    elfrun::Kernel kernel;
    elfrun::Machine machine(image, kernel);
    uint8_t buf[8];
    struct Read {
        uint32_t address;
        // want is the number of bytes readable from the address on, up to the first that is not
        // the program's: 8 bytes at code + 0xFFC give the 4 left in the page, and a start outside
        // gives 0.
        size_t size, want;
    } reads[] = {
        {code, 4, 4},
        {tiny::rodata_address, 4, 4},
        {data, 4, 4},
        {code + 0xFFC, 8, 4},        // the page after the code is not mapped
        {0, 4, 0},
        {elfrun::kernel_base, 4, 0},  // the kernel's own page
        {0xFFFFFFFC, 8, 0},
        {elfrun::stack_top - 4, 8, 4},
    };
    for (const auto& r : reads)
        EXPECT_EQ(machine.read_program(r.address, std::span(buf, r.size)), r.want) << std::hex << r.address;
    // Read afresh, since the reads above share buf and have overwritten it.
    machine.read_program(code, std::span(buf, 4));
    EXPECT_EQ(Bytes(buf, buf + 4), Bytes(straight.begin(), straight.begin() + 4));

    // Code may be patched, even after it ran once; the kernel's page may not.
    EXPECT_EQ(guest::returned(machine.call(code), machine), 6u);
    // Replaces the add eax, 3 at code + 8 by add eax, 30, so the result goes from 1 + 2 + 3 = 6 to
    // 1 + 2 + 30 = 33. If the translation from the first run were still used, the second would
    // return 6 again.
    const uint8_t patch[] = {0x83, 0xC0, 30};
    EXPECT_TRUE(machine.write_program(code + 8, patch));
    EXPECT_EQ(guest::returned(machine.call(code), machine), 33u);
    EXPECT_FALSE(machine.write_program(elfrun::kernel_base, patch));
    EXPECT_FALSE(machine.write_program(0x1000, patch));

    auto r = machine.current_registers();
    // Each attempt starts from the valid registers and changes one selector, so that a refusal can
    // be put down to that selector alone.
    auto bad = r;
    bad.ss = 0x2b;
    EXPECT_FALSE(machine.set_registers(bad));
    bad = r;
    bad.cs = 0x08;
    EXPECT_FALSE(machine.set_registers(bad));
    // IOPL and IF stay as the processor has them.
    r.eflags = 0xFFFFFFFF;
    // Setting every bit is accepted rather than refused. Of the result, 0x3200 covers IOPL
    // (0x3000) and IF (0x200), which have to read 0, and 0x0CD5 covers the flags a program may
    // change itself: CF, PF, AF, ZF, SF, DF and OF.
    EXPECT_TRUE(machine.set_registers(r));
    EXPECT_EQ(machine.current_registers().eflags & 0x3200u, 0u);
    EXPECT_EQ(machine.current_registers().eflags & 0x0CD5u, 0x0CD5u);
}

}  // namespace
