// Source lines from an image's debug information: the fault site of the
// example built with -g, the library's routines in it (the library is built
// with debug information), and images that have none.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>
#include <regex>
#include <string>
#include <system_error>

#include "elfrun/image.h"
#include "elfrun/source_lines.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using elfrun::SourceLines;

bool under(const std::string& file, const fs::path& dir)
{
    return fs::weakly_canonical(file).string().rfind(fs::weakly_canonical(dir).string() + "/", 0) == 0;
}

// The example faults in fill(), on the store in its loop: elfrun names the
// instruction, and its line is the one that stores.
TEST(SourceLines, TheFaultSiteOfAnImageBuiltWithDebugInformation)
{
    guest::Finished f = guest::run_process(ELFRUN_PROGRAM, {FAULT_PROGRAM});
    std::smatch eip;
    ASSERT_TRUE(std::regex_search(f.err, eip, std::regex("eip 0x([0-9a-f]{8})"))) << f.err;
    const auto address = static_cast<uint32_t>(std::stoul(eip[1], nullptr, 16));

    SourceLines lines(FAULT_PROGRAM);
    EXPECT_TRUE(lines.any());
    auto where = lines.at(address);
    ASSERT_TRUE(where);
    EXPECT_EQ(fs::path(where->file), fs::path(PROJECT_SOURCE_DIR) / "examples/fault.c");
    EXPECT_EQ(where->line, 20);  // to[i] = i * i;
    EXPECT_EQ(to_string(*where), (fs::path(PROJECT_SOURCE_DIR) / "examples/fault.c").string() + ":20");

    // Each function's first byte is on the line that names it (Clang) or
    // on its opening brace (GCC).
    elfrun::Image image = elfrun::Image::load(FAULT_PROGRAM);
    for (auto [name, line] : {std::pair{"_start", 9}, std::pair{"fill", 17}}) {
        const elfrun::Symbol* s = image.find(name);
        ASSERT_NE(s, nullptr) << name;
        auto at = lines.at(s->value);
        ASSERT_TRUE(at) << name;
        EXPECT_EQ(fs::path(at->file).filename(), "fault.c") << name;
        EXPECT_TRUE(at->line == line || at->line == line + 1) << name << " at line " << at->line;
    }
}

// Every routine of the library that the program links has its source in
// lib/, the hand-written ones included: a debugger steps into them.
TEST(SourceLines, TheLibrarysRoutinesCarryTheirSource)
{
    SourceLines lines(EXAMPLE_PROGRAM);
    elfrun::Image image = elfrun::Image::load(EXAMPLE_PROGRAM);
    int routines = 0;
    for (const auto& s : image.symbols()) {
        if (s.type != 2 /* STT_FUNC */ || s.name == "_start" || s.name == "length")
            continue;
        SCOPED_TRACE(s.name);
        ++routines;
        for (uint32_t at : {s.value, s.value + s.size - 1}) {
            auto where = lines.at(at);
            ASSERT_TRUE(where) << std::hex << at;
            EXPECT_TRUE(under(where->file, fs::path(PROJECT_SOURCE_DIR) / "lib")) << where->file;
            EXPECT_GT(where->line, 0);
        }
    }
    EXPECT_GE(routines, 5);  // printf, sprintf, vsnprintf, strlen, memcpy at least
}

// The debug information is not loaded: the same program linked without it
// has the same segments, byte for byte, and the same entry point. Only the
// ELF header, loaded with the program headers, says where the section
// headers are and how many there are.
TEST(SourceLines, DebugInformationLeavesTheLoadedBytesAlone)
{
    guest::TempDir dir;
    const fs::path stripped = dir.path() / "fault";
    guest::Finished linked = guest::run_process(
        LD_LLD_PROGRAM, {"-m", "elf_i386", "-static", "-z", "max-page-size=0x1000", "-z", "noexecstack",
                         "--strip-debug", "-T", PROJECT_SOURCE_DIR "/elftest/link.ld", "-o",
                         stripped.string(), PROJECT_BINARY_DIR "/examples/fault.o",
                         PROJECT_BINARY_DIR "/lib/libc.a"});
    ASSERT_EQ(linked.status, 0) << linked.err;
    EXPECT_FALSE(SourceLines(stripped).any());

    elfrun::Image with = elfrun::Image::load(FAULT_PROGRAM), without = elfrun::Image::load(stripped);
    EXPECT_GT(with.file_size(), without.file_size() + 1000) << "no debug information to leave out";
    EXPECT_EQ(with.header().entry, without.header().entry);
    auto a = with.loadable(), b = without.loadable();
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i].vaddr, b[i].vaddr);
        EXPECT_EQ(a[i].memsz, b[i].memsz);
        EXPECT_EQ(a[i].flags, b[i].flags);
        auto x = with.contents(a[i]), y = without.contents(b[i]);
        std::vector<uint8_t> loaded(x.begin(), x.end()), expected(y.begin(), y.end());
        if (a[i].offset == 0 && loaded.size() >= 52 && expected.size() >= 52) {
            for (size_t field : {32, 33, 34, 35, 48, 49, 50, 51})  // e_shoff, e_shnum, e_shstrndx
                loaded[field] = expected[field] = 0;
        }
        EXPECT_EQ(loaded, expected);
    }
}

// Without debug information there is nothing to answer, and an address
// outside every unit has no line.
TEST(SourceLines, AnswerNothingWhereThereIsNoLine)
{
    SourceLines image(ELFTEST_IMAGE);  // linked without debug information
    EXPECT_FALSE(image.any());
    EXPECT_FALSE(image.at(0x08000000));

    guest::TempDir dir;
    SourceLines text(dir.file("text", "#!/bin/sh\n"));
    EXPECT_FALSE(text.any());
    EXPECT_FALSE(text.at(0));

    SourceLines fault(FAULT_PROGRAM);
    EXPECT_FALSE(fault.at(0));
    EXPECT_FALSE(fault.at(0xFFFFFFFF));

    EXPECT_THROW(SourceLines(dir.path() / "absent"), std::system_error);
}

}  // namespace
