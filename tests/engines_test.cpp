// The same runs under both engines: elfrun's own machine, and the reference
// kernel booted by qemu-system-i386. Console bytes, trace, the first line on
// standard error and the status must agree, but for the differences the
// documentation lists, which the tables here name case by case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/guest.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tiny_elf.h"

namespace {

using guest::Finished;
using tiny::Bytes;
using tiny::cat;
using tiny::le32;

// Why the comparison cannot run here, or nothing.
std::string missing_engine()
{
    // An unset PATH becomes the empty string here, because a std::string must not be built from a
    // null pointer.
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    bool qemu = false;
    // The test is `<=` so that the last element, which has no colon after it, is still tried. With
    // "/bin:/usr/bin" (13 characters) the colon is at 4 and the next search starts at 5; that one
    // finds no colon, is clamped to 13, and `at` becomes 14, which ends the loop.
    for (size_t at = 0; !qemu && at <= path.size();) {
        size_t colon = std::min(path.find(':', at), path.size());
        qemu = ::access((path.substr(at, colon - at) + "/qemu-system-i386").c_str(), X_OK) == 0;
        at = colon + 1;
    }
    if (!qemu)
        return "qemu-system-i386 is not installed (Debian: qemu-system-x86)";
    return {};
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper and the test would run on. The do/while makes it one
// statement that takes its semicolon anywhere.
#define NEED_QEMU()                                      \
    do {                                                 \
        if (std::string why = missing_engine(); !why.empty()) \
            GTEST_SKIP() << why;                         \
    } while (0)

// Goes through the env program, so that ELFRUN_KERNEL is set for this one run and the test's own
// environment stays as it is. Both engines get the same command line but for the engine's name,
// which leaves the engine as the one thing that can explain a difference.
Finished under(const char* engine, const std::vector<std::string>& args, const std::string& input = "")
{
    std::vector<std::string> all = {std::string("ELFRUN_KERNEL=") + REFKERNEL_PROGRAM, ELFRUN_PROGRAM,
                                    "--engine", engine};
    all.insert(all.end(), args.begin(), args.end());
    return guest::run_process(ENV_PROGRAM, all, input);
}

// Text without a newline comes back whole, since find then gives npos and substr takes everything.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// What must agree between the two runs.
enum Compare { everything, first_line_only };

// Takes the unicorn run as the expected value and the qemu run as the one under test. `what`
// relaxes standard error alone: status and console bytes are compared whole in either mode. With
// --trace among the arguments, `everything` therefore compares the trace line by line too.
void expect_same(const std::string& name, const std::vector<std::string>& args, Compare what = everything,
                 const std::string& input = "")
{
    Finished u = under("unicorn", args, input);
    Finished q = under("qemu", args, input);
    EXPECT_EQ(q.status, u.status) << name << "\nunicorn: " << u.err << "\nqemu: " << q.err;
    EXPECT_EQ(q.out, u.out) << name;
    if (what == everything)
        EXPECT_EQ(q.err, u.err) << name;
    else
        EXPECT_EQ(first_line(q.err), first_line(u.err)) << name;
}

// Two roots, four stack selectors, and each pair both plain and traced make 16 comparisons,
// followed by three more for single options. The two roots let the image run once with test.elf to
// be found and once without it.
TEST(Engines, RunTheTestImageAlike)
{
    NEED_QEMU();
    guest::TempDir empty, with_file;
    with_file.write("test.elf", guest::image_file());
    // The low three bits of each selector are 011, a GDT entry asked for at ring 3; the entries
    // are 4, 5, 18 and 63. 0x2b, for example, is 5 * 8 + 3.
    for (const auto* root : {&empty, &with_file})
        for (const char* ss : {"0x23", "0x2b", "0x93", "0x1fb"}) {
            const std::string r = root->path().string();
            const std::string name = std::string(root == &empty ? "no test.elf" : "test.elf") + ", --ss " + ss;
            expect_same(name, {"--root", r, "--ss", ss, ELFTEST_IMAGE});
            expect_same(name + ", traced", {"--trace", "--root", r, "--ss", ss, ELFTEST_IMAGE});
        }
    expect_same("-s 3 -q", {"-s", "3", "-q", "--trace", "--root", with_file.path().string(), ELFTEST_IMAGE});
    expect_same("-s 0", {"-s", "0", "--trace", "--root", with_file.path().string(), ELFTEST_IMAGE});
    // 2^64 - 1, the largest unsigned 64-bit number. Any sum that adds to this budget in 64 bits
    // would wrap round to a small one.
    expect_same("the largest budget", {"--max-instructions", "18446744073709551615", "--root",
                                       with_file.path().string(), ELFTEST_IMAGE});
}

// The trace in a file of its own, with how the run ended at its end.
TEST(Engines, WriteTheTraceFileAlike)
{
    NEED_QEMU();
    guest::TempDir dir;
    dir.write("test.elf", guest::image_file());
    // The bytes are mov [0x00000010], eax, a store to unmapped memory, so this second image covers
    // a log that ends with a fault.
    auto faulty = dir.write("fault", tiny::build({{0xA3, 0x10, 0, 0, 0}, {}, {}, 0})).string();
    for (const std::string& image : {std::string(ELFTEST_IMAGE), faulty}) {
        // Slot 0 holds unicorn's log and slot 1 qemu's, by the order of the engine loop. Each
        // engine writes to a file of its own name, and the log is read before the next image uses
        // that name again.
        std::string logs[2];
        int i = 0;
        for (const char* engine : {"unicorn", "qemu"}) {
            auto log = dir.path() / (std::string("trace-") + engine);
            Finished f = under(engine, {"-o", log.string(), "--root", dir.path().string(), image});
            std::ifstream in(log);
            logs[i++] = std::string((std::istreambuf_iterator<char>(in)), {});
        }
        // A log that could not be opened reads as the empty string, and two of those would compare
        // equal below. This check keeps the comparison from passing on nothing.
        EXPECT_FALSE(logs[0].empty());
        EXPECT_EQ(logs[1], logs[0]) << image;
    }
}

// Commas split QEMU's lists and spaces the kernel's command line: names
// with them reach QEMU all the same.
TEST(Engines, OddNamesOfImageAndKernelDoNoHarm)
{
    NEED_QEMU();
    guest::TempDir dir;
    // The directory gives both the image and the kernel a comma and a space in their paths, and
    // the file names add one more space each and an equals sign for the kernel.
    std::filesystem::create_directory(dir.path() / "a, b");
    const auto image = dir.write("a, b/el f", guest::image_file()).string();
    const auto kernel = dir.path() / "a, b/k=1 x";
    std::filesystem::copy_file(REFKERNEL_PROGRAM, kernel);
    const std::vector<std::string> run = {"--root", dir.path().string(), image};
    Finished u = under("unicorn", run);
    // under() has the usual kernel path built in, so the command is put together here with the
    // copy's path. The variable's name ends at the first equals sign, which leaves the one in "k=1
    // x" as part of the value.
    std::vector<std::string> args = {"ELFRUN_KERNEL=" + kernel.string(), ELFRUN_PROGRAM, "--engine", "qemu"};
    args.insert(args.end(), run.begin(), run.end());
    Finished q = guest::run_process(ENV_PROGRAM, args);
    EXPECT_EQ(q.status, u.status) << q.err;
    EXPECT_EQ(q.out, u.out);
    EXPECT_EQ(q.err, u.err);
}

TEST(Engines, RunTheExamplesAlike)
{
    NEED_QEMU();
    guest::TempDir root;
    // The first program runs traced, so its whole trace on standard error has to match; the second
    // compares what an untraced run prints.
    expect_same("hello", {"--trace", "--root", root.path().string(), EXAMPLE_PROGRAM});
    expect_same("fault", {"--root", root.path().string(), FAULT_PROGRAM});
}

// Pieces of code for the programs below.
Bytes b(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }
// Each of these four encodes a one-byte opcode and a little-endian 32-bit value: mov_eax(300) is
// B8 2C 01 00 00. The length is 5 bytes whatever the value, and the hand-counted jump in "many
// opens" depends on that.
Bytes mov_eax(uint32_t v) { return cat({{0xB8}, le32(v)}); }
Bytes mov_ebx(uint32_t v) { return cat({{0xBB}, le32(v)}); }
Bytes mov_ecx(uint32_t v) { return cat({{0xB9}, le32(v)}); }
Bytes mov_edx(uint32_t v) { return cat({{0xBA}, le32(v)}); }
const Bytes int80 = {0xCD, 0x80};
// A kernel call with its arguments; EBX is saved around the whole program.
Bytes kcall(uint32_t number, uint32_t eax, uint32_t ecx = 0, uint32_t edx = 0)
{
    // Four moves of 5 bytes and a 2-byte int make 22 bytes. EBX carries the call's number and EAX,
    // ECX and EDX its arguments, all of them loaded each time, so a value kept in one of these
    // registers from an earlier call is lost. Code that has to pass on a result uses the single
    // moves instead.
    return cat({mov_eax(eax), mov_ecx(ecx), mov_edx(edx), mov_ebx(number), int80});
}
// push ebx; ...; pop ebx; ret
Bytes routine(std::initializer_list<Bytes> body)
{
    // EBX has to be kept for the caller, and each kernel call overwrites it with a number. The
    // body must leave the stack as it found it, or the pop and the ret take the wrong words. EAX
    // is left alone at the end, so the last call's result is what the program returns.
    Bytes out = {0x53};
    for (const auto& part : body)
        out.insert(out.end(), part.begin(), part.end());
    out.push_back(0x5B);
    out.push_back(0xC3);
    return out;
}

// The fault table spells addresses out as instruction bytes, with read-only data at 0x08100000 and
// data at 0x08200000, and does not use these names. Moving either segment means changing those
// bytes as well.
constexpr uint32_t rodata = tiny::rodata_address, data = tiny::data_address;

TEST(Engines, FaultsEndTheRunAlike)
{
    NEED_QEMU();
    guest::TempDir dir;
    // Programs that leave EAX alone show the value it had at entry. The sgdt and bound rows use it
    // as an address, 0xe6336d1f; the rows that return at once give it back in decimal, 3862129951,
    // and its low byte, 0x1F, is their status.
    const struct {
        const char* name;
        // Runs from 0x08000000. In "trap flag", pushfd (1 byte), or dword [esp], 0x100 (7) and
        // popfd (1) put the first nop at offset 9; the trap comes once that nop has run, hence
        // 0x0800000a. "stack overflow" is a call to itself, five bytes back, which pushes a return
        // address each time round. "into" adds 1 to 0x7F in AL to set the overflow flag first.
        Bytes code;
        Bytes rodata = {};
        Bytes data = {};
        // Read only while under_qemu is null. Rows that fill under_qemu still have to write a
        // value here, because the members are initialised in order.
        Compare what = everything;
        // A difference the documentation lists: what the qemu engine says
        // instead, and its status.
        const char* under_qemu = nullptr;
        // Faults end with 128 plus a signal number: 139 is 128 + 11 (SIGSEGV) and 133 is 128 + 5
        // (SIGTRAP). A program that returns gives the low byte of its result.
        int qemu_status = 0;
    } cases[] = {
        {"unmapped write", {0xA3, 0x10, 0, 0, 0}},
        {"unmapped read", {0xA1, 0x10, 0, 0, 0}},
        {"read of kernel memory", {0xA1, 0xF0, 0xFF, 0xFF, 0xFF}},
        {"write to kernel memory", {0xA3, 0x00, 0xC0, 0xFF, 0xFF}},
        {"write to the code", {0xA2, 0x00, 0x00, 0x00, 0x08}},
        {"write to read-only data", {0xA2, 0x00, 0x00, 0x10, 0x08}, {1}},
        {"jump to nowhere", {0xB8, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xE0}},
        {"execute data", {0xB8, 0x00, 0x00, 0x20, 0x08, 0xFF, 0xE0}, {}, {0xC3}},
        {"stack overflow", {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}},
        {"hlt", {0xF4}},
        {"cli", {0xFA}},
        {"in", {0xEC}},
        {"in eax", {0xED}},
        {"out", {0xEE}},
        {"mov cr0", {0x0F, 0x20, 0xC0}},
        {"x87", {0xD9, 0xE8}},
        {"sse", {0x0F, 0x28, 0xC1}},
        {"ud2", {0x0F, 0x0B}},
        {"divide", {0x31, 0xC9, 0xF7, 0xF1}},
        {"int3", {0xCC}},
        {"int 3", {0xCD, 0x03}},
        {"int1", {0xF1}},
        {"into", {0xB0, 0x7F, 0x04, 0x01, 0xCE}},
        {"int 0x21", {0xCD, 0x21}},
        {"int 0x01", {0xCD, 0x01}},
        {"mov ds past the GDT", {0x66, 0xB8, 0x03, 0x02, 0x8E, 0xD8}},
        {"mov ss, a ring-0 selector", {0x66, 0xB8, 0x10, 0x00, 0x8E, 0xD0}},
        {"mov gs, an LDT selector", {0x66, 0xB8, 0x07, 0x00, 0x8E, 0xE8, 0xC3}},
        {"far jump to ring 0", {0xEA, 0, 0, 0, 0x08, 0x08, 0x00}},
        {"iret to a null CS", {0xCF}},
        {"far return to a null CS", {0xCA, 0x00, 0x00}},
        {"pop fs of the return address", {0x0F, 0xA1, 0xC3}},
        {"bound within", {0xB8, 0, 0, 0x20, 0x08, 0x31, 0xC9, 0x62, 0x08, 0xC3}, {}, {0, 0, 0, 0, 9, 0, 0, 0}},
        // elfrun names the first access the emulator makes; the processor
        // stores 6 bytes for sgdt and reads 8 for bound.
        {"sgdt to nowhere", {0x0F, 0x01, 0x00}, {}, {}, first_line_only,
         "elfrun: write to unmapped memory at 0xe6336d1f (6 bytes), eip 0x08000000", 139},
        {"bound from nowhere", {0x62, 0x00}, {}, {}, first_line_only,
         "elfrun: read of unmapped memory at 0xe6336d1f (8 bytes), eip 0x08000000", 139},
        {"write to kernel memory after a mov", {0xB8, 0x00, 0xC8, 0xFF, 0xFF, 0x89, 0x00}},
        // A read-modify-write: elfrun names the emulator's first access, the
        // QEMU engine the instruction's.
        {"add to unmapped memory", {0xB8, 0x10, 0, 0, 0, 0x00, 0x00}, {}, {}, first_line_only,
         "elfrun: write to unmapped memory at 0x00000010, eip 0x08000005", 139},
        {"rdpmc", {0x0F, 0x33}},
        {"sysenter", {0x0F, 0x34}},
        // The reference kernel does not check the calling convention.
        {"esi not kept", {0xBE, 1, 0, 0, 0, 0xC3}, {}, {}, first_line_only, "elfrun: program returned 3862129951",
         0x1F},
        {"direction flag left set", {0xFD, 0xC3}, {}, {}, first_line_only,
         "elfrun: program returned 3862129951", 0x1F},
        // The kernel knows where the program stopped, not the instruction before.
        {"trap flag", {0x9C, 0x81, 0x0C, 0x24, 0x00, 0x01, 0x00, 0x00, 0x9D, 0x90, 0x90}, {}, {}, first_line_only,
         "elfrun: debug trap (trap flag) before 0x0800000a, eip 0x0800000a", 133},
        // QEMU runs emms with CR0.EM set; the processor raises #UD.
        {"emms", {0x0F, 0x77, 0xB8, 5, 0, 0, 0, 0xC3}, {}, {}, first_line_only, "elfrun: program returned 5", 5},
        {"return as it should", {0xB8, 7, 0, 0, 0, 0xC3}, {}, {}, everything},
    };
    for (const auto& c : cases) {
        // The row's name is also the image's file name, so names must differ from one another and
        // hold no slash, which would point into a directory that does not exist.
        auto image = dir.write(c.name, tiny::build({c.code, c.rodata, c.data, 0})).string();
        const std::vector<std::string> args = {"--root", dir.path().string(), image};
        if (!c.under_qemu) {
            expect_same(c.name, args, c.what);
            continue;
        }
        Finished u = under("unicorn", args), q = under("qemu", args);
        // The documented difference must still be there. Once unicorn prints the same line as
        // qemu, this fails and asks for the row to become a plain comparison, which keeps the list
        // of differences from outliving its reasons.
        EXPECT_NE(first_line(u.err), c.under_qemu) << c.name << ": no difference left to document";
        EXPECT_EQ(first_line(q.err), c.under_qemu) << c.name;
        EXPECT_EQ(q.status, c.qemu_status) << c.name;
    }
}

// The ends the kernel reports without the registers: the same words and
// status, the place left out.
TEST(Engines, UnknownCallsAndTheBudgetEndTheRunAlike)
{
    NEED_QEMU();
    guest::TempDir dir;
    // `options` is taken by value because the root and the image are appended to it.
    auto run_both = [&](const char* name, const Bytes& code, std::vector<std::string> options) {
        auto image = dir.write(name, tiny::build({code, {}, {}, 0})).string();
        options.insert(options.end(), {"--root", dir.path().string(), image});
        Finished u = under("unicorn", options), q = under("qemu", options);
        EXPECT_EQ(q.status, u.status) << name << "\n" << q.err;
        EXPECT_EQ(q.out, u.out) << name;
        const std::string summary = first_line(u.err);
        // Unicorn's line is cut at ", eip " and qemu's must equal what is left. A line without
        // that text is kept whole, since find gives npos, so an end reported without a place is
        // compared in full.
        EXPECT_EQ(first_line(q.err), summary.substr(0, summary.find(", eip "))) << name;
    };
    run_both("unknown call", routine({kcall(99, 0)}), {});
    // EB FE jumps two bytes back, to itself, so nothing but the budget can end this program. It
    // needs no routine() around it, because it does not return.
    run_both("endless loop", {0xEB, 0xFE}, {"--max-instructions", "100000"});
}

// Kernel calls at their edges, traced.
TEST(Engines, KernelCallsAtTheirEdgesAnswerAlike)
{
    NEED_QEMU();
    guest::TempDir dir;
    std::string big(200000, 'x');
    // Marks every 97th byte with a changing letter, so that a lost or repeated piece of the file
    // shows. The pattern repeats after 97 * 26 = 2522 bytes; no power of two is a multiple of
    // that, so a 4096-byte block dropped or read twice cannot look right.
    for (size_t i = 0; i < big.size(); i += 97)
        big[i] = static_cast<char>('a' + i % 26);
    dir.file("big", big);
    dir.file("small", "tiny file\n");
    std::filesystem::create_directory(dir.path() / "sub");
    dir.file("sub/inner", "inner\n");

    // Paths in read-only data.
    const Bytes paths = cat({Bytes{'b', 'i', 'g', 0, 's', 'm', 'a', 'l', 'l', 0},   // 0, 4
                             Bytes{'n', 'o', 'n', 'e', 0, 's', 'u', 'b', 0},        // 10, 15
                             Bytes{'.', '.', '/', 's', 'm', 'a', 'l', 'l', 0},      // 19
                             Bytes{'s', 'u', 'b', '/', 'i', 'n', 'n', 'e', 'r', 0},  // 28
                             Bytes{'/', 's', 'm', 'a', 'l', 'l', 0}});               // 38
    const uint32_t buffer = data;  // 1 MiB of zeroes
    // Opens a file, reads `count` bytes of it into the buffer, writes what it read.
    auto open_read_write = [&](uint32_t path, uint32_t count) {
        // The open's result goes to EDX as the handle for the read, and the read's result goes to
        // ECX as the length of the write. The single moves stand here in place of kcall, which
        // would load EDX afresh and lose the handle. For (4, 4) the program opens "small" and
        // writes "tiny". Asking for 0x100000 bytes of "big" asks for more than its 200000, so the
        // length written has to come from the read.
        return cat({kcall(1, rodata + path), b({0x89, 0xC2}),  // mov edx, eax
                    mov_eax(buffer), mov_ecx(count), mov_ebx(3), int80,
                    b({0x89, 0xC1}),  // mov ecx, eax
                    mov_eax(buffer), mov_edx(0), mov_ebx(0), int80});
    };
    const struct {
        const char* name;
        // In "many opens" the jump's distance is counted by hand: kcall is 22 bytes, dec esi 1 and
        // jnz 2, so 25 back is 0xE7. A change in kcall's length has to change that byte. In
        // "opens", rodata + 3 is the zero that ends "big", an empty path. In "writes from bad
        // buffers", two bytes at 0xBFFFFFFF run across 0xC0000000.
        Bytes code;
        // "a\xff" gives four getchar calls a plain byte, the byte 0xff, and then the end of input
        // twice.
        std::string input = "";
        std::vector<std::string> options = {};
    } cases[] = {
        {"writes from bad buffers", routine({kcall(0, 0, 5), kcall(0, 0xFFFFF000, 16), kcall(0, 0xBFFFFFFF, 2),
                                             kcall(0, rodata, 0), kcall(0, rodata, 3)})},
        {"a large write", routine({kcall(0, buffer, 0x10000)})},
        {"opens", routine({kcall(1, rodata + 4), kcall(1, rodata + 10), kcall(1, rodata + 15),
                           kcall(1, rodata + 19), kcall(1, rodata + 28), kcall(1, rodata + 38),
                           kcall(1, 0), kcall(1, 0xFFFFF000), kcall(1, rodata + 3)})},
        {"reads", routine({open_read_write(0, 0x100000), open_read_write(4, 4), open_read_write(28, 100)})},
        {"reads and closes with bad handles",
         routine({kcall(3, buffer, 10, 77), kcall(3, buffer, 10, 0), kcall(2, 77), kcall(2, 0),
                  kcall(1, rodata + 4), b({0x89, 0xC2}), mov_eax(0xFFFFF000), mov_ecx(4), mov_ebx(3), int80,
                  mov_eax(0x10), mov_ebx(3), int80, mov_eax(rodata), mov_ebx(3), int80})},
        {"many opens",
         routine({b({0x56}), mov_eax(300), b({0x89, 0xC6}),  // push esi; mov esi, 300
                  kcall(1, rodata + 4), b({0x4E, 0x75, 0xE7}),  // dec esi; jnz back to the call
                  b({0x5E})})},                                   // pop esi
        {"call 4", routine({kcall(4, 1234), kcall(4, 0)})},
        {"getchar to the end of input", routine({kcall(12, 0), kcall(12, 0), kcall(12, 0), kcall(12, 0)}), "a\xff"},
        {"getchar with no input", routine({kcall(12, 0), kcall(12, 0)})},
    };
    for (const auto& c : cases) {
        // The images lie in the same directory the programs open their files from; the prefix
        // keeps an image from taking the name of one of those files.
        auto image = dir.write(std::string("prog-") + c.name,
                               tiny::build({c.code, paths, {}, 0x100000}))
                         .string();
        auto args = c.options;
        args.insert(args.end(), {"--trace", "-s", "16", "--root", dir.path().string(), image});
        expect_same(c.name, args, everything, c.input);
    }
}

// Console output that fails ends the run at the same write, traced alike.
TEST(Engines, ConsoleOutputThatFailsEndsTheRunAlike)
{
    NEED_QEMU();
    guest::TempDir root;
    for (auto out : {guest::Output::full, guest::Output::broken, guest::Output::closed}) {
        guest::Spawn how;
        how.out = out;
        std::vector<Finished> runs;
        for (const char* engine : {"unicorn", "qemu"}) {
            // under() passes on input text but has no way to set up the output, so the command is
            // repeated here and run with the Spawn.
            std::vector<std::string> args = {std::string("ELFRUN_KERNEL=") + REFKERNEL_PROGRAM, ELFRUN_PROGRAM,
                                             "--engine", engine, "--trace", "--root", root.path().string(),
                                             ELFTEST_IMAGE};
            runs.push_back(guest::run_process(ENV_PROGRAM, args, how));
        }
        // 128 + 13, the number of SIGPIPE. The status is checked against a fixed number first,
        // since two engines that went wrong in the same way would still agree with each other.
        EXPECT_EQ(runs[0].status, 141) << runs[0].err;
        EXPECT_EQ(runs[1].status, runs[0].status) << runs[1].err;
        // The runs are traced, so equal standard error means that both stopped after the same
        // calls.
        EXPECT_EQ(runs[1].err, runs[0].err);
    }
}

// A terminal on standard input is the serial line: a key pressed once the
// program waits for it reaches getchar.
TEST(Engines, AKeyFromATerminalReachesGetchar)
{
    NEED_QEMU();
    guest::TempDir dir;
    // write "ready\n"; getchar; return the key.
    const Bytes code = routine({kcall(0, rodata, 6), kcall(12, 0)});
    auto image = dir.write("key", tiny::build({code, {'r', 'e', 'a', 'd', 'y', '\n'}, {}, 0})).string();
    // O_NOCTTY keeps the test process from taking this terminal as its own. The other side can be
    // opened only after grantpt and unlockpt.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // Copied into a string at once, because ptsname returns a pointer to a buffer that a later
    // call may overwrite.
    const std::string slave = ::ptsname(master);
    // Output goes through a pipe and not the terminal, which could echo the key and turn "\n" into
    // "\r\n" and so spoil the exact comparison below.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        // setsid has to come first: only a session leader without a terminal gets the one it opens
        // as its controlling terminal.
        int tty = ::open(slave.c_str(), O_RDWR);  // the session's terminal
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(tty, 0);
        ::dup2(out[1], 1);
        ::dup2(null, 2);
        guest::set_signals_for_exec();
        const std::string kernel = std::string("ELFRUN_KERNEL=") + REFKERNEL_PROGRAM;
        ::execl(ENV_PROGRAM, ENV_PROGRAM, kernel.c_str(), ELFRUN_PROGRAM, "--engine", "qemu", "--root",
                dir.path().c_str(), image.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string shown;
    char buf[256];
    // Reads until the program has announced itself. The 20 seconds are for each wait, not for the
    // whole loop. The parent has closed its copy of the pipe's write end, so a child that dies
    // early gives a read of 0 and not a wait.
    for (pollfd p{out[0], POLLIN, 0}; shown.find("ready\n") == std::string::npos && ::poll(&p, 1, 20000) > 0;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        shown.append(buf, static_cast<size_t>(n));
    }
    // EXPECT and not ASSERT, so that after a failure the key is still sent, the child still waited
    // for and the descriptors closed.
    EXPECT_EQ(shown, "ready\n");
    // No newline follows the key. A terminal in its usual line mode would hold the byte back until
    // one came, so the run ends only if that mode has been switched off.
    EXPECT_EQ(::write(master, "A", 1), 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status));
    // getchar is the program's last call, so its result stays in EAX and comes out as the status:
    // 65 for 'A'.
    EXPECT_EQ(WEXITSTATUS(status), 'A');
}

// --gdb under QEMU is QEMU's own stub: the machine stops before the kernel
// boots, and a breakpoint at the entry stops the program as the default
// engine's stub does, with the same stack.
TEST(Engines, GdbThroughQemusStubStopsAtTheEntry)
{
    NEED_QEMU();
    if (!std::filesystem::exists(GDB_PROGRAM))
        GTEST_SKIP() << "gdb is not installed";
    guest::TempDir root;
    root.write("test.elf", guest::image_file());
    const std::vector<std::string> run = {"--root", root.path().string(), ELFTEST_IMAGE};
    // The same image without a debugger gives the output and status that the "continue" run is
    // held to.
    Finished plain = under("unicorn", run);
    // "continue" lets the program run to its end after the breakpoint; "kill" ends it from gdb
    // while it stands there.
    for (const char* last : {"continue", "kill"}) {
        std::vector<std::string> args = {std::string("ELFRUN_KERNEL=") + REFKERNEL_PROGRAM, ELFRUN_PROGRAM,
                                         "--engine", "qemu", "--gdb", "0"};
        args.insert(args.end(), run.begin(), run.end());
        // A Child and not run_process, because the server has to stay up while gdb runs beside it.
        // Port 0 leaves the choice of port to the system, so the real one is read from the message
        // on standard error; gdb must not start before that.
        guest::Child served(ENV_PROGRAM, args);
        auto port = served.wait_for_error(std::regex("waiting for gdb on 127\\.0\\.0\\.1:([0-9]+)\n"));
        ASSERT_TRUE(port);
        // The first "continue" takes the machine from its stop before the boot to the breakpoint.
        // The two prints become $1 and $2: the program counter and the word on top of the stack,
        // which at the entry is the address the program will return to.
        Finished gdb = guest::run_process(
            GDB_PROGRAM, {"-nx", "-batch", "-ex", "set confirm off", "-ex", "set architecture i386", "-ex",
                          "target remote 127.0.0.1:" + *port, "-ex", "break *0x08000000", "-ex", "continue",
                          "-ex", "p/x $pc", "-ex", "p/x *(unsigned *)$esp", "-ex", last});
        Finished f = served.finish();
        EXPECT_NE(gdb.out.find("$1 = 0x8000000\n$2 = 0xffffc800\n"), std::string::npos) << gdb.out << gdb.err;
        if (std::string(last) == "continue") {
            EXPECT_EQ(f.out, plain.out);
            EXPECT_EQ(f.status, plain.status) << f.err;
        } else {
            // 128 + 9, the number of SIGKILL.
            EXPECT_EQ(f.status, 137) << f.err;
            EXPECT_NE(f.err.find("elfrun: killed from gdb\n"), std::string::npos) << f.err;
        }
    }
}

}  // namespace
