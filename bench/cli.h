// The benchmark programs' command lines and files.
#pragma once

#include <algorithm>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace bench {

// "--name VALUE" options, each into its string; every other argument goes
// to `other`.

inline void parse_options(int argc, char** argv,
                          std::initializer_list<std::pair<std::string_view, std::string*>> options,
                          const std::function<void(const std::string&)>& other)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // The whole argument has to equal the option's name, so "--json=x" matches nothing and
        // goes to `other`.
        auto named = std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.first == a; });
        if (named == options.end()) {
            // A matched option takes the next argument whatever it looks like: "--json --table"
            // stores "--table" as the JSON path. A repeated option keeps its last value.
            other(a);
        } else if (i + 1 < argc) {
            *named->second = argv[++i];
        } else {
            throw std::invalid_argument(a + " needs a value");
        }
    }
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    // An empty file inserts no characters, which marks s as failed, yet str() still gives the
    // empty string.
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    // A failed open leaves the stream failed, so this test covers it too.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

}  // namespace bench
