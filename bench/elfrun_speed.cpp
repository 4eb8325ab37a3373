// elfrun's own speed on a compute loop built with the library: the same
// image run by elfrun's machine, by Unicorn with no hook at all, and by
// Unicorn with a hook on every instruction (how the machine once counted),
// rounds interleaved. Each run loads a fresh engine and is timed from the
// load to the return. The medians and their ratios to hook-free Unicorn go
// out as table lines and as JSON, which libbench takes in (without --table,
// the table goes to standard output); bench.sh runs it:
//   elfrun_speed [--rounds N] [--table FILE] [--json FILE] IMAGE
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/cli.h"
#include "bench/table.h"
#include "elfrun/image.h"
#include "elfrun/kernel.h"
#include "elfrun/machine.h"
#include "elfrun/report.h"

namespace {

using bench::fixed;
using bench::grouped;
using bench::median;
using bench::row;

// Turns a Unicorn error into an exception whose text starts with the step that failed, so no
// caller goes on with a half-built engine.
void check(uc_err err, const char* what)
{
    if (err != UC_ERR_OK)
        throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

// The image in a bare engine: its segments with their rights, a stack, and
// a return address; flat ring-0 segments, no descriptor table, no paging.
class BareEngine {
public:
    explicit BareEngine(const elfrun::Image& image)
    {
        uc_engine* uc = nullptr;
        check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc), "start the emulator");
        // From here uc_ owns the handle, so a later check that throws in this constructor still
        // closes the engine. If uc_open fails, uc_ is null and its deleter is not called.
        uc_.reset(uc);
        for (const auto& m : image.mappings()) {
            uint32_t prot = UC_PROT_NONE;
            if (m.flags & elfrun::PF_R)
                prot |= UC_PROT_READ;
            if (m.flags & elfrun::PF_W)
                prot |= UC_PROT_WRITE;
            // An executable segment is also made readable, as on 32-bit x86 pages, where there is
            // no execute-only right.
            if (m.flags & elfrun::PF_X)
                prot |= UC_PROT_READ | UC_PROT_EXEC;
            // Unicorn refuses a start or a size that is not a multiple of 4 KB, so the mappings
            // have to come in whole pages.
            check(uc_mem_map(uc, m.start, m.end - m.start, prot), "map a segment");
        }
        // Unicorn's own writes do not obey the guest's page rights, so read-only code can be
        // filled in after it is mapped. A segment without file bytes has nothing to copy.
        for (const auto& ph : image.loadable())
            if (ph.filesz)
                check(uc_mem_write(uc, ph.vaddr, image.contents(ph).data(), ph.filesz), "load a segment");
        check(uc_mem_map(uc, elfrun::stack_top - elfrun::stack_size, elfrun::stack_size,
                         UC_PROT_READ | UC_PROT_WRITE),
              "map the stack");
        check(uc_mem_map(uc, return_address, 0x1000, UC_PROT_READ | UC_PROT_EXEC), "map the return page");
        // The page needs to exist because the called routine's RET lands on it; call() passes the
        // same address to uc_emu_start as the place to stop.
        const uint8_t hlt = 0xF4;
        check(uc_mem_write(uc, return_address, &hlt, 1), "write the return address");
    }

    // Has to come before call() for the run to be counted. The hook keeps a pointer to count_, so
    // the engine object must not be moved afterwards.
    void count_every_instruction()
    {
        uc_hook hook;
        // A begin address above the end address (1, 0) is Unicorn's way to ask for the hook at
        // every address.
        check(uc_hook_add(uc_.get(), &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&on_code), &count_,
                          1, 0),
              "hook code");
    }

    // Calls entry; returns EAX.
    uint32_t call(uint32_t entry)
    {
        // Sets up what a CALL would leave: ESP points at the return address, with 256 bytes of
        // mapped stack above it. No arguments are placed there, so entry must be a routine that
        // takes none.
        uint32_t esp = elfrun::stack_top - 256;
        check(uc_mem_write(uc_.get(), esp, &return_address, 4), "push the return address");
        check(uc_reg_write(uc_.get(), UC_X86_REG_ESP, &esp), "set esp");
        // The two zeros mean no time limit and no instruction limit; a loop that does not end
        // would hang here.
        check(uc_emu_start(uc_.get(), entry, return_address, 0, 0), "run");
        uint32_t eax = 0;
        check(uc_reg_read(uc_.get(), UC_X86_REG_EAX, &eax), "read eax");
        return eax;
    }

    uint64_t count() const { return count_; }

private:
    static void on_code(uc_engine*, uint64_t, uint32_t, void* user) { ++*static_cast<uint64_t*>(user); }

    // The return page lies at kernel_base, so no segment of the image may cover that address:
    // Unicorn fails to map a range that overlaps another.
    static constexpr uint32_t return_address = elfrun::kernel_base;
    std::unique_ptr<uc_engine, decltype(&uc_close)> uc_{nullptr, &uc_close};
    uint64_t count_ = 0;
};

struct Runner {
    const char* label;
    const char* key;
    // Loads, runs and tears down one engine, and returns EAX. A runner that counts stores its
    // count through the reference; the hook-free one leaves it alone, so its entry stays 0.
    std::function<uint32_t(uint64_t& instructions)> run;
    std::vector<double> seconds;
};

int run(int argc, char** argv)
{
    std::string table_path, json_path, image_path, rounds_text = "5";
    bench::parse_options(argc, argv, {{"--table", &table_path}, {"--json", &json_path}, {"--rounds", &rounds_text}},
                         [&](const std::string& a) {
                             // A lone "-" passes as an image path. With several paths the last one
                             // is used.
                             if (a.size() > 1 && a[0] == '-')
                                 throw std::invalid_argument("unknown argument " + a);
                             image_path = a;
                         });
    // Text without a leading number makes stoi throw, which main reports like the other errors.
    const int rounds = std::stoi(rounds_text);
    if (image_path.empty() || rounds < 1)
        throw std::invalid_argument("usage: elfrun_speed [--rounds N] [--table FILE] [--json FILE] IMAGE");

    const elfrun::Image image = elfrun::Image::load(image_path);
    const uint32_t entry = image.header().entry;
    // The lambdas hold image and entry by reference, so both must outlive this array.
    Runner runners[] = {
        {"Unicorn, no hooks", "unicorn",
         [&](uint64_t&) { return BareEngine(image).call(entry); }, {}},
        {"Unicorn, a hook on every instruction", "code_hook",
         [&](uint64_t& n) {
             BareEngine e(image);
             e.count_every_instruction();
             uint32_t eax = e.call(entry);
             n = e.count();
             return eax;
         },
         {}},
        {"elfrun", "elfrun",
         [&](uint64_t& n) {
             elfrun::Kernel kernel(elfrun::KernelOptions{.record = false});
             elfrun::Machine machine(image, kernel, {.max_instructions = UINT64_MAX});
             uint32_t eax = elfrun::returned_value(machine.call(entry), image);
             n = machine.instructions();
             return eax;
         },
         {}},
    };
    // Positions in runners, and so in instructions and results as well; they have to follow the
    // order of the array above.
    constexpr size_t unicorn = 0, code_hook = 1, machine = 2;

    // Each round starts with another runner, so that none is always first.
    uint64_t instructions[3] = {};
    uint32_t results[3] = {};
    for (int r = 0; r < rounds; ++r)
        for (size_t k = 0; k < 3; ++k) {
            // Round 0 runs 0, 1, 2; round 1 runs 1, 2, 0; round 2 runs 2, 0, 1; round 3 is like
            // round 0 again.
            size_t i = (r + k) % 3;
            auto start = std::chrono::steady_clock::now();
            // The engine is local to the runner, so both its construction and its destruction fall
            // inside the measured time. Results and counts are overwritten each round; the checks
            // below see those of the last one.
            results[i] = runners[i].run(instructions[i]);
            runners[i].seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    // The times compare only if the three did the same work, so a different result or count ends
    // the program before any figure is written.
    if (results[code_hook] != results[unicorn] || results[machine] != results[unicorn])
        throw std::runtime_error("the runners disagree on the loop's result");
    if (instructions[machine] != instructions[code_hook])
        throw std::runtime_error("elfrun counted " + std::to_string(instructions[machine]) +
                                 " instructions, a hook on every instruction " +
                                 std::to_string(instructions[code_hook]));

    // The hook-free median is the divisor for the ratios: with a base of 2.0 s, a runner at 0.5 s
    // shows 0.25.
    const double base = median(runners[unicorn].seconds);
    std::string table = row("loop, instructions per run", {grouped(instructions[machine])}) +
                        row("median of " + std::to_string(rounds) + " runs", {"seconds", "/ no hooks"});
    std::ostringstream json;
    json << "{\"instructions\": " << instructions[machine]
         << ", \"rounds\": " << rounds << ", \"seconds\": {";
    for (size_t i = 0; i < 3; ++i) {
        double m = median(runners[i].seconds);
        table += row(runners[i].label, {fixed(m, 3), fixed(m / base, 2)});
        json << (i ? ", " : "") << "\"" << runners[i].key << "\": " << fixed(m, 4);
    }
    json << "}, \"ratio_to_unicorn\": {\"code_hook\": " << fixed(median(runners[code_hook].seconds) / base, 3)
         << ", \"elfrun\": " << fixed(median(runners[machine].seconds) / base, 3) << "}}\n";
    if (!json_path.empty())
        bench::write_file(json_path, json.str());
    if (!table_path.empty())
        bench::write_file(table_path, table);
    else
        std::fputs(table.c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "elfrun_speed: %s\n", e.what());
        return 1;
    }
}
