/*
 * Turns one answered kernel call into a line of text, its form chosen by the call's number.
 * Arguments are written first; then, for calls that can fail, a shared tail closes the parenthesis
 * and gives the result or the cause of failure. A number outside the known calls falls back to raw
 * registers in hex. One table of names serves lookups both ways, so a name given for a call is
 * also accepted in a list of calls.
 */
#include "trace.h"

#include <cstdio>
#include <cstring>

#include "escape.h"
#include "helpers.h"

namespace elfrun {

namespace {

constexpr uint32_t failed = 0xFFFFFFFF;  // what write, close and read answer when they cannot

// A key as a C character constant, after its value, where it is one that
// prints or has an escape of its own: " 's'", " '\n'". Empty otherwise.
std::string key_char(uint32_t key)
{
    // Only values below 127 pass, so the cast to char below keeps them; 0x1b passes no test and is
    // shown by its number alone.
    bool shown = (key >= 32 && key < 127) || key == '\n' || key == '\t' || key == '\r';
    if (!shown)
        return {};
    std::string out = " '";
    out += escaped(std::string(1, static_cast<char>(key)), '\'');
    out += '\'';
    return out;
}

const char* reason(Failure f)
{
    // There is no default, so a compiler can warn when a new Failure has no text here.
    switch (f) {
    case Failure::none: break;
    case Failure::no_such_file: return "no such file";
    case Failure::outside_root: return "outside the root";
    case Failure::not_regular_file: return "not a regular file";
    case Failure::too_many_open_files: return "too many open files";
    case Failure::bad_address: return "bad address";
    case Failure::bad_handle: return "bad handle";
    case Failure::end_of_input: return "end of input";
    }
    return nullptr;
}

// ") = R", with why a call that failed did so, if that is known; a call
// fails with `failure` as its result (-1, or 0 for open).
std::string result(const KernelCall& c, uint32_t failure)
{
    // Results are unsigned: without this, 0xFFFFFFFF would print as 4294967295.
    const std::string failed_as = failure == failed ? "-1" : std::to_string(failure);
    // The budget and the host's error come before c.result, so either makes the line a failure
    // whatever the result holds.
    if (c.over_budget)
        return ") = " + failed_as + " (budget used up)";
    if (c.host_error)
        return ") = " + failed_as + " (host: " + std::strerror(c.host_error) + ")";
    if (c.failure == Failure::none && c.result != failure)
        return ") = " + std::to_string(c.result);
    std::string r = ") = " + failed_as;
    if (const char* why = reason(c.failure))
        r.append(" (").append(why).append(")");
    return r;
}

// Memory the call could not read is not shown as if it held nothing.
bool unreadable(const KernelCall& c)
{
    return c.failure == Failure::bad_address;
}

std::string write_line(const KernelCall& c, size_t shown)
{
    std::string line = "write(" + hex(c.eax);
    // A write the kernel itself refused passes 0 as the full length; one stopped by the host or
    // the budget passes the length asked for.
    if (!unreadable(c))
        line.append(" ").append(quoted(c.data, shown, c.result == failed && !c.host_error && !c.over_budget ? 0 : c.ecx));
    return line + ", " + std::to_string(c.ecx) + result(c, failed);
}

std::string open_line(const KernelCall& c)
{
    std::string line = "open(" + hex(c.eax);
    if (!unreadable(c))
        line.append(" ").append(quoted(c.data, c.data.size(), c.data.size()));
    line += ", " + std::to_string(c.ecx);
    // Zero is how open fails, and result() adds nothing to a 0 with no cause recorded, so the line
    // says it here.
    if (c.result == 0 && c.failure == Failure::none && !c.over_budget)
        return line + ") = 0 (failed)";
    // A kernel told to answer a failed open with -1 (--break
    // open-fails-minus-one) is shown answering so.
    return line + result(c, c.result == failed && c.failure != Failure::none ? failed : 0);
}

std::string read_line(const KernelCall& c, size_t shown)
{
    std::string line = "read(" + hex(c.eax) + ", " + std::to_string(c.ecx) + ", " + std::to_string(c.edx) +
                       result(c, failed);
    // c.result is the count of bytes read; a failed call must not get here, or its 0xFFFFFFFF
    // would be taken for a length.
    if (c.result != failed && c.failure == Failure::none && !c.over_budget)
        line.append(" ").append(quoted(c.data, shown, c.result));
    return line;
}

std::string getchar_line(const KernelCall& c)
{
    // Needs 23 bytes at most: 14 characters, up to 8 digits and the terminator.
    char buf[32];
    std::snprintf(buf, sizeof buf, "getchar() = 0x%02x", c.result);
    std::string line = buf;
    if (c.failure == Failure::end_of_input)
        return line + " (end of input)";
    return line + key_char(c.result);
}

// trace_line's switch does not use this table, so a new call needs an entry in both.
constexpr struct {
    uint32_t number;
    std::string_view name;
} calls[] = {
    {SYS_WRITE, "write"}, {SYS_OPEN, "open"},   {SYS_CLOSE, "close"},
    {SYS_READ, "read"},   {SYS_CALL4, "call4"}, {SYS_GETCHAR, "getchar"},
};

}  // namespace

std::string trace_line(const KernelCall& c, size_t shown)
{
    switch (c.number) {
    case SYS_WRITE: return write_line(c, shown);
    case SYS_OPEN: return open_line(c);
    case SYS_CLOSE: return "close(" + std::to_string(c.eax) + result(c, failed);
    case SYS_READ: return read_line(c, shown);
    case SYS_CALL4: return "call4(" + std::to_string(c.eax) + ") = 0";
    case SYS_GETCHAR: return getchar_line(c);
    }
    return "call" + std::to_string(c.number) + "(" + hex(c.eax) + ", " + hex(c.ecx) + ", " + hex(c.edx) +
           ") = " + hex(c.result);
}

std::string_view call_name(uint32_t number)
{
    for (const auto& c : calls)
        if (c.number == number)
            return c.name;
    return {};
}

// Items are compared whole, without trimming: in "read, write" the second item is " write" and is
// refused. An empty list or a trailing comma gives an empty item, refused likewise. A call listed
// twice, or by name and by number, counts once.
std::optional<std::set<uint32_t>> parse_call_list(std::string_view list, std::string& unknown)
{
    std::set<uint32_t> numbers;
    for (;;) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        std::optional<uint32_t> number;
        for (const auto& c : calls)
            if (item == c.name || item == std::to_string(c.number))
                number = c.number;
        if (!number) {
            unknown = item;
            return std::nullopt;
        }
        numbers.insert(*number);
        if (comma == std::string_view::npos)
            return numbers;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace elfrun
