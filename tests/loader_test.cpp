// What Image::parse refuses: the real image with one thing wrong at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/guest.h"
#include "support/temp_dir.h"
#include "support/tiny_elf.h"

namespace {

using elfrun::LoadError;

// The real image's bytes, edited in place.
struct Edit {
    // The caller's own vector, held by reference: a row that clears or resizes it changes what is
    // parsed afterwards. The Edit must not be used once the vector has been moved from.
    std::vector<uint8_t>& b;

    // Reads little-endian, as the file stores its words: bytes 34 00 00 00 give 52. The top byte
    // is widened before the shift because 0x80 or more shifted by 24 does not fit an int. A read
    // past the end throws std::out_of_range from at().
    uint32_t get32(size_t at) const
    {
        return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | static_cast<uint32_t>(b.at(at + 3)) << 24;
    }
    void put16(size_t at, uint16_t v)
    {
        b.at(at) = static_cast<uint8_t>(v);
        b.at(at + 1) = static_cast<uint8_t>(v >> 8);
    }
    // Low half first, each half low byte first, so get32 reads back what this wrote.
    void put32(size_t at, uint32_t v)
    {
        put16(at, static_cast<uint16_t>(v));
        put16(at + 2, static_cast<uint16_t>(v >> 16));
    }

    // Program header fields.
    enum Field { type = 0, offset = 4, vaddr = 8, paddr = 12, filesz = 16, memsz = 20, flags = 24, align = 28 };
    // The table's start is read from the header (e_phoff, at 28) on each use, so a row that
    // changes it also redirects later lookups. With the table at 52, the address field of header 3
    // is at 52 + 3 * 32 + 8 = 156.
    size_t at(size_t index, Field f) const { return get32(28) + index * 32 + f; }
    uint32_t ph(size_t index, Field f) const { return get32(at(index, f)); }
    void set(size_t index, Field f, uint32_t v) { put32(at(index, f), v); }
    // Sets both addresses together, so that a moved segment's physical and virtual address stay
    // equal.
    void move(size_t index, uint32_t address)
    {
        set(index, vaddr, address);
        set(index, paddr, address);
    }

    // The index of the first program header of this type and these rights.
    size_t find(uint32_t want_type, uint32_t want_flags) const
    {
        // Only the low byte of e_phnum is read, which is enough for up to 255 headers.
        for (size_t i = 0, n = b.at(44); i < n; ++i)
            if (ph(i, type) == want_type && ph(i, flags) == want_flags)
                return i;
        // Not a LoadError: if the real image loses the segment a row depends on, the test fails
        // instead of counting this as a refusal.
        throw std::runtime_error("program header not found");
    }
    size_t text() const { return find(elfrun::PT_LOAD, elfrun::PF_R | elfrun::PF_X); }
    size_t rodata() const
    {
        // The first read-only segment that does not start at file offset 0. One that starts there
        // covers the ELF header, and is passed over in favour of the program's own constants.
        for (size_t i = 0, n = b.at(44); i < n; ++i)
            if (ph(i, type) == elfrun::PT_LOAD && ph(i, flags) == elfrun::PF_R && ph(i, offset) != 0)
                return i;
        throw std::runtime_error("no read-only data segment");
    }
    size_t data() const { return find(elfrun::PT_LOAD, elfrun::PF_R | elfrun::PF_W); }
    // This header loads no bytes, so rows that need an extra header of some type rewrite this one,
    // and the table keeps its length.
    size_t stack() const { return find(elfrun::PT_GNU_STACK, elfrun::PF_R | elfrun::PF_W); }

    // The stack's header made a header of this type over the start of the
    // writable data.
    void over_data(uint32_t new_type, uint32_t file_size, uint32_t memory_size)
    {
        // Both indices are taken before the first edit: once the type has changed, stack() no
        // longer finds the header.
        size_t i = stack(), d = data();
        set(i, type, new_type);
        set(i, offset, ph(d, offset));
        // Offset and address are both copied from the data segment, so they fit each other as well
        // as that segment's own do.
        move(i, ph(d, vaddr));
        set(i, filesz, file_size);
        set(i, memsz, memory_size);
        set(i, align, 4);
    }
};

// One defect, applied to a fresh copy of the image's bytes. The name serves as the test's name and
// as the key for mutation() below.
struct Mutation {
    const char* name;
    std::function<void(Edit&)> apply;
};

// GoogleTest finds this by overload and prints the name for a failing parameter, where it would
// otherwise dump the object's bytes.
void PrintTo(const Mutation& m, std::ostream* os) { *os << m.name; }

// The bare numbers are offsets in the 32-bit ELF header: 4 class, 5 byte order, 16 type, 18
// machine, 24 entry, 28 program header offset, 42 entry size, 44 entry count. The header is 52
// bytes long, so the resize to 52 + 3 * 32 + 7 cuts the fourth program header after 7 bytes.
const Mutation mutations[] = {
    {"bad_magic", [](Edit& e) { e.b[1] = 'X'; }},
    {"class_64", [](Edit& e) { e.b[4] = 2; }},
    {"big_endian", [](Edit& e) { e.b[5] = 2; }},
    {"machine_x86_64", [](Edit& e) { e.put16(18, 62); }},
    {"type_dyn", [](Edit& e) { e.put16(16, 3); }},
    {"type_rel", [](Edit& e) { e.put16(16, 1); }},
    {"empty_file", [](Edit& e) { e.b.clear(); }},
    {"truncated_in_header", [](Edit& e) { e.b.resize(40); }},
    {"truncated_in_program_headers", [](Edit& e) { e.b.resize(52 + 3 * 32 + 7); }},
    {"program_headers_past_end",
     [](Edit& e) { e.put32(28, static_cast<uint32_t>(e.b.size()) - 16); }},
    {"program_header_offset_wraps", [](Edit& e) { e.put32(28, 0xFFFFFFF0); }},
    {"program_header_entry_size", [](Edit& e) { e.put16(42, 40); }},
    {"no_program_headers", [](Edit& e) { e.put16(44, 0); }},
    {"segment_file_range_past_end",
     [](Edit& e) {
         // The file size plus one page, rounded up to a page: 0x3210 gives 0x520F, then 0x5000.
         // The offset is thus a whole number of pages and at least 0x1000 past the end.
         uint32_t beyond = (static_cast<uint32_t>(e.b.size()) + 0x1FFF) & ~0xFFFu;
         e.set(e.text(), Edit::offset, beyond);
     }},
    {"segment_file_range_wraps",
     [](Edit& e) {
         // In 32 bits 0xFFFFF000 + 0x2000 wraps to 0x1000, an end that can look as if it were
         // inside the file. Both sizes are set, so the file size does not exceed the memory size
         // and that rule is not the one broken.
         size_t i = e.data();
         e.set(i, Edit::offset, 0xFFFFF000);
         e.set(i, Edit::filesz, 0x2000);
         e.set(i, Edit::memsz, 0x2000);
     }},
    {"filesz_above_memsz",
     [](Edit& e) { e.set(e.text(), Edit::filesz, e.ph(e.text(), Edit::memsz) + 1); }},
    {"interpreter",
     [](Edit& e) {
         // The index is kept because stack() would throw after the next line changes the type.
         size_t i = e.stack();
         e.set(i, Edit::type, elfrun::PT_INTERP);
         e.set(i, Edit::offset, 0x34);
         // Has the same low twelve bits as the offset, 0x034, so offset and address agree within
         // the page and only the interpreter is left to object to.
         e.move(i, 0x07FFF034);
         e.set(i, Edit::filesz, 1);
         e.set(i, Edit::memsz, 1);
         e.set(i, Edit::flags, elfrun::PF_R);
         e.set(i, Edit::align, 1);
     }},
    {"dynamic_section", [](Edit& e) { e.over_data(elfrun::PT_DYNAMIC, 4, 4); }},
    {"loads_at_same_address", [](Edit& e) { e.move(e.rodata(), e.ph(e.text(), Edit::vaddr)); }},
    {"load_reaches_into_next",
     [](Edit& e) {
         // The new end is one byte into the read-only data. With code at 0x08000000 and that data
         // at 0x08002000 the size would be 0x2001, whose last byte is the data's first. This
         // relies on the data lying above the code.
         size_t t = e.text();
         e.set(t, Edit::memsz, e.ph(e.rodata(), Edit::vaddr) - e.ph(t, Edit::vaddr) + 1);
     }},
    {"entry_in_read_only_data", [](Edit& e) { e.put32(24, e.ph(e.rodata(), Edit::vaddr)); }},
    {"entry_in_writable_data", [](Edit& e) { e.put32(24, e.ph(e.data(), Edit::vaddr)); }},
    {"entry_just_past_code",
     [](Edit& e) { e.put32(24, e.ph(e.text(), Edit::vaddr) + e.ph(e.text(), Edit::memsz)); }},
    {"entry_unmapped", [](Edit& e) { e.put32(24, 0x10000000); }},
    {"entry_zero", [](Edit& e) { e.put32(24, 0); }},
    {"thread_local_storage", [](Edit& e) { e.over_data(elfrun::PT_TLS, 4, 8); }},
    {"offset_address_disagree",
     [](Edit& e) {
         // The address stays put while the offset moves by 0x10, so the two no longer have the
         // same remainder modulo the page size.
         size_t r = e.rodata();
         e.set(r, Edit::offset, e.ph(r, Edit::offset) + 0x10);
     }},
    {"segment_wraps_past_4gib",
     [](Edit& e) {
         // The end, 0xFFFF0000 + 0x20000, is 0x100010000, which 32-bit arithmetic would take for
         // 0x10000, below the start.
         size_t d = e.data();
         e.move(d, 0xFFFF0000);
         e.set(d, Edit::memsz, 0x20000);
     }},
};

// Serves both the parameterized test and the plain TEST_F ones. Only a TEST_P has a parameter, so
// the plain tests must not call GetParam().
class Loader : public testing::TestWithParam<Mutation> {};

TEST_P(Loader, RefusesMutatedImage)
{
    std::vector<uint8_t> bytes = guest::image_file();
    // Made before the bytes are moved into parse, and not touched after it.
    Edit edit{bytes};
    GetParam().apply(edit);
    try {
        elfrun::Image image = elfrun::Image::parse(std::move(bytes), "mutated");
        ADD_FAILURE() << "accepted; entry " << std::hex << image.header().entry;
    } catch (const LoadError& e) {
        // Only a LoadError counts as a refusal: any other exception leaves the test body and fails
        // it.
        EXPECT_EQ(e.reason, LoadError::Reason::refused) << e.what();
        std::string message = e.what();
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(message.find('\n'), std::string::npos) << "not one line: " << message;
    }
}

// The empty prefix gives names such as Loader.RefusesMutatedImage/bad_magic. GoogleTest wants them
// unique and made of letters, digits and underscores, which therefore binds the names in the
// table.
INSTANTIATE_TEST_SUITE_P(, Loader, testing::ValuesIn(mutations),
                         [](const testing::TestParamInfo<Mutation>& info) {
                             return std::string(info.param.name);
                         });

const Mutation& mutation(std::string_view name)
{
    for (const auto& m : mutations)
        if (m.name == name)
            return m;
    // A misspelt name in a test's case list ends that test with an error instead of passing over
    // the case.
    throw std::runtime_error("no mutation " + std::string(name));
}

// The refusals a newcomer meets with a program built for Linux, or one
// without an entry routine, name the reason and then the next step.
TEST_F(Loader, LikelyRefusalsNameTheNextStep)
{
    const std::string linux_step =
        "; if it was built for Linux and its C library, build it against elfsys instead: "
        "cc $(pkg-config --cflags elfsys) -c prog.c && ld.lld -o prog prog.o $(pkg-config --libs elfsys)";
    const std::string start_step =
        "; does the program define its entry routine? define int _start(void): it is called in "
        "place of main";
    // The whole text is compared, not a part of it, so a case without a step also proves that no
    // step is added. A change of wording in the loader has to be repeated here.
    const struct {
        const char* mutation;
        std::string message;  // after "mutated: "
    } cases[] = {
        {"class_64", "not a 32-bit ELF file (it is 64-bit)" + linux_step},
        {"type_dyn", "not a static executable (position-independent or shared object)" + linux_step},
        {"interpreter", "dynamically linked (has an interpreter)" + linux_step},
        {"dynamic_section", "dynamically linked (has a dynamic section)" + linux_step},
        {"thread_local_storage", "uses thread-local storage" + linux_step},
        {"entry_zero", "entry point 0x00000000 is not in an executable segment" + start_step},
        // Elsewhere than 0 the entry point was set on purpose: no guess.
        {"entry_unmapped", "entry point 0x10000000 is not in an executable segment"},
        {"machine_x86_64", "not an i386 executable (machine 62)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mutation);
        std::vector<uint8_t> bytes = guest::image_file();
        Edit edit{bytes};
        mutation(c.mutation).apply(edit);
        try {
            elfrun::Image::parse(std::move(bytes), "mutated");
            ADD_FAILURE() << "accepted";
        } catch (const LoadError& e) {
            EXPECT_EQ(e.what(), "mutated: " + c.message);
        }
    }
}

// Sections of constructors and destructors are found by their names in the
// section headers; headers that cannot be read leave the list empty and the
// image loadable.
TEST_F(Loader, FindsConstructorsAndDestructorsThatNothingRuns)
{
    using Sections = std::vector<tiny::Section>;
    // A one-instruction image (ret) with these sections, edited if an edit is given, then parsed.
    // A LoadError is not caught, so each use also checks that the image still loads.
    const auto image = [](const Sections& sections, std::function<void(Edit&)> edit = {}) {
        std::vector<uint8_t> bytes = tiny::with_sections(tiny::build({{0xC3}, {}, {}}), sections);
        Edit e{bytes};
        if (edit)
            edit(e);
        return elfrun::Image::parse(bytes, "tiny");
    };
    constexpr uint32_t progbits = 1, nobits = 8, init_array = 14, fini_array = 15, preinit_array = 16;
    // The order matters: after the null section at index 0, .init_array is section 3, which the
    // last unreadable case below damages by that index.
    const Sections all = {{".text", progbits, 1},
                          {".preinit_array", preinit_array, 4},
                          {".init_array", init_array, 8},
                          {".ctors", progbits, 12},
                          {".fini_array", fini_array, 4},
                          {".dtors", progbits, 8},
                          {".data", progbits, 4}};
    const auto found = [](const elfrun::Image& i) {
        std::vector<std::pair<std::string, uint32_t>> out;
        for (const auto& s : i.startup_sections())
            out.emplace_back(s.name, s.size);
        return out;
    };
    using Found = std::vector<std::pair<std::string, uint32_t>>;
    // Reported in the order of the section table, without .text and .data.
    EXPECT_EQ(found(image(all)), (Found{{".preinit_array", 4}, {".init_array", 8}, {".ctors", 12},
                                        {".fini_array", 4}, {".dtors", 8}}));
    EXPECT_EQ(found(image({{".text", progbits, 1}, {".data", progbits, 4}})), Found{});
    // Empty, or taking no room in the file: nothing to run.
    EXPECT_EQ(found(image({{".init_array", init_array, 0}, {".ctors", nobits, 4}})), Found{});
    // A name that only starts like one.
    EXPECT_EQ(found(image({{".init_array.extra", init_array, 4}, {".ctor", progbits, 4}})), Found{});
    // Without section headers (the real image has them, tiny ones have none).
    EXPECT_EQ(found(elfrun::Image::parse(tiny::build({{0xC3}, {}, {}}), "tiny")), Found{});

    // The section headers start at e_shoff (32); e_shentsize at 46, e_shnum
    // at 48, the index of the names' section at 50.
    const struct {
        const char* name;
        std::function<void(Edit&)> edit;
        Found found;
    } unreadable[] = {
        {"headers past the end", [](Edit& e) { e.put32(32, static_cast<uint32_t>(e.b.size()) - 40); }, {}},
        {"header offset wraps", [](Edit& e) { e.put32(32, 0xFFFFFFF0); }, {}},
        {"entry size", [](Edit& e) { e.put16(46, 32); }, {}},
        {"names' index past the table", [](Edit& e) { e.put16(50, e.b.at(48)); }, {}},
        {"names past the end",
         [](Edit& e) {
             // Section headers are 40 bytes long. The names' section is found through its index at
             // 50, and the word at 16 in its header is its file offset, here set to the very end
             // of the file.
             size_t names = e.get32(32) + 40 * e.b.at(50);
             e.put32(names + 16, static_cast<uint32_t>(e.b.size()));
         },
         {}},
        // Only that section is passed over.
        {"a name past the names", [](Edit& e) { e.put32(e.get32(32) + 40 * 3, 0x7FFFFFFF); },
         {{".preinit_array", 4}, {".ctors", 12}, {".fini_array", 4}, {".dtors", 8}}},
    };
    for (const auto& u : unreadable) {
        SCOPED_TRACE(u.name);
        EXPECT_EQ(found(image(all, u.edit)), u.found);
    }
}

// Pages and their rights as the machine maps them, from segments in any order.
TEST_F(Loader, SegmentsBecomeMergedPageMappings)
{
    using elfrun::Mapping;
    const uint32_t r = elfrun::PF_R, rw = elfrun::PF_R | elfrun::PF_W, rx = elfrun::PF_R | elfrun::PF_X;
    const uint32_t rwx = rw | rx;
    const uint32_t c = tiny::code_address;
    const std::vector<uint8_t> ret = {0xC3};
    // The shared page, traced: the code's 0x17FF bytes reach into the second page, and the data
    // runs from c + 0x1800 to c + 0x37FF, over the second, third and fourth. The first page is rx,
    // the second has the union rwx, and the last two, both rw, merge, which makes three mappings.
    const struct {
        const char* name;
        std::vector<tiny::Segment> segments;
        // In address order, whatever the order of the segments. The end is exclusive and 64 bits
        // wide, because a mapping that reaches the top of the address space ends at 0x100000000.
        std::vector<Mapping> mappings;
    } cases[] = {
        {"one page", {{c, rx, ret}}, {{c, c + 0x1000ull, rx}}},
        {"a page shared by code and data gets both rights",
         {{c, rx, ret, 0x17FF}, {c + 0x1800, rw, {}, 0x2000}},
         {{c, c + 0x1000ull, rx}, {c + 0x1000, c + 0x2000ull, rwx}, {c + 0x2000, c + 0x4000ull, rw}}},
        {"the same, listed the other way round",
         {{c + 0x1800, rw, {}, 0x2000}, {c, rx, ret, 0x17FF}},
         {{c, c + 0x1000ull, rx}, {c + 0x1000, c + 0x2000ull, rwx}, {c + 0x2000, c + 0x4000ull, rw}}},
        {"adjacent segments of equal rights merge",
         {{c, rx, ret}, {c + 0x1000, rw, {}, 0x1000}, {c + 0x2000, rw, {}, 0x3000}},
         {{c, c + 0x1000ull, rx}, {c + 0x1000, c + 0x5000ull, rw}}},
        {"many small segments on one page",
         {{c, rx, ret}, {c + 0x1100, r, {}, 0x10}, {c + 0x1200, rw, {}, 0x10}, {c + 0x1300, r, {}, 0x10}},
         {{c, c + 0x1000ull, rx}, {c + 0x1000, c + 0x2000ull, rw}}},
        {"a segment with no rights is mapped without any",
         {{c, rx, ret}, {c + 0x3000, 0, {}, 0x1000}},
         {{c, c + 0x1000ull, rx}, {c + 0x3000, c + 0x4000ull, 0}}},
        {"a segment up to the end of the address space",
         {{c, rx, ret}, {0xFFFFE000, rw, {}, 0x2000}},
         {{c, c + 0x1000ull, rx}, {0xFFFFE000, 0x100000000ull, rw}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        elfrun::Image image = tiny::image_segments(k.segments);
        const auto& got = image.mappings();
        // Stops here on a difference, since the loop indexes both lists by the length of one.
        ASSERT_EQ(got.size(), k.mappings.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, k.mappings[i].start) << i;
            EXPECT_EQ(got[i].end, k.mappings[i].end) << i;
            EXPECT_EQ(got[i].flags, k.mappings[i].flags) << i;
        }
    }
}

// A segment of memory size 0 occupies nothing, whatever its place in the
// table: it overlaps nothing, is not mapped, and is still checked.
TEST_F(Loader, ZeroSizeSegmentOccupiesNothing)
{
    const uint32_t rx = elfrun::PF_R | elfrun::PF_X, rw = elfrun::PF_R | elfrun::PF_W;
    const uint32_t c = tiny::code_address;
    const std::vector<uint8_t> code = {0xB8, 42, 0, 0, 0, 0xC3};  // mov eax, 42; ret
    const tiny::Segment main = {c, rx, code};
    const struct {
        const char* name;
        tiny::Segment empty;
    } cases[] = {
        {"at the code's own address", {c, rw, {}}},
        {"inside the code", {c + 3, rw, {}}},
        {"just past the code", {c + 6, rw, {}}},
        {"in the kernel's memory", {elfrun::kernel_base + 0x10, rw, {}}},
        {"in the stack guard", {elfrun::stack_guard, rw, {}}},
    };
    for (const auto& k : cases) {
        for (bool empty_first : {true, false}) {
            SCOPED_TRACE(std::string(k.name) + (empty_first ? ", listed first" : ", listed last"));
            auto segments = empty_first ? std::vector<tiny::Segment>{k.empty, main}
                                        : std::vector<tiny::Segment>{main, k.empty};
            elfrun::Image image = tiny::image_segments(segments);
            ASSERT_EQ(image.mappings().size(), 1u);
            // Exactly the code's rights: had the empty segment's rw been merged into the page,
            // this would be rwx.
            EXPECT_EQ(image.mappings()[0].flags, rx);
            elfrun::Kernel kernel;
            elfrun::Machine machine(image, kernel);
            // Running the code shows that the empty segment has neither hidden nor overwritten it.
            EXPECT_EQ(guest::returned(machine.call(c), machine), 42u);
        }
    }

    // Its file range is checked all the same.
    auto bytes = tiny::build_segments({main, {c + 0x2000, rw, {}}});
    Edit edit{bytes};
    // Header 1 is the empty segment. No byte would be read from it, yet an offset past the end
    // must still be refused.
    edit.set(1, Edit::offset, static_cast<uint32_t>(bytes.size()) + 0x2000);
    try {
        elfrun::Image::parse(std::move(bytes), "tiny");
        ADD_FAILURE() << "accepted a segment past the end of the file";
    } catch (const LoadError& e) {
        EXPECT_NE(std::string(e.what()).find("program header 1: file contents lie outside the file"),
                  std::string::npos)
            << e.what();
    }
}

// The bounds on the program header table and on the mappings it makes.
TEST_F(Loader, BoundsOnProgramHeadersAndMappings)
{
    const uint32_t r = elfrun::PF_R, rw = elfrun::PF_R | elfrun::PF_W, rx = elfrun::PF_R | elfrun::PF_X;
    // One code page and `n` - 1 pages of alternating rights after it.
    auto alternating = [&](uint32_t n) {
        // Neighbours never have equal rights, so nothing merges and `n` segments make `n`
        // mappings. Odd pages are writable and even ones after the code are read-only, which the
        // accessible() checks below rely on.
        std::vector<tiny::Segment> s = {{tiny::code_address, rx, {0xC3}}};
        for (uint32_t i = 1; i < n; ++i)
            s.push_back({tiny::code_address + 0x1000 * i, i % 2 ? rw : r, {}, 0x1000});
        return s;
    };
    // `n` segments of 0x1800 bytes, packed: each shares a page with the next.
    auto straddling = [&](uint32_t n) {
        // Two segments fill 0x3000 bytes, three pages: the first is rx, the second is shared and
        // so rwx, the third is rw. The next pair starts on a fresh page. 180 segments are 90 pairs
        // and make 270 mappings, too many although 180 headers are allowed.
        std::vector<tiny::Segment> s;
        for (uint32_t i = 0; i < n; ++i)
            s.push_back({tiny::code_address + 0x1800 * i, i % 2 ? rw : rx,
                         i ? std::vector<uint8_t>{} : std::vector<uint8_t>{0xC3}, i ? 0x1800u : 0x17FFu});
        return s;
    };
    const struct {
        const char* name;
        std::vector<tiny::Segment> segments;
        // Part of the expected message, or null where the image must be accepted.
        const char* refused;
    } cases[] = {
        {"as many mappings as allowed", alternating(elfrun::max_mappings), nullptr},
        {"one header too many", alternating(elfrun::max_program_headers + 1),
         "257 program headers, more than 256"},
        {"fewer headers that make too many mappings", straddling(180),
         "segments make 270 distinct mappings, more than 256"},
        {"4100 headers", alternating(4100), "4100 program headers, more than 256"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        try {
            elfrun::Image image = tiny::image_segments(k.segments);
            EXPECT_EQ(k.refused, nullptr) << "accepted";
            // Holds for the accepted case because its segments never share or merge pages.
            EXPECT_EQ(image.mappings().size(), k.segments.size());
            elfrun::Kernel kernel;
            elfrun::Machine machine(image, kernel);
            guest::returned(machine.call(tiny::code_address), machine);
            EXPECT_TRUE(machine.accessible(tiny::code_address + 0x1000, 4, elfrun::Access::write));
            EXPECT_FALSE(machine.accessible(tiny::code_address + 0x2000, 4, elfrun::Access::write));
        } catch (const LoadError& e) {
            // Must stop the test: find() below cannot be given a null pointer.
            ASSERT_NE(k.refused, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(k.refused), std::string::npos) << e.what();
        }
    }
}

TEST_F(Loader, MissingPath)
{
    guest::TempDir dir;
    try {
        elfrun::Image::load(dir.path() / "absent");
        ADD_FAILURE() << "loaded a file that does not exist";
    } catch (const LoadError& e) {
        // A file that is not there is told apart from one that was read and refused.
        EXPECT_EQ(e.reason, LoadError::Reason::missing) << e.what();
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
}

TEST_F(Loader, LoadChecksWhatItReads)
{
    guest::TempDir dir;
    std::vector<uint8_t> bytes = guest::image_file();
    // The class byte, as in the class_64 row, but here the file goes through load() to show that
    // it applies parse()'s checks.
    bytes[4] = 2;
    auto path = dir.write("bad", bytes);
    try {
        elfrun::Image::load(path);
        ADD_FAILURE() << "loaded a 64-bit class image";
    } catch (const LoadError& e) {
        EXPECT_EQ(e.reason, LoadError::Reason::refused) << e.what();
    }
}

TEST_F(Loader, AcceptsRealImage)
{
    const auto& file = guest::image_file();
    guest::TempDir dir;
    elfrun::Image loaded = elfrun::Image::load(dir.write("copy", file));
    elfrun::Image parsed = elfrun::Image::parse(file, "elftest");

    // Both ways in must give the same image. The entry, the six headers and the four segments are
    // facts of the real test image and change with its layout.
    for (const elfrun::Image* image : {&loaded, &parsed}) {
        EXPECT_EQ(image->file_size(), file.size());
        EXPECT_EQ(image->header().entry, 0x08000000u);
        EXPECT_EQ(image->program_headers().size(), 6u);
        auto loads = image->loadable();
        ASSERT_EQ(loads.size(), 4u);
        for (const auto& ph : loads) {
            EXPECT_EQ(ph.type, elfrun::PT_LOAD);
            auto kept = image->contents(ph);
            EXPECT_EQ(std::vector<uint8_t>(kept.begin(), kept.end()),
                      std::vector<uint8_t>(file.begin() + ph.offset, file.begin() + ph.offset + ph.filesz))
                << std::hex << ph.vaddr;
        }
        const elfrun::Symbol* start = image->find("_start");
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(start->value, 0x08000000u);
        EXPECT_EQ(image->find("no_such_symbol"), nullptr);
        const auto& symbols = image->symbols();
        EXPECT_TRUE(std::is_sorted(symbols.begin(), symbols.end(),
                                   [](const auto& a, const auto& b) { return a.value < b.value; }));
        const elfrun::Symbol* strlen = image->find("strlen");
        ASSERT_NE(strlen, nullptr);
        // An address inside a function is shown as the symbol plus a hexadecimal distance.
        EXPECT_EQ(image->describe(strlen->value + 3), "strlen+0x3");
    }
    EXPECT_EQ(parsed.name(), "elftest");
}

// An image loaded from a file reads its segments' bytes from the file as
// the machine asks for them, in pieces, so that a machine holds them once;
// a file cut short since it was loaded is refused then.
TEST_F(Loader, SegmentContentsAreReadFromTheFileWhenAsked)
{
    const auto& file = guest::image_file();
    guest::TempDir dir;
    auto path = dir.write("copy", file);
    elfrun::Image loaded = elfrun::Image::load(path);
    elfrun::Image parsed = elfrun::Image::parse(file, "elftest");
    for (const elfrun::Image* image : {&loaded, &parsed})
        for (const auto& ph : image->loadable()) {
            SCOPED_TRACE(ph.vaddr);
            // From the start and from the middle, at most 37 bytes each: a segment of 50 bytes is
            // read as 37 from 0 and 25 from 25.
            for (uint64_t at : {uint64_t{0}, uint64_t{ph.filesz / 2}}) {
                std::vector<uint8_t> part(std::min<uint64_t>(ph.filesz - at, 37));
                image->read_contents(ph, at, part);
                EXPECT_TRUE(std::equal(part.begin(), part.end(), file.begin() + ph.offset + at));
            }
            // Two bytes from the segment's last one: the second lies outside it, even where the
            // file itself goes on.
            std::vector<uint8_t> past(2);
            EXPECT_THROW(image->read_contents(ph, ph.filesz - 1, past), std::out_of_range);
        }
    // Machines load it as they load the bytes they were given.
    elfrun::Kernel kernel;
    elfrun::Machine machine(loaded, kernel);
    for (const auto& ph : loaded.loadable()) {
        if (ph.filesz) {
            EXPECT_EQ(machine.read(ph.vaddr, ph.filesz),
                      std::vector<uint8_t>(file.begin() + ph.offset, file.begin() + ph.offset + ph.filesz));
        }
    }

    // Only after the machine above has been built from the whole file. The image stays loaded, and
    // the loss shows when the next machine asks for the bytes.
    std::filesystem::resize_file(path, file.size() / 2);
    try {
        elfrun::Machine cut(loaded, kernel);
        ADD_FAILURE() << "a machine loaded a file cut short";
    } catch (const LoadError& e) {
        EXPECT_NE(std::string(e.what()).find("shrank"), std::string::npos) << e.what();
    }
}

// Segments that name the same bytes of the file share one copy of them, so
// an image never costs more host memory than its file.
TEST_F(Loader, SegmentsNamingTheSameFileBytesShareThem)
{
    // 64 segments of 64 KiB cover 4 MiB of addresses with 64 KiB of file.
    constexpr uint32_t copies = 64, size = 0x10000;
    std::vector<uint8_t> bytes = tiny::build({{0xC3}, {}, {}});
    // Pads the small image up to 0x12000 bytes, so that the 64 KiB from offset 0x2000, which the
    // headers name, are in the file.
    bytes.resize(0x2000 + size, 0x5A);
    // Every header but the code's maps the same 64 KiB at its own address.
    std::vector<uint8_t> headers;
    auto put32 = [&](std::vector<uint8_t>& v, uint32_t x) {
        for (int i = 0; i < 4; ++i)
            v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    };
    std::copy_n(bytes.begin() + 52, 32, std::back_inserter(headers));  // the code
    // The eight words are in the order of a 32-bit program header: type, offset, both addresses,
    // both sizes, flags, alignment. The last copy, 63, is at 0x203F0000.
    for (uint32_t i = 0; i < copies; ++i)
        for (uint32_t field : {elfrun::PT_LOAD, 0x2000u, 0x20000000 + i * size, 0x20000000 + i * size, size,
                               size, elfrun::PF_R, 0x1000u})
            put32(headers, field);
    // 65 headers take 2080 bytes and would overwrite what follows the old table at 52, so the new
    // one goes at the end of the file and the header is pointed to it.
    uint32_t table = static_cast<uint32_t>(bytes.size());
    bytes.insert(bytes.end(), headers.begin(), headers.end());
    Edit e{bytes};
    e.put32(28, table);
    e.put16(44, copies + 1);

    elfrun::Image image = elfrun::Image::parse(bytes, "shared");
    auto loads = image.loadable();
    ASSERT_EQ(loads.size(), copies + 1);
    // Segment 0 is the code; the copies start at 1. Equal data pointers prove one shared copy,
    // which equal contents alone would not.
    const uint8_t* first = image.contents(loads[1]).data();
    for (size_t i = 1; i < loads.size(); ++i) {
        auto kept = image.contents(loads[i]);
        EXPECT_EQ(kept.data(), first) << i;
        EXPECT_EQ(kept.size(), size);
        EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](uint8_t b) { return b == 0x5A; }));
    }
}

}  // namespace
