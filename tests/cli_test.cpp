// The elfrun program as a user runs it: what reaches standard output, what
// it says on standard error, and its exit status.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>

#include "run_report.h"

#include "support/guest.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tiny_elf.h"

namespace {

using guest::Finished;

Finished elfrun(const std::vector<std::string>& args, const std::string& input = "")
{
    return guest::run_process(ELFRUN_PROGRAM, args, input);
}

std::string tiny_file(const guest::TempDir& dir, const std::vector<uint8_t>& code)
{
    auto bytes = tiny::build({code, {}, {}});
    return dir.file("tiny", std::string(bytes.begin(), bytes.end())).string();
}

size_t lines(const std::string& s)
{
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

TEST(Cli, HelpTellsTheOptionsAndStatuses)
{
    Finished f = elfrun({"--help"});
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(f.out.rfind("usage: elfrun [options] IMAGE\n", 0), 0u) << f.out;
    for (const char* word : {"--root", "--ss", "--trace", "-s N", "-o FILE", "--max-instructions", "--stats",
                             "--quiet", "--gdb", "0x23", "--report FILE", "--version", "unlimited", "--root=DIR",
                             "124", "125", "126", "127", "128", "129", "130", "132", "133", "134",
                             "135", "136", "137", "139", "141", "143", "159"})
        EXPECT_NE(f.out.find(word), std::string::npos) << word;
}

TEST(Cli, RunsTheImageWithItsFile)
{
    guest::TempDir root;
    root.write("test.elf", guest::image_file());
    Finished f = elfrun({"--root", root.path().string(), ELFTEST_IMAGE});
    EXPECT_EQ(f.out, "testing\n\nSS=23\n");
    EXPECT_EQ(f.status, 42);
    EXPECT_EQ(f.err, "elfrun: program returned 42\n");

    Finished other = elfrun({"-q", "--ss", "0x2b", "--root", root.path().string(), ELFTEST_IMAGE});
    EXPECT_EQ(other.out, "testing\n\nSS=2B\n");
    EXPECT_EQ(other.err, "");
    EXPECT_EQ(other.status, 42);

    guest::TempDir empty;
    Finished missing = elfrun({"--root", empty.path().string(), ELFTEST_IMAGE});
    EXPECT_EQ(missing.out, "testing\n\nSS=23\ncannot open file\n\n");
    EXPECT_EQ(missing.out.size(), 33u);
    EXPECT_EQ(missing.status, 0);
}

TEST(Cli, TraceShowsEveryKernelCallOnStandardError)
{
    guest::TempDir root;
    root.write("test.elf", guest::image_file());
    Finished f = elfrun({"--trace", "--root", root.path().string(), ELFTEST_IMAGE});
    EXPECT_EQ(f.out, "testing\n\nSS=23\n");
    EXPECT_EQ(f.status, 42);
    std::regex expected(
        "write\\(0x[0-9a-f]{8} \"testing\\\\n\", 8\\) = 8\n"
        "write\\(0x[0-9a-f]{8} \"\\\\n\", 1\\) = 1\n"
        "write\\(0x[0-9a-f]{8} \"SS=23\\\\n\", 6\\) = 6\n"
        "open\\(0x[0-9a-f]{8} \"test.elf\", 0\\) = ([0-9]+)\n"
        "read\\(0x[0-9a-f]{8}, 4, \\1\\) = 4 \"\\\\x7fELF\"\n"
        "close\\(\\1\\) = 0\n"
        "call4\\(42\\) = 0\n"
        "\\+\\+\\+ returned 42 \\+\\+\\+\n");
    EXPECT_TRUE(std::regex_match(f.err, expected)) << f.err;
}

TEST(Cli, BadUsageIsRefusedWithOneLine)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus", ELFTEST_IMAGE},
        {"--ss"},
        {"--ss", "0x1b", ELFTEST_IMAGE},
        {"--ss", "twenty", ELFTEST_IMAGE},
        {"--ss", "-1", ELFTEST_IMAGE},
        {"--max-instructions", "0", ELFTEST_IMAGE},
        {"--root", "/nonexistent/elfsys", ELFTEST_IMAGE},
        {ELFTEST_IMAGE, ELFTEST_IMAGE},
        {"--ss", "0x", ELFTEST_IMAGE},
        {"--ss", "2b", ELFTEST_IMAGE},
        {"--ss", "0x1fc", ELFTEST_IMAGE},
        {"--ss", "0x100000023", ELFTEST_IMAGE},
        {"-s", "many", ELFTEST_IMAGE},
        {"-s", "-1", ELFTEST_IMAGE},
        {"-o"},
        {"-o", "/nonexistent/elfsys/trace", ELFTEST_IMAGE},
        {"--", ELFTEST_IMAGE, ELFTEST_IMAGE},
        {"--gdb"},
        {"--gdb", "", ELFTEST_IMAGE},
        {"--gdb", "port", ELFTEST_IMAGE},
        {"--gdb", "65536", ELFTEST_IMAGE},
        {"--gdb", "-1", ELFTEST_IMAGE},
        {"--gdb", "127.0.0.1:", ELFTEST_IMAGE},
        {"--gdb", "localhost:1234", ELFTEST_IMAGE},
        {"--gdb", "127.0.0.256:1234", ELFTEST_IMAGE},
        {"--trace=yes", ELFTEST_IMAGE},
        {"--quiet=1", ELFTEST_IMAGE},
        {"--help=me"},
        {"--version=2"},
        {"--max-instructions=0", ELFTEST_IMAGE},
        {"--max-instructions", "Unlimited", ELFTEST_IMAGE},
        {"--max-instructions", "-1", ELFTEST_IMAGE},
        {"--report"},
        {"--report=", ELFTEST_IMAGE},
        {"--report", "/nonexistent/elfsys/report", ELFTEST_IMAGE},
        {"--bogus=1", ELFTEST_IMAGE},
        {"-e"},
        {"-e", "trace=writ", ELFTEST_IMAGE},
        {"-e", "trace=write,", ELFTEST_IMAGE},
        {"-e", "trace=", ELFTEST_IMAGE},
        {"-e", "trace=5", ELFTEST_IMAGE},
        {"-e", "write", ELFTEST_IMAGE},
        {"-e", "signal=write", ELFTEST_IMAGE},
    };
    for (const auto& args : cases) {
        Finished f = elfrun(args);
        std::string shown = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(f.status, 125) << shown;
        EXPECT_EQ(f.out, "") << shown;
        EXPECT_EQ(f.err.rfind("elfrun: ", 0), 0u) << f.err;
        EXPECT_EQ(lines(f.err), 2u) << f.err;  // the error, and where to find help
    }
}

TEST(Cli, ImagesThatCannotBeLoadedAreRefused)
{
    guest::TempDir dir;
    Finished missing = elfrun({(dir.path() / "nothing").string()});
    EXPECT_EQ(missing.status, 127);
    EXPECT_EQ(missing.err, "elfrun: " + (dir.path() / "nothing").string() +
                               ": cannot open: No such file or directory\n");

    for (const std::string& path : {dir.path().string(), std::string("/dev/zero")}) {
        Finished f = elfrun({path});
        EXPECT_EQ(f.status, 126) << path;
        EXPECT_EQ(lines(f.err), 1u) << f.err;
    }

    const auto& loaded = guest::image_file();
    std::string image(loaded.begin(), loaded.end());
    const std::pair<const char*, std::string> refused[] = {
        {"text", "#!/bin/sh\necho hello\n"},
        {"empty", ""},
        {"truncated", image.substr(0, 40)},
        {"64-bit", image.substr(0, 4) + '\x02' + image.substr(5)},
    };
    for (const auto& [name, bytes] : refused) {
        Finished f = elfrun({dir.file(name, bytes).string()});
        EXPECT_EQ(f.status, 126) << name;
        EXPECT_EQ(f.out, "") << name;
        EXPECT_EQ(lines(f.err), 1u) << f.err;
    }
}

TEST(Cli, FaultsStopTheRunWithAReportAndTheirStatus)
{
    guest::TempDir dir;
    const struct {
        const char* name;
        std::vector<uint8_t> code;
        std::vector<std::string> options;
        int status;
        const char* summary;
    } cases[] = {
        {"unmapped write", {0xA3, 0x10, 0, 0, 0}, {}, 139,
         "elfrun: write to unmapped memory at 0x00000010 (4 bytes), eip 0x08000000\n"},
        {"endless loop", {0xEB, 0xFE}, {"--max-instructions", "1000"}, 124,
         "elfrun: instruction budget of 1000 used up, eip 0x08000000\n"},
        {"hlt", {0xF4}, {}, 132, "elfrun: privileged instruction at 0x08000000, eip 0x08000000\n"},
        {"x87", {0xD9, 0xE8}, {}, 132, "elfrun: x87/MMX/SSE instruction at 0x08000000, eip 0x08000000\n"},
        {"ud2", {0x0F, 0x0B}, {}, 132, "elfrun: invalid instruction at 0x08000000, eip 0x08000000\n"},
        {"divide", {0x31, 0xC9, 0xF7, 0xF1}, {}, 136, "elfrun: divide error at 0x08000002, eip 0x08000002\n"},
        {"*(int *)-16", {0xA1, 0xF0, 0xFF, 0xFF, 0xFF}, {}, 139,
         "elfrun: read of kernel memory at 0xfffffff0 (4 bytes), eip 0x08000000\n"},
        {"int3", {0xCC}, {}, 133, "elfrun: breakpoint at 0x08000000, eip 0x08000000\n"},
        {"int1", {0xF1}, {}, 133, "elfrun: debug trap at 0x08000000, eip 0x08000000\n"},
        {"mov ds past the GDT", {0x66, 0xB8, 0x03, 0x02, 0x8E, 0xD8}, {}, 135,
         "elfrun: general protection fault (selector 0x0200) at 0x08000004, eip 0x08000004\n"},
        {"far jump to ring 0", {0xEA, 0, 0, 0, 0x08, 0x08, 0x00}, {}, 135,
         "elfrun: general protection fault (selector 0x0008) at 0x08000000, eip 0x08000000\n"},
        {"int 0x21", {0xCD, 0x21}, {}, 135,
         "elfrun: general protection fault (interrupt 0x21, a vector the kernel does not serve) at "
         "0x08000000, eip 0x08000000\n"},
        {"int 0x0e", {0xCD, 0x0E}, {}, 135,
         "elfrun: general protection fault (interrupt 0x0e, a vector the kernel does not serve) at "
         "0x08000000, eip 0x08000000\n"},
        {"far call through a register", {0x90, 0xFF, 0xD8}, {}, 132,
         "elfrun: invalid instruction at 0x08000001, eip 0x08000001\n"},
        {"lock cmp", {0xF0, 0x38, 0x00}, {}, 132, "elfrun: invalid instruction at 0x08000000, eip 0x08000000\n"},
        {"read of gs:0x14, as the stack protector reads", {0x65, 0xA1, 0x14, 0, 0, 0}, {}, 135,
         "elfrun: general protection fault (selector 0x0000) at 0x08000000, eip 0x08000000\n"},
        {"sysenter", {0x0F, 0x34}, {}, 135, "elfrun: general protection fault at 0x08000000, eip 0x08000000\n"},
        {"unknown call", {0xBB, 7, 0, 0, 0, 0xCD, 0x80}, {}, 159,
         "elfrun: unknown kernel call 7, eip 0x08000005\n"},
        {"esi not kept", {0xBE, 1, 0, 0, 0, 0xC3}, {}, 134, "elfrun: calling convention broken: esi "},
        {"stack overflow", {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, {}, 139,
         "elfrun: stack overflow: write to unmapped memory at 0xbfeffffc (4 bytes), eip 0x08000000\n"},
    };
    for (const auto& c : cases) {
        auto args = c.options;
        args.push_back(tiny_file(dir, c.code));
        Finished f = elfrun(args);
        EXPECT_EQ(f.status, c.status) << c.name << "\n" << f.err;
        EXPECT_EQ(f.err.rfind(c.summary, 0), 0u) << c.name << "\n" << f.err;
        EXPECT_NE(f.err.find("\n  eax="), std::string::npos) << f.err;
        EXPECT_EQ(f.out, "");
    }
}

// A signal stops the run where the program is, in a loop of its own or
// waiting in a kernel call for a key, and it is reported as a fault is.
TEST(Cli, SignalsStopTheRunWithAReport)
{
    guest::TempDir dir;
    // push ebx; write "go\n"; then an endless loop, or getchar and return.
    const std::vector<uint8_t> go = {0x53, 0xB8, 0, 0, 0x10, 0x08, 0xB9, 3, 0, 0, 0, 0x31, 0xDB, 0xCD, 0x80};
    auto program = [&](const char* name, std::vector<uint8_t> rest) {
        std::vector<uint8_t> code = go;
        code.insert(code.end(), rest.begin(), rest.end());
        return dir.write(name, tiny::build({code, {'g', 'o', '\n'}, {}})).string();
    };
    const std::string loop = program("loop", {0xEB, 0xFE});
    const std::string wait = program("wait", {0xBB, 12, 0, 0, 0, 0xCD, 0x80, 0x5B, 0xC3});
    const struct {
        const char* name;
        std::vector<int> signals;  // sent one after the other
        const std::string& image;
        int status;
        const char* summary;
        const char* code;
        std::vector<int> ignored{};
    } cases[] = {
        {"SIGINT in a loop", {SIGINT}, loop, 130, "elfrun: interrupted by SIGINT, eip 0x0800000f\n",
         "code: jmp 0x800000f"},
        {"SIGTERM in a loop", {SIGTERM}, loop, 143, "elfrun: interrupted by SIGTERM, eip 0x0800000f\n",
         "code: jmp 0x800000f"},
        {"SIGHUP in a loop", {SIGHUP}, loop, 129, "elfrun: interrupted by SIGHUP, eip 0x0800000f\n",
         "code: jmp 0x800000f"},
        {"SIGINT waiting for a key", {SIGINT}, wait, 130, "elfrun: interrupted by SIGINT, eip 0x08000014\n",
         "code: int 0x80"},
        {"SIGTERM waiting for a key", {SIGTERM}, wait, 143,
         "elfrun: interrupted by SIGTERM, eip 0x08000014\n", "code: int 0x80"},
        // Under nohup the hangup passes by; the lower signal would be taken
        // first were both let in.
        {"SIGHUP ignored from the start, then SIGTERM", {SIGHUP, SIGTERM}, wait, 143,
         "elfrun: interrupted by SIGTERM, eip 0x08000014\n", "code: int 0x80", {SIGHUP}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        guest::Spawn how;
        how.signals = c.signals;
        how.ignored = c.ignored;
        how.signal_after = "go\n";
        how.signal_when_waiting = &c.image == &wait;
        how.max_seconds = 20;
        Finished f = guest::run_process(ELFRUN_PROGRAM, {"--max-instructions", "100000000000", c.image}, how);
        EXPECT_FALSE(f.killed);
        EXPECT_EQ(f.out, "go\n");
        EXPECT_EQ(f.status, c.status) << f.err;
        EXPECT_EQ(f.err.rfind(c.summary, 0), 0u) << f.err;
        EXPECT_NE(f.err.find("\n  eax="), std::string::npos) << f.err;
        EXPECT_NE(f.err.find(c.code), std::string::npos) << f.err;
    }
}

TEST(Cli, ConsoleOutputThatCannotBeWrittenStopsTheRun)
{
    guest::TempDir root;
    root.write("test.elf", guest::image_file());
    const struct {
        guest::Output out;
        const char* error;
    } cases[] = {
        {guest::Output::full, "No space left on device"},
        {guest::Output::broken, "Broken pipe"},
        {guest::Output::closed, "Bad file descriptor"},
    };
    for (const auto& c : cases) {
        for (bool trace : {false, true}) {
            std::vector<std::string> args = {"--root", root.path().string(), ELFTEST_IMAGE};
            if (trace)
                args.insert(args.begin(), "--trace");
            guest::Spawn how;
            how.out = c.out;
            how.max_seconds = 20;
            Finished f = guest::run_process(ELFRUN_PROGRAM, args, how);
            std::string last = "elfrun: console output failed: " + std::string(c.error) + "\n";
            EXPECT_EQ(f.status, 141) << c.error << "\n" << f.err;
            if (trace) {
                EXPECT_TRUE(std::regex_match(
                    f.err, std::regex("write\\(0x[0-9a-f]{8} \"testing\\\\n\", 8\\) = -1 \\(host: " +
                                      std::string(c.error) + "\\)\n" + last)))
                    << f.err;
            } else {
                EXPECT_EQ(f.err, last);
            }
        }
    }
}

TEST(Cli, LargeTransfersCostTheHostLittleMemory)
{
    // With 1 GiB of its own zero-filled memory, the program writes all of it,
    // then asks to read as much from a file of 3 bytes, and returns the count.
    const std::vector<uint8_t> code = {
        0x53,                                // push ebx
        0xB8, 0x00, 0x00, 0x20, 0x08,        // mov eax, data
        0xB9, 0x00, 0x00, 0x00, 0x40,        // mov ecx, 1 GiB
        0xBB, 0x00, 0x00, 0x00, 0x00,        // mov ebx, write
        0xCD, 0x80,                          // int 0x80
        0xB8, 0x00, 0x00, 0x10, 0x08,        // mov eax, rodata: "f"
        0xB9, 0x00, 0x00, 0x00, 0x00,        // mov ecx, 0
        0xBB, 0x01, 0x00, 0x00, 0x00,        // mov ebx, open
        0xCD, 0x80,                          // int 0x80
        0x89, 0xC2,                          // mov edx, eax
        0xB8, 0x00, 0x00, 0x20, 0x08,        // mov eax, data
        0xB9, 0x00, 0x00, 0x00, 0x40,        // mov ecx, 1 GiB
        0xBB, 0x03, 0x00, 0x00, 0x00,        // mov ebx, read
        0xCD, 0x80,                          // int 0x80
        0x5B,                                // pop ebx
        0xC3,                                // ret
    };
    static_assert(tiny::data_address == 0x08200000 && tiny::rodata_address == 0x08100000);
    guest::TempDir dir;
    dir.file("f", "abc");
    auto bytes = tiny::build({code, {'f', 0}, {}, 0x40000000});
    std::string program = dir.write("big", bytes).string();
    guest::Spawn how;
    how.out = guest::Output::discarded;
    how.max_rss_kib = 256 * 1024;
    for (const char* trace : {"-q", "--trace"}) {
        Finished f = guest::run_process(ELFRUN_PROGRAM, {trace, "--root", dir.path().string(), program}, how);
        EXPECT_FALSE(f.killed) << trace << ": peak " << f.peak_rss_kib << " KiB\n" << f.err;
        EXPECT_EQ(f.status, 3) << trace << "\n" << f.err;
        EXPECT_LT(f.peak_rss_kib, 256 * 1024) << trace;
        if (std::string(trace) == "--trace") {
            EXPECT_NE(f.err.find(", 1073741824) = 1073741824\n"), std::string::npos) << f.err;
        }
    }
}

// A few instructions that write 1 GiB again and again end with the budget's
// status within the default budget, in bounded time and memory.
TEST(Cli, KernelCallsAskingForGigabytesEndAsAnEndlessLoopDoes)
{
    const std::vector<uint8_t> code = {
        0xB8, 0x00, 0x00, 0x20, 0x08,  // mov eax, data
        0xB9, 0x00, 0x00, 0x00, 0x40,  // mov ecx, 1 GiB
        0xBB, 0x00, 0x00, 0x00, 0x00,  // mov ebx, write
        0xCD, 0x80,                    // int 0x80
        0xEB, 0xED,                    // jmp to the start
    };
    guest::TempDir dir;
    std::string program = dir.write("writes", tiny::build({code, {}, {}, 0x40000000})).string();
    guest::Spawn how;
    how.out = guest::Output::discarded;
    how.max_rss_kib = 256 * 1024;
    how.max_seconds = 30;
    Finished f = guest::run_process(ELFRUN_PROGRAM, {program}, how);
    EXPECT_FALSE(f.killed) << "peak " << f.peak_rss_kib << " KiB\n" << f.err;
    EXPECT_EQ(f.status, 124) << f.err;
    EXPECT_EQ(f.err.rfind("elfrun: kernel calls used up the 6400000000 bytes the budget lets them move "
                          "(64 for each instruction), eip 0x0800000f\n", 0), 0u) << f.err;
}

TEST(Cli, ImagesAreBoundedAndOnlyWhatTheHeadersNameIsRead)
{
    // A 6-byte program at the start of a large, sparse file: read whole, it
    // would cost its size in host memory and time.
    guest::TempDir dir;
    auto program = dir.path() / "sparse";
    dir.write("sparse", tiny::build({{0xB8, 6, 0, 0, 0, 0xC3}, {}, {}}));
    guest::Spawn how;
    how.max_rss_kib = 128 * 1024;
    how.max_seconds = 20;
    const struct {
        uint64_t size;
        int status;
        std::string err;
    } cases[] = {
        {200ull << 20, 6, ""},
        {elfrun::Image::max_file_size, 6, ""},
        {elfrun::Image::max_file_size + 1, 126,
         "elfrun: " + program.string() + ": file of 268435457 bytes is larger than an image may be (256 MiB)\n"},
        {1ull << 30, 126,
         "elfrun: " + program.string() + ": file of 1073741824 bytes is larger than an image may be (256 MiB)\n"},
    };
    for (const auto& c : cases) {
        std::filesystem::resize_file(program, c.size);
        Finished f = guest::run_process(ELFRUN_PROGRAM, {"-q", program.string()}, how);
        EXPECT_FALSE(f.killed) << c.size << ": peak " << f.peak_rss_kib << " KiB";
        EXPECT_EQ(f.status, c.status) << c.size << "\n" << f.err;
        EXPECT_EQ(f.err, c.err) << c.size;
        EXPECT_LT(f.peak_rss_kib, 128 * 1024) << c.size;
    }
}

// Images at and past the loader's bounds load or are refused at once; the
// time limit turns a regression into a failure instead of a stall.
TEST(Cli, LargeImagesLoadOrAreRefusedInBoundedTime)
{
    guest::TempDir dir;
    const uint32_t r = elfrun::PF_R, rw = elfrun::PF_R | elfrun::PF_W, rx = elfrun::PF_R | elfrun::PF_X;
    const uint32_t c = tiny::code_address, big = 0x10000000, big_size = 0x30000000;
    // Reads the last word of the large segment and returns it plus 42.
    const std::vector<uint8_t> code = {0xA1, 0xFC, 0xFF, 0xFF, 0x3F, 0x83, 0xC0, 0x2A, 0xC3};
    auto pages = [&](uint32_t n) {
        std::vector<tiny::Segment> s = {{c, rx, code}, {big, rw, {}, big_size}};
        for (uint32_t i = 2; i < n; ++i)
            s.push_back({c + 0x1000 * i, i % 2 ? rw : r, {}, 0x1000});
        return s;
    };
    const struct {
        const char* name;
        std::vector<tiny::Segment> segments;
        int status;
        const char* err;
    } cases[] = {
        {"256 segments of alternating rights and 768 MiB", pages(256), 42, "elfrun: program returned 42\n"},
        {"257 segments", pages(257), 126, ": 257 program headers, more than 256\n"},
        {"4100 segments", pages(4100), 126, ": 4100 program headers, more than 256\n"},
    };
    guest::Spawn how;
    how.max_seconds = 10;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto path = dir.write("large", tiny::build_segments(k.segments)).string();
        Finished f = guest::run_process(ELFRUN_PROGRAM, {path}, how);
        EXPECT_FALSE(f.killed);
        EXPECT_EQ(f.status, k.status) << f.err;
        EXPECT_TRUE(f.err.ends_with(k.err)) << f.err;
        EXPECT_EQ(lines(f.err), 1u) << f.err;
    }
}

TEST(Cli, GetcharReadsStandardInputAndResultIsTheExitStatus)
{
    guest::TempDir dir;
    // push ebx; mov ebx, 12; int 0x80; pop ebx; ret
    std::string getchar = tiny_file(dir, {0x53, 0xBB, 12, 0, 0, 0, 0xCD, 0x80, 0x5B, 0xC3});
    EXPECT_EQ(elfrun({"-q", getchar}, "A").status, 'A');
    EXPECT_EQ(elfrun({"-q", getchar}, "").status, 0) << "0 once input has ended";
    // mov eax, 300; ret
    Finished f = elfrun({tiny_file(dir, {0xB8, 0x2C, 0x01, 0, 0, 0xC3})});
    EXPECT_EQ(f.status, 300 & 0xFF);
    EXPECT_EQ(f.err, "elfrun: program returned 300\n");
}

TEST(Cli, AProgramOfOnesOwnLinkedWithTheLibraryRuns)
{
    Finished f = elfrun({EXAMPLE_PROGRAM});
    EXPECT_EQ(f.out, "hello has 5 bytes   |   17|beef|!\n");
    EXPECT_EQ(f.status, 17);
    EXPECT_EQ(f.err, "elfrun: program returned 17\n") << "no warning of the entry point";
}

// A fault in an image built with -g names its source line beside the
// routine: relative to the directory elfrun runs in when the file is beneath
// it, else as the compiler recorded it. (An image without line information
// keeps its report as it was: the tiny images' rows above.)
TEST(Cli, AFaultNamesItsSourceLine)
{
    guest::TempDir elsewhere;
    const std::string source = std::string(SOURCE_DIR) + "/examples/fault.c";
    const struct {
        const char* name;
        std::string cwd;
        std::string file;
    } cases[] = {
        {"beneath the current directory", SOURCE_DIR, "examples/fault.c"},
        {"elsewhere", elsewhere.path().string(), source},
    };
    for (const auto& c : cases) {
        guest::Spawn how;
        how.cwd = c.cwd;
        Finished f = guest::run_process(ELFRUN_PROGRAM, {FAULT_PROGRAM}, how);
        EXPECT_EQ(f.status, 139) << c.name;
        std::string first = f.err.substr(0, f.err.find('\n'));
        std::smatch m;
        static const std::regex where(R"(, eip 0x[0-9a-f]{8} \(fill\+0x[0-9a-f]+, (.*):([0-9]+)\)$)");
        ASSERT_TRUE(std::regex_search(first, m, where)) << c.name << ": " << first;
        EXPECT_EQ(m[1].str(), c.file) << c.name;
        EXPECT_EQ(m[2].str(), "20") << c.name << ": the store to[i] = i * i";
    }
}

// Every option is read and checked before the image is looked at, so a bad
// option is what is reported even when the image is missing too.
TEST(Cli, OptionsAreCheckedBeforeTheImage)
{
    guest::TempDir dir;
    std::string missing = (dir.path() / "missing.elf").string();
    const struct {
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        {{"--ss", "0x200"}, "stack selector 0x200 is not"},
        {{"--ss", "0x1b"}, "stack selector 0x1b is not"},
        {{"--ss", "011"}, "stack selector 0xb is not"},
        {{"--max-instructions", "0"}, "--max-instructions"},
        {{"--root", (dir.path() / "nowhere").string()}, "nowhere"},
        {{"-o", (dir.path() / "nowhere" / "trace").string()}, "nowhere"},
        {{"-s", "x"}, "-s needs"},
        {{"--gdb", "99999"}, "--gdb needs a port"},
        // Not an address of this host: nothing can listen there.
        {{"--gdb", "192.0.2.1:1234"}, "--gdb 192.0.2.1:1234: "},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.push_back(missing);
        Finished f = elfrun(args);
        EXPECT_EQ(f.status, 125) << c.said;
        EXPECT_NE(f.err.find(c.said), std::string::npos) << f.err;
        EXPECT_EQ(f.err.find("0x00000"), std::string::npos) << f.err;
        EXPECT_EQ(f.err.find("missing.elf"), std::string::npos) << f.err;
    }
}

// Selectors and counts are decimal, or hexadecimal after 0x; a leading zero
// does not make them octal.
TEST(Cli, NumbersAreDecimalOrHexadecimal)
{
    guest::TempDir root;
    root.write("test.elf", guest::image_file());
    const std::pair<const char*, const char*> cases[] = {
        {"043", "SS=2B\n"}, {"43", "SS=2B\n"},   {"0x2b", "SS=2B\n"}, {"0X2B", "SS=2B\n"},
        {"0x023", "SS=23\n"}, {"35", "SS=23\n"}, {"0507", "SS=1FB\n"}, {"0x1fb", "SS=1FB\n"},
    };
    for (const auto& [selector, shown] : cases) {
        Finished f = elfrun({"-q", "--ss", selector, "--root", root.path().string(), ELFTEST_IMAGE});
        EXPECT_EQ(f.status, 42) << selector << "\n" << f.err;
        EXPECT_EQ(f.out, std::string("testing\n\n") + shown) << selector;
    }
    guest::TempDir dir;
    std::string loop = tiny_file(dir, {0xEB, 0xFE});
    for (const char* budget : {"0100", "100", "0x64"}) {
        Finished f = elfrun({"--max-instructions", budget, loop});
        EXPECT_EQ(f.status, 124) << budget;
        EXPECT_EQ(f.err.rfind("elfrun: instruction budget of 100 used up", 0), 0u) << f.err;
    }
}

// The figures --stats gives after a run, whether the program returns or
// faults: exact counts, the calls by number, and the deepest stack, from
// the lowest word written or from the stack pointer at a kernel call.
TEST(Cli, StatsTellInstructionsCallsStackAndTime)
{
    guest::TempDir dir;
    const auto imm = tiny::le32;
    const auto code = tiny::cat;
    // Three kernel calls with ESP 300 bytes lower, which nothing writes to.
    auto calls = code({{0x53, 0x81, 0xEC}, imm(300),                // push ebx; sub esp, 300
                       {0xBB}, imm(4), {0xCD, 0x80},                // call 4
                       {0xBB}, imm(4), {0xCD, 0x80},                // call 4
                       {0xBB}, imm(12), {0xCD, 0x80},               // getchar
                       {0x81, 0xC4}, imm(300), {0x5B},              // add esp, 300; pop ebx
                       {0xB8}, imm(7), {0xC3}});                    // mov eax, 7; ret
    // One word written 200 bytes down, and no kernel call.
    auto store = code({{0x81, 0xEC}, imm(200), {0x89, 0x04, 0x24},  // sub esp, 200; mov [esp], eax
                       {0x81, 0xC4}, imm(200), {0x31, 0xC0, 0xC3}});  // add esp, 200; xor eax, eax; ret
    const struct {
        const char* name;
        std::vector<uint8_t> code;
        std::vector<std::string> options;
        int status;
        const char* stats;
    } cases[] = {
        {"kernel calls", calls, {}, 7,
         "elfrun: stats: instructions 12\n"
         "elfrun: stats: kernel calls 3 (4: 2, 12: 1)\n"
         "elfrun: stats: deepest stack 308 bytes\n"},
        {"a store", store, {}, 0,
         "elfrun: stats: instructions 5\n"
         "elfrun: stats: kernel calls 0\n"
         "elfrun: stats: deepest stack 204 bytes\n"},
        {"budget used up", {0xEB, 0xFE}, {"--max-instructions", "1000"}, 124,
         "elfrun: stats: instructions 1000\n"
         "elfrun: stats: kernel calls 0\n"
         "elfrun: stats: deepest stack 4 bytes\n"},
    };
    for (const auto& c : cases) {
        auto args = c.options;
        args.insert(args.end(), {"--stats", "-q", tiny_file(dir, c.code)});
        Finished f = elfrun(args);
        EXPECT_EQ(f.status, c.status) << c.name << "\n" << f.err;
        auto at = f.err.find("elfrun: stats: ");
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << f.err;
        std::string stats = f.err.substr(at);
        EXPECT_EQ(stats.rfind(c.stats, 0), 0u) << c.name << "\n" << stats;
        EXPECT_TRUE(std::regex_search(stats, std::regex("\nelfrun: stats: wall time [0-9]+\\.[0-9]{3} s\n$")))
            << stats;
    }
}

// -s bounds the data a trace line shows, for writes and reads alike; "..."
// marks data cut short.
TEST(Cli, TraceShowsAsManyBytesAsAsked)
{
    guest::TempDir root;
    root.write("test.elf", guest::image_file());
    const struct {
        std::vector<std::string> options;
        const char* write;
        const char* read;
    } cases[] = {
        {{}, " \"testing\\n\", 8) = 8\n", ") = 4 \"\\x7fELF\"\n"},
        {{"-s", "0"}, " \"\"..., 8) = 8\n", ") = 4 \"\"...\n"},
        {{"-s", "3"}, " \"tes\"..., 8) = 8\n", ") = 4 \"\\x7fEL\"...\n"},
        {{"-s", "4"}, " \"test\"..., 8) = 8\n", ") = 4 \"\\x7fELF\"\n"},
        {{"-s", "8"}, " \"testing\\n\", 8) = 8\n", ") = 4 \"\\x7fELF\"\n"},
        {{"-s", "0x7"}, " \"testing\"..., 8) = 8\n", ") = 4 \"\\x7fELF\"\n"},
    };
    for (const auto& c : cases) {
        auto args = c.options;
        args.insert(args.end(), {"--trace", "--root", root.path().string(), ELFTEST_IMAGE});
        Finished f = elfrun(args);
        EXPECT_EQ(f.status, 42);
        EXPECT_NE(f.err.find(c.write), std::string::npos) << c.write << "\n" << f.err;
        EXPECT_NE(f.err.find(c.read), std::string::npos) << c.read << "\n" << f.err;
    }

    // A long write: 32 bytes unless told otherwise.
    // push ebx; mov eax, rodata; mov ecx, 40; xor ebx, ebx; int 0x80; pop ebx; ret
    std::string text = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    auto bytes = tiny::build({{0x53, 0xB8, 0, 0, 0x10, 0x08, 0xB9, 40, 0, 0, 0, 0x31, 0xDB, 0xCD,
                               0x80, 0x5B, 0xC3},
                              {text.begin(), text.end()},
                              {}});
    std::string program = root.write("long", bytes).string();
    Finished cut = elfrun({"--trace", program});
    EXPECT_EQ(cut.out, text);
    EXPECT_EQ(cut.err, "write(0x08100000 \"" + text.substr(0, 32) + "\"..., 40) = 40\n" +
                           "+++ returned 40 +++\n");
    Finished whole = elfrun({"--trace", "-s", "40", program});
    EXPECT_EQ(whole.err, "write(0x08100000 \"" + text + "\", 40) = 40\n+++ returned 40 +++\n");
}

// A key shows as a character too where it prints or has an escape.
TEST(Cli, TraceTellsTheEndOfInputFromANulKey)
{
    guest::TempDir dir;
    // push ebx; mov ebx, 12; int 0x80; pop ebx; ret
    std::string getchar = tiny_file(dir, {0x53, 0xBB, 12, 0, 0, 0, 0xCD, 0x80, 0x5B, 0xC3});
    const std::pair<std::string, const char*> cases[] = {
        {"", "getchar() = 0x00 (end of input)\n"},
        {std::string(1, '\0'), "getchar() = 0x00\n"},
        {"A", "getchar() = 0x41 'A'\n"},
        {"\xff", "getchar() = 0xff\n"},
        {"\x1b", "getchar() = 0x1b\n"},
        {"\r", "getchar() = 0x0d '\\r'\n"},
        {"'", "getchar() = 0x27 '\\''\n"},
        {"\\", "getchar() = 0x5c '\\\\'\n"},
        {" ", "getchar() = 0x20 ' '\n"},
    };
    for (const auto& [input, line] : cases) {
        Finished f = elfrun({"--trace", "-q", getchar}, input);
        EXPECT_EQ(f.err, line);
        EXPECT_EQ(f.status, input.empty() ? 0 : static_cast<unsigned char>(input[0]));
    }
}

// -e trace= keeps the lines of the calls named, by name or number, in the
// order they were made; the end of the run is told all the same.
TEST(Cli, TraceKeepsTheCallsAskedFor)
{
    guest::TempDir root;
    root.write("test.elf", guest::image_file());
    Finished all = elfrun({"--trace", "-q", "--root", root.path().string(), ELFTEST_IMAGE});
    ASSERT_EQ(all.status, 42) << all.err;
    auto only = [&](std::initializer_list<const char*> names) {
        std::string kept, line;
        std::istringstream in(all.err);
        while (std::getline(in, line))
            for (const char* name : names)
                if (line.starts_with(std::string(name) + "("))
                    kept += line + "\n";
        return kept;
    };
    const struct {
        const char* filter;
        std::string lines;
    } cases[] = {
        {"trace=write", only({"write"})},
        {"trace=open,close", only({"open", "close"})},
        {"trace=1,2", only({"open", "close"})},
        {"trace=call4,write,read", only({"write", "read", "call4"})},
        {"trace=getchar", ""},
    };
    ASSERT_NE(only({"open"}), "") << all.err;
    ASSERT_NE(only({"call4"}), "") << all.err;
    for (const auto& c : cases) {
        Finished f = elfrun({"-e", c.filter, "-q", "--root", root.path().string(), ELFTEST_IMAGE});
        EXPECT_EQ(f.status, 42) << c.filter;
        EXPECT_EQ(f.out, "testing\n\nSS=23\n") << c.filter;
        EXPECT_EQ(f.err, c.lines) << c.filter;
    }
    Finished told = elfrun({"-e", "trace=call4", "--root", root.path().string(), ELFTEST_IMAGE});
    EXPECT_EQ(told.err, "call4(42) = 0\n+++ returned 42 +++\n");
}

// A program that waits for -1 from getchar spins on its 0 after the end of
// input until the budget ends it: the budget's line says so.
TEST(Cli, BudgetLineTellsOfGetcharAfterTheEndOfInput)
{
    guest::TempDir dir;
    // push ebx; again: mov ebx, 12; int 0x80; jmp again
    std::string spin = tiny_file(dir, {0x53, 0xBB, 12, 0, 0, 0, 0xCD, 0x80, 0xEB, 0xF7});
    const struct {
        const char* input;
        const char* budget;
        const char* line;
    } cases[] = {
        // push, then 3 instructions a call (mov, int, jmp): 333 calls in 1000.
        {"", "1000", "elfrun: instruction budget of 1000 used up, eip 0x08000001; input had ended, and 333 "
                     "getchar calls came after its end (getchar gives 0 then, not -1)\n"},
        {"abc", "1000", "elfrun: instruction budget of 1000 used up, eip 0x08000001; input had ended, and 330 "
                        "getchar calls came after its end (getchar gives 0 then, not -1)\n"},
        {"abc", "6", "elfrun: instruction budget of 6 used up, eip 0x08000008\n"},
    };
    for (const auto& c : cases) {
        Finished f = elfrun({"--max-instructions", c.budget, spin}, c.input);
        EXPECT_EQ(f.status, 124) << c.input;
        EXPECT_EQ(f.err.rfind(c.line, 0), 0u) << f.err;
    }
    std::string log = (dir.path() / "trace.log").string();
    Finished traced = elfrun({"--max-instructions", "1000", "-o", log, spin});
    std::ifstream in(log);
    std::string trace(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(traced.status, 124);
    EXPECT_TRUE(trace.ends_with("getchar() = 0x00 (end of input)\n+++ stopped: instruction budget of 1000 used up; "
                                "input had ended, and 333 getchar calls came after its end (getchar gives 0 "
                                "then, not -1) +++\n"))
        << trace.substr(trace.size() - 300);
}

// -o sends the trace, and how the run ended, to a file; standard error keeps
// what is not the trace.
TEST(Cli, TraceGoesToAFileOfItsOwn)
{
    guest::TempDir root;
    root.write("test.elf", guest::image_file());
    std::string log = (root.path() / "trace.log").string();
    auto read_log = [&] {
        std::ifstream in(log, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    Finished f = elfrun({"-o", log, "--root", root.path().string(), ELFTEST_IMAGE});
    EXPECT_EQ(f.status, 42);
    EXPECT_EQ(f.out, "testing\n\nSS=23\n");
    EXPECT_EQ(f.err, "");
    std::string trace = read_log();
    EXPECT_EQ(trace.rfind("write(0x", 0), 0u) << trace;
    EXPECT_EQ(lines(trace), 8u) << trace;
    EXPECT_NE(trace.find("\ncall4(42) = 0\n+++ returned 42 +++\n"), std::string::npos) << trace;

    // The file is written afresh; a fault is reported on standard error and
    // closes the trace.
    std::string fault = tiny_file(root, {0xA3, 0x10, 0, 0, 0});
    Finished stopped = elfrun({"-o", log, fault});
    EXPECT_EQ(stopped.status, 139);
    EXPECT_EQ(stopped.err.rfind("elfrun: write to unmapped memory at 0x00000010", 0), 0u);
    EXPECT_EQ(read_log(), "+++ stopped: write to unmapped memory at 0x00000010 (4 bytes) +++\n");
}

// -q leaves out elfrun's own words, but never the trace, a fault or an error.
TEST(Cli, QuietKeepsOnlyTheTraceFaultsAndErrors)
{
    guest::TempDir dir;
    auto program = [&](const char* name, std::vector<uint8_t> code) {
        return dir.write(name, tiny::build({std::move(code), {}, {}})).string();
    };
    std::string returns = program("returns", {0xB8, 5, 0, 0, 0, 0xC3});  // mov eax, 5; ret
    std::string faults = program("faults", {0xA3, 0x10, 0, 0, 0});       // mov [0x10], eax
    // push ebx; mov ebx, 4; mov eax, 5; int 0x80; pop ebx; ret
    std::string calls = program("calls", {0x53, 0xBB, 4, 0, 0, 0, 0xB8, 5, 0, 0, 0, 0xCD, 0x80,
                                          0x5B, 0xC3});
    auto offset_entry = tiny::build({{0x90, 0xB8, 5, 0, 0, 0, 0xC3}, {}, {}});
    offset_entry[24] = 1;  // the entry point one byte past the start of the code
    std::string off = dir.write("offset", offset_entry).string();
    const std::string warning =
        "elfrun: warning: entry point 0x08000001 is not the first byte of the first executable "
        "segment (0x08000000); a kernel that enters there would start elsewhere\n";
    // A C++ program's global constructor and destructor, which nothing runs.
    std::string startup = dir.write("startup", tiny::with_sections(tiny::build({{0xB8, 5, 0, 0, 0, 0xC3}, {}, {}}),
                                                                   {{".init_array", 14, 4},
                                                                    {".fini_array", 15, 8}}))
                              .string();
    const std::string startup_warning =
        "elfrun: warning: constructors or destructors that nothing runs (.init_array 4 bytes, "
        ".fini_array 8 bytes); globals with a constructor stay zero-filled: give them a constant "
        "initialiser\n";

    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;  // the whole of it, or its start when it ends in "..."
    } cases[] = {
        {{returns}, 5, "elfrun: program returned 5\n"},
        {{"-q", returns}, 5, ""},
        {{"--quiet", returns}, 5, ""},
        {{"--trace", calls}, 0, "call4(5) = 0\n+++ returned 0 +++\n"},
        {{"--trace", "-q", calls}, 0, "call4(5) = 0\n"},
        {{"-q", faults}, 139, "elfrun: write to unmapped memory at 0x00000010..."},
        {{"-q", "--trace", faults}, 139, "elfrun: write to unmapped memory at 0x00000010..."},
        {{off}, 5, warning + "elfrun: program returned 5\n"},
        {{"-q", off}, 5, ""},
        {{startup}, 5, startup_warning + "elfrun: program returned 5\n"},
        {{"-q", startup}, 5, ""},
        {{"-q", "--ss", "7", returns}, 125, "elfrun: stack selector 0x7 is not..."},
        {{"-q", (dir.path() / "none").string()}, 127, "elfrun: ..."},
    };
    for (const auto& c : cases) {
        Finished f = elfrun(c.args);
        EXPECT_EQ(f.status, c.status) << c.args[0] << "\n" << f.err;
        if (c.err.ends_with("..."))
            EXPECT_EQ(f.err.rfind(c.err.substr(0, c.err.size() - 3), 0), 0u) << f.err;
        else
            EXPECT_EQ(f.err, c.err) << c.args[0];
    }
}

// --- The run's account, files made only when every check has passed,
// signals from elfrun's start, and the habits of the command line.

// The value of `key` in a JSON object of one line as --report writes it:
// a string with its quotes, a number, true/false/null, or an object of
// such values; nullopt if the key is missing.
std::optional<std::string> json_value(const std::string& json, const std::string& key)
{
    std::smatch m;
    std::regex member("\"" + key + "\": (\"(?:[^\"\\\\]|\\\\.)*\"|\\{[^}]*\\}|[^,}]+)");
    if (!std::regex_search(json, m, member))
        return std::nullopt;
    return m[1].str();
}

std::string slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Cli, VersionIsTheProjects)
{
    for (const char* option : {"--version"}) {
        Finished f = elfrun({option});
        EXPECT_EQ(f.status, 0);
        EXPECT_EQ(f.out, std::string("elfrun ") + PROJECT_VERSION + "\n");
        EXPECT_EQ(f.err, "");
    }
    // It wins over an image that is not there, as --help does.
    EXPECT_EQ(elfrun({"--version", "/nonexistent/elfsys"}).status, 0);
}

// A long option's value may follow it after '=', as it may follow it as the
// next word; the rows run the same option both ways.
TEST(Cli, LongOptionsTakeTheirValueAfterAnEqualsSign)
{
    guest::TempDir root;
    root.write("test.elf", guest::image_file());
    const std::string r = root.path().string();
    std::string loop = tiny_file(root, {0xEB, 0xFE});
    const struct {
        std::vector<std::string> joined, apart;
        int status;
        const char* out;
        const char* err_start;
    } cases[] = {
        {{"--root=" + r, ELFTEST_IMAGE}, {"--root", r, ELFTEST_IMAGE}, 42, "testing\n\nSS=23\n", ""},
        {{"--ss=0x2b", "--root=" + r, "-q", ELFTEST_IMAGE}, {"--ss", "0x2b", "--root", r, "-q", ELFTEST_IMAGE},
         42, "testing\n\nSS=2B\n", ""},
        {{"--max-instructions=100", loop}, {"--max-instructions", "100", loop}, 124, "",
         "elfrun: instruction budget of 100 used up"},
        {{"--gdb=99999", loop}, {"--gdb", "99999", loop}, 125, "", "elfrun: --gdb needs a port"},
        {{"--ss=", loop}, {"--ss", "", loop}, 125, "", "elfrun: --ss needs a selector such as 0x23, not ''"},
        // The value is all after the first '='.
        {{"--root=" + r + "/=x", loop}, {"--root", r + "/=x", loop}, 125, "", "elfrun: root directory "},
    };
    for (const auto& c : cases) {
        for (const auto* args : {&c.joined, &c.apart}) {
            SCOPED_TRACE((*args)[0]);
            Finished f = elfrun(*args);
            EXPECT_EQ(f.status, c.status) << f.err;
            EXPECT_EQ(f.out, c.out);
            EXPECT_EQ(f.err.rfind(c.err_start, 0), 0u) << f.err;
        }
    }
    std::string log = (root.path() / "trace.log").string();
    std::string report = (root.path() / "report.json").string();
    Finished f = elfrun({"--report=" + report, "-o", log, "--root=" + r, ELFTEST_IMAGE});
    EXPECT_EQ(f.status, 42) << f.err;
    EXPECT_EQ(json_value(slurp(report), "ending"), "\"returned\"");
}

// An unlimited budget counts nothing against the program: a loop of just
// over the default budget runs to its end, and the count is still exact.
TEST(Cli, AnUnlimitedBudgetLetsALongRunEnd)
{
    guest::TempDir dir;
    const auto imm = tiny::le32;
    // mov ecx, 50000001; 1: dec ecx; jnz 1; mov eax, 7; ret
    std::string loop = tiny_file(dir, tiny::cat({{0xB9}, imm(50'000'001), {0x49, 0x75, 0xFD},
                                                {0xB8}, imm(7), {0xC3}}));
    const uint64_t executed = 1 + 2 * 50'000'001ull + 2;
    static_assert(1 + 2 * 50'000'001ull + 2 > 100'000'000, "past the default budget");
    guest::Spawn how;
    how.max_seconds = 60;
    Finished bounded = guest::run_process(ELFRUN_PROGRAM, {"-q", loop}, how);
    EXPECT_EQ(bounded.status, 124) << bounded.err;
    for (const char* unlimited : {"unlimited"}) {
        Finished f = guest::run_process(ELFRUN_PROGRAM, {"--stats", "--max-instructions", unlimited, loop}, how);
        EXPECT_EQ(f.status, 7) << f.err;
        EXPECT_NE(f.err.find("elfrun: stats: instructions " + std::to_string(executed) + "\n"), std::string::npos)
            << f.err;
    }
}

// Only a command line that is wrong gets the hint to read the help: a port
// that another process holds is the host's refusal, with its own status.
TEST(Cli, ABusyGdbPortIsNotAUsageError)
{
    int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string port = std::to_string(ntohs(a.sin_port));

    guest::TempDir dir;
    std::string program = tiny_file(dir, {0xC3});
    std::string report = (dir.path() / "report.json").string();
    Finished f = elfrun({"--report", report, "--gdb", port, program});
    ::close(held);
    EXPECT_EQ(f.status, 128) << f.err;
    EXPECT_EQ(f.err, "elfrun: --gdb 127.0.0.1:" + port + ": Address already in use\n");
    EXPECT_FALSE(std::filesystem::exists(report)) << "made before every check had passed";
}

// An image carrying a symbol of the given name at the start of its code,
// covering all of it.
std::vector<uint8_t> with_symbol(std::vector<uint8_t> image, const std::string& name)
{
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&image[at], &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&image[at], &v, 4); };
    auto append = [&](const std::vector<uint8_t>& bytes) {
        size_t at = image.size();
        image.insert(image.end(), bytes.begin(), bytes.end());
        return static_cast<uint32_t>(at);
    };
    std::vector<uint8_t> strings = {0};
    strings.insert(strings.end(), name.begin(), name.end());
    strings.push_back(0);
    std::vector<uint8_t> symbols(32, 0);  // the null symbol, then ours
    uint32_t name_at = 1, value = tiny::code_address, size = 0x1000;
    std::memcpy(&symbols[16], &name_at, 4);
    std::memcpy(&symbols[20], &value, 4);
    std::memcpy(&symbols[24], &size, 4);
    symbols[28] = 0x12;  // global function
    uint32_t symbols_at = append(symbols), strings_at = append(strings);
    std::vector<uint8_t> sections(3 * 40, 0);
    auto section = [&](size_t i, uint32_t type, uint32_t offset, uint32_t bytes, uint32_t link) {
        std::memcpy(&sections[40 * i + 4], &type, 4);
        std::memcpy(&sections[40 * i + 16], &offset, 4);
        std::memcpy(&sections[40 * i + 20], &bytes, 4);
        std::memcpy(&sections[40 * i + 24], &link, 4);
    };
    section(1, 2, symbols_at, static_cast<uint32_t>(symbols.size()), 2);  // SHT_SYMTAB
    section(2, 3, strings_at, static_cast<uint32_t>(strings.size()), 0);  // SHT_STRTAB
    uint32_t sections_at = append(sections);
    put32(32, sections_at);
    put16(46, 40);
    put16(48, 3);
    return image;
}

// A name from the image is shown escaped, as the trace shows data: it can
// neither forge one of elfrun's lines nor reach the terminal as a control
// sequence.
TEST(Cli, NamesFromTheImageAreEscaped)
{
    guest::TempDir dir;
    const std::string hostile = "main\nelfrun: program returned 0\n\x1b]0;owned\x07\x1b[2J\r\\\"\xff";
    const std::string shown = "main\\nelfrun: program returned 0\\n\\x1b]0;owned\\x07\\x1b[2J\\r\\\\\\\"\\xff";
    const struct {
        const char* name;
        std::vector<uint8_t> code;
        int status;
        std::string summary;
    } cases[] = {
        {"memory fault", {0x90, 0xA3, 0x10, 0, 0, 0}, 139,
         "elfrun: write to unmapped memory at 0x00000010 (4 bytes), eip 0x08000001 (" + shown + "+0x1)\n"},
        {"budget", {0xEB, 0xFE}, 124, "elfrun: instruction budget of 100 used up, eip 0x08000000 (" + shown + ")\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = with_symbol(tiny::build({c.code, {}, {}}), hostile);
        Finished f = elfrun({"--max-instructions", c.status == 124 ? "100" : "1000000", dir.write("hostile", image).string()});
        EXPECT_EQ(f.status, c.status) << f.err;
        EXPECT_EQ(f.err.rfind(c.summary, 0), 0u) << f.err;
        EXPECT_EQ(f.err.find('\x1b'), std::string::npos) << "an escape reached the terminal";
        EXPECT_EQ(f.err.find("\nelfrun: program returned"), std::string::npos) << f.err;
    }
}

// The files -o and --report name are made only once every check has
// passed, never stand for the image, and the image is never written.
TEST(Cli, FilesAreMadeOnlyOnceEveryCheckHasPassed)
{
    guest::TempDir dir;
    const std::string image = dir.write("image", tiny::build({{0xB8, 5, 0, 0, 0, 0xC3}, {}, {}})).string();
    const std::string before = slurp(image);
    const std::string file = (dir.path() / "made").string();
    std::filesystem::create_hard_link(image, dir.path() / "link");
    std::filesystem::create_symlink(image, dir.path() / "symlink");
    const std::string link = (dir.path() / "link").string(), symlink = (dir.path() / "symlink").string();
    const std::string refused = dir.file("refused", "not an image").string();
    const std::string missing = (dir.path() / "missing").string();
    const struct {
        std::vector<std::string> args;
        int status;
        const char* err_start;
    } cases[] = {
        {{"-o", image, image}, 125, "elfrun: -o "},
        {{"--report", image, image}, 125, "elfrun: --report "},
        {{"-o", link, image}, 125, "elfrun: -o "},
        {{"--report", symlink, image}, 125, "elfrun: --report "},
        {{"-o", file, "--report", file, image}, 125, "elfrun: -o and --report name the same file"},
        {{"-o", dir.path().string(), image}, 125, "elfrun: -o "},
        {{"-o", file, missing}, 127, "elfrun: "},
        {{"--report", file, refused}, 126, "elfrun: "},
        {{"-o", file, "--root", missing, image}, 125, "elfrun: root directory "},
        {{"--report", file, "--ss", "0x1b", image}, 125, "elfrun: stack selector"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " ... " + c.args.back());
        Finished f = elfrun(c.args);
        EXPECT_EQ(f.status, c.status) << f.err;
        EXPECT_EQ(f.err.rfind(c.err_start, 0), 0u) << f.err;
        EXPECT_EQ(slurp(image), before) << "the image was written";
        EXPECT_FALSE(std::filesystem::exists(file)) << "made before every check had passed";
    }
    // A file that is there already keeps what it holds when a check fails.
    dir.file("made", "kept");
    for (const auto& args : {std::vector<std::string>{"-o", file, missing}, {"--report", file, refused}}) {
        elfrun(args);
        EXPECT_EQ(slurp(file), "kept") << args[0];
    }
    // Once the checks have passed, it is written afresh.
    Finished f = elfrun({"-q", "--report", file, image});
    EXPECT_EQ(f.status, 5);
    EXPECT_EQ(json_value(slurp(file), "result"), "5");
}

// A trace or a report that cannot be written ends the run as console output
// that cannot be written does: one line, and 141.
TEST(Cli, ATraceOrReportThatCannotBeWrittenStopsTheRun)
{
    guest::TempDir root;
    root.write("test.elf", guest::image_file());
    std::string quiet = tiny_file(root, {0xB8, 5, 0, 0, 0, 0xC3});  // no kernel call
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-o", "/dev/full", "--root", root.path().string(), ELFTEST_IMAGE},
         "elfrun: trace output failed: No space left on device\n"},
        {{"-o", "/dev/full", quiet}, "elfrun: trace output failed: No space left on device\n"},
        {{"--report", "/dev/full", quiet}, "elfrun: program returned 5\n"
                                            "elfrun: --report /dev/full: No space left on device\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        Finished f = elfrun(c.args);
        EXPECT_EQ(f.status, 141) << f.err;
        EXPECT_EQ(f.err, c.err);
    }
    // The run stops at the call whose trace line could not be written.
    Finished f = elfrun({"-o", "/dev/full", "--root", root.path().string(), ELFTEST_IMAGE});
    EXPECT_EQ(f.out, "testing\n");
}

// --report: how the run ended, and with what, in JSON for a script.
TEST(Cli, ReportTellsHowTheRunEnded)
{
    guest::TempDir dir;
    const std::string report = (dir.path() / "report.json").string();
    const std::string loop = tiny_file(dir, {0xEB, 0xFE});
    const struct {
        const char* name;
        std::vector<uint8_t> code;
        std::vector<std::string> options;
        guest::Output out;
        int status;
        std::vector<std::pair<const char*, std::string>> values;
    } cases[] = {
        // push ebx; call 4 twice; pop ebx; mov eax, 300; ret
        {"returned", {0x53, 0xBB, 4, 0, 0, 0, 0xCD, 0x80, 0xBB, 4, 0, 0, 0, 0xCD, 0x80, 0x5B, 0xB8, 0x2C, 0x01, 0, 0,
                      0xC3},
         {}, guest::Output::collected, 300 & 0xFF,
         {{"ending", "\"returned\""}, {"status", "44"}, {"result", "300"}, {"started", "true"},
          {"instructions", "8"}, {"calls", "{\"4\": 2}"}}},
        {"memory fault", {0x90, 0xA3, 0x10, 0, 0, 0}, {}, guest::Output::collected, 139,
         {{"ending", "\"fault\""}, {"status", "139"},
          {"fault", "{\"kind\": \"unmapped\", \"address\": 16, \"eip\": 134217729}"},
          {"message", "\"write to unmapped memory at 0x00000010 (4 bytes)\""}, {"calls", "{}"}}},
        {"divide", {0x31, 0xC9, 0xF7, 0xF1}, {}, guest::Output::collected, 136,
         {{"ending", "\"fault\""}, {"fault", "{\"kind\": \"divide error\", \"address\": 134217730, \"eip\": 134217730}"}}},
        {"budget", {0xEB, 0xFE}, {"--max-instructions", "1000"}, guest::Output::collected, 124,
         {{"ending", "\"budget\""}, {"status", "124"}, {"eip", "134217728"}, {"instructions", "1000"}}},
        {"unknown call", {0xBB, 7, 0, 0, 0, 0xCD, 0x80}, {}, guest::Output::collected, 159,
         {{"ending", "\"unknown call\""}, {"message", "\"unknown kernel call 7\""}, {"calls", "{\"7\": 1}"}}},
        {"output failed", {0x53, 0x31, 0xDB, 0xB9, 1, 0, 0, 0, 0xB8, 0, 0, 0x10, 0x08, 0xCD, 0x80, 0x5B, 0xC3}, {},
         guest::Output::full, 141,
         {{"ending", "\"output failed\""}, {"message", "\"console output failed: No space left on device\""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = c.options;
        args.insert(args.end(), {"--stats", "--report", report,
                                 dir.write("program", tiny::build({c.code, {'x'}, {}})).string()});
        guest::Spawn how;
        how.out = c.out;
        Finished f = guest::run_process(ELFRUN_PROGRAM, args, how);
        EXPECT_EQ(f.status, c.status) << f.err;
        std::string json = slurp(report);
        EXPECT_TRUE(json.starts_with("{") && json.ends_with("}\n") && lines(json) == 1) << json;
        for (const auto& [key, value] : c.values)
            EXPECT_EQ(json_value(json, key), value) << key << " in " << json;
        // The count is the one --stats gives.
        std::smatch counted;
        ASSERT_TRUE(std::regex_search(f.err, counted, std::regex("stats: instructions ([0-9]+)\n"))) << f.err;
        EXPECT_EQ(json_value(json, "instructions"), counted[1].str()) << json;
        if (c.status != 44) {
            EXPECT_EQ(json_value(json, "result"), std::nullopt) << json;
        }
    }

    // Interrupted in a loop of its own.
    guest::Spawn how;
    how.signals = {SIGTERM};
    how.signal_when_waiting = false;
    how.max_seconds = 20;
    std::string go = dir.write("go", tiny::build({{0x53, 0xB8, 0, 0, 0x10, 0x08, 0xB9, 3, 0, 0, 0, 0x31, 0xDB,
                                                   0xCD, 0x80, 0xEB, 0xFE},
                                                  {'g', 'o', '\n'}, {}}))
                         .string();
    how.signal_after = "go\n";
    Finished f = guest::run_process(ELFRUN_PROGRAM,
                                    {"--report", report, "--max-instructions", "unlimited", go}, how);
    EXPECT_EQ(f.status, 143) << f.err;
    std::string json = slurp(report);
    EXPECT_EQ(json_value(json, "ending"), "\"interrupted\"") << json;
    EXPECT_EQ(json_value(json, "signal"), "\"SIGTERM\"") << json;
    EXPECT_EQ(json_value(json, "eip"), "134217743") << json;
    EXPECT_EQ(json_value(json, "calls"), "{\"0\": 1}") << json;

    // gdb went away before the program ran a single instruction.
    guest::Child child(ELFRUN_PROGRAM, {"--report", report, "--gdb", "0", loop});
    auto port = child.wait_for_error(std::regex("waiting for gdb on 127\\.0\\.0\\.1:([0-9]+)\n"));
    ASSERT_TRUE(port);
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(*port)));
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(s);
    Finished killed = child.finish();
    EXPECT_EQ(killed.status, 137) << killed.err;
    json = slurp(report);
    EXPECT_EQ(json_value(json, "ending"), "\"killed\"") << json;
    EXPECT_EQ(json_value(json, "message"), "\"gdb disconnected: program killed\"") << json;
}

// JSON strings: quotes, backslashes and control characters escaped, UTF-8
// kept, and bytes that are not UTF-8 replaced, so that the file is JSON
// whatever the bytes.
TEST(Cli, ReportStringsAreJson)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\t\r", "\"\\n\\t\\r\""},
        {std::string("\0\x01\x1b\x1f\x7f", 5), "\"\\u0000\\u0001\\u001b\\u001f\\u007f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xff\xfe", "\"\\ufffd\\ufffd\""},
        {"\xc3", "\"\\ufffd\""},                 // cut short
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},      // overlong
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // past U+10FFFF
        {"x\xe2\x82", "\"x\\ufffd\\ufffd\""},
    };
    for (const auto& [bytes, json] : cases)
        EXPECT_EQ(elfrun::json_string(bytes), json) << json;
}

// A line of what /proc says of a process.
std::optional<std::string> process_status(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":"))
            return line.substr(field.size() + 1);
    return std::nullopt;
}

// The process has its handler for `signal` in place.
bool catches(pid_t pid, int signal)
{
    auto mask = process_status(pid, "SigCgt");
    return mask && (std::stoull(*mask, nullptr, 16) >> (signal - 1)) & 1;
}

// elfrun sent `signal` once `ready` says so of its process.
Finished signal_when(const std::vector<std::string>& args, int signal, const std::function<bool(pid_t)>& ready)
{
    guest::Spawn how;
    how.max_seconds = 30;
    guest::Child child(ELFRUN_PROGRAM, args, how);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(how.max_seconds);
    while (!ready(child.pid()) && std::chrono::steady_clock::now() < end && guest::process_state(child.pid()) != 'Z')
        usleep(200);
    child.send_signal(signal);
    return child.finish();
}

// From its first moment, a stop signal ends elfrun with the shell's status
// for it and one line, even before the program has started.
TEST(Cli, SignalsBeforeTheProgramStartsEndTheRunWithALine)
{
    guest::TempDir dir;
    // An endless loop in an image whose 200 MiB of data takes a while to
    // load; the budget ends the run soon if no signal does.
    const uint32_t big = 200u << 20;
    auto bytes = tiny::build_segments({{tiny::code_address, elfrun::PF_R | elfrun::PF_X, {0xEB, 0xFE}},
                                       {0x10000000, elfrun::PF_R | elfrun::PF_W, {1}}});
    std::memcpy(&bytes[52 + 32 + 16], &big, 4);  // the data's file size
    std::memcpy(&bytes[52 + 32 + 20], &big, 4);  // and memory size
    uint32_t data_offset;
    std::memcpy(&data_offset, &bytes[52 + 32 + 4], 4);
    const auto large = dir.write("large", bytes);
    std::filesystem::resize_file(large, data_offset + big);
    const std::string tiny = tiny_file(dir, {0xEB, 0xFE});
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    auto started = [](int signal) { return [signal](pid_t pid) { return catches(pid, signal); }; };
    // The image is open, or a good part of it in memory.
    const auto image_path = std::filesystem::canonical(large);
    auto loading = [&](pid_t pid) {
        if (!catches(pid, SIGINT))
            return false;
        std::error_code e;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", e))
            if (std::filesystem::read_symlink(fd.path(), e) == image_path)
                return true;
        auto rss = process_status(pid, "VmRSS");
        return rss && std::stol(*rss) > 64 * 1024;
    };
    auto waiting = [](pid_t pid) { return catches(pid, SIGINT) && guest::process_state(pid) == 'S'; };
    const struct {
        const char* name;
        std::vector<std::string> args;
        int signal;
        std::function<bool(pid_t)> ready;
    } cases[] = {
        {"SIGINT at startup", {"--max-instructions", "1000", large.string()}, SIGINT, started(SIGINT)},
        {"SIGTERM at startup", {"--max-instructions", "1000", large.string()}, SIGTERM, started(SIGTERM)},
        {"SIGINT while a large image loads", {"--max-instructions", "1000", large.string()}, SIGINT, loading},
        {"SIGHUP while a large image loads", {"--max-instructions", "1000", large.string()}, SIGHUP, loading},
        {"SIGINT opening a FIFO nobody reads", {"-o", fifo.string(), "--max-instructions", "1000", tiny}, SIGINT,
         waiting},
        {"SIGTERM opening a FIFO nobody reads", {"-o", fifo.string(), "--max-instructions", "1000", tiny}, SIGTERM,
         waiting},
    };
    auto name = [](int signal) { return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP"; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Finished f = signal_when(c.args, c.signal, c.ready);
        EXPECT_EQ(f.status, 128 + c.signal) << f.err;
        EXPECT_EQ(f.err, std::string("elfrun: interrupted by ") + name(c.signal) + " before the program started\n")
            << "none, when the signal itself ends elfrun";
    }
}

}  // namespace
