// The loader over arbitrary file bytes: parsing and checking the image,
// then building the machine from it. Refusals are the expected outcome;
// anything else that escapes, and any sanitizer report, is a finding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "fuzz_support.h"
#include "image.h"
#include "kernel.h"
#include "machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::optional<elfrun::Image> image;
    try {
        image.emplace(elfrun::Image::parse(std::span(data, size), "fuzz"));
    } catch (const elfrun::LoadError&) {
        return 0;
    }
    // What a fault report reads from an image: symbols that name
    // addresses, and the segments' contents.
    for (const auto& ph : image->loadable()) {
        image->describe(ph.vaddr);
        fuzz::touch(image->contents(ph));
    }
    image->describe(image->header().entry);

    elfrun::Kernel kernel({.root = fuzz::root()});
    try {
        elfrun::Machine machine(*image, kernel);
    } catch (const elfrun::LoadError&) {
    }
    return 0;
}
