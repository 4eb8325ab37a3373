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

}  // namespace

const std::string_view target_xml = xml;

Session::Session(DebugTarget& target, Connection& connection) : target_(target), connection_(connection) {}

bool Session::pull(int timeout_ms)
{
    if (!connected_)
        return false;
    auto bytes = connection_.receive(timeout_ms);
    if (!bytes) {
        connected_ = false;
        return false;
    }
    std::vector<Event> events;
    reader_.feed(*bytes, events);
    pending_.insert(pending_.end(), events.begin(), events.end());
    return true;
}

void Session::send(const std::string& body)
{
    last_sent_ = frame(body);
    if (connected_ && !connection_.send(last_sent_))
        connected_ = false;
}

std::string Session::stop_reply() const
{
    std::string r = "T";
    r += hex_byte(last_stop_.signal);
    if (last_stop_.cause == Stop::software_breakpoint)
        r += "swbreak:;";
    else if (last_stop_.cause == Stop::hardware_breakpoint)
        r += "hwbreak:;";
    else if (last_stop_.cause == Stop::watchpoint)
        r += watch_stop_field(last_stop_.watched);
    return r;
}

// Z2/z2 (write), Z3/z3 (read), Z4/z4 (access) "type,addr,length": 1, 2 or 4
// bytes aligned to their length, as a debug register holds them.
std::string Session::watchpoint_request(char kind, std::string_view rest)
{
    uint32_t address, length;
    if (!address_and_length(rest.substr(2), address, length) || (length != 1 && length != 2 && length != 4) ||
        address % length != 0)
        return error_request;
    const WatchKind what = rest[0] == '2'   ? WatchKind::write
                           : rest[0] == '3' ? WatchKind::read
                                            : WatchKind::access;
    const bool insert = kind == 'Z';
    if (target_.set_watchpoint({address, length, what}, insert))
        return ok;
    return insert ? error_no_register : error_request;
}

Command Session::stopped(const Stop& why)
{
    last_stop_ = why;
    // The client waits for the stop that ends a resume; the first stop it
    // asks about with '?'.
    if (running_) {
        running_ = false;
        send(stop_reply());
    }
    while (connected_) {
        while (!pending_.empty()) {
            Event e = std::move(pending_.front());
            pending_.pop_front();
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
    pull(0);
    if (!connected_)
        return true;
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [](const Event& e) { return e.kind == Event::interrupt; });
    if (it == pending_.end())
        return false;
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
    char kind = p[0];
    std::string_view rest = p.substr(1);

    auto resume_at = [&](std::string_view address, Command::Action action, uint8_t signal) -> std::string {
        if (!address.empty()) {
            auto a = parse_number(address);
            if (!a || !target_.set_register(eip, *a))
                return error_request;
        }
        command = Command{action, signal};
        return {};
    };

    switch (kind) {
    case '?':
        return stop_reply();
    case 'g': {
        RegisterFile regs = target_.registers();
        std::string r;
        for (uint32_t v : regs)
            r += le32_hex(v);
        for (unsigned i = x87_first; i < x87_end; ++i)
            r += unavailable(i);
        return r;
    }
    case 'G': {
        if (rest.size() < 8 * reg_count)
            return error_request;
        RegisterFile now = target_.registers();
        RegisterFile want{};
        for (unsigned i = 0; i < reg_count; ++i) {
            auto v = parse_le32(rest.substr(8 * i, 8));
            if (!v)
                return error_request;
            want[i] = *v;
        }
        for (unsigned i = 0; i < reg_count; ++i)
            if (want[i] != now[i] && !target_.set_register(static_cast<Reg>(i), want[i]))
                return error_request;
        return ok;
    }
    case 'p': {
        auto n = parse_number(rest);
        if (!n || *n >= x87_end)
            return error_request;
        if (*n >= x87_first)
            return unavailable(*n);
        return le32_hex(target_.registers()[*n]);
    }
    case 'P': {
        size_t eq = rest.find('=');
        if (eq == std::string_view::npos)
            return error_request;
        auto n = parse_number(rest.substr(0, eq));
        auto v = parse_le32(rest.substr(eq + 1));
        if (!n || !v || *n >= reg_count)
            return error_request;
        return target_.set_register(static_cast<Reg>(*n), *v) ? ok : error_request;
    }
    case 'm': {
        uint32_t address, length;
        if (!address_and_length(rest, address, length) || length == 0)
            return error_request;
        // A shorter answer is allowed; the client asks again for the rest.
        std::vector<uint8_t> bytes(std::min<uint32_t>(length, max_packet / 2));
        size_t n = target_.read_memory(address, bytes);
        if (n == 0)
            return error_memory;
        return hex_bytes(std::span(bytes.data(), n));
    }
    case 'M':
    case 'X': {
        size_t colon = rest.find(':');
        uint32_t address, length;
        if (colon == std::string_view::npos || !address_and_length(rest.substr(0, colon), address, length))
            return error_request;
        std::vector<uint8_t> bytes;
        if (kind == 'M') {
            auto b = parse_bytes(rest.substr(colon + 1));
            if (!b)
                return error_request;
            bytes = std::move(*b);
        } else {
            auto b = unescape(rest.substr(colon + 1));
            if (!b)
                return error_request;
            bytes.assign(b->begin(), b->end());
        }
        if (bytes.size() != length)
            return error_request;
        if (length == 0)
            return ok;
        return target_.write_memory(address, bytes) ? ok : error_memory;
    }
    case 'Z':
    case 'z': {
        // Z0 software, Z1 hardware breakpoints; Z2 write, Z3 read, Z4 access watchpoints.
        if (rest.size() >= 2 && rest[1] == ',' && rest[0] >= '2' && rest[0] <= '4')
            return watchpoint_request(kind, rest);
        if (rest.size() < 2 || rest[1] != ',' || (rest[0] != '0' && rest[0] != '1'))
            return {};
        std::string_view args = rest.substr(2);
        size_t comma = args.find(',');
        if (comma == std::string_view::npos)
            return error_request;
        auto address = parse_number(args.substr(0, comma));
        size_t end = args.find(';', comma + 1);  // conditions and commands are ignored
        auto length = parse_number(args.substr(comma + 1, end == std::string_view::npos ? end : end - comma - 1));
        if (!address || !length)
            return error_request;
        BreakKind bk = rest[0] == '0' ? BreakKind::software : BreakKind::hardware;
        return target_.set_breakpoint(bk, *address, kind == 'Z') ? ok : error_request;
    }
    case 'c':
        return resume_at(rest, Command::resume, 0);
    case 's':
        return resume_at(rest, Command::step, 0);
    case 'C':
    case 'S': {
        size_t semi = rest.find(';');
        auto sig = parse_number(rest.substr(0, semi));
        if (!sig || *sig > 0xFF)
            return error_request;
        return resume_at(semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1),
                         kind == 'C' ? Command::resume : Command::step, static_cast<uint8_t>(*sig));
    }
    case 'k':
        command = Command{Command::kill};
        return {};
    case 'D':
        command = Command{Command::detach};
        return {};
    case 'H':
    case 'T':
        return ok;  // one thread
    case 'q':
        if (p.starts_with("qSupported"))
            return "PacketSize=" + hex_number(max_packet) +
                   ";QStartNoAckMode+;qXfer:features:read+;swbreak+;hwbreak+";
        // The program was started for the client, which kills it on leaving.
        if (p == "qAttached" || p.starts_with("qAttached:"))
            return "0";
        if (p == "qC")
            return "QC1";
        if (p == "qfThreadInfo")
            return "m1";
        if (p == "qsThreadInfo")
            return "l";
        if (p.starts_with("qSymbol"))
            return ok;
        if (p.starts_with("qXfer:features:read:")) {
            std::string_view args = p.substr(20);
            size_t colon = args.find(':');
            uint32_t offset, length;
            if (colon == std::string_view::npos || !address_and_length(args.substr(colon + 1), offset, length))
                return error_request;
            if (args.substr(0, colon) != "target.xml")
                return "E00";
            if (offset >= target_xml.size())
                return "l";
            std::string_view part = target_xml.substr(offset, std::min<uint32_t>(length, max_packet / 2));
            return (offset + part.size() >= target_xml.size() ? "l" : "m") + std::string(part);
        }
        return {};
    case 'Q':
        if (p == "QStartNoAckMode")
            return ok;  // stopped() turns acknowledgements off once it is sent
        return {};
    default:
        return {};
    }
}

}  // namespace elfrun::gdb
