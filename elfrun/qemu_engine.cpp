#include "qemu_engine.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "../refkernel/protocol.h"
#include "fault.h"
#include "helpers.h"
#include "interrupt.h"
#include "x86.h"

namespace elfrun::qemu {

namespace {

namespace fs = std::filesystem;
constexpr uint32_t failed_call = 0xFFFFFFFF;
// The whole path an open names, whatever -s says: the trace shows it all.
constexpr size_t record_bytes_at_least = 4096;
// Standard input handed over whole, up to this much.
constexpr size_t max_input = 64 << 20;

// The end of a run found deep in the loop that watches QEMU, carried to
// the top of run().
struct Ended {
    Fault fault;
};

// A fault with no registers to show: the budget, an unknown call, a stop.
Ended bare_fault(FaultKind kind, std::string what, int signal = 0)
{
    return {Fault{kind, std::move(what), 0, {}, {}, signal, false}};
}

Ended interruption(int signal)
{
    return bare_fault(FaultKind::interrupted, elfrun::interruption(signal, 0).what, signal);
}

// --- the files module -----------------------------------------------------

void put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The file open() would reach by `name` beneath root_fd, if it is regular.
UniqueFd open_beneath(int root_fd, const std::string& name)
{
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, root_fd, name.c_str(), &how, sizeof how)));
    struct stat st {};
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)))
        fd.reset();
    return fd;
}

// False once it would pass max, with the first max bytes in out. A stop
// asked for while it waits ends the run.
bool read_whole(int fd, std::string& out, uint64_t max)
{
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR && interrupt_requested())
            throw interruption(interrupt_requested());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {  // left non-blocking
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (out.size() + static_cast<size_t>(n) > max) {
            out.append(buf, max - out.size());
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// --- the records ----------------------------------------------------------

// Reads little-endian words from a record's bytes; false once they run out.
struct Cursor {
    std::span<const uint8_t> bytes;
    size_t at;
    bool u32(uint32_t& v)
    {
        if (bytes.size() - at < 4)
            return false;
        v = static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
            static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
        at += 4;
        return true;
    }
    bool take(size_t n, std::string& out)
    {
        if (bytes.size() - at < n)
            return false;
        out.assign(reinterpret_cast<const char*>(bytes.data() + at), n);
        at += n;
        return true;
    }
};

EngineError bad_record(const std::string& why)
{
    return EngineError(failed_status, "the kernel's records make no sense: " + why);
}

// --- faults ---------------------------------------------------------------

bool image_maps(const Image& image, uint32_t address)
{
    if (address >= stack_top - stack_size && address < stack_top)
        return true;
    return std::any_of(image.mappings().begin(), image.mappings().end(),
                       [&](const Mapping& m) { return address >= m.start && address < m.end; });
}

// A page fault as the default engine words it: where the page tables have
// no page, the access as the emulator refuses it (kernel memory, the stack's
// guard, the operand's size; a push or a call writes a word); where they
// have one, against its rights.
Classified page_fault(const EndRecord& e, const Image& image)
{
    const uint32_t address = e.cr2, eip = e.regs.eip;
    const bool kernel = address >= kernel_memory;
    const bool mapped = !kernel && image_maps(image, address);
    // A write is no fetch; a fetch is said so where the processor has
    // no-execute, and otherwise faults at its own instruction.
    if (!(e.error_code & 2) && ((e.error_code & 0x10) || address - eip < 16))
        return classify_refused(AccessType::fetch, kernel || mapped, address, 1, eip);
    auto use = memory_use(e.code, eip, address, e.regs);
    return classify_refused(use.write ? AccessType::write : AccessType::read, kernel || mapped, address,
                            use.size ? static_cast<int>(use.size) : 4, eip);
}

// The exception of an end record, as the classifier takes it. The kernel
// puts EIP back at the instruction of a trap (int3, int 3, into, int1) and
// reports `int n` through a gate the program may not use as the #GP that
// names the gate; the classifier wants EIP past a software interrupt that
// ran. QEMU raises #UD for int1, which the classifier knows.
Classified classify_end(const EndRecord& e, const Image& image)
{
    if (e.vector == 14)
        return page_fault(e, image);
    const uint32_t eip = e.regs.eip;
    // The trap flag's trap comes after an instruction the record does not
    // name.
    if (e.vector == 1 && (e.code.empty() || e.code[0] != 0xF1))
        return {FaultKind::debug, "debug trap (trap flag) before " + hex(eip), eip, eip};
    uint32_t vector = e.vector, after = eip;
    const bool through_gate = vector == 13 && (e.error_code & 2);
    if (through_gate)
        vector = e.error_code >> 3;
    if (auto soft = software_interrupt(e.code, eip); soft && soft->vector == vector)
        after = eip + soft->size;
    else if (through_gate)
        vector = 13;
    // The record carries no memory: a selector the instruction reads from
    // memory is the one the processor's error code names.
    const uint16_t named = static_cast<uint16_t>(e.error_code);
    MemoryReader read = [named](uint32_t, std::span<uint8_t> out) {
        std::fill(out.begin(), out.end(), 0);
        for (size_t i = 0; i < out.size() && i < 2; ++i)
            out[i] = static_cast<uint8_t>(named >> (8 * i));
        return true;
    };
    return classify_exception({vector, after, eip, e.code, e.code, e.regs, read});
}

// The kernel's reason for a failed call, as the trace names it.
Failure failure_of(uint32_t reason)
{
    switch (reason) {
    case refkernel::failure_none: return Failure::none;
    case refkernel::failure_no_such_file: return Failure::no_such_file;
    case refkernel::failure_outside_root: return Failure::outside_root;
    case refkernel::failure_not_regular: return Failure::not_regular_file;
    case refkernel::failure_too_many_open: return Failure::too_many_open_files;
    case refkernel::failure_bad_address: return Failure::bad_address;
    case refkernel::failure_bad_handle: return Failure::bad_handle;
    case refkernel::failure_end_of_input: return Failure::end_of_input;
    default: throw bad_record("a call that failed for reason " + std::to_string(reason));
    }
}

// --- finding QEMU and the kernel -----------------------------------------

std::string on_path(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

std::string find_qemu(const Settings& s)
{
    std::string wanted = s.qemu;
    if (wanted.empty())
        if (const char* env = std::getenv("ELFRUN_QEMU"); env && *env)
            wanted = env;
    if (wanted.empty())
        wanted = "qemu-system-i386";
    std::string found = on_path(wanted);
    if (found.empty())
        throw EngineError(unavailable_status,
                          "--engine qemu: " + wanted +
                              " not found (Debian: qemu-system-x86; or name it in ELFRUN_QEMU)");
    return found;
}

std::string find_kernel(const Settings& s)
{
    std::vector<std::string> candidates;
    if (!s.kernel.empty())
        candidates.push_back(s.kernel);
    else if (const char* env = std::getenv("ELFRUN_KERNEL"); env && *env)
        candidates.push_back(env);
    else {
        std::error_code ec;
        fs::path self = fs::read_symlink("/proc/self/exe", ec);
        if (!ec)
            candidates.push_back((self.parent_path().parent_path() / "share/elfsys/refkernel").string());
#ifdef ELFRUN_BUILT_KERNEL
        candidates.push_back(ELFRUN_BUILT_KERNEL);
#endif
    }
    for (const auto& c : candidates)
        if (::access(c.c_str(), R_OK) == 0)
            return c;
    throw EngineError(unavailable_status, "--engine qemu: the reference kernel is not found (looked for " +
                                              (candidates.empty() ? std::string("none") : candidates.front()) +
                                              "; name it in ELFRUN_KERNEL)");
}

// --- the run --------------------------------------------------------------

// A directory of the run's own, removed with everything in it.
class RunDir {
public:
    RunDir()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp && *tmp ? tmp : "/tmp";
        // QEMU's options split at commas, and module strings at spaces.
        if (base.find_first_of(", ") != std::string::npos)
            base = "/tmp";
        std::string pattern = base + "/elfrun-qemu-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw EngineError(failed_status, std::string("cannot make a directory for QEMU's files: ") +
                                                 std::strerror(errno));
        path_ = pattern;
    }
    ~RunDir()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    RunDir(const RunDir&) = delete;
    RunDir& operator=(const RunDir&) = delete;
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw EngineError(failed_status, "cannot write " + path);
}

// QEMU as a child that cannot outlive the run: killed and reaped when this
// goes, and by the kernel should elfrun die first.
class Qemu {
public:
    Qemu(const std::string& program, const std::vector<std::string>& args, const std::string& errors)
    {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0)
            throw EngineError(failed_status, std::string("cannot start QEMU: ") + std::strerror(errno));
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) {
            int error = errno;
            ::close(report[0]);
            ::close(report[1]);
            throw EngineError(failed_status, std::string("cannot start QEMU: ") + std::strerror(error));
        }
        if (pid_ == 0) {
            // Out of the terminal's foreground group: Ctrl-C reaches elfrun,
            // which stops QEMU itself.
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            int in = ::open("/dev/null", O_RDONLY);
            int out = ::open("/dev/null", O_WRONLY);
            int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
                int error = errno;
                [[maybe_unused]] auto n = ::write(report[1], &error, sizeof error);
                ::_exit(127);
            }
            ::execv(program.c_str(), argv.data());
            int error = errno;
            [[maybe_unused]] auto n = ::write(report[1], &error, sizeof error);
            ::_exit(127);
        }
        ::close(report[1]);
        int error = 0;
        ssize_t n;
        do
            n = ::read(report[0], &error, sizeof error);
        while (n < 0 && errno == EINTR);
        ::close(report[0]);
        if (n == sizeof error) {
            reap();
            throw EngineError(unavailable_status, "cannot start " + program + ": " + std::strerror(error));
        }
        pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    }
    ~Qemu()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }
    Qemu(const Qemu&) = delete;
    Qemu& operator=(const Qemu&) = delete;

    int pidfd() const { return pidfd_.get(); }
    // Whether it has ended (without waiting), and its status then.
    bool ended()
    {
        if (pid_ <= 0)
            return true;
        int status;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r != pid_)
            return false;
        status_ = status;
        pid_ = -1;
        return true;
    }
    // Ended by exit(0): under gdb, its kill.
    bool exited_cleanly() const { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }
    std::string how_it_ended() const
    {
        if (WIFEXITED(status_))
            return "status " + std::to_string(WEXITSTATUS(status_));
        if (WIFSIGNALED(status_))
            return std::string("signal ") + strsignal(WTERMSIG(status_));
        return "unknown";
    }

private:
    void reap()
    {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = status;
        pid_ = -1;
    }
    pid_t pid_ = -1;
    int status_ = 0;
    UniqueFd pidfd_;
};

UniqueFd open_fifo(const std::string& path, int flags)
{
    if (::mkfifo(path.c_str(), 0600) != 0)
        throw EngineError(failed_status, "cannot make " + path + ": " + std::strerror(errno));
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        throw EngineError(failed_status, "cannot open " + path + ": " + std::strerror(errno));
    return fd;
}

std::string first_line_of(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A port no one listens on now, on host.
uint16_t free_port(const std::string& host)
{
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t size = sizeof a;
    if (!sock || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
        ::bind(sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&a), &size) != 0)
        throw EngineError(failed_status, "--gdb " + host + ": no free port: " + std::strerror(errno));
    return ntohs(a.sin_port);
}

// Whether a socket listens on TCP port (IPv4), as the kernel lists them.
bool listening(uint16_t port)
{
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    std::getline(tcp, line);  // the heading
    while (std::getline(tcp, line)) {
        std::istringstream words(line);
        std::string slot, local, remote, state;
        words >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0)
            return true;
    }
    return false;
}

// How long a run may take: the boot, and the budget at a slow pace.
std::chrono::milliseconds time_limit(const Settings& s)
{
    if (s.gdb)
        return std::chrono::hours(24 * 365);
    if (const char* env = std::getenv("ELFRUN_QEMU_SECONDS"); env && *env)
        return std::chrono::milliseconds(std::min<uint64_t>(std::strtoull(env, nullptr, 10), 31'536'000) * 1000);
    // At most a year, which the clock can still add.
    return std::chrono::milliseconds(10'000 + std::min<uint64_t>(s.max_instructions / 10'000, 31'536'000'000));
}

// The one place a call record becomes a trace line.
void trace_call(Kernel& kernel, const CallRecord& record)
{
    switch (record.number) {
    case SYS_WRITE: case SYS_OPEN: case SYS_CLOSE: case SYS_READ: case SYS_CALL4: case SYS_GETCHAR:
        kernel.trace(kernel_call_of(record));
        break;
    default: break;  // an unknown call ends the run, untraced
    }
}

}  // namespace

// --- the files module -----------------------------------------------------

Archive pack_files(const fs::path& root, const ArchiveLimits& limits)
{
    Archive archive;
    UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd)
        throw std::runtime_error("root directory " + root.string() + ": " + std::strerror(errno));
    std::vector<std::string> names;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        auto type = it->symlink_status(ec).type();
        if (type == fs::file_type::regular || type == fs::file_type::symlink)
            names.push_back(it->path().lexically_relative(root).generic_string());
    }
    // Nearer the root first: when the bounds leave files out, they are the
    // deeper ones (a build tree's), not the ones a program names at the top.
    auto depth = [](const std::string& n) { return std::count(n.begin(), n.end(), '/'); };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        return std::pair(depth(a), std::string_view(a)) < std::pair(depth(b), std::string_view(b));
    });
    uint32_t files = 0;
    for (const auto& name : names) {
        auto skip = [&](const std::string& why) { archive.skipped.push_back(name + ": " + why); };
        if (name.size() > limits.name) {
            skip("path too long");
            continue;
        }
        UniqueFd fd = open_beneath(root_fd.get(), name);
        if (!fd)
            continue;  // a link to what open() would not open anyway
        if (files == limits.files) {
            skip("more than " + std::to_string(limits.files) + " files");
            continue;
        }
        std::string data;
        const uint64_t entry = 8 + ((name.size() + 3) & ~size_t{3});
        const uint64_t used = archive.bytes.size() + 8;  // and the closing entry
        struct stat st {};
        if (used + entry > limits.total || ::fstat(fd.get(), &st) != 0 ||
            static_cast<uint64_t>(st.st_size) > limits.total - used - entry ||
            !read_whole(fd.get(), data, limits.total - used - entry)) {
            skip("over the " + std::to_string(limits.total >> 20) + " MiB the files may take");
            continue;
        }
        std::string padded = name + data;
        padded.resize((padded.size() + 3) & ~size_t{3}, '\0');
        put32(archive.bytes, static_cast<uint32_t>(name.size()));
        put32(archive.bytes, static_cast<uint32_t>(data.size()));
        archive.bytes += padded;
        if (archive.bytes.size() + 8 > limits.total) {  // the padding took the last room
            archive.bytes.resize(archive.bytes.size() - 8 - padded.size());
            skip("over the " + std::to_string(limits.total >> 20) + " MiB the files may take");
            continue;
        }
        ++files;
    }
    put32(archive.bytes, 0);
    put32(archive.bytes, 0);
    return archive;
}

// --- the records ----------------------------------------------------------

void RecordReader::feed(std::span<const uint8_t> bytes)
{
    if (at_ > 0 && at_ == buffer_.size()) {
        buffer_.clear();
        at_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<Record> RecordReader::next()
{
    if (at_ == buffer_.size())
        return std::nullopt;
    Cursor c{buffer_, at_ + 1};
    const uint8_t tag = buffer_[at_];
    auto length = [&](uint32_t n, size_t max, const char* what) {
        if (n > max)
            throw bad_record(std::string(what) + " of " + std::to_string(n) + " bytes");
        return n;
    };
    if (tag == refkernel::record_call) {
        CallRecord r{};
        uint32_t n;
        if (!c.u32(r.number) || !c.u32(r.eax) || !c.u32(r.ecx) || !c.u32(r.edx) || !c.u32(r.result) ||
            !c.u32(r.failure) || !c.u32(n) || !c.take(length(n, max_data_, "call data"), r.data) ||
            !c.u32(r.full_length))
            return std::nullopt;
        at_ = c.at;
        return r;
    }
    if (tag == refkernel::record_end) {
        EndRecord r{};
        if (!c.u32(r.how))
            return std::nullopt;
        bool whole = true;
        switch (r.how) {
        case refkernel::end_returned:
        case refkernel::end_unknown_call: whole = c.u32(r.value); break;
        case refkernel::end_budget: {
            uint32_t low = 0, high = 0;
            whole = c.u32(low) && c.u32(high);
            r.instructions = static_cast<uint64_t>(high) << 32 | low;
            break;
        }
        case refkernel::end_fault: {
            uint32_t* words[] = {&r.vector, &r.error_code, &r.cr2, &r.regs.eax, &r.regs.ebx, &r.regs.ecx,
                                 &r.regs.edx, &r.regs.esi, &r.regs.edi, &r.regs.ebp, &r.regs.esp,
                                 &r.regs.eip, &r.regs.eflags};
            for (uint32_t* w : words)
                whole = whole && c.u32(*w);
            uint16_t* segments[] = {&r.regs.cs, &r.regs.ss, &r.regs.ds, &r.regs.es, &r.regs.fs, &r.regs.gs};
            for (uint16_t* s : segments) {
                uint32_t v = 0;
                whole = whole && c.u32(v);
                *s = static_cast<uint16_t>(v);
            }
            uint32_t n = 0;
            std::string code;
            whole = whole && c.u32(n) && c.take(length(n, 16, "code"), code);
            r.code.assign(code.begin(), code.end());
            break;
        }
        case refkernel::end_refused: {
            uint32_t n = 0;
            whole = c.u32(n) && c.take(length(n, 4096, "message"), r.message);
            break;
        }
        default: throw bad_record("an end of kind " + std::to_string(r.how));
        }
        if (!whole)
            return std::nullopt;
        at_ = c.at;
        return r;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", tag);
    throw bad_record(std::string("a record tagged ") + buf);
}

KernelCall kernel_call_of(const CallRecord& r)
{
    KernelCall call{r.number, r.eax, r.ecx, r.edx, r.result, r.data};
    call.failure = failure_of(r.failure);
    // A write that failed moved nothing, whatever bytes came along.
    if (r.number == SYS_WRITE && r.result == failed_call)
        call.data.clear();
    return call;
}

Fault fault_of(const EndRecord& end, const Image& image)
{
    Classified c = classify_end(end, image);
    Fault f{c.kind, c.what, c.address, end.regs, end.code, 0, true};
    f.regs.eip = c.eip;
    return f;
}

std::vector<std::string> qemu_arguments(const std::string& kernel, const std::vector<std::string>& modules,
                                        const std::string& console_fifo, const std::string& records_fifo,
                                        const Settings& s)
{
    std::string modules_list;
    for (const auto& m : modules)
        modules_list += (modules_list.empty() ? "" : ",") + m;
    char ss[16];
    std::snprintf(ss, sizeof ss, "0x%x", s.ss);
    std::string append = std::string("ss=") + ss + " budget=" + std::to_string(s.max_instructions) +
                         " records=1";
    if (s.trace)
        append += " trace=1 trace_bytes=" + std::to_string(std::max(s.trace_bytes, record_bytes_at_least));
    std::vector<std::string> args = {
        "-M", "microvm,x-option-roms=off,rtc=off,acpi=off,isa-serial=off",
        "-accel", "tcg",
        "-cpu", "qemu32,+nx",
        "-icount", "shift=0",
        "-m", "256M",
        "-nodefaults", "-no-user-config", "-display", "none", "-monitor", "none", "-no-reboot",
        "-chardev", "pipe,id=console,path=" + console_fifo,
        "-device", "isa-serial,chardev=console,iobase=0x3f8,irq=4",
        "-chardev", "file,id=records,path=" + records_fifo,
        "-device", "isa-serial,chardev=records,iobase=0x2f8,irq=3",
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        "-kernel", kernel,
        "-initrd", modules_list,
        "-append", append,
    };
    if (s.gdb) {
        args.insert(args.end(), {"-gdb", "tcp:" + s.gdb_host + ":" + std::to_string(s.gdb_port), "-S"});
    }
    return args;
}

namespace {

RunResult run_once(const Image& image, const fs::path& image_path, Kernel& kernel, const Settings& s)
{
    const std::string qemu = find_qemu(s);
    const std::string kernel_path = find_kernel(s);
    RunDir dir;

    // The image and the kernel under names of the run's own: QEMU's lists
    // split at commas, and the kernel's command line at spaces.
    std::vector<std::string> modules;
    for (auto [path, name] : {std::pair{fs::path(image_path), "image"}, {fs::path(kernel_path), "refkernel"}}) {
        std::error_code ec;
        fs::create_symlink(fs::absolute(path, ec), dir / name, ec);
        if (ec)
            throw EngineError(failed_status, std::string("cannot hand the ") + name + " to QEMU: " + ec.message());
    }
    modules.push_back(dir / "image" + " image");

    Archive files;
    try {
        files = pack_files(s.root);
    } catch (const Ended&) {
        throw;
    } catch (const std::exception& e) {
        throw EngineError(failed_status, e.what());
    }
    if (!s.quiet && !files.skipped.empty())
        std::fprintf(stderr, "elfrun: warning: --root: %zu file%s not handed to the kernel, the first %s\n",
                     files.skipped.size(), files.skipped.size() == 1 ? "" : "s", files.skipped.front().c_str());
    write_file(dir / "files", files.bytes);
    modules.push_back(dir / "files" + " files");

    const bool terminal = ::isatty(0);
    if (!terminal) {
        std::string input;
        if (!read_whole(0, input, max_input) && !s.quiet)
            std::fprintf(stderr, "elfrun: warning: standard input: only its first %zu bytes are handed over\n",
                         max_input);
        write_file(dir / "stdin", input);
        modules.push_back(dir / "stdin" + " stdin");
    }

    // The console: QEMU writes console.out and reads console.in; records
    // come through a file QEMU writes, a FIFO here.
    UniqueFd console_out = open_fifo(dir / "console.out", O_RDONLY);
    UniqueFd console_in;
    if (::mkfifo((dir / "console.in").c_str(), 0600) != 0 ||
        !(console_in = UniqueFd(::open((dir / "console.in").c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK))))
        throw EngineError(failed_status, std::string("cannot make the console's line: ") + std::strerror(errno));
    UniqueFd records = open_fifo(dir / "records", O_RDONLY);

    Settings settings = s;
    if (settings.gdb && !settings.gdb_port)
        settings.gdb_port = free_port(settings.gdb_host);
    else if (settings.gdb && listening(settings.gdb_port))
        throw EngineError(host_status, "--gdb " + settings.gdb_host + ":" + std::to_string(settings.gdb_port) +
                                   ": Address already in use");
    Qemu child(qemu, qemu_arguments(dir / "refkernel", modules, dir / "console", dir / "records", settings),
               dir / "qemu.err");
    if (settings.gdb) {
        // Said once QEMU listens, so that gdb may connect at once.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!listening(settings.gdb_port) && !child.ended() && std::chrono::steady_clock::now() < give_up) {
            if (int signal = interrupt_requested())
                throw interruption(signal);
            ::usleep(2000);
        }
        if (child.ended()) {
            std::string why = first_line_of(dir / "qemu.err");
            throw EngineError(failed_status, "--engine qemu: QEMU ended (" + child.how_it_ended() +
                                                 ") before gdb could connect" + (why.empty() ? "" : ": " + why));
        }
        std::fprintf(stderr, "elfrun: waiting for gdb on %s:%u\n", settings.gdb_host.c_str(), settings.gdb_port);
    }
    const auto deadline = std::chrono::steady_clock::now() + time_limit(s);

    const int console_fd = (std::fflush(stdout), ::fileno(stdout));
    RecordReader reader(std::max(s.trace_bytes, record_bytes_at_least));
    std::optional<EndRecord> end;
    uint8_t buf[65536];

    // Console output that failed ends the run at the write whose bytes it
    // could not take, when the trace has that write's record to come.
    int output_error = 0;
    std::chrono::steady_clock::time_point output_wait;  // the write's record comes by then, or not at all
    auto output_failed = [&]() {
        return bare_fault(FaultKind::output, std::string("console output failed: ") + std::strerror(output_error));
    };
    // Console bytes to standard output, all there are now; false once QEMU
    // has closed its end.
    auto copy_console = [&]() {
        while (!output_error) {
            ssize_t n = ::read(console_out.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n == 0 ? false : true;
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::write(console_fd, buf + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR && !interrupt_requested())
                    continue;
                if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    pollfd p{console_fd, POLLOUT, 0};
                    ::poll(&p, 1, 100);
                    continue;
                }
                if (w <= 0) {
                    if (errno == EINTR)
                        throw interruption(interrupt_requested());
                    output_error = w < 0 ? errno : EIO;
                    output_wait = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                    if (!s.trace)
                        throw output_failed();
                    return true;
                }
                done += w;
            }
        }
        return true;
    };
    // Records as they are whole; console bytes before each.
    auto take_records = [&]() {
        for (;;) {
            ssize_t n = ::read(records.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            reader.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
        }
        while (!end) {
            auto record = reader.next();
            if (!record)
                break;
            copy_console();
            if (auto* call = std::get_if<CallRecord>(&*record)) {
                if (output_error && call->number == SYS_WRITE) {
                    KernelCall failed = kernel_call_of(*call);
                    failed.result = failed_call;
                    failed.host_error = output_error;
                    kernel.trace(failed);
                    throw output_failed();
                }
                trace_call(kernel, *call);
            } else {
                end = std::get<EndRecord>(*record);
            }
        }
    };

    bool console_open = true, keyboard_open = terminal;
    while (!end) {
        if (int signal = interrupt_requested())
            throw interruption(signal);
        if (output_error && std::chrono::steady_clock::now() >= output_wait)
            throw output_failed();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw EngineError(failed_status, "--engine qemu: the run did not end within " +
                                                 std::to_string(time_limit(s).count() / 1000) +
                                                 " s; QEMU stopped");
        pollfd p[4] = {{console_open ? console_out.get() : -1, POLLIN, 0}, {records.get(), POLLIN, 0},
                       {child.pidfd(), POLLIN, 0}, {keyboard_open ? 0 : -1, POLLIN, 0}};
        int ready = ::poll(p, 4, static_cast<int>(std::min<int64_t>(left.count(), child.pidfd() < 0 ? 50 : 1000)));
        if (ready < 0)
            continue;  // a signal: looked at above
        if (p[0].revents)
            console_open = copy_console();
        if (p[1].revents)
            take_records();
        if (p[3].revents) {
            // Keys typed go to the serial line as they come; more than its
            // FIFO holds unread is dropped, as a UART's overrun would.
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n > 0)
                [[maybe_unused]] auto w = ::write(console_in.get(), buf, static_cast<size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                keyboard_open = false;
        }
        if ((p[2].revents || child.pidfd() < 0) && child.ended()) {
            take_records();
            copy_console();
            if (end)
                break;
            if (output_error)
                throw output_failed();
            if (s.gdb && child.exited_cleanly())
                return Killed{};
            std::string why = first_line_of(dir / "qemu.err");
            throw EngineError(failed_status, "--engine qemu: QEMU ended (" + child.how_it_ended() +
                                                 ") before the run did" + (why.empty() ? "" : ": " + why));
        }
    }
    copy_console();
    if (output_error)
        throw output_failed();

    switch (end->how) {
    case refkernel::end_returned: return Returned{end->value};
    case refkernel::end_unknown_call:
        return bare_fault(FaultKind::unknown_call, "unknown kernel call " + std::to_string(end->value)).fault;
    case refkernel::end_budget:
        return bare_fault(FaultKind::budget, "instruction budget of " + std::to_string(s.max_instructions) + " used up")
            .fault;
    case refkernel::end_refused: throw LoadError(LoadError::Reason::refused, end->message);
    default: return fault_of(*end, image);
    }
}

}  // namespace

RunResult QemuEngine::run(const RunRequest& request)
{
    try {
        return run_once(request.image, image_path_, kernel_, settings_);
    } catch (const Ended& e) {
        return e.fault;
    }
}

}  // namespace elfrun::qemu
