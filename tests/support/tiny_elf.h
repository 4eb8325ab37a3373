// Hand-made executables for the machine's own tests: code bytes at
// 0x08000000 (read, execute), optionally read-only data and writable data
// with zero-filled memory after it; or any list of segments.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "elfrun/image.h"

namespace tiny {

using Bytes = std::vector<uint8_t>;

// A 32-bit value as the processor stores it, low byte first.
inline Bytes le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Pieces of code or data one after another.
inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline constexpr uint32_t code_address = 0x08000000;
inline constexpr uint32_t rodata_address = 0x08100000;
inline constexpr uint32_t data_address = 0x08200000;

struct Program {
    std::vector<uint8_t> code;
    std::vector<uint8_t> rodata;
    std::vector<uint8_t> data;
    uint32_t bss = 0;  // zero-filled bytes after data
};

// One PT_LOAD: its file bytes, then `zeroes` more bytes of memory.
struct Segment {
    uint32_t address;
    uint32_t flags;
    std::vector<uint8_t> bytes;
    uint32_t zeroes = 0;
};

// Each segment with file bytes gets file pages of its own, at the offset its
// address asks for; one without takes no room in the file.
inline std::vector<uint8_t> build_segments(const std::vector<Segment>& segments,
                                           uint32_t entry = code_address)
{
    size_t table_end = 52 + 32 * segments.size();
    size_t next = (table_end + 0xFFF) & ~size_t{0xFFF};
    std::vector<size_t> offsets;
    for (const auto& s : segments) {
        size_t in_page = s.address & 0xFFF;
        if (s.bytes.empty()) {
            offsets.push_back(in_page);
            continue;
        }
        offsets.push_back(next + in_page);
        next = (next + in_page + s.bytes.size() + 0xFFF) & ~size_t{0xFFF};
    }
    std::vector<uint8_t> out(std::max(next, table_end), 0);
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&out[at], &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&out[at], &v, 4); };
    const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(out.data(), ident, 16);
    put16(16, 2);  // ET_EXEC
    put16(18, 3);  // EM_386
    put32(20, 1);
    put32(24, entry);
    put32(28, 52);
    put16(40, 52);
    put16(42, 32);
    put16(44, static_cast<uint16_t>(segments.size()));
    for (size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        size_t ph = 52 + 32 * i;
        auto size = static_cast<uint32_t>(s.bytes.size());
        put32(ph, elfrun::PT_LOAD);
        put32(ph + 4, static_cast<uint32_t>(offsets[i]));
        put32(ph + 8, s.address);
        put32(ph + 12, s.address);
        put32(ph + 16, size);
        put32(ph + 20, size + s.zeroes);
        put32(ph + 24, s.flags);
        put32(ph + 28, 0x1000);
        if (size)
            std::memcpy(&out[offsets[i]], s.bytes.data(), size);
    }
    return out;
}

// A section header: its name, type and size (its contents are not there:
// every section points at the start of the file).
struct Section {
    std::string name;
    uint32_t type;
    uint32_t size;
};

// An executable with a section header table after its bytes: a null
// section, the given ones, then the section names.
inline std::vector<uint8_t> with_sections(std::vector<uint8_t> out, const std::vector<Section>& sections)
{
    std::string names(1, '\0');
    std::vector<uint32_t> name_at;
    for (const auto& s : sections) {
        name_at.push_back(static_cast<uint32_t>(names.size()));
        names += s.name + '\0';
    }
    uint32_t own_name = static_cast<uint32_t>(names.size());
    names += ".shstrtab";
    names += '\0';
    auto names_at = static_cast<uint32_t>(out.size());
    out.insert(out.end(), names.begin(), names.end());
    out.resize((out.size() + 3) & ~size_t{3});
    auto table_at = static_cast<uint32_t>(out.size());
    auto header = [&](uint32_t name, uint32_t type, uint32_t offset, uint32_t size) {
        Bytes h = cat({le32(name), le32(type), le32(0), le32(0), le32(offset), le32(size), le32(0),
                       le32(0), le32(1), le32(0)});
        out.insert(out.end(), h.begin(), h.end());
    };
    header(0, 0, 0, 0);
    for (size_t i = 0; i < sections.size(); ++i)
        header(name_at[i], sections[i].type, 0, sections[i].size);
    header(own_name, 3, names_at, static_cast<uint32_t>(names.size()));  // SHT_STRTAB
    auto count = static_cast<uint16_t>(sections.size() + 2);
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&out[at], &v, 2); };
    std::memcpy(&out[32], &table_at, 4);
    put16(46, 40);
    put16(48, count);
    put16(50, static_cast<uint16_t>(count - 1));
    return out;
}

inline std::vector<Segment> segments(const Program& p)
{
    std::vector<Segment> out = {{code_address, elfrun::PF_R | elfrun::PF_X, p.code}};
    if (!p.rodata.empty())
        out.push_back({rodata_address, elfrun::PF_R, p.rodata});
    if (!p.data.empty() || p.bss)
        out.push_back({data_address, elfrun::PF_R | elfrun::PF_W, p.data, p.bss});
    return out;
}

inline std::vector<uint8_t> build(const Program& p)
{
    return build_segments(segments(p));
}

inline elfrun::Image image_segments(const std::vector<Segment>& s, uint32_t entry = code_address)
{
    return elfrun::Image::parse(build_segments(s, entry), "tiny");
}

inline elfrun::Image image(const Program& p)
{
    return elfrun::Image::parse(build(p), "tiny");
}

}  // namespace tiny
