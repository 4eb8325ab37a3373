/*
 * Turns the account of a run into one line of JSON. Objects are built as strings: each starts as
 * an opening brace, gains members one at a time, and is closed by its builder, so the nested
 * objects are finished before they are added to the outer one. Text goes through the string
 * escaper, which walks the bytes one UTF-8 sequence at a time and replaces what is not valid.
 */
#include "run_report.h"

#include <cstdio>

namespace elfrun {

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t utf8_length(std::string_view s)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(0);
    // C0 and C1 could only start overlong two-byte forms, and leads above F4 only code points past
    // the limit, so both give 0, as does a stray continuation byte. E2 82 AC has a three-byte lead
    // and two continuation bytes, and yields 3.
    size_t n = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
             : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (n == 0 || n > s.size())
        return 0;
    for (size_t i = 1; i < n; ++i)
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F) ||
        (lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) > 0x8F))
        return 0;
    return n;
}

void member(std::string& out, const char* key, const std::string& json_value)
{
    // An object that holds only its opening brace has size 1 and takes no comma; later members do.
    // This relies on the caller starting with exactly "{".
    out += out.size() > 1 ? ", " : "";
    out += json_string(key) + ": " + json_value;
}

std::string number(uint64_t n)
{
    return std::to_string(n);
}

}  // namespace

std::string json_string(std::string_view bytes)
{
    std::string out = "\"";
    while (!bytes.empty()) {
        unsigned char c = static_cast<unsigned char>(bytes[0]);
        // Taken before the escapes are tried: the quote, backslash and control characters are
        // ASCII, so n is 1 for them and the step at the end of the loop skips just that byte.
        size_t n = utf8_length(bytes);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (n == 0) {
            out += "\\ufffd";
            n = 1;
        } else {
            out.append(bytes.substr(0, n));
        }
        bytes.remove_prefix(n ? n : 1);
    }
    return out + "\"";
}

const char* ending_name(RunReport::Ending ending)
{
    using E = RunReport::Ending;
    switch (ending) {
    case E::returned: return "returned";
    case E::fault: return "fault";
    case E::budget: return "budget";
    case E::unknown_call: return "unknown call";
    case E::output_failed: return "output failed";
    case E::interrupted: return "interrupted";
    case E::killed: return "killed";
    case E::failed: return "internal failure";
    }
    // Reached only for a value outside the enumeration; without a default case above, the compiler
    // can warn when a new ending has no word.
    return "internal failure";
}

std::string to_json(const RunReport& r)
{
    using E = RunReport::Ending;
    std::string out = "{";
    member(out, "ending", json_string(ending_name(r.ending)));
    member(out, "status", number(static_cast<uint64_t>(r.status)));
    member(out, "started", r.started ? "true" : "false");
    if (r.ending == E::returned)
        member(out, "result", number(r.result));
    else
        member(out, "message", json_string(r.message));
    if (r.ending == E::fault) {
        std::string fault = "{";
        member(fault, "kind", json_string(r.kind));
        member(fault, "address", r.address ? number(*r.address) : "null");
        member(fault, "eip", r.eip ? number(*r.eip) : "null");
        member(out, "fault", fault + "}");
    }
    if (r.eip)
        member(out, "eip", number(*r.eip));
    if (r.ending == E::interrupted)
        member(out, "signal", json_string(r.signal));
    member(out, "instructions", number(r.instructions));
    std::string calls = "{";
    // The map is ordered, so the calls appear by ascending number, and a run without calls gives
    // an empty object.
    for (auto [call, count] : r.calls)
        member(calls, std::to_string(call).c_str(), number(count));
    member(out, "calls", calls + "}");
    return out + "}\n";
}

}  // namespace elfrun
