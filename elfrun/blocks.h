// Instructions counted a translation block at a time. The emulator names
// each block as it enters it, by address and size in bytes; the decoder
// counts the block's instructions once, and the count is kept by address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace elfrun {

class BlockDecoder {
public:
    BlockDecoder();
    ~BlockDecoder();
    BlockDecoder(const BlockDecoder&) = delete;
    BlockDecoder& operator=(const BlockDecoder&) = delete;

    // The instructions of the block whose bytes are `code`, at `address`.
    // Bytes the decoder does not know end the block as one instruction
    // more: the emulator faults on them.
    uint32_t count(std::span<const uint8_t> code, uint32_t address) const;
    // The instructions of the block, if the decoder can tell; nothing if
    // it cannot, and the block must be counted another way: the emulator
    // runs some forms the decoder does not know, and bytes it does not know
    // that are longer than an instruction are more than the faulting one.
    std::optional<uint32_t> known_count(std::span<const uint8_t> code, uint32_t address) const;
    // The position among the block's instructions of the one at `at`, if
    // one starts there.
    std::optional<uint32_t> index_of(std::span<const uint8_t> code, uint32_t address,
                                     uint32_t at) const;
    // The address of the block's last instruction.
    uint32_t last(std::span<const uint8_t> code, uint32_t address) const;
    // The address of the instruction that ends where `end` is, if one does.
    std::optional<uint32_t> ending_at(std::span<const uint8_t> code, uint32_t address,
                                      uint32_t end) const;
    // The address of the block's first instruction that reads or writes an
    // I/O port or makes a fast system call (in, out, ins, outs, syscall,
    // sysenter), if it has one.
    std::optional<uint32_t> first_port_or_fast_call(std::span<const uint8_t> code,
                                                    uint32_t address) const;
    // Whether the block holds a return from an interrupt (iret).
    bool has_iret(std::span<const uint8_t> code, uint32_t address) const;
    // Whether the block holds an instruction that overrides its memory
    // operand's segment or loads a data segment register (segments.h).
    bool uses_data_segment(std::span<const uint8_t> code, uint32_t address) const;

private:
    template <class F>
    void each(std::span<const uint8_t> code, uint32_t address, F&& f) const;
    size_t handle_ = 0;
};

// Block counts by address, in a direct-mapped table: an entry holds the
// last block seen in its slot and is checked by address and size.
class BlockCache {
public:
    struct Entry {
        uint32_t address = 0, size = 0;  // size 0: empty
        uint32_t count = 0;
        // False for a block whose instructions the decoder cannot count
        // for certain: bytes it does not know, or code the program may
        // write over while it runs.
        bool exact = true;
        bool iret = false;      // the block holds an iret
        bool segments = false;  // the block overrides or loads a data segment
        bool ports = false;     // the block holds an I/O or fast system call instruction
    };

    const Entry* find(uint32_t address, uint32_t size) const
    {
        const Entry& e = entries_[slot(address)];
        return e.address == address && e.size == size && size ? &e : nullptr;
    }
    const Entry& put(const Entry& e) { return entries_[slot(e.address)] = e; }
    void clear() { entries_.fill({}); }

private:
    static constexpr size_t slots = 4096;
    static size_t slot(uint32_t address) { return (address ^ (address >> 12)) & (slots - 1); }
    std::array<Entry, slots> entries_{};
};

}  // namespace elfrun
