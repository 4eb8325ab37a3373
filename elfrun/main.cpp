// elfrun: loads a static i386 executable, runs it in ring 3 and answers its
// kernel calls on this machine.
//
// The command line is read and checked in full first (parse), then the
// image is loaded, and only once every check has passed are the files the
// user named for the trace and the report created; then the program runs
// (run).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <system_error>

#include "gdb_server.h"
#include "image.h"
#include "interrupt.h"
#include "kernel.h"
#include "helpers.h"
#include "machine.h"
#include "output_file.h"
#include "qemu_engine.h"
#include "report.h"
#include "run_report.h"
#include "signals.h"
#include "unicorn_engine.h"
#include "terminal.h"
#include "trace.h"

namespace {

// Exit statuses of elfrun's own, after the manner of a shell reporting a
// signal; any other status is the program's result.
enum Status {
    // The program's result can be any value from 0 to 255, so one of these may also be an ordinary
    // result; the report's ending tells the two apart.
    budget_status = 124,
    usage_status = 125,
    refused_status = 126,
    missing_status = 127,
    host_status = 128,         // the host refused what the options ask for
    // From here on each value is 128 plus a Linux signal number: 132 is SIGILL (4), 133 SIGTRAP
    // (5), 136 SIGFPE (8), 139 SIGSEGV (11), 141 SIGPIPE (13) and 159 SIGSYS (31).
    instruction_status = 132,  // invalid, privileged, x87/MMX/SSE
    trap_status = 133,         // breakpoint or debug trap
    exception_status = 134,    // other exceptions, broken calling convention
    protection_status = 135,   // general protection: selectors, rings, vectors
    divide_status = 136,
    killed_status = 137,       // killed from gdb, or gdb went away
    memory_status = 139,
    output_status = 141,       // console, trace or report output failed
    call_status = 159,
};

// The statuses, defaults and limits are written out by hand here and must follow the code when it
// changes. 122 and 123 have no name in Status: a failure of the qemu engine brings its own status
// with it. The list of --break rules is not in this text; main() prints it after it.
const char usage[] =
    "usage: elfrun [options] IMAGE\n"
    "\n"
    "Loads the static i386 ELF executable IMAGE, maps its segments with their\n"
    "rights, enters its entry point in ring 3 as a routine is called, and answers\n"
    "its kernel calls (int 0x80, call number in EBX): 0 write to standard output,\n"
    "1 open a file read-only (at most 256 open at once), 2 close, 3 read,\n"
    "4 recorded and returned from, 12 the next byte of standard input (0 once\n"
    "input has ended). Standard output carries exactly the bytes the program\n"
    "writes; elfrun's own words go to standard error, on a line of their own when\n"
    "both are the same terminal. An image has at most 256 program headers and 256\n"
    "mappings; the stack is 1 MiB below 0xC0000000, with a 1 MiB unmapped guard\n"
    "below it. Bytes of the image (symbol names) are shown escaped as C strings.\n"
    "When standard input is a terminal, the program gets each key as it is pressed,\n"
    "without echo; Ctrl-C still interrupts, and the terminal is put back as it was.\n"
    "\n"
    "options (a long option's value may also follow it after '=': --root=DIR):\n"
    "  --root DIR              open() finds files beneath DIR, which paths cannot\n"
    "                          leave (default: the current directory)\n"
    "  --ss SELECTOR           stack segment selector, a ring-3 data selector\n"
    "                          0x23, 0x2b, ... 0x1fb (default 0x23)\n"
    "  --trace                 print every kernel call, its arguments and result,\n"
    "                          then how the run ended, on standard error\n"
    "  -s N                    show at most N bytes of the data a call writes or\n"
    "                          reads in a trace line (default 32)\n"
    "  -o FILE                 write the trace to FILE instead (implies --trace)\n"
    "  --report FILE           write an account of the run to FILE as one JSON\n"
    "                          object: \"ending\" (returned, fault, budget, unknown\n"
    "                          call, output failed, interrupted, killed, internal\n"
    "                          failure), \"status\", \"result\" or \"message\", \"fault\"\n"
    "                          (kind, address, eip), \"eip\", \"signal\",\n"
    "                          \"instructions\" and \"calls\" by number\n"
    "  -e trace=CALLS          trace only these calls (implies --trace): names as\n"
    "                          the trace shows them or numbers, comma-separated,\n"
    "                          e.g. -e trace=write,open or -e trace=0,1\n"
    "  --max-instructions N    stop a program after N instructions (default 100000000),\n"
    "                          or once its kernel calls have moved 64 N bytes; from\n"
    "                          a run's 1,001st kernel call on, each call also uses\n"
    "                          up 256 instructions of it (not counted as executed);\n"
    "                          'unlimited': no budget at all\n"
    "  --stats                 after the run, print the instructions executed, the\n"
    "                          kernel calls by number, the deepest stack reached\n"
    "                          and the wall time on standard error; the stack is\n"
    "                          filled with a pattern first, and its depth is down\n"
    "                          to the lowest word changed, or to the lowest stack\n"
    "                          pointer at a kernel call if that is lower\n"
    "  -q, --quiet             print neither the program's result nor warnings;\n"
    "                          the trace, faults and errors are still printed\n"
    "  --gdb [HOST:]PORT       wait, stopped at the entry point, for gdb to connect\n"
    "                          on PORT of the IPv4 address HOST (default 127.0.0.1;\n"
    "                          port 0: any free one, as said on standard error), then\n"
    "                          run under its control ('target remote :PORT'); a HOST\n"
    "                          beyond the loopback is warned of, even with -q\n"
    "  --engine qemu|unicorn   unicorn (the default): the machine above; qemu: the\n"
    "                          reference kernel under qemu-system-i386 (TCG; found on\n"
    "                          PATH or as $ELFRUN_QEMU; the kernel as $ELFRUN_KERNEL,\n"
    "                          else in share/elfsys beside elfrun's bin). Under qemu\n"
    "                          the files beneath --root are handed over at the start\n"
    "                          (regular files only, at most 1024 and 16 MiB; others\n"
    "                          are left out with a warning), standard input too when\n"
    "                          it is not a terminal (up to its end, at most 64 MiB);\n"
    "                          --max-instructions counts as the kernel's timer does\n"
    "                          (QEMU's -icount, ending at an interrupt: approximate,\n"
    "                          no byte bound); a run is stopped after 10 s plus 1 s\n"
    "                          for each 10^7 instructions of its budget;\n"
    "                          --gdb is QEMU's own stub, the machine stopped before\n"
    "                          the kernel boots ('break *ENTRY', 'continue'), and\n"
    "                          the run has no time limit; --stats and --break are\n"
    "                          refused\n"
    "  --break RULE            break one rule of the kernel or its loader on purpose,\n"
    "                          to see how the kit's images report it (docs/kit.md);\n"
    "                          may be given more than once; the rules are below\n"
    "  -h, --help              print this help\n"
    "  --version               print elfrun's version\n"
    "\n"
    "Numbers are decimal, or hexadecimal after 0x. The files of -o and --report are\n"
    "created (or emptied) only once every option and the image have been checked,\n"
    "and neither may be the image.\n"
    "\n"
    "exit status:\n"
    "  the program's result  the low 8 bits of EAX when its entry routine returns\n"
    "  122  --engine qemu: QEMU or the reference kernel not found\n"
    "  123  --engine qemu: QEMU failed, or the run passed its time limit\n"
    "  124  instruction budget used up\n"
    "  125  usage error (bad option or value; checked before the image is opened)\n"
    "  126  image refused (malformed, over a bound)\n"
    "  127  image not found or unreadable\n"
    "  128  the host refused what an option asks for: the --gdb port is in use, or\n"
    "       may not be taken\n"
    "  130  stopped by SIGINT (Ctrl-C), reported as a fault, or before the program\n"
    "       started; SIGTERM gives 143 and SIGHUP 129\n"
    "  132  invalid, privileged or x87/MMX/SSE instruction\n"
    "  133  breakpoint or debug trap (int3, int1, the trap flag)\n"
    "  134  other processor exception, broken calling convention, or elfrun's own\n"
    "       internal failure\n"
    "  135  general protection fault: a bad or forbidden selector, a far transfer\n"
    "       or return to a ring the program may not reach, an interrupt vector the\n"
    "       kernel does not serve\n"
    "  136  divide error\n"
    "  137  under --gdb: killed from gdb, or gdb went away\n"
    "  139  memory fault: unmapped or forbidden page, the kernel's memory, a stack\n"
    "       overflow\n"
    "  141  console output failed: standard output closed, a broken pipe, a full\n"
    "       disk or an I/O error; the run stops at the failing write. Likewise\n"
    "       when the trace or the report cannot be written\n"
    "  159  unknown kernel call\n";

// Everything the command line says, checked.
struct Options {
    std::string image;
    // parse() fills in the root, the trace settings and the broken rules; run() adds the streams
    // just before the real Kernel is made.
    elfrun::KernelOptions kernel;
    elfrun::MachineOptions machine;
    bool trace = false;
    bool quiet = false;
    std::string trace_path;   // empty: standard error
    std::string report_path;  // empty: no report
    // With the unicorn engine run() listens here itself; with qemu the address is handed on in the
    // Settings.
    std::optional<elfrun::gdb::Endpoint> gdb;
    bool help = false;
    bool version = false;
    bool stats = false;
    // Having a value is what selects qemu. Its fields are copied from the other options at the end
    // of parse(), so the order of options on the command line does not matter.
    std::optional<elfrun::qemu::Settings> qemu;  // --engine qemu
};

// Not derived from std::exception, so a handler for that type does not catch it; main() catches it
// by its own type.
struct UsageError {
    std::string message;
};

using elfrun::parse_number;

std::string hex(unsigned long long v)
{
    // The longest value takes 19 characters: 0x, 16 digits and the terminator.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", v);
    return buf;
}

// Reads the whole command line; throws UsageError at the first fault in it.
Options parse(int argc, char** argv)
{
    Options o;
    bool have_image = false;
    // Remembered apart from the rules themselves, so that --break can be refused with --engine
    // qemu whichever of the two comes first.
    bool broke = false;  // a --break rule given
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // --option=value
        std::optional<std::string_view> attached;
        // Only long options are split, and at the first '=': --root=a=b gives the value a=b, while
        // the trace=write after -e is left whole. A name must follow the dashes, so --=x stays as
        // it is and is refused as unknown.
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos && eq > 2) {
            attached = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        // Takes the value after '=' or else the next argument, even one that starts with a dash:
        // --root --trace names a directory called --trace. It moves i forward, so an option may
        // call it only once.
        auto value = [&](const char* what) -> std::string_view {
            if (attached)
                return *attached;
            if (i + 1 >= argc)
                throw UsageError{std::string(arg) + " needs " + what};
            return argv[++i];
        };
        // Called by the options without a value, so that --trace=yes is an error and the value is
        // not silently ignored.
        auto flag = [&] {
            if (attached)
                throw UsageError{std::string(arg) + " takes no value"};
        };
        auto image = [&](std::string_view path) {
            if (have_image)
                throw UsageError{"one image only"};
            o.image = path;
            have_image = true;
        };
        // Returns at once: what follows is not read and a missing image is no error, but a fault
        // earlier on the line has already been thrown.
        if (arg == "-h" || arg == "--help") {
            flag();
            o.help = true;
            return o;
        } else if (arg == "--version") {
            flag();
            o.version = true;
            return o;
        } else if (arg == "--trace") {
            flag();
            o.trace = true;
        } else if (arg == "--stats") {
            flag();
            o.stats = true;
            // Filling the stack and reading it back costs time on each call, so the machine does
            // it only when the statistics will be shown.
            o.machine.measure_stack = true;
        } else if (arg == "-q" || arg == "--quiet") {
            flag();
            o.quiet = true;
        } else if (arg == "--root") {
            // Only stored here; whether the directory can be used is found out in run(), when a
            // Kernel is made from these options.
            o.kernel.root = std::string(value("a directory"));
        } else if (arg == "--ss") {
            std::string_view v = value("a selector such as 0x23");
            auto n = parse_number(v, 0xFFFFFFFF);
            if (!n)
                throw UsageError{"--ss needs a selector such as 0x23, not '" + std::string(v) + "'"};
            // Checked at full width before the cast to 16 bits, which would turn 0x10023 into the
            // valid 0x23.
            if (!elfrun::is_stack_selector(static_cast<uint32_t>(*n)))
                throw UsageError{"stack selector " + hex(*n) +
                                 " is not a ring-3 data selector (0x23, 0x2b, ... 0x1fb)"};
            o.machine.ss = static_cast<uint16_t>(*n);
        } else if (arg == "--max-instructions") {
            std::string_view v = value("a positive count or 'unlimited'");
            // No budget: the count can never be reached, and the bytes the
            // kernel calls may move are as unbounded.
            auto n = v == "unlimited" ? std::optional(~0ull) : parse_number(v, ~0ull);
            // A budget of 0 is refused along with text that is no number.
            if (!n || *n == 0)
                throw UsageError{"--max-instructions needs a positive count or 'unlimited', not '" +
                                 std::string(v) + "'"};
            o.machine.max_instructions = *n;
        } else if (arg == "-s") {
            std::string_view v = value("a byte count");
            // 0 is accepted; the upper bound is 1 MiB.
            auto n = parse_number(v, 1u << 20);
            if (!n)
                throw UsageError{"-s needs a byte count up to 1048576, not '" + std::string(v) + "'"};
            o.kernel.trace_bytes = static_cast<size_t>(*n);
        } else if (arg == "-o") {
            std::string_view v = value("a file");
            // An empty path means standard error in Options, so accepting one here would quietly
            // send the trace there.
            if (v.empty())
                throw UsageError{"-o needs a file"};
            o.trace_path = v;
            o.trace = true;
        } else if (arg == "--report") {
            std::string_view v = value("a file");
            // Refused because an empty report_path means that no report is wanted.
            if (v.empty())
                throw UsageError{"--report needs a file"};
            o.report_path = v;
        } else if (arg == "-e") {
            std::string_view v = value("trace=CALLS");
            // Starts as the whole value, so that a value without trace= is quoted in full in the
            // message; the list parser is handed the same string.
            std::string unknown(v);
            if (v.starts_with("trace="))
                o.kernel.traced = elfrun::parse_call_list(v.substr(6), unknown);
            if (!v.starts_with("trace=") || !o.kernel.traced)
                throw UsageError{"-e needs trace= and kernel calls by name (write, open, close, read, call4, "
                                 "getchar) or number, not '" + unknown + "'"};
            o.trace = true;
        } else if (arg == "--gdb") {
            std::string_view v = value("a port or HOST:PORT");
            o.gdb = elfrun::gdb::parse_endpoint(v);
            if (!o.gdb)
                throw UsageError{"--gdb needs a port (0 to 65535) or an IPv4 HOST:PORT, not '" +
                                 std::string(v) + "'"};
        } else if (arg == "--engine") {
            // The last --engine wins: unicorn after qemu drops the settings again.
            std::string_view v = value("qemu or unicorn");
            if (v == "qemu")
                o.qemu.emplace();
            else if (v == "unicorn")
                o.qemu.reset();
            else
                throw UsageError{"--engine needs qemu or unicorn, not '" + std::string(v) + "'"};
        } else if (arg == "--break") {
            std::string_view v = value("a rule");
            // Adds to the rules already given, so several --break options build up one set. The
            // kernel's set is then copied whole to the machine, which keeps the two the same.
            if (!elfrun::break_rule(o.kernel.broken, v))
                throw UsageError{"--break: no rule '" + std::string(v) + "' (elfrun --help lists them)"};
            o.machine.broken = o.kernel.broken;
            broke = true;
        } else if (arg == "--" && !attached) {
            // After -- even a word that starts with a dash is an image name, and a second one is
            // still refused. The loop uses up the arguments, so the outer loop ends too.
            for (++i; i < argc; ++i)
                image(argv[i]);
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A single dash is too short to match and is taken as an image name.
            throw UsageError{"unknown option " + std::string(arg)};
        } else {
            image(arg);
        }
    }
    if (!have_image)
        throw UsageError{"no image given"};
    // Only a verdict is sought here, before the image is opened; the files themselves are made in
    // run() once the image has been loaded.
    for (auto [option, path] : {std::pair{"-o", &o.trace_path}, std::pair{"--report", &o.report_path}})
        if (!path->empty())
            if (auto why = elfrun::output_refused(option, *path, o.image))
                throw UsageError{*why};
    // Two streams writing to one file would overwrite each other's bytes.
    if (!o.trace_path.empty() && !o.report_path.empty() && elfrun::same_output(o.trace_path, o.report_path))
        throw UsageError{"-o and --report name the same file"};
    // Combinations are judged after the loop, when the final engine is known.
    if (o.qemu && o.stats)
        throw UsageError{"--stats is not available with --engine qemu"};
    if (o.qemu && broke)
        throw UsageError{"--break is not available with --engine qemu: the reference kernel keeps every rule"};
    // The qemu engine is configured from these Settings, so a new option that it must obey needs a
    // line here as well.
    if (o.qemu) {
        o.qemu->root = o.kernel.root;
        o.qemu->ss = o.machine.ss;
        o.qemu->max_instructions = o.machine.max_instructions;
        o.qemu->trace = o.trace;
        o.qemu->trace_bytes = o.kernel.trace_bytes;
        o.qemu->quiet = o.quiet;
        if (o.gdb) {
            o.qemu->gdb = true;
            o.qemu->gdb_host = o.gdb->host;
            o.qemu->gdb_port = o.gdb->port;
        }
    }
    return o;
}

int usage_error(const std::string& message)
{
    // Returns the status, so that callers can report and leave in one statement. It prints
    // directly and not through Session::say(), as the program has not written anything yet.
    std::fprintf(stderr, "elfrun: %s\nTry 'elfrun --help'.\n", message.c_str());
    return usage_status;
}

int status_of(const elfrun::Fault& fault)
{
    using elfrun::FaultKind;
    // Has no default, so that a compiler that checks switches over enums can point out a new
    // FaultKind without a status.
    switch (fault.kind) {
    case FaultKind::unmapped:
    case FaultKind::protection: return memory_status;
    case FaultKind::invalid:
    case FaultKind::privileged:
    case FaultKind::fpu: return instruction_status;
    case FaultKind::breakpoint:
    case FaultKind::debug: return trap_status;
    case FaultKind::general_protection: return protection_status;
    case FaultKind::divide: return divide_status;
    case FaultKind::budget: return budget_status;
    case FaultKind::unknown_call: return call_status;
    case FaultKind::output: return output_status;
    case FaultKind::convention:
    case FaultKind::exception: return exception_status;
    // SIGINT (2) gives 130 and SIGTERM (15) gives 143.
    case FaultKind::interrupted: return 128 + fault.signal;  // as a shell shows a signal
    }
    // Reached only by a value that none of the cases names.
    return exception_status;
}

// The account of a run that ended otherwise than by returning: the one
// place where the machine's Fault becomes the report's data.
elfrun::RunReport account_of(const elfrun::Fault& fault)
{
    using elfrun::FaultKind;
    using Ending = elfrun::RunReport::Ending;
    elfrun::RunReport r;
    // A Fault comes out of a run, so the program counts as started.
    r.started = true;
    r.status = status_of(fault);
    r.message = fault.what;
    // The address goes into the report only if the fault is tied to a place in the program.
    if (fault.located)
        r.eip = fault.regs.eip;
    // Stays null for the kinds that have an ending of their own. The others get a name here and
    // share Ending::fault below, along with the fault's address.
    const char* kind = nullptr;
    switch (fault.kind) {
    case FaultKind::budget: r.ending = Ending::budget; break;
    case FaultKind::unknown_call: r.ending = Ending::unknown_call; break;
    case FaultKind::output: r.ending = Ending::output_failed; break;
    case FaultKind::interrupted:
        r.ending = Ending::interrupted;
        r.signal = elfrun::signals::name(fault.signal);
        break;
    case FaultKind::unmapped: kind = "unmapped"; break;
    case FaultKind::protection: kind = "protection"; break;
    case FaultKind::invalid: kind = "invalid instruction"; break;
    case FaultKind::privileged: kind = "privileged instruction"; break;
    case FaultKind::fpu: kind = "x87/MMX/SSE instruction"; break;
    case FaultKind::general_protection: kind = "general protection"; break;
    case FaultKind::breakpoint: kind = "breakpoint"; break;
    case FaultKind::debug: kind = "debug trap"; break;
    case FaultKind::divide: kind = "divide error"; break;
    case FaultKind::convention: kind = "calling convention"; break;
    case FaultKind::exception: kind = "exception"; break;
    }
    if (kind) {
        r.ending = Ending::fault;
        r.kind = kind;
        r.address = fault.address;
    }
    return r;
}

// A kernel that enters an image at the first byte of its code, as the image's
// layout promises, would start somewhere else than this entry point.
void warn_of_entry(const elfrun::Image& image)
{
    std::optional<uint32_t> first;
    // Looks for the lowest address among the executable segments that are not empty. With segments
    // at 0x08048000 and 0x08050000 and an entry at 0x08048010, the warning names 0x08048000. An
    // image without such a segment gets no warning.
    for (const auto& ph : image.loadable())
        if ((ph.flags & elfrun::PF_X) && ph.memsz && (!first || ph.vaddr < *first))
            first = ph.vaddr;
    uint32_t entry = image.header().entry;
    if (first && entry != *first)
        std::fprintf(stderr,
                     "elfrun: warning: entry point 0x%08x is not the first byte of the first "
                     "executable segment (0x%08x); a kernel that enters there would start "
                     "elsewhere\n",
                     entry, *first);
}

// Constructors and destructors that nothing will run: a global object with
// a constructor is left as its zero-filled bytes.
void warn_of_startup_code(const elfrun::Image& image)
{
    // Joins the sections into one list for a single warning, each with its name and size and
    // separated by commas.
    std::string sections;
    for (const auto& s : image.startup_sections())
        sections += (sections.empty() ? "" : ", ") + s.name + " " + std::to_string(s.size) + " bytes";
    if (!sections.empty())
        std::fprintf(stderr,
                     "elfrun: warning: constructors or destructors that nothing runs (%s); "
                     "globals with a constructor stay zero-filled: give them a constant "
                     "initialiser\n",
                     sections.c_str());
}

// A standard descriptor the caller closed is held by /dev/null, so that no
// file opened later takes its place. Standard output held read-only makes
// every write fail, as writing to a closed descriptor does.
void hold_closed_descriptors()
{
    // Indexed by descriptor. Standard error is held for writing, so elfrun's messages vanish
    // without an error when it was closed.
    const int modes[3] = {O_RDONLY, O_RDONLY, O_WRONLY};
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // open() returns the lowest free descriptor. As the loop goes upwards and fills each
            // gap, that is normally fd itself; dup2 covers the other case. If /dev/null cannot be
            // opened, the descriptor stays closed.
            int held = open("/dev/null", modes[fd]);
            if (held >= 0 && held != fd) {
                dup2(held, fd);
                close(held);
            }
        }
}

// Standard output and standard error on one terminal: what the program
// writes and what elfrun says are shown in one stream.
bool one_terminal()
{
    struct stat out{}, err{};
    // Both must be terminals before st_rdev is compared, since that number identifies a device
    // only for device files. Comparing the device also matches one terminal opened under two
    // names.
    return isatty(STDOUT_FILENO) && isatty(STDERR_FILENO) && fstat(STDOUT_FILENO, &out) == 0 &&
           fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

void print_stats(const elfrun::RunStats& stats, std::chrono::steady_clock::duration wall)
{
    uint64_t calls = 0;
    std::string by_number;
    // Builds a list such as " (0: 3, 4: 1)" for three calls of number 0 and one of number 4. A run
    // without kernel calls shows just the total 0, with no brackets.
    for (auto [number, n] : stats.kernel_calls) {
        calls += n;
        by_number += (by_number.empty() ? " (" : ", ") + std::to_string(number) + ": " + std::to_string(n);
    }
    if (!by_number.empty())
        by_number += ")";
    std::fprintf(stderr,
                 "elfrun: stats: instructions %llu\n"
                 "elfrun: stats: kernel calls %llu%s\n"
                 "elfrun: stats: deepest stack %u bytes\n"
                 "elfrun: stats: wall time %.3f s\n",
                 static_cast<unsigned long long>(stats.instructions),
                 static_cast<unsigned long long>(calls), by_number.c_str(), stats.stack_depth,
                 std::chrono::duration<double>(wall).count());
}

// What a run is made of, in the order it is built, and its account.
struct Session {
    // Members are destroyed in reverse order: the engine goes before the image and the kernel it
    // works with, and the file handles go last.
    elfrun::File trace_file;
    elfrun::File report_file;
    int trace_error = 0;  // errno of a trace line elfrun itself could not write
    // Empty until run() has checked everything. fresh_line() takes an empty one to mean that the
    // program cannot have written anything.
    std::optional<elfrun::Kernel> kernel;
    std::optional<elfrun::Image> image;
    std::unique_ptr<elfrun::Engine> engine;
    // Filled in by whichever path ends the run, and written as JSON afterwards if a report file
    // was made.
    elfrun::RunReport account;

    std::FILE* trace = nullptr;  // where the trace goes, if anywhere
    // Mutable because say() is const. Once set, no further newline is added, so the program's
    // unfinished line is ended at most once.
    mutable bool line_ended = false;

    // When the program's last byte on a terminal that standard error shares
    // did not end a line, what elfrun says next starts a line of its own. A
    // trace on standard error ends the line after each write itself.
    void fresh_line() const
    {
        if (!kernel || line_ended)
            return;
        // Set even when no newline turns out to be needed: after elfrun's first line the cursor is
        // at the start of a line.
        line_ended = true;
        if (!kernel->console_line_ended() && trace != stderr && one_terminal()) {
            // The program's bytes may still sit in the buffer of stdout; they have to reach the
            // terminal before the newline that ends them.
            std::fflush(stdout);
            std::fputc('\n', stderr);
        }
    }
    // One of elfrun's own lines (or a report of several) on standard error.
    void say(const std::string& text) const
    {
        fresh_line();
        std::fprintf(stderr, "elfrun: %s\n", text.c_str());
    }
    // How the run ended, at the end of the trace when it goes to a file of
    // its own; standard error has it already.
    void end_trace(const std::string& what)
    {
        // The file handle is empty both without a trace and when the trace goes to standard error,
        // so nothing is printed in either case.
        if (trace_file)
            trace_line(trace_file.get(), what);
    }
    void trace_line(std::FILE* trace, const std::string& what)
    {
        if (trace == stderr)
            fresh_line();
        std::fprintf(trace, "+++ %s +++\n", what.c_str());
        // The stream is buffered, so a full disk may show only at the flush. The first error is
        // kept, with EIO standing in for an errno of 0, because a trace_error of 0 means no
        // failure. The outer run() turns it into the exit status.
        if (std::fflush(trace) != 0 && trace != stderr && !trace_error)
            trace_error = errno ? errno : EIO;
    }
    // A signal that came before the program started: one line, and the
    // shell's status for it.
    int stopped_before_start(int signal)
    {
        // Works on a Session that is still empty, too, as main() uses it: without a kernel no
        // newline is added, and without a trace file end_trace() prints nothing. SIGINT gives 130.
        std::string why = std::string("interrupted by ") + elfrun::signals::name(signal) +
                          " before the program started";
        say(why);
        end_trace(why);
        account.ending = elfrun::RunReport::Ending::interrupted;
        account.signal = elfrun::signals::name(signal);
        account.message = why;
        return 128 + signal;
    }
};

// The gdb port is taken already, or may not be taken: not a fault of the
// command line, whose address was sound.
bool refused_by_host(const std::exception& e)
{
    // A std::exception carries no errno, so the end of its text is compared instead. The
    // listener's message therefore has to end with the strerror text for the port to be reported
    // as status 128 and not as a usage error.
    std::string_view what = e.what();
    return what.ends_with(std::strerror(EADDRINUSE)) || what.ends_with(std::strerror(EACCES));
}

// Loads the image and runs it; returns the exit status.
int run(Options& o, Session& s)
{
    using elfrun::interrupt_requested;
    using Ending = elfrun::RunReport::Ending;
    // Signals are caught from the start of main(), so they no longer end the process by
    // themselves. They are asked for here and again after the steps below that may take time.
    if (int signal = interrupt_requested())
        return s.stopped_before_start(signal);

    // The checks that need the host: the root, the gdb port, the image.
    try {
        // Made only so that its constructor checks the options, and gone at the end of the block.
        // The Kernel that serves the program is made later, once its streams are known.
        elfrun::Kernel probe(o.kernel);
    } catch (const std::exception& e) {
        return usage_error(e.what());
    }
    // Under gdb: the port is taken before the image is opened, and gdb is
    // told how the run ended.
    std::optional<elfrun::gdb::Listener> listener;
    // With qemu the debugger talks to QEMU's own stub, so no port is taken here.
    if (o.gdb && !o.qemu) {
        try {
            listener.emplace(*o.gdb);
        } catch (const std::exception& e) {
            std::string why = std::string("--gdb ") + e.what();
            // An address that can never work is a usage error (125); a port that is busy or
            // forbidden is the host's refusal (128).
            if (!refused_by_host(e))
                return usage_error(why);
            s.say(why);
            return host_status;
        }
        // Printed without asking for quiet, since -q must not hide that others can reach the
        // program. The host shown is the one the listener reports.
        if (!elfrun::gdb::is_loopback(listener->host()))
            std::fprintf(stderr,
                         "elfrun: warning: gdb is served beyond the loopback on %s: whoever connects controls "
                         "the program and can read every file beneath the root\n",
                         listener->host().c_str());
    }
    try {
        // Kept in the Session, so that the image outlives this function's engine run and its
        // references stay valid.
        const elfrun::Image& image = s.image.emplace(elfrun::Image::load(o.image));
        if (!o.quiet) {
            warn_of_entry(image);
            warn_of_startup_code(image);
        }
    } catch (const elfrun::LoadError& e) {
        // Asked first, so that a load which fails after a signal came is put down to the signal
        // and not to the image.
        if (int signal = interrupt_requested())
            return s.stopped_before_start(signal);
        s.say(e.what());
        return e.reason == elfrun::LoadError::Reason::missing ? missing_status : refused_status;
    }
    // Still before the output files are made, so an interrupted start does not empty files that
    // already exist.
    if (int signal = interrupt_requested())
        return s.stopped_before_start(signal);

    // Every check has passed: now the files the user named are made.
    for (auto [option, path, file] : {std::tuple{"-o", &o.trace_path, &s.trace_file},
                                      std::tuple{"--report", &o.report_path, &s.report_file}}) {
        // An empty path means the option was not given. The trace file comes first in the list, so
        // a signal during the making of the report file can still be noted in the trace.
        if (path->empty())
            continue;
        std::string error;
        *file = elfrun::make_output(option, *path, o.image, error);
        // Opening a file can wait, so a signal is looked for before a missing file is reported as
        // a usage error.
        if (int signal = interrupt_requested())
            return s.stopped_before_start(signal);
        if (!*file)
            return usage_error(error);
    }
    // Null without a trace, else the trace file if there is one, else standard error. The Session
    // needs it too, because fresh_line() adds no newline while the trace shares standard error.
    std::FILE* trace = s.trace = !o.trace ? nullptr : s.trace_file ? s.trace_file.get() : stderr;
    // The streams are filled in only now; the trial Kernel above was made without them.
    o.kernel.console = stdout;
    o.kernel.keyboard = stdin;
    o.kernel.trace = trace;
    o.kernel.record = false;
    try {
        // Lives in the Session, because fresh_line() asks it whether the program's last line was
        // ended, even after this function has returned.
        s.kernel.emplace(o.kernel);
    } catch (const std::exception& e) {
        return usage_error(e.what());
    }

    // Declared before the bridge, which is built on it and so is destroyed first. Both stand
    // outside the try block because killed() and the code after the run look at them.
    std::optional<elfrun::gdb::SocketConnection> connection;
    std::optional<elfrun::gdb::Bridge> gdb;
    // Ends a run that was cut off from outside: by a signal while elfrun waited, by gdb going away
    // or by gdb's kill. The signal is looked for first.
    auto killed = [&]() -> int {
        std::fflush(stdout);
        if (int signal = interrupt_requested()) {
            // A signal came while elfrun waited for gdb.
            char why[96];
            // An empty bridge means no client had connected yet, so the program had not started;
            // account.started below follows the same test.
            std::snprintf(why, sizeof why, "interrupted by signal %d (%s) while %s gdb", signal,
                          strsignal(signal), gdb ? "stopped in" : "waiting for");
            s.say(why);
            s.end_trace(why);
            s.account.ending = Ending::interrupted;
            s.account.started = gdb.has_value();
            s.account.signal = elfrun::signals::name(signal);
            s.account.message = why;
            return 128 + signal;
        }
        const char* why = gdb && gdb->client_gone() ? "gdb disconnected: program killed" : "killed from gdb";
        s.say(why);
        s.end_trace(why);
        s.account.ending = Ending::killed;
        s.account.started = true;
        s.account.message = why;
        return killed_status;
    };
    try {
        const elfrun::Image& image = *s.image;
        // Local to the try block, so it is destroyed before a handler below prints its message.
        elfrun::RawKeyboard keyboard(fileno(stdin));
        // Once the machine is made: a signal that came meanwhile ends the
        // run before it starts; under gdb, the client is awaited.
        bool made = false;
        // Holds the exit status if prepare() found a signal. The engine's result then says nothing
        // about the program and is passed over.
        std::optional<int> before_start;
        // Handed to the unicorn engine and given the finished machine; false means the program
        // must not be started.
        auto prepare = [&](elfrun::Machine& machine) {
            // Set first, so that an exception from here on is no longer taken for one that came
            // before the machine existed.
            made = true;
            if (int signal = interrupt_requested()) {
                before_start = s.stopped_before_start(signal);
                return false;
            }
            if (!listener)
                return true;
            // Shows the port the listener really has, which is the only way to learn it when port
            // 0 was asked for.
            std::fprintf(stderr, "elfrun: waiting for gdb on %s:%u\n", listener->host().c_str(),
                         listener->port());
            auto client = listener->accept();
            if (!client)
                return false;  // interrupted while waiting for gdb
            // The connection moves to its lasting place before the bridge is built on it. Dropping
            // the listener ends the wait for clients, as one is enough. Attaching has to come
            // before the call, because Machine::call() stops at the entry point only for a
            // debugger that is already there.
            connection.emplace(std::move(*client));
            listener.reset();
            gdb.emplace(machine, *connection);
            machine.attach(*gdb);
            return true;
        };
        // The qemu engine is given the image's path and no prepare(), as it has no Machine to
        // attach a debugger to.
        if (o.qemu)
            s.engine = std::make_unique<elfrun::qemu::QemuEngine>(*s.kernel, *o.qemu, o.image);
        else
            s.engine = std::make_unique<elfrun::UnicornEngine>(*s.kernel, prepare);
        std::optional<elfrun::RunResult> run;
        try {
            run = s.engine->run({image, o.kernel, o.machine});
        } catch (const std::exception&) {
            // With a signal pending and no machine made, the exception is taken as a result of the
            // signal. Otherwise it goes on to the handlers below.
            if (int signal = interrupt_requested(); signal && !made)
                return s.stopped_before_start(signal);
            throw;
        }
        const elfrun::RunResult& ended = *run;
        if (before_start)
            return *before_start;
        if (std::holds_alternative<elfrun::Killed>(ended))
            return killed();
        if (const elfrun::Fault* fault = elfrun::fault_of(ended)) {
            // gdb is told first, so that its session shows the end as a signal before elfrun
            // writes its own report.
            if (gdb)
                gdb->session().terminated(elfrun::gdb::signal_of(*fault));
            // Replaces the whole account, so anything to be added to it has to come afterwards.
            s.account = account_of(*fault);
            if (fault->kind == elfrun::FaultKind::output) {
                // Nothing wrong in the program: one line says what the host could not do.
                s.say(fault->what);
                s.end_trace("stopped: " + fault->what);
                return output_status;
            }
            // Puts the program's own output ahead of the report when both go to the same place.
            std::fflush(stdout);
            // Opens the image file a second time for its line information. If that fails, the
            // fault is still reported, with a null pointer in place of the lines.
            std::optional<elfrun::SourceLines> lines;
            try {
                lines.emplace(o.image);
            } catch (const std::system_error&) {
                // the report goes without its source line
            }
            std::string report = elfrun::report(*fault, image, lines ? &*lines : nullptr), what = fault->what;
            if (fault->kind == elfrun::FaultKind::budget && s.kernel->getchars_after_end()) {
                // The usual loop that waits for -1 from getchar never ends here.
                std::string hint = "; input had ended, and " + std::to_string(s.kernel->getchars_after_end()) +
                                   " getchar calls came after its end (getchar gives 0 then, not -1)";
                // Goes in at the end of the report's first line. For a report of one line, find()
                // gives npos and min() picks the size, so the hint is appended.
                report.insert(std::min(report.find('\n'), report.size()), hint);
                what += hint;
            }
            s.say(report);
            s.end_trace("stopped: " + what);
            return status_of(*fault);
        }
        // Killed and Fault have been dealt with above, so the value here is a Returned; std::get
        // would throw for anything else.
        const uint32_t result = std::get<elfrun::Returned>(ended).value;
        if (gdb)
            gdb->session().exited(static_cast<uint8_t>(result));
        std::fflush(stdout);
        s.account.ending = Ending::returned;
        s.account.started = true;
        // The report gets all 32 bits, while gdb and the exit status get the low 8: a result of
        // 300 is reported as 300 and exits with 44.
        s.account.result = result;
        // The result is shown once: as the last line of the trace, wherever that goes, or without
        // a trace as a line on standard error. Quiet drops both.
        if (trace && !o.quiet)
            s.trace_line(trace, "returned " + std::to_string(result));
        else if (!trace && !o.quiet)
            s.say("program returned " + std::to_string(result));
        return static_cast<int>(result & 0xFF);
    } catch (const elfrun::qemu::EngineError& e) {
        std::fflush(stdout);
        s.say(e.what());
        s.end_trace(e.what());
        s.account.ending = Ending::failed;
        s.account.message = e.what();
        // The engine picks its own status, which is how 122 and 123 come about.
        return e.status;
    } catch (const elfrun::LoadError& e) {
        // The reference kernel refused the image that elfrun's checks let through.
        s.say(e.what());
        // The trace gets a fixed line here, while the loader's full message goes to standard error
        // and into the account.
        s.end_trace("image not loaded");
        s.account.message = e.what();
        return e.reason == elfrun::LoadError::Reason::missing ? missing_status : refused_status;
    } catch (const std::exception& e) {
        // Has to stand last, as handlers are tried in order and this one would also take the more
        // specific exceptions. What ends here is put down to elfrun and not to the program.
        s.say(e.what());
        s.end_trace("stopped by an internal failure");
        s.account.ending = Ending::failed;
        s.account.message = e.what();
        return exception_status;
    }
}

int run(Options& o)
{
    // Taken before the image is loaded, so the wall time includes loading and any wait for gdb.
    const auto start = std::chrono::steady_clock::now();
    // Lives here and not in the inner run(), so that the engine's counts and the account can still
    // be read after each of its early returns.
    Session s;
    int status = run(o, s);
    // Empty if the run ended before an engine was made, or if the engine has no counts to give.
    const auto stats = s.engine ? s.engine->stats() : std::nullopt;
    if (o.stats && stats)
        print_stats(*stats, std::chrono::steady_clock::now() - start);
    // A run that already ended with the output status has been reported, so a second message is
    // left out. Otherwise the failure replaces even the program's own result.
    if (s.trace_error && status != output_status) {
        // The run is over, but its trace is not all there: as a console
        // write that failed.
        std::string why = "trace output failed: " + std::string(std::strerror(s.trace_error));
        s.say(why);
        s.account.ending = elfrun::RunReport::Ending::output_failed;
        s.account.message = why;
        status = output_status;
    }
    // Written for failed and interrupted runs too, as long as the file had been made by then.
    if (s.report_file) {
        // Set this late so that the JSON carries the exit status after a trace failure has changed
        // it.
        s.account.status = status;
        if (stats) {
            s.account.instructions = stats->instructions;
            s.account.calls = stats->kernel_calls;
        }
        std::string json = elfrun::to_json(s.account);
        std::FILE* f = s.report_file.get();
        // A full disk may show only when the buffer is flushed, so both calls are checked.
        if (std::fwrite(json.data(), 1, json.size(), f) != json.size() || std::fflush(f) != 0) {
            s.say("--report " + o.report_path + ": " + std::strerror(errno));
            status = output_status;
        }
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    // Before anything else, so that no signal ends elfrun without a word.
    elfrun::signals::catch_stops();
    // Has to come before any file is opened, or that file could take descriptor 0, 1 or 2 and
    // receive the program's output.
    hold_closed_descriptors();

    Options options;
    // Kept instead of being reported in the handler, so that a signal that came during parsing is
    // answered before a usage error.
    std::optional<UsageError> wrong;
    try {
        options = parse(argc, argv);
    } catch (const UsageError& e) {
        wrong = e;
    }
    if (int signal = elfrun::interrupt_requested())
        return Session().stopped_before_start(signal);
    if (wrong)
        return usage_error(wrong->message);
    // Asked for by the user, so it goes to standard output with status 0, unlike a usage error.
    if (options.help) {
        std::fputs(usage, stdout);
        std::printf("\nrules for --break:\n%s", elfrun::broken_rule_names().c_str());
        return 0;
    }
    if (options.version) {
        // ELFRUN_VERSION has to be a string literal, as it is joined to the text at compile time.
        std::puts("elfrun " ELFRUN_VERSION);
        return 0;
    }
    return run(options);
}
