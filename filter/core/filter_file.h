#pragma once

#include <cstdio>
#include <cstdint>
#include <memory>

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

// Size in bytes of an open file, or -1.
int64_t file_size(std::FILE* fp);

// Writes n bytes; returns 0, or 255 after logging "can not write %s.\n" with path.
int write_all(std::FILE* fp, const void* data, size_t n, const char* path);

// Closes a file written to, reporting a failed flush as for write_all.
int close_written(unique_file& fp, const char* path);
