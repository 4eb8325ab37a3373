// A gdb remote session for a 32-bit x86 program: the client's packets
// answered over a debugging interface to a stopped program. The session
// knows neither the emulator nor the socket; whoever runs the program calls
// stopped() whenever it stops and does what the answer says.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gdb_protocol.h"
#include "watchpoint.h"

namespace elfrun::gdb {

// The registers in gdb's i386 order.
enum Reg { eax, ecx, edx, ebx, esp, ebp, esi, edi, eip, eflags, cs, ss, ds, es, fs, gs, reg_count };
using RegisterFile = std::array<uint32_t, reg_count>;

enum class BreakKind { software, hardware };

// What the session may do with a stopped program.
class DebugTarget {
public:
    virtual ~DebugTarget() = default;
    virtual RegisterFile registers() const = 0;
    // false: the program may not have that value there (a segment register).
    virtual bool set_register(Reg reg, uint32_t value) = 0;
    // All of them, or (false) none if one may not have its value.
    virtual bool set_registers(const RegisterFile& regs) = 0;
    // Bytes readable from address on, copied to out: a prefix of it, and 0
    // for memory the program may not read.
    virtual size_t read_memory(uint32_t address, std::span<uint8_t> out) const = 0;
    virtual bool write_memory(uint32_t address, std::span<const uint8_t> bytes) = 0;
    virtual bool set_breakpoint(BreakKind kind, uint32_t address, bool insert) = 0;
    // false: no debug register free, or none holds that one.
    virtual bool set_watchpoint(const Watchpoint& w, bool insert) = 0;
};

// The byte stream to and from the client.
class Connection {
public:
    virtual ~Connection() = default;
    // Waits up to timeout_ms (-1: as long as it takes) for bytes: what came,
    // empty if nothing did, nullopt once the client has gone.
    virtual std::optional<std::string> receive(int timeout_ms) = 0;
    virtual bool send(std::string_view bytes) = 0;
    // A descriptor that turns readable when bytes come, or -1.
    virtual int fd() const { return -1; }
};

// Signal numbers as gdb knows them.
enum Signal : uint8_t { sigint = 2, sigill = 4, sigtrap = 5, sigfpe = 8, sigkill = 9, sigsegv = 11 };

struct Stop {
    uint8_t signal = sigtrap;
    enum Cause { other, software_breakpoint, hardware_breakpoint, watchpoint } cause = other;
    Watchpoint watched{};  // for a watchpoint: the one hit
};

// What the client wants done next.
struct Command {
    enum Action { resume, step, kill, detach } action;
    uint8_t signal = 0;  // the signal to deliver on resuming (C, S), 0 for none
};

class Session {
public:
    Session(DebugTarget& target, Connection& connection);

    // The program has stopped: serves the client until it resumes, steps,
    // kills or detaches. A client that goes away counts as a kill.
    Command stopped(const Stop& why);
    // While the program runs: whether the client has asked for it to stop
    // (Ctrl-C) or gone away. Does not wait.
    bool interrupted();
    // The program has ended: tells the client, if it waits for the program
    // (not after a detach or a kill).
    void exited(uint8_t code);
    void terminated(uint8_t signal);

    bool connected() const { return connected_; }

    // The answer to one packet (empty: not supported), and the command it
    // gives, if it resumes the program. For the tests, and for stopped().
    std::string answer(std::string_view packet, std::optional<Command>& command);

    // Bytes held for what the client sent and the session has not yet
    // handled: at most about max_queued, whatever the client sends.
    size_t queued() const { return queued_; }
    static constexpr size_t max_queued = 16 * max_packet;

private:
    // Bytes from the client, if any come within the time: how many.
    size_t pull(int timeout_ms);
    void queue(Event e);
    Event take();
    void send(const std::string& body);

    DebugTarget& target_;
    Connection& connection_;
    PacketReader reader_;
    std::deque<Event> pending_;
    size_t queued_ = 0;      // what pending_ holds, bodies and all
    size_t interrupts_ = 0;  // interrupts among them
    std::string last_sent_;
    Stop last_stop_;
    bool ack_mode_ = true;
    bool connected_ = true;
    bool running_ = false;  // resumed or stepping: the client waits for a stop reply
};

// The target description: gdb's i386 core registers, the x87 ones among them
// (the machine has no x87 unit: they read as unavailable).
extern const std::string_view target_xml;

}  // namespace elfrun::gdb
