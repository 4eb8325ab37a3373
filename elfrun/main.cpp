// elfrun: loads a static i386 executable, runs it in ring 3 and answers its
// kernel calls on this machine.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "image.h"
#include "kernel.h"
#include "machine.h"

namespace {

// Exit statuses of elfrun's own, after the manner of a shell reporting a
// signal; any other status is the program's result.
enum Status {
    budget_status = 124,
    usage_status = 125,
    refused_status = 126,
    missing_status = 127,
    instruction_status = 132,  // invalid, privileged, x87/MMX/SSE
    exception_status = 134,    // other exceptions, broken calling convention
    divide_status = 136,
    memory_status = 139,
    call_status = 159,
};

const char usage[] =
    "usage: elfrun [options] IMAGE\n"
    "\n"
    "Loads the static i386 ELF executable IMAGE, maps its segments with their\n"
    "rights, enters its entry point in ring 3 as a routine is called, and answers\n"
    "its kernel calls (int 0x80, call number in EBX): 0 write to standard output,\n"
    "1 open a file read-only, 2 close, 3 read, 4 recorded and returned from,\n"
    "12 the next byte of standard input (0 once input has ended). Standard output\n"
    "carries exactly the bytes the program writes; elfrun's own words go to\n"
    "standard error.\n"
    "\n"
    "options:\n"
    "  --root DIR              open() finds files beneath DIR, which paths cannot\n"
    "                          leave (default: the current directory)\n"
    "  --ss SELECTOR           stack segment selector, a ring-3 data selector\n"
    "                          0x23, 0x2b, ... 0x1fb (default 0x23)\n"
    "  --trace                 print every kernel call, its arguments and result\n"
    "  --max-instructions N    stop a program after N instructions (default 100000000)\n"
    "  -q, --quiet             do not report the program's result\n"
    "  -h, --help              print this help\n"
    "\n"
    "exit status: the program's result (the low 8 bits of EAX when its entry\n"
    "routine returns); or 124 instruction budget used up, 125 bad usage, 126 image\n"
    "refused, 127 image not found, 132 invalid, privileged or x87/MMX/SSE\n"
    "instruction, 134 other processor exception or broken calling convention,\n"
    "136 divide error, 139 memory access fault, 159 unknown kernel call.\n";

int usage_error(const std::string& message)
{
    std::fprintf(stderr, "elfrun: %s\nTry 'elfrun --help'.\n", message.c_str());
    return usage_status;
}

bool parse_number(const char* text, unsigned long long max, unsigned long long& value)
{
    if (!*text || *text == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 0);
    return errno == 0 && *end == 0 && value <= max;
}

int status_of(elfrun::FaultKind kind)
{
    using elfrun::FaultKind;
    switch (kind) {
    case FaultKind::unmapped:
    case FaultKind::protection: return memory_status;
    case FaultKind::invalid:
    case FaultKind::privileged:
    case FaultKind::fpu: return instruction_status;
    case FaultKind::divide: return divide_status;
    case FaultKind::budget: return budget_status;
    case FaultKind::unknown_call: return call_status;
    case FaultKind::convention:
    case FaultKind::exception: return exception_status;
    }
    return exception_status;
}

}  // namespace

int main(int argc, char** argv)
{
    elfrun::KernelOptions kernel_options;
    elfrun::MachineOptions machine_options;
    bool trace = false, quiet = false;
    const char* path = nullptr;

    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage, stdout);
            return 0;
        } else if (arg == "--trace") {
            trace = true;
        } else if (arg == "-q" || arg == "--quiet") {
            quiet = true;
        } else if (arg == "--root") {
            const char* dir = value();
            if (!dir)
                return usage_error("--root needs a directory");
            kernel_options.root = dir;
        } else if (arg == "--ss") {
            const char* v = value();
            unsigned long long n;
            if (!v || !parse_number(v, 0xFFFF, n))
                return usage_error("--ss needs a selector such as 0x23");
            machine_options.ss = static_cast<uint16_t>(n);
        } else if (arg == "--max-instructions") {
            const char* v = value();
            unsigned long long n;
            if (!v || !parse_number(v, ~0ull, n) || n == 0)
                return usage_error("--max-instructions needs a positive count");
            machine_options.max_instructions = n;
        } else if (arg == "--") {
            if (i + 1 < argc)
                path = argv[++i];
            if (i + 1 < argc)
                return usage_error("one image only");
        } else if (!arg.empty() && arg[0] == '-') {
            return usage_error("unknown option " + std::string(arg));
        } else if (path) {
            return usage_error("one image only");
        } else {
            path = argv[i];
        }
    }
    if (!path)
        return usage_error("no image given");

    kernel_options.console = stdout;
    kernel_options.keyboard = stdin;
    kernel_options.trace = trace ? stderr : nullptr;
    kernel_options.record = false;

    try {
        elfrun::Image image = elfrun::Image::load(path);
        std::optional<elfrun::Kernel> kernel;
        try {
            kernel.emplace(kernel_options);
        } catch (const std::exception& e) {
            return usage_error(e.what());
        }
        std::optional<elfrun::Machine> machine;
        try {
            machine.emplace(image, *kernel, machine_options);
        } catch (const std::invalid_argument& e) {
            return usage_error(e.what());
        }
        uint32_t result = machine->call(image.header().entry);
        std::fflush(stdout);
        if (trace)
            std::fprintf(stderr, "+++ returned %u +++\n", result);
        else if (!quiet)
            std::fprintf(stderr, "elfrun: program returned %u\n", result);
        return static_cast<int>(result & 0xFF);
    } catch (const elfrun::LoadError& e) {
        std::fprintf(stderr, "elfrun: %s\n", e.what());
        return e.reason == elfrun::LoadError::Reason::missing ? missing_status : refused_status;
    } catch (const elfrun::GuestFault& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "elfrun: %s\n", e.what());
        return status_of(e.fault.kind);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "elfrun: %s\n", e.what());
        return exception_status;
    }
}
