// A static i386 ELF executable as the loader sees it: header, program
// headers and symbols, checked before anything is mapped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace elfrun {

// An image that cannot be loaded. The message is one line.
class LoadError : public std::runtime_error {
public:
    enum class Reason { missing, refused };
    LoadError(Reason reason, const std::string& message)
        : std::runtime_error(message), reason(reason) {}
    Reason reason;
};

struct ElfHeader {
    uint8_t ident[16];
    uint16_t type, machine;
    uint32_t version, entry, phoff, shoff, flags;
    uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};

struct ProgramHeader {
    uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};

// A section of constructors or destructors that holds any: nothing runs
// them, since an image is entered at its entry routine and left when it
// returns.
struct StartupSection {
    std::string name;  // .preinit_array, .init_array, .ctors, .fini_array or .dtors
    uint32_t size;
};

struct Symbol {
    std::string name;
    uint32_t value, size;
    uint8_t type;  // STT_*
    uint8_t bind;  // STB_*
};

inline constexpr uint32_t PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3, PT_PHDR = 6,
                          PT_TLS = 7, PT_GNU_STACK = 0x6474e551;
inline constexpr uint32_t PF_X = 1, PF_W = 2, PF_R = 4;

// Bounds no sane executable comes near: the program header table, and the
// distinct runs of pages of one set of rights that the segments make.
inline constexpr uint32_t max_program_headers = 256;
inline constexpr uint32_t max_mappings = 256;

// Pages [start, end) that the segments cover, with the rights of every
// segment that touches them (PF_* bits).
struct Mapping {
    uint32_t start;
    uint64_t end;
    uint32_t flags;
};

class Image {
public:
    // No image file may be larger than this: it is refused before anything
    // is read.
    static constexpr uint64_t max_file_size = 256 << 20;
    // At most this many symbols are kept, with names of at most max_name
    // bytes; a larger table still loads, with the rest left out.
    static constexpr uint32_t max_symbols = 1 << 16;
    static constexpr uint32_t max_name = 256;

    // Reads and checks an executable; throws LoadError. Only what the
    // headers name is read: the ELF header, the program headers, the
    // segments' file contents, the section headers, the symbol table and
    // its strings.
    static Image load(const std::filesystem::path& path);
    // The same, from the bytes of a file.
    static Image parse(std::span<const uint8_t> bytes, std::string name);

    const std::string& name() const { return name_; }
    // The file's size, and the file contents of a loadable segment: filesz
    // bytes from its offset (empty for a size of 0). Throws
    // std::out_of_range for a header whose contents the image did not keep.
    uint64_t file_size() const { return file_size_; }
    std::span<const uint8_t> contents(const ProgramHeader& ph) const;
    // Copies out.size() bytes of a loadable segment's file contents, from
    // `at` bytes into them, into out. An image loaded from a file reads
    // them from the file only now, and holds no copy of them (contents()
    // makes one): LoadError if the file no longer holds them.
    void read_contents(const ProgramHeader& ph, uint64_t at, std::span<uint8_t> out) const;
    const ElfHeader& header() const { return header_; }
    const std::vector<ProgramHeader>& program_headers() const { return phdrs_; }
    std::vector<ProgramHeader> loadable() const;
    // The segments' pages, ascending, adjacent runs of equal rights merged.
    // A segment of no memory size covers none.
    const std::vector<Mapping>& mappings() const { return mappings_; }
    const std::vector<Symbol>& symbols() const { return symbols_; }
    // Named by the section headers, in their order; empty when the file has
    // none or they cannot be read.
    const std::vector<StartupSection>& startup_sections() const { return startup_; }

    const Symbol* find(std::string_view name) const;
    // The function or object that holds address, as "name+0x12" with the
    // name's bytes escaped (escape.h); empty if none.
    std::string describe(uint32_t address) const;

private:
public:
    class Source;

private:
    static Image read(std::shared_ptr<const Source> source, bool keep, std::string name);
    void read_symbols(const Source& source);
    void read_startup_sections(const Source& source);

    std::string name_;
    uint64_t file_size_ = 0;
    // The file's bytes that the loadable segments name, as ranges merged
    // where they overlap or touch, by offset: never more than the file.
    // Bytes given in memory are kept; a file's are read when asked for
    // (see read_contents), and kept only once contents() asks.
    struct Piece {
        uint64_t offset, size;
        mutable std::vector<uint8_t> bytes;  // empty until kept
    };
    const Piece& piece(const ProgramHeader& ph) const;
    std::vector<Piece> pieces_;
    std::shared_ptr<const Source> file_;
    ElfHeader header_{};
    std::vector<ProgramHeader> phdrs_;
    std::vector<Mapping> mappings_;
    std::vector<Symbol> symbols_;  // sorted by address
    std::vector<StartupSection> startup_;
};

}  // namespace elfrun
