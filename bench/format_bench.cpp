// Instructions the built image takes to format: whole printf lines, the
// formatter alone on the same lines, and the formatter's code size. Counts
// only; nothing is timed.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "elfrun/image.h"
#include "elfrun/kernel.h"
#include "elfrun/machine.h"

namespace {

// The label is what is printed, the format is what runs, and the slots are the 32-bit argument
// words after it. As ~0u marks the string, a case cannot pass -1 as a number.
struct Line {
    const char* label;
    const char* format;
    std::vector<uint32_t> slots;  // a slot of ~0u is replaced by the string "ab"
};

// Places bytes in scratch memory, upwards.
class Scratch {
public:
    explicit Scratch(elfrun::Machine& m) : m_(m) {}

    uint32_t put(const std::string& bytes)
    {
        // One byte more than size() is written, the string's terminating zero. The next address is
        // rounded up to a multiple of 4: "ab" takes 3 bytes and moves next_ by (2 + 4) & ~3 = 4, a
        // 4-character string by 8.
        uint32_t at = next_;
        m_.write(at, std::string_view(bytes.data(), bytes.size() + 1));
        next_ = (at + static_cast<uint32_t>(bytes.size()) + 4) & ~3u;
        return at;
    }

    // Hands out addresses without writing to them or checking the end of scratch memory; what
    // run() places has to fit its 0x10000 bytes.
    uint32_t reserve(uint32_t size)
    {
        uint32_t at = next_;
        next_ += (size + 3) & ~3u;
        return at;
    }

private:
    elfrun::Machine& m_;
    uint32_t next_ = elfrun::scratch_base;
};

int run(const char* path)
{
    const elfrun::Image image = elfrun::Image::load(path);
    elfrun::Kernel kernel(elfrun::KernelOptions{.record = false});
    elfrun::Machine m(image, kernel, elfrun::MachineOptions{.scratch_size = 0x10000});
    Scratch scratch(m);

    const elfrun::Symbol* formatter = image.find("vsnprintf");
    if (!formatter) {
        std::fprintf(stderr, "format_bench: %s has no symbol vsnprintf\n", path);
        return 1;
    }
    std::printf("image: %s\n", path);
    std::printf("vsnprintf code size: %u bytes\n\n", formatter->size);

    const uint32_t ab = scratch.put("ab");
    const uint32_t buffer = scratch.reserve(256);
    const Line lines[] = {
        {"printf(\"SS=%X\\n\", 0x23)", "SS=%X\n", {0x23}},
        {"printf(\"%d %5s %-4x %c %08X\\n\", -7, \"ab\", 0xAB, 'Q', 0xBEEF)",
         "%d %5s %-4x %c %08X\n",
         {static_cast<uint32_t>(-7), ~0u, 0xAB, 'Q', 0xBEEF}},
    };
    for (const Line& line : lines) {
        std::vector<uint32_t> slots = line.slots;
        for (uint32_t& v : slots)
            if (v == ~0u)
                v = ab;
        const uint32_t format = scratch.put(line.format);

        std::vector<uint32_t> args{format};
        args.insert(args.end(), slots.begin(), slots.end());
        m.call(m.address_of("printf"), args);
        // Read before the next call, because vsnprintf runs below on the same machine.
        const uint64_t printf_insns = m.instructions();

        // On 32-bit x86 a va_list is a pointer to consecutive 4-byte slots, so the words that
        // printf took as arguments, laid out in memory, serve as vsnprintf's list. Five slots take
        // 20 bytes.
        const uint32_t list = scratch.reserve(4 * static_cast<uint32_t>(slots.size()));
        for (size_t i = 0; i < slots.size(); ++i)
            m.write32(list + 4 * static_cast<uint32_t>(i), slots[i]);
        // The return value is the length of the formatted text without its terminating zero:
        // "SS=23\n" gives 6, and the second line gives 25.
        const uint32_t count = m.call("vsnprintf", {buffer, 256, format, list});
        const uint64_t formatter_insns = m.instructions();

        std::printf("%s\n", line.label);
        std::printf("  output:                  %u characters\n", count);
        std::printf("  printf:                  %llu instructions\n",
                    static_cast<unsigned long long>(printf_insns));
        std::printf("  vsnprintf alone:         %llu instructions\n",
                    static_cast<unsigned long long>(formatter_insns));
        // An empty output has no cost per character; 0.0 is printed instead of dividing by zero.
        std::printf("  vsnprintf per character: %.1f instructions\n",
                    count ? static_cast<double>(formatter_insns) / count : 0.0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // A wrong command line exits with 2, a failed run with 1. argc can be 0, and argv[0] is then
    // null, hence the fixed name.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s IMAGE\n  IMAGE: the built test image, <build>/elftest/elftest\n",
                     argc ? argv[0] : "format_bench");
        return 2;
    }
    try {
        return run(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "format_bench: %s\n", e.what());
        return 1;
    }
}
