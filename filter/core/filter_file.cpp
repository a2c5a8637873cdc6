#include "filter/core/filter_file.h"

#include <cstdarg>
#include <sys/types.h>

int make_path(char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, size, format, args);
    va_end(args);
    // A silently cut path would open the wrong file.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        log_message(LOG_ERROR, "path too long (more than %d characters): %s...\n", static_cast<int>(size) - 1,
                    buf);
        return 255;
    }
    return 0;
}

int64_t file_size(std::FILE* fp) {
    off_t here = ftello(fp);
    if (here < 0 || fseeko(fp, 0, SEEK_END) != 0)
        return -1;
    off_t end = ftello(fp);
    if (fseeko(fp, here, SEEK_SET) != 0)
        return -1;
    return static_cast<int64_t>(end);
}

int write_all(std::FILE* fp, const void* data, size_t n, const char* path) {
    if (n == 0)
        return 0;
    if (std::fwrite(data, 1, n, fp) != n) {
        log_message(LOG_ERROR, "can not write %s.\n", path);
        return 255;
    }
    return 0;
}

int close_written(unique_file& fp, const char* path) {
    std::FILE* raw = fp.release();
    if (!raw)
        return 0;
    bool failed = std::ferror(raw) != 0;
    if (std::fclose(raw) != 0 || failed) {
        log_message(LOG_ERROR, "can not write %s.\n", path);
        return 255;
    }
    return 0;
}
