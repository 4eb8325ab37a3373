// The QEMU engine's own logic, apart from QEMU and the reference kernel:
// the records it reads, the trace lines and fault reports it makes of them,
// the files it hands over, and how it starts, watches and stops QEMU (here
// a stand-in script that plays QEMU's part on the serial lines).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "elfrun/qemu_engine.h"
#include "elfrun/report.h"
#include "refkernel/protocol.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tiny_elf.h"

namespace {

namespace qemu = elfrun::qemu;
using tiny::Bytes;
using tiny::cat;
using tiny::le32;

// Builds the reference kernel's byte records by hand and checks what the engine makes of them,
// first piece by piece and then through the elfrun program. The early tests feed records to a
// RecordReader and pass the decoded results on to the trace and the fault report. The archive
// tests pack a directory and read it back with an unpacker of their own. The last group runs
// elfrun with FakeQemu in QEMU's place, so that console bytes, records, exit status and timing are
// all chosen by the test. The record builders share one layout with the reader: a tag byte,
// little-endian words, then raw bytes.
Bytes words(std::initializer_list<uint32_t> ws)
{
    Bytes out;
    for (uint32_t w : ws) {
        Bytes b = le32(w);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Adds neither a length nor a terminator; a record whose text needs a length carries it in a word
// before the text.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The failure word goes before the data's length, although it is the last parameter. The length in
// the record is that of the data actually carried, while full, the word after the data, is passed
// separately. With "hi\n" the record takes 1 + 7 * 4 + 3 + 4 = 36 bytes.
Bytes call_record(uint32_t number, uint32_t eax, uint32_t ecx, uint32_t edx, uint32_t result,
                  std::string_view data, uint32_t full, uint32_t failure = refkernel::failure_none)
{
    return cat({{refkernel::record_call}, words({number, eax, ecx, edx, result, failure,
                                                 static_cast<uint32_t>(data.size())}),
                text(data), words({full})});
}

// What follows the kind depends on it: a result or call number is one word, an instruction count
// is two with the low one first, and a refusal gives a length whose text the caller must append.
Bytes end_record(uint32_t how, std::initializer_list<uint32_t> rest) { return cat({{refkernel::record_end}, words({how}), words(rest)}); }

// A fault's end record: vector, error code, CR2, EIP and the code there;
// the other registers have values of their own, seen again in the dump.
Bytes fault_record(uint32_t vector, uint32_t error, uint32_t cr2, uint32_t eip, const Bytes& code)
{
    // After CR2 come seven general registers starting with EAX, then ESP, EIP, EFLAGS, CS and five
    // more selectors, GS last. The order has to match the reader's, and the code's length comes
    // just before its bytes, so an empty code is a plain zero.
    return cat({{refkernel::record_end},
                words({refkernel::end_fault, vector, error, cr2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                       0xBFFFFFF0, eip, 0x202, 0x1B, 0x23, 0x23, 0x23, 0x23, 0x23,
                       static_cast<uint32_t>(code.size())}),
                code});
}

// Stops when next() has no whole record to give, so bytes of a record still incomplete stay in the
// reader for the next feed.
std::vector<qemu::Record> read_all(qemu::RecordReader& reader)
{
    std::vector<qemu::Record> out;
    while (auto r = reader.next())
        out.push_back(*r);
    return out;
}

TEST(QemuRecords, AreReadWholeFromPiecesOfAnySize)
{
    // The records take 36, 33 and 9 bytes, 78 in all. Pieces of 5 bytes therefore cut through
    // words and data and leave a last piece of 3, while pieces of 1 try every possible cut.
    const Bytes stream = cat({call_record(0, 0x08001000, 3, 0, 3, "hi\n", 3),
                              call_record(12, 0, 0, 0, 0, "", 0, refkernel::failure_end_of_input),
                              end_record(refkernel::end_returned, {42})});
    for (size_t piece : {stream.size(), size_t{1}, size_t{5}}) {
        qemu::RecordReader reader(32);
        std::vector<qemu::Record> got;
        for (size_t at = 0; at < stream.size(); at += piece) {
            reader.feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
            auto some = read_all(reader);
            got.insert(got.end(), some.begin(), some.end());
        }
        ASSERT_EQ(got.size(), 3u) << piece;
        const auto& write = std::get<qemu::CallRecord>(got[0]);
        EXPECT_EQ(write.number, 0u);
        EXPECT_EQ(write.eax, 0x08001000u);
        EXPECT_EQ(write.ecx, 3u);
        EXPECT_EQ(write.result, 3u);
        EXPECT_EQ(write.data, "hi\n");
        EXPECT_EQ(write.full_length, 3u);
        const auto& key = std::get<qemu::CallRecord>(got[1]);
        EXPECT_EQ(key.number, 12u);
        EXPECT_EQ(key.failure, refkernel::failure_end_of_input);
        EXPECT_EQ(key.data, "");
        const auto& end = std::get<qemu::EndRecord>(got[2]);
        EXPECT_EQ(end.how, refkernel::end_returned);
        EXPECT_EQ(end.value, 42u);
    }
}

TEST(QemuRecords, EveryKindOfEnd)
{
    qemu::RecordReader reader(32);
    // The records are fed back to back, so a wrong length for one kind would make the next tag be
    // read from the wrong place. The budget's words 0x89ABCDEF and 1 join to 0x189ABCDEF, which
    // shows that the high word is not dropped.
    reader.feed(cat({end_record(refkernel::end_unknown_call, {99}),
                     end_record(refkernel::end_budget, {0x89ABCDEF, 0x1}),
                     fault_record(14, 6, 0x10, 0x08000000, {0x89, 0x08}),
                     end_record(refkernel::end_refused, {5}), text("no PT")}));
    auto got = read_all(reader);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(std::get<qemu::EndRecord>(got[0]).value, 99u);
    EXPECT_EQ(std::get<qemu::EndRecord>(got[1]).instructions, 0x189ABCDEFull);
    const auto& f = std::get<qemu::EndRecord>(got[2]);
    EXPECT_EQ(f.vector, 14u);
    EXPECT_EQ(f.error_code, 6u);
    EXPECT_EQ(f.cr2, 0x10u);
    EXPECT_EQ(f.regs.eax, 0x11u);
    EXPECT_EQ(f.regs.esp, 0xBFFFFFF0u);
    EXPECT_EQ(f.regs.eip, 0x08000000u);
    EXPECT_EQ(f.regs.eflags, 0x202u);
    EXPECT_EQ(f.regs.cs, 0x1B);
    EXPECT_EQ(f.regs.gs, 0x23);
    EXPECT_EQ(f.code, (Bytes{0x89, 0x08}));
    EXPECT_EQ(std::get<qemu::EndRecord>(got[3]).message, "no PT");
}

TEST(QemuRecords, BytesThatAreNoRecordStopTheRun)
{
    // The oversized cases sit just past or well past a bound: 40 data bytes for a reader made with
    // 32, 17 code bytes for 16, and a message of 5000 for 4096. No message bytes follow that last
    // length, so the reader has to refuse on the length alone and not wait for more.
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"unknown tag", {'X', 0, 0, 0, 0}},
        {"data over the bound", call_record(0, 0, 40, 0, 40, std::string(40, 'a'), 40)},
        {"more code than 16 bytes", fault_record(6, 0, 0, 0x08000000, Bytes(17, 0x90))},
        {"unknown end", end_record(9, {0})},
        {"message over 4096 bytes", end_record(refkernel::end_refused, {5000})},
    };
    for (const auto& c : cases) {
        qemu::RecordReader reader(32);
        reader.feed(c.bytes);
        try {
            // A next() that returns at all, even with nothing, reaches the failure below; the
            // reader must throw.
            reader.next();
            ADD_FAILURE() << c.name << ": taken for a record";
        } catch (const qemu::EngineError& e) {
            EXPECT_EQ(e.status, qemu::failed_status) << c.name;
        }
    }
    // A record cut short is not yet one.
    qemu::RecordReader reader(32);
    // The byte held back is the last one of the full length, so all the data is already there and
    // the record must still not be given out.
    Bytes whole = call_record(0, 0, 3, 0, 3, "abc", 3);
    reader.feed(std::span(whole).first(whole.size() - 1));
    EXPECT_FALSE(reader.next());
    reader.feed(std::span(whole).last(1));
    EXPECT_TRUE(reader.next());
}

// Each call record gives the line the default engine's kernel traces.
TEST(QemuTrace, RecordsMakeTheDefaultEnginesLines)
{
    guest::TempDir dir;
    // The shown limit of 4 cuts a write's data to "xxxx"... but leaves a path whole. A write from
    // a bad address shows no data even though its record carries some, and a failed call gets its
    // reason in brackets after the result.
    const struct {
        qemu::CallRecord record;
        size_t shown;
        const char* line;
    } cases[] = {
        {{0, 0x08001000, 3, 0, 3, 0, "hi\n", 3}, 32, "write(0x08001000 \"hi\\n\", 3) = 3"},
        {{0, 0x08001000, 40, 0, 40, 0, std::string(40, 'x'), 40}, 4,
         "write(0x08001000 \"xxxx\"..., 40) = 40"},
        {{0, 0, 5, 0, 0xFFFFFFFF, refkernel::failure_bad_address, "junk", 5}, 32,
         "write(0x00000000, 5) = -1 (bad address)"},
        {{1, 0x08002000, 0, 0, 3, 0, "dir/test.elf", 12}, 4, "open(0x08002000 \"dir/test.elf\", 0) = 3"},
        {{1, 0x08002000, 0, 0, 0, refkernel::failure_no_such_file, "none", 4}, 32,
         "open(0x08002000 \"none\", 0) = 0 (no such file)"},
        {{2, 9, 0, 0, 0xFFFFFFFF, refkernel::failure_bad_handle, "", 0}, 32, "close(9) = -1 (bad handle)"},
        {{3, 0x08003000, 100, 3, 2, 0, "\x7f" "E", 2}, 32, "read(0x08003000, 100, 3) = 2 \"\\x7fE\""},
        {{3, 0x08003000, 100, 7, 0xFFFFFFFF, refkernel::failure_bad_handle, "", 0}, 32,
         "read(0x08003000, 100, 7) = -1 (bad handle)"},
        {{4, 17, 0, 0, 0, 0, "", 0}, 32, "call4(17) = 0"},
        {{12, 0, 0, 0, 'a', 0, "a", 1}, 32, "getchar() = 0x61 'a'"},
        {{12, 0, 0, 0, 0, refkernel::failure_end_of_input, "", 0}, 32, "getchar() = 0x00 (end of input)"},
    };
    for (const auto& c : cases) {
        auto path = dir.path() / "trace";
        std::FILE* out = std::fopen(path.c_str(), "w");
        ASSERT_TRUE(out);
        {
            // The inner block ends the kernel's life before fclose() closes the stream it was
            // given. Opening with "w" empties the file, so each case reads back its own line
            // alone.
            elfrun::KernelOptions options;
            options.root = dir.path();
            options.trace = out;
            options.trace_bytes = c.shown;
            elfrun::Kernel kernel(options);
            kernel.trace(qemu::kernel_call_of(c.record));
        }
        std::fclose(out);
        std::ifstream in(path);
        std::string got((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(got, std::string(c.line) + "\n");
    }
}

// An end record's fault in the words the default engine finds for the same
// fault, with its kind (and so its status), its place and its registers.
TEST(QemuFaults, ReadAsTheDefaultEngineReportsThem)
{
    // Code at 0x08000000: int3; int 3; into; int 4; int1; nop; then data.
    const Bytes code = {0xCC, 0xCD, 0x03, 0xCE, 0xCD, 0x04, 0xF1, 0x90};
    // By offset the code is int3 at 0, int 3 at 1, into at 3, int 4 at 4, int1 at 6 and nop at 7,
    // which is where the cases below get at + 3, at + 6 and at + 7.
    const elfrun::Image image = tiny::image({code, {}, {0, 0, 3, 4}, 0x2000});
    using K = elfrun::FaultKind;
    const uint32_t at = tiny::code_address;
    // The page fault cases use the x86 error bits: 1 for a page that is present, 2 for a write, 4
    // for user mode and 16 for an instruction fetch. So 6 is a user write to an absent page, 7 one
    // to a present page and 0x14 a fetch from nowhere. In the interrupt case 0x21 << 3 | 2 is a
    // vector number with the bit that marks an IDT entry. Vector 13 with error 0 is ambiguous, and
    // the instruction's bytes decide between a privileged instruction and a null selector.
    const struct {
        const char* name;
        // The bytes given here need not match the image's at that address. The size in "(4 bytes)"
        // has to come from them: 0xA3 stores EAX, while the image has int3 there.
        Bytes record;
        K kind;
        const char* what;
        uint32_t eip;
    } cases[] = {
        {"write to unmapped memory", fault_record(14, 6, 0x10, at, {0xA3, 0x10, 0, 0, 0}), K::unmapped,
         "write to unmapped memory at 0x00000010 (4 bytes)", at},
        {"read of kernel memory", fault_record(14, 5, 0xFFFFFFF0, at, {0xA1, 0xF0, 0xFF, 0xFF, 0xFF}),
         K::protection, "read of kernel memory at 0xfffffff0 (4 bytes)", at},
        {"write to the code", fault_record(14, 7, at + 4, at, {0x88, 0x05, 0x04, 0, 0, 0x08}), K::protection,
         "write to protected memory at 0x08000004", at},
        {"stack overflow", fault_record(14, 6, 0xBFEFFFFC, at, {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}), K::unmapped,
         "stack overflow: write to unmapped memory at 0xbfeffffc (4 bytes)", at},
        {"jump to nowhere", fault_record(14, 0x14, 0x12345678, 0x12345678, {}), K::unmapped,
         "execution of unmapped memory at 0x12345678", 0x12345678},
        {"divide", fault_record(0, 0, 0, at + 2, {0xF7, 0xF1}), K::divide, "divide error at 0x08000002", at + 2},
        {"int3", fault_record(3, 0, 0, at, {0xCC}), K::breakpoint, "breakpoint at 0x08000000", at},
        {"into", fault_record(4, 0, 0, at + 3, {0xCE}), K::exception,
         "processor exception 4 (overflow) at 0x08000003", at + 3},
        {"int1", fault_record(1, 0, 0, at + 6, {0xF1}), K::debug, "debug trap at 0x08000006", at + 6},
        {"the trap flag", fault_record(1, 0, 0, at + 7, {0x90}), K::debug,
         "debug trap (trap flag) before 0x08000007", at + 7},
        {"int1 as QEMU takes it", fault_record(6, 0, 0, at + 6, {0xF1}), K::debug, "debug trap at 0x08000006",
         at + 6},
        {"ud2", fault_record(6, 0, 0, at, {0x0F, 0x0B}), K::invalid, "invalid instruction at 0x08000000", at},
        {"x87 without a coprocessor", fault_record(7, 0, 0, at, {0xD9, 0xE8}), K::fpu,
         "x87/MMX/SSE instruction at 0x08000000", at},
        {"SSE undefined", fault_record(6, 0, 0, at, {0x0F, 0x28, 0xC1}), K::fpu,
         "x87/MMX/SSE instruction at 0x08000000", at},
        {"int 0x21", fault_record(13, 0x21 << 3 | 2, 0, at, {0xCD, 0x21}), K::general_protection,
         "general protection fault (interrupt 0x21, a vector the kernel does not serve) at 0x08000000", at},
        {"far jump to ring 0", fault_record(13, 0x08, 0, at, {0xEA, 0, 0, 0, 0x08, 0x08, 0}),
         K::general_protection, "general protection fault (selector 0x0008) at 0x08000000", at},
        {"a selector from a register", fault_record(13, 0x0010, 0, at, {0x8E, 0xE0}), K::general_protection,
         "general protection fault (selector 0x0010) at 0x08000000", at},
        {"iret to a null CS", fault_record(13, 0, 0, at, {0xCF}), K::general_protection,
         "general protection fault (selector 0x0000) at 0x08000000", at},
        {"null selector from memory", fault_record(13, 0, 0, at, {0x8E, 0x15, 0, 0, 0x20, 0x08}),
         K::general_protection,
         "general protection fault (selector 0x0000) at 0x08000000", at},
        {"hlt", fault_record(13, 0, 0, at, {0xF4}), K::privileged, "privileged instruction at 0x08000000", at},
        {"in", fault_record(13, 0, 0, at, {0xEC}), K::privileged, "privileged instruction at 0x08000000", at},
        {"alignment check", fault_record(17, 0, 0, at, {0x8B, 0x01}), K::exception,
         "processor exception 17 (alignment check) at 0x08000000", at},
    };
    for (const auto& c : cases) {
        qemu::RecordReader reader(32);
        reader.feed(c.record);
        auto r = reader.next();
        ASSERT_TRUE(r) << c.name;
        // std::get throws if the reader took the record for a call, so a wrong kind ends the test
        // here.
        elfrun::Fault f = qemu::fault_of(std::get<qemu::EndRecord>(*r), image);
        EXPECT_EQ(f.kind, c.kind) << c.name;
        EXPECT_EQ(f.what, c.what) << c.name;
        EXPECT_EQ(f.regs.eip, c.eip) << c.name;
        char eip[32];
        std::snprintf(eip, sizeof eip, ", eip 0x%08x", c.eip);
        const std::string report = elfrun::report(f, image);
        // The report has to open with the fault's words and its place; the EAX value is the 0x11
        // that fault_record() puts in, which shows that the dump comes from the record.
        EXPECT_EQ(report.rfind(std::string(c.what) + eip, 0), 0u) << report;
        EXPECT_NE(report.find("eax=00000011"), std::string::npos) << report;
    }
}

// The archive read back: name -> contents.
std::map<std::string, std::string> unpack(const std::string& a)
{
    // An entry is two words, the lengths of the name and of the data, then the name, the data and
    // padding to a multiple of 4. A name length of zero ends the archive, and its unused second
    // word is still there, so the end takes 8 bytes.
    std::map<std::string, std::string> out;
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        // Goes from the highest byte down, as the words are little-endian. An archive that breaks
        // off makes at() throw instead of being read past its end.
        for (int i = 3; i >= 0; --i)
            v = v << 8 | static_cast<uint8_t>(a.at(at + static_cast<size_t>(i)));
        return v;
    };
    size_t at = 0;
    for (;;) {
        uint32_t name = u32(at), data = u32(at + 4);
        at += 8;
        if (name == 0) {
            EXPECT_EQ(at, a.size()) << "bytes after the end";
            return out;
        }
        out[a.substr(at, name)] = a.substr(at + name, data);
        // The header is 8 bytes, so rounding name plus data keeps the next entry aligned. For
        // "sub/deeper/b" with "bee", 12 + 3 = 15 becomes 16.
        at += (name + data + 3) & ~3u;
    }
}

TEST(QemuFiles, CarryWhatOpenWouldFindAndNothingElse)
{
    guest::TempDir outside;
    outside.file("secret", "no");
    guest::TempDir root;
    root.file("test.elf", "\x7f" "ELF");
    std::filesystem::create_directories(root.path() / "sub/deeper");
    root.file("sub/deeper/b", "bee");
    root.file("odd", "12345");  // not a multiple of 4 with its name
    std::filesystem::create_symlink("test.elf", root.path() / "link");
    std::filesystem::create_symlink("/odd", root.path() / "absolute");       // the root's own /odd
    std::filesystem::create_symlink("../../odd", root.path() / "sub/up");    // cannot climb out
    // The link's target is taken from the root, as the guest's open would take it, and no such
    // path exists inside. Neither this link nor dir_link may bring in anything from the outside
    // directory.
    std::filesystem::create_symlink(outside.path() / "secret", root.path() / "escape");
    std::filesystem::create_symlink(outside.path(), root.path() / "dir_link");
    // A fifo has no contents to pack, and opening one for reading would normally block until a
    // writer came.
    ASSERT_EQ(mkfifo((root.path() / "fifo").c_str(), 0600), 0);

    qemu::Archive a = qemu::pack_files(root.path());
    EXPECT_EQ(a.bytes.size() % 4, 0u);
    const std::map<std::string, std::string> want = {
        {"absolute", "12345"}, {"link", "\x7f" "ELF"}, {"odd", "12345"}, {"sub/deeper/b", "bee"},
        {"sub/up", "12345"},   {"test.elf", "\x7f" "ELF"},
    };
    EXPECT_EQ(unpack(a.bytes), want);
    // What open would not find is left out without a word; the skipped list is for files dropped
    // because of a bound.
    EXPECT_TRUE(a.skipped.empty());
    EXPECT_THROW(qemu::pack_files(root.path() / "none"), std::runtime_error);
}

TEST(QemuFiles, LeaveOutWhatIsOverABoundAndSaySo)
{
    guest::TempDir root;
    root.file("a", "1");
    root.file("b", std::string(100, 'b'));
    root.file("c", "3");
    root.file(std::string(30, 'n'), "4");

    qemu::Archive few = qemu::pack_files(root.path(), {.total = 1 << 20, .files = 2, .name = 4095});
    EXPECT_EQ(unpack(few.bytes).size(), 2u);
    EXPECT_EQ(few.skipped.size(), 2u);

    // The bound covers the whole archive with its headers, padding and end. File a takes 8 + 4 =
    // 12 bytes and fits, while b needs 8 + 104 = 112 and cannot, so it is the first one reported.
    qemu::Archive small = qemu::pack_files(root.path(), {.total = 64, .files = 100, .name = 4095});
    auto got = unpack(small.bytes);
    EXPECT_LE(small.bytes.size(), 64u);
    EXPECT_EQ(got.count("b"), 0u);
    EXPECT_EQ(got.count("a"), 1u);
    ASSERT_FALSE(small.skipped.empty());
    EXPECT_EQ(small.skipped.front().rfind("b: ", 0), 0u) << small.skipped.front();

    // A file at the top goes before the deeper ones, whatever its name.
    guest::TempDir nested;
    // By name a_dir/deep would come before z, so with room for one file this tells the two orders
    // apart.
    std::filesystem::create_directory(nested.path() / "a_dir");
    nested.file("a_dir/deep", std::string(40, 'd'));
    nested.file("z", "top");
    qemu::Archive shallow = qemu::pack_files(nested.path(), {.total = 1 << 20, .files = 1, .name = 4095});
    EXPECT_EQ(unpack(shallow.bytes).count("z"), 1u);
    EXPECT_EQ(unpack(shallow.bytes).count("a_dir/deep"), 0u);
    EXPECT_EQ(shallow.skipped, std::vector<std::string>{"a_dir/deep: more than 1 files"});

    // The names a, b and c are within 8 characters, so the long one must be the sole entry in the
    // list.
    qemu::Archive short_names = qemu::pack_files(root.path(), {.total = 1 << 20, .files = 100, .name = 8});
    EXPECT_EQ(unpack(short_names.bytes).count(std::string(30, 'n')), 0u);
    EXPECT_EQ(short_names.skipped, std::vector<std::string>{std::string(30, 'n') + ": path too long"});
}

// A stand-in for qemu-system-i386: writes the console and record bytes of
// files of its own to the lines elfrun gives it, copies the stdin module to
// the console if asked, then stays as long as it is told.
class FakeQemu {
public:
    explicit FakeQemu(const std::string& console, const Bytes& records, int hold_seconds = 0,
                      bool echo_stdin = false)
    {
        // The bytes go into files which the script copies with cat, so zero bytes and quotes need
        // no escaping in the shell.
        dir_.file("console.bin", console);
        dir_.write("records.bin", records);
        std::string script =
            "#!/bin/sh\n"
            "echo $$ > " + (dir_.path() / "pid").string() + "\n"
            "for a; do case $a in\n"
            "  pipe,id=console,path=*) con=${a#*path=}.out ;;\n"
            "  file,id=records,path=*) rec=${a#*path=} ;;\n"
            "esac; done\n"
            "for a; do case $a in *' stdin') modules=$a ;; esac; done\n"
            "cat " + (dir_.path() / "console.bin").string() + " > \"$con\"\n" +
            (echo_stdin ? "m=${modules##*,}; cat \"${m% stdin}\" > \"$con\"\n" : "") +
            "cat " + (dir_.path() / "records.bin").string() + " > \"$rec\"\n"
            "exec sleep " + std::to_string(hold_seconds) + "\n";
        program_ = dir_.file("qemu", script).string();
        // Without execute permission the script could not be started as a program.
        std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    }
    std::vector<std::string> env() const
    {
        // The script never looks at the kernel it is given, so its own path serves as a kernel
        // file that exists. Callers pick the two entries by index, QEMU's first.
        return {"ELFRUN_QEMU=" + program_, "ELFRUN_KERNEL=" + program_};
    }
    bool started() const { return std::filesystem::exists(dir_.path() / "pid"); }
    pid_t pid() const
    {
        std::ifstream in(dir_.path() / "pid");
        pid_t p = 0;
        in >> p;
        return p;
    }

private:
    guest::TempDir dir_;
    std::string program_;
};

guest::Finished elfrun_with(const std::vector<std::string>& env, std::vector<std::string> args,
                            const guest::Spawn& how = {})
{
    // The assignments must come before the program's name, since env takes the first word without
    // an equals sign as the command.
    std::vector<std::string> all = env;
    all.push_back(ELFRUN_PROGRAM);
    all.push_back("--engine");
    all.push_back("qemu");
    all.insert(all.end(), args.begin(), args.end());
    return guest::run_process(ENV_PROGRAM, all, how);
}

// Signal 0 checks for the process and sends nothing. A process that has ended but has not been
// waited for still counts as there, so this also needs its parent to have collected it. The test
// for a positive id keeps 0 from meaning the caller's own process group.
bool gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(QemuEngine, ConsoleTraceAndStatusComeFromTheLines)
{
    guest::TempDir root;
    const std::string image = ELFTEST_IMAGE;
    // The result 0x12A is 298 in the trace, but an exit status keeps the low 8 bits, 0x2A. The
    // console text and the records are independent here: "there" is printed though no write record
    // mentions it.
    FakeQemu fake("hi\nthere\n",
                  cat({call_record(0, 0x08001000, 3, 0, 3, "hi\n", 3), call_record(4, 5, 0, 0, 0, "", 0),
                       end_record(refkernel::end_returned, {0x12A})}));
    guest::Finished f = elfrun_with(fake.env(), {"--trace", "--root", root.path().string(), image});
    EXPECT_EQ(f.out, "hi\nthere\n");
    EXPECT_EQ(f.err, "write(0x08001000 \"hi\\n\", 3) = 3\ncall4(5) = 0\n+++ returned 298 +++\n");
    EXPECT_EQ(f.status, 0x2A);
    EXPECT_TRUE(gone(fake.pid()));

    guest::Finished quiet = elfrun_with(fake.env(), {"-q", "--root", root.path().string(), image});
    EXPECT_EQ(quiet.out, "hi\nthere\n");
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.status, 0x2A);
}

TEST(QemuEngine, StandardInputIsHandedOverWhole)
{
    guest::TempDir root;
    FakeQemu fake("", end_record(refkernel::end_returned, {0}), 0, true);
    guest::Spawn how;
    // The length is given because the text holds a zero byte, where a plain literal would end: 9
    // characters, the zero and 3 more make 13.
    how.input = std::string("line one\n\0two", 13);
    guest::Finished f = elfrun_with(fake.env(), {"-q", "--root", root.path().string(), ELFTEST_IMAGE}, how);
    EXPECT_EQ(f.out, how.input);
    EXPECT_EQ(f.status, 0);
}

TEST(QemuEngine, EndsOfTheRunHaveTheDefaultEnginesStatuses)
{
    guest::TempDir root;
    const struct {
        const char* name;
        Bytes records;
        int status;
        const char* first_line;
    } cases[] = {
        {"unknown call", end_record(refkernel::end_unknown_call, {7}), 159, "elfrun: unknown kernel call 7"},
        {"budget", end_record(refkernel::end_budget, {1000, 0}), 124,
         "elfrun: instruction budget of 100000000 used up"},
        {"refused", cat({end_record(refkernel::end_refused, {9}), text("too big!!")}), 126, "elfrun: too big!!"},
        {"fault", fault_record(14, 6, 0x10, 0x08000000, {0xA3, 0x10, 0, 0, 0}), 139,
         "elfrun: write to unmapped memory at 0x00000010 (4 bytes), eip 0x08000000 (_start)"},
        {"garbage", text("Zzz"), qemu::failed_status, "elfrun: the kernel's records make no sense: a record tagged 0x5a"},
        {"no end at all", {}, qemu::failed_status, "elfrun: --engine qemu: QEMU ended (status 0) before the run did"},
    };
    for (const auto& c : cases) {
        FakeQemu fake("", c.records);
        guest::Finished f = elfrun_with(fake.env(), {"--root", root.path().string(), ELFTEST_IMAGE});
        EXPECT_EQ(f.status, c.status) << c.name << "\n" << f.err;
        // A fault's report goes on with its registers, so the comparison stops at the first
        // newline.
        EXPECT_EQ(f.err.substr(0, f.err.find('\n')), c.first_line) << c.name;
        EXPECT_TRUE(gone(fake.pid())) << c.name;
    }
}

TEST(QemuEngine, MissingPiecesAndFailuresSayWhatAndHaveStatusesOfTheirOwn)
{
    guest::TempDir root;
    FakeQemu fake("", end_record(refkernel::end_returned, {0}));
    const std::string kernel = fake.env()[1];
    const std::vector<std::string> args = {"--root", root.path().string(), ELFTEST_IMAGE};
    const struct {
        const char* name;
        std::vector<std::string> env;
        int status;
        const char* start;
    } cases[] = {
        {"no QEMU", {"ELFRUN_QEMU=/nonexistent/qemu", kernel}, qemu::unavailable_status,
         "elfrun: --engine qemu: /nonexistent/qemu not found"},
        {"no kernel", {fake.env()[0], "ELFRUN_KERNEL=/nonexistent/refkernel"}, qemu::unavailable_status,
         "elfrun: --engine qemu: the reference kernel is not found"},
        {"QEMU fails", {"ELFRUN_QEMU=/bin/false", kernel}, qemu::failed_status,
         "elfrun: --engine qemu: QEMU ended (status 1) before the run did"},
    };
    for (const auto& c : cases) {
        guest::Finished f = elfrun_with(c.env, args);
        EXPECT_EQ(f.status, c.status) << c.name;
        EXPECT_EQ(f.err.rfind(c.start, 0), 0u) << c.name << "\n" << f.err;
        // A failure of the engine itself is told in one line, with no register dump or trace after
        // it.
        EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
    }
    // The command line is checked first, as under the default engine.
    for (auto [option, message] : {std::pair{"--stats", "--stats is not available with --engine qemu"},
                                   std::pair{"--break=misalign-stack", "--break is not available with --engine qemu"}}) {
        FakeQemu unused("", end_record(refkernel::end_returned, {0}));
        guest::Finished refused = elfrun_with(unused.env(), {option, ELFTEST_IMAGE});
        EXPECT_EQ(refused.status, 125) << option;
        EXPECT_EQ(refused.err.rfind(std::string("elfrun: ") + message, 0), 0u) << refused.err;
        EXPECT_FALSE(unused.started()) << option;
    }
    guest::Finished help = guest::run_process(ELFRUN_PROGRAM, {"--help"});
    for (const char* word : {"--engine qemu|unicorn", "ELFRUN_QEMU", "ELFRUN_KERNEL", "  122  ", "  123  "})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    guest::Finished other = guest::run_process(ELFRUN_PROGRAM, {"--engine", "bochs", ELFTEST_IMAGE});
    EXPECT_EQ(other.status, 125);
    EXPECT_EQ(other.err.rfind("elfrun: --engine needs qemu or unicorn, not 'bochs'\n", 0), 0u) << other.err;
}

TEST(QemuEngine, AHungGuestIsStoppedAtTheTimeLimit)
{
    guest::TempDir root;
    // With no end record and a hold of 30 seconds, the one-second limit set below has to end the
    // run. The console text sent before the stop must still come out, and the process must be gone
    // well before its sleep would be over.
    FakeQemu fake("up\n", {}, 30);
    auto env = fake.env();
    env.push_back("ELFRUN_QEMU_SECONDS=1");
    guest::Finished f = elfrun_with(env, {"--root", root.path().string(), ELFTEST_IMAGE});
    EXPECT_EQ(f.status, qemu::failed_status);
    EXPECT_EQ(f.out, "up\n");
    EXPECT_EQ(f.err, "elfrun: --engine qemu: the run did not end within 1 s; QEMU stopped\n");
    EXPECT_TRUE(gone(fake.pid()));
}

TEST(QemuEngine, AStopBySignalStopsQemuToo)
{
    guest::TempDir root;
    for (int signal : {SIGINT, SIGTERM}) {
        FakeQemu fake("up\n", {}, 30);
        std::vector<std::string> args = fake.env();
        args.insert(args.end(), {ELFRUN_PROGRAM, "--engine", "qemu", "--root", root.path().string(), ELFTEST_IMAGE});
        guest::Child child(ENV_PROGRAM, args);
        // Waiting for the console text makes sure that QEMU is up and its process id written
        // before the signal goes out. A signal sent earlier could land before there was anything
        // to stop.
        ASSERT_TRUE(child.wait_for_output(std::regex("(up)\n")));
        child.send_signal(signal);
        guest::Finished f = child.finish();
        // SIGINT gives 130 and SIGTERM 143, the shell's usual statuses for these signals.
        EXPECT_EQ(f.status, 128 + signal);
        EXPECT_EQ(f.err, std::string("elfrun: interrupted by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + "\n");
        EXPECT_TRUE(gone(fake.pid()));
    }
}

// Standard input is read to its end before QEMU starts; a stop while it
// waits for that end is a stop all the same.
TEST(QemuEngine, AStopWhileStandardInputIsReadStopsTheRun)
{
    guest::TempDir root;
    FakeQemu fake("", end_record(refkernel::end_returned, {0}));
    guest::Spawn how;
    how.input = "some";
    // The input's end is held back after "some", so elfrun is still waiting for it when the signal
    // arrives.
    how.hold_input = true;
    how.signals = {SIGTERM};
    how.signal_when_waiting = true;
    guest::Finished f = elfrun_with(fake.env(), {"--root", root.path().string(), ELFTEST_IMAGE}, how);
    EXPECT_EQ(f.status, 128 + SIGTERM);
    EXPECT_EQ(f.err, "elfrun: interrupted by SIGTERM\n");
}

TEST(QemuEngine, ConsoleOutputThatFailsStopsTheRunAtItsWrite)
{
    guest::TempDir root;
    // The record says that the write gave 6, and the run would end with 0. The host's failure has
    // to override both: the traced result becomes -1 with the host's error, and the end record is
    // not acted on.
    FakeQemu fake("hello\n", cat({call_record(0, 0x08001000, 6, 0, 6, "hello\n", 6),
                                   end_record(refkernel::end_returned, {0})}));
    guest::Spawn how;
    how.out = guest::Output::full;
    guest::Finished f = elfrun_with(fake.env(), {"--trace", "--root", root.path().string(), ELFTEST_IMAGE}, how);
    EXPECT_EQ(f.status, 141);
    EXPECT_EQ(f.err, "write(0x08001000 \"hello\\n\", 6) = -1 (host: No space left on device)\n"
                     "elfrun: console output failed: No space left on device\n");

    // The write's record never comes: the run ends all the same.
    FakeQemu silent("hello\n", {}, 30);
    guest::Finished g = elfrun_with(silent.env(), {"--trace", "--root", root.path().string(), ELFTEST_IMAGE}, how);
    EXPECT_EQ(g.status, 141);
    EXPECT_EQ(g.err, "elfrun: console output failed: No space left on device\n");
    EXPECT_TRUE(gone(silent.pid()));
}

TEST(QemuEngine, ConsoleOutputThatFailsStopsTheRun)
{
    guest::TempDir root;
    // The same failure without --trace, where no trace line is due and the run must not depend on
    // one to notice that its output is lost.
    FakeQemu fake("hello\n", {}, 30);
    guest::Spawn how;
    how.out = guest::Output::full;
    guest::Finished f = elfrun_with(fake.env(), {"--root", root.path().string(), ELFTEST_IMAGE}, how);
    EXPECT_EQ(f.status, 141);
    EXPECT_EQ(f.err, "elfrun: console output failed: No space left on device\n");
    EXPECT_TRUE(gone(fake.pid()));
}

}  // namespace
