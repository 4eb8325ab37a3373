// Makes the files module that the reference kernel's open() looks in:
// make_archive OUT NAME FILE [NAME FILE ...] stores each FILE under the
// path NAME.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "refkernel/archive_writer.h"

int main(int argc, char** argv)
{
    if (argc < 2 || argc % 2) {
        std::fprintf(stderr, "usage: make_archive OUT NAME FILE [NAME FILE ...]\n");
        return 2;
    }
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::ifstream in(argv[i + 1], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "make_archive: cannot read %s\n", argv[i + 1]);
            return 1;
        }
        files.emplace_back(argv[i], std::string{std::istreambuf_iterator<char>(in), {}});
    }
    std::ofstream out(argv[1], std::ios::binary);
    out << refkernel::make_archive(files);
    if (!out.flush()) {
        std::fprintf(stderr, "make_archive: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
