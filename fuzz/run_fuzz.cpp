// A whole run over arbitrary bytes: the first byte says how many of the next
// are keyboard input, the rest is the image. The image is loaded from the
// file test.elf in a temporary root, and the program runs under a small
// instruction budget with that root, its console and trace going to
// /dev/null. Refusals and the program's own faults are expected outcomes;
// anything else that escapes, and any sanitizer report, is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

#include "fuzz_support.h"
#include "image.h"
#include "kernel.h"
#include "machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    size_t keys = std::min<size_t>(data[0], size - 1);
    std::span<const uint8_t> keyboard(data + 1, keys), file(data + 1 + keys, size - 1 - keys);

    // Loaded from the file, as elfrun loads an image.
    fuzz::put_file("test.elf", file);
    std::optional<elfrun::Image> image;
    try {
        image.emplace(elfrun::Image::load(fuzz::root() / "test.elf"));
    } catch (const elfrun::LoadError&) {
        return 0;
    }

    fuzz::Stream input = fuzz::stream(keyboard);
    elfrun::Kernel kernel({.root = fuzz::root(),
                           .console = fuzz::null_output(),
                           .trace = fuzz::null_output(),
                           .keyboard = input.get(),
                           .record = false});
    try {
        elfrun::Machine machine(*image, kernel, {.max_instructions = 20'000});
        // Any way the program ends is fine; only a host failure is not.
        static_cast<void>(machine.call(image->header().entry));
    } catch (const elfrun::LoadError&) {
    }
    return 0;
}
