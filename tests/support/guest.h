// The built image on a fresh machine, with scratch memory for arguments and
// results. Every call goes through Machine::call, which checks the calling
// convention; call() counts on the routine returning and fails the test
// with the report otherwise, so a test body can simply call, and run()
// hands back how the call ended for a test that expects a fault.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "elfrun/image.h"
#include "elfrun/kernel.h"
#include "elfrun/machine.h"
#include "elfrun/report.h"

namespace guest {

// EAX of a call the test counts on returning: a fault or a kill fails the
// test, thrown with the fault's report.
inline uint32_t returned(const elfrun::CallResult& result, const elfrun::Machine& machine)
{
    return elfrun::returned_value(result, machine.image());
}

// The image the build produced (build/elftest/elftest), loaded once, and
// the bytes of its file, read once.
const elfrun::Image& image();
const std::vector<uint8_t>& image_file();

// A byte range of guest memory and what it held.
struct Snapshot {
    uint32_t address;
    std::vector<uint8_t> bytes;
};

class Guest {
public:
    static constexpr uint32_t scratch_size = 0x100000;
    static constexpr uint32_t canary_size = 16;

    explicit Guest(elfrun::MachineOptions options = {}, elfrun::KernelOptions kernel_options = {});

    elfrun::Kernel kernel;
    elfrun::Machine machine;

    template <class... Args>
    uint32_t call(std::string_view routine, Args... args)
    {
        return returned(run(routine, args...), machine);
    }
    template <class... Args>
    elfrun::CallResult run(std::string_view routine, Args... args)
    {
        return machine.call(routine, {static_cast<uint32_t>(args)...});
    }

    // Scratch blocks, handed out upwards; each has canary_size bytes of a
    // known pattern on both sides. alloc fills the block with `fill`.
    uint32_t alloc(uint32_t size, uint8_t fill = 0xEE);
    uint32_t str(std::string_view text);                  // a 0-terminated copy
    uint32_t bytes(std::span<const uint8_t> data);        // an exact copy
    uint32_t slots(std::initializer_list<uint32_t> values);  // consecutive 4-byte slots

    std::string read(uint32_t address, uint32_t size) const;
    std::string cstr(uint32_t address) const;

    // All of scratch memory and the image's writable data, to compare later.
    std::vector<Snapshot> snapshot() const;
    // The addresses whose bytes differ from the snapshot, ascending.
    std::vector<uint32_t> changed_since(const std::vector<Snapshot>& before) const;
    // Whether every canary is as alloc left it.
    bool canaries_intact() const;

    const std::vector<elfrun::KernelCall>& calls() const { return kernel.calls(); }
    const std::string& console() const { return kernel.console(); }

private:
    uint32_t next_ = elfrun::scratch_base;
    std::vector<std::pair<uint32_t, uint32_t>> blocks_;  // address, size
};

// The first address past scratch memory, where nothing is mapped: bytes
// that end here show whether a routine reads beyond them.
inline constexpr uint32_t scratch_end = elfrun::scratch_base + Guest::scratch_size;

// Whether [address, address + size) lies in the machine's stack.
inline bool on_stack(uint32_t address, uint32_t size = 1)
{
    return address >= elfrun::stack_top - elfrun::stack_size && size <= elfrun::stack_top - address;
}

// Bytes 1..200 over and over: never 0, never 0xEE.
std::string pattern(size_t size);

// Text with control and non-ASCII bytes escaped, for failure messages.
std::string escape(std::string_view bytes);

// The parts one after another. Appending, rather than "text" + string, keeps
// GCC 12's optimiser from a false -Wrestrict warning about the insertion at
// the front that operator+ would make.
inline std::string cat(std::initializer_list<std::string_view> parts)
{
    std::string out;
    for (auto part : parts)
        out += part;
    return out;
}

}  // namespace guest
