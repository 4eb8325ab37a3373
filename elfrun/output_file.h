// The files the user names for elfrun's own output (the trace, the report):
// looked at while the command line is checked, made only once every check
// has passed, and never the image.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace elfrun {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Why `path`, named by `option`, cannot take elfrun's output, looked at
// without touching it: a directory, the image, not writable, or nowhere to
// make it. nullopt if it can.
std::optional<std::string> output_refused(const std::string& option, const std::string& path,
                                          const std::string& image);

// Whether two paths name one file: the same inode where both are there, the
// same path otherwise.
bool same_output(const std::string& a, const std::string& b);

// Creates, or empties, a file that output_refused let through. Without a
// file, why not in `error` (errno stays that of the failure: EINTR when a
// signal cut short an open that waited, on a FIFO nobody reads).
File make_output(const std::string& option, const std::string& path, const std::string& image,
                 std::string& error);

}  // namespace elfrun
