#include "kernel.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace elfrun {

namespace {

constexpr uint32_t failed = 0xFFFFFFFF;  // what read and write answer when they cannot
constexpr uint32_t max_path = 4096;

std::string escaped(std::string_view bytes, size_t max)
{
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size() && i < max; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c >= 32 && c < 127) {
                out += static_cast<char>(c);
            } else {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            }
        }
    }
    out += '"';
    if (bytes.size() > max)
        out += "...";
    return out;
}

}  // namespace

Kernel::Kernel(KernelOptions options) : options_(std::move(options))
{
    root_fd_ = ::open(options_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd_ < 0)
        throw std::runtime_error("root directory " + options_.root.string() + ": " +
                                 std::strerror(errno));
}

Kernel::~Kernel()
{
    for (auto& [handle, fd] : files_)
        ::close(fd);
    ::close(root_fd_);
}

void Kernel::clear_log()
{
    calls_.clear();
    console_.clear();
}

void Kernel::queue_keys(std::initializer_list<uint32_t> keys)
{
    keys_.insert(keys_.end(), keys.begin(), keys.end());
}

std::optional<uint32_t> Kernel::answer(GuestMemory& memory, uint32_t number, uint32_t eax,
                                       uint32_t ecx, uint32_t edx)
{
    KernelCall call{number, eax, ecx, edx, 0, {}};
    switch (number) {
    case SYS_WRITE: call.result = write(memory, eax, ecx, call.data); break;
    case SYS_OPEN: call.result = open(memory, eax, call.data); break;
    case SYS_CLOSE: call.result = close(eax); break;
    case SYS_READ: call.result = read(memory, eax, ecx, edx, call.data); break;
    case SYS_CALL4: call.result = 0; break;
    case SYS_GETCHAR: call.result = getchar(call.data); break;
    default: return std::nullopt;
    }
    uint32_t result = call.result;
    trace(call);
    if (options_.record)
        calls_.push_back(std::move(call));
    return result;
}

uint32_t Kernel::write(GuestMemory& memory, uint32_t address, uint32_t count, std::string& data)
{
    if (count && !memory.accessible(address, count, Access::read))
        return failed;
    auto bytes = memory.read(address, count);
    data.assign(bytes.begin(), bytes.end());
    if (options_.console) {
        std::fwrite(data.data(), 1, data.size(), options_.console);
        std::fflush(options_.console);
    }
    if (options_.record)
        console_ += data;
    return count;
}

uint32_t Kernel::open(GuestMemory& memory, uint32_t address, std::string& path)
{
    // The path must lie in memory the program may read, and end within
    // max_path bytes.
    for (uint32_t i = 0;; ++i) {
        if (i == max_path || !memory.accessible(address + i, 1, Access::read))
            return 0;
        uint8_t c = memory.read(address + i, 1)[0];
        if (c == 0)
            break;
        path += static_cast<char>(c);
    }
    if (path.empty())
        return 0;

    // Resolved as if the root were "/": "..", absolute paths and symbolic
    // links cannot leave it.
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, root_fd_, path.c_str(), &how, sizeof how));
    if (fd < 0)
        return 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return 0;
    }
    while (next_handle_ == 0 || files_.count(next_handle_))
        ++next_handle_;
    uint32_t handle = next_handle_++;
    files_[handle] = fd;
    return handle;
}

uint32_t Kernel::read(GuestMemory& memory, uint32_t address, uint32_t count, uint32_t handle,
                      std::string& data)
{
    auto file = files_.find(handle);
    if (file == files_.end())
        return failed;
    if (count && !memory.accessible(address, count, Access::write))
        return failed;
    std::vector<uint8_t> buffer(count);
    size_t got = 0;
    while (got < count) {
        ssize_t n = ::read(file->second, buffer.data() + got, count - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    buffer.resize(got);
    memory.write(address, buffer);
    data.assign(buffer.begin(), buffer.end());
    return static_cast<uint32_t>(got);
}

uint32_t Kernel::close(uint32_t handle)
{
    auto file = files_.find(handle);
    if (file == files_.end())
        return failed;
    ::close(file->second);
    files_.erase(file);
    return 0;
}

uint32_t Kernel::getchar(std::string& data)
{
    if (!keys_.empty()) {
        uint32_t key = keys_.front();
        keys_.pop_front();
        data.assign(1, static_cast<char>(key & 0xFF));
        return key;
    }
    if (options_.keyboard) {
        int c = std::fgetc(options_.keyboard);
        if (c != EOF) {
            data.assign(1, static_cast<char>(c));
            return static_cast<uint32_t>(c);
        }
    }
    return 0;  // input has ended
}

void Kernel::trace(const KernelCall& c)
{
    if (!options_.trace)
        return;
    if (options_.console)
        std::fflush(options_.console);
    std::string line;
    char buf[96];
    auto result = [](uint32_t r) {
        return r == failed ? std::string(") = -1") : ") = " + std::to_string(r);
    };
    switch (c.number) {
    case SYS_WRITE:
        std::snprintf(buf, sizeof buf, "write(0x%08x ", c.eax);
        line = buf + escaped(c.data, options_.trace_bytes);
        std::snprintf(buf, sizeof buf, ", %u", c.ecx);
        line += buf + result(c.result);
        break;
    case SYS_OPEN:
        std::snprintf(buf, sizeof buf, "open(0x%08x ", c.eax);
        line = buf + escaped(c.data, max_path);
        std::snprintf(buf, sizeof buf, ", %u", c.ecx);
        line += buf;
        if (c.result == 0)
            line += ") = 0 (failed)";
        else
            line += result(c.result);
        break;
    case SYS_CLOSE:
        std::snprintf(buf, sizeof buf, "close(%u", c.eax);
        line = buf + result(c.result);
        break;
    case SYS_READ:
        std::snprintf(buf, sizeof buf, "read(0x%08x, %u, %u", c.eax, c.ecx, c.edx);
        line = buf + result(c.result);
        if (c.result != failed)
            line += " " + escaped(c.data, options_.trace_bytes);
        break;
    case SYS_CALL4:
        std::snprintf(buf, sizeof buf, "call4(%u) = 0", c.eax);
        line = buf;
        break;
    case SYS_GETCHAR:
        std::snprintf(buf, sizeof buf, "getchar() = 0x%02x", c.result);
        line = buf;
        if (c.data.empty())
            line += " (end of input)";
        break;
    }
    std::fprintf(options_.trace, "%s\n", line.c_str());
    std::fflush(options_.trace);
}

}  // namespace elfrun
