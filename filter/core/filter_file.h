#pragma once

#include <cstdio>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "filter/core/filter_log.h"

struct file_closer {
    void operator()(std::FILE* fp) const {
        if (fp)
            std::fclose(fp);
    }
};
using unique_file = std::unique_ptr<std::FILE, file_closer>;

// Formats a path into buf (size bytes). Returns 0, or 255 after logging
// "path too long" when the result would not fit.
int make_path(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Resizes v to n entries (value-initialised). Returns 0, or 255 after logging
// "can not allocate memory(<name>).\n".
template <typename T, typename A>
int allocate(std::vector<T, A>& v, int64_t n, const char* name) {
    try {
        if (n < 0 || static_cast<uint64_t>(n) > v.max_size())
            throw std::bad_alloc();
        v.assign(static_cast<size_t>(n), T());
    } catch (const std::bad_alloc&) {
        log_message(LOG_ERROR, "can not allocate memory(%s).\n", name);
        return 255;
    }
    return 0;
}

// Releases a vector's storage.
template <typename T, typename A>
void release(std::vector<T, A>& v) {
    std::vector<T, A>().swap(v);
}

// Size in bytes of an open file, or -1.
int64_t file_size(std::FILE* fp);

// Writes n bytes; returns 0, or 255 after logging "can not write %s.\n" with path.
int write_all(std::FILE* fp, const void* data, size_t n, const char* path);

// Closes a file written to, reporting a failed flush as for write_all.
int close_written(unique_file& fp, const char* path);
