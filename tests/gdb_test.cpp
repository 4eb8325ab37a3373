// elfrun --gdb as its users meet it: the real gdb client in batch mode on
// the built image and on a program that faults; and a raw client that sends
// what gdb never would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>

#include "elfrun/gdb_protocol.h"
#include "elfrun/gdb_server.h"
#include "support/guest.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tiny_elf.h"

namespace {

using guest::Finished;

const std::regex listening("waiting for gdb on 127\\.0\\.0\\.1:([0-9]+)\n");

// elfrun and gdb alike run under this limit.
guest::Spawn gdb_spawn()
{
    guest::Spawn how;
    how.max_seconds = 30;
    return how;
}

// elfrun --gdb 0 on an image, as gdb's target.
class Served {
public:
    // With hold_input, elfrun's standard input stays open and empty: a wait
    // for a key goes on.
    Served(std::vector<std::string> args, const std::string& image, bool hold_input = false)
        : child_(ELFRUN_PROGRAM, with_gdb(std::move(args), image), spawn(hold_input))
    {
        auto p = child_.wait_for_error(listening);
        port_ = p ? std::stoi(*p) : 0;
    }
    int port() const { return port_; }
    void send_signal(int number) { child_.send_signal(number); }
    std::optional<std::string> wait_for_output(const std::regex& pattern) { return child_.wait_for_output(pattern); }
    Finished finish() { return child_.finish(); }

private:
    static std::vector<std::string> with_gdb(std::vector<std::string> args, const std::string& image)
    {
        args.insert(args.end(), {"--gdb", "0", image});
        return args;
    }
    static guest::Spawn spawn(bool hold_input)
    {
        guest::Spawn how = gdb_spawn();
        how.hold_input = hold_input;
        return how;
    }
    guest::Child child_;
    int port_ = 0;
};

struct Debugged {
    Finished gdb;     // gdb's own output on standard output, its complaints on standard error
    Finished elfrun;
};

// gdb's arguments for a batch of commands against the stub on port, with
// the image's symbols if one is named.
std::vector<std::string> gdb_batch(int port, const std::vector<std::string>& commands,
                                   const std::string& image = "")
{
    std::vector<std::string> args = {"-nx", "-batch", "-ex", "set confirm off"};
    if (!image.empty())
        args.push_back(image);
    args.insert(args.end(), {"-ex", "target remote 127.0.0.1:" + std::to_string(port)});
    for (const auto& c : commands)
        args.insert(args.end(), {"-ex", c});
    return args;
}

// Runs gdb in batch mode on image served by elfrun with args, one command
// after another.
Debugged debug(const std::string& image, std::vector<std::string> args,
               const std::vector<std::string>& commands)
{
    std::filesystem::path gdb = GDB_PROGRAM;
    if (!std::filesystem::exists(gdb)) {
        ADD_FAILURE() << "gdb is missing (Debian package gdb; the scripts install it)";
        return {};
    }
    Served served(std::move(args), image);
    EXPECT_NE(served.port(), 0) << "elfrun did not say where it listens";
    Debugged d;
    d.gdb = guest::run_process(gdb.string(), gdb_batch(served.port(), commands, image), gdb_spawn());
    d.elfrun = served.finish();
    return d;
}

// Each piece must occur in text, one after another.
void expect_in_order(const std::string& text, const std::vector<std::string>& pieces, const char* name)
{
    size_t at = 0;
    for (const auto& p : pieces) {
        size_t found = text.find(p, at);
        if (found == std::string::npos) {
            ADD_FAILURE() << name << ": missing '" << p << "' after offset " << at << " of:\n" << text;
            return;
        }
        at = found + p.size();
    }
}

// The value gdb printed last for "p/x ...": "$3 = 0x8000616" gives 0x8000616.
std::vector<uint32_t> printed_values(const std::string& text)
{
    std::vector<uint32_t> out;
    static const std::regex value("\\$[0-9]+ = 0x([0-9a-f]+)");
    for (std::sregex_iterator it(text.begin(), text.end(), value), end; it != end; ++it)
        out.push_back(static_cast<uint32_t>(std::stoul((*it)[1].str(), nullptr, 16)));
    return out;
}

std::string without_listening(const std::string& err)
{
    return std::regex_replace(err, std::regex("elfrun: waiting for gdb on [^\n]*\n"), "");
}

// Writes "waiting\n", then waits for a key in getchar, whose int 0x80 is
// at 0x08000014, and returns it.
std::string key_waiting_image(const guest::TempDir& dir)
{
    // push ebx; write("waiting\n"); mov ebx, 12; int 0x80; pop ebx; ret
    std::vector<uint8_t> code = {0x53, 0xB8, 0,    0,    0x20, 0x08, 0xB9, 8,    0,    0,    0,    0x31,
                                 0xDB, 0xCD, 0x80, 0xBB, 12,   0,    0,    0,    0xCD, 0x80, 0x5B, 0xC3};
    std::string waiting = "waiting\n";
    auto bytes = tiny::build({code, {}, std::vector<uint8_t>(waiting.begin(), waiting.end())});
    return dir.file("waiting", std::string(bytes.begin(), bytes.end())).string();
}

class GdbClient : public ::testing::Test {
protected:
    void SetUp() override { root_.write("test.elf", guest::image_file()); }
    std::vector<std::string> rooted(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"--root", root_.path().string()});
        return args;
    }
    guest::TempDir root_;
};

// A breakpoint on a library routine by its name, its arguments read from
// the stack, the SS register, one instruction stepped, the breakpoint gone
// and the program run on to its end, its result gdb's exit code.
TEST_F(GdbClient, BreaksInALibraryRoutineAndRunsToTheEnd)
{
    Debugged d = debug(ELFTEST_IMAGE, rooted({"--ss", "0x2b"}),
                       {"break printf", "continue", "x/s *(char **)($esp + 4)",
                        "p/x *(unsigned *)($esp + 8)", "p/x $ss", "p/x $pc", "x/2i $pc", "stepi",
                        "p/x $pc", "delete", "continue"});
    expect_in_order(d.gdb.out,
                    {"0x08000000 in _start ()", "Breakpoint 1 at ", "Breakpoint 1, ", " in printf ()",
                     "\"SS=%X\\n\"", "= 0x2b", "= 0x2b", "[Inferior 1 (Remote target) exited with code 052]"},
                    "gdb");
    // The step went from the routine's first instruction to its second.
    static const std::regex second("=> 0x[0-9a-f]+ <printf>:[^\n]*\n +0x([0-9a-f]+) <printf\\+");
    std::smatch m;
    auto values = printed_values(d.gdb.out);
    ASSERT_TRUE(std::regex_search(d.gdb.out, m, second)) << d.gdb.out;
    ASSERT_EQ(values.size(), 4u) << d.gdb.out;
    EXPECT_EQ(values[3], std::stoul(m[1].str(), nullptr, 16));
    EXPECT_LT(values[2], values[3]);
    EXPECT_EQ(d.gdb.err, "");

    // The program ran as it would have without gdb.
    EXPECT_EQ(d.elfrun.status, 42);
    EXPECT_EQ(d.elfrun.out, "testing\n\nSS=2B\n");
    EXPECT_EQ(without_listening(d.elfrun.err), "elfrun: program returned 42\n");
}

// Memory and registers written from gdb, hardware breakpoints, the kernel's
// memory refused, detach and kill, and --trace beside gdb.
TEST_F(GdbClient, ChangesAndEndsTheProgram)
{
    struct Case {
        const char* name;
        std::vector<std::string> args, commands, gdb_says;
        int status;
        std::string out;
        std::vector<std::string> err;  // in this order; none: nothing at all
    } cases[] = {
        {"memory written, then detached",
         {"-q"},
         {"break printf", "continue", "set var *(unsigned *)($esp + 8) = 0x1234", "detach"},
         {"Breakpoint 1, ", "[Inferior 1 (Remote target) detached]"},
         42, "testing\n\nSS=1234\n", {}},
        {"registers written: the routine returns at once",
         {"-q"},
         {"break puts", "continue", "set var $eax = 7", "set var $pc = *(unsigned *)$esp",
          "set var $esp = $esp + 4", "delete", "continue"},
         {"Breakpoint 1, ", " in puts ()", "exited with code 052"},
         42, "SS=23\n", {}},
        {"hardware breakpoint, kernel memory refused, then killed",
         {},
         {"hbreak printf", "continue", "x/4x 0xfffff000", "x/4x 0", "kill"},
         {"Hardware assisted breakpoint 1 at ", "Breakpoint 1, ", " in printf ()",
          "[Inferior 1 (Remote target) killed]"},
         137, "testing\n\n", {"elfrun: killed from gdb\n"}},
        {"traced while debugged",
         {"--trace"},
         {"break printf", "continue", "continue"},
         {"Breakpoint 1, ", "exited with code 052"},
         42, "testing\n\nSS=23\n",
         {"write(0x", "\"testing\\n\", 8) = 8\n", "write(", "\"SS=23\\n\", 6) = 6\n", "call4(42) = 0\n",
          "+++ returned 42 +++\n"}},
    };
    for (const auto& c : cases) {
        Debugged d = debug(ELFTEST_IMAGE, rooted(c.args), c.commands);
        expect_in_order(d.gdb.out, c.gdb_says, c.name);
        EXPECT_EQ(d.elfrun.status, c.status) << c.name;
        EXPECT_EQ(d.elfrun.out, c.out) << c.name;
        std::string err = without_listening(d.elfrun.err);
        if (c.err.empty()) {
            EXPECT_EQ(err, "") << c.name;
        }
        expect_in_order(err, c.err, c.name);
    }

    // Memory the program may not read is an error to gdb, the last word of
    // the stack is not; gdb's leaving kills the program.
    Debugged d = debug(ELFTEST_IMAGE, rooted({"-q"}),
                       {"x/x 0xfffff000", "x/x 0", "x/x 0xbffffffc", "x/x 0xc0000000"});
    expect_in_order(d.gdb.err,
                    {"Cannot access memory at address 0xfffff000", "Cannot access memory at address 0x0",
                     "Cannot access memory at address 0xc0000000"},
                    "memory the program may not read");
    EXPECT_NE(d.gdb.out.find("0xbffffffc:\t0x"), std::string::npos) << d.gdb.out;
    EXPECT_EQ(d.elfrun.status, 137);
}

// The faulting program stops with SIGSEGV at the faulting instruction, with
// the registers as elfrun reports them without gdb; continuing delivers the
// fault, and the run ends as it would have.
TEST_F(GdbClient, StopsAtAFault)
{
    Finished plain = guest::run_process(ELFRUN_PROGRAM, {FAULT_PROGRAM});
    ASSERT_EQ(plain.status, 139) << plain.err;
    std::smatch eip;
    ASSERT_TRUE(std::regex_search(plain.err, eip, std::regex("eip (0x[0-9a-f]{8}) \\(fill\\+"))) << plain.err;

    std::vector<std::string> regs = {"eax", "ebx", "ecx", "edx", "esi", "edi", "ebp", "esp", "eflags"};
    std::vector<std::string> commands = {"continue", "p/x $pc"};
    for (const auto& r : regs)
        commands.push_back("p/x $" + r);
    commands.insert(commands.end(), {"bt", "continue"});
    Debugged d = debug(FAULT_PROGRAM, {}, commands);
    expect_in_order(d.gdb.out,
                    {"Program received signal SIGSEGV, Segmentation fault.", " in fill (", "#1 ",
                     " in _start ()", "Program terminated with signal SIGSEGV, Segmentation fault."},
                    "gdb");
    auto values = printed_values(d.gdb.out);
    ASSERT_EQ(values.size(), 1 + regs.size()) << d.gdb.out;
    EXPECT_EQ(values[0], std::stoul(eip[1].str(), nullptr, 16));
    for (size_t i = 0; i < regs.size(); ++i) {
        std::smatch m;
        std::regex reg(regs[i] + "=([0-9a-f]{8})");
        ASSERT_TRUE(std::regex_search(plain.err, m, reg)) << regs[i];
        EXPECT_EQ(values[1 + i], std::stoul(m[1].str(), nullptr, 16)) << regs[i];
    }
    EXPECT_EQ(d.elfrun.status, plain.status);
    EXPECT_EQ(d.elfrun.out, plain.out);
    EXPECT_EQ(without_listening(d.elfrun.err), plain.err);
}

// The instruction that comes before the one marked as gdb's pc ("=>") in a
// disassembly, or nothing.
std::string before_pc(const std::string& disassembly, size_t& from)
{
    size_t mark = disassembly.find("\n=> ", from);
    if (mark == std::string::npos)
        return {};
    from = mark + 1;
    size_t start = disassembly.rfind('\n', mark - 1);
    return disassembly.substr(start + 1, mark - start - 1);
}

// gdb's watch, rwatch and awatch on variables of 1, 2 and 4 bytes: each
// stops after the access, at the next instruction not yet run (the one
// before it is the access), with gdb's values; the program ends as it would
// have, in exactly as many instructions; a watchpoint set once the
// variables were used is seen, and the fifth of five is refused.
TEST_F(GdbClient, WatchpointsStopAfterTheAccess)
{
    Finished plain = guest::run_process(ELFRUN_PROGRAM, {"--stats", WATCHED_PROGRAM});
    ASSERT_EQ(plain.status, 36) << plain.err;
    std::smatch count;
    ASSERT_TRUE(std::regex_search(plain.err, count, std::regex("elfrun: stats: instructions [0-9]+\n")))
        << plain.err;

    // The loop writes counter = 1, 2, 3, small = 2, 4, 6, middle = 3, 6, 9,
    // then reads them back, each in turn.
    const struct {
        std::string watch;  // the command
        std::string variable;
        std::vector<std::string> says;  // at the first stop, then the second
    } cases[] = {
        {"watch", "counter",
         {"Hardware watchpoint 1: counter", "Old value = 0", "New value = 1", "Old value = 1", "New value = 2"}},
        {"watch", "small",
         {"Hardware watchpoint 1: small", "Old value = 0 '\\000'", "New value = 2 '\\002'",
          "Old value = 2 '\\002'", "New value = 4 '\\004'"}},
        {"watch", "middle",
         {"Hardware watchpoint 1: middle", "Old value = 0", "New value = 3", "Old value = 3", "New value = 6"}},
        {"rwatch", "counter", {"Hardware read watchpoint 1: counter", "Value = 1", "Value = 2"}},
        {"rwatch", "small", {"Hardware read watchpoint 1: small", "Value = 2 '\\002'", "Value = 4 '\\004'"}},
        {"rwatch", "middle", {"Hardware read watchpoint 1: middle", "Value = 3", "Value = 6"}},
        {"awatch", "counter",
         {"Hardware access (read/write) watchpoint 1: counter", "Old value = 0", "New value = 1", "Value = 1"}},
        {"awatch", "small",
         {"Hardware access (read/write) watchpoint 1: small", "Old value = 0 '\\000'", "New value = 2 '\\002'",
          "Value = 2 '\\002'"}},
        {"awatch", "middle",
         {"Hardware access (read/write) watchpoint 1: middle", "Old value = 0", "New value = 3", "Value = 3"}},
    };
    for (const auto& c : cases) {
        const std::string name = c.watch + " " + c.variable;
        Debugged d = debug(WATCHED_PROGRAM, {"--stats"},
                           {"p/x &" + c.variable, name, "continue", "disassemble", "continue", "disassemble",
                            "delete", "continue"});
        std::vector<std::string> says = c.says;
        says.push_back("[Inferior 1 (Remote target) exited with code 044]");
        expect_in_order(d.gdb.out, says, name.c_str());
        auto values = printed_values(d.gdb.out);
        ASSERT_FALSE(values.empty()) << name << ": " << d.gdb.out;
        std::ostringstream address;
        address << "0x" << std::hex << values[0];
        size_t from = 0;
        for (int stop = 1; stop <= 2; ++stop) {
            std::string access = before_pc(d.gdb.out, from);
            std::smatch m;
            EXPECT_TRUE(std::regex_search(access, m, std::regex(address.str() + "\\b")))
                << name << ", stop " << stop << ": the instruction before the pc is '" << access << "'\n"
                << d.gdb.out;
        }
        EXPECT_EQ(d.elfrun.status, 36) << name;
        EXPECT_NE(d.elfrun.err.find(count[0].str()), std::string::npos) << name << ": " << d.elfrun.err;
    }

    // Set once the loop has written counter (at the line that reads it
    // back): the later writes are seen.
    Debugged late = debug(WATCHED_PROGRAM, {"--stats"},
                          {"break watched.c:15", "continue", "p counter", "delete", "watch counter", "continue",
                           "continue", "continue"});
    expect_in_order(late.gdb.out,
                    {"$1 = 1", "Hardware watchpoint 2: counter", "Old value = 1", "New value = 2", "Old value = 2",
                     "New value = 3", "exited with code 044"},
                    "set after a breakpoint");
    EXPECT_NE(late.elfrun.err.find(count[0].str()), std::string::npos) << late.elfrun.err;

    // Four debug registers: one of five watchpoints cannot be inserted (gdb
    // inserts them in an order of its own), and once one is deleted the
    // program goes on to stop at the others.
    Debugged five = debug(WATCHED_PROGRAM, {"--stats"},
                          {"watch counter", "watch small", "watch middle", "rwatch counter", "awatch small",
                           "continue", "delete 5", "continue", "delete", "continue"});
    EXPECT_NE(five.gdb.err.find("Could not insert hardware watchpoint "), std::string::npos) << five.gdb.err;
    expect_in_order(five.gdb.out, {"Hardware watchpoint 1: counter", "Old value = 0", "New value = 1",
                                   "exited with code 044"},
                    "five watchpoints");
    EXPECT_EQ(five.elfrun.status, 36);
    EXPECT_NE(five.elfrun.err.find(count[0].str()), std::string::npos) << five.elfrun.err;
}

// Ctrl-C in gdb stops the running program where it is.
TEST_F(GdbClient, CtrlCStopsTheProgram)
{
    // write("looping\n"), then jmp $ at 0x0800000e
    std::vector<uint8_t> code = {0xB8, 0, 0, 0x20, 0x08, 0xB9, 8, 0, 0, 0, 0x31, 0xDB, 0xCD, 0x80, 0xEB, 0xFE};
    std::string looping = "looping\n";
    auto bytes = tiny::build({code, {}, std::vector<uint8_t>(looping.begin(), looping.end())});
    std::string image = root_.file("looping", std::string(bytes.begin(), bytes.end())).string();

    Served served({"--max-instructions", "4000000000"}, image);
    ASSERT_NE(served.port(), 0);
    guest::Child gdb(GDB_PROGRAM, gdb_batch(served.port(), {"continue", "p/x $pc", "kill"}), gdb_spawn());
    // The program runs once it has written its line; gdb waits for it then.
    ASSERT_TRUE(served.wait_for_output(std::regex("looping\n")));
    gdb.send_signal(SIGINT);
    Finished g = gdb.finish();
    expect_in_order(g.out, {"Program received signal SIGINT, Interrupt.", "= 0x800000e",
                            "[Inferior 1 (Remote target) killed]"},
                    "gdb");
    Finished f = served.finish();
    EXPECT_EQ(f.status, 137);
    EXPECT_EQ(f.out, looping);
}

// A program waiting for a key stops at its kernel call, and makes the call
// again when it goes on: it is there to be interrupted once more, and the
// trace shows no call that did not happen.
TEST_F(GdbClient, CtrlCStopsAProgramWaitingForAKey)
{
    Served served({"--trace"}, key_waiting_image(root_), true);
    ASSERT_NE(served.port(), 0);
    guest::Child gdb(GDB_PROGRAM,
                     gdb_batch(served.port(), {"continue", "p/x $pc", "continue", "p/x $pc", "kill"}),
                     gdb_spawn());
    // Each Ctrl-C once gdb has let the program go on: one between two of
    // gdb's commands would end the batch instead.
    ASSERT_TRUE(served.wait_for_output(std::regex("waiting\n")));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gdb.send_signal(SIGINT);
    ASSERT_TRUE(gdb.wait_for_output(std::regex("(= 0x8000014)")));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gdb.send_signal(SIGINT);
    Finished g = gdb.finish();
    expect_in_order(g.out, {"Program received signal SIGINT, Interrupt.", "= 0x8000014",
                            "Program received signal SIGINT, Interrupt.", "= 0x8000014",
                            "[Inferior 1 (Remote target) killed]"},
                    "gdb");
    Finished f = served.finish();
    EXPECT_EQ(f.status, 137);
    EXPECT_EQ(f.out, "waiting\n");
    EXPECT_EQ(f.err.find("getchar"), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("write(0x08200000 \"waiting\\n\", 8) = 8"), std::string::npos) << f.err;
}

// A client of our own: raw bytes to the stub, replies read back.
class RawClient {
public:
    explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { close(); }
    bool connected() const { return connected_; }
    void send(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // What comes within the time, until a packet is complete (or the
    // connection closes).
    std::string receive(int ms = 5000)
    {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0)
                continue;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
            size_t hash = got.rfind('#');
            if (hash != std::string::npos && got.size() >= hash + 3)
                break;
        }
        return got;
    }
    // One packet sent and its reply, without the acknowledgement.
    std::string ask(const std::string& body)
    {
        send(elfrun::gdb::frame(body));
        std::string r = receive();
        if (r.starts_with("+"))
            r.erase(0, 1);
        send("+");
        return r;
    }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    bool connected_ = false;
};

// Hostile and malformed packets get error replies; a second client finds
// nobody to talk to; Ctrl-C stops a running program; a client that goes
// away mid-packet ends the run as a kill does.
TEST(GdbServer, SurvivesWhatGdbNeverSends)
{
    guest::TempDir dir;
    // inc eax; jmp back
    auto bytes = tiny::build({{0x40, 0xEB, 0xFD}, {}, {}});
    std::string image = dir.file("endless", std::string(bytes.begin(), bytes.end())).string();
    Served served({"--max-instructions", "4000000000"}, image);
    ASSERT_NE(served.port(), 0);
    RawClient client(served.port());
    ASSERT_TRUE(client.connected());
    RawClient second(served.port());
    EXPECT_EQ(second.receive(300), "");

    using elfrun::gdb::frame;
    struct Case {
        const char* name;
        std::string packet, reply;
    } cases[] = {
        {"stop reason", "?", "T05"},
        {"kernel memory", "mfffff000,10", "E14"},
        {"unmapped memory", "m0,4", "E14"},
        {"past the end of memory", "mffffffff,10", "E14"},
        {"write to unmapped memory", "M0,4:00000000", "E14"},
        {"bad address", "mzz,4", "E01"},
        {"no length", "m8000000", "E01"},
        {"data shorter than its length", "M8000000,4:90", "E01"},
        {"odd hex digits", "M8000000,1:9", "E01"},
        {"no such register", "p99", "E01"},
        {"register without value", "P0=", "E01"},
        {"segment register", "Pa=23000000", "E01"},
        {"short register file", "G00", "E01"},
        // Four debug registers: the same watchpoint twice takes two.
        {"write watchpoint", "Z2,8200000,4", "OK"},
        {"read watchpoint", "Z3,8200004,2", "OK"},
        {"access watchpoint", "Z4,8200006,1", "OK"},
        {"the same again", "Z2,8200000,4", "OK"},
        {"a fifth: no register free", "Z2,8200008,4", "E1c"},
        {"one removed", "z2,8200000,4", "OK"},
        {"a register free again", "Z2,8200008,4", "OK"},
        {"removing one not set", "z3,8200000,4", "E01"},
        {"not aligned to its length", "Z2,8200001,4", "E01"},
        {"longer than a register holds", "Z2,8200000,8", "E01"},
        {"all removed", "z2,8200000,4", "OK"},
        {"all removed", "z3,8200004,2", "OK"},
        {"all removed", "z4,8200006,1", "OK"},
        {"all removed", "z2,8200008,4", "OK"},
        {"none left", "z2,8200008,4", "E01"},
        {"breakpoint at a bad address", "Z0,zz,1", "E01"},
        {"unknown document", "qXfer:features:read:other.xml:0,10", "E00"},
        {"bad signal", "Cxyz", "E01"},
        {"unknown packet", "vMustReplyEmpty", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(client.ask(c.packet), frame(c.reply)) << c.name;

    // A register file that would change CS changes nothing, not even the
    // registers before it.
    std::string regs = client.ask("g");
    auto body = elfrun::gdb::expand_runs(regs.substr(1, regs.rfind('#') - 1));
    ASSERT_TRUE(body && body->size() > 16 * 8) << regs;
    std::string file = body->substr(0, 16 * 8);
    std::string changed = "78563412" + file.substr(8, 8 * 9) + "08000000" + file.substr(8 * 11);
    EXPECT_EQ(client.ask("G" + changed), frame("E01"));
    EXPECT_EQ(client.ask("g"), regs);
    EXPECT_EQ(client.ask("G" + file), frame("OK")) << "the same file again is no change";

    // Framing faults.
    auto framed = [](const std::string& raw) {
        return "$" + raw + "#" + elfrun::gdb::hex_byte(elfrun::gdb::checksum(raw));
    };
    client.send("$m0,4#00");
    EXPECT_EQ(client.receive(300), "-");
    client.send(framed("*"));
    // (An ack before a packet: '+' + s, since GCC 12 in Release takes
    // "+" + s for an overlapping copy.)
    EXPECT_EQ(client.receive(), '+' + frame("E01"));
    client.send('+' + framed(std::string(elfrun::gdb::max_packet + 100, 'x')));
    EXPECT_EQ(client.receive(), '+' + frame("E01"));
    client.send('+' + framed("m8000000,1"));
    std::string reply = client.receive();
    client.send("-");
    EXPECT_EQ(client.receive(), reply.substr(1)) << "a nak has the reply sent again";
    client.send("+");
    client.send("+\x01\xff junk between packets");
    EXPECT_EQ(client.ask("?"), frame("T05"));

    // Ctrl-C while it runs.
    client.send(frame("c"));
    EXPECT_EQ(client.receive(300), "+");
    client.send("\x03");
    EXPECT_EQ(client.receive(), frame("T02"));
    client.send("+");

    client.send("$m8000000,");
    client.close();
    Finished f = served.finish();
    EXPECT_EQ(f.status, 137);
    EXPECT_EQ(without_listening(f.err), "elfrun: gdb disconnected: program killed\n");
}

// A signal that asks elfrun to stop ends the run while it waits for gdb,
// and while gdb holds the program stopped, with the signal's status.
TEST(GdbServer, SignalsEndTheRunUnderGdb)
{
    guest::TempDir dir;
    auto bytes = tiny::build({{0x40, 0xEB, 0xFD}, {}, {}});
    std::string image = dir.file("endless", std::string(bytes.begin(), bytes.end())).string();
    {
        Served waiting({}, image);
        ASSERT_NE(waiting.port(), 0);
        waiting.send_signal(SIGINT);
        Finished f = waiting.finish();
        EXPECT_EQ(f.status, 130);
        EXPECT_EQ(without_listening(f.err), "elfrun: interrupted by signal 2 (Interrupt) while waiting for gdb\n");
    }
    {
        Served stopped({}, image);
        ASSERT_NE(stopped.port(), 0);
        RawClient client(stopped.port());
        EXPECT_EQ(client.ask("?"), elfrun::gdb::frame("T05"));
        stopped.send_signal(SIGTERM);
        Finished f = stopped.finish();
        EXPECT_EQ(f.status, 143);
        EXPECT_EQ(without_listening(f.err), "elfrun: interrupted by signal 15 (Terminated) while stopped in gdb\n");
    }
    {
        // Running: the machine stops at the signal and gdb hears of the end.
        Served running({"--max-instructions", "4000000000"}, image);
        ASSERT_NE(running.port(), 0);
        RawClient client(running.port());
        client.send(elfrun::gdb::frame("c"));
        EXPECT_EQ(client.receive(300), "+");
        running.send_signal(SIGINT);
        EXPECT_EQ(client.receive(), elfrun::gdb::frame("X02"));
        Finished f = running.finish();
        EXPECT_EQ(f.status, 130);
        EXPECT_NE(f.err.find("elfrun: interrupted by SIGINT, eip 0x0800000"), std::string::npos) << f.err;
    }
}

// While the program waits for a key, the stub still hears gdb: bytes that
// ask for nothing leave the wait alone, an interrupt stops the program at
// its kernel call, and a client that goes away, or a signal, ends the run.
TEST(GdbServer, AWaitForAKeyGivesWayToGdb)
{
    guest::TempDir dir;
    const std::string image = key_waiting_image(dir);
    using elfrun::gdb::frame;
    auto waiting = [](Served& served, RawClient& client) {
        client.send(frame("c"));
        EXPECT_EQ(client.receive(300), "+");
        ASSERT_TRUE(served.wait_for_output(std::regex("waiting\n")));
    };
    {
        Served served({}, image, true);
        ASSERT_NE(served.port(), 0);
        RawClient client(served.port());
        waiting(served, client);
        client.send("+");
        EXPECT_EQ(client.receive(300), "") << "an ack stops nothing";
        client.send("\x03");
        EXPECT_EQ(client.receive(), frame("T02"));
        client.send("+");
        EXPECT_EQ(client.ask("p8"), frame("14000008")) << "EIP at the int 0x80";
        client.send(frame("c"));
        EXPECT_EQ(client.receive(300), "+");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // in the call again
        client.close();
        Finished f = served.finish();
        EXPECT_EQ(f.status, 137);
        EXPECT_EQ(without_listening(f.err), "elfrun: gdb disconnected: program killed\n");
    }
    {
        Served served({}, image, true);
        ASSERT_NE(served.port(), 0);
        RawClient client(served.port());
        waiting(served, client);
        served.send_signal(SIGTERM);
        EXPECT_EQ(client.receive(), frame("X0f"));
        Finished f = served.finish();
        EXPECT_EQ(f.status, 143);
        EXPECT_NE(f.err.find("elfrun: interrupted by SIGTERM, eip 0x08000014"), std::string::npos) << f.err;
    }
}

// Served beyond the loopback, elfrun says so once, before it waits; on a
// loopback address it says nothing of it.
TEST(GdbServer, ServingBeyondTheLoopbackIsWarnedOf)
{
    guest::TempDir dir;
    auto bytes = tiny::build({{0x40, 0xEB, 0xFD}, {}, {}});
    std::string image = dir.file("endless", std::string(bytes.begin(), bytes.end())).string();
    const std::string warning = "elfrun: warning: gdb is served beyond the loopback on 0.0.0.0: whoever connects "
                                "controls the program and can read every file beneath the root\n";
    const struct {
        const char* host;
        std::vector<std::string> options;
        bool warned;
    } cases[] = {
        {"0.0.0.0", {}, true},
        {"0.0.0.0", {"-q"}, true},
        {"127.0.0.1", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--gdb", std::string(c.host) + ":0", image});
        guest::Child child(ELFRUN_PROGRAM, args, gdb_spawn());
        auto port = child.wait_for_error(std::regex("waiting for gdb on [0-9.]+:([0-9]+)\n"));
        ASSERT_TRUE(port);
        RawClient client(std::stoi(*port));  // the loopback reaches 0.0.0.0 too
        ASSERT_TRUE(client.connected());
        client.send(elfrun::gdb::frame("k"));
        Finished f = child.finish();
        EXPECT_EQ(f.status, 137);
        std::string expected = (c.warned ? warning : "") + "elfrun: waiting for gdb on " + c.host + ":" + *port +
                               "\nelfrun: killed from gdb\n";
        EXPECT_EQ(f.err, expected);
    }
    for (const char* host : {"127.0.0.1", "127.0.0.2", "127.255.255.255"})
        EXPECT_TRUE(elfrun::gdb::is_loopback(host)) << host;
    for (const char* host : {"0.0.0.0", "10.0.0.1", "128.0.0.1", "126.255.255.255", "192.168.1.127"})
        EXPECT_FALSE(elfrun::gdb::is_loopback(host)) << host;
}

// Many breakpoints at once: each inserted and removed as the first one is,
// and the one left is where the program stops.
TEST(GdbServer, ManyBreakpointsAtOnce)
{
    guest::TempDir dir;
    constexpr uint32_t count = 20000, kept = 15000, base = 0x08000000;
    std::vector<uint8_t> code(2 * count, 0x40);  // inc eax, 40000 times
    code.push_back(0xC3);
    auto bytes = tiny::build({code, {}, {}});
    std::string image = dir.file("incs", std::string(bytes.begin(), bytes.end())).string();
    Served served({}, image);
    ASSERT_NE(served.port(), 0);
    RawClient client(served.port());
    using elfrun::gdb::frame;
    using elfrun::gdb::hex_number;
    ASSERT_EQ(client.ask("QStartNoAckMode"), frame("OK"));
    auto eax = [&] {
        std::string r = client.ask("p0");
        auto body = elfrun::gdb::expand_runs(r.substr(1, r.rfind('#') - 1));
        auto v = body ? elfrun::gdb::parse_le32(*body) : std::nullopt;
        EXPECT_TRUE(v) << r;
        return v.value_or(0);
    };
    const uint32_t eax0 = eax();
    // Packets sent all at once; as many replies.
    auto all = [&](char kind, auto wanted) {
        std::string packets;
        size_t n = 0;
        for (uint32_t i = 1; i <= count; ++i)
            if (wanted(i)) {
                packets += frame(std::string(1, kind) + "0," + hex_number(base + i) + ",1");
                ++n;
            }
        client.send(packets);
        std::string replies, ok = frame("OK");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (replies.size() < n * ok.size() && std::chrono::steady_clock::now() < deadline)
            replies += client.receive(1000);
        size_t oks = 0;
        for (size_t at = 0; (at = replies.find(ok, at)) != std::string::npos; at += ok.size())
            ++oks;
        EXPECT_EQ(oks, n) << kind;
        EXPECT_EQ(replies.size(), n * ok.size()) << kind << ": " << replies.substr(replies.size() > 40 ? replies.size() - 40 : 0);
    };
    all('Z', [](uint32_t) { return true; });
    all('z', [](uint32_t i) { return i != kept; });
    client.send(frame("c"));
    EXPECT_EQ(client.receive(), frame("T05swbreak:;"));
    EXPECT_EQ(client.ask("p8"), frame(elfrun::gdb::le32_hex(base + kept)));
    EXPECT_EQ(eax() - eax0, kept);
    EXPECT_EQ(client.ask("z0," + hex_number(base + kept) + ",1"), frame("OK"));
    client.send(frame("c"));
    const auto result = static_cast<uint8_t>(eax0 + 2 * count);
    EXPECT_EQ(client.receive(), frame('W' + elfrun::gdb::hex_byte(result)));
    Finished f = served.finish();
    EXPECT_EQ(f.status, result);
}

// However much a client sends while the program waits for a key, elfrun's
// memory stays within a bound, and an interrupt after it all still stops
// the program.
TEST(GdbServer, MemoryStaysBoundedWhateverTheClientSends)
{
    guest::TempDir dir;
    const std::string image = key_waiting_image(dir);
    using elfrun::gdb::frame;
    std::string flood;
    while (flood.size() < (1u << 20))
        flood += frame("m8000000,4");
    auto peak_kib = [&](size_t mib) {
        // Under AddressSanitizer, memory freed is held back for a while and
        // would count: not here.
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::string before = asan ? asan : "";
        setenv("ASAN_OPTIONS", (before + (before.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
        Served served({}, image, true);
        if (asan)
            setenv("ASAN_OPTIONS", before.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
        EXPECT_NE(served.port(), 0);
        RawClient client(served.port());
        client.send(frame("c"));
        EXPECT_EQ(client.receive(300), "+");
        EXPECT_TRUE(served.wait_for_output(std::regex("waiting\n")));
        for (size_t i = 0; i < mib; ++i)
            client.send(flood);
        client.send("\x03");
        // The stop reply, then the replies to the packets kept, then the
        // answer to a packet sent after the stop.
        auto until = [&](const std::string& reply) {
            std::string got;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (got.find(reply) == std::string::npos && std::chrono::steady_clock::now() < deadline)
                got += client.receive(1000);
            return got;
        };
        std::string stop = until(frame("T02"));
        EXPECT_EQ(stop.find(frame("T02")), 0u) << mib << " MiB: " << stop.substr(0, 200);
        client.send('+' + frame("p8"));
        std::string rest = until(frame("14000008"));
        EXPECT_TRUE(rest.ends_with('+' + frame("14000008"))) << mib << " MiB: at the int 0x80";
        EXPECT_LT(rest.size(), 1u << 20) << mib << " MiB: most of it dropped";
        client.send(frame("k"));
        Finished f = served.finish();
        EXPECT_EQ(f.status, 137);
        return f.peak_rss_kib;
    };
    long quiet = peak_kib(0), flooded = peak_kib(16);
    EXPECT_LT(flooded - quiet, 8 * 1024) << "without a flood " << quiet << " KiB, with 16 MiB " << flooded << " KiB";
}

}  // namespace
