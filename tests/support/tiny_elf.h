// Hand-made executables for the machine's own tests: code bytes at
// 0x08000000 (read, execute), optionally read-only data and writable data
// with zero-filled memory after it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "elfrun/image.h"

namespace tiny {

inline constexpr uint32_t code_address = 0x08000000;
inline constexpr uint32_t rodata_address = 0x08100000;
inline constexpr uint32_t data_address = 0x08200000;

struct Program {
    std::vector<uint8_t> code;
    std::vector<uint8_t> rodata;
    std::vector<uint8_t> data;
    uint32_t bss = 0;  // zero-filled bytes after data
};

inline std::vector<uint8_t> build(const Program& p)
{
    struct Segment {
        const std::vector<uint8_t>* bytes;
        uint32_t address, flags;
    };
    std::vector<Segment> segments = {{&p.code, code_address, elfrun::PF_R | elfrun::PF_X}};
    if (!p.rodata.empty())
        segments.push_back({&p.rodata, rodata_address, elfrun::PF_R});
    if (!p.data.empty() || p.bss)
        segments.push_back({&p.data, data_address, elfrun::PF_R | elfrun::PF_W});

    std::vector<uint8_t> out(0x1000 * (1 + segments.size()), 0);
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&out[at], &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&out[at], &v, 4); };
    const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(out.data(), ident, 16);
    put16(16, 2);  // ET_EXEC
    put16(18, 3);  // EM_386
    put32(20, 1);
    put32(24, code_address);
    put32(28, 52);
    put16(40, 52);
    put16(42, 32);
    put16(44, static_cast<uint16_t>(segments.size()));
    for (size_t i = 0; i < segments.size(); ++i) {
        size_t ph = 52 + 32 * i;
        uint32_t offset = static_cast<uint32_t>(0x1000 * (i + 1));
        uint32_t size = static_cast<uint32_t>(segments[i].bytes->size());
        put32(ph, elfrun::PT_LOAD);
        put32(ph + 4, offset);
        put32(ph + 8, segments[i].address);
        put32(ph + 12, segments[i].address);
        put32(ph + 16, size);
        put32(ph + 20, size + (segments[i].bytes == &p.data ? p.bss : 0));
        put32(ph + 24, segments[i].flags);
        put32(ph + 28, 0x1000);
        if (size)
            std::memcpy(&out[offset], segments[i].bytes->data(), size);
    }
    return out;
}

inline elfrun::Image image(const Program& p)
{
    return elfrun::Image::parse(build(p), "tiny");
}

}  // namespace tiny
