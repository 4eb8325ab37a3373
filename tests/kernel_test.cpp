// The kernel's answers, on a plain memory with the program's rights.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "elfrun/kernel.h"
#include "support/temp_dir.h"

namespace {

using elfrun::Access;
using elfrun::Kernel;

// 64 KiB at 0x1000: the first half readable only, the second writable.
class FakeMemory : public elfrun::GuestMemory {
public:
    static constexpr uint32_t base = 0x1000, size = 0x10000, writable = base + size / 2;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(size, 0);

    bool accessible(uint32_t address, uint32_t n, Access access) const override
    {
        uint64_t end = uint64_t{address} + n;
        if (address < base || end > base + size)
            return false;
        return access == Access::read || address >= writable;
    }
    std::vector<uint8_t> read(uint32_t address, uint32_t n) const override
    {
        return {bytes.begin() + (address - base), bytes.begin() + (address - base + n)};
    }
    void write(uint32_t address, std::span<const uint8_t> data) override
    {
        std::copy(data.begin(), data.end(), bytes.begin() + (address - base));
    }
    uint32_t put(uint32_t address, std::string_view s)
    {
        std::copy(s.begin(), s.end(), bytes.begin() + (address - base));
        bytes[address - base + s.size()] = 0;
        return address;
    }
};

uint32_t open(Kernel& k, FakeMemory& m, std::string_view path)
{
    m.put(FakeMemory::base, path);
    return *k.answer(m, elfrun::SYS_OPEN, FakeMemory::base, 0, 0);
}

TEST(Kernel, OpensReadsAndClosesFilesBeneathTheRoot)
{
    guest::TempDir dir;
    dir.file("test.elf", "0123456789");
    std::filesystem::create_directory(dir.path() / "sub");
    dir.file("sub/inner", "abc");
    Kernel k({.root = dir.path()});
    FakeMemory m;

    uint32_t h = open(k, m, "test.elf");
    ASSERT_NE(h, 0u);
    EXPECT_EQ(*k.answer(m, elfrun::SYS_READ, FakeMemory::writable, 4, h), 4u);
    EXPECT_EQ(std::string(m.bytes.begin() + (FakeMemory::writable - FakeMemory::base),
                          m.bytes.begin() + (FakeMemory::writable - FakeMemory::base) + 5),
              std::string("0123\0", 5));
    // The file position advances; a short file gives what it has.
    EXPECT_EQ(*k.answer(m, elfrun::SYS_READ, FakeMemory::writable, 100, h), 6u);
    EXPECT_EQ(k.calls().back().data, "456789");
    EXPECT_EQ(*k.answer(m, elfrun::SYS_CLOSE, h, 0, 0), 0u);
    // A closed handle reads nothing and cannot be closed again.
    EXPECT_EQ(*k.answer(m, elfrun::SYS_READ, FakeMemory::writable, 4, h), 0xFFFFFFFFu);
    EXPECT_EQ(*k.answer(m, elfrun::SYS_CLOSE, h, 0, 0), 0xFFFFFFFFu);

    EXPECT_NE(open(k, m, "sub/inner"), 0u);
    EXPECT_NE(open(k, m, "/test.elf"), 0u) << "absolute paths start at the root";
    EXPECT_NE(open(k, m, "sub/../test.elf"), 0u);
}

TEST(Kernel, NoPathLeavesTheRoot)
{
    guest::TempDir outside;
    outside.file("secret", "x");
    guest::TempDir dir;
    std::filesystem::create_directory(dir.path() / "sub");
    std::filesystem::create_symlink(outside.path() / "secret", dir.path() / "link");
    std::filesystem::create_directory_symlink(outside.path(), dir.path() / "dirlink");
    std::filesystem::create_symlink("../../../../../../../../" + (outside.path() / "secret").string(),
                                    dir.path() / "sub" / "relative");
    ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    Kernel k({.root = dir.path()});
    FakeMemory m;

    std::string up = "../" + outside.path().filename().string() + "/secret";
    for (std::string path : {up, (outside.path() / "secret").string(), std::string("link"),
                             std::string("dirlink/secret"), std::string("sub/relative"),
                             std::string("/../../") + up, std::string("."), std::string("sub"),
                             std::string("fifo"), std::string("missing"), std::string("")}) {
        EXPECT_EQ(open(k, m, path), 0u) << path;
        EXPECT_EQ(k.calls().back().data, path);
    }
}

TEST(Kernel, PathsAndBuffersMustLieInTheProgramsMemory)
{
    guest::TempDir dir;
    dir.file("f", "data");
    Kernel k({.root = dir.path()});
    FakeMemory m;
    // A path that runs off the end of memory without a terminator.
    std::fill(m.bytes.end() - 8, m.bytes.end(), 'a');
    EXPECT_EQ(*k.answer(m, elfrun::SYS_OPEN, FakeMemory::base + FakeMemory::size - 8, 0, 0), 0u);
    EXPECT_EQ(*k.answer(m, elfrun::SYS_OPEN, 0x10, 0, 0), 0u);

    uint32_t h = open(k, m, "f");
    ASSERT_NE(h, 0u);
    // Read into read-only memory, or past the end: refused, nothing stored.
    auto before = m.bytes;
    EXPECT_EQ(*k.answer(m, elfrun::SYS_READ, FakeMemory::base + 16, 4, h), 0xFFFFFFFFu);
    EXPECT_EQ(*k.answer(m, elfrun::SYS_READ, FakeMemory::base + FakeMemory::size - 2, 4, h), 0xFFFFFFFFu);
    EXPECT_EQ(m.bytes, before);
    // Write from unmapped memory: refused, nothing reaches the console.
    EXPECT_EQ(*k.answer(m, elfrun::SYS_WRITE, 0x10, 4, 0), 0xFFFFFFFFu);
    EXPECT_EQ(k.console(), "");
    m.put(FakeMemory::base, "hello");
    EXPECT_EQ(*k.answer(m, elfrun::SYS_WRITE, FakeMemory::base, 5, 0), 5u);
    EXPECT_EQ(*k.answer(m, elfrun::SYS_WRITE, 0x10, 0, 0), 0u) << "nothing to write is no fault";
    EXPECT_EQ(k.console(), "hello");
}

TEST(Kernel, HandlesAreNeverZero)
{
    guest::TempDir dir;
    dir.file("f", "");
    Kernel k({.root = dir.path()});
    FakeMemory m;
    k.set_next_handle(0xFFFFFFFF);
    EXPECT_EQ(open(k, m, "f"), 0xFFFFFFFFu);
    EXPECT_EQ(open(k, m, "f"), 1u);
    EXPECT_EQ(open(k, m, "f"), 2u);
}

TEST(Kernel, GetcharHandsBackQueuedValuesThenZero)
{
    Kernel k;
    FakeMemory m;
    k.queue_keys({0x61, 0x1FF});
    EXPECT_EQ(*k.answer(m, elfrun::SYS_GETCHAR, 0, 0, 0), 0x61u);
    EXPECT_EQ(*k.answer(m, elfrun::SYS_GETCHAR, 0, 0, 0), 0x1FFu);
    EXPECT_EQ(*k.answer(m, elfrun::SYS_GETCHAR, 0, 0, 0), 0u);
    EXPECT_EQ(*k.answer(m, elfrun::SYS_CALL4, 42, 0, 0), 0u);
    EXPECT_EQ(k.calls().size(), 4u);
    EXPECT_EQ(k.calls().back().eax, 42u);
    for (uint32_t unknown : {5u, 11u, 13u, 0x80u, 0xFFFFFFFFu})
        EXPECT_FALSE(k.answer(m, unknown, 0, 0, 0)) << unknown;
    EXPECT_EQ(k.calls().size(), 4u);
}

TEST(Kernel, MissingRootIsRefused)
{
    EXPECT_THROW(Kernel({.root = "/nonexistent/elfsys"}), std::runtime_error);
}

}  // namespace
