// The loader's checks, in the order elfrun makes them.
#include "elf.h"

#include "layout.h"

namespace refkernel {

namespace {

// Both readers assemble little-endian values byte by byte, so a field may lie at any address in
// the file: bytes 34 12 give 0x1234.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t* p)
{
    // The top byte is widened before its shift, because 0x80 or more shifted by 24 does not fit a
    // signed int.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Returns false so that a check can add its reason and leave in one statement.
bool refuse(Text& why, const char* reason)
{
    why.add(reason);
    return false;
}

// Insertion sort: the arrays hold a few hundred entries at most.
template <class T, class Less>
void sort(T* items, uint32_t count, Less less)
{
    for (uint32_t i = 1; i < count; ++i)
        for (uint32_t j = i; j > 0 && less(items[j], items[j - 1]); --j) {
            T t = items[j];
            items[j] = items[j - 1];
            items[j - 1] = t;
        }
}

// The pages of the segments, each with the rights of all segments on it: a
// sweep over the segments' page boundaries.
bool map_pages(Program& p, Text& why)
{
    struct Edge {
        // 64 bits, because a segment may end exactly at 0x100000000.
        uint64_t at;
        uint32_t flags;
        int delta;
    };
    Edge edges[2 * max_program_headers];
    uint32_t n = 0;
    for (uint32_t i = 0; i < p.load_count; ++i) {
        const Segment& s = p.loads[i];
        uint32_t rights = s.flags & (PF_R | PF_W | PF_X);
        edges[n++] = {s.vaddr & ~uint64_t{page - 1}, rights, +1};
        // The end rounds up to a page boundary as the start rounds down, so a partly used page
        // counts whole.
        edges[n++] = {(uint64_t{s.vaddr} + s.memsz + page - 1) & ~uint64_t{page - 1}, rights, -1};
    }
    sort(edges, n, [](const Edge& a, const Edge& b) { return a.at < b.at; });
    // Bit n of the PF_* flags is counted in with[n], since a right lasts until the last segment
    // that grants it ends.
    int covering = 0, with[3] = {};  // segments on the page, and with PF_X, PF_W, PF_R
    uint32_t runs = 0;                // distinct runs seen; the first max_mappings are kept
    Mapping last{};
    for (uint32_t i = 0; i < n;) {
        uint64_t at = edges[i].at;
        // All edges at one address are applied before anything is emitted, so their order among
        // themselves does not matter. Afterwards edges[i] is the next boundary and the counts hold
        // for [at, edges[i].at). Example: an R+X segment at 0x08048000 of 0x1234 bytes and an R+W
        // one at 0x08049300 of 0x100 bytes give 0x08048000-0x08049000 R+X and
        // 0x08049000-0x0804A000 R+W+X.
        for (; i < n && edges[i].at == at; ++i) {
            covering += edges[i].delta;
            for (int bit = 0; bit < 3; ++bit)
                if (edges[i].flags & (1u << bit))
                    with[bit] += edges[i].delta;
        }
        // Nothing covers a gap between segments, and after the last edge there is no next boundary
        // to read.
        if (!covering || i == n)
            continue;
        uint32_t flags = 0;
        for (int bit = 0; bit < 3; ++bit)
            if (with[bit])
                flags |= 1u << bit;
        if (runs && last.end == at && last.flags == flags)
            last.end = edges[i].at;
        else
            last = {static_cast<uint32_t>(at), edges[i].at, flags}, ++runs;
        // Writes the slot again after a merge too, so the stored end follows last.end. Past the
        // limit only the count goes on, for the message.
        if (runs <= max_mappings)
            p.mappings[runs - 1] = last;
    }
    if (runs > max_mappings) {
        why.add("segments make ").dec(runs).add(" distinct mappings, more than ").dec(max_mappings);
        return false;
    }
    p.mapping_count = runs;
    return true;
}

// The machine's own regions, which no segment may touch.
struct Reserved {
    uint64_t start, end;
    const char* name;
};
constexpr Reserved reserved[] = {
    {stack_guard, stack_top - stack_size, "the stack guard"},
    {stack_top - stack_size, stack_top, "the stack"},
    {kernel_memory, 0x100000000, "the kernel's memory"},
};

}  // namespace

bool load_image(const uint8_t* file, uint64_t size, Program& p, Text& why)
{
    // offset <= size is tested first, so the subtraction cannot wrap and no sum can overflow.
    auto holds = [&](uint64_t offset, uint64_t n) { return offset <= size && n <= size - offset; };
    // Only a true return makes p usable; a refusal can leave it partly filled.
    p.load_count = p.mapping_count = 0;
    if (size > max_image_size) {
        why.add("file of ").dec(size).add(" bytes is larger than an image may be (256 MiB)");
        return false;
    }
    if (size < 4 || file[0] != 0x7F || file[1] != 'E' || file[2] != 'L' || file[3] != 'F')
        return refuse(why, "not an ELF file");
    // 52 bytes is the whole ELF32 header, so the fixed-offset reads below stay inside the file.
    if (size < 52)
        return refuse(why, "truncated ELF header");
    if (file[4] != 1)
        return refuse(why, "not a 32-bit ELF file");
    if (file[5] != 1)
        return refuse(why, "not a little-endian ELF file");
    if (file[6] != 1) {
        why.add("unknown ELF version ").dec(file[6]);
        return false;
    }
    const uint16_t type = u16(file + 16), machine = u16(file + 18), phentsize = u16(file + 42),
                   phnum = u16(file + 44);
    const uint32_t version = u32(file + 20), phoff = u32(file + 28);
    p.entry = u32(file + 24);
    if (machine != 3) {
        why.add("not an i386 executable (machine ").dec(machine).add(")");
        return false;
    }
    if (type == 3)
        return refuse(why, "not a static executable (position-independent or shared object)");
    if (type != 2) {
        why.add("not an executable (ELF type ").dec(type).add(")");
        return false;
    }
    if (version != 1) {
        why.add("unknown ELF version ").dec(version);
        return false;
    }
    if (phnum == 0)
        return refuse(why, "no program headers");
    if (phnum > max_program_headers) {
        why.dec(phnum).add(" program headers, more than ").dec(max_program_headers);
        return false;
    }
    if (phentsize != 32) {
        why.add("program header entries of ").dec(phentsize).add(" bytes, not 32");
        return false;
    }
    if (!holds(phoff, uint64_t{phnum} * 32))
        return refuse(why, "program header table lies outside the file");

    // Kept apart from load_count: a PT_LOAD entry of no memory size counts as loadable but is not
    // stored. An image with only such entries is refused later, at the entry point check.
    bool any_load = false;
    for (uint32_t i = 0; i < phnum; ++i) {
        const uint8_t* h = file + phoff + 32 * i;
        const uint32_t kind = u32(h);
        const Segment s{u32(h + 4), u32(h + 8), u32(h + 16), u32(h + 20), u32(h + 24)};
        const uint32_t align = u32(h + 28);
        if (kind == PT_INTERP)
            return refuse(why, "dynamically linked (has an interpreter)");
        if (kind == PT_DYNAMIC)
            return refuse(why, "dynamically linked (has a dynamic section)");
        if (kind == PT_TLS)
            return refuse(why, "uses thread-local storage");
        if (kind != PT_LOAD)
            continue;
        // Added before the checks so that each refusal below names its header; cleared again once
        // the header passes.
        why.add("program header ").dec(i).add(": ");
        if (!holds(s.offset, s.filesz))
            return refuse(why, "file contents lie outside the file");
        if (s.filesz > s.memsz)
            return refuse(why, "file size exceeds memory size");
        // Ending exactly at 0x100000000 is allowed: 0xFFFFF000 + 0x1000 passes.
        if (uint64_t{s.vaddr} + s.memsz > 0x100000000)
            return refuse(why, "segment runs past the end of the address space");
        if (align > 1 && (align & (align - 1)))
            return refuse(why, "alignment is not a power of two");
        // The subtraction may wrap, which does no harm because 2^32 is a multiple of the page
        // size.
        if ((s.vaddr - s.offset) % page)
            return refuse(why, "address and file offset differ modulo 4 KiB");
        why.length = 0;
        any_load = true;
        // A segment of no memory size occupies nothing, so it overlaps nothing.
        if (s.memsz)
            p.loads[p.load_count++] = s;
    }
    if (!any_load)
        return refuse(why, "no loadable segment");
    // Once sorted, comparing neighbours is enough to find an overlap. The test is on bytes, so two
    // segments may still share a page, and map_pages joins their rights there.
    sort(p.loads, p.load_count, [](const Segment& a, const Segment& b) { return a.vaddr < b.vaddr; });
    for (uint32_t i = 1; i < p.load_count; ++i)
        if (uint64_t{p.loads[i - 1].vaddr} + p.loads[i - 1].memsz > p.loads[i].vaddr) {
            why.add("segments at ").hex8(p.loads[i - 1].vaddr).add(" and ").hex8(p.loads[i].vaddr).add(" overlap");
            return false;
        }
    bool entry_ok = false;
    for (uint32_t i = 0; i < p.load_count; ++i) {
        const Segment& s = p.loads[i];
        // Subtracting after the lower bound check avoids vaddr + memsz, which could wrap in 32
        // bits.
        entry_ok |= (s.flags & PF_X) && p.entry >= s.vaddr && p.entry - s.vaddr < s.memsz;
    }
    if (!entry_ok) {
        why.add("entry point ").hex8(p.entry).add(" is not in an executable segment");
        return false;
    }
    if (!map_pages(p, why))
        return false;
    for (uint32_t i = 0; i < p.mapping_count; ++i)
        for (const Reserved& r : reserved) {
            const Mapping& m = p.mappings[i];
            // Both ranges are half-open, so merely touching is no overlap. Mappings are whole
            // pages, so a segment is refused even if only the rest of its last page reaches a
            // region.
            if (m.start < r.end && r.start < m.end) {
                why.add("segment page ").hex8(static_cast<uint32_t>(m.start > r.start ? m.start : r.start));
                why.add(" overlaps ").add(r.name);
                return false;
            }
        }
    return true;
}

bool accessible(const Program& p, uint32_t address, uint32_t size, bool write)
{
    if (size == 0)
        return true;
    // Everything from address up to at has been shown accessible; each region that contains at
    // moves it to that region's end.
    uint64_t at = address;
    // 64 bits, so a range running past the top of the address space does not wrap; it outlasts
    // every region and ends in false.
    const uint64_t end = uint64_t{address} + size;
    const Mapping stack{stack_top - stack_size, stack_top, PF_R | PF_W};
    // The segments' mappings and the stack, in order of address.
    bool stack_seen = false;
    // The bound includes mapping_count so that the stack still gets its turn after the last
    // mapping.
    for (uint32_t i = 0; i <= p.mapping_count;) {
        const Mapping* r;
        if (!stack_seen && (i == p.mapping_count || p.mappings[i].start > stack.start)) {
            r = &stack;
            stack_seen = true;
        } else if (i < p.mapping_count) {
            r = &p.mappings[i++];
        } else {
            break;
        }
        if (at >= r->end)
            continue;
        // Any right makes a page readable, as in the page tables, but a mapping with no rights
        // allows nothing.
        const bool allowed = write ? (r->flags & PF_W) != 0 : (r->flags & (PF_R | PF_W | PF_X)) != 0;
        // A start above at means a gap. Example: 8 bytes at 0x08048FFC pass if one mapping ends
        // and the next begins at 0x08049000, and both allow the access.
        if (at < r->start || !allowed)
            return false;
        at = r->end;
        if (at >= end)
            return true;
    }
    return false;
}

}  // namespace refkernel
