// The second engine: the image runs on the reference kernel, booted by
// qemu-system-i386 (TCG). The host packs what the kernel needs into
// multiboot modules, starts QEMU, copies the console from the first serial
// line to standard output as it comes, and reads the kernel's records from
// the second one: a trace line for each call record, and the end of the run
// as the default engine reports it (a return, a fault, a kill from gdb).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "engine.h"
#include "image.h"
#include "kernel.h"

namespace elfrun::qemu {

// Exit statuses of this engine's own failures.
inline constexpr int unavailable_status = 122;  // QEMU or the reference kernel not found
inline constexpr int failed_status = 123;       // QEMU failed, or the run passed its time limit
inline constexpr int host_status = 128;         // the --gdb port is in use

// QEMU could not run the program to an end: the message is one line.
class EngineError : public std::runtime_error {
public:
    EngineError(int status, const std::string& message) : std::runtime_error(message), status(status) {}
    int status;
};

struct Settings {
    std::string qemu;    // the program; empty: $ELFRUN_QEMU, else qemu-system-i386 on PATH
    std::string kernel;  // the reference kernel; empty: $ELFRUN_KERNEL, else next to elfrun
    std::filesystem::path root = ".";
    uint16_t ss = 0x23;
    uint64_t max_instructions = 100'000'000;
    bool trace = false;
    size_t trace_bytes = 32;
    bool quiet = false;
    // Under gdb: QEMU's own stub listens here (port 0: a free one), the
    // machine stopped before the kernel boots, and the run has no time limit.
    bool gdb = false;
    std::string gdb_host = "127.0.0.1";
    uint16_t gdb_port = 0;
};

// The image's entry on the reference kernel under QEMU. run() ends as the
// default engine's does: EAX as the entry routine returned it, a fault (a
// budget used up, an unknown call, console output that failed and a stop by
// a signal among them; these carry no registers), or Killed when gdb ended
// QEMU. It throws LoadError when the kernel refuses the image, and
// EngineError when QEMU cannot do it. Trace lines go through the kernel's
// trace. The settings stand in for the request's options; there are no
// counts for --stats.
class QemuEngine final : public Engine {
public:
    QemuEngine(Kernel& kernel, Settings settings, std::filesystem::path image_path)
        : kernel_(kernel), settings_(std::move(settings)), image_path_(std::move(image_path)) {}

    RunResult run(const RunRequest& request) override;
    std::optional<RunStats> stats() const override { return std::nullopt; }

private:
    Kernel& kernel_;
    Settings settings_;
    std::filesystem::path image_path_;
};

// The files beneath a root as the files module carries them.
struct Archive {
    std::string bytes;
    std::vector<std::string> skipped;  // "NAME: why", for each file left out
};
struct ArchiveLimits {
    uint64_t total = 16 << 20;   // bytes of the whole archive
    uint32_t files = 1024;
    uint32_t name = 4095;        // bytes of a path, as open() takes it
};
// Every regular file that open() would find by its path beneath root,
// symbolic links resolved as open() resolves them (never out of the root);
// a directory reached through a symbolic link is not entered. Files nearer
// the root come first; those over a limit are left out, and said so.
Archive pack_files(const std::filesystem::path& root, const ArchiveLimits& limits = {});

// The records of the second serial line.
struct CallRecord {
    uint32_t number, eax, ecx, edx, result, failure;
    std::string data;
    uint32_t full_length;
};
struct EndRecord {
    uint32_t how;
    uint32_t value = 0;          // returned: EAX; unknown call: its number
    uint64_t instructions = 0;   // budget
    uint32_t vector = 0, error_code = 0, cr2 = 0;
    Registers regs{};
    std::vector<uint8_t> code;   // at EIP, at most 16 bytes
    std::string message;         // refused
};
using Record = std::variant<CallRecord, EndRecord>;

// Takes the records' bytes as they come, in pieces of any size.
class RecordReader {
public:
    explicit RecordReader(size_t max_data) : max_data_(max_data) {}
    void feed(std::span<const uint8_t> bytes);
    // The next whole record, if its bytes are all in. Throws EngineError
    // for bytes that are no record.
    std::optional<Record> next();

private:
    std::vector<uint8_t> buffer_;
    size_t at_ = 0;
    size_t max_data_;
};

// A call record as the default engine's kernel would have kept the call.
KernelCall kernel_call_of(const CallRecord& record);

// The fault a kernel's end record stands for, with the words and the kind
// the default engine gives the same fault.
Fault fault_of(const EndRecord& end, const Image& image);

// QEMU's arguments for a run. `modules` are "PATH NAME" strings.
std::vector<std::string> qemu_arguments(const std::string& kernel, const std::vector<std::string>& modules,
                                        const std::string& console_fifo, const std::string& records_fifo,
                                        const Settings& settings);

}  // namespace elfrun::qemu
