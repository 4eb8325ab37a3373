/*
 * Vets a path meant for output and later opens it, comparing device and inode rather than spelling
 * so that the image is not overwritten. The first check only looks; the opening step tests for the
 * image again, on the descriptor it holds, since the path may have changed in between.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "helpers.h"

namespace elfrun {

namespace {

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// stat follows links, so a link to the image counts as the image; an image that cannot be looked
// up matches nothing.
bool is_image(const struct stat& file, const std::string& image)
{
    struct stat loaded{};
    return ::stat(image.c_str(), &loaded) == 0 && same_file(file, loaded);
}

}  // namespace

std::optional<std::string> output_refused(const std::string& option, const std::string& path,
                                          const std::string& image)
{
    const std::string named = option + " " + path;
    struct stat file{};
    if (::stat(path.c_str(), &file) == 0) {
        if (S_ISDIR(file.st_mode))
            return named + ": is a directory";
        if (is_image(file, image))
            return named + ": is the image";
        if (::access(path.c_str(), W_OK) != 0)
            return named + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (errno != ENOENT)
        return named + ": " + std::strerror(errno);
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare name such as out.txt has an empty parent, hence the current directory.
    if (::access(parent.empty() ? "." : parent.c_str(), W_OK | X_OK) != 0)
        return named + ": " + std::strerror(errno);
    return std::nullopt;
}

bool same_output(const std::string& a, const std::string& b)
{
    struct stat sa{}, sb{};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return same_file(sa, sb);
    std::error_code ignored;
    auto ca = std::filesystem::weakly_canonical(a, ignored);
    auto cb = std::filesystem::weakly_canonical(b, ignored);
    // Both paths are empty when both lookups fail, which must not pass for a match.
    return !ca.empty() && ca == cb;
}

File make_output(const std::string& option, const std::string& path, const std::string& image,
                 std::string& error)
{
    const std::string named = option + " " + path;
    // Not truncated on opening: first it must be seen not to be the image.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd) {
        error = named + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat file{};
    if (::fstat(fd.get(), &file) != 0 || is_image(file, image)) {
        error = named + ": is the image";
        return nullptr;
    }
    // A FIFO or a terminal has no length to cut, and ftruncate would fail on it.
    if (S_ISREG(file.st_mode) && ::ftruncate(fd.get(), 0) != 0) {
        error = named + ": " + std::strerror(errno);
        return nullptr;
    }
    // Until release, fd still owns the descriptor and closes it if fdopen fails.
    File f(::fdopen(fd.get(), "w"));
    if (!f)
        error = named + ": " + std::strerror(errno);
    else
        fd.release();  // the stream closes it
    return f;
}

}  // namespace elfrun
