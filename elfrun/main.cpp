// elfrun: loads a static i386 executable, runs it in ring 3 and answers its
// kernel calls on this machine.
//
// The command line is read and checked in full first (parse), and only then
// is the image opened and run (run).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gdb_server.h"
#include "image.h"
#include "interrupt.h"
#include "kernel.h"
#include "machine.h"
#include "terminal.h"

namespace {

// Exit statuses of elfrun's own, after the manner of a shell reporting a
// signal; any other status is the program's result.
enum Status {
    budget_status = 124,
    usage_status = 125,
    refused_status = 126,
    missing_status = 127,
    instruction_status = 132,  // invalid, privileged, x87/MMX/SSE
    trap_status = 133,         // breakpoint or debug trap
    exception_status = 134,    // other exceptions, broken calling convention
    protection_status = 135,   // general protection: selectors, rings, vectors
    divide_status = 136,
    killed_status = 137,       // killed from gdb, or gdb went away
    memory_status = 139,
    output_status = 141,       // console output failed
    call_status = 159,
};

const char usage[] =
    "usage: elfrun [options] IMAGE\n"
    "\n"
    "Loads the static i386 ELF executable IMAGE, maps its segments with their\n"
    "rights, enters its entry point in ring 3 as a routine is called, and answers\n"
    "its kernel calls (int 0x80, call number in EBX): 0 write to standard output,\n"
    "1 open a file read-only (at most 256 open at once), 2 close, 3 read,\n"
    "4 recorded and returned from, 12 the next byte of standard input (0 once\n"
    "input has ended). Standard output carries exactly the bytes the program\n"
    "writes; elfrun's own words go to standard error. An image has at most 256\n"
    "program headers and 256 mappings; the stack is 1 MiB below 0xC0000000, with\n"
    "a 1 MiB unmapped guard below it.\n"
    "When standard input is a terminal, the program gets each key as it is pressed,\n"
    "without echo; Ctrl-C still interrupts, and the terminal is put back as it was.\n"
    "\n"
    "options:\n"
    "  --root DIR              open() finds files beneath DIR, which paths cannot\n"
    "                          leave (default: the current directory)\n"
    "  --ss SELECTOR           stack segment selector, a ring-3 data selector\n"
    "                          0x23, 0x2b, ... 0x1fb (default 0x23)\n"
    "  --trace                 print every kernel call, its arguments and result,\n"
    "                          then how the run ended, on standard error\n"
    "  -s N                    show at most N bytes of the data a call writes or\n"
    "                          reads in a trace line (default 32)\n"
    "  -o FILE                 write the trace to FILE instead (implies --trace)\n"
    "  --max-instructions N    stop a program after N instructions (default 100000000),\n"
    "                          or once its kernel calls have moved 64 N bytes\n"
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
    "                          run under its control ('target remote :PORT')\n"
    "  --break RULE            break one rule of the kernel or its loader on purpose,\n"
    "                          to see how the kit's images report it (docs/kit.md);\n"
    "                          may be given more than once; the rules are below\n"
    "  -h, --help              print this help\n"
    "\n"
    "Numbers are decimal, or hexadecimal after 0x.\n"
    "\n"
    "exit status:\n"
    "  the program's result  the low 8 bits of EAX when its entry routine returns\n"
    "  124  instruction budget used up\n"
    "  125  usage error (bad option or value; checked before the image is opened)\n"
    "  126  image refused (malformed, over a bound)\n"
    "  127  image not found or unreadable\n"
    "  130  stopped by SIGINT (Ctrl-C), reported as a fault; SIGTERM gives 143 and\n"
    "       SIGHUP 129\n"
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
    "       disk or an I/O error; the run stops at the failing write\n"
    "  159  unknown kernel call\n";

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Everything the command line says, checked.
struct Options {
    std::string image;
    elfrun::KernelOptions kernel;
    elfrun::MachineOptions machine;
    bool trace = false;
    bool quiet = false;
    std::string trace_path;  // empty: standard error
    std::optional<elfrun::gdb::Endpoint> gdb;
    bool help = false;
    bool stats = false;
};

struct UsageError {
    std::string message;
};

// A decimal number, or a hexadecimal one after 0x; never octal, so that a
// leading zero changes nothing.
std::optional<unsigned long long> parse_number(std::string_view text, unsigned long long max)
{
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return std::nullopt;
    unsigned long long value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        if (value > (max - digit) / base)
            return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

std::string hex(unsigned long long v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", v);
    return buf;
}

// Reads the whole command line; throws UsageError at the first fault in it.
Options parse(int argc, char** argv)
{
    Options o;
    bool have_image = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&](const char* what) -> std::string_view {
            if (i + 1 >= argc)
                throw UsageError{std::string(arg) + " needs " + what};
            return argv[++i];
        };
        auto image = [&](std::string_view path) {
            if (have_image)
                throw UsageError{"one image only"};
            o.image = path;
            have_image = true;
        };
        if (arg == "-h" || arg == "--help") {
            o.help = true;
            return o;
        } else if (arg == "--trace") {
            o.trace = true;
        } else if (arg == "--stats") {
            o.stats = true;
            o.machine.measure_stack = true;
        } else if (arg == "-q" || arg == "--quiet") {
            o.quiet = true;
        } else if (arg == "--root") {
            o.kernel.root = std::string(value("a directory"));
        } else if (arg == "--ss") {
            std::string_view v = value("a selector such as 0x23");
            auto n = parse_number(v, 0xFFFFFFFF);
            if (!n)
                throw UsageError{"--ss needs a selector such as 0x23, not '" + std::string(v) + "'"};
            if (!elfrun::is_stack_selector(static_cast<uint32_t>(*n)))
                throw UsageError{"stack selector " + hex(*n) +
                                 " is not a ring-3 data selector (0x23, 0x2b, ... 0x1fb)"};
            o.machine.ss = static_cast<uint16_t>(*n);
        } else if (arg == "--max-instructions") {
            std::string_view v = value("a positive count");
            auto n = parse_number(v, ~0ull);
            if (!n || *n == 0)
                throw UsageError{"--max-instructions needs a positive count, not '" +
                                 std::string(v) + "'"};
            o.machine.max_instructions = *n;
        } else if (arg == "-s") {
            std::string_view v = value("a byte count");
            auto n = parse_number(v, 1u << 20);
            if (!n)
                throw UsageError{"-s needs a byte count up to 1048576, not '" + std::string(v) + "'"};
            o.kernel.trace_bytes = static_cast<size_t>(*n);
        } else if (arg == "-o") {
            std::string_view v = value("a file");
            if (v.empty())
                throw UsageError{"-o needs a file"};
            o.trace_path = v;
            o.trace = true;
        } else if (arg == "--gdb") {
            std::string_view v = value("a port or HOST:PORT");
            o.gdb = elfrun::gdb::parse_endpoint(v);
            if (!o.gdb)
                throw UsageError{"--gdb needs a port (0 to 65535) or an IPv4 HOST:PORT, not '" +
                                 std::string(v) + "'"};
        } else if (arg == "--break") {
            std::string_view v = value("a rule");
            if (!elfrun::break_rule(o.kernel.broken, v))
                throw UsageError{"--break: no rule '" + std::string(v) + "' (elfrun --help lists them)"};
            o.machine.broken = o.kernel.broken;
        } else if (arg == "--") {
            for (++i; i < argc; ++i)
                image(argv[i]);
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError{"unknown option " + std::string(arg)};
        } else {
            image(arg);
        }
    }
    if (!have_image)
        throw UsageError{"no image given"};
    return o;
}

int usage_error(const std::string& message)
{
    std::fprintf(stderr, "elfrun: %s\nTry 'elfrun --help'.\n", message.c_str());
    return usage_status;
}

int status_of(const elfrun::Fault& fault)
{
    using elfrun::FaultKind;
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
    case FaultKind::interrupted: return 128 + fault.signal;  // as a shell shows a signal
    }
    return exception_status;
}

// A kernel that enters an image at the first byte of its code, as the image's
// layout promises, would start somewhere else than this entry point.
void warn_of_entry(const elfrun::Image& image)
{
    std::optional<uint32_t> first;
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

// A standard descriptor the caller closed is held by /dev/null, so that no
// file opened later takes its place. Standard output held read-only makes
// every write fail, as writing to a closed descriptor does.
void hold_closed_descriptors()
{
    const int modes[3] = {O_RDONLY, O_RDONLY, O_WRONLY};
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            int held = open("/dev/null", modes[fd]);
            if (held >= 0 && held != fd) {
                dup2(held, fd);
                close(held);
            }
        }
}


// SIGINT, SIGTERM and SIGHUP stop the run where the program is, and it is
// reported as a fault would be. A second one, should the run not have
// stopped yet, ends elfrun by the signal itself. One that elfrun was started
// ignoring (nohup, a shell's background job) stays ignored.
void on_stop_signal(int signal)
{
    int error = errno;
    if (!elfrun::request_interrupt(signal)) {
        elfrun::restore_keyboard();
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(signal, &dfl, nullptr);
        raise(signal);
    }
    errno = error;
}

void catch_stop_signals()
{
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    action.sa_flags = 0;  // no SA_RESTART: a console write that blocks gives up too
    sigemptyset(&action.sa_mask);
    for (int signal : elfrun::stop_signals)
        sigaddset(&action.sa_mask, signal);
    for (int signal : elfrun::stop_signals) {
        struct sigaction before{};
        if (sigaction(signal, nullptr, &before) == 0 && !(before.sa_flags & SA_SIGINFO) &&
            before.sa_handler == SIG_IGN)
            continue;
        sigaction(signal, &action, nullptr);
    }
}

void print_stats(const elfrun::Machine& machine, std::chrono::steady_clock::duration wall)
{
    uint64_t calls = 0;
    std::string by_number;
    for (auto [number, n] : machine.kernel_calls()) {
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
                 static_cast<unsigned long long>(machine.instructions()),
                 static_cast<unsigned long long>(calls), by_number.c_str(), machine.stack_depth(),
                 std::chrono::duration<double>(wall).count());
}

// What a run is made of, in the order it is built.
struct Session {
    std::optional<elfrun::Kernel> kernel;
    std::optional<elfrun::Image> image;
    std::optional<elfrun::Machine> machine;
};

// Loads the image and runs it; returns the exit status.
int run(Options& o, Session& session)
{
    File trace_file;
    if (!o.trace_path.empty()) {
        trace_file.reset(std::fopen(o.trace_path.c_str(), "w"));
        if (!trace_file)
            return usage_error("-o " + o.trace_path + ": " + std::strerror(errno));
    }
    std::FILE* trace = !o.trace ? nullptr : trace_file ? trace_file.get() : stderr;

    o.kernel.console = stdout;
    o.kernel.keyboard = stdin;
    o.kernel.trace = trace;
    o.kernel.record = false;
    auto& kernel = session.kernel;
    try {
        kernel.emplace(o.kernel);
    } catch (const std::exception& e) {
        return usage_error(e.what());
    }

    // How the run ended, at the end of the trace when it goes to a file of
    // its own; standard error has it already.
    auto end_trace = [&](const char* what) {
        if (trace_file) {
            std::fprintf(trace_file.get(), "+++ %s +++\n", what);
            std::fflush(trace_file.get());
        }
    };
    // Under gdb: the port is taken before the image is opened, and gdb is
    // told how the run ended.
    std::optional<elfrun::gdb::Listener> listener;
    if (o.gdb) {
        try {
            listener.emplace(*o.gdb);
        } catch (const std::exception& e) {
            return usage_error(std::string("--gdb ") + e.what());
        }
    }
    std::optional<elfrun::gdb::SocketConnection> connection;
    std::optional<elfrun::gdb::Bridge> gdb;
    try {
        const elfrun::Image& image = session.image.emplace(elfrun::Image::load(o.image));
        if (!o.quiet)
            warn_of_entry(image);
        elfrun::RawKeyboard keyboard(fileno(stdin));
        elfrun::Machine& machine = session.machine.emplace(image, *kernel, o.machine);
        if (listener) {
            std::fprintf(stderr, "elfrun: waiting for gdb on %s:%u\n", listener->host().c_str(),
                         listener->port());
            auto client = listener->accept();
            if (!client)
                throw elfrun::ProgramKilled("interrupted while waiting for gdb");
            connection.emplace(std::move(*client));
            listener.reset();
            gdb.emplace(machine, *connection);
            machine.attach(*gdb);
        }
        uint32_t result = machine.call(image.header().entry);
        if (gdb)
            gdb->session().exited(static_cast<uint8_t>(result));
        std::fflush(stdout);
        if (trace && !o.quiet)
            std::fprintf(trace, "+++ returned %u +++\n", result);
        else if (!trace && !o.quiet)
            std::fprintf(stderr, "elfrun: program returned %u\n", result);
        return static_cast<int>(result & 0xFF);
    } catch (const elfrun::LoadError& e) {
        std::fprintf(stderr, "elfrun: %s\n", e.what());
        end_trace("image not loaded");
        return e.reason == elfrun::LoadError::Reason::missing ? missing_status : refused_status;
    } catch (const elfrun::ProgramKilled&) {
        std::fflush(stdout);
        if (int signal = elfrun::interrupt_requested()) {
            // A signal came while elfrun waited for gdb.
            char why[96];
            std::snprintf(why, sizeof why, "interrupted by signal %d (%s) while %s gdb", signal,
                          strsignal(signal), gdb ? "stopped in" : "waiting for");
            std::fprintf(stderr, "elfrun: %s\n", why);
            end_trace(why);
            return 128 + signal;
        }
        const char* why = gdb && gdb->client_gone() ? "gdb disconnected: program killed" : "killed from gdb";
        std::fprintf(stderr, "elfrun: %s\n", why);
        end_trace(why);
        return killed_status;
    } catch (const elfrun::GuestFault& e) {
        if (gdb)
            gdb->session().terminated(elfrun::gdb::signal_of(e.fault));
        if (e.fault.kind == elfrun::FaultKind::output) {
            // Nothing wrong in the program: one line says what the host could not do.
            std::fprintf(stderr, "elfrun: %s\n", e.fault.what.c_str());
            end_trace(("stopped: " + e.fault.what).c_str());
            return output_status;
        }
        std::fflush(stdout);
        std::fprintf(stderr, "elfrun: %s\n", e.what());
        end_trace(("stopped: " + e.fault.what).c_str());
        return status_of(e.fault);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "elfrun: %s\n", e.what());
        end_trace("stopped by an internal failure");
        return exception_status;
    }
}

int run(Options& o)
{
    const auto start = std::chrono::steady_clock::now();
    Session session;
    int status = run(o, session);
    if (o.stats && session.machine)
        print_stats(*session.machine, std::chrono::steady_clock::now() - start);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    // A reader that goes away is a console write that failed, not a death.
    signal(SIGPIPE, SIG_IGN);
    hold_closed_descriptors();

    Options options;
    try {
        options = parse(argc, argv);
    } catch (const UsageError& e) {
        return usage_error(e.message);
    }
    if (options.help) {
        std::fputs(usage, stdout);
        std::printf("\nrules for --break:\n%s", elfrun::broken_rule_names().c_str());
        return 0;
    }
    catch_stop_signals();
    return run(options);
}
