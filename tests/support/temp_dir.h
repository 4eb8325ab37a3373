// A directory of its own for one test, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace guest {

// Makes a uniquely named directory when constructed and deletes it with its contents when
// destroyed, so paths returned by path(), file() or write() are good only while the object lives.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp overwrites the six X's in place, so the pattern must be a writable string that
        // outlives the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "elfsys-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a temporary directory");
        path_ = pattern;
    }
    ~TempDir()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would terminate the test program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path file(std::string_view name, std::string_view contents) const
    {
        auto p = path_ / name;
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        // A failed open leaves the stream in a failed state too, so this check covers it as well.
        if (!out)
            throw std::runtime_error("cannot write " + p.string());
        return p;
    }

    std::filesystem::path write(std::string_view name, std::span<const uint8_t> bytes) const
    {
        return file(name, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    }

private:
    std::filesystem::path path_;
};

}  // namespace guest
