// The built image as the kernel's loader receives it: ELF header, program
// header table, sections, symbols, initial data, and the instructions in it.
#include <gtest/gtest.h>

#include <capstone/capstone.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/guest.h"

namespace {

using elfrun::PF_R;
using elfrun::PF_W;
using elfrun::PF_X;
using elfrun::ProgramHeader;

using elfrun::page;

// Rounds up to the next page boundary and leaves a multiple of the page unchanged. The mask works
// because the page size is a power of two: with 0x1000, the 244 (0xF4) bytes of headers become
// (0xF4 + 0xFFF) & ~0xFFF = 0x1000.
uint32_t align_up(uint32_t value) { return (value + page - 1) & ~(page - 1); }

// Little-endian fields straight from the file, so that the loader's own
// reading is not what is being checked.
struct Raw {
    // Held by reference, so the byte vector must outlive the Raw. The temporaries built below wrap
    // the image file's vector, not a temporary one.
    const std::vector<uint8_t>& b;

    uint16_t u16(size_t at) const
    {
        // Checked reads turn a truncated image or a wild offset into an exception, which fails the
        // test, instead of a read outside the vector.
        if (at + 2 > b.size())
            throw std::out_of_range("past the end of the image");
        // The low byte comes first: bytes 34 00 (hex) give 0x0034, which is 52.
        return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
    }
    // The upper half is widened before the shift; as a promoted int, a value of 0x8000 or more
    // would be shifted into the sign bit.
    uint32_t u32(size_t at) const { return u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16; }

    std::vector<ProgramHeader> program_headers() const
    {
        std::vector<ProgramHeader> out;
        for (uint32_t i = 0, n = u16(44); i < n; ++i) {
            // Offsets 28, 42 and 44 of the ELF header hold the table's position, entry size and
            // entry count. With a table at 52 and 32-byte entries, entry 1 is read from 84.
            size_t at = u32(28) + i * u16(42);
            // The eight words are pushed in file order, which must also be the member order of
            // ProgramHeader because this is aggregate initialisation.
            out.push_back({u32(at), u32(at + 4), u32(at + 8), u32(at + 12), u32(at + 16),
                           u32(at + 20), u32(at + 24), u32(at + 28)});
        }
        return out;
    }
};

// One section header with its name already looked up. For an SHT_NOBITS section the size counts
// memory, and no bytes stand behind it in the file.
struct Section {
    std::string name;
    uint32_t type, flags, addr, offset, size;
};

constexpr uint32_t SHT_SYMTAB = 2, SHT_RELA = 4, SHT_DYNAMIC = 6, SHT_NOTE = 7, SHT_NOBITS = 8,
                   SHT_REL = 9, SHT_DYNSYM = 11, SHT_INIT_ARRAY = 14, SHT_FINI_ARRAY = 15,
                   SHT_PREINIT_ARRAY = 16;
constexpr uint32_t SHF_ALLOC = 2, SHF_TLS = 0x400;

// Reads the section header table from the raw bytes, in table order and including the null entry
// at index 0, whose name is empty. A malformed table throws, so callers need not check for a
// partial result.
std::vector<Section> sections(const std::vector<uint8_t>& bytes)
{
    Raw r{bytes};
    uint32_t shoff = r.u32(32);
    uint16_t entsize = r.u16(46), count = r.u16(48), strndx = r.u16(50);
    // The field offsets used below assume the 40-byte ELF32 section header. The second test also
    // rejects a file with no sections, since any index is then >= count.
    if (entsize != 40 || strndx >= count)
        throw std::runtime_error("section header table malformed");
    auto at = [&](uint32_t i) { return size_t{shoff} + size_t{i} * entsize; };
    // The section at strndx is the string table of section names; its file offset is at +16 and
    // its size at +20. A name is stored as an offset into it.
    uint32_t names = r.u32(at(strndx) + 16);
    uint32_t names_size = r.u32(at(strndx) + 20);
    std::vector<Section> out;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t name = r.u32(at(i));
        if (name >= names_size || names + name >= bytes.size())
            throw std::runtime_error("section name out of the string table");
        const char* text = reinterpret_cast<const char*>(bytes.data() + names + name);
        // strnlen is bounded by the end of the file, so a name without a terminator cannot run
        // past the vector.
        out.push_back({std::string(text, strnlen(text, bytes.size() - names - name)),
                       r.u32(at(i) + 4), r.u32(at(i) + 8), r.u32(at(i) + 12), r.u32(at(i) + 16),
                       r.u32(at(i) + 20)});
    }
    return out;
}

const elfrun::Image& image() { return guest::image(); }
const std::vector<uint8_t>& image_file() { return guest::image_file(); }

std::vector<ProgramHeader> loads()
{
    std::vector<ProgramHeader> out;
    for (const auto& ph : Raw{image_file()}.program_headers())
        if (ph.type == elfrun::PT_LOAD)
            out.push_back(ph);
    return out;
}

// The four LOAD segments, in table order: headers, code, read-only data, data.
const ProgramHeader& segment(size_t i)
{
    // Read once and kept for the whole run, so the references handed out by text(), rodata() and
    // data() stay valid.
    static const std::vector<ProgramHeader> all = loads();
    // Checked before indexing, because the fixed indices of the accessors below mean something
    // only when the table has exactly this shape.
    if (all.size() != 4)
        throw std::runtime_error("expected four LOAD segments, found " + std::to_string(all.size()));
    return all.at(i);
}
const ProgramHeader& text() { return segment(1); }
const ProgramHeader& rodata() { return segment(2); }
const ProgramHeader& data() { return segment(3); }

// Returns the first section with exactly this name, from a list that is read once. A missing
// section throws rather than returning an empty one, which would let size and address comparisons
// go on with zeros.
const Section& section(const std::string& name)
{
    static const std::vector<Section> all = sections(image_file());
    for (const auto& s : all)
        if (s.name == name)
            return s;
    throw std::runtime_error("no section " + name);
}

// Puts a whole header into one string, so that a single EXPECT_EQ compares eight fields and prints
// both sides on a mismatch. The longest line is 56 characters of labels and spaces plus eight
// values of at most 10, 136 in total, which fits the buffer.
std::string show(const ProgramHeader& p)
{
    char line[160];
    std::snprintf(line, sizeof line,
                  "type=%#x offset=%#x vaddr=%#x paddr=%#x filesz=%#x memsz=%#x flags=%#x align=%#x",
                  p.type, p.offset, p.vaddr, p.paddr, p.filesz, p.memsz, p.flags, p.align);
    return line;
}

TEST(Image, ElfHeader)
{
    const auto& b = image_file();
    Raw r{b};
    // Must stay an ASSERT and come first: the plain b[...] indexing below has no bounds check, and
    // 52 bytes is the full ELF32 header.
    ASSERT_GE(b.size(), 52u);
    // The literal is split because E is a hex digit: written in one piece, the escape would
    // swallow it.
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "\x7f" "ELF");
    EXPECT_EQ(b[4], 1) << "class";
    EXPECT_EQ(b[5], 1) << "data encoding";
    EXPECT_EQ(b[6], 1) << "header version";
    EXPECT_EQ(b[7], 0) << "OS/ABI";
    EXPECT_EQ(r.u16(16), 2) << "type";
    EXPECT_EQ(r.u16(18), 3) << "machine";
    EXPECT_EQ(r.u32(20), 1u) << "version";
    EXPECT_EQ(r.u32(24), 0x08000000u) << "entry";
    EXPECT_EQ(r.u32(28), 52u) << "program header offset";
    EXPECT_EQ(r.u32(36), 0u) << "flags";
    EXPECT_EQ(r.u16(40), 52) << "header size";
    EXPECT_EQ(r.u16(42), 32) << "program header entry size";
    EXPECT_EQ(r.u16(44), 6) << "program header count";

    // The same fields again through the loader, compared with the raw bytes, so a parsing error
    // there shows up apart from a wrong image.
    const auto& h = image().header();
    EXPECT_EQ(std::memcmp(h.ident, b.data(), 16), 0);
    EXPECT_EQ(h.type, r.u16(16));
    EXPECT_EQ(h.machine, r.u16(18));
    EXPECT_EQ(h.entry, r.u32(24));
    EXPECT_EQ(h.phoff, r.u32(28));
    EXPECT_EQ(h.phnum, r.u16(44));
}

TEST(Image, ProgramHeaderTable)
{
    auto table = Raw{image_file()}.program_headers();
    ASSERT_EQ(table.size(), 6u);
    const uint32_t table_size = 6 * 32;

    // Code, read-only data and data each begin on the next page after the
    // segment before them, in the file and in memory alike.
    const Section& code = section(".text");
    const Section& ro = section(".rodata");
    const Section& init = section(".data");
    const Section& zero = section(".bss");
    // The first segment starts at file offset 0 and covers the ELF header and the table: 52 + 6 *
    // 32 = 244 bytes.
    ProgramHeader headers{elfrun::PT_LOAD, 0, 0x07FFF000, 0x07FFF000, 52 + table_size,
                          52 + table_size, PF_R, page};
    // The expected table is built as a chain, each segment placed from the end of the one before,
    // so the order of these definitions matters. File offsets advance by filesz and addresses by
    // memsz. For the code, 244 rounds up to 0x1000 and 0x07FFF0F4 to 0x08000000.
    ProgramHeader text{elfrun::PT_LOAD, align_up(headers.offset + headers.filesz),
                       align_up(headers.vaddr + headers.memsz), 0, code.size, code.size,
                       PF_R | PF_X, page};
    // The initialiser leaves paddr at 0 because vaddr is computed in the same list; the physical
    // address is expected to equal the virtual one.
    text.paddr = text.vaddr;
    ProgramHeader rodata{elfrun::PT_LOAD, align_up(text.offset + text.filesz),
                         align_up(text.vaddr + text.memsz), 0, ro.size, ro.size, PF_R, page};
    rodata.paddr = rodata.vaddr;
    // The one segment whose sizes differ: filesz covers .data alone, while memsz adds .bss, which
    // has no bytes in the file.
    ProgramHeader data{elfrun::PT_LOAD, align_up(rodata.offset + rodata.filesz),
                       align_up(rodata.vaddr + rodata.memsz), 0, init.size,
                       init.size + zero.size, PF_R | PF_W, page};
    data.paddr = data.vaddr;
    const ProgramHeader expected[] = {
        {elfrun::PT_PHDR, 52, 0x07FFF034, 0x07FFF034, table_size, table_size, PF_R, 4},
        headers,
        text,
        rodata,
        data,
        {elfrun::PT_GNU_STACK, 0, 0, 0, 0, 0, PF_R | PF_W, 0},
    };
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(show(table[i]), show(expected[i])) << "program header " << i;

    // Fixed numbers, independent of align_up and of the section sizes, so a mistake in the
    // calculation above cannot agree with itself.
    EXPECT_EQ(text.offset, 0x1000u);
    EXPECT_EQ(text.vaddr, 0x08000000u);
    EXPECT_GT(code.size, 0u);
    EXPECT_GT(ro.size, 0u);
    EXPECT_GT(zero.size, 0u) << "the zero-filled data is missing";
    for (const auto& ph : table)
        if (ph.type == elfrun::PT_LOAD) {
            // A segment can be mapped by whole pages only if its file offset and address have the
            // same remainder within a page.
            EXPECT_EQ(ph.offset % page, ph.vaddr % page) << show(ph);
        }

    // The loader sees the same table.
    ASSERT_EQ(image().program_headers().size(), table.size());
    for (size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(show(image().program_headers()[i]), show(table[i])) << "program header " << i;
}

TEST(Image, SectionsInOrderAndNothingToResolve)
{
    auto all = sections(image_file());
    static const char* const forbidden[] = {".interp", ".dynamic", ".dynsym", ".dynstr", ".rel",
                                            ".tdata", ".tbss", ".init", ".fini", ".preinit_array",
                                            ".ctors", ".dtors", ".eh_frame", ".note", ".got",
                                            ".plt", ".hash", ".gnu.hash"};
    std::vector<std::string> allocated;
    bool symtab = false;
    for (const auto& s : all) {
        // rfind with position 0 is a starts-with test, so ".rel" also catches ".rela.text" and
        // ".init" catches ".init_array". The type check that follows finds such sections under
        // other names.
        for (const char* prefix : forbidden)
            EXPECT_NE(s.name.rfind(prefix, 0), 0u) << "section " << s.name;
        for (uint32_t type : {SHT_RELA, SHT_REL, SHT_DYNAMIC, SHT_NOTE, SHT_DYNSYM, SHT_INIT_ARRAY,
                              SHT_FINI_ARRAY, SHT_PREINIT_ARRAY})
            EXPECT_NE(s.type, type) << "section " << s.name;
        EXPECT_EQ(s.flags & SHF_TLS, 0u) << "section " << s.name;
        symtab |= s.type == SHT_SYMTAB;
        if (s.flags & SHF_ALLOC)
            allocated.push_back(s.name);
    }
    EXPECT_TRUE(symtab) << "no symbol table";
    // Exact comparison: an extra allocated section, a missing one or a different order fails.
    // Sections without SHF_ALLOC, such as a symbol table, are left out of the list.
    EXPECT_EQ(allocated, (std::vector<std::string>{".text", ".rodata", ".data", ".bss"}));

    EXPECT_EQ(section(".text").addr, text().vaddr);
    EXPECT_EQ(section(".text").offset, text().offset);
    EXPECT_EQ(section(".rodata").addr, rodata().vaddr);
    EXPECT_EQ(section(".rodata").offset, rodata().offset);
    EXPECT_EQ(section(".data").addr, data().vaddr);
    EXPECT_EQ(section(".data").offset, data().offset);
    // The zero-filled data directly after the initialised data, to the end
    // of the segment.
    const Section& bss = section(".bss");
    EXPECT_EQ(bss.type, SHT_NOBITS);
    EXPECT_EQ(bss.addr, data().vaddr + data().filesz);
    EXPECT_EQ(bss.addr + bss.size, data().vaddr + data().memsz);
}

TEST(Image, EntryIsStartAndFirstByteOfCode)
{
    const elfrun::Symbol* start = image().find("_start");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->value, image().header().entry);
    EXPECT_EQ(start->value, text().vaddr);
    EXPECT_EQ(start->type, 2) << "not a function";
    for (const auto& s : image().symbols())
        if (s.type == 2) {
            // With the entry at the segment's first byte, a function below it would lie outside
            // the code.
            EXPECT_GE(s.value, start->value) << s.name << " lies before _start";
        }
}

TEST(Image, EveryRoutineAndObjectHasItsSymbol)
{
    static const char* const routines[] = {
        "_start",  "putchar", "puts",   "fputs",   "printf",   "vsnprintf", "sprintf",
        "vsprintf", "fprintf", "getchar", "getc",   "gets_s",   "getSS",     "memset",
        "memcpy",  "memcmp",  "strlen", "strcpy",  "strcat",   "strcmp",    "strcasecmp",
        "strtok",  "fopen",   "fclose", "feof",    "ferror",   "clearerr",  "perror",
        "fputc",   "gets"};
    for (const char* name : routines) {
        const elfrun::Symbol* s = image().find(name);
        if (!s) {
            // Records the failure and goes on, so one run reports every missing name. The continue
            // also keeps the null pointer from being used below.
            ADD_FAILURE() << "no symbol " << name;
            continue;
        }
        EXPECT_EQ(s->type, 2) << name << " is not a function";
        EXPECT_EQ(s->bind, 1) << name << " is not global";
        EXPECT_GT(s->size, 0u) << name;
        // value + size is one past the last byte, so it may equal the end of the segment.
        EXPECT_TRUE(s->value >= text().vaddr && s->value + s->size <= text().vaddr + text().memsz)
            << name << " outside the code";
    }

    struct Object {
        const char* name;
        uint32_t size;
        uint32_t from, to;  // where it must lie
    };
    // The data segment is split at filesz: stdin must lie in the part backed by the file because
    // it has an initial value, _internal_stdin in the zero-filled part after it.
    const Object objects[] = {
        {"_ctype", 128, rodata().vaddr, rodata().vaddr + rodata().memsz},
        {"stdin", 4, data().vaddr, data().vaddr + data().filesz},
        {"_internal_stdin", 16, data().vaddr + data().filesz, data().vaddr + data().memsz},
    };
    for (const auto& o : objects) {
        const elfrun::Symbol* s = image().find(o.name);
        if (!s) {
            ADD_FAILURE() << "no symbol " << o.name;
            continue;
        }
        EXPECT_EQ(s->type, 1) << o.name << " is not an object";
        EXPECT_EQ(s->bind, 1) << o.name << " is not global";
        EXPECT_EQ(s->size, o.size) << o.name;
        EXPECT_TRUE(s->value >= o.from && s->value + s->size <= o.to) << o.name << " misplaced";
    }
}

TEST(Image, InitialDataAsLoaded)
{
    guest::Guest g;
    uint32_t stdin_at = g.machine.address_of("stdin");
    uint32_t record = g.machine.address_of("_internal_stdin");
    EXPECT_EQ(g.machine.read32(stdin_at), record);
    // The file itself holds the address: nothing is fixed up at load time.
    Raw r{image_file()};
    // Turns an address into a file offset: the distance from the segment's vaddr is added to its
    // offset, so an address 8 bytes into the segment is read 8 bytes past data().offset.
    EXPECT_EQ(r.u32(data().offset + (stdin_at - data().vaddr)), record);

    EXPECT_EQ(g.read(record, 16), std::string(16, '\0'));
    uint32_t zero_size = data().memsz - data().filesz;
    // The whole range from filesz to memsz is checked, since those bytes are absent from the file
    // and must be supplied as zeros when loading.
    EXPECT_EQ(g.read(data().vaddr + data().filesz, zero_size), std::string(zero_size, '\0'));
}

// Capstone over the whole code segment, one linear pass.
class Disassembly {
public:
    Disassembly()
    {
        if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle_) != CS_ERR_OK)
            throw std::runtime_error("capstone unavailable");
        // Must be set before cs_disasm: without it the instructions carry no detail, and the
        // groups, operands and opcode bytes read by the tests below would be missing.
        cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON);
        const auto& b = image_file();
        const auto& seg = text();
        // A count of 0 means no limit. Capstone stops at the first bytes it cannot decode, so the
        // array may cover just the front of the segment; decoded() shows how far it got.
        count_ = cs_disasm(handle_, b.data() + seg.offset, seg.filesz, seg.vaddr, 0, &insns_);
    }
    ~Disassembly()
    {
        if (insns_)
            cs_free(insns_, count_);
        cs_close(&handle_);
    }
    // The object owns the handle and the instruction array; a copy would release both a second
    // time.
    Disassembly(const Disassembly&) = delete;
    Disassembly& operator=(const Disassembly&) = delete;

    csh handle() const { return handle_; }
    const cs_insn* begin() const { return insns_; }
    const cs_insn* end() const { return insns_ + count_; }
    // Sums the instruction lengths. The pass has no gaps, so the sum equals the segment's filesz
    // exactly when decoding reached the end.
    uint32_t decoded() const
    {
        uint32_t n = 0;
        for (const cs_insn& i : *this)
            n += i.size;
        return n;
    }

private:
    csh handle_ = 0;
    cs_insn* insns_ = nullptr;
    size_t count_ = 0;
};

// Gives the location and text of an instruction for failure messages. The width of 10 includes the
// 0x, so addresses print as 0x08000000; the parentheses are dropped when describe() returns an
// empty name.
std::string at(const cs_insn& insn)
{
    char address[16];
    std::snprintf(address, sizeof address, "%#010llx", static_cast<unsigned long long>(insn.address));
    std::string name = image().describe(static_cast<uint32_t>(insn.address));
    return std::string(address) + (name.empty() ? "" : " (" + name + ")") + ": " + insn.mnemonic +
           " " + insn.op_str;
}

// True if the instruction belongs to at least one of the groups. It reads insn.detail, so the
// instruction must come from a handle with details switched on, as in Disassembly.
bool in_group(const cs_insn& insn, std::initializer_list<int> groups)
{
    for (uint8_t i = 0; i < insn.detail->groups_count; ++i)
        for (int g : groups)
            if (insn.detail->groups[i] == g)
                return true;
    return false;
}

bool uses_fpu_or_vector_register(csh handle, const cs_insn& insn)
{
    cs_regs read, written;
    uint8_t nread = 0, nwritten = 0;
    // Reports implicit registers as well as written operands, so an instruction that touches the
    // x87 stack without naming it is found too. If the lookup fails, the answer is false and the
    // caller's group and opcode checks decide.
    if (cs_regs_access(handle, &insn, read, &nread, written, &nwritten) != CS_ERR_OK)
        return false;
    auto bad = [&](uint16_t reg) {
        std::string name = cs_reg_name(handle, reg);
        // Matched at the start of the name, so "mm" does not cover "xmm0" and each family needs
        // its own entry. "fp" leaves the segment register fs alone.
        for (const char* prefix : {"st", "mm", "xmm", "ymm", "zmm", "fp"})
            if (name.rfind(prefix, 0) == 0)
                return true;
        return false;
    };
    return std::any_of(read, read + nread, bad) || std::any_of(written, written + nwritten, bad);
}

TEST(Image, CodeHasNoFloatingPointOrVectorInstruction)
{
    Disassembly code;
    // An ASSERT, because after an early stop the loop would pass without having looked at the rest
    // of the code.
    ASSERT_EQ(code.decoded(), text().filesz) << "undecodable bytes in the code";

    std::set<uint64_t> starts;
    for (const cs_insn& insn : code) {
        starts.insert(insn.address);
        std::string where = at(insn);
        EXPECT_FALSE(in_group(insn, {X86_GRP_FPU, X86_GRP_MMX, X86_GRP_3DNOW, X86_GRP_SSE1,
                                     X86_GRP_SSE2, X86_GRP_SSE3, X86_GRP_SSSE3, X86_GRP_SSE41,
                                     X86_GRP_SSE42, X86_GRP_SSE4A, X86_GRP_AVX, X86_GRP_AVX2,
                                     X86_GRP_AVX512, X86_GRP_F16C, X86_GRP_FMA, X86_GRP_FMA4}))
            << where;
        EXPECT_FALSE(uses_fpu_or_vector_register(code.handle(), insn)) << where;
        uint8_t opcode = insn.detail->x86.opcode[0];
        // The bytes D8 to DF open the x87 instructions, so this catches them even where Capstone's
        // groups or register lists do not.
        EXPECT_FALSE(opcode >= 0xD8 && opcode <= 0xDF) << "x87 escape: " << where;
    }
    // The pass kept step with the routines: each begins on an instruction.
    for (const auto& s : image().symbols())
        if (s.type == 2) {
            // A linear pass can fall out of step and still decode every byte. If an instruction
            // ran from 0x08000010 to 0x08000014 and a routine began at 0x08000012, that address
            // would be absent from the set.
            EXPECT_TRUE(starts.count(s.value)) << s.name << " starts inside an instruction";
        }
}

TEST(Image, FormatterCallsOnlyStrlen)
{
    const elfrun::Symbol* f = image().find("vsnprintf");
    // Hides the C library's strlen within this test; here it is the symbol in the image.
    const elfrun::Symbol* strlen = image().find("strlen");
    ASSERT_TRUE(f && strlen);
    Disassembly code;
    int calls = 0;
    for (const cs_insn& insn : code) {
        if (insn.address < f->value || insn.address >= f->value + f->size)
            continue;
        const cs_x86& x86 = insn.detail->x86;
        std::string where = at(insn);
        // Capstone gives the operand of a relative call or jump as the absolute target, so it can
        // be compared with symbol addresses directly. A register or memory operand leaves target
        // at 0.
        bool direct = x86.op_count == 1 && x86.operands[0].type == X86_OP_IMM;
        uint64_t target = direct ? static_cast<uint64_t>(x86.operands[0].imm) : 0;
        if (in_group(insn, {X86_GRP_CALL})) {
            ++calls;
            // An indirect call fails too, since its destination cannot be read from the
            // instruction; so does a call from the formatter to itself.
            EXPECT_TRUE(direct && target == strlen->value) << where;
        } else if (in_group(insn, {X86_GRP_JUMP}) && direct) {
            bool inside = target >= f->value && target < f->value + f->size;
            EXPECT_TRUE(inside || target == strlen->value) << "jumps out: " << where;
        }
    }
    // Guards against an empty result: if the range matched no instruction, the checks in the loop
    // would pass without testing anything. Tail jumps to strlen are not counted.
    EXPECT_GT(calls, 0) << "strlen is never called";
}

}  // namespace
