// _start on the built image: console bytes, kernel calls in order with their
// arguments, and the result, for each way the file and the selector can be.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/guest.h"
#include "support/temp_dir.h"

namespace {

using elfrun::KernelCall;

// Calls the built image's entry point in a fresh guest for each scenario and compares what comes
// out with what the scenario expects. A Session prepares a root directory with or without
// test.elf, builds the guest on it, and start() makes the call. The first test walks the recorded
// kernel calls in order, branching on whether the open was meant to fail. The second compares the
// registers after the return with those at entry. Both run over the same table, so a new row must
// hold for both.
enum class File { image, absent, two_bytes, empty };

struct Scenario {
    const char* name;
    File file;
    uint16_t ss;
    std::optional<uint32_t> handle;  // for set_next_handle
    std::string console;
};

// Selectors 2B and 33 show that the printed value follows the SS the guest runs with. A handle of
// 0xFFFFFFFF still counts as an open file, since 0 is the result that means failure.
const Scenario scenarios[] = {
    {"file_ss23", File::image, 0x23, {}, "testing\n\nSS=23\n"},
    {"no_file_ss23", File::absent, 0x23, {}, "testing\n\nSS=23\ncannot open file\n\n"},
    {"short_file", File::two_bytes, 0x23, {}, "testing\n\nSS=23\n"},
    {"empty_file", File::empty, 0x23, {}, "testing\n\nSS=23\n"},
    {"handle_all_ones", File::image, 0x23, 0xFFFFFFFF, "testing\n\nSS=23\n"},
    {"handle_one", File::image, 0x23, 1, "testing\n\nSS=23\n"},
    {"file_ss2b", File::image, 0x2B, {}, "testing\n\nSS=2B\n"},
    {"no_file_ss2b", File::absent, 0x2B, {}, "testing\n\nSS=2B\ncannot open file\n\n"},
    {"file_ss33", File::image, 0x33, {}, "testing\n\nSS=33\n"},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

std::vector<uint8_t> contents(File file)
{
    switch (file) {
    case File::image: return guest::image_file();
    case File::two_bytes: return {0x7F, 0x45};
    // Absent and empty both give no bytes here; prepare() tells them apart by writing no file at
    // all for absent.
    default: return {};
    }
}

bool in_segment(uint32_t address, uint32_t size, uint32_t flags)
{
    // The flags are compared for equality, so asking for PF_R passes over a segment that is also
    // writable or executable.
    for (const auto& ph : guest::image().loadable())
        if (ph.flags == flags && address >= ph.vaddr && size <= ph.vaddr + ph.memsz - address)
            return true;
    return false;
}

std::string describe(const std::vector<KernelCall>& calls)
{
    std::string out;
    for (const auto& c : calls)
        out += "\n  call " + std::to_string(c.number) + " eax=" + std::to_string(c.eax) +
               " ecx=" + std::to_string(c.ecx) + " edx=" + std::to_string(c.edx) + " data=\"" +
               guest::escape(c.data) + "\"";
    return out;
}

// A guest whose kernel sees a root directory holding test.elf, or not.
struct Session {
    guest::TempDir dir;
    std::vector<uint8_t> file;
    guest::Guest g;

    // Members are initialised in the order they are declared, and g's options call prepare(),
    // which uses dir and file. Declared above them, g would be built from members not yet
    // constructed.
    Session(File kind, uint16_t ss)
        : file(contents(kind)),
          g(elfrun::MachineOptions{.ss = ss},
            elfrun::KernelOptions{.root = prepare(dir, kind, file)})
    {
    }

    static std::filesystem::path prepare(const guest::TempDir& dir, File kind,
                                         const std::vector<uint8_t>& bytes)
    {
        if (kind != File::absent)
            dir.write("test.elf", bytes);
        return dir.path();
    }

    uint32_t start() { return guest::returned(g.machine.call(guest::image().header().entry), g.machine); }
};

class Program : public testing::TestWithParam<Scenario> {};

TEST_P(Program, ConsoleCallsAndResult)
{
    const Scenario& s = GetParam();
    Session run(s.file, s.ss);
    if (s.handle)
        run.g.kernel.set_next_handle(*s.handle);

    uint32_t result = run.start();
    const auto& calls = run.g.calls();
    SCOPED_TRACE("kernel calls:" + describe(calls));

    EXPECT_EQ(run.g.console(), s.console) << guest::escape(run.g.console());
    for (const auto& c : calls)
        if (c.number == elfrun::SYS_WRITE) {
            EXPECT_EQ(c.ecx, c.data.size()) << "a write's count and its bytes differ";
        }

    // Greeting, its newline, the SS line, then the open.
    ASSERT_GE(calls.size(), 4u);
    // The greeting and the lone newline fill indices 0 to 8, so the SS line starts at 9. For SS=23
    // its newline is at 14, and 14 - 8 gives 6 characters, the newline included.
    std::string ss_line = s.console.substr(9, s.console.find('\n', 9) - 8);
    EXPECT_EQ(calls[0].number, elfrun::SYS_WRITE);
    EXPECT_EQ(calls[0].data, "testing\n");
    EXPECT_TRUE(in_segment(calls[0].eax, 8, elfrun::PF_R)) << "greeting not from read-only data";
    EXPECT_EQ(calls[1].number, elfrun::SYS_WRITE);
    EXPECT_EQ(calls[1].data, "\n");
    EXPECT_EQ(calls[2].number, elfrun::SYS_WRITE);
    EXPECT_EQ(calls[2].data, ss_line);
    EXPECT_TRUE(guest::on_stack(calls[2].eax, calls[2].ecx)) << "SS line not from printf's stack buffer";

    const KernelCall& open = calls[3];
    EXPECT_EQ(open.number, elfrun::SYS_OPEN);
    EXPECT_EQ(open.ecx, 0u);
    EXPECT_EQ(open.data, "test.elf");
    // Nine bytes are the eight of test.elf and its terminating zero.
    EXPECT_TRUE(in_segment(open.eax, 9, elfrun::PF_R)) << "path not from read-only data";

    if (s.file == File::absent) {
        EXPECT_EQ(open.result, 0u);
        ASSERT_EQ(calls.size(), 6u) << "after a failed open: the message and its newline only";
        EXPECT_EQ(calls[4].number, elfrun::SYS_WRITE);
        EXPECT_EQ(calls[4].data, "cannot open file\n");
        EXPECT_EQ(calls[5].number, elfrun::SYS_WRITE);
        EXPECT_EQ(calls[5].data, "\n");
        EXPECT_EQ(result, 0u);
        return;
    }

    // Without a chosen handle the next check compares the result with itself, and the one for
    // non-zero is what counts. With one, read and close must also receive it unchanged.
    uint32_t handle = s.handle.value_or(open.result);
    EXPECT_EQ(open.result, handle);
    EXPECT_NE(open.result, 0u);
    ASSERT_EQ(calls.size(), 7u) << "open, read, close, call 4 and nothing after";

    const KernelCall& read = calls[4];
    EXPECT_EQ(read.number, elfrun::SYS_READ);
    EXPECT_EQ(read.ecx, 4u);
    EXPECT_EQ(read.edx, handle);
    EXPECT_TRUE(guest::on_stack(read.eax, 4)) << "read buffer not on the stack";
    // The program asks for 4 bytes whatever the file's size. The two-byte file yields 2 and the
    // empty one none, and the run still goes on to close and call 4.
    std::string expected(run.file.begin(), run.file.begin() + std::min<size_t>(4, run.file.size()));
    EXPECT_EQ(read.data, expected) << "the kernel read other bytes than the file's first ones";
    EXPECT_EQ(run.g.read(read.eax, static_cast<uint32_t>(expected.size())), expected)
        << "the bytes read are not in the program's buffer";

    EXPECT_EQ(calls[5].number, elfrun::SYS_CLOSE);
    EXPECT_EQ(calls[5].eax, handle);
    EXPECT_EQ(calls[6].number, elfrun::SYS_CALL4);
    EXPECT_EQ(calls[6].eax, 42u);
    EXPECT_EQ(result, 42u);
}

// EBX, ESI, EDI and EBP come back as they were at entry, though every
// kernel call clobbers EBX, ECX and EDX; the return pops just the return
// address and lands where it pointed.
TEST_P(Program, ReturnsWithCalleeSavedRegistersIntact)
{
    const Scenario& s = GetParam();
    Session run(s.file, s.ss);
    uint32_t result = run.start();
    const elfrun::Registers& at_entry = run.g.machine.entry_registers();
    const elfrun::Registers& got = run.g.machine.registers();
    EXPECT_EQ(got.eax, result);
    EXPECT_EQ(got.ebx, at_entry.ebx);
    EXPECT_EQ(got.esi, at_entry.esi);
    EXPECT_EQ(got.edi, at_entry.edi);
    EXPECT_EQ(got.ebp, at_entry.ebp);
    EXPECT_EQ(got.esp, at_entry.esp + 4);
    EXPECT_EQ(got.eip, run.g.machine.read32(at_entry.esp)) << "returned elsewhere than to its caller";
    EXPECT_EQ(got.eflags & 0x400, 0u) << "direction flag set";
    EXPECT_EQ(got.ss, s.ss);
}

// The instantiation has no prefix, and the row's name becomes the test's suffix. GoogleTest wants
// these unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(, Program, testing::ValuesIn(scenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
