#include "kernel.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "helpers.h"
#include "interrupt.h"
#include "trace.h"

namespace elfrun {

namespace {

constexpr uint32_t failed = 0xFFFFFFFF;  // what read and write answer when they cannot
constexpr uint32_t max_path = 4096;

// Writes all of `bytes` to a descriptor, through partial writes, signals and
// a descriptor left non-blocking. Returns 0, or the errno that stopped it:
// EINTR when a signal asked for a stop.
int write_all(int fd, std::span<const uint8_t> bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            if (interrupt_requested())
                return EINTR;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && (errno != EINTR || interrupt_requested()))
                return errno;
        } else {
            return n < 0 ? errno : EIO;
        }
    }
    return 0;
}

}  // namespace

Kernel::Kernel(KernelOptions options)
    : options_(std::move(options)), buffer_(std::make_unique<uint8_t[]>(transfer_chunk))
{
    root_fd_.reset(::open(options_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd_)
        throw std::runtime_error("root directory " + options_.root.string() + ": " +
                                 std::strerror(errno));
}

Kernel::~Kernel() = default;

void Kernel::clear_log()
{
    calls_.clear();
    console_.clear();
}

void Kernel::queue_keys(std::initializer_list<uint32_t> keys)
{
    keys_.insert(keys_.end(), keys.begin(), keys.end());
}

Answer Kernel::answer(GuestMemory& memory, uint32_t number, uint32_t eax, uint32_t ecx,
                      uint32_t edx)
{
    KernelCall call{number, eax, ecx, edx, 0, {}, 0};
    over_budget_ = false;
    switch (number) {
    case SYS_WRITE: call.result = write(memory, call); break;
    case SYS_OPEN: call.result = open(memory, call); break;
    case SYS_CLOSE: call.result = close(call); break;
    case SYS_READ: call.result = read(memory, call); break;
    case SYS_CALL4: call.result = 0; break;
    case SYS_GETCHAR: call.result = getchar(call); break;
    default:
        if (options_.broken.unknown_call_ignored) {
            call.result = failed;
            break;
        }
        return {Answer::Kind::unknown_call, 0, "unknown kernel call " + std::to_string(number)};
    }
    if (interrupted_ || woken_) {
        // The call never completed: nothing to trace or keep.
        Answer cut = interrupted_ ? Answer{Answer::Kind::interrupted, 0, "interrupted"}
                                  : Answer{Answer::Kind::woken, 0, "woken"};
        interrupted_ = woken_ = false;
        return cut;
    }
    call.over_budget = over_budget_;
    if (call.failure == Failure::end_of_input)
        ++getchars_after_end_;
    Answer answer{Answer::Kind::value, call.result, {}};
    if (call.over_budget)
        answer = {Answer::Kind::budget, 0,
                  "kernel calls used up the " + std::to_string(transfer_budget_) +
                      " bytes the budget lets them move (" + std::to_string(bytes_per_instruction) +
                      " for each instruction)"};
    else if (call.host_error)
        answer = {Answer::Kind::output_failed, 0,
                  std::string("console output failed: ") + std::strerror(call.host_error)};
    trace(call);
    // A trace that cannot be written stops the run as the console does.
    if (int error = errno; options_.trace && std::ferror(options_.trace) && !answer.stops())
        answer = {Answer::Kind::output_failed, 0,
                  std::string("trace output failed: ") + std::strerror(error ? error : EIO)};
    if (options_.record)
        calls_.push_back(std::move(call));
    return answer;
}

void Kernel::set_transfer_budget(uint64_t bytes)
{
    transfer_budget_ = transfer_left_ = bytes;
}

uint32_t Kernel::room(uint32_t want)
{
    auto n = static_cast<uint32_t>(std::min<uint64_t>(want, transfer_left_));
    if (want && !n)
        over_budget_ = true;
    return n;
}

// A call keeps the bytes it moved: all of them for the record, otherwise
// what the trace shows.
void Kernel::keep(std::string& data, std::span<const uint8_t> bytes) const
{
    size_t room = bytes.size();
    if (!options_.record)
        room = std::min(room, options_.trace_bytes > data.size() ? options_.trace_bytes - data.size() : 0);
    data.append(reinterpret_cast<const char*>(bytes.data()), room);
}

uint32_t Kernel::write(GuestMemory& memory, KernelCall& call)
{
    const uint32_t address = call.eax, count = call.ecx;
    if (count && !memory.accessible(address, count, Access::read)) {
        call.failure = Failure::bad_address;
        return failed;
    }
    int fd = -1;
    if (options_.console) {
        std::fflush(options_.console);
        fd = fileno(options_.console);
    }
    for (uint32_t done = 0; done < count;) {
        std::span<uint8_t> chunk(buffer_.get(), room(std::min(transfer_chunk, count - done)));
        if (chunk.empty())
            return failed;
        transfer_left_ -= chunk.size();
        memory.read(address + done, chunk);
        keep(call.data, chunk);
        if (fd >= 0) {
            if (int error = write_all(fd, chunk)) {
                if (error == EINTR)
                    interrupted_ = true;
                else
                    call.host_error = error;
                return failed;
            }
        }
        if (options_.record)
            console_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        console_line_ended_ = chunk.back() == '\n';
        done += static_cast<uint32_t>(chunk.size());
    }
    return count;
}

uint32_t Kernel::open(GuestMemory& memory, KernelCall& call)
{
    const uint32_t address = call.eax;
    std::string& path = call.data;
    // The path must lie in memory the program may read, and end within
    // max_path bytes. It is read a page at a time at most, since rights
    // change only at page boundaries; its bytes and the nul count against
    // the run's budget.
    for (uint32_t done = 0;;) {
        uint32_t at = address + done;
        uint32_t n = room(std::min(page - at % page, max_path - done));
        if (!n)
            return 0;
        if (!memory.accessible(at, n, Access::read)) {
            call.failure = Failure::bad_address;
            return 0;
        }
        memory.read(at, std::span(buffer_.get(), n));
        const char* bytes = reinterpret_cast<const char*>(buffer_.get());
        const void* nul = std::memchr(bytes, 0, n);
        size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : n;
        path.append(bytes, length);
        transfer_left_ -= std::min<uint64_t>(n, length + 1);
        if (nul)
            break;
        done += n;
        if (done == max_path) {
            call.failure = Failure::no_such_file;  // no file has a name that long
            return 0;
        }
    }
    if (path.empty()) {
        call.failure = Failure::no_such_file;
        return 0;
    }
    if (files_.size() == max_open_files) {
        call.failure = Failure::too_many_open_files;
        return 0;
    }
    UniqueFd fd;
    call.failure = open_file(path, fd);
    if (!fd)
        return options_.broken.open_fails_minus_one ? failed : 0;
    if (options_.broken.same_handle && !files_.empty()) {
        files_.begin()->second = std::move(fd);
        return files_.begin()->first;
    }
    while (next_handle_ == 0 || files_.count(next_handle_))
        ++next_handle_;
    uint32_t handle = next_handle_++;
    files_[handle] = std::move(fd);
    return handle;
}

// Opens a regular file beneath the root, or says why not.
Failure Kernel::open_file(const std::string& path, UniqueFd& fd) const
{
    // Resolved as if the root were "/": "..", absolute paths and symbolic
    // links cannot leave it.
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    fd.reset(static_cast<int>(::syscall(SYS_openat2, root_fd_.get(), path.c_str(), &how, sizeof how)));
    if (!fd) {
        if (errno == EMFILE || errno == ENFILE)
            return Failure::too_many_open_files;
        // Where nothing was found, a path that climbs above the root (or a
        // link that leads out of it) is told apart from a plain missing file.
        open_how beneath{};
        beneath.flags = O_PATH | O_CLOEXEC;
        beneath.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        size_t first = path.find_first_not_of('/');
        const char* relative = first == std::string::npos ? "." : path.c_str() + first;
        UniqueFd probe(static_cast<int>(::syscall(SYS_openat2, root_fd_.get(), relative, &beneath, sizeof beneath)));
        bool outside = !probe && errno == EXDEV;
        return outside ? Failure::outside_root : Failure::no_such_file;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fd.reset();
        return Failure::not_regular_file;
    }
    return Failure::none;
}

uint32_t Kernel::read(GuestMemory& memory, KernelCall& call)
{
    const uint32_t address = call.eax, count = call.ecx - (options_.broken.short_read && call.ecx > 1);
    auto file = files_.find(call.edx);
    if (file == files_.end()) {
        call.failure = Failure::bad_handle;
        return failed;
    }
    if (options_.broken.page_end_refused && count && (address + count) % page == 0)
        return failed;
    if (count && !memory.accessible(address, count, Access::write)) {
        call.failure = Failure::bad_address;
        return failed;
    }
    // Into the program's memory as it comes, a chunk at a time: a large
    // count on a small file costs no more than the file gives.
    uint32_t got = 0;
    while (got < count) {
        uint32_t want = room(std::min(transfer_chunk, count - got));
        if (!want)
            return failed;
        ssize_t n = ::read(file->second.get(), buffer_.get(), want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return got ? got : failed;  // what was stored stays stored
        if (n == 0)
            break;
        std::span<const uint8_t> chunk(buffer_.get(), static_cast<size_t>(n));
        transfer_left_ -= chunk.size();
        memory.write(address + got, chunk);
        keep(call.data, chunk);
        got += static_cast<uint32_t>(n);
    }
    if (const uint8_t zero = 0; options_.broken.read_overrun && memory.accessible(address + got, 1, Access::write))
        memory.write(address + got, std::span(&zero, 1));
    return got;
}

uint32_t Kernel::close(KernelCall& call)
{
    auto file = files_.find(call.eax);
    if (file == files_.end()) {
        call.failure = Failure::bad_handle;
        return failed;
    }
    files_.erase(file);
    return 0;
}

uint32_t Kernel::getchar(KernelCall& call)
{
    std::string& data = call.data;
    auto ended = [&] {
        call.failure = Failure::end_of_input;
        return 0u;
    };
    if (!keys_.empty()) {
        uint32_t key = keys_.front();
        keys_.pop_front();
        data.assign(1, static_cast<char>(key & 0xFF));
        return key;
    }
    if (!options_.keyboard)
        return ended();
    int fd = ::fileno(options_.keyboard);
    if (fd < 0) {  // a stream in memory never waits
        int c = std::fgetc(options_.keyboard);
        if (c == EOF)
            return ended();
        data.assign(1, static_cast<char>(c));
        return static_cast<uint32_t>(c);
    }
    // Straight from the descriptor, once it has bytes, as many as it has
    // (from a terminal, the keys typed so far): a wait for a key can always
    // be stopped.
    while (keyboard_at_ == keyboard_end_) {
        int ready = wait_readable(fd, -1, wake_fd_);
        if (ready < 0 || ready == 2) {
            interrupted_ = ready < 0 && interrupt_requested() != 0;
            woken_ = ready == 2;
            return 0;
        }
        ssize_t n = ::read(fd, keyboard_buffer_.data(), keyboard_buffer_.size());
        if (n > 0) {
            keyboard_at_ = 0;
            keyboard_end_ = static_cast<size_t>(n);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return ended();
        }
    }
    uint8_t key = keyboard_buffer_[keyboard_at_++];
    if (options_.broken.lose_key && keyboard_at_ < keyboard_end_)
        ++keyboard_at_;
    data.assign(1, static_cast<char>(key));
    return key;
}

void Kernel::trace(const KernelCall& c)
{
    if (!options_.trace || (options_.traced && !options_.traced->count(c.number)))
        return;
    if (options_.console)
        std::fflush(options_.console);
    std::fprintf(options_.trace, "%s\n", trace_line(c, options_.trace_bytes).c_str());
    std::fflush(options_.trace);
}

}  // namespace elfrun
