// A static i386 ELF executable as the loader sees it: header, program
// headers and symbols, checked before anything is mapped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

struct Symbol {
    std::string name;
    uint32_t value, size;
    uint8_t type;  // STT_*
    uint8_t bind;  // STB_*
};

inline constexpr uint32_t PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3, PT_PHDR = 6,
                          PT_TLS = 7, PT_GNU_STACK = 0x6474e551;
inline constexpr uint32_t PF_X = 1, PF_W = 2, PF_R = 4;

class Image {
public:
    // Reads and checks an executable; throws LoadError.
    static Image load(const std::filesystem::path& path);
    static Image parse(std::vector<uint8_t> bytes, std::string name);

    const std::string& name() const { return name_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    const ElfHeader& header() const { return header_; }
    const std::vector<ProgramHeader>& program_headers() const { return phdrs_; }
    std::vector<ProgramHeader> loadable() const;
    const std::vector<Symbol>& symbols() const { return symbols_; }

    const Symbol* find(std::string_view name) const;
    // The function or object that holds address, as "name+0x12"; empty if none.
    std::string describe(uint32_t address) const;

private:
    std::string name_;
    std::vector<uint8_t> bytes_;
    ElfHeader header_{};
    std::vector<ProgramHeader> phdrs_;
    std::vector<Symbol> symbols_;  // sorted by address
};

}  // namespace elfrun
