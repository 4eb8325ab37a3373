// The library's benchmark: exact instruction counts, code sizes and stack
// depths of the built images under elfrun, and the native timing program's
// medians turned into ratios against glibc; one table on standard output
// and the same figures as JSON.
//
//   libbench [--json FILE] [--native PROGRAM] [--speed-table FILE --speed-json FILE]
//            [--commit ID] NAME=IMAGE...
//
// NAME is the compiler that built IMAGE (gcc, clang); the native program
// names its contenders the same way.
#include <capstone/capstone.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/cli.h"
#include "bench/table.h"
#include "bench/workload.h"
#include "elfrun/image.h"
#include "elfrun/kernel.h"
#include "elfrun/machine.h"
#include "elfrun/report.h"

namespace {

using bench::fixed;
using bench::grouped;
using bench::median;
using elfrun::Machine;

// ---------------------------------------------------------------------------
// Under elfrun: counts, sizes, stack depths of one image.

struct Counts {
    // Entry i belongs to bench_workload[i]; the output pairs them by index.
    std::vector<uint64_t> cases;  // the workload, through vsnprintf
    uint64_t total = 0;
    uint64_t strlen16 = 0, strlen1024 = 0, strcmp16 = 0, strcmp1024 = 0, memcmp16 = 0,
             memcmp1024 = 0;
    std::vector<std::pair<std::string, uint32_t>> routines;  // code size, by address
    std::vector<std::string> formatter_parts;
    // The formatter figure is the sum of the sizes of vsnprintf and the routines it reaches. The
    // other two are file sizes of segments and stay 0 if no segment fits.
    uint32_t formatter = 0, text = 0, rodata = 0;
    // The deepest use over the workload's cases, not the use of one particular case.
    uint32_t vsnprintf_stack = 0, printf_stack = 0;
};

// Places bytes in scratch memory, upwards, each block 16-byte aligned.
class Scratch {
public:
    explicit Scratch(Machine& m) : m_(m) {}

    uint32_t put(const std::string& bytes)
    {
        // The extra byte is for the terminating zero, which the write below includes.
        uint32_t at = reserve(static_cast<uint32_t>(bytes.size()) + 1);
        m_.write(at, std::string_view(bytes.data(), bytes.size() + 1));
        return at;
    }

    uint32_t reserve(uint32_t size)
    {
        uint32_t at = next_;
        // Rounds the end up to a multiple of 16: from an aligned address, 16 bytes move next_ by
        // 16, and 17 bytes by 32. A 16-character string therefore takes 32 with its zero.
        next_ = (next_ + size + 15) & ~15u;
        return at;
    }

private:
    Machine& m_;
    uint32_t next_ = elfrun::scratch_base;
};

// Bytes of stack that one call uses, its return address included: the
// stack is filled with a pattern, and the lowest changed byte found after.
// Two patterns, so that a stored byte equal to one of them is not missed.
template <class Call>
uint32_t stack_depth(Machine& m, Call call)
{
    // This first run is only there to learn the stack pointer at entry; the fill below needs it.
    call();
    const uint32_t esp = m.entry_registers().esp;
    // Only these 16 KB below the entry stack pointer are filled and searched, so use beyond them
    // does not show in the result.
    constexpr uint32_t span = 0x4000;
    uint32_t depth = 0;
    for (uint8_t pattern : {uint8_t{0xA5}, uint8_t{0x5A}}) {
        m.write(esp - span, std::vector<uint8_t>(span, pattern));
        call();
        // The filled range was laid out from the first run's stack pointer. If a later run entered
        // elsewhere, the distance measured from it would be wrong.
        if (m.entry_registers().esp != esp)
            throw std::runtime_error("the stack pointer at entry moved between calls");
        auto after = m.read(esp - span, span);
        // The bytes come in rising address order and the stack grows down, so the first changed
        // byte is the deepest one.
        auto lowest = std::find_if(after.begin(), after.end(), [&](uint8_t b) { return b != pattern; });
        // The 4 is the return address, which sits at esp itself, above the filled range. If the
        // lowest changed byte is at esp - 20, the depth is 24; if nothing changed, it is 4.
        depth = std::max(depth, static_cast<uint32_t>(after.end() - lowest) + 4);
    }
    return depth;
}

// The routine and every routine it reaches by direct calls and jumps.
std::set<const elfrun::Symbol*> reached_from(const elfrun::Image& image, const elfrun::Symbol& root)
{
    csh cs;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &cs) != CS_ERR_OK)
        throw std::runtime_error("capstone unavailable");
    // Closes the handle on each way out from here on, exceptions included.
    std::unique_ptr<csh, void (*)(csh*)> closer(&cs, [](csh* h) { cs_close(h); });
    // Without this Capstone leaves out the groups and operands that the loop below reads from each
    // instruction's detail.
    cs_option(cs, CS_OPT_DETAIL, CS_OPT_ON);

    // Finds the host copy of a guest address. The lower bound is tested first so that the
    // subtraction cannot wrap; an address in a segment's zero-filled tail has no file bytes and
    // gives null.
    auto code_at = [&](uint32_t address) -> const uint8_t* {
        for (const auto& ph : image.loadable())
            if (address >= ph.vaddr && address - ph.vaddr < ph.filesz)
                return image.contents(ph).data() + (address - ph.vaddr);
        return nullptr;
    };
    // Matches a function symbol (type 2, STT_FUNC in ELF) by its exact start. Jumps within a
    // routine mostly land between symbols and give null, so they add nothing.
    auto function_at = [&](uint64_t address) -> const elfrun::Symbol* {
        for (const auto& s : image.symbols())
            if (s.type == 2 && s.value == address)
                return &s;
        return nullptr;
    };

    // Both containers hold pointers into the image's own symbols, so the result is usable only
    // while the image lives.
    std::set<const elfrun::Symbol*> seen{&root};
    std::vector<const elfrun::Symbol*> todo{&root};
    while (!todo.empty()) {
        const elfrun::Symbol* f = todo.back();
        todo.pop_back();
        const uint8_t* code = code_at(f->value);
        if (!code)
            continue;
        cs_insn* insns = nullptr;
        // A count of 0 asks for as many instructions as the bytes hold; decoding ends early at one
        // that Capstone cannot decode, and what follows is not searched.
        size_t n = cs_disasm(cs, code, f->size, f->value, 0, &insns);
        for (size_t i = 0; i < n; ++i) {
            const cs_x86& x86 = insns[i].detail->x86;
            bool branch = false;
            for (uint8_t g = 0; g < insns[i].detail->groups_count; ++g)
                branch |= insns[i].detail->groups[g] == X86_GRP_CALL ||
                          insns[i].detail->groups[g] == X86_GRP_JUMP;
            // An indirect call or jump has a register or memory operand and is skipped: its target
            // is not known from the code alone.
            if (!branch || x86.op_count != 1 || x86.operands[0].type != X86_OP_IMM)
                continue;
            // Capstone has already turned the relative displacement into the absolute target
            // address.
            const elfrun::Symbol* target = function_at(static_cast<uint64_t>(x86.operands[0].imm));
            // insert() reports true only for a symbol not seen before, so recursion and mutual
            // calls do not keep the loop going.
            if (target && seen.insert(target).second)
                todo.push_back(target);
        }
        if (insns)
            cs_free(insns, n);
    }
    return seen;
}

// Produces the elfrun figures for one image on one machine: it lays out the workload first, then
// counts and measures each case, then the string routines, and reads the code sizes from the
// symbols and segments. Throws if a string routine returns a wrong value or vsnprintf is missing.
Counts measure(const std::string& path)
{
    const elfrun::Image image = elfrun::Image::load(path);
    elfrun::Kernel kernel(elfrun::KernelOptions{.record = false});
    Machine m(image, kernel, elfrun::MachineOptions{.scratch_size = 0x10000});
    Scratch scratch(m);
    Counts c;

    const uint32_t buffer = scratch.reserve(256);
    // One case as the guest sees it: format and list are guest addresses. The slots are also kept
    // on the host side, since printf takes them as direct arguments and vsnprintf through the
    // list.
    struct Placed {
        uint32_t format;
        std::vector<uint32_t> slots;
        uint32_t list;
    };
    std::vector<Placed> placed;
    for (const bench_case& w : bench_workload) {
        Placed p{scratch.put(w.format), {}, 0};
        // A slot with text becomes the guest address of a copy of that text; one without passes
        // its value as it is.
        for (unsigned i = 0; i < w.count; ++i)
            p.slots.push_back(w.slots[i].text ? scratch.put(w.slots[i].text) : w.slots[i].value);
        // 16 bytes are four slots, so a case may have at most four arguments. A longer one would
        // write past its list into the next block.
        p.list = scratch.reserve(16);
        for (size_t i = 0; i < p.slots.size(); ++i)
            m.write32(p.list + 4 * static_cast<uint32_t>(i), p.slots[i]);
        placed.push_back(std::move(p));
    }

    for (const Placed& p : placed) {
        elfrun::returned_value(m.call("vsnprintf", {buffer, 256, p.format, p.list}), m.image());
        // The count is taken before stack_depth, which runs the routine three more times on the
        // same machine.
        c.cases.push_back(m.instructions());
        c.total += m.instructions();

        c.vsnprintf_stack = std::max(c.vsnprintf_stack, stack_depth(m, [&] {
            elfrun::returned_value(m.call("vsnprintf", {buffer, 256, p.format, p.list}), m.image());
        }));
        // The format and its slots become printf's own argument words, in the order a C caller
        // would pass them.
        std::vector<uint32_t> args{p.format};
        args.insert(args.end(), p.slots.begin(), p.slots.end());
        c.printf_stack = std::max(c.printf_stack, stack_depth(m, [&] {
            elfrun::returned_value(m.call(m.address_of("printf"), args), m.image());
        }));
    }

    // Repeats the alphabet, so the text holds no zero byte and its length is exactly n; 16 gives
    // "abcdefghijklmnop".
    auto text_of = [](size_t n) {
        std::string t;
        for (size_t i = 0; i < n; ++i)
            t += static_cast<char>('a' + i % 26);
        return t;
    };
    // The comparisons get two separate copies with equal contents, so they have to go through the
    // whole length and cannot finish on equal pointers.
    const uint32_t s16 = scratch.put(text_of(16)), t16 = scratch.put(text_of(16));
    const uint32_t s1024 = scratch.put(text_of(1024)), t1024 = scratch.put(text_of(1024));
    // A count is worth reporting only if the routine did its job, so the result is checked before
    // the count is returned.
    auto count = [&](const char* routine, std::initializer_list<uint32_t> args, uint32_t want) {
        uint32_t got = elfrun::returned_value(m.call(routine, args), m.image());
        if (got != want)
            throw std::runtime_error(std::string(routine) + " returned " + std::to_string(got) +
                                     ", not " + std::to_string(want));
        return m.instructions();
    };
    c.strlen16 = count("strlen", {s16}, 16);
    c.strlen1024 = count("strlen", {s1024}, 1024);
    c.strcmp16 = count("strcmp", {s16, t16}, 0);
    c.strcmp1024 = count("strcmp", {s1024, t1024}, 0);
    c.memcmp16 = count("memcmp", {s16, t16, 16}, 0);
    c.memcmp1024 = count("memcmp", {s1024, t1024, 1024}, 0);

    for (const auto& s : image.symbols())
        if (s.type == 2)
            c.routines.emplace_back(s.name, s.size);
    const elfrun::Symbol* formatter = image.find("vsnprintf");
    if (!formatter)
        throw std::runtime_error(path + " has no symbol vsnprintf");
    // The set is ordered by pointer, which says nothing about names. The sum does not depend on
    // that order; the names are sorted below.
    for (const elfrun::Symbol* s : reached_from(image, *formatter)) {
        c.formatter += s->size;
        c.formatter_parts.push_back(s->name);
    }
    std::sort(c.formatter_parts.begin(), c.formatter_parts.end(),
              [](const std::string& a, const std::string& b) {
                  // If exactly one of the two is vsnprintf, it goes first; otherwise the names
                  // compare alphabetically. Two equal names give false, as std::sort requires.
                  return (a == "vsnprintf") != (b == "vsnprintf") ? a == "vsnprintf" : a < b;
              });
    for (const auto& ph : image.loadable()) {
        if (ph.flags & elfrun::PF_X)
            c.text = ph.filesz;
        else if (ph.flags == elfrun::PF_R && ph.vaddr > image.header().entry)
            c.rodata = ph.filesz;
    }
    return c;
}

// ---------------------------------------------------------------------------
// The native program: medians in TSC ticks per operation.

struct Native {
    double tsc_per_ns = 0;
    // case -> contender -> ticks by placement (glibc has one)
    std::map<std::string, std::map<std::string, std::vector<double>>> ticks;
};

// Closes the pipe if run_native throws while reading. On the normal path the pointer is released
// first, because the exit status is needed there.
struct PipeCloser {
    void operator()(std::FILE* f) const { pclose(f); }
};

std::string quoted(const std::string& s)
{
    std::string out = "'";
    // Inside single quotes the shell takes each character literally except the quote itself, which
    // has to close the string, be escaped, and open it again: it's becomes 'it'\''s'.
    for (char ch : s)
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

Native run_native(const std::string& program, const std::string& environment)
{
    // The environment stays unquoted in front of the program, so that the shell reads it as a
    // variable assignment for this one command.
    std::string command = environment + (environment.empty() ? "" : " ") + quoted(program);
    std::unique_ptr<std::FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
    if (!pipe)
        throw std::runtime_error("cannot run " + program);
    Native n;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get())) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        // Lines that start with another word are passed over.
        if (kind == "tsc_per_ns") {
            in >> n.tsc_per_ns;
        } else if (kind == "time") {
            std::string name, contender;
            int placement;
            double ticks;
            // A line such as "time strlen16 gcc 0 41.5" stores 41.5 ticks for gcc's placement 0 in
            // the case strlen16.
            if (!(in >> name >> contender >> placement >> ticks))
                throw std::runtime_error("malformed line from the native program: " + std::string(line));
            auto& v = n.ticks[name][contender];
            // The list grows to fit the placement, so lines may come in any order. If placement 2
            // comes first, 0 and 1 hold zero until their own lines arrive.
            if (static_cast<int>(v.size()) <= placement)
                v.resize(placement + 1);
            v[placement] = ticks;
        }
    }
    // release() keeps PipeCloser from closing the stream a second time. The status is checked only
    // after the output has been read to its end, and a failure discards the figures.
    int status = pclose(pipe.release());
    if (status != 0)
        throw std::runtime_error(program + " failed (" + environment + ")");
    return n;
}

// Ours against glibc: the ratio at each placement, its median and range.
struct Ratio {
    // All zero, with an empty list, when the case or one of the two contenders was not timed; the
    // table then shows zeros.
    double median = 0, low = 0, high = 0;
    std::vector<double> each;
};

Ratio ratio(const Native& n, const std::string& name, const std::string& ours, const std::string& theirs)
{
    Ratio r;
    auto it = n.ticks.find(name);
    if (it == n.ticks.end() || !it->second.count(ours) || !it->second.count(theirs))
        return r;
    // All placements of ours are divided by the same median of theirs. Ours at 30, 20 and 24
    // against 10 give 3, 2 and 2.4: median 2.4, range 2 to 3.
    double base = median(it->second.at(theirs));
    for (double t : it->second.at(ours))
        r.each.push_back(t / base);
    r.median = median(r.each);
    r.low = *std::min_element(r.each.begin(), r.each.end());
    r.high = *std::max_element(r.each.begin(), r.each.end());
    return r;
}

// ---------------------------------------------------------------------------
// Output.

std::string json_string(const std::string& s)
{
    std::string out = "\"";
    // Read as unsigned so that bytes from 0x80 up are not taken for negative values below 0x20;
    // they go out unchanged.
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\')
            out += {'\\', static_cast<char>(ch)};
        else if (ch < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", ch);
            out += esc;
        } else
            out += static_cast<char>(ch);
    }
    return out + "\"";
}

// The name serves as the column head and as the key for the native figures, so it has to equal the
// contender name that the native program prints.
struct Build {
    std::string name, image;
    Counts counts;
};

// The timed cases, with the glibc variant each is judged against.
struct Timed {
    // The name has to match a case name printed by the native program; the label is only for the
    // table.
    const char* name;
    const char* label;
};
const Timed timed[] = {
    {"workload", "16 cases"},
    {"case0", "plain text (50 chars)"},
    {"strlen16", "strlen, 16 bytes"},
    {"strlen1024", "strlen, 1,024 bytes"},
    {"strcmp16", "strcmp, 16 bytes"},
    {"strcmp1024", "strcmp, 1,024 bytes"},
    {"memcmp16", "memcmp, 16 bytes"},
    {"memcmp1024", "memcmp, 1,024 bytes"},
};

int run(int argc, char** argv)
{
    std::string json_path, native_program, speed_table, speed_json, commit;
    std::vector<Build> builds;
    bench::parse_options(argc, argv,
                         {{"--json", &json_path},
                          {"--native", &native_program},
                          {"--speed-table", &speed_table},
                          {"--speed-json", &speed_json},
                          {"--commit", &commit}},
                         [&](const std::string& a) {
                             // Splits at the first '=', so the path may contain more of them:
                             // "gcc=out/a=b" names the image "out/a=b". The test for '-' keeps a
                             // mistyped "--option=value" from being taken for a build.
                             auto eq = a.find('=');
                             if (eq == std::string::npos || a[0] == '-')
                                 throw std::invalid_argument("unknown argument " + a);
                             builds.push_back({a.substr(0, eq), a.substr(eq + 1), {}});
                         });
    if (builds.empty())
        throw std::invalid_argument("no NAME=IMAGE given");

    // Everything is measured before the table is printed, so a failure in an image or in the
    // native program leaves no partial table.
    for (Build& b : builds)
        b.counts = measure(b.image);

    // Either both are filled or neither is. glibc picks its string routines at program start from
    // the CPU features it is allowed to see, so the run without SSE has to be a separate process.
    std::optional<Native> plain, nosse;
    if (!native_program.empty()) {
        plain = run_native(native_program, "");
        nosse = run_native(native_program,
                           "GLIBC_TUNABLES=glibc.cpu.hwcaps=-SSE2,-SSSE3,-SSE4_1,-SSE4_2,-AVX,-AVX2");
    }

    // The table.
    std::ostringstream t;
    auto row = [&](const std::string& label, const std::vector<std::string>& cells) {
        t << bench::row(label, cells);
    };
    // Applies one figure to each build in turn, so the cells line up with the heads in names.
    auto per_build = [&](auto figure) {
        std::vector<std::string> cells;
        for (const Build& b : builds)
            cells.push_back(figure(b.counts));
        return cells;
    };
    std::vector<std::string> names;
    for (const Build& b : builds)
        names.push_back(b.name);

    t << "elfsys benchmark" << (commit.empty() ? "" : " at " + commit) << "\n\n";
    t << "Instructions under elfrun (vsnprintf into 256 bytes)\n";
    // The row without a label holds the column heads.
    row("", names);
    // cases has one entry per element of bench_workload, so BENCH_CASES must not exceed that
    // number.
    for (size_t i = 0; i < BENCH_CASES; ++i)
        row(bench_workload[i].label, per_build([&](const Counts& c) { return grouped(c.cases[i]); }));
    row("16 cases, total", per_build([](const Counts& c) { return grouped(c.total); }));
    row("strlen, 16 / 1,024 bytes", per_build([](const Counts& c) {
            return grouped(c.strlen16) + " / " + grouped(c.strlen1024);
        }));
    row("strcmp equal, 16 / 1,024 bytes", per_build([](const Counts& c) {
            return grouped(c.strcmp16) + " / " + grouped(c.strcmp1024);
        }));
    row("memcmp equal, 16 / 1,024 bytes", per_build([](const Counts& c) {
            return grouped(c.memcmp16) + " / " + grouped(c.memcmp1024);
        }));

    t << "\nCode and stack (bytes)\n";
    row("", names);
    // The label lists the first build's routines only, while the sizes in the row are each build's
    // own. Another compiler may have split the formatter differently.
    std::string parts;
    for (const auto& p : builds.front().counts.formatter_parts)
        parts += (parts.empty() ? "" : ", ") + p;
    row("formatter (" + parts + ")", per_build([](const Counts& c) { return grouped(c.formatter); }));
    row("image text / rodata", per_build([](const Counts& c) {
            return grouped(c.text) + " / " + grouped(c.rodata);
        }));
    row("stack: vsnprintf / printf path", per_build([](const Counts& c) {
            return std::to_string(c.vsnprintf_stack) + " / " + std::to_string(c.printf_stack);
        }));
    // The first build decides which routines get a row and in what order. One that another build
    // lacks shows "-" there, and one found only in another build gets no row.
    std::vector<std::string> routine_names;
    for (const auto& [name, size] : builds.front().counts.routines)
        routine_names.push_back(name);
    for (const auto& name : routine_names)
        row(name, per_build([&](const Counts& c) {
                for (const auto& [n, size] : c.routines)
                    if (n == name)
                        return std::to_string(size);
                return std::string("-");
            }));

    if (plain && nosse) {
        t << "\nNative time, ours / glibc (median of the code placements, their range in brackets)\n";
        std::vector<std::string> heads;
        // Two heads per build; the cells below have to be added in the same order, builds outside
        // and the two runs inside.
        for (const auto& n : names) {
            heads.push_back(n + " / glibc");
            heads.push_back(n + " / no-SSE");
        }
        row("", heads);
        for (const Timed& tc : timed) {
            std::vector<std::string> cells;
            for (const auto& n : names)
                for (const Native* run : {&*plain, &*nosse}) {
                    Ratio r = ratio(*run, tc.name, n, "glibc");
                    cells.push_back(fixed(r.median) + " (" + fixed(r.low) + "-" + fixed(r.high) + ")");
                }
            row(tc.label, cells);
        }
        if (builds.size() == 2) {
            // The second build is set against the first, so the order on the command line decides
            // which way the ratio reads: gcc=... clang=... gives clang / gcc.
            Ratio r = ratio(*plain, "case" + std::to_string(BENCH_INT_MIN), builds[1].name, builds[0].name);
            t << "\n";
            row(builds[1].name + " / " + builds[0].name + ", %d of -2147483648",
                {fixed(r.median) + " (" + fixed(r.low) + "-" + fixed(r.high) + ")"});
        }
    } else {
        t << "\nNative time: not measured (no native program given)\n";
    }

    t << "\nelfrun against hook-free Unicorn\n";
    // The finished lines that elfrun_speed wrote with --table are copied in as they are.
    if (!speed_table.empty())
        t << bench::read_file(speed_table);
    else
        t << "  not measured (this build has no speed program)\n";
    // The table goes out before the JSON file is written, so it is still shown if that write
    // fails.
    std::fputs(t.str().c_str(), stdout);

    if (json_path.empty())
        return 0;
    std::ostringstream j;
    j << "{\n  \"commit\": " << json_string(commit) << ",\n  \"builds\": {";
    for (size_t bi = 0; bi < builds.size(); ++bi) {
        const Build& b = builds[bi];
        const Counts& c = b.counts;
        // As in the loops below, the separator goes before each element but the first, so no
        // trailing comma is left.
        j << (bi ? "," : "") << "\n    " << json_string(b.name) << ": {\n";
        j << "      \"image\": " << json_string(b.image) << ",\n";
        j << "      \"instructions\": {\n        \"cases\": {";
        // The labels become the object's keys, so two cases with the same label would clash here.
        for (size_t i = 0; i < BENCH_CASES; ++i)
            j << (i ? ", " : "") << "\n          " << json_string(bench_workload[i].label) << ": "
              << c.cases[i];
        // ss_line repeats the count of the case at BENCH_SS under a fixed name, so a reader need
        // not know that case's label.
        j << "\n        },\n        \"total\": " << c.total << ", \"ss_line\": " << c.cases[BENCH_SS]
          << ",\n        \"strlen16\": " << c.strlen16 << ", \"strlen1024\": " << c.strlen1024
          << ", \"strcmp16\": " << c.strcmp16 << ", \"strcmp1024\": " << c.strcmp1024
          << ", \"memcmp16\": " << c.memcmp16 << ", \"memcmp1024\": " << c.memcmp1024 << "\n      },\n";
        j << "      \"bytes\": {\n        \"formatter\": " << c.formatter << ", \"text\": " << c.text
          << ", \"rodata\": " << c.rodata << ", \"vsnprintf_stack\": " << c.vsnprintf_stack
          << ", \"printf_stack\": " << c.printf_stack << ",\n        \"routines\": {";
        for (size_t i = 0; i < c.routines.size(); ++i)
            j << (i ? ", " : "") << json_string(c.routines[i].first) << ": " << c.routines[i].second;
        j << "}\n      }";
        if (plain && nosse) {
            j << ",\n      \"native_ratio\": {";
            bool first = true;
            for (const auto& [label, run] : {std::pair{"glibc", &*plain}, std::pair{"glibc_nosse", &*nosse}}) {
                j << (first ? "" : ",") << "\n        \"" << label << "\": {";
                first = false;
                bool first_case = true;
                // Goes over the cases that the native program reported, not just those in the
                // timed list, so the JSON can hold more cases than the table.
                for (const auto& [name, by] : run->ticks) {
                    if (!by.count(b.name))
                        continue;
                    Ratio r = ratio(*run, name, b.name, "glibc");
                    j << (first_case ? "" : ",") << "\n          " << json_string(name)
                      << ": {\"median\": " << fixed(r.median, 3) << ", \"placements\": [";
                    first_case = false;
                    for (size_t i = 0; i < r.each.size(); ++i)
                        j << (i ? ", " : "") << fixed(r.each[i], 3);
                    j << "]}";
                }
                j << "\n        }";
            }
            j << "\n      }";
        }
        j << "\n    }";
    }
    j << "\n  }";
    // The measured ticks behind the ratios, glibc's included, so that other ratios can be worked
    // out from the file.
    if (plain && nosse) {
        j << ",\n  \"native_ticks\": {";
        bool first = true;
        for (const auto& [label, run] : {std::pair{"glibc", &*plain}, std::pair{"glibc_nosse", &*nosse}}) {
            j << (first ? "" : ",") << "\n    \"" << label << "\": {\"tsc_per_ns\": "
              << fixed(run->tsc_per_ns, 3);
            first = false;
            for (const auto& [name, by] : run->ticks) {
                // tsc_per_ns is already in the object, so the comma comes before each case, the
                // first one included.
                j << ",\n      " << json_string(name) << ": {";
                bool first_contender = true;
                for (const auto& [contender, v] : by) {
                    j << (first_contender ? "" : ", ") << json_string(contender) << ": [";
                    first_contender = false;
                    for (size_t i = 0; i < v.size(); ++i)
                        j << (i ? ", " : "") << fixed(v[i], 1);
                    j << "]";
                }
                j << "}";
            }
            j << "\n    }";
        }
        j << "\n  }";
        if (builds.size() == 2) {
            Ratio r = ratio(*plain, "case" + std::to_string(BENCH_INT_MIN), builds[1].name, builds[0].name);
            // The builds' names become part of the key, giving for example
            // ten_digits_clang_over_gcc; they are not escaped here.
            j << ",\n  \"ten_digits_" << builds[1].name << "_over_" << builds[0].name
              << "\": " << fixed(r.median, 3);
        }
    }
    j << ",\n  \"elfrun_speed\": ";
    // The speed program's JSON is embedded as a value without being parsed, so the file must hold
    // exactly one valid JSON value. Its trailing newline is dropped to keep the layout; without a
    // file the value is null.
    if (!speed_json.empty()) {
        std::string s = bench::read_file(speed_json);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        j << s;
    } else {
        j << "null";
    }
    j << "\n}\n";
    bench::write_file(json_path, j.str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "libbench: %s\nusage: libbench [--json FILE] [--native PROGRAM] "
                             "[--speed-table FILE --speed-json FILE] [--commit ID] NAME=IMAGE...\n",
                     e.what());
        // invalid_argument is itself a std::exception, so its handler has to stand first. It
        // covers the command line errors, which print the usage and exit with 2; other failures
        // exit with 1.
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libbench: %s\n", e.what());
        return 1;
    }
}
