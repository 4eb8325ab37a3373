#include "gdb_stub.h"

#include <algorithm>

namespace elfrun::gdb {

namespace {

// gdb accepts an i386 description only with the whole core feature, the x87
// stack and control registers included.
constexpr std::string_view xml =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "<architecture>i386</architecture>\n"
    "<feature name=\"org.gnu.gdb.i386.core\">\n"
    "<flags id=\"i386_eflags\" size=\"4\">\n"
    "<field name=\"CF\" start=\"0\" end=\"0\"/><field name=\"\" start=\"1\" end=\"1\"/>\n"
    "<field name=\"PF\" start=\"2\" end=\"2\"/><field name=\"AF\" start=\"4\" end=\"4\"/>\n"
    "<field name=\"ZF\" start=\"6\" end=\"6\"/><field name=\"SF\" start=\"7\" end=\"7\"/>\n"
    "<field name=\"TF\" start=\"8\" end=\"8\"/><field name=\"IF\" start=\"9\" end=\"9\"/>\n"
    "<field name=\"DF\" start=\"10\" end=\"10\"/><field name=\"OF\" start=\"11\" end=\"11\"/>\n"
    "<field name=\"NT\" start=\"14\" end=\"14\"/><field name=\"RF\" start=\"16\" end=\"16\"/>\n"
    "<field name=\"VM\" start=\"17\" end=\"17\"/><field name=\"AC\" start=\"18\" end=\"18\"/>\n"
    "<field name=\"VIF\" start=\"19\" end=\"19\"/><field name=\"VIP\" start=\"20\" end=\"20\"/>\n"
    "<field name=\"ID\" start=\"21\" end=\"21\"/>\n"
    "</flags>\n"
    "<reg name=\"eax\" bitsize=\"32\" type=\"int32\" regnum=\"0\"/>\n"
    "<reg name=\"ecx\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"edx\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"ebx\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"esp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "<reg name=\"ebp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "<reg name=\"esi\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"edi\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"eip\" bitsize=\"32\" type=\"code_ptr\"/>\n"
    "<reg name=\"eflags\" bitsize=\"32\" type=\"i386_eflags\"/>\n"
    "<reg name=\"cs\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"ss\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"ds\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"es\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"fs\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"gs\" bitsize=\"32\" type=\"int32\"/>\n"
    "<reg name=\"st0\" bitsize=\"80\" type=\"i387_ext\"/>\n"
    "<reg name=\"st1\" bitsize=\"80\" type=\"i387_ext\"/>\n"
    "<reg name=\"st2\" bitsize=\"80\" type=\"i387_ext\"/>\n"
    "<reg name=\"st3\" bitsize=\"80\" type=\"i387_ext\"/>\n"
    "<reg name=\"st4\" bitsize=\"80\" type=\"i387_ext\"/>\n"
    "<reg name=\"st5\" bitsize=\"80\" type=\"i387_ext\"/>\n"
    "<reg name=\"st6\" bitsize=\"80\" type=\"i387_ext\"/>\n"
    "<reg name=\"st7\" bitsize=\"80\" type=\"i387_ext\"/>\n"
    "<reg name=\"fctrl\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
    "<reg name=\"fstat\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
    "<reg name=\"ftag\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
    "<reg name=\"fiseg\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
    "<reg name=\"fioff\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
    "<reg name=\"foseg\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
    "<reg name=\"fooff\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
    "<reg name=\"fop\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n"
    "</feature>\n"
    "</target>\n";

// Register numbers past the general ones: eight 10-byte x87 stack registers,
// then eight 4-byte control registers, none of them available.
constexpr unsigned x87_first = reg_count, x87_control = reg_count + 8, x87_end = reg_count + 16;

std::string unavailable(unsigned reg)
{
    return std::string(reg < x87_control ? 20 : 8, 'x');
}

// "addr,len" with both numbers in hex.
bool address_and_length(std::string_view text, uint32_t& address, uint32_t& length)
{
    size_t comma = text.find(',');
    if (comma == std::string_view::npos)
        return false;
    auto a = parse_number(text.substr(0, comma));
    auto n = parse_number(text.substr(comma + 1));
    if (!a || !n)
        return false;
    address = *a;
    length = *n;
    return true;
}

const std::string error_request = "E01";  // malformed or unsupported request
const std::string error_memory = "E14";   // memory the program may not access
const std::string ok = "OK";
const std::string error_no_register = "E1c";  // every debug register holds a watchpoint

// The stop reply's field for a watchpoint hit: its kind and the address it
// watches, as gdb matches it to its own.
std::string watch_stop_field(const Watchpoint& w)
{
    const char* name = w.kind == WatchKind::write ? "watch" : w.kind == WatchKind::read ? "rwatch" : "awatch";
    return std::string(name) + ":" + hex_number(w.address) + ";";
}

// What a handler has at hand for one packet.
struct Request {
    DebugTarget& target;
    const Stop& stop;                 // why the program last stopped
    std::string_view args;            // what follows the packet's letter or the query's name
    std::optional<Command>& command;  // set when the packet resumes or ends the program
};

// A packet's answer: empty for a packet not supported.
using Handler = std::string (*)(Request&);

std::string stop_reply(const Stop& stop)
{
    std::string r = "T";
    r += hex_byte(stop.signal);
    if (stop.cause == Stop::software_breakpoint)
        r += "swbreak:;";
    else if (stop.cause == Stop::hardware_breakpoint)
        r += "hwbreak:;";
    else if (stop.cause == Stop::watchpoint)
        r += watch_stop_field(stop.watched);
    return r;
}

std::string stop_reason(Request& r) { return stop_reply(r.stop); }

std::string read_registers(Request& r)
{
    std::string out;
    for (uint32_t v : r.target.registers())
        out += le32_hex(v);
    for (unsigned i = x87_first; i < x87_end; ++i)
        out += unavailable(i);
    return out;
}

// All the general registers or none: each value is checked before any is
// written.
std::string write_registers(Request& r)
{
    if (r.args.size() < 8 * reg_count)
        return error_request;
    RegisterFile want{};
    for (unsigned i = 0; i < reg_count; ++i) {
        auto v = parse_le32(r.args.substr(8 * i, 8));
        if (!v)
            return error_request;
        want[i] = *v;
    }
    return r.target.set_registers(want) ? ok : error_request;
}

std::string read_register(Request& r)
{
    auto n = parse_number(r.args);
    if (!n || *n >= x87_end)
        return error_request;
    if (*n >= x87_first)
        return unavailable(*n);
    return le32_hex(r.target.registers()[*n]);
}

std::string write_register(Request& r)
{
    size_t eq = r.args.find('=');
    if (eq == std::string_view::npos)
        return error_request;
    auto n = parse_number(r.args.substr(0, eq));
    auto v = parse_le32(r.args.substr(eq + 1));
    if (!n || !v || *n >= reg_count)
        return error_request;
    return r.target.set_register(static_cast<Reg>(*n), *v) ? ok : error_request;
}

std::string read_memory(Request& r)
{
    uint32_t address, length;
    if (!address_and_length(r.args, address, length) || length == 0)
        return error_request;
    // A shorter answer is allowed; the client asks again for the rest.
    std::vector<uint8_t> bytes(std::min<uint32_t>(length, max_packet / 2));
    size_t n = r.target.read_memory(address, bytes);
    if (n == 0)
        return error_memory;
    return hex_bytes(std::span(bytes.data(), n));
}

// "addr,length:data", the data decoded by `decode` (hex digits for M,
// escaped binary for X).
template <typename Decode>
std::string write_memory(Request& r, Decode decode)
{
    size_t colon = r.args.find(':');
    uint32_t address, length;
    if (colon == std::string_view::npos || !address_and_length(r.args.substr(0, colon), address, length))
        return error_request;
    auto bytes = decode(r.args.substr(colon + 1));
    if (!bytes || bytes->size() != length)
        return error_request;
    if (length == 0)
        return ok;
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
    return r.target.write_memory(address, data) ? ok : error_memory;
}

std::string write_hex_memory(Request& r) { return write_memory(r, parse_bytes); }
std::string write_binary_memory(Request& r) { return write_memory(r, unescape); }

// Z0 and z0 software, Z1 and z1 hardware breakpoints; watchpoints are not
// offered. Conditions and commands after ';' are ignored.
// Z2/z2 (write), Z3/z3 (read), Z4/z4 (access) "type,addr,length": 1, 2 or 4
// bytes aligned to their length, as a debug register holds them.
std::string watchpoint(Request& r, bool insert)
{
    uint32_t address, length;
    if (!address_and_length(r.args.substr(2), address, length) || (length != 1 && length != 2 && length != 4) ||
        address % length != 0)
        return error_request;
    const WatchKind what = r.args[0] == '2'   ? WatchKind::write
                           : r.args[0] == '3' ? WatchKind::read
                                              : WatchKind::access;
    if (r.target.set_watchpoint({address, length, what}, insert))
        return ok;
    return insert ? error_no_register : error_request;
}

std::string breakpoint(Request& r, bool insert)
{
    std::string_view a = r.args;
    if (a.size() >= 2 && a[1] == ',' && a[0] >= '2' && a[0] <= '4')
        return watchpoint(r, insert);
    if (a.size() < 2 || a[1] != ',' || (a[0] != '0' && a[0] != '1'))
        return {};
    std::string_view args = a.substr(2);
    size_t comma = args.find(',');
    if (comma == std::string_view::npos)
        return error_request;
    auto address = parse_number(args.substr(0, comma));
    size_t end = args.find(';', comma + 1);
    auto length = parse_number(args.substr(comma + 1, end == std::string_view::npos ? end : end - comma - 1));
    if (!address || !length)
        return error_request;
    BreakKind kind = a[0] == '0' ? BreakKind::software : BreakKind::hardware;
    return r.target.set_breakpoint(kind, *address, insert) ? ok : error_request;
}

std::string insert_breakpoint(Request& r) { return breakpoint(r, true); }
std::string remove_breakpoint(Request& r) { return breakpoint(r, false); }

// Goes on, from `address` if one is given.
std::string resume_at(Request& r, std::string_view address, Command::Action action, uint8_t signal)
{
    if (!address.empty()) {
        auto a = parse_number(address);
        if (!a || !r.target.set_register(eip, *a))
            return error_request;
    }
    r.command = Command{action, signal};
    return {};
}

std::string resume(Request& r) { return resume_at(r, r.args, Command::resume, 0); }
std::string step(Request& r) { return resume_at(r, r.args, Command::step, 0); }

// "sig[;addr]"
std::string with_signal(Request& r, Command::Action action)
{
    size_t semi = r.args.find(';');
    auto sig = parse_number(r.args.substr(0, semi));
    if (!sig || *sig > 0xFF)
        return error_request;
    return resume_at(r, semi == std::string_view::npos ? std::string_view() : r.args.substr(semi + 1), action,
                     static_cast<uint8_t>(*sig));
}

std::string resume_with_signal(Request& r) { return with_signal(r, Command::resume); }
std::string step_with_signal(Request& r) { return with_signal(r, Command::step); }

std::string kill(Request& r)
{
    r.command = Command{Command::kill};
    return {};
}

std::string detach(Request& r)
{
    r.command = Command{Command::detach};
    return {};
}

// Agreed: one thread, no symbols wanted.
std::string agreed(Request&) { return ok; }

std::string supported(Request&)
{
    return "PacketSize=" + hex_number(max_packet) + ";QStartNoAckMode+;qXfer:features:read+;swbreak+;hwbreak+";
}

// The program was started for the client, which kills it on leaving.
std::string attached(Request&) { return "0"; }
std::string current_thread(Request&) { return "QC1"; }
std::string first_threads(Request&) { return "m1"; }
std::string more_threads(Request&) { return "l"; }

// "annex:offset,length" of the target description.
std::string features(Request& r)
{
    size_t colon = r.args.find(':');
    uint32_t offset, length;
    if (colon == std::string_view::npos || !address_and_length(r.args.substr(colon + 1), offset, length))
        return error_request;
    if (r.args.substr(0, colon) != "target.xml")
        return "E00";
    if (offset >= target_xml.size())
        return "l";
    std::string_view part = target_xml.substr(offset, std::min<uint32_t>(length, max_packet / 2));
    return std::string(1, offset + part.size() >= target_xml.size() ? 'l' : 'm').append(part);
}

// Session::stopped() turns acknowledgements off once the answer is sent.
std::string no_ack_mode(Request&) { return ok; }

// General queries and settings by name: the packet is the name alone, or
// the name, ':' and its arguments.
constexpr struct {
    std::string_view name;
    Handler answer;
} named[] = {
    {"qSupported", supported},
    {"qAttached", attached},
    {"qC", current_thread},
    {"qfThreadInfo", first_threads},
    {"qsThreadInfo", more_threads},
    {"qSymbol", agreed},
    {"qXfer:features:read", features},
    {"QStartNoAckMode", no_ack_mode},
};

std::string by_name(std::string_view packet, Request& r)
{
    for (const auto& n : named) {
        if (!packet.starts_with(n.name))
            continue;
        std::string_view rest = packet.substr(n.name.size());
        if (rest.empty() || rest[0] == ':') {
            r.args = rest.empty() ? rest : rest.substr(1);
            return n.answer(r);
        }
    }
    return {};
}

// Every other packet by its letter.
constexpr struct {
    char letter;
    Handler answer;
} lettered[] = {
    {'?', stop_reason},         {'g', read_registers},      {'G', write_registers},
    {'p', read_register},       {'P', write_register},      {'m', read_memory},
    {'M', write_hex_memory},    {'X', write_binary_memory}, {'Z', insert_breakpoint},
    {'z', remove_breakpoint},   {'c', resume},              {'s', step},
    {'C', resume_with_signal},  {'S', step_with_signal},    {'k', kill},
    {'D', detach},              {'H', agreed},              {'T', agreed},
};

}  // namespace

const std::string_view target_xml = xml;

Session::Session(DebugTarget& target, Connection& connection) : target_(target), connection_(connection) {}

size_t Session::pull(int timeout_ms)
{
    if (!connected_)
        return 0;
    auto bytes = connection_.receive(timeout_ms);
    if (!bytes) {
        connected_ = false;
        return 0;
    }
    std::vector<Event> events;
    reader_.feed(*bytes, events);
    for (Event& e : events)
        queue(std::move(e));
    return bytes->size();
}

// A client may send while the program runs, and nothing is answered until
// it stops: past max_queued, only an interrupt is kept (one is enough), and
// the rest is dropped as if it had never come. A client that keeps to the
// protocol sends nothing else meanwhile; one that waits for an
// acknowledgement sends its packet again.
void Session::queue(Event e)
{
    const size_t cost = sizeof(Event) + e.body.size();
    if (queued_ + cost > max_queued && (e.kind != Event::interrupt || interrupts_))
        return;
    queued_ += cost;
    interrupts_ += e.kind == Event::interrupt;
    pending_.push_back(std::move(e));
}

Event Session::take()
{
    Event e = std::move(pending_.front());
    pending_.pop_front();
    queued_ -= sizeof(Event) + e.body.size();
    interrupts_ -= e.kind == Event::interrupt;
    return e;
}

void Session::send(const std::string& body)
{
    last_sent_ = frame(body);
    if (connected_ && !connection_.send(last_sent_))
        connected_ = false;
}

Command Session::stopped(const Stop& why)
{
    last_stop_ = why;
    // The client waits for the stop that ends a resume; the first stop it
    // asks about with '?'.
    if (running_) {
        running_ = false;
        send(stop_reply(last_stop_));
    }
    while (connected_) {
        while (!pending_.empty()) {
            Event e = take();
            switch (e.kind) {
            case Event::ack:
            case Event::interrupt:  // already stopped
                break;
            case Event::nak:
                if (ack_mode_ && !last_sent_.empty() && !connection_.send(last_sent_))
                    connected_ = false;
                break;
            case Event::bad_checksum:
                if (ack_mode_ && !connection_.send("-"))
                    connected_ = false;
                break;
            case Event::too_long:
            case Event::malformed:
            case Event::packet: {
                if (ack_mode_ && !connection_.send("+")) {
                    connected_ = false;
                    break;
                }
                std::optional<Command> command;
                std::string reply = e.kind == Event::packet ? answer(e.body, command) : error_request;
                if (command) {
                    // kill has no answer; detach says OK; a resume is answered
                    // by the next stop.
                    if (command->action == Command::detach)
                        send(ok);
                    running_ = command->action == Command::resume || command->action == Command::step;
                    return *command;
                }
                send(reply);
                if (e.body == "QStartNoAckMode") {
                    ack_mode_ = false;
                    last_sent_.clear();
                }
                break;
            }
            }
        }
        pull(-1);
    }
    return {Command::kill};
}

bool Session::interrupted()
{
    if (!connected_)
        return true;
    // All that has come so far, within reason: a client that sends without
    // end wakes the program's wait for a key less often.
    for (int reads = 0; reads < 64 && pull(0) > 0; ++reads) {
    }
    if (!connected_)
        return true;
    if (!interrupts_)
        return false;
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [](const Event& e) { return e.kind == Event::interrupt; });
    if (it == pending_.end())
        return false;
    queued_ -= sizeof(Event) + it->body.size();
    --interrupts_;
    pending_.erase(it);
    return true;
}

void Session::exited(uint8_t code)
{
    if (running_)
        send(std::string("W").append(hex_byte(code)));
    running_ = false;
}

void Session::terminated(uint8_t signal)
{
    if (running_)
        send(std::string("X").append(hex_byte(signal)));
    running_ = false;
}

std::string Session::answer(std::string_view p, std::optional<Command>& command)
{
    if (p.empty())
        return {};
    Request r{target_, last_stop_, p.substr(1), command};
    if (p[0] == 'q' || p[0] == 'Q')
        return by_name(p, r);
    for (const auto& l : lettered)
        if (l.letter == p[0])
            return l.answer(r);
    return {};
}

}  // namespace elfrun::gdb
