// Writes the fuzzers' seed corpus that lives in fuzz/corpus: small programs
// like the tests' own and a few hostile images, each for the loader target
// (the file as it is) and the run target (a byte of keyboard length, the
// keys, then the file). fuzz.sh adds the image as built.
//   make_corpus DIR   writes DIR/load/* and DIR/run/*
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/tiny_elf.h"

namespace {

using tiny::Bytes;
using tiny::cat;
using tiny::le32;

// mov ebx, number; int 0x80, with the arguments loaded first.
Bytes call(uint32_t number, uint32_t eax, uint32_t ecx = 0, uint32_t edx = 0)
{
    return cat({{0xB8}, le32(eax), {0xB9}, le32(ecx), {0xBA}, le32(edx), {0xBB}, le32(number), {0xCD, 0x80}});
}

void put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void put16(Bytes& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }

using Header = std::array<uint32_t, 8>;  // type, offset, vaddr, paddr, filesz, memsz, flags, align

// A tiny image with more program headers: its table, then these, moved to
// the end of the file.
Bytes with_headers(Bytes b, const std::vector<Header>& more)
{
    uint32_t phoff = 0, phnum = 0;
    std::memcpy(&phoff, &b[28], 4);
    std::memcpy(&phnum, &b[44], 2);
    Bytes table(b.begin() + phoff, b.begin() + phoff + 32 * phnum);
    for (const auto& h : more)
        for (uint32_t f : h)
            table.insert(table.end(), {static_cast<uint8_t>(f), static_cast<uint8_t>(f >> 8),
                                       static_cast<uint8_t>(f >> 16), static_cast<uint8_t>(f >> 24)});
    uint32_t at = static_cast<uint32_t>(b.size());
    b.insert(b.end(), table.begin(), table.end());
    put32(b, 28, at);
    put16(b, 44, static_cast<uint16_t>(phnum + more.size()));
    return b;
}

Bytes with_header(Bytes b, const Header& h) { return with_headers(std::move(b), {h}); }

// Code alone, in one segment that holds the whole file from its first byte,
// as a linker lays out a small program: a file of the headers and the code.
Bytes compact(const Bytes& code)
{
    Bytes b = tiny::build({code, {}, {}});
    const uint32_t start = 52 + 32;
    const auto size = static_cast<uint32_t>(start + code.size());
    b.resize(start);
    b.insert(b.end(), code.begin(), code.end());
    put32(b, 24, tiny::code_address + start);         // entry
    put32(b, 52 + 4, 0);                              // offset
    put32(b, 52 + 16, size);                          // filesz
    put32(b, 52 + 20, size);                          // memsz
    return b;
}

void write(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus DIR\n");
        return 2;
    }
    const uint32_t data = tiny::data_address, rodata = tiny::rodata_address;
    const Bytes ret = {0xC3}, save = {0x53}, restore = {0x5B, 0xC3};
    const struct {
        const char* name;
        Bytes file;
        std::string keys;
    } seeds[] = {
        {"ret", compact(ret), ""},
        {"return_6", compact({0xB8, 6, 0, 0, 0, 0xC3}), ""},
        {"unmapped_write", compact({0xA3, 0x10, 0, 0, 0}), ""},
        {"endless_loop", compact({0xEB, 0xFE}), ""},
        {"hlt", compact({0xF4}), ""},
        {"x87", compact({0xD9, 0xE8}), ""},
        {"divide", compact({0x31, 0xC9, 0xF7, 0xF1}), ""},
        {"int3", compact({0xCC}), ""},
        {"int_0x21", compact({0xCD, 0x21}), ""},
        {"unknown_call", compact({0xBB, 7, 0, 0, 0, 0xCD, 0x80}), ""},
        {"stack_overflow", compact({0x50, 0xEB, 0xFD}), ""},
        {"kernel_jump", compact(cat({{0xB8}, le32(0xFFFFF000), {0xFF, 0xE0}})), ""},
        {"kernel_read", compact({0xA1, 0xF0, 0xFF, 0xFF, 0xFF, 0xC3}), ""},
        {"far_jump_ring0", compact({0xEA, 0, 0, 0, 0x08, 0x08, 0x00}), ""},
        // Encodings the processor refuses, some of which the emulator cannot
        // translate, as loaded and as the program writes them on a page it
        // may write and execute.
        {"far_call_register", compact({0x90, 0xFF, 0xD8}), ""},
        {"far_jump_register", compact({0x66, 0xFF, 0xEC}), ""},
        {"lock_cmp", compact({0xF0, 0x38, 0x00}), ""},
        {"lock_cmpsb", compact({0xF0, 0xA6}), ""},
        {"lock_bts_register", compact({0xF0, 0x0F, 0xAB, 0xC0}), ""},
        {"lock_nop", compact({0xF0, 0x90}), ""},
        {"written_far_call", tiny::build_segments({{tiny::code_address, 7,
                                                   cat({{0xB8}, le32(tiny::code_address + 16),
                                                        {0x66, 0xC7, 0x00, 0xFF, 0xD8, 0xFF, 0xE0}})}}),
         ""},
        // What the decoder does not count by itself, and selectors a
        // processor refuses to use.
        {"hint_nops", compact({0x0F, 0x1E, 0xC1, 0x0F, 0x0D, 0x14, 0x24, 0xEB, 0xF7}), ""},
        {"iretd_vm", compact(cat({{0x68}, le32(0x23202), {0x6A, 0x1B, 0x68}, le32(tiny::code_address + 0x61),
                                  {0xCF, 0xFA}})), ""},
        {"gs_read", compact({0x65, 0xA1, 0x14, 0, 0, 0}), ""},
        {"int_0x0e", compact({0xCD, 0x0E}), ""},
        {"getchar_twice", compact(cat({save, call(12, 0), call(12, 0), restore})), "ab"},
        {"write_hello", tiny::build({cat({save, call(0, rodata, 6), restore}), {'h', 'e', 'l', 'l', 'o', '\n'}, {}}), ""},
        {"open_read_close",
         tiny::build({cat({save, {0x56}, call(1, rodata), {0x89, 0xC6},  // push esi; open; mov esi, eax
                           {0xB8}, le32(data), {0xB9}, le32(16), {0x89, 0xF2}, {0xBB}, le32(3), {0xCD, 0x80},
                           {0x89, 0xF0}, {0xBB}, le32(2), {0xCD, 0x80},  // close(esi)
                           {0x5E}, restore}),
                      {'s', 'm', 'a', 'l', 'l', 0}, {0}, 0x1000}),
         ""},
        {"big_write_read",
         tiny::build({cat({save, call(0, data, 0x100000), call(1, rodata), {0x89, 0xC2},
                           {0xB8}, le32(data), {0xB9}, le32(0x100000), {0xBB}, le32(3), {0xCD, 0x80}, restore}),
                      {'t', 'e', 's', 't', '.', 'e', 'l', 'f', 0}, {}, 0x100000}),
         ""},
        // A few instructions asking the kernel for a lot again and again.
        {"endless_writes",
         tiny::build({cat({call(0, data, 0x40000000), {0xEB, 0xE8}}), {}, {}, 0x40000000}), ""},
        {"opens_without_close",
         tiny::build({cat({call(1, rodata), {0xEB, 0xE8}}), {'s', 'm', 'a', 'l', 'l', 0}, {}}), ""},
        {"endless_opens",
         tiny::build({cat({call(1, rodata), {0xEB, 0xE8}}), Bytes(0x2000, 'a'), {}}), ""},
        {"rep_stos", tiny::build({cat({{0x57, 0xBF}, le32(data), {0xB9}, le32(0x400), {0xF3, 0xAB, 0x5F, 0xC3}}), {}, {0}, 0x1000}), ""},
        // Hostile images.
        {"zero_size_segment_first",
         with_header(tiny::build({ret, {}, {}}), {elfrun::PT_LOAD, 0x1000, 0x08000000, 0x08000000, 0, 0, elfrun::PF_R, 0x1000}), ""},
        {"huge_bss", tiny::build({ret, {}, {}, 0xB0000000}), ""},
        // Gigabytes of zero-filled memory that may be executed.
        {"huge_executable_bss",
         tiny::build_segments({{tiny::code_address, elfrun::PF_R | elfrun::PF_W | elfrun::PF_X, ret, 0xB0000000}}),
         ""},
        {"segment_at_stack",
         with_header(tiny::build({ret, {}, {}}), {elfrun::PT_LOAD, 0x1000, 0xBFF00000, 0xBFF00000, 0x1000, 0x1000, elfrun::PF_R, 0x1000}), ""},
        {"segment_below_stack",
         with_header(tiny::build({{0x50, 0xEB, 0xFD}, {}, {}}),
                     {elfrun::PT_LOAD, 0x1000, 0xBFEFF000, 0xBFEFF000, 0x1000, 0x1000, elfrun::PF_R | elfrun::PF_W, 0x1000}),
         ""},
        {"segment_at_kernel",
         with_header(tiny::build({ret, {}, {}}), {elfrun::PT_LOAD, 0x1000, 0xFFFFF000, 0xFFFFF000, 0x1000, 0x1000, elfrun::PF_R, 0x1000}), ""},
        {"entry_at_segment_end", [] {
             auto b = tiny::build({{0x90, 0x90}, {}, {}});
             put32(b, 24, tiny::code_address + 1);
             return b;
         }(), ""},
    };

    std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir / "load");
    std::filesystem::create_directories(dir / "run");
    for (const auto& s : seeds) {
        write(dir / "load" / s.name, s.file);
        Bytes run = {static_cast<uint8_t>(s.keys.size())};
        run.insert(run.end(), s.keys.begin(), s.keys.end());
        run.insert(run.end(), s.file.begin(), s.file.end());
        write(dir / "run" / s.name, run);
    }
    // Many one-page segments of alternating rights.
    std::vector<Header> pages;
    for (uint32_t i = 0; i < 200; ++i)
        pages.push_back({elfrun::PT_LOAD, 0x1000, 0x10000000 + 0x1000 * i, 0x10000000 + 0x1000 * i, 0x1000,
                         0x1000, i % 2 ? elfrun::PF_R : elfrun::PF_R | elfrun::PF_W, 0x1000});
    write(dir / "load" / "many_segments", with_headers(tiny::build({ret, {}, {}}), pages));
    std::printf("make_corpus: %zu seeds in %s\n", std::size(seeds) + 1, argv[1]);
    return 0;
}
