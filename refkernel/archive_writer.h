// The files module's bytes, made on the host (the format is in protocol.h):
// each file under its path relative to the root.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace refkernel {

inline std::string make_archive(const std::vector<std::pair<std::string, std::string>>& files)
{
    std::string out;
    auto put32 = [&](size_t v) {
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
    };
    for (const auto& [name, data] : files) {
        put32(name.size());
        put32(data.size());
        out += name;
        out += data;
        out.resize((out.size() + 3) & ~size_t{3});
    }
    out.append(8, '\0');  // the entry that ends it
    return out;
}

}  // namespace refkernel
