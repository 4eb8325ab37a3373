#include "image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace elfrun {

namespace {

constexpr uint32_t page = 0x1000;
constexpr uint16_t ET_EXEC = 2, ET_DYN = 3, EM_386 = 3;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint8_t STT_OBJECT = 1, STT_FUNC = 2;

[[noreturn]] void refuse(const std::string& name, const std::string& why)
{
    throw LoadError(LoadError::Reason::refused, name + ": " + why);
}

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// Little-endian field reads; the caller has checked the range.
struct Reader {
    const std::vector<uint8_t>& bytes;
    uint16_t u16(size_t at) const { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); }
    uint32_t u32(size_t at) const
    {
        return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
               static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
    }
    bool holds(uint64_t offset, uint64_t size) const { return offset + size <= bytes.size(); }
};

}  // namespace

Image Image::load(const std::filesystem::path& path)
{
    // Only regular files, and none larger than a 32-bit address space.
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        refuse(path.string(), std::filesystem::is_directory(status) ? "is a directory"
                                                                     : "not a regular file");
    if (std::filesystem::is_regular_file(status) &&
        std::filesystem::file_size(path, ec) > 0xFFFFFFFFull)
        refuse(path.string(), "too large for a 32-bit executable");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw LoadError(LoadError::Reason::missing,
                        path.string() + ": cannot open: " + std::strerror(errno));
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw LoadError(LoadError::Reason::missing, path.string() + ": cannot read");
    return parse(std::move(bytes), path.string());
}

Image Image::parse(std::vector<uint8_t> bytes, std::string name)
{
    Image image;
    image.name_ = std::move(name);
    image.bytes_ = std::move(bytes);
    const auto& b = image.bytes_;
    const std::string& n = image.name_;
    Reader r{b};

    if (b.size() < 4 || std::memcmp(b.data(), "\177ELF", 4) != 0)
        refuse(n, "not an ELF file");
    if (b.size() < 52)
        refuse(n, "truncated ELF header");
    if (b[4] != 1)
        refuse(n, "not a 32-bit ELF file");
    if (b[5] != 1)
        refuse(n, "not a little-endian ELF file");
    if (b[6] != 1)
        refuse(n, "unknown ELF version " + std::to_string(b[6]));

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
        refuse(n, "not a static executable (position-independent or shared object)");
    if (h.type != ET_EXEC)
        refuse(n, "not an executable (ELF type " + std::to_string(h.type) + ")");
    if (h.version != 1)
        refuse(n, "unknown ELF version " + std::to_string(h.version));
    if (h.phnum == 0)
        refuse(n, "no program headers");
    if (h.phentsize != 32)
        refuse(n, "program header entries of " + std::to_string(h.phentsize) + " bytes, not 32");
    if (!r.holds(h.phoff, uint64_t{h.phnum} * 32))
        refuse(n, "program header table lies outside the file");

    for (uint32_t i = 0; i < h.phnum; ++i) {
        size_t at = h.phoff + 32 * i;
        ProgramHeader ph{r.u32(at), r.u32(at + 4), r.u32(at + 8), r.u32(at + 12),
                         r.u32(at + 16), r.u32(at + 20), r.u32(at + 24), r.u32(at + 28)};
        image.phdrs_.push_back(ph);
        std::string which = "program header " + std::to_string(i);
        if (ph.type == PT_INTERP)
            refuse(n, "dynamically linked (has an interpreter)");
        if (ph.type == PT_DYNAMIC)
            refuse(n, "dynamically linked (has a dynamic section)");
        if (ph.type == PT_TLS)
            refuse(n, "uses thread-local storage");
        if (ph.type != PT_LOAD)
            continue;
        if (!r.holds(ph.offset, ph.filesz))
            refuse(n, which + ": file contents lie outside the file");
        if (ph.filesz > ph.memsz)
            refuse(n, which + ": file size exceeds memory size");
        if (uint64_t{ph.vaddr} + ph.memsz > 0x100000000ull)
            refuse(n, which + ": segment runs past the end of the address space");
        if (ph.align > 1 && (ph.align & (ph.align - 1)))
            refuse(n, which + ": alignment is not a power of two");
        if ((ph.vaddr - ph.offset) % page)
            refuse(n, which + ": address and file offset differ modulo 4 KiB");
    }

    auto loads = image.loadable();
    if (loads.empty())
        refuse(n, "no loadable segment");
    std::sort(loads.begin(), loads.end(),
              [](const ProgramHeader& a, const ProgramHeader& b) { return a.vaddr < b.vaddr; });
    for (size_t i = 1; i < loads.size(); ++i)
        if (uint64_t{loads[i - 1].vaddr} + loads[i - 1].memsz > loads[i].vaddr)
            refuse(n, "segments at " + hex(loads[i - 1].vaddr) + " and " + hex(loads[i].vaddr) +
                          " overlap");
    bool entry_ok = std::any_of(loads.begin(), loads.end(), [&](const ProgramHeader& ph) {
        return (ph.flags & PF_X) && h.entry >= ph.vaddr && h.entry - ph.vaddr < ph.memsz;
    });
    if (!entry_ok)
        refuse(n, "entry point " + hex(h.entry) + " is not in an executable segment");

    // Symbols are a help for reports and tests; a file without a readable
    // symbol table still loads.
    if (h.shnum && h.shentsize == 40 && r.holds(h.shoff, uint64_t{h.shnum} * 40)) {
        for (uint32_t i = 0; i < h.shnum; ++i) {
            size_t at = h.shoff + 40 * i;
            if (r.u32(at + 4) != SHT_SYMTAB)
                continue;
            uint32_t off = r.u32(at + 16), size = r.u32(at + 20), link = r.u32(at + 24);
            if (link >= h.shnum || !r.holds(off, size))
                continue;
            size_t str_at = h.shoff + 40 * link;
            uint32_t str_off = r.u32(str_at + 16), str_size = r.u32(str_at + 20);
            if (!r.holds(str_off, str_size))
                continue;
            for (uint32_t s = 0; s + 16 <= size; s += 16) {
                uint32_t name_off = r.u32(off + s);
                uint8_t info = b[off + s + 12];
                uint8_t type = info & 0xF;
                if ((type != STT_FUNC && type != STT_OBJECT) || name_off >= str_size)
                    continue;
                const char* start = reinterpret_cast<const char*>(b.data()) + str_off + name_off;
                std::string sym(start, strnlen(start, str_size - name_off));
                image.symbols_.push_back({sym, r.u32(off + s + 4), r.u32(off + s + 8), type,
                                          static_cast<uint8_t>(info >> 4)});
            }
        }
        std::sort(image.symbols_.begin(), image.symbols_.end(),
                  [](const Symbol& a, const Symbol& b) { return a.value < b.value; });
    }
    return image;
}

std::vector<ProgramHeader> Image::loadable() const
{
    std::vector<ProgramHeader> out;
    std::copy_if(phdrs_.begin(), phdrs_.end(), std::back_inserter(out),
                 [](const ProgramHeader& ph) { return ph.type == PT_LOAD; });
    return out;
}

const Symbol* Image::find(std::string_view name) const
{
    auto it = std::find_if(symbols_.begin(), symbols_.end(),
                           [&](const Symbol& s) { return s.name == name; });
    return it == symbols_.end() ? nullptr : &*it;
}

std::string Image::describe(uint32_t address) const
{
    const Symbol* best = nullptr;
    for (const auto& s : symbols_) {
        if (s.value > address)
            break;
        if (s.size == 0 || address - s.value < s.size)
            best = &s;
    }
    if (!best || (best->size == 0 && address - best->value >= 0x10000))
        return {};
    uint32_t offset = address - best->value;
    if (offset == 0)
        return best->name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "+0x%x", offset);
    return best->name + buf;
}

}  // namespace elfrun
