// elfrun's gdb server: a TCP listener for one client, and the bridge that
// lets a gdb session drive the machine through its debugging face.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gdb_stub.h"
#include "helpers.h"
#include "machine.h"

namespace elfrun::gdb {

// "PORT" or "HOST:PORT", checked: HOST a dotted IPv4 address (default
// 127.0.0.1), PORT 0 to 65535, 0 for any free port.
struct Endpoint {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
};
std::optional<Endpoint> parse_endpoint(std::string_view text);
// Whether only this machine can reach the address (127.0.0.0/8).
bool is_loopback(const std::string& host);

// A socket closed when it goes.
using Socket = UniqueFd;

// Listens for the one client. Throws std::runtime_error if it cannot.
class Listener {
public:
    explicit Listener(const Endpoint& where);
    uint16_t port() const { return port_; }
    const std::string& host() const { return host_; }
    // Waits for the client; once it is there nobody else gets in. nullopt
    // if a signal asked elfrun to stop meanwhile (interrupt.h).
    std::optional<Socket> accept();

private:
    Socket socket_;
    std::string host_;
    uint16_t port_;
};

// The client's byte stream. A signal that asks elfrun to stop ends it, as
// if the client had gone.
class SocketConnection final : public Connection {
public:
    explicit SocketConnection(Socket s) : socket_(std::move(s)) {}
    std::optional<std::string> receive(int timeout_ms) override;
    bool send(std::string_view bytes) override;
    int fd() const override { return socket_.get(); }

private:
    Socket socket_;
};

// The signal a stop or a fault reaches gdb as.
uint8_t signal_of(const Fault& fault);

// The session over the machine: gdb's requests become the machine's
// debugging face, the machine's stops become gdb's stop replies.
class Bridge final : public DebugTarget, public Debugger {
public:
    Bridge(Machine& machine, Connection& connection);

    // DebugTarget
    RegisterFile registers() const override;
    bool set_register(Reg reg, uint32_t value) override;
    bool set_registers(const RegisterFile& regs) override;
    size_t read_memory(uint32_t address, std::span<uint8_t> out) const override;
    bool write_memory(uint32_t address, std::span<const uint8_t> bytes) override;
    bool set_breakpoint(BreakKind kind, uint32_t address, bool insert) override;
    bool set_watchpoint(const Watchpoint& w, bool insert) override;

    // Debugger
    DebugCommand stopped(const DebugStop& stop) override;
    bool interrupt_requested() override;
    int wake_fd() const override { return connection_.fd(); }

    Session& session() { return session_; }
    // Whether the program was killed because the client went away.
    bool client_gone() const { return !session_.connected(); }

private:
    Machine& machine_;
    const Connection& connection_;
    Session session_;
    std::map<uint32_t, unsigned> hardware_;  // breakpoints gdb asked for as hardware ones
};

}  // namespace elfrun::gdb
