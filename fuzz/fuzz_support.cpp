/*
 * Gives fuzz targets a scratch directory, made once on first use, and streams that read from
 * memory or discard output. Files are put beneath that directory, so writing one creates it if
 * need be.
 */
#include "fuzz_support.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace fuzz {

namespace {

struct TempRoot {
    std::filesystem::path path;
    TempRoot()
    {
        // mkdtemp replaces the X's in place, so the string must be writable and holds the real
        // path afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "elfsys-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a temporary directory");
        path = pattern;
        std::ofstream(path / "small") << "abc";
        std::filesystem::create_directory(path / "dir");
    }
    ~TempRoot()
    {
        // The overload with an error code does not throw on a failed removal, which in a
        // destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

const std::filesystem::path& root()
{
    static const TempRoot made;
    return made.path;
}

void put_file(std::string_view name, std::span<const uint8_t> bytes)
{
    std::ofstream out(root() / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The stream reads the caller's bytes in place, so they must outlive it.
Stream stream(std::span<const uint8_t> bytes)
{
    // fmemopen of no bytes is refused: an empty stream is /dev/null.
    std::FILE* f = bytes.empty() ? std::fopen("/dev/null", "r")
                                 : fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "r");
    if (!f)
        throw std::runtime_error("cannot open a stream");
    return {f, std::fclose};
}

std::FILE* null_output()
{
    static std::FILE* const out = std::fopen("/dev/null", "w");
    return out;
}

void touch(std::span<const uint8_t> bytes)
{
    // volatile keeps the compiler from dropping the reads as unused.
    volatile uint8_t sum = 0;
    for (uint8_t b : bytes)
        sum = static_cast<uint8_t>(sum + b);
}

}  // namespace fuzz
