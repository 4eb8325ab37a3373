/*
 * Carries a gdb session over TCP and ties it to the machine. Listener takes one client and hands
 * its socket over; SocketConnection moves the bytes for the session. Bridge stands between the two
 * sides: the session's requests go through it to the machine, and each stop of the machine goes
 * through it to the session, whose command comes back as the return value. A lost connection is
 * marked by an emptied socket, after which receive fails at once.
 */
#include "gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "interrupt.h"

namespace elfrun::gdb {

std::optional<Endpoint> parse_endpoint(std::string_view text)
{
    Endpoint e;
    // Without a colon the whole text is the port and the default host stays. ":1234" has an empty
    // host, which inet_pton refuses.
    size_t colon = text.rfind(':');
    std::string_view port = text;
    if (colon != std::string_view::npos) {
        e.host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
        in_addr a;
        if (inet_pton(AF_INET, e.host.c_str(), &a) != 1)
            return std::nullopt;
    }
    // Five digits keep n at 99999 or less, so the sum cannot overflow before the range check.
    if (port.empty() || port.size() > 5)
        return std::nullopt;
    unsigned n = 0;
    for (char c : port) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 65535)
        return std::nullopt;
    e.port = static_cast<uint16_t>(n);
    return e;
}

bool is_loopback(const std::string& host)
{
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

Listener::Listener(const Endpoint& where) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), host_(where.host)
{
    std::string name = where.host + ":" + std::to_string(where.port);
    if (socket_.get() < 0)
        fail(name);
    int one = 1;
    // Lets a restarted server bind while connections of the last run linger in TIME_WAIT. The
    // result is not checked, as bind reports what matters.
    setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(where.port);
    // Throws directly and not through fail, because inet_pton does not set errno for malformed
    // text.
    if (inet_pton(AF_INET, where.host.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error(name + ": not an IPv4 address");
    if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        fail(name);
    if (::listen(socket_.get(), 1) != 0)
        fail(name);
    // For port 0 the kernel picks the port at bind, so the real number is read back for port().
    socklen_t len = sizeof a;
    if (getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        fail(name);
    port_ = ntohs(a.sin_port);
}

// Good for one call: the listening socket is given up once a client is in.
std::optional<Socket> Listener::accept()
{
    int fd = -1;
    while (fd < 0) {
        // A negative result may be a signal or a real error; interrupt_requested() tells which.
        if (wait_readable(socket_.get(), -1) < 0) {
            if (interrupt_requested())
                return std::nullopt;
            fail("wait for a gdb connection");
        }
        fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        // These errors mean that no client was taken this time, for example one that hung up while
        // queued. fd stays negative and the loop waits again.
        if (fd < 0 && errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
            fail("accept a gdb connection");
    }
    Socket client(fd);
    int one = 1;
    // Replies are small and the client waits for each, so holding them back to fill a segment
    // would slow every exchange.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A second client finds nobody listening.
    socket_ = Socket();
    return client;
}

// An empty string means nothing came in time, nullopt that the connection is over. Session::pull
// depends on the difference, since nullopt makes it give up the client.
std::optional<std::string> SocketConnection::receive(int timeout_ms)
{
    if (socket_.get() < 0)
        return std::nullopt;
    int ready = wait_readable(socket_.get(), timeout_ms);
    if (ready == 0)
        return std::string();
    char buf[4096];
    // Stays -1 if the wait failed, so that case takes the same closing path as a recv error or,
    // with 0, the client's own close.
    ssize_t got = -1;
    if (ready > 0)
        while ((got = ::recv(socket_.get(), buf, sizeof buf, 0)) < 0)
            if (errno != EINTR)
                break;
    if (got <= 0) {
        socket_ = Socket();
        return std::nullopt;
    }
    return std::string(buf, static_cast<size_t>(got));
}

bool SocketConnection::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        if (socket_.get() < 0)
            return false;
        // May take only part of the bytes; the rest goes round again. MSG_NOSIGNAL turns a
        // vanished client into an error return where SIGPIPE could end the process.
        ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            socket_ = Socket();
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

uint8_t signal_of(const Fault& fault)
{
    // gdb's own numbers, which are Linux's up to SIGTERM.
    constexpr uint8_t sigabrt = 6, sigsys = 12, sigpipe = 13, sigxcpu = 24;
    switch (fault.kind) {
    case FaultKind::unmapped:
    case FaultKind::protection:
    case FaultKind::general_protection: return sigsegv;
    case FaultKind::invalid:
    case FaultKind::privileged:
    case FaultKind::fpu: return sigill;
    case FaultKind::breakpoint:
    case FaultKind::debug: return sigtrap;
    case FaultKind::divide: return sigfpe;
    case FaultKind::budget: return sigxcpu;
    case FaultKind::unknown_call: return sigsys;
    case FaultKind::output: return sigpipe;
    case FaultKind::convention:
    case FaultKind::exception: return sigabrt;
    case FaultKind::interrupted: return static_cast<uint8_t>(fault.signal);  // SIGINT, SIGTERM, SIGHUP
    }
    // Reached only if kind holds a value outside the cases above.
    return sigabrt;
}

// The session gets *this before the bridge is complete, which works because its constructor only
// stores the reference. Machine and connection must outlive the bridge.
Bridge::Bridge(Machine& machine, Connection& connection)
    : machine_(machine), connection_(connection), session_(*this, connection)
{
}

RegisterFile Bridge::registers() const
{
    Registers r = machine_.current_registers();
    // The order is that of Reg and of the target description (eax, ecx, edx, ebx and so on). The
    // session indexes this array with gdb's register numbers, so a swap here would mislabel
    // values.
    return {r.eax, r.ecx, r.edx, r.ebx, r.esp, r.ebp, r.esi, r.edi, r.eip, r.eflags,
            r.cs,  r.ss,  r.ds,  r.es,  r.fs,  r.gs};
}

bool Bridge::set_register(Reg reg, uint32_t value)
{
    // Goes through the whole set, so a single register meets the same checks as all of them.
    RegisterFile all = registers();
    all[reg] = value;
    return set_registers(all);
}

bool Bridge::set_registers(const RegisterFile& v)
{
    // Relies on the segment registers being the last in Reg. Without the check the cast below
    // would quietly turn 0x1002B into 0x2B.
    for (unsigned i = cs; i < reg_count; ++i)
        if (v[i] > 0xFFFF)
            return false;
    auto segment = [&](Reg reg) { return static_cast<uint16_t>(v[reg]); };
    // The machine changes none of them if it refuses one.
    return machine_.set_registers({.eax = v[eax], .ebx = v[ebx], .ecx = v[ecx], .edx = v[edx], .esi = v[esi],
                                   .edi = v[edi], .ebp = v[ebp], .esp = v[esp], .eip = v[eip],
                                   .eflags = v[eflags], .cs = segment(cs), .ss = segment(ss), .ds = segment(ds),
                                   .es = segment(es), .fs = segment(fs), .gs = segment(gs)});
}

size_t Bridge::read_memory(uint32_t address, std::span<uint8_t> out) const
{
    return machine_.read_program(address, out);
}

bool Bridge::write_memory(uint32_t address, std::span<const uint8_t> bytes)
{
    return machine_.write_program(address, bytes);
}

bool Bridge::set_breakpoint(BreakKind kind, uint32_t address, bool insert)
{
    if (kind == BreakKind::hardware) {
        // Counted, so two inserts and one removal still leave the address listed. The map serves
        // only to name the cause in stopped(); the machine is not told the kind.
        if (insert)
            ++hardware_[address];
        else if (auto it = hardware_.find(address); it != hardware_.end() && --it->second == 0)
            hardware_.erase(it);
    }
    machine_.set_breakpoint(address, insert);
    return true;
}

bool Bridge::set_watchpoint(const Watchpoint& w, bool insert)
{
    return machine_.set_watchpoint(w, insert);
}

// Does not return until the client resumes, steps, detaches or kills, or is gone. A watch stop
// must carry its watch and a fault stop its fault, as both are dereferenced unchecked.
DebugCommand Bridge::stopped(const DebugStop& stop)
{
    Stop why;
    switch (stop.reason) {
    case StopReason::entry:
    case StopReason::step: why.signal = sigtrap; break;
    case StopReason::breakpoint:
        why.signal = sigtrap;
        // If hardware and software breakpoints share the address, the hardware one is reported.
        why.cause = hardware_.count(machine_.current_registers().eip) ? Stop::hardware_breakpoint
                                                                      : Stop::software_breakpoint;
        break;
    case StopReason::watch:
        why.signal = sigtrap;
        why.cause = Stop::watchpoint;
        why.watched = *stop.watch;
        break;
    case StopReason::interrupt: why.signal = sigint; break;
    case StopReason::fault: why.signal = signal_of(*stop.fault); break;
    }
    Command c = session_.stopped(why);
    switch (c.action) {
    case Command::resume:
    case Command::step:
        // The second value is true only when the client answers a fault with a signal: "C0b" after
        // a fault sets it, a plain "c" does not, and after a breakpoint the signal is dropped.
        return {c.action == Command::resume ? DebugCommand::resume : DebugCommand::step,
                stop.reason == StopReason::fault && c.signal != 0};
    case Command::detach: return {DebugCommand::detach};
    case Command::kill: break;
    }
    // Also the outcome when the client is lost, since the session then returns kill.
    return {DebugCommand::kill};
}

// Reads what has arrived without waiting. It is also true once the client has gone, and a stop
// reported after that is answered with kill.
bool Bridge::interrupt_requested()
{
    return session_.interrupted();
}

}  // namespace elfrun::gdb
