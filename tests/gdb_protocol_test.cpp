// The gdb remote protocol without gdb: the byte stream cut into packets,
// packets framed, and a session answering packets over a fake program.
#include <gtest/gtest.h>

#include <map>

#include "elfrun/gdb_protocol.h"
#include "elfrun/gdb_stub.h"

namespace {

using namespace elfrun::gdb;

// Adds only the frame and never rejects or rewrites a body, so tests can build packets that frame
// would not produce, such as a run count with nothing to repeat. The sum comes from checksum
// itself; literal packets such as "$g#67" in the tests tie it to fixed values.
std::string framed(std::string_view raw_body)
{
    // A packet as a client frames it: the body as given, no escaping added.
    static const char hexd[] = "0123456789abcdef";
    uint8_t sum = checksum(raw_body);
    std::string packet = "$";
    // The sum goes out as two lowercase hex digits, high half first: the body "g" is the single
    // byte 0x67, so the packet is "$g#67".
    packet.append(raw_body).append("#") += hexd[sum >> 4];
    return packet += hexd[sum & 15];
}

// One reader takes all pieces, so a packet may begin in one and end in another.
std::vector<Event> read_all(std::initializer_list<std::string> pieces)
{
    PacketReader reader;
    std::vector<Event> events;
    for (const auto& p : pieces)
        reader.feed(p, events);
    return events;
}

std::string describe(const std::vector<Event>& events)
{
    // Indexed by the event's kind, so the order must follow the enumeration in Event. A kind added
    // there needs its name at the same place here.
    static const char* names[] = {"packet", "bad_checksum", "too_long", "malformed", "interrupt", "ack", "nak"};
    std::string s;
    for (const auto& e : events)
    {
        s += names[e.kind];
        // Only the first 40 characters are shown, which keeps a failure message readable when a
        // packet is near the size limit.
        if (e.kind == Event::packet)
            s.append("(").append(e.body.substr(0, 40)).append(")");
        s += " ";
    }
    return s;
}

TEST(GdbPackets, StreamIsCutIntoPackets)
{
    // One character over the limit, so the smallest body that must be refused.
    const std::string huge(max_packet + 1, 'a');
    // Sent without a closing '#'. The reader has to give it up and still recognise the good packet
    // that follows.
    const std::string endless(10 * max_packet, 'b');
    std::string runs = "a";  // 1 + 200 * 97 bytes once expanded
    // A count character stands for its code less 29, so '~' (126) adds 97 copies. The body is only
    // 401 characters on the wire but grows to 19401, which means the limit has to hold for the
    // expanded text.
    for (int i = 0; i < 200; ++i)
        runs += "*~";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<Event> want;
    } cases[] = {
        {"one packet", {"$g#67"}, {{Event::packet, "g"}}},
        {"acks, naks and Ctrl-C between packets", {"+$?#3f-\x03"},
         {{Event::ack, ""}, {Event::packet, "?"}, {Event::nak, ""}, {Event::interrupt, ""}}},
        {"noise between packets is ignored", {"xyz\r\n$g#67"}, {{Event::packet, "g"}}},
        {"checksum in capitals", {framed("qC").substr(0, 4) + "B4"}, {{Event::packet, "qC"}}},
        {"wrong checksum", {"$g#68"}, {{Event::bad_checksum, ""}}},
        {"checksum not hex", {"$g#6z"}, {{Event::bad_checksum, ""}}},
        {"split anywhere", {"$m8", "000000,", "4#", framed("m8000000,4").substr(12, 1), framed("m8000000,4").substr(13)},
         {{Event::packet, "m8000000,4"}}},
        {"a packet cut short by a new one", {"$m100$g#67"}, {{Event::packet, "g"}}},
        {"cut off mid-packet: nothing yet", {"$m1000,4#f"}, {}},
        {"run-length expanded", {framed("0* 1*!")}, {{Event::packet, "000011111"}}},
        {"escapes kept for the binary decoder", {framed("X0,2:}]}\x03")}, {{Event::packet, "X0,2:}]}\x03"}}},
        {"an escaped star is no count", {framed("}\x0a" "a")}, {{Event::packet, "}\x0a" "a"}}},
        {"count with nothing to repeat", {framed("* ")}, {{Event::malformed, ""}}},
        {"count cut off", {framed("a*")}, {{Event::malformed, ""}}},
        {"count below one", {framed("a*\x1d")}, {{Event::malformed, ""}}},
        {"too long, then a good packet", {framed(huge), "$g#67"}, {{Event::too_long, ""}, {Event::packet, "g"}}},
        {"runs that expand past the bound", {framed(runs)}, {{Event::too_long, ""}}},
        {"a packet that never ends, then one that does", {"$", endless, endless, "$g#67"}, {{Event::packet, "g"}}},
    };
    for (const auto& c : cases) {
        // Each case gets a new reader, as an unfinished packet would otherwise run into the next
        // case.
        PacketReader reader;
        std::vector<Event> got;
        for (const auto& p : c.pieces)
            reader.feed(p, got);
        EXPECT_EQ(got, c.want) << c.name << ": " << describe(got);
    }
}

TEST(GdbPackets, FramesEscapeAndCompress)
{
    // Run lengths follow from the count character, the extra copies plus 29. Four zeros are one
    // '0' and 3 copies, count 32, a blank. Three zeros would need the unprintable 31 and stay as
    // they are. Seven need 35, which is '#', so the run stops at 5 copies, count '"', and one '0'
    // follows. The longest run is 98, count '~'. An escaped byte is '}' and the byte XOR 0x20, so
    // '$' is sent as 0x04.
    struct Case {
        std::string body, wire;
    } cases[] = {
        {"OK", "$OK#9a"},
        {"", "$#00"},
        {"0000", "$0* #4a"},
        {"000", "$000#90"},
        // 7 and 8 characters would need '#' and '$' as counts.
        {"0000000", "$0*\"0#" },
        {"00000000", "$0*\"00#"},
        {std::string(98, 'f'), "$f*~#"},
        {std::string(99, 'f'), "$f*~f#"},
        {"a$b#c}d*e", "$a}\x04" "b}\x03" "c}]d}\x0a" "e#"},
    };
    for (const auto& c : cases) {
        std::string wire = frame(c.body);
        // The checksum is that of what is between '$' and '#'.
        size_t hash = wire.rfind('#');
        ASSERT_NE(hash, std::string::npos);
        // Only the part up to '#' is compared with the table. The two digits after it are checked
        // below by framing the same body again.
        EXPECT_EQ(wire.substr(0, hash + 1), c.wire.substr(0, c.wire.rfind('#') + 1)) << c.body;
        // After '#' come exactly two digits, so the packet ends three bytes from that mark.
        EXPECT_EQ(wire.size(), hash + 3);
        EXPECT_EQ(wire, framed(wire.substr(1, hash - 1))) << c.body;
    }
}

TEST(GdbPackets, FramedBodiesComeBackAsSent)
{
    // All 256 byte values, among them the zero byte and the characters that have a meaning in the
    // framing.
    std::string all_bytes;
    for (int i = 0; i < 256; ++i)
        all_bytes += static_cast<char>(i);
    const std::string bodies[] = {
        "T05swbreak:;", all_bytes, std::string(300, '*') + std::string(300, '}') + std::string(300, '#'),
        std::string(1000, '0') + "12" + std::string(7, 'x') + std::string(8, 'y'), "a*b",
    };
    for (const auto& body : bodies) {
        // A round trip through frame and the reader. The wrong count or kind stops the test before
        // events[0] is used.
        auto events = read_all({frame(body)});
        ASSERT_EQ(events.size(), 1u) << describe(events);
        ASSERT_EQ(events[0].kind, Event::packet);
        // The reader expands runs but leaves escapes in the body, so the test has to undo them
        // itself to get the original bytes.
        EXPECT_EQ(unescape(events[0].body), body);
    }
}

TEST(GdbPackets, HexFields)
{
    struct Number {
        const char* text;
        std::optional<uint32_t> value;
    } numbers[] = {
        {"0", 0},       {"8000000", 0x08000000}, {"ffffffff", 0xffffffff}, {"FfFf", 0xffff},
        {"", {}},       {"100000000", {}},       {"-1", {}},              {"12g", {}},
        {"0x10", {}},   {" 1", {}},
    };
    // A number is one to eight hex digits in either case and nothing else. The ninth digit in
    // "100000000" would overflow 32 bits, and a sign, a prefix or a blank is refused instead of
    // skipped.
    for (const auto& n : numbers)
        EXPECT_EQ(parse_number(n.text), n.value) << n.text;

    EXPECT_EQ(parse_bytes("00ff7F"), (std::vector<uint8_t>{0, 0xff, 0x7f}));
    EXPECT_EQ(parse_bytes(""), std::vector<uint8_t>{});
    EXPECT_EQ(parse_bytes("abc"), std::nullopt);
    EXPECT_EQ(parse_bytes("zz"), std::nullopt);
    // Registers travel as bytes, lowest first: 78 56 34 12 is 0x12345678. Addresses and lengths go
    // through parse_number instead, with the highest digit first.
    EXPECT_EQ(parse_le32("78563412"), 0x12345678u);
    EXPECT_EQ(parse_le32("785634"), std::nullopt);
    EXPECT_EQ(le32_hex(0x0800001b), "1b000008");
    EXPECT_EQ(hex_number(0x4000), "4000");
    EXPECT_EQ(hex_number(0), "0");
    // An escape with no byte after it cannot be decoded and fails the whole text. In the next line
    // ']' XOR 0x20 gives '}'.
    EXPECT_EQ(unescape("}"), std::nullopt);
    EXPECT_EQ(unescape("a}]b"), "a}b");
}

// A program of 8 KiB at 0x1000, the last two bytes of it unreadable past
// 0x2ffe, and a segment register the program may not change.
class FakeProgram : public DebugTarget {
public:
    // Readable addresses run from 0x1000 to 0x2ffd. The odd size puts the end inside an aligned
    // word, so a 4-byte read at 0x2ffc can be only half satisfied.
    static constexpr uint32_t base = 0x1000, size = 0x1ffe;
    RegisterFile regs{};
    std::vector<uint8_t> memory = std::vector<uint8_t>(size);
    // Insertions less removals for each kind and address, so a pair of matching packets leaves 0
    // and an entry, not an empty map.
    std::map<std::pair<BreakKind, uint32_t>, int> breakpoints;

    FakeProgram()
    {
        // Each register gets a value of its own, 0x11111111 times its number, so a reply with two
        // registers exchanged does not match.
        for (unsigned i = 0; i < reg_count; ++i)
            regs[i] = 0x11111111 * i;
        regs[cs] = 0x1b;
        regs[ss] = 0x23;
        // Makes neighbouring bytes differ. The first four are 00, 07, 0e and 15, which is the
        // reply expected for "m1000,4".
        for (uint32_t i = 0; i < size; ++i)
            memory[i] = static_cast<uint8_t>(i * 7);
    }
    RegisterFile registers() const override { return regs; }
    bool set_register(Reg r, uint32_t v) override
    {
        // From cs to the end of the enumeration a register accepts only the value it already has.
        // A client that writes back what it read succeeds, and a real change is refused.
        if (r >= cs && v != regs[r])
            return false;
        regs[r] = v;
        return true;
    }
    bool set_registers(const RegisterFile& all) override
    {
        // All fixed registers are compared before anything is assigned, so a refused register file
        // leaves the program exactly as it was.
        for (unsigned r = cs; r < reg_count; ++r)
            if (all[r] != regs[r])
                return false;
        regs = all;
        return true;
    }
    size_t read_memory(uint32_t address, std::span<uint8_t> out) const override
    {
        if (address < base || address >= base + size)
            return 0;
        // Clips the read at the end of memory and returns how much was copied. At 0x2ffc two bytes
        // are left, so a request for 4 yields 2. A start outside the range yields 0.
        size_t n = std::min<size_t>(out.size(), base + size - address);
        std::copy_n(memory.begin() + (address - base), n, out.begin());
        return n;
    }
    bool write_memory(uint32_t address, std::span<const uint8_t> bytes) override
    {
        if (address < base || bytes.size() > base + size - address)
            return false;
        std::copy(bytes.begin(), bytes.end(), memory.begin() + (address - base));
        return true;
    }
    bool set_breakpoint(BreakKind kind, uint32_t address, bool insert) override
    {
        breakpoints[{kind, address}] += insert ? 1 : -1;
        return true;
    }
    // Room for two watchpoints.
    std::vector<elfrun::Watchpoint> watchpoints;
    bool set_watchpoint(const elfrun::Watchpoint& w, bool insert) override
    {
        // Removal needs an equal watchpoint, with the same address, length and kind. An insertion
        // beyond the second, or a removal of one that was not set, falls to the last branch and
        // fails.
        auto it = std::find(watchpoints.begin(), watchpoints.end(), w);
        if (insert && watchpoints.size() < 2)
            watchpoints.push_back(w);
        else if (!insert && it != watchpoints.end())
            watchpoints.erase(it);
        else
            return false;
        return true;
    }
};

// The client's bytes, handed over one piece at a time ("": nothing came
// yet), then a hang-up.
class FakeClient : public Connection {
public:
    // An empty string in the queue and an empty queue mean different things: the first is a moment
    // without data, the second a closed connection. A test that wants the client to stay connected
    // has to end its pieces with "".
    std::deque<std::string> input;
    std::string output;
    std::optional<std::string> receive(int) override
    {
        // Nothing refills the queue by itself, so each later call reports the hang-up again.
        if (input.empty())
            return std::nullopt;
        std::string s = std::move(input.front());
        input.pop_front();
        return s;
    }
    bool send(std::string_view bytes) override
    {
        // Collects everything sent since the start, acknowledgements included, so tests can
        // compare the whole exchange and notice an extra byte.
        output += bytes;
        return true;
    }
};

std::string le(uint32_t v) { return le32_hex(v); }

TEST(GdbSession, AnswersPackets)
{
    // Never handed to a session, so it keeps the starting values from which the expected replies
    // are made.
    FakeProgram base;
    std::string all_regs;
    for (uint32_t v : base.regs)
        all_regs += le(v);
    // Stands for the registers whose values are not available: eight of 20 digits and eight of 8,
    // each digit an 'x'. With the 16 before them they are numbered up to 0x1f, which is why "p20"
    // is an error.
    std::string x87 = std::string(8 * 20 + 8 * 8, 'x');

    // The replies fall into groups. An empty one means that the packet is not supported, E01 that
    // it is badly formed or asks for something refused, and E14 that the memory cannot be reached.
    // For the target description, 'm' comes before a part with more to follow and 'l' before the
    // last.
    struct Case {
        std::string packet, reply;
    } cases[] = {
        {"?", "T05"},
        {"g", all_regs + x87},
        {"p8", le(base.regs[eip])},
        {"p0", le(base.regs[eax])},
        {"pf", le(base.regs[gs])},
        {"p10", std::string(20, 'x')},
        {"p1f", std::string(8, 'x')},
        {"p20", "E01"},
        {"p", "E01"},
        {"P0=78563412", "OK"},
        {"P0=1234", "E01"},
        {"Pa=1b000000", "OK"},   // cs as it is
        {"Pa=08000000", "E01"},  // cs to ring 0
        {"P10=00000000", "E01"},
        {"G" + all_regs, "OK"},
        {"G" + all_regs.substr(0, 100), "E01"},
        {"m1000,4", "00070e15"},
        {"m2ffc,4", "e4eb"},  // the readable part only
        {"m2ffe,1", "E14"},
        {"m0,4", "E14"},
        {"mc0000000,10", "E14"},
        {"m1000,0", "E01"},
        {"m1000", "E01"},
        {"mzz,4", "E01"},
        {"m1000,100000000", "E01"},
        {"M1000,2:abcd", "OK"},
        {"M1000,2:abc", "E01"},
        {"M1000,3:abcd", "E01"},
        {"M1000,2:zzzz", "E01"},
        {"M0,1:00", "E14"},
        {"M2ffd,2:0000", "E14"},
        {"X1000,0:", "OK"},
        {"X1000,2:}]a", "OK"},
        {"X1000,2:}", "E01"},
        {"X1000,1:ab", "E01"},
        {"Z0,1004,1", "OK"},
        {"z0,1004,1", "OK"},
        {"Z1,1004,1", "OK"},
        {"Z0,1004,1;X1,0", "OK"},
        {"Z2,1004,4", "OK"},
        {"Z3,1001,1", "OK"},
        {"Z4,1002,2", "OK"},
        {"Z2,1002,4", "E01"},  // not aligned to its length
        {"Z4,1001,2", "E01"},
        {"Z2,1000,8", "E01"},  // more than a debug register holds
        {"Z3,1000,3", "E01"},
        {"Z2,1000,0", "E01"},
        {"Z2,1000", "E01"},
        {"z2,1004,4", "E01"},  // not set
        {"Z5,1004,4", ""},
        {"Z0,zz,1", "E01"},
        {"Z0,1004", "E01"},
        {"Z", ""},
        {"qXfer:features:read:target.xml:0,5", "m<?xml"},
        {"qXfer:features:read:target.xml:ffff,10", "l"},
        {"qXfer:features:read:other.xml:0,10", "E00"},
        {"qXfer:features:read:target.xml:0", "E01"},
        {"qAttached", "0"},
        {"qAttached:1", "0"},
        {"qAttachedX", ""},
        {"qSupported:multiprocess+;swbreak+",
         "PacketSize=4000;QStartNoAckMode+;qXfer:features:read+;swbreak+;hwbreak+"},
        {"qSymbol::", "OK"},
        {"qC", "QC1"},
        {"qCRC:1000,4", ""},
        {"QStartNoAckMode", "OK"},
        {"QNonStop:1", ""},
        {"q", ""},
        {"Q", ""},
        {"qfThreadInfo", "m1"},
        {"qsThreadInfo", "l"},
        {"Hg0", "OK"},
        {"vCont?", ""},
        {"vMustReplyEmpty", ""},
        {"qTStatus", ""},
        {"c", ""},
        {"C0b;zz", "E01"},
        {"C1ff", "E01"},
    };
    for (const auto& c : cases) {
        // A new program and session for each packet, so a register or breakpoint set by one case
        // cannot change the reply to another. This is also why "z2,1004,4" finds nothing to
        // remove.
        FakeProgram target;
        FakeClient client;
        Session session(target, client);
        std::optional<Command> command;
        EXPECT_EQ(session.answer(c.packet, command), c.reply) << c.packet;
    }
}

// One session runs through the whole test and each step builds on the state left by the one
// before, so the order of the packets matters.
TEST(GdbSession, PacketsChangeTheProgram)
{
    FakeProgram target;
    FakeClient client;
    Session session(target, client);
    std::optional<Command> command;
    session.answer("P0=78563412", command);
    EXPECT_EQ(target.regs[eax], 0x12345678u);

    RegisterFile want = target.regs;
    want[esp] = 0xbffff000;
    want[eip] = 0x08000010;
    std::string g;
    for (uint32_t v : want)
        g += le(v);
    // The 224 characters are the unavailable registers, 8 * 20 + 8 * 8. A client sends back the
    // full text it got from "g", so they have to be accepted behind the real values.
    EXPECT_EQ(session.answer("G" + g + std::string(224, 'x'), command), "OK");
    EXPECT_EQ(target.regs, want);
    // A register file with one value the program may not have changes none.
    for (Reg refused : {cs, gs}) {
        RegisterFile bad = want;
        bad[eax] = 0xdeadbeef;
        bad[esp] = 0x1000;
        // Flipping one bit turns cs from 0x1b into 0x13. The new eax and esp would be allowed by
        // themselves and come earlier in the file, so they show whether part of a refused file was
        // stored.
        bad[refused] ^= 8;
        std::string b;
        for (uint32_t v : bad)
            b += le(v);
        EXPECT_EQ(session.answer("G" + b, command), "E01") << refused;
        EXPECT_EQ(target.regs, want) << refused;
    }
    // A register takes eight digits, so the one for eip starts at 8 * eip. Digits that are not hex
    // there must fail the packet before any register changes.
    EXPECT_EQ(session.answer("G" + g.substr(0, 8 * eip) + "zzzzzzzz" + g.substr(8 * eip + 8), command), "E01");
    EXPECT_EQ(target.regs, want);

    session.answer("M1000,3:abcdef", command);
    // The binary form carries raw bytes with escapes: "}]" is '}', "}\x0a" is '*', and 'a' stands
    // for itself. The length 3 counts decoded bytes, not the five sent.
    session.answer("X1003,3:}]}\x0a" "a", command);
    // The seventh byte was not addressed by either packet and must still hold its first value, 6 *
    // 7.
    EXPECT_EQ(std::vector<uint8_t>(target.memory.begin(), target.memory.begin() + 7),
              (std::vector<uint8_t>{0xab, 0xcd, 0xef, '}', '*', 'a', 6 * 7}));

    session.answer("Z0,8000010,1", command);
    session.answer("Z1,8000020,1", command);
    session.answer("z0,8000010,1", command);
    // Inserted and removed once, so the balance is 0, while the hardware breakpoint at the other
    // address remains.
    EXPECT_EQ(target.breakpoints[std::pair(BreakKind::software, 0x08000010u)], 0);
    EXPECT_EQ(target.breakpoints[std::pair(BreakKind::hardware, 0x08000020u)], 1);
    // Packets that only read or change the program must leave the command empty, since a filled
    // one tells the caller to let the program go on.
    EXPECT_FALSE(command);

    using elfrun::WatchKind;
    // The fake program has room for two. The third request is refused with a code of its own, E1c,
    // and not with the E01 of a malformed packet; it succeeds once the second watchpoint is
    // removed.
    EXPECT_EQ(session.answer("Z2,8000040,4", command), "OK");
    EXPECT_EQ(session.answer("Z3,8000046,2", command), "OK");
    EXPECT_EQ(session.answer("Z4,8000048,1", command), "E1c") << "no room left";
    EXPECT_EQ(target.watchpoints, (std::vector<elfrun::Watchpoint>{{0x08000040, 4, WatchKind::write},
                                                                   {0x08000046, 2, WatchKind::read}}));
    EXPECT_EQ(session.answer("z3,8000046,2", command), "OK");
    EXPECT_EQ(session.answer("Z4,8000048,1", command), "OK");
    EXPECT_EQ(target.watchpoints, (std::vector<elfrun::Watchpoint>{{0x08000040, 4, WatchKind::write},
                                                                   {0x08000048, 1, WatchKind::access}}));
    EXPECT_FALSE(command);

    // The rows share one program, so eip carries over: "C0b" gives no address and keeps the
    // 0x08000104 set by the row before. Signals are hex, which makes 0b signal 11.
    struct Resume {
        const char* packet;
        Command::Action action;
        uint8_t signal;
        uint32_t eip;
    } resumes[] = {
        {"c", Command::resume, 0, 0x08000010},
        {"s", Command::step, 0, 0x08000010},
        {"c8000100", Command::resume, 0, 0x08000100},
        {"s8000104", Command::step, 0, 0x08000104},
        {"C0b", Command::resume, 11, 0x08000104},
        {"S05;8000200", Command::step, 5, 0x08000200},
        {"k", Command::kill, 0, 0x08000200},
        {"D", Command::detach, 0, 0x08000200},
    };
    for (const auto& r : resumes) {
        std::optional<Command> c;
        // These packets return an empty text because their answer, if there is one, is sent
        // elsewhere: a resume is answered by the next stop, and a detach is answered by stopped.
        EXPECT_EQ(session.answer(r.packet, c), "") << r.packet;
        // A missing command ends the test here, because the lines below dereference it.
        ASSERT_TRUE(c) << r.packet;
        EXPECT_EQ(c->action, r.action) << r.packet;
        EXPECT_EQ(c->signal, r.signal) << r.packet;
        EXPECT_EQ(target.regs[eip], r.eip) << r.packet;
    }
}

TEST(GdbSession, TargetDescriptionReadsInPieces)
{
    FakeProgram target;
    FakeClient client;
    Session session(target, client);
    std::string xml;
    // Reads the description as a client does, in parts of at most 0x1f0 (496) bytes, and goes on
    // until a part is marked as the last.
    for (uint32_t offset = 0;;) {
        std::optional<Command> command;
        std::string part = session.answer("qXfer:features:read:target.xml:" + hex_number(offset) + ",1f0", command);
        ASSERT_FALSE(part.empty());
        ASSERT_TRUE(part[0] == 'm' || part[0] == 'l') << part;
        xml += part.substr(1);
        // The first character is the marker and not part of the text, so the next offset grows by
        // one less than the reply's length.
        offset += static_cast<uint32_t>(part.size() - 1);
        if (part[0] == 'l')
            break;
        // Ends the test if the last part never comes, which would otherwise keep the loop running
        // for ever.
        ASSERT_LT(offset, 100000u);
    }
    EXPECT_EQ(xml, target_xml);
    for (const char* reg : {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip", "eflags",
                            "cs", "ss", "ds", "es", "fs", "gs", "st0", "fop"})
        EXPECT_NE(xml.find("name=\"" + std::string(reg) + "\""), std::string::npos) << reg;
    EXPECT_NE(xml.find("<architecture>i386</architecture>"), std::string::npos);
}

// Runs one stop of a session over the client's bytes.
struct Served {
    Command command;
    std::string output;
};

// Covers a single stop from beginning to end: stopped handles packets until one of them resumes or
// ends the program, or the client hangs up. With no reason given, a default Stop is used, which
// the client sees as T05.
Served serve(std::vector<std::string> input, Stop why = {})
{
    FakeProgram target;
    FakeClient client;
    client.input.assign(input.begin(), input.end());
    Session session(target, client);
    Command c = session.stopped(why);
    return {c, client.output};
}

TEST(GdbSession, AcknowledgesAndResumes)
{
    // The outputs are complete transcripts. A good packet earns '+' and then its reply, a bad
    // checksum '-' and no reply. Continue and step add only their '+', as the stop they lead to is
    // not part of the case. Once no-ack mode is agreed, neither sign is sent, and the packet with
    // the wrong checksum leaves no trace.
    struct Case {
        const char* name;
        std::vector<std::string> input;
        Stop why;
        Command::Action action;
        std::string output;
    } cases[] = {
        {"stop reply, then continue", {"+$?#3f", "$c#63"}, {}, Command::resume, "+" + frame("T05") + "+"},
        {"a breakpoint's stop", {"$?#3f$s#73"}, {sigtrap, Stop::software_breakpoint}, Command::step,
         "+" + frame("T05swbreak:;") + "+"},
        {"a write watchpoint's stop", {"$?#3f$c#63"},
         {sigtrap, Stop::watchpoint, {0x0804a010, 4, elfrun::WatchKind::write}}, Command::resume,
         "+" + frame("T05watch:804a010;") + "+"},
        {"a read watchpoint's stop", {"$?#3f$c#63"},
         {sigtrap, Stop::watchpoint, {0x1002, 2, elfrun::WatchKind::read}}, Command::resume,
         "+" + frame("T05rwatch:1002;") + "+"},
        {"an access watchpoint's stop", {"$?#3f$c#63"},
         {sigtrap, Stop::watchpoint, {0x1001, 1, elfrun::WatchKind::access}}, Command::resume,
         "+" + frame("T05awatch:1001;") + "+"},
        {"a fault's stop", {"$?#3f$k#6b"}, {sigsegv, Stop::other}, Command::kill, "+" + frame("T0b") + "+"},
        {"bad checksum asks again", {"$?#00", "$?#3f", "$c#63"}, {}, Command::resume,
         "-+" + frame("T05") + "+"},
        {"nak repeats the last reply", {"$?#3f-", "$c#63"}, {}, Command::resume,
         "+" + frame("T05") + frame("T05") + "+"},
        {"too long gets an error", {framed(std::string(max_packet + 10, 'm')), "$c#63"}, {}, Command::resume,
         "+" + frame("E01") + "+"},
        {"malformed gets an error", {framed("* "), "$c#63"}, {}, Command::resume, "+" + frame("E01") + "+"},
        {"unknown packet: empty reply", {"$vCont?#49$c#63"}, {}, Command::resume, "+" + frame("") + "+"},
        {"no-ack mode", {"$QStartNoAckMode#b0", "+$?#3f$?#00$c#63"}, {}, Command::resume,
         "+" + frame("OK") + frame("T05")},
        {"detach answers OK", {"$D#44"}, {}, Command::detach, "+" + frame("OK")},
        {"Ctrl-C while stopped is ignored", {"\x03$c#63"}, {}, Command::resume, "+"},
        {"hang-up mid-packet is a kill", {"$m1000,"}, {}, Command::kill, ""},
        {"hang-up at once is a kill", {}, {}, Command::kill, ""},
    };
    for (const auto& c : cases) {
        Served s = serve(c.input, c.why);
        EXPECT_EQ(s.command.action, c.action) << c.name;
        EXPECT_EQ(s.output, c.output) << c.name;
    }
}

// Whatever a client sends while the program runs, the session holds a
// bounded amount of it: the first packets wait for the stop, the excess is
// dropped, and an interrupt behind it still gets through.
TEST(GdbSession, HoldsBoundedInputWhileRunning)
{
    // Each chunk is made of whole packets or single control bytes, so repeating it never leaves
    // half a packet at the seam.
    const struct {
        const char* name;
        std::string chunk;  // sent again and again, 4 MiB in all
    } cases[] = {
        {"packets", [] {
             std::string c;
             while (c.size() < 4000)
                 c += frame("m1000,4");
             return c;
         }()},
        {"long packets", framed("M1000,1:" + std::string(max_packet - 20, '0'))},
        {"acknowledgements", std::string(4096, '+')},
        {"interrupts", std::string(4096, '\x03')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProgram target;
        FakeClient client;
        Session session(target, client);
        size_t most = 0, sent = 0;
        while (sent < (4u << 20)) {
            // The empty piece ends each round with "nothing came yet". Without it the queue would
            // run dry, and the session would take that for a hang-up.
            client.input = {c.chunk, ""};
            sent += c.chunk.size();
            session.interrupted();
            // Measured after each round, so the limit is checked for the whole flood and not just
            // for its end.
            most = std::max(most, session.queued());
        }
        EXPECT_LE(most, Session::max_queued);
        // Guards against a session that would meet the limit by keeping nothing at all.
        EXPECT_GT(most, 0u);
        // The queue is full by now. The interrupt must be noticed without finding room behind the
        // packets that wait.
        client.input = {"\x03", ""};
        EXPECT_TRUE(session.interrupted()) << "an interrupt after all that";
        // Stopped: what was kept is answered in order, then the session
        // serves new packets.
        client.input = {"+" + frame("?"), frame("c")};
        // Forget what was sent during the flood, so that the checks below see only the replies
        // made after the stop.
        client.output.clear();
        EXPECT_EQ(session.stopped({sigint}).action, Command::resume);
        // Compares just the end, because the replies to the packets kept from the flood come
        // first. Signal 2 gives T02, and the final '+' acknowledges the continue.
        EXPECT_TRUE(client.output.ends_with("+" + frame("T02") + "+")) << client.output.substr(0, 200);
        EXPECT_LE(session.queued(), 0u);
        if (c.chunk.starts_with("$m")) {
            std::string reply = "+" + frame("00070e15");
            size_t answered = 0;
            for (size_t at = 0; (at = client.output.find(reply, at)) != std::string::npos; at += reply.size())
                ++answered;
            // The count shows that a good number of the early packets survived, and the next line
            // that together they are smaller than the limit.
            EXPECT_GT(answered, 100u);
            EXPECT_LT(answered * frame("m1000,4").size(), Session::max_queued);
            // A search from the back that may start only at position 0 succeeds just when the
            // output begins with this reply.
            EXPECT_EQ(client.output.rfind(reply, 0), 0u) << "the first packet first";
        }
    }
}

TEST(GdbSession, InterruptsWhileRunning)
{
    // Shared by all blocks, while each block has its own client and session, so no queued packet
    // or connection state passes from one to the next.
    FakeProgram target;
    {
        FakeClient client;
        // Each call of interrupted reads up to the next empty piece: the first finds nothing, the
        // second the Ctrl-C.
        client.input = {"", "\x03", ""};
        Session session(target, client);
        EXPECT_FALSE(session.interrupted());  // nothing came
        EXPECT_TRUE(session.interrupted());   // Ctrl-C
        EXPECT_TRUE(session.connected());
    }
    {
        // A packet sent while running waits for the stop; a hang-up stops it.
        FakeClient client;
        client.input = {"$?#3f", ""};
        Session session(target, client);
        EXPECT_FALSE(session.interrupted());
        // The input is used up, so this call meets the hang-up. It counts as an interrupt, because
        // the program must stop when nobody is left to control it.
        EXPECT_TRUE(session.interrupted());
        EXPECT_FALSE(session.connected());
        EXPECT_EQ(session.stopped({sigint}).action, Command::kill);
        // The question that waited is not answered, nor even acknowledged, once the connection is
        // gone.
        EXPECT_EQ(client.output, "");
    }
    {
        // The stop that ends a resume is told unasked, and so is the end.
        FakeClient client;
        // The first piece arrives while the program runs and is kept. At the stop both its packets
        // are served, the continue included, so stopped returns without needing new input.
        client.input = {"$?#3f$c#63", "", "$s#73"};
        Session session(target, client);
        EXPECT_FALSE(session.interrupted());
        EXPECT_EQ(session.stopped({sigint}).action, Command::resume);
        EXPECT_EQ(client.output, "+" + frame("T02") + "+");
        // The client's continue is still open, so this stop is reported at once, before any packet
        // asks for it. The first stop was told only in reply to "?".
        EXPECT_EQ(session.stopped({sigtrap, Stop::software_breakpoint}).action, Command::step);
        EXPECT_EQ(client.output, "+" + frame("T02") + "+" + frame("T05swbreak:;") + "+");
        // The exit status is sent in hex, 42 as W2a, and closes the open step. The terminated call
        // after it finds no open request and adds nothing.
        session.exited(42);
        session.terminated(sigsegv);  // nobody waits any more
        EXPECT_EQ(client.output, "+" + frame("T02") + "+" + frame("T05swbreak:;") + "+" + frame("W2a"));
    }
    {
        // After a detach the client hears nothing of the end.
        FakeClient client;
        client.input = {"$D#44"};
        Session session(target, client);
        EXPECT_EQ(session.stopped({}).action, Command::detach);
        // The OK was the last word to this client, so the end of the program adds nothing to the
        // output.
        session.exited(0);
        EXPECT_EQ(client.output, "+" + frame("OK"));
    }
    {
        // A fault passed on to the program ends it: the client hears so.
        FakeClient client;
        client.input = {"$C0b#d5"};
        Session session(target, client);
        // The session only hands the signal on in the command; delivering it is up to the caller.
        // The test plays that part by calling terminated, which answers the open continue with
        // X0b.
        Command c = session.stopped({sigsegv});
        EXPECT_EQ(c.action, Command::resume);
        EXPECT_EQ(c.signal, sigsegv);
        session.terminated(sigsegv);
        EXPECT_EQ(client.output, "+" + frame("X0b"));
    }
}

}  // namespace
