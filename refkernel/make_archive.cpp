// Makes the files module the reference kernel's open() looks in (the format
// is in protocol.h): make_archive OUT NAME FILE [NAME FILE ...] stores each
// FILE under the path NAME.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

void put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>(v >> (8 * i));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc % 2) {
        std::fprintf(stderr, "usage: make_archive OUT NAME FILE [NAME FILE ...]\n");
        return 2;
    }
    std::string archive;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::ifstream in(argv[i + 1], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "make_archive: cannot read %s\n", argv[i + 1]);
            return 1;
        }
        const std::string name = argv[i];
        const std::string data{std::istreambuf_iterator<char>(in), {}};
        put32(archive, static_cast<uint32_t>(name.size()));
        put32(archive, static_cast<uint32_t>(data.size()));
        archive += name + data;
        archive.resize((archive.size() + 3) & ~size_t{3});
    }
    archive.append(8, '\0');  // the entry that ends it
    std::ofstream out(argv[1], std::ios::binary);
    out << archive;
    if (!out.flush()) {
        std::fprintf(stderr, "make_archive: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
