// The elfrun program as a user runs it: what reaches standard output, what
// it says on standard error, and its exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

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
    for (const char* word : {"--root", "--ss", "--trace", "--max-instructions", "--quiet", "0x23",
                             "124", "125", "126", "127", "132", "134", "136", "139", "159"})
        EXPECT_NE(f.out.find(word), std::string::npos) << word;
}

TEST(Cli, RunsTheImageWithItsFile)
{
    guest::TempDir root;
    root.write("test.elf", guest::image().bytes());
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
    root.write("test.elf", guest::image().bytes());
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

    const auto& loaded = guest::image().bytes();
    std::string image(loaded.begin(), loaded.end());
    const std::pair<const char*, std::string> refused[] = {
        {"text", "#!/bin/sh\necho hello\n"},
        {"empty", ""},
        {"truncated", image.substr(0, 40)},
        {"64-bit", std::string(image).replace(4, 1, "\x02")},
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
        {"divide", {0x31, 0xC9, 0xF7, 0xF1}, {}, 136, "elfrun: divide error at 0x08000002, eip 0x08000002\n"},
        {"unknown call", {0xBB, 7, 0, 0, 0, 0xCD, 0x80}, {}, 159,
         "elfrun: unknown kernel call 7, eip 0x08000005\n"},
        {"esi not kept", {0xBE, 1, 0, 0, 0, 0xC3}, {}, 134, "elfrun: calling convention broken: esi "},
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
    Finished f = elfrun({"-q", EXAMPLE_PROGRAM});
    EXPECT_EQ(f.out, "hello has 5 bytes   |   17|beef|!\n");
    EXPECT_EQ(f.status, 17);
    EXPECT_EQ(f.err, "");
}

}  // namespace
