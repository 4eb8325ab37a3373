/*
 * Maps an address in an image to its source file and line through libdw. The constructor opens the
 * file and starts a DWARF session that lives as long as the object and moves with it. A lookup
 * walks the compilation units until one covers the address, then asks that unit's line table. A
 * file without DWARF leaves the session null, and lookups then answer nothing.
 */
#include "source_lines.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace elfrun {

// The descriptor libdw reads the file through, and the session over it,
// which ends first.
struct SourceLines::Impl {
    int fd;
    Dwarf* dwarf;
    // dwarf_begin returns null for a file it cannot use; the object is still built, and holds the
    // descriptor until it is destroyed.
    explicit Impl(int fd) : fd(fd), dwarf(dwarf_begin(fd, DWARF_C_READ)) {}
    ~Impl()
    {
        if (dwarf)
            dwarf_end(dwarf);
        ::close(fd);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
};

std::string to_string(const SourceLine& where)
{
    return where.file + ":" + std::to_string(where.line);
}

SourceLines::SourceLines(const std::filesystem::path& image)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), image.string() + ": cannot open");
    try {
        // If the allocation fails, no Impl exists to close the descriptor, so the handler does it.
        impl_ = std::make_unique<Impl>(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

// Defaulted here, where Impl is complete; unique_ptr cannot delete an incomplete type.
SourceLines::~SourceLines() = default;
SourceLines::SourceLines(SourceLines&&) noexcept = default;
SourceLines& SourceLines::operator=(SourceLines&&) noexcept = default;

bool SourceLines::any() const
{
    // The pointer is null once the object has been moved from.
    return impl_ && impl_->dwarf;
}

std::optional<SourceLine> SourceLines::at(uint32_t address) const
{
    if (!any())
        return std::nullopt;
    Dwarf* dwarf = impl_->dwarf;
    // Every unit in turn: the address ranges of .debug_aranges are not
    // written by every compiler.
    Dwarf_CU* cu = nullptr;
    Dwarf_Half version;
    uint8_t unit_type;
    Dwarf_Die unit, sub;
    // A null cu starts the walk, and each call replaces it with the unit found. Both the end of
    // the units and an error end the loop.
    while (dwarf_get_units(dwarf, cu, &cu, &version, &unit_type, &unit, &sub) == 0) {
        if (dwarf_tag(&unit) != DW_TAG_compile_unit || dwarf_haspc(&unit, address) != 1)
            continue;
        Dwarf_Line* line = dwarf_getsrc_die(&unit, address);
        int number = 0;
        const char* file = line ? dwarf_linesrc(line, nullptr, nullptr) : nullptr;
        // The first unit that covers the address settles the answer; later ones are not tried.
        if (!file || dwarf_lineno(line, &number) != 0)
            return std::nullopt;
        return SourceLine{file, number};
    }
    return std::nullopt;
}

}  // namespace elfrun
