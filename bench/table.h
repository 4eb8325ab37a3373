// The benchmark's figures as its table shows them: medians, numbers grouped
// by thousands, fixed decimals, and rows of a label and right-aligned cells.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

inline std::string grouped(uint64_t v)
{
    std::string digits = std::to_string(v), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

inline std::string fixed(double v, int places = 2)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", places, v);
    return text;
}

// "  label                                cell   cell\n"
inline std::string row(const std::string& label, const std::vector<std::string>& cells)
{
    char head[64];
    std::snprintf(head, sizeof head, "  %-36s", label.c_str());
    std::string line = head;
    for (const auto& cell : cells) {
        char text[64];
        std::snprintf(text, sizeof text, " %19s", cell.c_str());
        line += text;
    }
    return line + "\n";
}

}  // namespace bench
