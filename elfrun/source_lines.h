// The source file and line of an address in an image, from the line
// information that a build with -g puts in the image's debug sections (read
// with elfutils' libdw). An image without it answers nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace elfrun {

struct SourceLine {
    std::string file;  // as the compiler recorded it: absolute as a rule
    int line;
};

// "file:line", as addr2line and gdb write it.
std::string to_string(const SourceLine& where);

class SourceLines {
public:
    // Reads the image file's line information; a file that is not ELF or
    // has no DWARF has none. Throws std::system_error when the file cannot
    // be opened.
    explicit SourceLines(const std::filesystem::path& image);
    ~SourceLines();
    SourceLines(SourceLines&&) noexcept;
    SourceLines& operator=(SourceLines&&) noexcept;

    // Whether the image carries debug information at all.
    bool any() const;
    // The line whose code holds address: the one in the unit that covers
    // it, at or before it. Nothing for an address no unit covers.
    std::optional<SourceLine> at(uint32_t address) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace elfrun
