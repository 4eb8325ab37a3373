/*
 * Builds the text for a fault and unwraps a call's result. The summary line joins the fault's
 * words and EIP with the routine and source line where they are known; the registers follow, then
 * the instruction if the fault carries code bytes. The result accessor throws this same text for a
 * fault, so its callers handle only a value.
 */
#include "report.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <stdexcept>

#include "decoder.h"
#include "helpers.h"

namespace elfrun {

std::string register_dump(const Registers& r)
{
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "  eax=%08x ebx=%08x ecx=%08x edx=%08x\n"
                  "  esi=%08x edi=%08x ebp=%08x esp=%08x\n"
                  "  eip=%08x eflags=%08x cs=%04x ss=%04x ds=%04x es=%04x fs=%04x gs=%04x",
                  r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp, r.esp, r.eip, r.eflags, r.cs,
                  r.ss, r.ds, r.es, r.fs, r.gs);
    return buf;
}

std::string shown_path(const std::string& file)
{
    namespace fs = std::filesystem;
    fs::path path(file);
    std::error_code error;
    fs::path here = fs::current_path(error);
    if (!path.is_absolute() || error)
        return file;
    // Purely textual, so the file need not exist. From /w/p, /w/p/src/a.c becomes src/a.c, while
    // /w/q/b.c becomes ../q/b.c, starts with ".." and is shown as recorded.
    fs::path relative = path.lexically_normal().lexically_relative(here);
    if (relative.empty() || *relative.begin() == "..")
        return file;
    return relative.string();
}

std::string report(const Fault& f, const Image& image, const SourceLines* lines)
{
    std::string where = image.describe(f.regs.eip);
    if (auto line = lines ? lines->at(f.regs.eip) : std::nullopt) {
        SourceLine shown{shown_path(line->file), line->line};
        where += (where.empty() ? "" : ", ") + to_string(shown);
    }
    std::string text = f.what + ", eip " + hex(f.regs.eip) + (where.empty() ? "" : " (" + where + ")") + "\n" +
                       register_dump(f.regs);
    // The dump ends without a newline, so this line brings its own.
    if (!f.code.empty())
        text += "\n  code: " + disassemble(f.code, f.regs.eip);
    return text;
}

uint32_t returned_value(const CallResult& result, const Image& image)
{
    if (const Fault* f = fault_of(result))
        throw std::runtime_error(report(*f, image));
    if (const Returned* r = returned_of(result))
        return r->value;
    throw std::runtime_error("killed by the debugger");
}

}  // namespace elfrun
