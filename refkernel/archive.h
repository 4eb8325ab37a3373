// open()'s lookup: a path resolved beneath the root, in the archive of the
// files module (see protocol.h). Pure code, compiled for the host too.
//
// A path resolves as if the root were "/": empty parts and "." stay where
// they are, ".." goes up but never above the root, and every part but the
// last must be a directory. The archive holds regular files only; a
// directory is any name that is the start of a file's path.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "protocol.h"

namespace refkernel {

inline constexpr uint32_t max_path = 4096;

struct Found {
    Failure failure;  // failure_none: found
    uint32_t offset, length;  // the file's data in the archive
};

// Reads archive bytes: bool read(uint32_t offset, void* to, uint32_t n),
// false beyond the archive.
template <class Read>
class Archive {
public:
    Archive(Read& read, uint32_t size) : read_(read), size_(size) {}

    Found open(const char* path, uint32_t length) const
    {
        char at[max_path];  // the directory reached, "" for the root
        uint32_t at_length = 0;
        for (uint32_t i = 0; i < length;) {
            uint32_t start = i;
            while (i < length && path[i] != '/')
                ++i;
            const uint32_t part = i - start;
            const bool last = i == length;
            if (i < length)
                ++i;  // the '/'
            if (part == 0 || (part == 1 && path[start] == '.'))
                continue;
            if (part == 2 && path[start] == '.' && path[start + 1] == '.') {
                while (at_length && at[at_length - 1] != '/')
                    --at_length;
                if (at_length)
                    --at_length;
                continue;
            }
            if (at_length + 1 + part > max_path)
                return {failure_no_such_file, 0, 0};
            if (at_length)
                at[at_length++] = '/';
            for (uint32_t k = 0; k < part; ++k)
                at[at_length++] = path[start + k];
            Found file = find(at, at_length, false);
            if (file.failure == failure_none) {
                // A file: the path must end here, with no '/' after it.
                if (!last)
                    return {failure_no_such_file, 0, 0};
                return file;
            }
            if (find(at, at_length, true).failure != failure_none)
                return {failure_no_such_file, 0, 0};
        }
        return {failure_not_regular, 0, 0};  // a directory, the root included
    }

private:
    // The file named exactly `name`, or (as_directory) any file beneath it.
    Found find(const char* name, uint32_t length, bool as_directory) const
    {
        uint32_t entry = 0;
        for (;;) {
            uint32_t head[2];
            if (size_ - entry < 8 || entry > size_ || !read_(entry, head, 8) || head[0] == 0)
                return {failure_no_such_file, 0, 0};
            const uint32_t name_length = head[0], data_length = head[1];
            const uint64_t data = uint64_t{entry} + 8 + name_length;
            const uint64_t next = (data + data_length + 3) & ~uint64_t{3};
            if (next > size_)
                return {failure_no_such_file, 0, 0};
            if (as_directory ? name_length > length && same(entry + 8, name, length) &&
                                   byte(entry + 8 + length) == '/'
                             : name_length == length && same(entry + 8, name, length))
                return {failure_none, static_cast<uint32_t>(data), data_length};
            entry = static_cast<uint32_t>(next);
        }
    }

    bool same(uint32_t offset, const char* name, uint32_t length) const
    {
        char chunk[64];
        for (uint32_t done = 0; done < length;) {
            uint32_t n = length - done < sizeof chunk ? length - done : sizeof chunk;
            if (!read_(offset + done, chunk, n))
                return false;
            for (uint32_t k = 0; k < n; ++k)
                if (chunk[k] != name[done + k])
                    return false;
            done += n;
        }
        return true;
    }

    char byte(uint32_t offset) const
    {
        char c = 0;
        return read_(offset, &c, 1) ? c : 0;
    }

    Read& read_;
    uint32_t size_;
};

}  // namespace refkernel
