#include "source_lines.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace elfrun {

namespace {

struct CloseFd {
    int fd;
    explicit CloseFd(int fd) : fd(fd) {}
    ~CloseFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    CloseFd(const CloseFd&) = delete;
    CloseFd& operator=(const CloseFd&) = delete;
};

struct EndDwarf {
    void operator()(Dwarf* dwarf) const { dwarf_end(dwarf); }
};

}  // namespace

// libdw reads the file through the descriptor for as long as the session
// lasts; the session, declared after it, ends first.
struct SourceLines::Impl {
    CloseFd file;
    std::unique_ptr<Dwarf, EndDwarf> dwarf;
    explicit Impl(int fd) : file(fd), dwarf(dwarf_begin(fd, DWARF_C_READ)) {}
};

std::string to_string(const SourceLine& where)
{
    return where.file + ":" + std::to_string(where.line);
}

SourceLines::SourceLines(const std::filesystem::path& image)
{
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), image.string() + ": cannot open");
    impl_ = std::make_unique<Impl>(fd);
}

SourceLines::~SourceLines() = default;
SourceLines::SourceLines(SourceLines&&) noexcept = default;
SourceLines& SourceLines::operator=(SourceLines&&) noexcept = default;

bool SourceLines::any() const
{
    return impl_->dwarf != nullptr;
}

std::optional<SourceLine> SourceLines::at(uint32_t address) const
{
    Dwarf* dwarf = impl_->dwarf.get();
    if (!dwarf)
        return std::nullopt;
    // Every unit in turn: the address ranges of .debug_aranges are not
    // written by every compiler.
    Dwarf_CU* cu = nullptr;
    Dwarf_Half version;
    uint8_t unit_type;
    Dwarf_Die unit, sub;
    while (dwarf_get_units(dwarf, cu, &cu, &version, &unit_type, &unit, &sub) == 0) {
        if (dwarf_tag(&unit) != DW_TAG_compile_unit || dwarf_haspc(&unit, address) != 1)
            continue;
        Dwarf_Line* line = dwarf_getsrc_die(&unit, address);
        int number = 0;
        const char* file = line ? dwarf_linesrc(line, nullptr, nullptr) : nullptr;
        if (!file || dwarf_lineno(line, &number) != 0)
            return std::nullopt;
        return SourceLine{file, number};
    }
    return std::nullopt;
}

}  // namespace elfrun
