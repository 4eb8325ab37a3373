// The reference kernel: its loader, buffer checks, archive lookup and
// command line held against elfrun's on the host, then the kernel itself
// booted under qemu-system-i386 and held against elfrun's machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "elfrun/image.h"
#include "elfrun/kernel.h"
#include "elfrun/machine.h"
#include "elfrun/report.h"
#include "elfrun/x86.h"
#include "refkernel/archive.h"
#include "refkernel/archive_writer.h"
#include "refkernel/elf.h"
#include "refkernel/layout.h"
#include "refkernel/text.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tiny_elf.h"

namespace {

// The reference kernel lays out the program's address space as elfrun's
// machine does; it is written on its own, freestanding, so the two are held
// to each other here rather than sharing a header.
static_assert(refkernel::stack_top == elfrun::stack_top && refkernel::stack_size == elfrun::stack_size);
// The guard is the gap that turns a stack overflow into a page fault. Both its size and its start
// are compared, since a different start would move the fault address the boot tests check.
static_assert(refkernel::stack_guard_size == elfrun::stack_guard_size &&
              refkernel::stack_guard == elfrun::stack_guard);
static_assert(refkernel::kernel_memory == elfrun::kernel_memory);
static_assert(refkernel::return_address == elfrun::x86::return_address);
// 0x1B is GDT entry 3 with requested privilege level 3 (3 * 8 + 3). Both sides must agree on where
// the GDT ends, because a selector past that point has to fault on both.
static_assert(refkernel::user_cs == 0x1B && refkernel::gdt_user_end == elfrun::x86::gdt_entries);

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector and no error, so a run that wrote no records
// shows up in boot() as a missing end record.
Bytes read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The directory iterator gives entries in no fixed order, so they are sorted to keep the order of
// runs and failures repeatable. The three built programs are appended after the sort and stay
// last.
std::vector<fs::path> corpus()
{
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(REFKERNEL_CORPUS))
        files.push_back(e.path());
    std::sort(files.begin(), files.end());
    files.push_back(ELFTEST_IMAGE);
    files.push_back(EXAMPLE_PROGRAM);
    files.push_back(FAULT_PROGRAM);
    return files;
}

// The loader's verdict: the refusal, or the pages with their rights.
struct Verdict {
    std::string refusal;
    std::vector<std::tuple<uint32_t, uint64_t, uint32_t>> pages;
    bool operator==(const Verdict&) const = default;
};

// Leaves refusal as it was when loading succeeds, so the caller passes an empty string and reads
// "still empty" as success. After a refusal the returned program must not be used for its
// mappings.
std::unique_ptr<refkernel::Program> program_of(const Bytes& file, std::string& refusal)
{
    auto p = std::make_unique<refkernel::Program>();
    refkernel::Text why;
    if (!refkernel::load_image(file.data(), file.size(), *p, why))
        refusal.assign(why.bytes, why.length);
    return p;
}

// The mappings are copied out only when nothing was refused, so a refusal compares equal on its
// words alone, whatever the loader had filled in before it stopped.
Verdict refkernel_verdict(const Bytes& file)
{
    Verdict v;
    auto p = program_of(file, v.refusal);
    if (v.refusal.empty())
        for (uint32_t i = 0; i < p->mapping_count; ++i)
            v.pages.emplace_back(p->mappings[i].start, p->mappings[i].end, p->mappings[i].flags);
    return v;
}

// elfrun's verdict on the image alone: the reserved regions are the
// machine's, and they differ (elfrun reserves less at the top).
Verdict elfrun_verdict(const Bytes& file)
{
    Verdict v;
    try {
        // The name "x" is what elfrun puts before its message, and it fixes the length of the
        // prefix cut off below at three characters.
        auto image = elfrun::Image::parse(file, "x");
        for (const auto& m : image.mappings())
            v.pages.emplace_back(m.start, m.end, m.flags);
    } catch (const elfrun::LoadError& e) {
        v.refusal = std::string(e.what()).substr(3);  // less "x: "
    }
    return v;
}

// Ranges are half open: a mapping that ends exactly at stack_guard, or starts exactly at
// stack_top, does not touch the stack. For the kernel's memory the end alone decides, because that
// region runs to the top of the address space. The ends are 64 bits wide, so a mapping up to 4 GiB
// ends at 0x100000000 and not at 0.
bool touches_reserved(const Verdict& v)
{
    return std::any_of(v.pages.begin(), v.pages.end(), [](const auto& m) {
        auto [start, end, flags] = m;
        return (end > refkernel::stack_guard && start < refkernel::stack_top) || end > refkernel::kernel_memory;
    });
}

TEST(RefkernelLoader, AgreesWithElfrunOnEveryCorpusImage)
{
    for (const auto& path : corpus()) {
        SCOPED_TRACE(path.string());
        Verdict ours = refkernel_verdict(read_file(path)), theirs = elfrun_verdict(read_file(path));
        // elfrun accepts some images that reach into regions the reference kernel keeps for
        // itself. For those the two verdicts are meant to differ, and the kernel must refuse with
        // a message about the overlap.
        if (theirs.refusal.empty() && touches_reserved(theirs)) {
            EXPECT_NE(ours.refusal.find("overlaps"), std::string::npos) << ours.refusal;
            continue;
        }
        EXPECT_EQ(ours, theirs) << ours.refusal << " / " << theirs.refusal;
    }
}

// The built image with one field changed, as each refusal needs.
struct Mutation {
    const char* what;
    // Changes the copy in place and may also shorten it. A plain function pointer is enough
    // because none of the lambdas captures anything.
    void (*apply)(Bytes&);
};

// The field is copied in the host's byte order, which has to be little-endian to match the image.
// memcpy is used because the offset need not be aligned, and the caller keeps the field inside the
// file.
void put16(Bytes& f, size_t at, uint16_t v) { std::memcpy(&f[at], &v, 2); }
void put32(Bytes& f, size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); }
uint32_t get32(const Bytes& f, size_t at)
{
    uint32_t v;
    std::memcpy(&v, &f[at], 4);
    return v;
}
// Program header i's field at `field` bytes into it.
size_t ph(const Bytes& f, uint32_t i, uint32_t field) { return get32(f, 28) + 32 * i + field; }
// The first PT_LOAD with file contents (the headers' segment).
uint32_t first_load(const Bytes& f)
{
    // Field 0 of a program header is its type, with 1 for PT_LOAD, and field 16 is its size in the
    // file, so a segment of zeroed memory alone is passed over. The loop has no upper bound: the
    // image must hold such a segment, as the built test image does.
    for (uint32_t i = 0;; ++i)
        if (get32(f, ph(f, i, 0)) == 1 && get32(f, ph(f, i, 16)))
            return i;
}

// The bare offsets are ELF32's. In the file header: 16 type, 18 machine, 20 version, 24 entry, 28
// program header offset, 42 entry size, 44 entry count. In a program header: 4 file offset, 8
// address, 16 file size, 20 memory size, 28 alignment. Each row should break one rule, so that the
// refusal compared is the one the row is named for.
const Mutation mutations[] = {
    {"not ELF", [](Bytes& f) { f[1] = 'X'; }},
    {"short", [](Bytes& f) { f.resize(40); }},
    {"three bytes", [](Bytes& f) { f.resize(3); }},
    {"64-bit", [](Bytes& f) { f[4] = 2; }},
    {"big-endian", [](Bytes& f) { f[5] = 2; }},
    {"ident version", [](Bytes& f) { f[6] = 9; }},
    {"machine", [](Bytes& f) { put16(f, 18, 62); }},
    {"shared object", [](Bytes& f) { put16(f, 16, 3); }},
    {"relocatable", [](Bytes& f) { put16(f, 16, 1); }},
    {"version", [](Bytes& f) { put32(f, 20, 2); }},
    {"no headers", [](Bytes& f) { put16(f, 44, 0); }},
    {"too many headers", [](Bytes& f) { put16(f, 44, 300); }},
    {"entry size", [](Bytes& f) { put16(f, 42, 40); }},
    {"table outside", [](Bytes& f) { put32(f, 28, static_cast<uint32_t>(f.size()) - 16); }},
    {"interpreter", [](Bytes& f) { put32(f, ph(f, 0, 0), 3); }},
    {"dynamic", [](Bytes& f) { put32(f, ph(f, 1, 0), 2); }},
    {"tls", [](Bytes& f) { put32(f, ph(f, 2, 0), 7); }},
    {"contents outside", [](Bytes& f) { put32(f, ph(f, first_load(f), 4), static_cast<uint32_t>(f.size())); }},
    {"file over memory", [](Bytes& f) { put32(f, ph(f, first_load(f), 20), 1); }},
    {"past the end", [](Bytes& f) {
         // 0xFFFFF000 + 0x2000 is 0x100001000, past the end of a 32-bit address space. A sum kept
         // in 32 bits would wrap to 0x1000 and look harmless.
         put32(f, ph(f, first_load(f), 8), 0xFFFFF000);
         put32(f, ph(f, first_load(f), 20), 0x2000);
     }},
    {"alignment", [](Bytes& f) { put32(f, ph(f, first_load(f), 28), 3); }},
    {"modulo", [](Bytes& f) { put32(f, ph(f, first_load(f), 8), get32(f, ph(f, first_load(f), 8)) + 4); }},
    {"no load", [](Bytes& f) {
         // The count is the 16-bit field at 44, so the remainder drops the neighbouring field that
         // get32 reads along with it. Type 4 is PT_NOTE, which leaves the table well formed but
         // with nothing to load.
         for (uint16_t i = 0; i < get32(f, 44) % 0x10000; ++i)
             if (get32(f, ph(f, i, 0)) == 1)
                 put32(f, ph(f, i, 0), 4);
     }},
    {"overlap", [](Bytes& f) { put32(f, ph(f, first_load(f), 20), 0x02000000); }},
    {"entry outside code", [](Bytes& f) { put32(f, 24, 0x1000); }},
    {"no memory entry", [](Bytes& f) { put32(f, 24, 0x08000000 - 4); }},
};

TEST(RefkernelLoader, RefusesWhatElfrunRefusesInItsWords)
{
    const Bytes image = read_file(ELFTEST_IMAGE);
    for (const auto& m : mutations) {
        SCOPED_TRACE(m.what);
        // Each mutation starts from a fresh copy, so changes do not pile up from row to row.
        Bytes f = image;
        m.apply(f);
        Verdict theirs = elfrun_verdict(f);
        // Without this a mutation that elfrun accepts would turn the row into a comparison of two
        // successful loads, and the refusal it is there for would go untested.
        ASSERT_FALSE(theirs.refusal.empty());
        EXPECT_EQ(refkernel_verdict(f), theirs);
    }
}

TEST(RefkernelLoader, CountsTheDistinctMappingsOverItsBound)
{
    // Segments of a page each, half a page apart from the page grid, rights
    // in turn R, W, X: every page holds two neighbours, and no two
    // neighbouring pages have the same rights. 256 segments make 257 runs.
    auto build = [](uint32_t count) {
        const uint32_t rights[] = {elfrun::PF_R, elfrun::PF_W, elfrun::PF_X};
        std::vector<tiny::Segment> segments;
        // Segment i covers 0x10000800 + 0x1000 * i for a page's length, so it fills the upper half
        // of one page and the lower half of the next. The first and last pages hold one segment
        // each, which is why n segments touch n + 1 pages.
        for (uint32_t i = 0; i < count; ++i)
            segments.push_back({0x10000800 + 0x1000 * i, rights[i % 3], Bytes(0x1000, 0xC3)});
        return tiny::build_segments(segments, 0x10002800);  // in the first X segment
    };
    for (uint32_t count : {256u, 200u}) {
        SCOPED_TRACE(count);
        const Bytes f = build(count);
        Verdict theirs = elfrun_verdict(f);
        // Pins elfrun's side first: 257 runs must be refused and 201 accepted. Otherwise two
        // loaders without any bound would agree with each other and pass.
        EXPECT_EQ(theirs.refusal.empty(), count == 200) << theirs.refusal;
        EXPECT_EQ(refkernel_verdict(f), theirs) << refkernel_verdict(f).refusal;
    }
}

TEST(RefkernelLoader, KeepsSegmentsOutOfTheStackAndTheKernel)
{
    // The sizes come in pairs around a boundary: 0x1000 bytes end exactly at the reserved region
    // and load, while 0x1001 bytes put one byte on its first page, and the message must name that
    // page.
    struct Case {
        uint32_t address, size;
        const char* refusal;  // empty: loads
    } cases[] = {
        {refkernel::stack_guard - 0x1000, 0x1000, ""},
        {refkernel::stack_guard - 0x1000, 0x1001, "segment page 0xbfe00000 overlaps the stack guard"},
        {refkernel::stack_top - 0x2000, 0x10, "segment page 0xbfffe000 overlaps the stack"},
        {refkernel::stack_top, 0x1000, ""},
        {refkernel::kernel_memory - 0x1000, 0x1000, ""},
        {refkernel::kernel_memory - 0x1000, 0x1001, "segment page 0xffe00000 overlaps the kernel's memory"},
        {0xFFFFF000, 0x1000, "segment page 0xfffff000 overlaps the kernel's memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // The segment is readable and executable and the entry is its first byte, so the entry
        // check is satisfied and the overlap is the one thing left to refuse.
        const Bytes f = tiny::build_segments({{c.address, elfrun::PF_R | elfrun::PF_X, Bytes(c.size, 0xC3)}}, c.address);
        EXPECT_EQ(refkernel_verdict(f).refusal, c.refusal);
    }
}

// The buffer check, address by address, against elfrun's machine: around
// every edge of every region, sizes that stay in a page, cross one, or run
// to the end of the address space.
TEST(RefkernelBuffers, ThePogramMayUseWhatElfrunLetsItUse)
{
    // The second image has a page for each of several combinations of rights, including none at
    // all, and a read-only page directly above the stack. A buffer that runs across stack_top
    // there is mapped throughout but may not be written.
    std::vector<Bytes> files = {read_file(ELFTEST_IMAGE),
                                tiny::build_segments({{0x1000, elfrun::PF_R | elfrun::PF_X, {0xC3}},
                                                      {0x2000, elfrun::PF_W, {1}},
                                                      {0x3000, 0, {2}},
                                                      {0x4000, elfrun::PF_X, {0xC3}},
                                                      {refkernel::stack_top, elfrun::PF_R, Bytes(0x1000, 3)}},
                                                     0x1000)};
    for (const auto& file : files) {
        std::string refusal;
        auto ours = program_of(file, refusal);
        // Stops here if the kernel's loader refused the image, since the mappings compared below
        // would mean nothing.
        ASSERT_EQ(refusal, "");
        auto image = elfrun::Image::parse(file, "x");
        elfrun::Kernel kernel;
        elfrun::Machine machine(image, kernel);
        // Edges that no segment supplies: both ends of the address space's low and stack regions,
        // the start of the kernel's memory, and an address near the top. The segments' own edges
        // are added next.
        std::vector<uint32_t> edges = {0, refkernel::stack_top - refkernel::stack_size, refkernel::stack_top,
                                       refkernel::kernel_memory, 0xFFFFC000};
        for (const auto& m : image.mappings())
            edges.insert(edges.end(), {m.start, static_cast<uint32_t>(m.end)});
        for (uint32_t edge : edges)
            for (int64_t delta : {-0x1001, -0x1000, -4, -1, 0, 1, 0xFFF, 0x1000}) {
                // The sum is made in 64 bits and then cut to 32, so stepping below 0 lands at the
                // top of the address space: edge 0 with delta -4 gives 0xFFFFFFFC.
                const auto address = static_cast<uint32_t>(edge + delta);
                // Size 0 tests whether an empty buffer is accepted at an address that is not
                // mapped. 0xFFFFFFFF runs past the end of the address space from any address above
                // 1, which catches an end computed in 32 bits.
                for (uint32_t size : {0u, 1u, 4u, 0x1000u, 0x1001u, 0x100000u, 0xFFFFFFFFu})
                    for (bool write : {false, true}) {
                        SCOPED_TRACE(testing::Message() << std::hex << address << " " << size << " " << write);
                        EXPECT_EQ(refkernel::accessible(*ours, address, size, write),
                                  machine.accessible(address, size, write ? elfrun::Access::write
                                                                          : elfrun::Access::read));
                    }
            }
    }
}

// open(): a tree of files, each path opened by elfrun's kernel beneath the
// tree and by the archive lookup in the same files, to the same bytes.
class Memory : public elfrun::GuestMemory {
public:
    // Two pages: the test puts the path at 0 and has read() deliver to 0x1000, so the two never
    // overlap.
    Bytes bytes = Bytes(0x2000);
    // One operand is widened so that the sum cannot wrap: 0xFFFFFFFF + 2 would otherwise come out
    // as 1 and pass. The kind of access is ignored, and read() and write() below do no checking of
    // their own, so this must be asked first.
    bool accessible(uint32_t a, uint32_t n, elfrun::Access) const override { return a + uint64_t{n} <= bytes.size(); }
    void read(uint32_t a, std::span<uint8_t> out) const override { std::copy_n(bytes.begin() + a, out.size(), out.begin()); }
    void write(uint32_t a, std::span<const uint8_t> in) override { std::copy(in.begin(), in.end(), bytes.begin() + a); }
};

// Reads for the archive lookup out of a string held by reference, so the string must outlive the
// reader and the lookup built on it.
struct ArchiveBytes {
    const std::string& bytes;
    bool operator()(uint32_t offset, void* to, uint32_t n) const
    {
        // Two comparisons in place of offset + n, which could overflow 32 bits. The subtraction is
        // sound because the first test has already ruled out an offset beyond the end.
        if (offset > bytes.size() || n > bytes.size() - offset)
            return false;
        std::memcpy(to, bytes.data() + offset, n);
        return true;
    }
};

TEST(RefkernelArchive, ResolvesPathsAsElfrunDoesBeneathItsRoot)
{
    guest::TempDir dir;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.txt", "alpha"}, {"d/b.txt", "bravo!"}, {"d/e/c.txt", "charlie"}, {"d/e/dd", ""}, {"dx", "x"}};
    fs::create_directories(dir.path() / "d/e");
    for (const auto& [name, data] : files)
        dir.file(name, data);
    // The same list feeds the directory tree and the archive, so any difference in the results
    // comes from how a path is resolved.
    const std::string archive = refkernel::make_archive(files);
    ArchiveBytes reader{archive};
    refkernel::Archive lookup(reader, static_cast<uint32_t>(archive.size()));

    const char* paths[] = {"a.txt", "/a.txt", "./a.txt", "../a.txt", "../../d/b.txt", "d/b.txt", "d//b.txt",
                           "d/./b.txt", "d/../a.txt", "d/e/../b.txt", "d/e/c.txt", "d/e/dd", "/d/e/../../dx",
                           "d", "d/", ".", "/", "..", "d/e", "a.txt/", "a.txt/.", "a.txt/../a.txt",
                           "x/../a.txt", "nope", "d/nope", "A.TXT", "d/b", "b.txt", "e/c.txt", "dx/", "d/e/c.txt/x"};
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        elfrun::Kernel kernel({.root = dir.path()});
        Memory m;
        // The terminating zero is copied too, because elfrun's open is given an address and no
        // length. The archive lookup below is told the length instead.
        std::memcpy(m.bytes.data(), path, std::strlen(path) + 1);
        const uint32_t handle = kernel.answer(m, elfrun::SYS_OPEN, 0, 0, 0).value;
        std::string theirs;
        // A handle of 0 means the open failed. An empty file such as d/e/dd still gets a handle,
        // so theirs being empty does not by itself mean failure.
        if (handle) {
            // The files are all shorter than the 0x100 bytes asked for, so a single read is enough
            // to fetch the contents.
            const uint32_t n = kernel.answer(m, elfrun::SYS_READ, 0x1000, 0x100, handle).value;
            theirs.assign(m.bytes.begin() + 0x1000, m.bytes.begin() + 0x1000 + n);
        }
        refkernel::Found found = lookup.open(path, static_cast<uint32_t>(std::strlen(path)));
        EXPECT_EQ(found.failure == refkernel::failure_none, handle != 0);
        if (handle) {
            // The lookup returns a place within the archive and copies nothing, so the contents
            // are cut out of the archive's own bytes.
            EXPECT_EQ(archive.substr(found.offset, found.length), theirs);
        }
        // A directory is there, but is no file to read.
        const bool directory = fs::is_directory(dir.path() / fs::path(path).relative_path()) ||
                               std::string(path).find_first_not_of("./") == std::string::npos;
        // A path made of dots and slashes alone names the root, since ".." cannot climb above it.
        // Paths that end in a slash are left out of this check; for them only success or failure
        // is compared, above.
        if (directory && std::string(path).back() != '/') {
            EXPECT_EQ(found.failure, refkernel::failure_not_regular);
        }
    }
}

TEST(RefkernelArchive, AnArchiveThatEndsEarlyHoldsWhatComesBefore)
{
    std::string archive = refkernel::make_archive({{"one", "1"}, {"two", "22"}});
    archive.resize(archive.size() - 8);  // no end entry
    // The three cuts are: all entries whole but no end mark, one byte missing from the last entry,
    // and a cut soon after the first entry. "one" must be found each time, because damage further
    // on may not hide what came before it.
    for (size_t cut : {archive.size(), archive.size() - 1, size_t{14}}) {
        SCOPED_TRACE(cut);
        const std::string part = archive.substr(0, cut);
        ArchiveBytes reader{part};
        refkernel::Archive lookup(reader, static_cast<uint32_t>(part.size()));
        EXPECT_EQ(lookup.open("one", 3).failure, cut >= 12 ? refkernel::failure_none : refkernel::failure_no_such_file);
        // "two" is whole only in the uncut archive.
        EXPECT_EQ(lookup.open("two", 3).failure == refkernel::failure_none, cut == archive.size());
    }
}

TEST(RefkernelCommandLine, ReadsNumbersAsElfrunDoes)
{
    // Pins the edges of the syntax: a leading zero does not mean octal (035 is 35), the prefix may
    // be 0x or 0X but needs a digit after it, and the largest 64-bit value is accepted while one
    // more is refused, in both bases.
    struct Case {
        const char* text;
        std::optional<uint64_t> value;
    } cases[] = {
        {"35", 35}, {"0x23", 0x23}, {"0X1f", 0x1F}, {"0x1FB", 0x1FB}, {"035", 35}, {"0x", std::nullopt},
        {"", std::nullopt}, {"12a", std::nullopt}, {"-1", std::nullopt}, {"0x1g", std::nullopt},
        {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
        {"0xffffffffffffffff", UINT64_MAX}, {"0x10000000000000000", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // None of the rows expects 7, so a parser that reported success without storing a value
        // would be caught.
        uint64_t v = 7;
        const bool ok = refkernel::parse_number(c.text, std::strlen(c.text), v);
        EXPECT_EQ(ok, c.value.has_value());
        if (c.value) {
            EXPECT_EQ(v, *c.value);
        }
    }
}

TEST(RefkernelText, WritesDecimalNumbersOfAllSixtyFourBits)
{
    // The values sit where the number of digits changes, on both sides of 32 bits, and at the top.
    // 10000000000000000000 has 20 digits and is above the largest signed 64-bit value, so signed
    // arithmetic would show.
    for (uint64_t v : {uint64_t{0}, uint64_t{9}, uint64_t{10}, uint64_t{4294967295u}, uint64_t{4294967296u},
                       uint64_t{10000000000000000000u}, uint64_t{1234567890123456789u}, UINT64_MAX}) {
        refkernel::Text t;
        t.dec(v);
        EXPECT_EQ(std::string(t.bytes, t.length), std::to_string(v));
    }
    refkernel::Text t;
    // hex8 pads to eight digits, as the leading zero in 0x0badf00d shows, and returns the text so
    // that calls can be chained.
    t.hex8(0x0badf00d).add(" ").hex8(0xFFFFFFFF);
    EXPECT_EQ(std::string(t.bytes, t.length), "0x0badf00d 0xffffffff");
}

TEST(RefkernelCommandLine, FindsEachWordByItsWholeName)
{
    const char* line = "/boot/refkernel xss=1 ss=0x2b budget=1000 trace= records=1 trace_bytes=8";
    uint64_t v = 0;
    // "xss=1" stands before "ss=0x2b" on the line, so a plain search for "ss=" would stop inside
    // the wrong word and give 1.
    EXPECT_TRUE(refkernel::option(line, "ss", v));
    EXPECT_EQ(v, 0x2Bu);
    EXPECT_TRUE(refkernel::option(line, "budget", v));
    EXPECT_EQ(v, 1000u);
    // "trace_bytes" begins with the name of another word on the line, so the name must be compared
    // up to the equals sign.
    EXPECT_TRUE(refkernel::option(line, "trace_bytes", v));
    EXPECT_EQ(v, 8u);
    EXPECT_FALSE(refkernel::option(line, "trace", v));  // no value
    EXPECT_FALSE(refkernel::option(line, "s", v));
    // The first word has no equals sign and is therefore not an option, even when its whole text
    // is asked for.
    EXPECT_FALSE(refkernel::option(line, "/boot/refkernel", v));
    EXPECT_FALSE(refkernel::option("", "ss", v));
}

TEST(RefkernelLayout, StackSelectorsAreRingThreeDataSelectors)
{
    // The loop goes on past 16 bits because the kernel takes the option as a 64-bit number:
    // 0x10023 must be refused and not cut down to the valid selector 0x23.
    for (uint64_t ss = 0; ss < 0x20000; ++ss)
        ASSERT_EQ(refkernel::is_stack_selector(ss), ss <= 0xFFFF && elfrun::is_stack_selector(static_cast<uint32_t>(ss)))
            << ss;
}


// The kernel booted under qemu-system-i386 (-M microvm, the fastest to
// start, with the PIT the budget needs and a second serial line for the
// records), with the image, the files and standard input as modules.
struct CallRecord {
    // In the order the kernel sends them: the call's number and argument registers, its result,
    // then the reason for failure. data may be shortened to the trace limit, while full_length
    // keeps the length before shortening.
    uint32_t number, eax, ecx, edx, result, failure;
    std::string data;
    uint32_t full_length;
};

struct Boot {
    std::string console;
    std::vector<CallRecord> calls;
    std::optional<uint32_t> end;  // how the run ended
    std::vector<uint32_t> words;  // what the end record carries
    std::string bytes;            // its code bytes or message
    std::string problem;          // why the records could not be read
};

struct BootOptions {
    uint32_t ss = 0x23;
    std::vector<std::pair<std::string, std::string>> files;  // none: no files module
    // Decides whether a files module is passed at all. When it is true and files is empty, the
    // kernel gets an archive with no files in it.
    bool files_module = true;
    std::string input;
    // With 0, elfrun's machine keeps its own default limit and the kernel is given budget=0 on its
    // command line.
    uint64_t budget = 0;
    uint32_t trace_bytes = 32;
};

// Runs the kernel to its end and then decodes the two files its serial lines were written to.
// Nothing is thrown for bad records: problem says what was wrong, and the calls decoded up to that
// point are kept. Callers check problem before trusting the rest.
Boot boot(const fs::path& image, const BootOptions& o)
{
    guest::TempDir dir;
    // QEMU takes modules as a comma-separated list, each a path followed by a string that is
    // handed over with the module. Here that string is the module's name.
    std::string modules = image.string() + " image";
    if (o.files_module)
        modules += "," + dir.file("files", refkernel::make_archive(o.files)).string() + " files";
    modules += "," + dir.file("stdin", o.input).string() + " stdin";
    // At their widest the fields come to 82 characters (eight hex digits, ten and twenty decimal
    // ones, and the fixed text), so the line is never cut short.
    char line[160];
    std::snprintf(line, sizeof line, "ss=0x%x records=1 trace=1 trace_bytes=%u budget=%llu", o.ss, o.trace_bytes,
                  static_cast<unsigned long long>(o.budget));
    // With -icount shift=0 the guest's clock advances by one nanosecond per instruction, so time
    // is a count of instructions and does not depend on the host's speed. +nx gives the no-execute
    // faults, -no-reboot makes a triple fault end the run instead of looping, and the
    // isa-debug-exit device lets the kernel end QEMU itself. The first serial port carries the
    // console and the second the records.
    std::vector<std::string> args = {"-M", "microvm,rtc=off,pic=off,acpi=off", "-cpu", "qemu32,+nx", "-m", "128",
                                     "-icount", "shift=0", "-kernel", REFKERNEL_PROGRAM, "-initrd", modules,
                                     "-append", line, "-serial", "file:" + (dir.path() / "console").string(),
                                     "-chardev", "file,id=records,path=" + (dir.path() / "records").string(),
                                     "-device", "isa-serial,chardev=records,index=1",
                                     "-display", "none", "-no-reboot", "-nodefaults",
                                     "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"};
    guest::Spawn how;
    // Bounds a kernel that hangs. A run stopped this way has usually written no end record and is
    // reported through problem.
    how.max_seconds = 60;
    guest::Finished done = guest::run_process(QEMU_PROGRAM, args, how);
    Boot b;
    const Bytes console = read_file(dir.path() / "console"), records = read_file(dir.path() / "records");
    b.console.assign(console.begin(), console.end());
    // The position shared by the two readers below. Each checks that enough bytes remain before it
    // moves on, so a truncated stream ends in an exception and not in a read past the end.
    size_t at = 0;
    auto word = [&]() {
        if (at + 4 > records.size())
            throw std::runtime_error("records end inside a word");
        uint32_t v = get32(records, at);
        at += 4;
        return v;
    };
    auto bytes = [&](uint32_t n) {
        if (at + n > records.size())
            throw std::runtime_error("records end inside data");
        std::string s(records.begin() + static_cast<ptrdiff_t>(at), records.begin() + static_cast<ptrdiff_t>(at + n));
        at += n;
        return s;
    };
    try {
        // Stops at the first end record. Whatever follows it is then reported as a problem,
        // because the run should have nothing more to say.
        while (at < records.size() && !b.end) {
            const uint8_t tag = records[at++];
            if (tag == refkernel::record_call) {
                CallRecord c{};
                // The pointers are listed in the order of the words in the stream, so this list is
                // the format and must change together with the kernel's writer.
                for (uint32_t* w : {&c.number, &c.eax, &c.ecx, &c.edx, &c.result, &c.failure})
                    *w = word();
                // The data is preceded by its own length, which is the shortened one; the full
                // length follows the data.
                c.data = bytes(word());
                c.full_length = word();
                b.calls.push_back(c);
            } else if (tag == refkernel::record_end) {
                b.end = word();
                // A fault carries 20 words: vector, error code, CR2, sixteen registers and the
                // number of code bytes. A spent budget carries the low and high halves of a 64-bit
                // count, and the other ends carry one word.
                const uint32_t count = *b.end == refkernel::end_fault ? 20 : *b.end == refkernel::end_budget ? 2 : 1;
                for (uint32_t i = 0; i < count; ++i)
                    b.words.push_back(word());
                // In both of these records the last word is the length of the bytes that follow:
                // code bytes for a fault, the message for a refusal.
                if (*b.end == refkernel::end_fault || *b.end == refkernel::end_refused)
                    b.bytes = bytes(b.words.back());
            } else {
                throw std::runtime_error("unknown record tag " + std::to_string(tag));
            }
        }
        if (at != records.size())
            b.problem = "bytes after the end record";
        else if (!b.end)
            b.problem = "no end record; qemu: " + done.err;
    } catch (const std::exception& e) {
        b.problem = e.what();
    }
    return b;
}

// This has to be a macro, since GTEST_SKIP returns from the function it stands in, which must be
// the test itself. A program that CMake's search did not find is left with NOTFOUND in its value.
#define REQUIRE_QEMU()                                                   \
    if (std::string(QEMU_PROGRAM).find("NOTFOUND") != std::string::npos) \
    GTEST_SKIP() << "qemu-system-i386 (Debian qemu-system-x86) is not installed"

// The same image on elfrun's machine, with the same files and input.
struct Elfrun {
    // The order of the members matters. They are destroyed from the last to the first, so the
    // machine goes before the image and kernel it was built from, and the kernel before the stream
    // and directory it was given.
    guest::TempDir root;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> keyboard{nullptr, std::fclose};
    std::optional<elfrun::Kernel> kernel;
    std::optional<elfrun::Image> image;
    std::optional<elfrun::Machine> machine;
    std::optional<uint32_t> result;
    std::optional<elfrun::Fault> fault;

    // Loads and runs the program to its end, so a constructed object already holds either a result
    // or a fault. A LoadError passes out to the caller. input is taken by reference because the
    // keyboard stream reads straight from its buffer, so the string must outlive this object.
    Elfrun(const fs::path& path, const BootOptions& o, std::string& input)
    {
        for (const auto& [name, data] : o.files) {
            fs::create_directories((root.path() / name).parent_path());
            root.file(name, data);
        }
        keyboard.reset(fmemopen(input.data(), input.size(), "r"));
        // An empty input is passed as no keyboard at all, because opening a stream on zero bytes
        // may fail and give null.
        kernel.emplace(elfrun::KernelOptions{.root = root.path(), .keyboard = input.empty() ? nullptr : keyboard.get()});
        image.emplace(elfrun::Image::load(path));
        elfrun::MachineOptions mo;
        mo.ss = static_cast<uint16_t>(o.ss);
        // A budget of 0 is not copied, since as an instruction limit it would replace the
        // machine's default.
        if (o.budget)
            mo.max_instructions = o.budget;
        machine.emplace(*image, *kernel, mo);
        const elfrun::CallResult ended = machine->call(image->header().entry);
        if (const auto* returned = std::get_if<elfrun::Returned>(&ended))
            result = returned->value;
        else if (const elfrun::Fault* f = elfrun::fault_of(ended))
            fault = *f;
        else
            ADD_FAILURE() << "the run was killed, with no debugger attached";
    }
};

// Bytes that may run to megabytes: equal, or where they first differ.
testing::AssertionResult same_bytes(const std::string& ours, const std::string& theirs)
{
    if (ours == theirs)
        return testing::AssertionSuccess();
    // The comparison covers the shorter of the two lengths, so neither string is overrun. If one
    // is the beginning of the other, the position reported is the shorter length and one of the
    // excerpts is empty.
    const size_t at = std::mismatch(ours.begin(), ours.begin() + std::min(ours.size(), theirs.size()), theirs.begin()).first -
                      ours.begin();
    return testing::AssertionFailure() << "sizes " << ours.size() << " and " << theirs.size() << ", first difference at "
                                       << at << ": " << testing::PrintToString(ours.substr(at, 16)) << " and "
                                       << testing::PrintToString(theirs.substr(at, 16));
}

void expect_same_calls(const Boot& b, const elfrun::Kernel& k, uint32_t trace_bytes)
{
    // The loop below indexes both lists with the same i, so a difference in length has to stop the
    // comparison here.
    ASSERT_EQ(b.calls.size(), k.calls().size());
    for (size_t i = 0; i < b.calls.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "call " << i);
        const CallRecord& ours = b.calls[i];
        const elfrun::KernelCall& theirs = k.calls()[i];
        EXPECT_EQ(ours.number, theirs.number);
        EXPECT_EQ(ours.eax, theirs.eax);
        EXPECT_EQ(ours.ecx, theirs.ecx);
        EXPECT_EQ(ours.edx, theirs.edx);
        EXPECT_EQ(ours.result, theirs.result);
        // The path given to open is recorded whole, whereas the data of other calls is cut to
        // trace_bytes. The full length is compared separately below, so bytes lost to the cut
        // still count.
        const size_t shown = theirs.number == elfrun::SYS_OPEN ? theirs.data.size() : trace_bytes;
        EXPECT_EQ(ours.data, theirs.data.substr(0, shown));
        EXPECT_EQ(ours.full_length, theirs.data.size());
        // Success looks different from call to call: open gives a handle other than 0, getchar has
        // delivered a character, and the rest return something other than 0xFFFFFFFF. The kernel's
        // reason for a failure has no counterpart in elfrun, so only its presence is checked.
        const bool succeeded = theirs.number == elfrun::SYS_OPEN      ? theirs.result != 0
                               : theirs.number == elfrun::SYS_GETCHAR ? !theirs.data.empty()
                                                                      : theirs.result != 0xFFFFFFFF;
        EXPECT_EQ(ours.failure == refkernel::failure_none, succeeded) << ours.failure;
    }
}

// A program that returns under elfrun: the same console, calls and result
// on the kernel.
void expect_same_returning_run(const fs::path& image, const BootOptions& o)
{
    // A copy, because the options are const and the keyboard stream needs a writable buffer. It is
    // declared before the Elfrun that reads from it and so outlives it.
    std::string input = o.input;
    Elfrun e(image, o, input);
    ASSERT_TRUE(e.result) << (e.fault ? elfrun::report(*e.fault, *e.image) : "");
    Boot b = boot(image, o);
    ASSERT_EQ(b.problem, "");
    EXPECT_TRUE(same_bytes(b.console, e.kernel->console()));
    expect_same_calls(b, *e.kernel, o.trace_bytes);
    EXPECT_EQ(b.end, refkernel::end_returned);
    EXPECT_EQ(b.words, std::vector<uint32_t>{*e.result});
}

TEST(RefkernelBoot, RunsTheTestImageAsElfrunDoes)
{
    REQUIRE_QEMU();
    const std::string image_bytes = [] {
        Bytes b = read_file(ELFTEST_IMAGE);
        return std::string(b.begin(), b.end());
    }();
    // Each selector has privilege level 3 in its low bits but a different GDT entry: 0x23 is entry
    // 4, 0x2B is 5, 0x10B is 33 and 0x1FB is 63. The file is present in some runs and absent in
    // others, so the program's failing open is compared too.
    struct Case {
        uint32_t ss;
        bool with_file;
    } cases[] = {{0x23, true}, {0x23, false}, {0x2B, true}, {0x1FB, false}, {0x10B, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.ss << " " << c.with_file);
        BootOptions o;
        o.ss = c.ss;
        if (c.with_file)
            o.files = {{"test.elf", image_bytes}};
        expect_same_returning_run(ELFTEST_IMAGE, o);
    }
}

// The processor's vectors for each kind of fault elfrun reports.
std::vector<uint32_t> vectors_of(elfrun::FaultKind kind)
{
    using K = elfrun::FaultKind;
    switch (kind) {
    case K::unmapped:
    case K::protection: return {14};
    case K::invalid: return {6};
    case K::privileged:
    case K::general_protection: return {13};
    // An x87 instruction raises 7 and an SSE instruction raises 6, as the table of faults further
    // down shows, but elfrun gives both the same kind.
    case K::fpu: return {6, 7};
    case K::breakpoint: return {3};
    case K::debug: return {1, 6};  // QEMU raises #UD for int1
    case K::divide: return {0};
    // An empty list matches no vector, so a kind that is not listed fails the test instead of
    // passing unnoticed.
    default: return {};
    }
}

// Every image of the fuzz corpus and the examples: console, calls and the
// end of the run as elfrun's machine has them; a fault at the same
// instruction with the same registers, and the code bytes there. The
// kernel's own instructions count against its budget, so it gets more.
TEST(RefkernelBoot, EndsEveryCorpusProgramAsElfrunDoes)
{
    REQUIRE_QEMU();
    for (const auto& path : corpus()) {
        if (path == ELFTEST_IMAGE)
            continue;
        SCOPED_TRACE(path.string());
        BootOptions o;
        o.files = {{"hello.txt", "hello, file\n"}, {"test.elf", "\177ELF and more"}};
        o.input = "ab";
        // These programs are known by their file name. They get a small budget because running
        // longer would show nothing more.
        const bool endless = path.filename().string().starts_with("endless");
        o.budget = endless ? 100'000 : 5'000'000;  // elfrun's
        std::string input = o.input;
        // Stays empty if the image is refused, in which case refusal holds elfrun's words. Both
        // cases are compared with the kernel below.
        std::optional<Elfrun> e;
        std::string refusal;
        try {
            e.emplace(path, o, input);
        } catch (const elfrun::LoadError& error) {
            // The message begins with the path and ": ", two characters more than the path's
            // length; the kernel's message has no such prefix.
            refusal = std::string(error.what()).substr(path.string().size() + 2);
        }
        // Where QEMU's processor is not an i386, elfrun follows the
        // processor: these end with the fault the processor raises.
        const std::map<std::string, elfrun::FaultKind> qemu_differs = {
            {"gs_read", elfrun::FaultKind::general_protection},  // no check of a null selector's use
            {"iretd_vm", elfrun::FaultKind::privileged},         // VM taken from the stack at ring 3
            {"lock_cmpsb", elfrun::FaultKind::invalid},          // lock taken on cmps
        };
        // For these programs only elfrun's own verdict is checked, and the kernel is not booted.
        if (auto it = qemu_differs.find(path.filename().string()); it != qemu_differs.end()) {
            ASSERT_TRUE(e && e->fault) << "no fault";
            EXPECT_EQ(e->fault->kind, it->second) << e->fault->what;
            continue;
        }
        // Set after elfrun has run, so the larger figure applies to the kernel alone.
        o.budget = endless ? 2'000'000 : 200'000'000;
        Boot b = boot(path, o);
        // QEMU's code generator aborts on some of the encodings a processor
        // refuses (lock on bts with a register destination, for one), so
        // there is nothing to compare with: elfrun must refuse them itself.
        if (b.problem.find("tcg fatal error") != std::string::npos) {
            ASSERT_TRUE(e && e->fault) << "elfrun ran what QEMU cannot translate";
            EXPECT_EQ(e->fault->kind, elfrun::FaultKind::invalid) << e->fault->what;
            continue;
        }
        ASSERT_EQ(b.problem, "");
        if (!e) {
            EXPECT_EQ(b.end, refkernel::end_refused);
            EXPECT_EQ(b.bytes, refusal);
            continue;
        }
        if (e->fault && e->fault->kind == elfrun::FaultKind::budget) {
            // An endless program: each stops at its own budget.
            EXPECT_EQ(b.end, refkernel::end_budget);
            // The two halves of the budget, low word first. 2,000,000 fits in the low one, so the
            // high one is 0.
            EXPECT_EQ(b.words, (std::vector<uint32_t>{static_cast<uint32_t>(o.budget), 0}));
            continue;
        }
        EXPECT_TRUE(same_bytes(b.console, e->kernel->console()));
        expect_same_calls(b, *e->kernel, o.trace_bytes);
        if (e->result) {
            EXPECT_EQ(b.end, refkernel::end_returned);
            EXPECT_EQ(b.words, std::vector<uint32_t>{*e->result});
            continue;
        }
        const elfrun::Fault& f = *e->fault;
        SCOPED_TRACE(f.what);
        if (f.kind == elfrun::FaultKind::unknown_call) {
            EXPECT_EQ(b.end, refkernel::end_unknown_call);
            // The call's number is passed in ebx, and that is the one word this end record
            // carries.
            EXPECT_EQ(b.words, std::vector<uint32_t>{f.regs.ebx});
            continue;
        }
        ASSERT_EQ(b.end, refkernel::end_fault);
        ASSERT_EQ(b.words.size(), 20u);
        // Some kinds can arrive by more than one vector, so it is enough that the one raised is
        // among them.
        const auto want = vectors_of(f.kind);
        EXPECT_NE(std::find(want.begin(), want.end(), b.words[0]), want.end()) << "vector " << b.words[0];
        const elfrun::Registers& r = f.regs;
        const std::vector<uint32_t> theirs = {r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp, r.esp, r.eip,
                                              r.eflags, r.cs, r.ss, r.ds, r.es, r.fs, r.gs};
        // Words 3 to 18 are the registers, in the order in which theirs is written. Words 0 to 2
        // are the vector, error code and CR2, and word 19 is the length of the code bytes.
        EXPECT_EQ(std::vector<uint32_t>(b.words.begin() + 3, b.words.begin() + 19), theirs);
        // The processor sets CR2 on a page fault and leaves it alone on other faults, where its
        // value says nothing about this one.
        if (b.words[0] == 14) {
            EXPECT_EQ(b.words[2], f.address) << "CR2";
        }
        std::string code(16, '\0');
        // Up to 16 bytes are asked for, and the string is then cut to the number that could be
        // read, which is less when the instruction lies close to the end of its memory.
        code.resize(e->machine->read_program(r.eip, std::span(reinterpret_cast<uint8_t*>(code.data()), code.size())));
        EXPECT_EQ(b.bytes, code);
    }
}

// The calls' edges, one program making them all in turn: buffers in the
// kernel's memory, across the end of a segment or of the address space,
// read-only memory for read(), handles not open or closed twice, a large
// read, the end of input. Each call's registers, result and data as
// elfrun's.
TEST(RefkernelBoot, AnswersTheCallsEdgesAsElfrunDoes)
{
    REQUIRE_QEMU();
    struct Call {
        uint32_t number, eax, ecx, edx;
    };
    const uint32_t path = tiny::rodata_address, buffer = tiny::data_address;
    // Each row is number, eax, ecx, edx. Two rows straddle the stack's top at 0xC0000000: 32 bytes
    // from 0xBFFFFFF0 run 16 bytes past it, while 16 bytes end exactly there. The paths at path +
    // 9 and path + 14 are "../d" and "d", both of which name a directory.
    const Call calls[] = {
        {0, 0xFFFFF000, 4, 0},         {0, path, 0x2000, 0},        {0, path, 0, 0},
        {0, 0xFFFFFFFF, 2, 0},         {0, path, 9, 0},             {1, 0xFFFFF000, 0, 0},
        {1, path + 0xFFF, 0, 0},       {1, path, 0, 0},             {3, path, 4, 3},
        {3, buffer, 0x100000, 3},      {3, buffer, 4, 3},           {3, buffer, 4, 99},
        {3, buffer, 0, 3},             {3, 0xFFFFC000, 4, 3},       {2, 3, 0, 0},
        {2, 3, 0, 0},                  {1, path, 0, 0},             {3, 0xBFFFF000, 16, 4},
        {0, 0xBFFFFFF0, 32, 0},        {0, 0xBFFFFFF0, 16, 0},      {4, 7, 0, 0},
        {12, 0, 0, 0},                 {12, 0, 0, 0},               {12, 0, 0, 0},
        {0, buffer, 8, 0},             {1, path + 9, 0, 0},         {1, path + 14, 0, 0},
    };
    // ebx belongs to the caller but also carries the call number, so it is saved around the whole
    // sequence.
    tiny::Bytes code = {0x53};  // push ebx
    // Each call becomes 22 bytes: four five-byte moves of a constant into eax, ecx, edx and ebx,
    // then int 0x80. All four registers are loaded afresh each time, so no result leaks into the
    // next call. The last call's eax is left as the program's return value.
    for (const Call& c : calls)
        code = tiny::cat({code, {0xB8}, tiny::le32(c.eax), {0xB9}, tiny::le32(c.ecx), {0xBA}, tiny::le32(c.edx),
                          {0xBB}, tiny::le32(c.number), {0xCD, 0x80}});
    code = tiny::cat({code, {0x5B, 0xC3}});  // pop ebx; ret
    guest::TempDir dir;
    const auto image = dir.file("calls", [&] {
        const Bytes b = tiny::build({code, {'t', 'e', 's', 't', '.', 'e', 'l', 'f', 0, '.', '.', '/', 'd', 0, 'd', 0},
                                     {1, 2, 3}, 0x100000});
        return std::string(b.begin(), b.end());
    }());
    BootOptions o;
    // The file is 3 * 0x10000 + 5 + 4 = 196617 bytes, less than the 0x100000 the large read asks
    // for and not a multiple of 64 KiB. The distinct last four bytes show whether the tail
    // arrived. "d/f" is there so that the directory "d" exists.
    o.files = {{"test.elf", std::string(3 * 0x10000 + 5, 'x') + "\177ELF"}, {"d/f", "in d"}};
    o.input = "ab";
    // Short enough that longer data is cut in the records, which tests the cut and the full length
    // together.
    o.trace_bytes = 6;
    expect_same_returning_run(image, o);
}

// A table of faults of every kind the report knows, each a few bytes of
// code: on the kernel, the vector the processor raises, at the instruction
// elfrun names, with the registers it shows.
TEST(RefkernelBoot, FaultsOfEveryKindStopWhereElfrunStops)
{
    REQUIRE_QEMU();
    struct Case {
        const char* what;
        tiny::Bytes code;
        // For a page fault the error code is a sum of bits: 1 page present, 2 write, 4 user mode,
        // 16 instruction fetch. Executing data is 1 + 4 + 16 = 0x15, and reading the kernel's
        // memory is 5, as it is mapped but not for the program. An int through a closed gate gives
        // the vector times 8 plus 2, so int 0x21 gives 0x10A. A bad selector is given without its
        // privilege bits, so 0x203 becomes 0x200.
        uint32_t vector, error;
        // elfrun's emulator lets `in` store into AL before the fault; the
        // processor faults first, and EAX is as the program had it.
        bool eax_as_at_entry = false;
    } cases[] = {
        {"execute data", tiny::cat({{0xB8}, tiny::le32(tiny::data_address), {0xFF, 0xE0}}), 14, 0x15},
        {"execute the stack", {0x54, 0xC3}, 14, 0x15},  // push esp; ret
        {"write read-only data", tiny::cat({{0xA3}, tiny::le32(tiny::rodata_address)}), 14, 0x07},
        {"write the code", tiny::cat({{0xA3}, tiny::le32(tiny::code_address)}), 14, 0x07},
        {"read unmapped", {0x8B, 0x00}, 14, 0x04},  // mov eax, [eax] (a marker, unmapped)
        {"kernel memory", tiny::cat({{0xA1}, tiny::le32(0xFFE00000)}), 14, 0x05},
        {"int 0x21", {0xCD, 0x21}, 13, 0x10A},
        {"int 4", {0xCD, 0x04}, 13, 0x22},
        {"int 1", {0xCD, 0x01}, 13, 0x0A},
        {"into", {0xB0, 0x7F, 0x04, 0x01, 0xCE}, 4, 0},  // mov al, 0x7f; add al, 1; into
        {"int3", {0x90, 0xCC}, 3, 0},
        {"int 3", {0xCD, 0x03}, 3, 0},
        {"ud2", {0x0F, 0x0B}, 6, 0},
        {"x87", {0xD9, 0xE8}, 7, 0},
        {"sse", {0x0F, 0x57, 0xC0}, 6, 0},
        {"divide", {0x31, 0xC9, 0xF7, 0xF1}, 0, 0},
        {"hlt", {0xF4}, 13, 0},
        {"cli", {0xFA}, 13, 0},
        {"in", {0xEC}, 13, 0, true},
        {"ring-0 data selector", {0x66, 0xB8, 0x10, 0x00, 0x8E, 0xD8}, 13, 0x10},
        {"selector past the GDT", {0x66, 0xB8, 0x03, 0x02, 0x8E, 0xE8}, 13, 0x200},
        {"far jump to ring 0", {0xEA, 0, 0, 0, 0, 0x08, 0x00}, 13, 0x08},
        {"stack overflow", {0x50, 0xEB, 0xFD}, 14, 0x06},
        {"trap flag", {0x9C, 0x81, 0x0C, 0x24, 0x00, 0x01, 0x00, 0x00, 0x9D, 0x90}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        guest::TempDir dir;
        const Bytes file = tiny::build({c.code, {1}, {2}, 0});
        const auto path = dir.file("fault", std::string(file.begin(), file.end()));
        BootOptions o;
        // The longest case is the stack overflow, a loop of push and jump. From 0xC0000000 down to
        // the guard's start at 0xBFE00000 is 2 MiB, at most 524,288 pushes, so in elfrun about a
        // million instructions are enough to reach its fault.
        o.budget = 5'000'000;
        std::string input;
        Elfrun e(path, o, input);
        ASSERT_TRUE(e.fault);
        Boot b = boot(path, o);
        ASSERT_EQ(b.problem, "");
        // Must hold before the words are indexed, since the other kinds of end carry only one or
        // two.
        ASSERT_EQ(b.end, refkernel::end_fault);
        EXPECT_EQ(b.words[0], c.vector);
        EXPECT_EQ(b.words[1], c.error);
        const elfrun::Registers& r = e.fault->regs;
        // The rows marked for it expect EAX as it was on entry; the others take it from elfrun's
        // registers at the fault.
        const uint32_t eax = c.eax_as_at_entry ? e.machine->entry_registers().eax : r.eax;
        const std::vector<uint32_t> theirs = {eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp, r.esp, r.eip,
                                              r.eflags, r.cs, r.ss, r.ds, r.es, r.fs, r.gs};
        EXPECT_EQ(std::vector<uint32_t>(b.words.begin() + 3, b.words.begin() + 19), theirs) << e.fault->what;
        if (c.vector == 14) {
            EXPECT_EQ(b.words[2], e.fault->address) << "CR2";
        }
    }
}

TEST(RefkernelBoot, StopsAProgramOnceItsBudgetIsUsedUp)
{
    REQUIRE_QEMU();
    const fs::path loop = fs::path(REFKERNEL_CORPUS) / "endless_loop";
    // A budget of a thousand runs out almost at once, while the larger one has to be counted over
    // a long run. Both must be reported exactly as they were given.
    for (uint64_t budget : {1'000ull, 123'456'789ull}) {
        SCOPED_TRACE(budget);
        BootOptions o;
        o.budget = budget;
        Boot b = boot(loop, o);
        ASSERT_EQ(b.problem, "");
        EXPECT_EQ(b.end, refkernel::end_budget);
        EXPECT_EQ(b.words, (std::vector<uint32_t>{static_cast<uint32_t>(budget), static_cast<uint32_t>(budget >> 32)}));
    }
    // A budget the program stays within changes nothing.
    BootOptions o;
    // Large enough for the test image, so the run must end by returning and not by the budget.
    o.budget = 100'000;
    Boot b = boot(ELFTEST_IMAGE, o);
    EXPECT_EQ(b.end, refkernel::end_returned);
}
// The bootable ISO (the iso target, built by default where GRUB's tools
// are): GRUB loads the kernel, the image and test.elf, and the console on
// the serial line is the test image's with test.elf.
TEST(RefkernelBoot, TheIsoBootsToTheTestImagesConsole)
{
    REQUIRE_QEMU();
    // The ISO is built separately from this test, so its absence skips the test instead of failing
    // it.
    const fs::path iso = fs::path(PROJECT_BINARY_DIR) / "refkernel/refkernel.iso";
    if (!fs::exists(iso))
        GTEST_SKIP() << "no " << iso << " (make it with the iso target)";
    guest::TempDir dir;
    const Bytes image = read_file(ELFTEST_IMAGE);
    BootOptions o;
    // The same file that the ISO carries, so that elfrun's console is produced under the same
    // conditions.
    o.files = {{"test.elf", std::string(image.begin(), image.end())}};
    std::string input;
    Elfrun e(ELFTEST_IMAGE, o, input);
    guest::Spawn how;
    how.max_seconds = 60;
    guest::Finished done = guest::run_process(
        QEMU_PROGRAM,
        {"-M", "pc", "-cpu", "qemu32,+nx", "-m", "128", "-cdrom", iso.string(), "-serial",
         "file:" + (dir.path() / "console").string(), "-display", "none", "-no-reboot", "-device",
         "isa-debug-exit,iobase=0xf4,iosize=0x04"},
        how);
    // The isa-debug-exit device ends QEMU with twice the value written to it plus one. This run
    // has no second serial line for records, so the exit status is what shows that the program
    // returned.
    EXPECT_EQ(done.status, 2 * refkernel::end_returned + 1) << done.err;
    const Bytes console = read_file(dir.path() / "console");
    EXPECT_TRUE(same_bytes(std::string(console.begin(), console.end()), e.kernel->console()));
}

}  // namespace
