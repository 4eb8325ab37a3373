/*
 * Gives each test a kernel and machine of its own, while the parsed image is loaded once and
 * shared by all of them. Arguments go into scratch blocks handed out upwards, each fenced by bytes
 * computed from their addresses. A test takes a snapshot after placing its arguments, makes the
 * call, then asks which bytes differ and whether the fences still hold.
 */
#include "guest.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace guest {

const elfrun::Image& image()
{
    static const elfrun::Image loaded = elfrun::Image::load(ELFTEST_IMAGE);
    return loaded;
}

const std::vector<uint8_t>& image_file()
{
    // If the read throws, the static stays uninitialised and the next call tries again.
    static const std::vector<uint8_t> bytes = [] {
        std::ifstream in(ELFTEST_IMAGE, std::ios::binary);
        std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.is_open() || in.bad() || all.empty())
            throw std::runtime_error("cannot read " ELFTEST_IMAGE);
        return all;
    }();
    return bytes;
}

namespace {

uint8_t canary(uint32_t address)
{
    // The value depends on the address, so a fill or a shifted copy running over the edge shows
    // up. Since 37 is odd, 256 consecutive addresses get 256 different bytes: an address ending in
    // 0x00 gives 0xC3, the next one 0xE6.
    return static_cast<uint8_t>(0xC3 ^ (address * 37));
}

elfrun::MachineOptions with_scratch(elfrun::MachineOptions options)
{
    // Overrides whatever size the test passed, because alloc and snapshot count on this one.
    options.scratch_size = Guest::scratch_size;
    return options;
}

}  // namespace

Guest::Guest(elfrun::MachineOptions options, elfrun::KernelOptions kernel_options)
    : kernel(std::move(kernel_options)), machine(image(), kernel, with_scratch(options))
{
}

uint32_t Guest::alloc(uint32_t size, uint8_t fill)
{
    uint32_t start = next_ + canary_size;
    uint32_t end = start + size + canary_size;
    if (end > elfrun::scratch_base + scratch_size)
        throw std::length_error("scratch memory used up");
    std::vector<uint8_t> block(size + 2 * canary_size, fill);
    for (uint32_t i = 0; i < canary_size; ++i) {
        block[i] = canary(next_ + i);
        block[canary_size + size + i] = canary(start + size + i);
    }
    machine.write(next_, block);
    blocks_.emplace_back(start, size);
    // Rounds up to a multiple of 4, so the tests' offsets set the alignment. From an aligned
    // start, a 5-byte block ends at start + 21 with its canary, next_ becomes start + 24 and the
    // next block begins at start + 40.
    next_ = (end + 3) & ~3u;
    return start;
}

uint32_t Guest::str(std::string_view text)
{
    std::vector<uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    return bytes(data);
}

uint32_t Guest::bytes(std::span<const uint8_t> data)
{
    uint32_t address = alloc(static_cast<uint32_t>(data.size()));
    machine.write(address, data);
    return address;
}

uint32_t Guest::slots(std::initializer_list<uint32_t> values)
{
    uint32_t address = alloc(static_cast<uint32_t>(4 * values.size()));
    uint32_t at = address;
    for (uint32_t v : values) {
        machine.write32(at, v);
        at += 4;
    }
    return address;
}

std::string Guest::read(uint32_t address, uint32_t size) const
{
    auto data = machine.read(address, size);
    return std::string(data.begin(), data.end());
}

std::string Guest::cstr(uint32_t address) const
{
    return machine.read_string(address);
}

std::vector<Snapshot> Guest::snapshot() const
{
    std::vector<Snapshot> regions;
    regions.push_back({elfrun::scratch_base, machine.read(elfrun::scratch_base, scratch_size)});
    // Read-only segments are left out. memsz rather than the size in the file also takes in the
    // zero-initialised data.
    for (const auto& ph : image().loadable())
        if (ph.flags & elfrun::PF_W)
            regions.push_back({ph.vaddr, machine.read(ph.vaddr, ph.memsz)});
    return regions;
}

std::vector<uint32_t> Guest::changed_since(const std::vector<Snapshot>& before) const
{
    std::vector<uint32_t> changed;
    for (const auto& region : before) {
        auto now = machine.read(region.address, static_cast<uint32_t>(region.bytes.size()));
        // Only values are compared: a byte overwritten with the value it already had is not
        // reported.
        for (size_t i = 0; i < now.size(); ++i)
            if (now[i] != region.bytes[i])
                changed.push_back(region.address + static_cast<uint32_t>(i));
    }
    return changed;
}

bool Guest::canaries_intact() const
{
    for (auto [start, size] : blocks_) {
        auto below = machine.read(start - canary_size, canary_size);
        auto above = machine.read(start + size, canary_size);
        for (uint32_t i = 0; i < canary_size; ++i)
            if (below[i] != canary(start - canary_size + i) || above[i] != canary(start + size + i))
                return false;
    }
    return true;
}

std::string pattern(size_t size)
{
    std::string out(size, 0);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>(1 + i % 200);
    return out;
}

std::string escape(std::string_view bytes)
{
    std::string out;
    // As unsigned char, 0x80 prints as \x80; a negative char would be widened to eight hex digits.
    // Backslashes are doubled so that a literal \x80 in the text reads differently from the byte.
    for (unsigned char c : bytes) {
        if (c == '\\')
            out += "\\\\";
        else if (c >= 32 && c < 127)
            out += static_cast<char>(c);
        else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace guest
