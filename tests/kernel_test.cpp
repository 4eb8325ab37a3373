// The kernel's answers, on a plain memory with the program's rights.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include "elfrun/interrupt.h"
#include "elfrun/kernel.h"
#include "elfrun/trace.h"
#include "support/temp_dir.h"

namespace {

using elfrun::Access;
using elfrun::Kernel;

// 512 KiB at 0x1000: the first half readable only, the second writable.
// It remembers the largest piece the kernel moved at once.
class FakeMemory : public elfrun::GuestMemory {
public:
    // The range is 0x1000 up to but not including 0x81000, and the writable half starts at
    // 0x41000. Trace texts further down spell out these addresses, so changing a constant means
    // changing them too.
    static constexpr uint32_t base = 0x1000, size = 0x80000, writable = base + size / 2;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(size, 0);
    // Mutable because read() is const but still has to note the size of the piece it moved.
    mutable size_t largest_piece = 0;

    // The end is computed in 64 bits so that a range near the top of the address space cannot
    // wrap: 0xFFFFFFFF plus 2 gives 0x100000001, which is out of range, instead of 1. Checking
    // just the start against the writable half is enough, because that half runs to the end of
    // memory.
    bool accessible(uint32_t address, uint32_t n, Access access) const override
    {
        uint64_t end = uint64_t{address} + n;
        if (address < base || end > base + size)
            return false;
        return access == Access::read || address >= writable;
    }
    // There is no range check here or in write(): the kernel must have asked accessible() first.
    void read(uint32_t address, std::span<uint8_t> out) const override
    {
        largest_piece = std::max(largest_piece, out.size());
        std::copy_n(bytes.begin() + (address - base), out.size(), out.begin());
    }
    void write(uint32_t address, std::span<const uint8_t> data) override
    {
        largest_piece = std::max(largest_piece, data.size());
        std::copy(data.begin(), data.end(), bytes.begin() + (address - base));
    }
    // Test setup that goes around the access rights and the piece counter, so it can fill the
    // read-only half. It needs room for one byte more than the text, for the terminating 0.
    uint32_t put(uint32_t address, std::string_view s)
    {
        std::copy(s.begin(), s.end(), bytes.begin() + (address - base));
        bytes[address - base + s.size()] = 0;
        return address;
    }
};

// EAX of a call that lets the program go on.
uint32_t answer(Kernel& k, FakeMemory& m, uint32_t number, uint32_t eax, uint32_t ecx, uint32_t edx)
{
    // A stopping answer is reported as a test failure but does not end the test. Calls that are
    // meant to stop the run go to Kernel::answer directly.
    elfrun::Answer a = k.answer(m, number, eax, ecx, edx);
    EXPECT_FALSE(a.stops()) << a.message;
    return a.value;
}

// Places the path at the base of memory and opens it there. Whatever a test had put at that
// address is overwritten, and a return value of 0 means the open failed.
uint32_t open(Kernel& k, FakeMemory& m, std::string_view path)
{
    m.put(FakeMemory::base, path);
    return answer(k, m, elfrun::SYS_OPEN, FakeMemory::base, 0, 0);
}

TEST(Kernel, OpensReadsAndClosesFilesBeneathTheRoot)
{
    guest::TempDir dir;
    dir.file("test.elf", "0123456789");
    std::filesystem::create_directory(dir.path() / "sub");
    dir.file("sub/inner", "abc");
    Kernel k({.root = dir.path()});
    FakeMemory m;

    uint32_t h = open(k, m, "test.elf");
    ASSERT_NE(h, 0u);
    // For a read, EAX is the buffer, ECX the number of bytes and EDX the handle.
    EXPECT_EQ(answer(k, m, elfrun::SYS_READ, FakeMemory::writable, 4, h), 4u);
    // The fifth byte is compared as well: it must still be 0, so the read stored no more than the
    // four bytes asked for.
    EXPECT_EQ(std::string(m.bytes.begin() + (FakeMemory::writable - FakeMemory::base),
                          m.bytes.begin() + (FakeMemory::writable - FakeMemory::base) + 5),
              std::string("0123\0", 5));
    // The file position advances; a short file gives what it has.
    EXPECT_EQ(answer(k, m, elfrun::SYS_READ, FakeMemory::writable, 100, h), 6u);
    EXPECT_EQ(k.calls().back().data, "456789");
    EXPECT_EQ(answer(k, m, elfrun::SYS_CLOSE, h, 0, 0), 0u);
    EXPECT_EQ(k.calls().back().failure, elfrun::Failure::none);
    // A closed handle reads nothing and cannot be closed again.
    EXPECT_EQ(answer(k, m, elfrun::SYS_READ, FakeMemory::writable, 4, h), 0xFFFFFFFFu);
    EXPECT_EQ(k.calls().back().failure, elfrun::Failure::bad_handle);
    EXPECT_EQ(answer(k, m, elfrun::SYS_CLOSE, h, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(k.calls().back().failure, elfrun::Failure::bad_handle);

    EXPECT_NE(open(k, m, "sub/inner"), 0u);
    EXPECT_NE(open(k, m, "/test.elf"), 0u) << "absolute paths start at the root";
    // A path may go up with ".." as long as it stays beneath the root.
    EXPECT_NE(open(k, m, "sub/../test.elf"), 0u);
}

TEST(Kernel, NoPathLeavesTheRoot)
{
    guest::TempDir outside;
    outside.file("secret", "x");
    guest::TempDir dir;
    std::filesystem::create_directory(dir.path() / "sub");
    // Links lie inside the root but lead outside it, one to a file and one to a directory, so
    // checking the text of a path alone would let them through.
    std::filesystem::create_symlink(outside.path() / "secret", dir.path() / "link");
    std::filesystem::create_directory_symlink(outside.path(), dir.path() / "dirlink");
    // The link climbs eight levels before naming the outside file, so it tries the escape with a
    // relative target where the others use an absolute one.
    std::filesystem::create_symlink("../../../../../../../../" + (outside.path() / "secret").string(),
                                    dir.path() / "sub" / "relative");
    // Opening a fifo for reading normally blocks until a writer appears, so a kernel that did not
    // turn it away could hang here.
    ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    Kernel k({.root = dir.path()});
    FakeMemory m;

    // Names the secret by going up one level and into the other temporary directory, which works
    // as an escape when both directories share a parent.
    std::string up = "../" + outside.path().filename().string() + "/secret";
    using elfrun::Failure;
    const std::pair<std::string, Failure> cases[] = {
        {up, Failure::outside_root},
        {std::string("/../../") + up, Failure::outside_root},
        {"link", Failure::outside_root},
        {"dirlink/secret", Failure::outside_root},
        {"sub/relative", Failure::outside_root},
        // An absolute path starts at the root, where there is no such file.
        {(outside.path() / "secret").string(), Failure::no_such_file},
        {".", Failure::not_regular_file},
        {"/", Failure::not_regular_file},
        {"sub", Failure::not_regular_file},
        {"fifo", Failure::not_regular_file},
        {"missing", Failure::no_such_file},
        {"sub/missing", Failure::no_such_file},
        {"", Failure::no_such_file},
    };
    for (const auto& [path, failure] : cases) {
        EXPECT_EQ(open(k, m, path), 0u) << path;
        // The recorded data is the path as the program gave it, not a resolved host path.
        EXPECT_EQ(k.calls().back().data, path);
        EXPECT_EQ(k.calls().back().failure, failure) << path;
    }
}

TEST(Kernel, PathsAndBuffersMustLieInTheProgramsMemory)
{
    guest::TempDir dir;
    dir.file("f", "data");
    Kernel k({.root = dir.path()});
    FakeMemory m;
    // A path that runs off the end of memory without a terminator.
    std::fill(m.bytes.end() - 8, m.bytes.end(), 'a');
    // The last eight bytes of memory are all 'a', so the search for the terminator reaches the end
    // of memory and the address is at fault, not the name.
    EXPECT_EQ(answer(k, m, elfrun::SYS_OPEN, FakeMemory::base + FakeMemory::size - 8, 0, 0), 0u);
    EXPECT_EQ(k.calls().back().failure, elfrun::Failure::bad_address);
    EXPECT_EQ(answer(k, m, elfrun::SYS_OPEN, 0x10, 0, 0), 0u);
    EXPECT_EQ(k.calls().back().failure, elfrun::Failure::bad_address);
    // A path of 4096 bytes and no nul names no file.
    std::fill_n(m.bytes.begin() + 0x1000, 4096, 'p');
    // The byte after the 4096 is 0, so this string does end within memory. It is turned down for
    // its length, which is why the reason differs from the one above.
    EXPECT_EQ(answer(k, m, elfrun::SYS_OPEN, FakeMemory::base + 0x1000, 0, 0), 0u);
    EXPECT_EQ(k.calls().back().failure, elfrun::Failure::no_such_file);

    uint32_t h = open(k, m, "f");
    ASSERT_NE(h, 0u);
    // Read into read-only memory, or past the end: refused, nothing stored.
    auto before = m.bytes;
    // The buffer is readable but not writable. A read call stores into guest memory, so it needs
    // write access.
    EXPECT_EQ(answer(k, m, elfrun::SYS_READ, FakeMemory::base + 16, 4, h), 0xFFFFFFFFu);
    // Only two of the four bytes lie inside memory. The request is refused as a whole; the two
    // that would fit are not filled, as the comparison with the earlier copy shows.
    EXPECT_EQ(answer(k, m, elfrun::SYS_READ, FakeMemory::base + FakeMemory::size - 2, 4, h), 0xFFFFFFFFu);
    EXPECT_EQ(k.calls().back().failure, elfrun::Failure::bad_address);
    EXPECT_EQ(m.bytes, before);
    // Write from unmapped memory: refused, nothing reaches the console.
    EXPECT_EQ(answer(k, m, elfrun::SYS_WRITE, 0x10, 4, 0), 0xFFFFFFFFu);
    EXPECT_EQ(k.calls().back().failure, elfrun::Failure::bad_address);
    EXPECT_EQ(k.console(), "");
    m.put(FakeMemory::base, "hello");
    EXPECT_EQ(answer(k, m, elfrun::SYS_WRITE, FakeMemory::base, 5, 0), 5u);
    // The address is the same unmapped one as before, but with a length of 0 it does not matter.
    EXPECT_EQ(answer(k, m, elfrun::SYS_WRITE, 0x10, 0, 0), 0u) << "nothing to write is no fault";
    EXPECT_EQ(k.console(), "hello");
}

// Zero is what a failed open returns, so no file may get it as its handle. After 0xFFFFFFFF the
// counter would wrap to 0; it must skip to 1. The value 0xFFFFFFFF itself is a valid handle,
// although it equals the error answer of other calls.
TEST(Kernel, HandlesAreNeverZero)
{
    guest::TempDir dir;
    dir.file("f", "");
    Kernel k({.root = dir.path()});
    FakeMemory m;
    k.set_next_handle(0xFFFFFFFF);
    EXPECT_EQ(open(k, m, "f"), 0xFFFFFFFFu);
    EXPECT_EQ(open(k, m, "f"), 1u);
    EXPECT_EQ(open(k, m, "f"), 2u);
}

// However many opens a program makes, it holds no more than so many host
// descriptors.
TEST(Kernel, AtMostSoManyFilesAreOpenAtOnce)
{
    guest::TempDir dir;
    dir.file("f", "");
    Kernel k({.root = dir.path()});
    FakeMemory m;
    std::vector<uint32_t> handles;
    for (uint32_t i = 0; i < elfrun::max_open_files; ++i)
        handles.push_back(open(k, m, "f"));
    EXPECT_EQ(std::count(handles.begin(), handles.end(), 0u), 0);
    EXPECT_EQ(open(k, m, "f"), 0u) << "one more than the bound";
    EXPECT_EQ(k.calls().back().failure, elfrun::Failure::too_many_open_files);
    // Closing a handle from the middle frees exactly one place: the next open takes it, and the
    // one after that fails again.
    EXPECT_EQ(answer(k, m, elfrun::SYS_CLOSE, handles[7], 0, 0), 0u);
    EXPECT_NE(open(k, m, "f"), 0u) << "room again after a close";
    EXPECT_EQ(open(k, m, "f"), 0u);
}

TEST(Kernel, GetcharHandsBackQueuedValuesThenZero)
{
    Kernel k;
    FakeMemory m;
    // 0x1FF comes back whole. The kernel does not cut a queued value to a byte.
    k.queue_keys({0x61, 0x1FF});
    EXPECT_EQ(answer(k, m, elfrun::SYS_GETCHAR, 0, 0, 0), 0x61u);
    EXPECT_EQ(answer(k, m, elfrun::SYS_GETCHAR, 0, 0, 0), 0x1FFu);
    EXPECT_EQ(k.getchars_after_end(), 0u);
    EXPECT_EQ(answer(k, m, elfrun::SYS_GETCHAR, 0, 0, 0), 0u);
    EXPECT_EQ(k.calls().back().failure, elfrun::Failure::end_of_input);
    // A different call between two reads at the end of input must not disturb the count, which
    // ends at 2.
    EXPECT_EQ(answer(k, m, elfrun::SYS_CALL4, 42, 0, 0), 0u);
    EXPECT_EQ(answer(k, m, elfrun::SYS_GETCHAR, 0, 0, 0), 0u);
    EXPECT_EQ(k.getchars_after_end(), 2u);
    EXPECT_EQ(k.calls().size(), 5u);
    // Index 3 is the call4 above: two keys and one end of input were recorded before it.
    EXPECT_EQ(k.calls()[3].eax, 42u);
    for (uint32_t unknown : {5u, 11u, 13u, 0x80u, 0xFFFFFFFFu}) {
        elfrun::Answer a = k.answer(m, unknown, 0, 0, 0);
        EXPECT_EQ(a.kind, elfrun::Answer::Kind::unknown_call) << unknown;
        EXPECT_EQ(a.message, "unknown kernel call " + std::to_string(unknown));
    }
    // Still five, so unknown calls are answered with a stopping kind but leave no record.
    EXPECT_EQ(k.calls().size(), 5u);
}

// Keys come from the keyboard's descriptor as they come, and a stop asked
// for just before getchar would wait (a signal between the machine's look
// and the wait) is not lost.
TEST(Kernel, GetcharTakesKeysAsTheyComeAndAWaitCanAlwaysBeStopped)
{
    int ends[2];
    // Non-blocking, as a standard input may be left: a read that finds
    // nothing waits for more, it is not the end of input.
    ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
    // The stream owns the reading end and closes it when the test is over; the writing end is
    // closed by hand below.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> keys(fdopen(ends[0], "r"), std::fclose);
    ASSERT_TRUE(keys);
    Kernel k({.keyboard = keys.get()});
    FakeMemory m;
    // Both letters are in the pipe before the first call, so each getchar must take one and leave
    // the other for the next.
    ASSERT_EQ(::write(ends[1], "ab", 2), 2);
    EXPECT_EQ(answer(k, m, elfrun::SYS_GETCHAR, 0, 0, 0), uint32_t{'a'});
    EXPECT_EQ(answer(k, m, elfrun::SYS_GETCHAR, 0, 0, 0), uint32_t{'b'});

    elfrun::Answer a;
    {
        // Were the stop lost, the call would wait: a key after a while ends
        // that wait, and the test fails instead of hanging.
        std::mutex mutex;
        // The _any variant is needed for a wait that also ends on a stop token. The predicate is
        // always false, so just the five seconds or the stop can end it.
        std::condition_variable_any never;
        // Declared after the mutex and the condition variable, so it is destroyed first: its
        // destructor requests the stop and joins while both still exist. A test that passes
        // therefore does not sit out the five seconds.
        std::jthread watchdog([&](std::stop_token stop) {
            std::unique_lock lock(mutex);
            never.wait_for(lock, stop, std::chrono::seconds(5), [] { return false; });
            if (!stop.stop_requested())
                (void)!::write(ends[1], "!", 1);
        });
        // Requested before the call, so no signal arrives during the wait to break it. The kernel
        // has to notice the request that is already pending.
        ASSERT_TRUE(elfrun::request_interrupt(SIGINT));
        a = k.answer(m, elfrun::SYS_GETCHAR, 0, 0, 0);
        // The request is not tied to one Kernel object, so it has to be withdrawn before the next
        // getchar.
        elfrun::clear_interrupt();
    }
    EXPECT_EQ(a.kind, elfrun::Answer::Kind::interrupted) << "waited, then got " << a.value;

    // A wake-up descriptor that turns readable ends the wait too, and the
    // call gives way without a trace of it.
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    ASSERT_EQ(::write(wake[1], "w", 1), 1);
    // The pipe already holds a byte, so the descriptor is readable from the start and the wait
    // ends at once.
    k.wake_on(wake[0]);
    // Remembered so that the check below can show the woken call was not recorded. The program can
    // then repeat it as if it had not been made.
    const size_t calls = k.calls().size();
    EXPECT_EQ(k.answer(m, elfrun::SYS_GETCHAR, 0, 0, 0).kind, elfrun::Answer::Kind::woken);
    EXPECT_EQ(k.calls().size(), calls);
    EXPECT_EQ(k.getchars_after_end(), 0u) << "a call that gave way is no end of input";
    // Now a key and the wake-up may both be ready; the key must win, or a busy wake-up descriptor
    // could starve the input.
    ASSERT_EQ(::write(ends[1], "c", 1), 1);
    EXPECT_EQ(answer(k, m, elfrun::SYS_GETCHAR, 0, 0, 0), uint32_t{'c'}) << "a key goes first";
    // Detached before its descriptors are closed, so the kernel does not go on watching a number
    // the host may give to something else.
    k.wake_on(-1);
    ::close(wake[0]);
    ::close(wake[1]);
    ASSERT_EQ(::write(ends[1], "d", 1), 1);
    EXPECT_EQ(answer(k, m, elfrun::SYS_GETCHAR, 0, 0, 0), uint32_t{'d'});
    ::close(ends[1]);
    // With the writing end closed a read reports the end of the input, unlike an open but empty
    // pipe, where the call waits.
    EXPECT_EQ(answer(k, m, elfrun::SYS_GETCHAR, 0, 0, 0), 0u) << "the input has ended";
}

// A stream that closes itself, and what was written to it.
using Stream = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The host removes a tmpfile when it is closed, so nothing has to be cleaned up.
Stream temporary() { return {std::tmpfile(), std::fclose}; }

// Flushes first so that buffered output is seen, then reads from the start. The character is kept
// in an int because a byte of 0xFF stored in a char could look like EOF.
std::string contents(std::FILE* f)
{
    std::fflush(f);
    std::rewind(f);
    std::string s;
    for (int c; (c = std::fgetc(f)) != EOF;)
        s += static_cast<char>(c);
    return s;
}

// Makes text in which a misplaced chunk shows. The term i * 7 alone repeats every 256 bytes; i /
// 251 shifts it. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 in its low 8 bits.
std::string pattern(size_t size)
{
    std::string s(size, 0);
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

TEST(Kernel, MovesBytesAChunkAtATimeStraightFromAndIntoMemory)
{
    guest::TempDir dir;
    // Three full chunks and a rest of 123 bytes, so the loop over chunks and its shorter last
    // piece are both used.
    const std::string file = pattern(3 * elfrun::transfer_chunk + 123);
    dir.file("big", file);
    const std::string text = pattern(FakeMemory::size / 2);
    // Run with and without recording, because keeping a copy of the data must change neither the
    // bytes moved nor the size of the pieces.
    for (bool record : {true, false}) {
        Stream console = temporary();
        Kernel k({.root = dir.path(), .console = console.get(), .record = record});
        FakeMemory m;
        std::copy(text.begin(), text.end(), m.bytes.begin());

        // For a write, EAX is the address and ECX the length. The source is the whole read-only
        // half, 262144 bytes.
        EXPECT_EQ(answer(k, m, elfrun::SYS_WRITE, FakeMemory::base, FakeMemory::size / 2, 0),
                  FakeMemory::size / 2);
        EXPECT_EQ(contents(console.get()), text);
        EXPECT_EQ(k.console(), record ? text : "");

        // More asked for than the file holds: what it holds, no more.
        uint32_t h = open(k, m, "big");
        EXPECT_EQ(answer(k, m, elfrun::SYS_READ, FakeMemory::writable, FakeMemory::size / 2, h),
                  file.size());
        EXPECT_EQ(std::string(m.bytes.begin() + (FakeMemory::writable - FakeMemory::base),
                              m.bytes.begin() + (FakeMemory::writable - FakeMemory::base) +
                                  static_cast<long>(file.size())),
                  file);
        // The byte just past the file's content must still be 0, although the buffer offered was
        // larger.
        EXPECT_EQ(m.bytes[FakeMemory::writable - FakeMemory::base + file.size()], 0);
        // Covers reads and writes in both directions, since the fake memory keeps one maximum for
        // all of them.
        EXPECT_LE(m.largest_piece, elfrun::transfer_chunk) << "record " << record;
        if (record) {
            EXPECT_EQ(k.calls().front().data, text);
            EXPECT_EQ(k.calls().back().data, file);
        }
    }
}

// No trace_bytes is given, so this pins the default of 32. The dots appear when more was moved
// than is shown: 100 bytes get them, exactly 32 do not.
TEST(Kernel, TraceShowsTheFirstBytesOfAWriteOrRead)
{
    guest::TempDir dir;
    dir.file("f", std::string(40, 'r'));
    Stream trace = temporary();
    // Recording is off, so the trace must get its bytes without relying on the stored calls.
    Kernel k({.root = dir.path(), .trace = trace.get(), .record = false});
    FakeMemory m;
    std::fill_n(m.bytes.begin() + 0x100, 100, 'w');
    answer(k, m, elfrun::SYS_WRITE, FakeMemory::base + 0x100, 100, 0);
    answer(k, m, elfrun::SYS_WRITE, FakeMemory::base + 0x100, 32, 0);
    uint32_t h = open(k, m, "f");
    // Asks for 1000 bytes of a 40-byte file. The dots depend on the 40 that arrived, and the data
    // stands after the result because it is known only then.
    answer(k, m, elfrun::SYS_READ, FakeMemory::writable, 1000, h);
    EXPECT_EQ(contents(trace.get()),
              "write(0x00001100 \"" + std::string(32, 'w') + "\"..., 100) = 100\n"
              "write(0x00001100 \"" + std::string(32, 'w') + "\", 32) = 32\n"
              "open(0x00001000 \"f\", 0) = 3\n"
              "read(0x00041000, 1000, 3) = 40 \"" + std::string(32, 'r') + "\"...\n");
}

// A trace line from a call alone, as any engine describes it.
TEST(Kernel, TraceLineSaysWhatACallDidOrWhyItFailed)
{
    using elfrun::Failure;
    // Builds a finished call without a kernel or memory, with arguments in register order, then
    // the result and the data moved. The reason for failure is set afterwards by name and defaults
    // to none.
    auto call = [](uint32_t number, uint32_t eax, uint32_t ecx, uint32_t edx, uint32_t result, std::string data,
                   Failure failure = Failure::none) {
        elfrun::KernelCall c{number, eax, ecx, edx, result, std::move(data), 0};
        c.failure = failure;
        return c;
    };
    // The same number as -1 and as a handle. A failed write, close or read prints it as -1, while
    // an open without a failure prints 4294967295.
    constexpr uint32_t failed = 0xFFFFFFFF;
    const std::string forty(40, 'x');
    // Rows are grouped by call number. Escapes follow C, with \x for bytes that have no short
    // form. A getchar value shows a character when it has a printable or short form: 0x73 does,
    // while 0x7f, 0x1ff and 0 stand alone. A path whose address was bad is left out, even if part
    // of it was read.
    const struct {
        elfrun::KernelCall call;
        const char* line;
    } cases[] = {
        {call(0, 0x08001000, 3, 0, 3, "a\"\n"), "write(0x08001000 \"a\\\"\\n\", 3) = 3"},
        {call(0, 0x08001000, 40, 0, 40, forty), "write(0x08001000 \"xxxxxxxx\"..., 40) = 40"},
        {call(0, 0x10, 4, 0, failed, "", Failure::bad_address), "write(0x00000010, 4) = -1 (bad address)"},
        {call(1, 0x08001000, 0, 0, 3, "test.elf"), "open(0x08001000 \"test.elf\", 0) = 3"},
        {call(1, 0x08001000, 0, 0, failed, "f"), "open(0x08001000 \"f\", 0) = 4294967295"},  // a handle
        {call(1, 0x08001000, 0, 0, 0, "nope", Failure::no_such_file),
         "open(0x08001000 \"nope\", 0) = 0 (no such file)"},
        {call(1, 0x08001000, 0, 0, 0, "../x", Failure::outside_root),
         "open(0x08001000 \"../x\", 0) = 0 (outside the root)"},
        {call(1, 0x08001000, 0, 0, 0, "sub", Failure::not_regular_file),
         "open(0x08001000 \"sub\", 0) = 0 (not a regular file)"},
        {call(1, 0x08001000, 0, 0, 0, "f", Failure::too_many_open_files),
         "open(0x08001000 \"f\", 0) = 0 (too many open files)"},
        {call(1, 0xbffff000, 0, 0, 0, "part", Failure::bad_address), "open(0xbffff000, 0) = 0 (bad address)"},
        {call(1, 0x08001000, 0, 0, 0, ""), "open(0x08001000 \"\", 0) = 0 (failed)"},
        {call(2, 3, 0, 0, 0, ""), "close(3) = 0"},
        {call(2, 9, 0, 0, failed, "", Failure::bad_handle), "close(9) = -1 (bad handle)"},
        {call(3, 0x08002000, 100, 3, 5, "ab\x01\xff\t"), "read(0x08002000, 100, 3) = 5 \"ab\\x01\\xff\\t\""},
        {call(3, 0x08002000, 100, 3, 0, ""), "read(0x08002000, 100, 3) = 0 \"\""},
        {call(3, 0x08002000, 100, 7, failed, "", Failure::bad_handle), "read(0x08002000, 100, 7) = -1 (bad handle)"},
        {call(3, 0x08000000, 100, 3, failed, "", Failure::bad_address),
         "read(0x08000000, 100, 3) = -1 (bad address)"},
        {call(4, 42, 0, 0, 0, ""), "call4(42) = 0"},
        {call(12, 0, 0, 0, 's', "s"), "getchar() = 0x73 's'"},
        {call(12, 0, 0, 0, '\n', "\n"), "getchar() = 0x0a '\\n'"},
        {call(12, 0, 0, 0, '\'', "'"), "getchar() = 0x27 '\\''"},
        {call(12, 0, 0, 0, '"', "\""), "getchar() = 0x22 '\"'"},
        {call(12, 0, 0, 0, 0x7f, "\x7f"), "getchar() = 0x7f"},
        {call(12, 0, 0, 0, 0x1FF, "\xff"), "getchar() = 0x1ff"},
        {call(12, 0, 0, 0, 0, std::string(1, '\0')), "getchar() = 0x00"},
        {call(12, 0, 0, 0, 0, "", Failure::end_of_input), "getchar() = 0x00 (end of input)"},
    };
    // The limit is 8 bytes here, so forty letters are shown as eight and dots.
    for (const auto& c : cases)
        EXPECT_EQ(elfrun::trace_line(c.call, 8), c.line);
    // Four bytes of sixty are at hand, fewer than the limit of 8. The dots still appear because
    // the call asked for more than the data holds.
    elfrun::KernelCall over = call(0, 0x08001000, 60, 0, failed, "wwww");
    over.over_budget = true;
    EXPECT_EQ(elfrun::trace_line(over, 8), "write(0x08001000 \"wwww\"..., 60) = -1 (budget used up)");
}

// Failed calls traced by the kernel itself, each with its reason.
TEST(Kernel, TraceSaysWhyACallFailed)
{
    guest::TempDir dir;
    dir.file("f", "data");
    std::filesystem::create_directory(dir.path() / "sub");
    Stream trace = temporary();
    Kernel k({.root = dir.path(), .trace = trace.get(), .record = false});
    FakeMemory m;
    open(k, m, "missing");
    open(k, m, "../f");
    open(k, m, "sub");
    // Address 0x10 lies below the memory, so there is no path to print and the line shows the
    // address alone.
    answer(k, m, elfrun::SYS_OPEN, 0x10, 0, 0);
    answer(k, m, elfrun::SYS_CLOSE, 5, 0, 0);
    answer(k, m, elfrun::SYS_READ, FakeMemory::writable, 4, 5);
    answer(k, m, elfrun::SYS_WRITE, 0x10, 4, 0);
    answer(k, m, elfrun::SYS_GETCHAR, 0, 0, 0);
    EXPECT_EQ(contents(trace.get()),
              "open(0x00001000 \"missing\", 0) = 0 (no such file)\n"
              "open(0x00001000 \"../f\", 0) = 3\n"
              "open(0x00001000 \"sub\", 0) = 0 (not a regular file)\n"
              "open(0x00000010, 0) = 0 (bad address)\n"
              "close(5) = -1 (bad handle)\n"
              "read(0x00041000, 4, 5) = -1 (bad handle)\n"
              "write(0x00000010, 4) = -1 (bad address)\n"
              "getchar() = 0x00 (end of input)\n");
}

// Only the calls asked for reach the trace; the rest are answered as ever.
TEST(Kernel, TraceKeepsOnlyTheCallsAskedFor)
{
    std::string unknown;
    // Names and decimal numbers can be mixed, and the result is a set, so order and repeats do not
    // matter: "12,read,read" gives 3 and 12.
    EXPECT_EQ(elfrun::parse_call_list("write,open", unknown), (std::set<uint32_t>{0, 1}));
    EXPECT_EQ(elfrun::parse_call_list("12,read,read", unknown), (std::set<uint32_t>{3, 12}));
    // Empty entries, unknown numbers, hexadecimal, capitals and spaces all make the whole list
    // invalid, not just the entry.
    for (const char* bad : {"", "writ", "write,", ",write", "5", "0x0", "Write", "write open"}) {
        EXPECT_EQ(elfrun::parse_call_list(bad, unknown), std::nullopt) << bad;
        // The entry reported as unknown must be a piece of the list as it was typed. For a list
        // with an empty entry it may be the empty string.
        EXPECT_NE(std::string(bad).find(unknown), std::string::npos) << bad << ": " << unknown;
    }
    EXPECT_EQ(elfrun::call_name(12), "getchar");
    EXPECT_EQ(elfrun::call_name(5), "");

    Stream trace = temporary();
    // Filters for call4 alone. The write and the getchar around it are still answered, and the
    // single trace line shows that they were left out.
    Kernel k({.trace = trace.get(), .traced = std::set<uint32_t>{elfrun::SYS_CALL4}, .record = false});
    FakeMemory m;
    m.put(FakeMemory::base, "hi");
    EXPECT_EQ(answer(k, m, elfrun::SYS_WRITE, FakeMemory::base, 2, 0), 2u);
    EXPECT_EQ(answer(k, m, elfrun::SYS_CALL4, 7, 0, 0), 0u);
    EXPECT_EQ(answer(k, m, elfrun::SYS_GETCHAR, 0, 0, 0), 0u);
    EXPECT_EQ(contents(trace.get()), "call4(7) = 0\n");
}

TEST(Kernel, AConsoleWriteTheHostCannotCompleteStopsTheRun)
{
    // Writing to a pipe without a reader raises SIGPIPE, which would end the test program by
    // default. Ignored, the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    int broken[2];
    ASSERT_EQ(pipe(broken), 0);
    ::close(broken[0]);
    // Three ways for the host to refuse output, each with the errno it gives. The streams are
    // opened as the table is built, and the loop below takes ownership of each.
    const struct {
        const char* name;
        std::FILE* console;
        int error;
    } cases[] = {
        {"full disk", std::fopen("/dev/full", "w"), ENOSPC},
        {"reader gone", fdopen(broken[1], "w"), EPIPE},
        {"not open for writing", std::fopen("/dev/null", "r"), EBADF},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.console, nullptr) << c.name;
        Stream console(c.console, std::fclose);
        Stream trace = temporary();
        // Both kernels share one console and one trace, so the failure is met twice and the trace
        // ends up with the same line two times.
        for (bool record : {true, false}) {
            Kernel k({.console = console.get(), .trace = trace.get(), .record = record});
            FakeMemory m;
            m.put(FakeMemory::base, "testing\n");
            elfrun::Answer a = k.answer(m, elfrun::SYS_WRITE, FakeMemory::base, 8, 0);
            EXPECT_EQ(a.kind, elfrun::Answer::Kind::output_failed) << c.name;
            EXPECT_EQ(a.message, std::string("console output failed: ") + std::strerror(c.error));
            // Text that did not reach the host's console must not show in the recorded copy
            // either.
            EXPECT_EQ(k.console(), "") << c.name;
            if (record) {
                ASSERT_EQ(k.calls().size(), 1u);
                // The host's own errno is kept with the call, which is where the trace gets its
                // reason.
                EXPECT_EQ(k.calls()[0].host_error, c.error);
            }
        }
        std::string line = "write(0x00001000 \"testing\\n\", 8) = -1 (host: " +
                           std::string(std::strerror(c.error)) + ")\n";
        EXPECT_EQ(contents(trace.get()), line + line) << c.name;
    }
}

// The same call again and again until the run's bytes run out: the calls
// before it are answered, it stops the run, and the trace says why.
TEST(Kernel, CallsMoveNoMoreThanTheRunsBudget)
{
    guest::TempDir dir;
    // At 150 bytes the file outlasts two reads of 60, so the second one stops because of the
    // budget and not at the end of the file.
    dir.file("f", std::string(150, 'r'));
    const uint32_t base = FakeMemory::base;
    // With a budget of 100 the first call moves 60 bytes and leaves 40, too few for the second.
    // For open, "f" and its terminator cost 2 bytes: two calls use 4 of 5, and the third finds
    // just 1 left.
    const struct {
        const char* name;
        uint64_t budget;
        uint32_t number, eax, ecx;  // the call; EDX is the handle of "f"
        int answered;               // calls answered before the one that stops
        const char* last;           // that call's trace line
    } cases[] = {
        {"write", 100, elfrun::SYS_WRITE, base + 0x100, 60, 1,
         "write(0x00001100 \"wwww\"..., 60) = -1 (budget used up)\n"},
        {"read", 100, elfrun::SYS_READ, FakeMemory::writable, 60, 1,
         "read(0x00041000, 60, 3) = -1 (budget used up)\n"},
        {"open, two bytes of path each", 5, elfrun::SYS_OPEN, base, 0, 2,
         "open(0x00001000 \"f\", 0) = 0 (budget used up)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stream console = temporary(), trace = temporary();
        // Four bytes per trace line, which is why the expected write shows "wwww" and dots.
        Kernel k({.root = dir.path(), .console = console.get(), .trace = trace.get(), .trace_bytes = 4,
                  .record = false});
        FakeMemory m;
        std::fill_n(m.bytes.begin() + 0x100, 100, 'w');
        // Also leaves the path "f" at the base of memory, which the open row uses again, and takes
        // the handle 3 that the read row's trace line names.
        uint32_t h = open(k, m, "f");  // before the budget: costs nothing
        k.set_transfer_budget(c.budget);
        for (int i = 0; i < c.answered; ++i)
            answer(k, m, c.number, c.eax, c.ecx, h);
        elfrun::Answer a = k.answer(m, c.number, c.eax, c.ecx, h);
        EXPECT_EQ(a.kind, elfrun::Answer::Kind::budget);
        EXPECT_EQ(a.message, "kernel calls used up the " + std::to_string(c.budget) +
                                 " bytes the budget lets them move (64 for each instruction)");
        std::string lines = contents(trace.get());
        // Only the end is compared, since the first open and the calls that were answered have
        // lines of their own before it.
        EXPECT_TRUE(lines.ends_with(c.last)) << lines;
        if (c.number == elfrun::SYS_WRITE) {
            // The last write is not dropped whole: it moves the 40 bytes that still fit, so the
            // console holds exactly 100.
            EXPECT_EQ(contents(console.get()), std::string(c.budget, 'w'));
        }
    }
}

TEST(Kernel, MissingRootIsRefused)
{
    // The root is checked when the kernel is built, not at the first open. Exceptions derived from
    // runtime_error, such as filesystem_error, satisfy this too.
    EXPECT_THROW(Kernel({.root = "/nonexistent/elfsys"}), std::runtime_error);
}

}  // namespace
