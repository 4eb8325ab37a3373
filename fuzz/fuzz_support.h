// What the fuzz targets share: a temporary root directory for the kernel,
// removed at exit, and streams over bytes and onto /dev/null.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

namespace fuzz {

using Stream = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// A directory of this process's own, made on first use.
const std::filesystem::path& root();
// Writes a file beneath root().
void put_file(std::string_view name, std::span<const uint8_t> bytes);
// A stream that reads the bytes (an empty stream for none).
Stream stream(std::span<const uint8_t> bytes);
// One stream onto /dev/null for the whole process.
std::FILE* null_output();
// Reads every byte, so that a sanitizer sees a range that is not all there.
void touch(std::span<const uint8_t> bytes);

}  // namespace fuzz
