// The kernel's side of int 0x80: the calls a program may make, answered on
// the host. Files open read-only beneath a root directory.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "broken.h"
#include "call_numbers.h"
#include "helpers.h"
#include "memory.h"

namespace elfrun {

// Bytes move between the program's memory and the host at most this many at
// a time, whatever count the program asks for.
inline constexpr uint32_t transfer_chunk = 64 * 1024;

// A program holds at most this many files open at once; another open fails.
inline constexpr uint32_t max_open_files = 256;

// What the kernel's calls may move for a run, bytes for each instruction of
// the run's budget: about what the host moves in the time the emulator takes
// for an instruction, so that a few instructions asking for gigabytes again
// and again end as surely as an endless loop does.
inline constexpr uint64_t bytes_per_instruction = 64;

// Why a call failed, as its trace line says.
enum class Failure : uint8_t {
    none,
    no_such_file,
    outside_root,         // the path would leave the root
    not_regular_file,     // a directory, a FIFO, a device
    too_many_open_files,
    bad_address,          // memory the program may not read or write
    bad_handle,           // no file open under that handle
    end_of_input,         // getchar with no key left
};

// One call as the program made it and as the kernel answered it.
struct KernelCall {
    uint32_t number;
    uint32_t eax, ecx, edx;  // the arguments
    uint32_t result;         // EAX handed back
    std::string data;        // bytes written, path opened, bytes read, the key
                             // read (none once input has ended); see record
    int host_error = 0;      // errno of a console write the host could not complete
    bool over_budget = false;  // the run's bytes ran out during the call
    Failure failure = Failure::none;
};

// What a call comes to: EAX for the program, or the end of the run.
struct Answer {
    enum class Kind {
        value,           // the program goes on with EAX = value
        unknown_call,    // a call number this kernel does not know
        output_failed,   // standard output is gone or full: nothing more can be shown
        interrupted,     // a stop was asked for while the call waited on the host
        woken,           // the call gave way to the wake-up descriptor: it did not happen
        budget,          // the bytes the run may move are used up
    };
    Kind kind = Kind::value;
    uint32_t value = 0;
    std::string message;  // why the run stops: "console output failed: No space left on device"

    bool stops() const { return kind != Kind::value; }
};

struct KernelOptions {
    std::filesystem::path root = ".";  // open() resolves paths beneath it
    std::FILE* console = nullptr;      // receives the bytes of every write, through its descriptor
    std::FILE* trace = nullptr;        // one line per call
    std::optional<std::set<uint32_t>> traced{};  // the calls traced, by number; all without it
    size_t trace_bytes = 32;           // bytes of data a trace line shows at most
    std::FILE* keyboard = nullptr;     // getchar reads here once queued keys run out,
                                       // through its descriptor if it has one
    // Keep console() and calls(), each call with all its bytes. Without it
    // a call keeps only the trace_bytes that its trace line shows.
    bool record = true;
    BrokenRules broken{};  // rules broken on purpose (--break)
};

class Kernel {
public:
    explicit Kernel(KernelOptions options = {});
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    // Answers call `number`: EAX for the program, or why the run must stop
    // (an unknown call number, a console write the host could not complete).
    Answer answer(GuestMemory& memory, uint32_t number, uint32_t eax, uint32_t ecx, uint32_t edx);

    const std::vector<KernelCall>& calls() const { return calls_; }
    const std::string& console() const { return console_; }
    // Whether the console's last byte, if there was one, ended a line.
    bool console_line_ended() const { return console_line_ended_; }
    void clear_log();
    // The getchar calls answered with the end of input, the first included.
    uint64_t getchars_after_end() const { return getchars_after_end_; }

    // Values getchar hands back whole, before any keyboard input.
    void queue_keys(std::initializer_list<uint32_t> keys);
    // The handle the next successful open returns (then counts up, skipping 0).
    void set_next_handle(uint32_t handle) { next_handle_ = handle; }
    // From now on, write, read and open move at most `bytes` between the
    // program's memory and the host, paths included; the call that would
    // move more stops the run. Without it there is no bound.
    void set_transfer_budget(uint64_t bytes);
    // While it is set (not -1), a wait for a key also ends once `fd` turns
    // readable, and the call gives way (Answer::Kind::woken): nothing of it
    // happens, and it can be made again. A debugger's connection is one.
    void wake_on(int fd) { wake_fd_ = fd; }

private:
    uint32_t write(GuestMemory&, KernelCall& call);
    uint32_t open(GuestMemory&, KernelCall& call);
    Failure open_file(const std::string& path, UniqueFd& fd) const;
    uint32_t read(GuestMemory&, KernelCall& call);
    void keep(std::string& data, std::span<const uint8_t> bytes) const;
    uint32_t close(KernelCall& call);
    uint32_t getchar(KernelCall& call);
    void trace(const KernelCall&);
    // At most `want` of the bytes the run may still move; marks the call
    // over budget when none are left.
    uint32_t room(uint32_t want);

    KernelOptions options_;
    UniqueFd root_fd_;
    std::map<uint32_t, UniqueFd> files_;  // handle -> host descriptor
    uint32_t next_handle_ = 3;
    std::deque<uint32_t> keys_;
    std::vector<KernelCall> calls_;
    std::string console_;
    std::unique_ptr<uint8_t[]> buffer_;  // transfer_chunk bytes, for write, read and paths
    bool console_line_ended_ = true;
    bool interrupted_ = false;           // the call in progress was cut short by a stop
    bool woken_ = false;                 // ... or gave way to wake_fd_
    int wake_fd_ = -1;
    // Keyboard bytes read from its descriptor and not yet taken.
    std::array<uint8_t, 4096> keyboard_buffer_{};
    size_t keyboard_at_ = 0, keyboard_end_ = 0;
    uint64_t transfer_budget_ = UINT64_MAX;
    uint64_t transfer_left_ = UINT64_MAX;
    bool over_budget_ = false;  // set by room() during the call in progress
    uint64_t getchars_after_end_ = 0;
};

}  // namespace elfrun
