/*
 * Loads a 32-bit i386 ELF executable, refusing by exception what it does not support, and answers
 * questions about its segments and symbols. load() and parse() each wrap their input in a Source
 * and hand it to read(), which checks the headers, works out the page mappings, merges the
 * segments' file ranges into pieces, then gathers symbols and startup sections. For a file the
 * pieces start empty and the image keeps the Source, so contents() and read_contents() may still
 * throw a LoadError long after loading. For bytes in memory the pieces are filled at once and the
 * Source is dropped.
 */
#include "image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "escape.h"
#include "helpers.h"

namespace elfrun {

namespace {

constexpr uint16_t ET_EXEC = 2, ET_DYN = 3, EM_386 = 3;
constexpr uint32_t SHT_SYMTAB = 2, SHT_NOBITS = 8;
constexpr uint8_t STT_OBJECT = 1, STT_FUNC = 2;

// For input that could be read but is not acceptable; failures to open or read throw with the
// reason "missing" instead.
[[noreturn]] void refuse(const std::string& name, const std::string& why)
{
    throw LoadError(LoadError::Reason::refused, name + ": " + why);
}

// The next step for a program built for Linux and its C library, which a
// newcomer meets first: built as the host builds programs, it is 64-bit,
// position-independent or dynamically linked; linked statically, it has
// the C library's thread-local storage.
constexpr const char* linux_program =
    "; if it was built for Linux and its C library, build it against elfsys instead: "
    "cc $(pkg-config --cflags elfsys) -c prog.c && ld.lld -o prog prog.o $(pkg-config --libs elfsys)";

// Little-endian field reads from bytes read out of the file; the caller has
// checked the range.
struct Reader {
    // A view, not a copy: the vector it is made from has to outlive the Reader.
    std::span<const uint8_t> bytes;
    uint16_t u16(size_t at) const { return le16(bytes.subspan(at)); }
    uint32_t u32(size_t at) const { return le32(bytes.subspan(at)); }
};

// The most of a string table that is kept while symbols are read.
constexpr uint32_t max_strings = 16 << 20;

}  // namespace

// Where an image's bytes come from: a file read piece by piece, or bytes
// already in memory.
class Image::Source {
public:
    explicit Source(std::string name) : name_(std::move(name)) {}
    virtual ~Source() = default;
    virtual uint64_t size() const = 0;
    bool holds(uint64_t offset, uint64_t size) const
    {
        // Compares by subtraction, since offset + size could wrap. In a file of 100 bytes, offset
        // 90 with size 20 fails because 20 > 100 - 90, while offset 100 with size 0 passes.
        return offset <= this->size() && size <= this->size() - offset;
    }
    // Bytes the caller has checked the file holds.
    std::vector<uint8_t> bytes(uint64_t offset, uint64_t size) const
    {
        // Sizes often come straight from header fields, so the caller's holds() check also keeps
        // this allocation no larger than the file.
        std::vector<uint8_t> out(size);
        fill(offset, out);
        return out;
    }
    void read(uint64_t offset, std::span<uint8_t> out) const { fill(offset, out); }

protected:
    // Has to fill all of out or throw, because callers get no count of the bytes that arrived.
    virtual void fill(uint64_t offset, std::span<uint8_t> out) const = 0;
    std::string name_;
};

namespace {

// Borrows the caller's bytes. That is enough for parse(), because read() copies whatever the image
// keeps before this source goes away.
class MemorySource final : public Image::Source {
public:
    MemorySource(std::span<const uint8_t> bytes, std::string name)
        : Source(std::move(name)), bytes_(bytes) {}
    uint64_t size() const override { return bytes_.size(); }

private:
    void fill(uint64_t offset, std::span<uint8_t> out) const override
    {
        std::copy_n(bytes_.begin() + static_cast<ptrdiff_t>(offset), out.size(), out.begin());
    }
    std::span<const uint8_t> bytes_;
};

// Owns the descriptor, so the file stays open as long as something shares this source. The size is
// the one found at load time, and range checks go by it even if the file changes later.
class FileSource final : public Image::Source {
public:
    FileSource(UniqueFd file, uint64_t size, std::string name)
        : Source(std::move(name)), file_(std::move(file)), size_(size) {}
    uint64_t size() const override { return size_; }

private:
    void fill(uint64_t offset, std::span<uint8_t> out) const override
    {
        size_t done = 0;
        while (done < out.size()) {
            // One call may return fewer bytes than asked, hence the loop. The explicit offset
            // means that no shared file position is moved.
            ssize_t n = ::pread(file_.get(), out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw LoadError(LoadError::Reason::missing,
                                name_ + ": cannot read: " + std::strerror(errno));
            // The range fitted the size found at load time, so an end of file here means the file
            // has become shorter. Without this test the loop would not end.
            if (n == 0)
                refuse(name_, "file shrank while it was read");
            done += static_cast<size_t>(n);
        }
    }
    UniqueFd file_;
    uint64_t size_;
};

// The pages of segments that do not overlap, each page with the rights of
// all segments on it: a sweep over the segments' page boundaries.
std::vector<Mapping> page_mappings(const std::vector<ProgramHeader>& loads)
{
    // One end of a segment's page range: delta is +1 where it begins and -1 where it ends. The
    // address has 64 bits because a segment may end at 0x100000000.
    struct Edge {
        uint64_t at;
        uint32_t flags;
        int delta;
    };
    std::vector<Edge> edges;
    edges.reserve(2 * loads.size());
    for (const auto& ph : loads) {
        // The start is rounded down and the end up: vaddr 0x08049300 with memsz 0x100 covers
        // 0x08049000 to 0x0804a000.
        uint64_t start = ph.vaddr & ~uint64_t{page - 1};
        uint64_t end = (uint64_t{ph.vaddr} + ph.memsz + page - 1) & ~uint64_t{page - 1};
        edges.push_back({start, ph.flags & (PF_R | PF_W | PF_X), +1});
        edges.push_back({end, ph.flags & (PF_R | PF_W | PF_X), -1});
    }
    // Edges at the same address may come in any order, as the sweep applies all of them before it
    // looks at the counts.
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.at < b.at; });

    std::vector<Mapping> out;
    int covering = 0;
    int with[3] = {};  // segments covering the current page with PF_X, PF_W, PF_R
    for (size_t i = 0; i < edges.size();) {
        uint64_t at = edges[i].at;
        for (; i < edges.size() && edges[i].at == at; ++i) {
            covering += edges[i].delta;
            // Rights are counted rather than flagged, so that one stays in force until the last
            // segment granting it has ended.
            for (int bit = 0; bit < 3; ++bit)
                if (edges[i].flags & (1u << bit))
                    with[bit] += edges[i].delta;
        }
        // With no segment covering them, the pages up to the next edge stay unmapped. After the
        // last edge there is no next one to read.
        if (!covering || i == edges.size())
            continue;
        uint32_t flags = 0;
        for (int bit = 0; bit < 3; ++bit)
            if (with[bit])
                flags |= 1u << bit;
        uint64_t next = edges[i].at;
        // Adjoining stretches with equal rights become one mapping. An R+X segment on 0x08048000
        // to 0x0804a000 and an R+W one on 0x08049000 to 0x0804a000 make two: the first page R+X,
        // the second R+W+X.
        if (!out.empty() && out.back().end == at && out.back().flags == flags)
            out.back().end = next;
        else
            out.push_back({static_cast<uint32_t>(at), next, flags});
    }
    return out;
}

std::string too_large(uint64_t size)
{
    return "file of " + std::to_string(size) + " bytes is larger than an image may be (" +
           std::to_string(Image::max_file_size >> 20) + " MiB)";
}

}  // namespace

Image Image::load(const std::filesystem::path& path)
{
    // Opening does not wait, even on a FIFO; only a regular file is read.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0)
        throw LoadError(LoadError::Reason::missing,
                        path.string() + ": cannot open: " + std::strerror(errno));
    // Asks the descriptor, not the path, so that type and size belong to the very file that will
    // be read.
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        throw LoadError(LoadError::Reason::missing,
                        path.string() + ": cannot read: " + std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        refuse(path.string(), "is a directory");
    if (!S_ISREG(st.st_mode))
        refuse(path.string(), "not a regular file");
    auto size = static_cast<uint64_t>(st.st_size);
    if (size > max_file_size)
        refuse(path.string(), too_large(size));
    // The segments' contents stay in the file until the machine reads them.
    return read(std::make_shared<FileSource>(std::move(file), size, path.string()), false, path.string());
}

Image Image::parse(std::span<const uint8_t> bytes, std::string name)
{
    if (bytes.size() > max_file_size)
        refuse(name, too_large(bytes.size()));
    // With keep set, the pieces get copies of their bytes, so the caller's buffer need not outlive
    // this call.
    return read(std::make_shared<MemorySource>(bytes, name), true, name);
}

// Later steps lean on earlier checks: the ranges tested for each program header are read further
// down without another test. A refusal throws, so no half-built image gets out.
Image Image::read(std::shared_ptr<const Source> source, bool keep, std::string name)
{
    const Source& file = *source;
    Image image;
    image.name_ = std::move(name);
    image.file_size_ = file.size();
    const std::string& n = image.name_;

    // 52 bytes is the size of a 32-bit ELF header. A shorter file yields what it has, and is then
    // reported as not ELF if the magic is missing, as truncated otherwise.
    auto ident = file.bytes(0, std::min<uint64_t>(file.size(), 52));
    const auto& b = ident;
    Reader r{ident};

    if (b.size() < 4 || std::memcmp(b.data(), "\177ELF", 4) != 0)
        refuse(n, "not an ELF file");
    if (b.size() < 52)
        refuse(n, "truncated ELF header");
    if (b[4] == 2)
        refuse(n, std::string("not a 32-bit ELF file (it is 64-bit)") + linux_program);
    if (b[4] != 1)
        refuse(n, "not a 32-bit ELF file");
    if (b[5] != 1)
        refuse(n, "not a little-endian ELF file");
    if (b[6] != 1)
        refuse(n, "unknown ELF version " + std::to_string(b[6]));

    // These offsets hold for the 32-bit layout and little-endian fields, so the class and
    // byte-order checks have to come first.
    ElfHeader& h = image.header_;
    std::memcpy(h.ident, b.data(), 16);
    h.type = r.u16(16);
    h.machine = r.u16(18);
    h.version = r.u32(20);
    h.entry = r.u32(24);
    h.phoff = r.u32(28);
    h.shoff = r.u32(32);
    h.flags = r.u32(36);
    h.ehsize = r.u16(40);
    h.phentsize = r.u16(42);
    h.phnum = r.u16(44);
    h.shentsize = r.u16(46);
    h.shnum = r.u16(48);
    h.shstrndx = r.u16(50);

    if (h.machine != EM_386)
        refuse(n, "not an i386 executable (machine " + std::to_string(h.machine) + ")");
    if (h.type == ET_DYN)
        refuse(n, std::string("not a static executable (position-independent or shared object)") +
                      linux_program);
    if (h.type != ET_EXEC)
        refuse(n, "not an executable (ELF type " + std::to_string(h.type) + ")");
    if (h.version != 1)
        refuse(n, "unknown ELF version " + std::to_string(h.version));
    if (h.phnum == 0)
        refuse(n, "no program headers");
    if (h.phnum > max_program_headers)
        refuse(n, std::to_string(h.phnum) + " program headers, more than " +
                      std::to_string(max_program_headers));
    if (h.phentsize != 32)
        refuse(n, "program header entries of " + std::to_string(h.phentsize) + " bytes, not 32");
    if (!file.holds(h.phoff, uint64_t{h.phnum} * 32))
        refuse(n, "program header table lies outside the file");

    auto table = file.bytes(h.phoff, uint64_t{h.phnum} * 32);
    Reader pr{table};
    for (uint32_t i = 0; i < h.phnum; ++i) {
        size_t at = 32 * i;
        // The values are given by position: ProgramHeader has to keep the file's field order, in
        // which the flags follow the two sizes.
        ProgramHeader ph{pr.u32(at), pr.u32(at + 4), pr.u32(at + 8), pr.u32(at + 12),
                         pr.u32(at + 16), pr.u32(at + 20), pr.u32(at + 24), pr.u32(at + 28)};
        // Stored before its type is looked at, so phdrs_ also holds headers that are not loaded;
        // loadable() filters them out.
        image.phdrs_.push_back(ph);
        std::string which = "program header " + std::to_string(i);
        if (ph.type == PT_INTERP)
            refuse(n, std::string("dynamically linked (has an interpreter)") + linux_program);
        if (ph.type == PT_DYNAMIC)
            refuse(n, std::string("dynamically linked (has a dynamic section)") + linux_program);
        if (ph.type == PT_TLS)
            refuse(n, std::string("uses thread-local storage") + linux_program);
        if (ph.type != PT_LOAD)
            continue;
        if (!file.holds(ph.offset, ph.filesz))
            refuse(n, which + ": file contents lie outside the file");
        if (ph.filesz > ph.memsz)
            refuse(n, which + ": file size exceeds memory size");
        // Added in 64 bits, as a 32-bit sum would wrap and pass. Ending exactly at 0x100000000 is
        // allowed.
        if (uint64_t{ph.vaddr} + ph.memsz > 0x100000000ull)
            refuse(n, which + ": segment runs past the end of the address space");
        // 0 and 1 ask for no alignment. A power of two shares no bit with the number below it:
        // 0x1000 & 0xfff is 0, but 0x1800 & 0x17ff is 0x1000.
        if (ph.align > 1 && (ph.align & (ph.align - 1)))
            refuse(n, which + ": alignment is not a power of two");
        // The difference may wrap below zero without harm, since 2^32 is a multiple of the page
        // size. Address 0x0804a123 with offset 0x1123 passes: they differ by 0x08049000.
        if ((ph.vaddr - ph.offset) % page)
            refuse(n, which + ": address and file offset differ modulo 4 KiB");
    }

    auto loads = image.loadable();
    if (loads.empty())
        refuse(n, "no loadable segment");
    // A segment of no memory size occupies nothing, so it overlaps nothing.
    std::erase_if(loads, [](const ProgramHeader& ph) { return ph.memsz == 0; });
    // Once sorted by address, comparing neighbours is enough to find an overlap. Bytes count here,
    // not pages: a segment ending at 0x08049234 and one starting at 0x08049300 are accepted and
    // share a page.
    std::sort(loads.begin(), loads.end(),
              [](const ProgramHeader& a, const ProgramHeader& b) { return a.vaddr < b.vaddr; });
    for (size_t i = 1; i < loads.size(); ++i)
        if (uint64_t{loads[i - 1].vaddr} + loads[i - 1].memsz > loads[i].vaddr)
            refuse(n, "segments at " + hex(loads[i - 1].vaddr) + " and " + hex(loads[i].vaddr) +
                          " overlap");
    bool entry_ok = std::any_of(loads.begin(), loads.end(), [&](const ProgramHeader& ph) {
        // The lower bound is tested first, so that the subtraction cannot wrap.
        return (ph.flags & PF_X) && h.entry >= ph.vaddr && h.entry - ph.vaddr < ph.memsz;
    });
    // The linker leaves the entry point 0 when nothing defines _start.
    if (!entry_ok)
        refuse(n, "entry point " + hex(h.entry) + " is not in an executable segment" +
                      (h.entry ? "" : "; does the program define its entry routine? "
                                      "define int _start(void): it is called in place of main"));
    // Segments of no memory size had to be removed before this: one at 0x08049300 would still
    // round out to a whole page.
    image.mappings_ = page_mappings(loads);
    if (image.mappings_.size() > max_mappings)
        refuse(n, "segments make " + std::to_string(image.mappings_.size()) +
                      " distinct mappings, more than " + std::to_string(max_mappings));

    // The segments' file contents, each byte of the file read once however
    // many segments name it.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // offset, end
    for (const auto& ph : loads)
        if (ph.filesz)
            ranges.emplace_back(ph.offset, uint64_t{ph.offset} + ph.filesz);
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 0; i < ranges.size();) {
        // The binding copies the pair, so extending end leaves ranges untouched.
        auto [offset, end] = ranges[i];
        // Ranges that overlap or touch are joined: 0 to 0x500, 0x400 to 0x900 and 0x1000 to 0x1200
        // become two pieces, 0 to 0x900 and 0x1000 to 0x1200.
        for (++i; i < ranges.size() && ranges[i].first <= end; ++i)
            end = std::max(end, ranges[i].second);
        image.pieces_.push_back(
            {offset, end - offset, keep ? file.bytes(offset, end - offset) : std::vector<uint8_t>{}});
    }
    // Moving the pointer keeps the source itself alive, so the reference file stays valid for the
    // two calls below.
    if (!keep)
        image.file_ = std::move(source);

    image.read_symbols(file);
    image.read_startup_sections(file);
    return image;
}

// Symbols are a help for reports and tests; a file without a readable symbol
// table still loads. Only the first symbol table counts.
void Image::read_symbols(const Source& file)
{
    const ElfHeader& h = header_;
    if (!h.shnum || h.shentsize != 40 || !file.holds(h.shoff, uint64_t{h.shnum} * 40))
        return;
    auto sections = file.bytes(h.shoff, uint64_t{h.shnum} * 40);
    Reader r{sections};
    for (uint32_t i = 0; i < h.shnum; ++i) {
        size_t at = 40 * i;
        if (r.u32(at + 4) != SHT_SYMTAB)
            continue;
        // link is the index of the section holding the symbols' names. Returning on a bad one,
        // rather than continuing, means that no later symbol table is tried.
        uint32_t off = r.u32(at + 16), size = r.u32(at + 20), link = r.u32(at + 24);
        if (link >= h.shnum || !file.holds(off, size))
            return;
        size_t str_at = 40 * link;
        uint32_t str_off = r.u32(str_at + 16), str_size = r.u32(str_at + 20);
        if (!file.holds(str_off, str_size))
            return;
        // Symbols whose names start beyond the part kept are dropped by the name_off test below.
        auto strings = file.bytes(str_off, std::min(str_size, max_strings));
        // The table a chunk at a time, until enough symbols are kept.
        constexpr uint32_t chunk = 4096 * 16;
        for (uint32_t from = 0; from + 16 <= size && symbols_.size() < max_symbols; from += chunk) {
            // Reads at most 64 KiB at a time, however large the table. The mask drops a partial
            // last entry: 40 remaining bytes give 32, which is two entries.
            auto entries = file.bytes(off + uint64_t{from}, std::min(chunk, (size - from) & ~15u));
            Reader e{entries};
            for (size_t s = 0; s + 16 <= entries.size() && symbols_.size() < max_symbols; s += 16) {
                uint32_t name_off = e.u32(s);
                uint8_t info = entries[s + 12];
                // The low four bits hold the type and the high four the binding: 0x12 is a
                // function (2) with binding 1.
                uint8_t type = info & 0xF;
                if ((type != STT_FUNC && type != STT_OBJECT) || name_off >= strings.size())
                    continue;
                const char* start = reinterpret_cast<const char*>(strings.data()) + name_off;
                // The bounded length keeps the scan inside the table even when a name has no
                // terminating zero, and cuts long names at max_name.
                std::string sym(start, strnlen(start, std::min<size_t>(strings.size() - name_off, max_name)));
                symbols_.push_back({sym, e.u32(s + 4), e.u32(s + 8), type, static_cast<uint8_t>(info >> 4)});
            }
        }
        break;
    }
    // describe() stops at the first symbol above its address and so depends on this order.
    std::sort(symbols_.begin(), symbols_.end(),
              [](const Symbol& a, const Symbol& b) { return a.value < b.value; });
}

// Like the symbols, a help: sections whose headers or names cannot be read
// are passed over.
void Image::read_startup_sections(const Source& file)
{
    const ElfHeader& h = header_;
    if (!h.shnum || h.shentsize != 40 || h.shstrndx >= h.shnum ||
        !file.holds(h.shoff, uint64_t{h.shnum} * 40))
        return;
    auto sections = file.bytes(h.shoff, uint64_t{h.shnum} * 40);
    Reader r{sections};
    uint32_t names_off = r.u32(40 * h.shstrndx + 16), names_size = r.u32(40 * h.shstrndx + 20);
    if (!file.holds(names_off, names_size))
        return;
    auto names = file.bytes(names_off, std::min(names_size, max_strings));
    for (uint32_t i = 0; i < h.shnum; ++i) {
        uint32_t name = r.u32(40 * i), type = r.u32(40 * i + 4), size = r.u32(40 * i + 20);
        // A NOBITS section has no bytes in the file, whatever its size field says.
        if (type == SHT_NOBITS || size == 0 || name >= names.size())
            continue;
        const char* start = reinterpret_cast<const char*>(names.data()) + name;
        std::string_view section(start, strnlen(start, names.size() - name));
        // The whole name has to match, so ".init_array.5" is not counted. Two sections of the same
        // name make two entries.
        for (std::string_view startup : {".preinit_array", ".init_array", ".ctors", ".fini_array", ".dtors"})
            if (section == startup)
                startup_.push_back({std::string(section), size});
    }
}

// The first call for a piece reads all of it and keeps it in the image, although the method is
// const; later calls reuse it. The span returned points into that buffer.
std::span<const uint8_t> Image::contents(const ProgramHeader& ph) const
{
    // Segments without file contents were given no range in read(), so looking for their piece
    // could throw.
    if (ph.filesz == 0)
        return {};
    const Piece& p = piece(ph);
    // Pieces are made only from ranges that are not empty, so a differing size means that the
    // bytes have not been read yet.
    if (p.bytes.size() != p.size)
        p.bytes = file_->bytes(p.offset, p.size);
    return std::span(p.bytes).subspan(static_cast<size_t>(ph.offset - p.offset), ph.filesz);
}

// Merging never splits a segment's range, so a single piece holds all of it. A header that added
// no range and lies in no other piece ends in the exception.
const Image::Piece& Image::piece(const ProgramHeader& ph) const
{
    uint64_t end = uint64_t{ph.offset} + ph.filesz;
    for (const auto& p : pieces_)
        if (p.offset <= ph.offset && end <= p.offset + p.size)
            return p;
    throw std::out_of_range(name_ + ": no contents kept for a segment at file offset " + hex(ph.offset));
}

void Image::read_contents(const ProgramHeader& ph, uint64_t at, std::span<uint8_t> out) const
{
    // Testing at first keeps the subtraction from wrapping. With filesz 0x100 and at 0xf0, asking
    // for 0x20 bytes throws, since only 0x10 are left.
    if (at > ph.filesz || out.size() > ph.filesz - at)
        throw std::out_of_range(name_ + ": read past a segment's contents at file offset " + hex(ph.offset));
    const Piece& p = piece(ph);
    // The position within the piece: a segment at file offset 0x1100 in a piece starting at
    // 0x1000, read from at 0x20, gives 0x120.
    const uint64_t from = ph.offset - p.offset + at;
    // Uses the piece if contents() or parse() has filled it. Otherwise the bytes go straight from
    // the file to out and the piece stays empty.
    if (p.bytes.size() == p.size)
        std::copy_n(p.bytes.begin() + static_cast<ptrdiff_t>(from), out.size(), out.begin());
    else
        file_->read(p.offset + from, out);
}

std::vector<ProgramHeader> Image::loadable() const
{
    std::vector<ProgramHeader> out;
    std::copy_if(phdrs_.begin(), phdrs_.end(), std::back_inserter(out),
                 [](const ProgramHeader& ph) { return ph.type == PT_LOAD; });
    return out;
}

// Names are in no order, so this is a linear search. Among symbols of the same name it returns one
// with the lowest address; the pointer leads into symbols_.
const Symbol* Image::find(std::string_view name) const
{
    auto it = std::find_if(symbols_.begin(), symbols_.end(),
                           [&](const Symbol& s) { return s.name == name; });
    return it == symbols_.end() ? nullptr : &*it;
}

std::string Image::describe(uint32_t address) const
{
    const Symbol* best = nullptr;
    // The last match wins, which is the one starting nearest below the address. A symbol with a
    // size has to contain the address; one of size 0 has no known end and is taken for now.
    for (const auto& s : symbols_) {
        if (s.value > address)
            break;
        if (s.size == 0 || address - s.value < s.size)
            best = &s;
    }
    // A symbol of size 0 is trusted for less than 64 KiB beyond its start; farther off, the result
    // is empty, as it is when nothing matches.
    if (!best || (best->size == 0 && address - best->value >= 0x10000))
        return {};
    // For a symbol f at 0x08048100 of size 0x40, address 0x08048110 gives "f+0x10", and 0x08048100
    // itself just "f".
    uint32_t offset = address - best->value;
    if (offset == 0)
        return escaped(best->name);
    char buf[16];
    std::snprintf(buf, sizeof buf, "+0x%x", offset);
    return escaped(best->name) + buf;
}

}  // namespace elfrun
