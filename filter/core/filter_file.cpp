#include "filter/core/filter_file.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <string>
#include <utility>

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

int input_path(char* buf, size_t size, const char* dir, const char* name_format, ...) {
    va_list args;
    va_start(args, name_format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, name_format, args);
    va_end(args);
    std::string name(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(&name[0], name.size() + 1, name_format, again);
    va_end(again);
    if (n < 0) {
        log_message(LOG_ERROR, "path too long (more than %d characters): %s/...\n", static_cast<int>(size) - 1, dir);
        return 255;
    }
    if (name[0] == '/')
        return make_path(buf, size, "%s", name.c_str());
    return make_path(buf, size, "%s/%s", dir, name.c_str());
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

int write_all_at(int fd, const void* data, size_t n, int64_t offset) {
    const char* at = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t written = ::pwrite(fd, at, n, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return 255;
        at += written;
        n -= static_cast<size_t>(written);
        offset += written;
    }
    return 0;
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

namespace {

struct input_registry {
    std::map<std::pair<dev_t, ino_t>, std::string> files;
    bool sealed = false;
};
input_registry g_inputs;
// Outputs are first opened as new files, until one is found in place.
std::atomic<bool> g_create_first{true};

// fd is open; refused (and closed) when st is not a regular file.
int refuse_irregular(int fd, const char* path, const struct stat& st) {
    if (check_regular(path, st) == 0)
        return 0;
    ::close(fd);
    errno = EINVAL;
    return 255;
}

// An open for writing that failed on a FIFO without a reader (or a socket)
// says so here, before the caller's usual line; a folder in the way is an
// ordinary failure to open.
void explain_failed_output(const char* path) {
    const int saved = errno;
    struct stat st;
    if (saved == ENXIO && ::stat(path, &st) == 0)
        check_regular(path, st);
    errno = saved;
}

// A stream over fd (-1 gives null); the descriptor is closed when none can be made.
std::FILE* stream_of(int fd, const char* mode) {
    if (fd < 0)
        return nullptr;
    std::FILE* fp = ::fdopen(fd, mode);
    if (!fp)
        ::close(fd);
    return fp;
}

int output_flags(const char* mode, bool& truncate) {
    truncate = mode[0] == 'w';
    return mode[0] == 'a' ? O_APPEND : 0;
}

}  // namespace

void register_input(const char* path, const struct stat& st) {
    if (!g_inputs.sealed)
        g_inputs.files.emplace(std::make_pair(st.st_dev, st.st_ino), path);
}

void forget_inputs() {
    g_inputs = input_registry();
    g_create_first.store(true, std::memory_order_relaxed);
}

void seal_inputs(bool sealed) {
    g_inputs.sealed = sealed;
}

const char* registered_input(const struct stat& st) {
    if (g_inputs.files.empty())
        return nullptr;
    auto it = g_inputs.files.find(std::make_pair(st.st_dev, st.st_ino));
    if (it == g_inputs.files.end())
        return nullptr;
    // An input removed since may have left its inode to a new file: only
    // the file still at the input's name counts. Looked at on a hit only.
    struct stat now;
    if (::stat(it->second.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
        return nullptr;
    return it->second.c_str();
}

int check_regular(const char* path, const struct stat& st) {
    if (S_ISREG(st.st_mode))
        return 0;
    log_message(LOG_ERROR, "%s is not a regular file.\n", path);
    return 255;
}

namespace {

// The checks of an output that exists, on its stat. A character device
// (/dev/null, /dev/full) takes writes without blocking and stays allowed;
// a FIFO, a socket, a folder or a block device does not.
int check_output_stat(const char* path, const struct stat& st, const char* action) {
    if (!S_ISCHR(st.st_mode) && check_regular(path, st) != 0)
        return 255;
    const char* input = registered_input(st);
    if (!input)
        return 0;
    if (std::strcmp(input, path) == 0)
        log_message(LOG_ERROR, "%s is an input of this run; it is not %s.\n", path, action);
    else
        log_message(LOG_ERROR, "%s is the input %s of this run; it is not %s.\n", path, input, action);
    return 255;
}

}  // namespace

int check_output_path(const char* path, const char* action) {
    struct stat st;
    if (::stat(path, &st) != 0)
        return 0;
    return check_output_stat(path, st, action);
}

int open_input_fd(const char* path) {
    // O_NONBLOCK lets the open of a FIFO return at once, so it can be refused.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
    }
    if (refuse_irregular(fd, path, st) != 0)
        return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    register_input(path, st);
    return fd;
}

std::FILE* open_input(const char* path, const char* mode) {
    return stream_of(open_input_fd(path), mode);
}

int open_output_fd(const char* path, int flags, bool truncate, struct stat* st_out) {
    // A file this open creates is known: new, regular and empty, so no
    // input and nothing to cut, and it needs no fstat. Whatever is at the
    // path already (a file, a link, a device) fails here and takes the
    // checked open below; once one has, the folder likely holds an earlier
    // run's files and the rest of the run goes there directly. A file
    // appended to is mostly there already: it goes there at once.
    int fd = -1;
    if ((flags & O_APPEND) == 0 && g_create_first.load(std::memory_order_relaxed)) {
        fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC | flags, 0666);
        if (fd >= 0) {
            if (st_out) {
                *st_out = {};
                st_out->st_mode = S_IFREG;
            }
            return fd;
        }
        if (errno != EEXIST) {
            explain_failed_output(path);
            return -1;
        }
        g_create_first.store(false, std::memory_order_relaxed);
    }
    // Not O_TRUNC: an input or a device must be recognised before anything
    // of it changes. O_NONBLOCK: a FIFO without a reader fails at once.
    fd = ::open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | flags, 0666);
    if (fd < 0) {
        explain_failed_output(path);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
    }
    if (check_output_stat(path, st, "written over") != 0) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // A regular file ignores O_NONBLOCK, so it stays set.
    if (truncate && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    if (st_out) {
        *st_out = st;
        if (truncate)
            st_out->st_size = 0;
    }
    return fd;
}

void reserve_length(int fd, struct stat& st, int64_t length) {
    // Below this the call costs more than it saves.
    constexpr int64_t k_reserve_min = int64_t{256} << 10;
    if (!S_ISREG(st.st_mode) || length < k_reserve_min || st.st_size >= length)
        return;
    // Measured on ext4 only; on tmpfs the reserved pages are zeroed first
    // and the file is slower to write.
    constexpr long k_ext4_magic = 0xEF53;
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0 || static_cast<long>(fs.f_type) != k_ext4_magic)
        return;
    // Mode 0 never leaves the file longer than length; a file system
    // without it (EOPNOTSUPP) or short of room takes the plain writes. A
    // failure may still have made the file longer: it counts as reserved.
    if (::fallocate(fd, 0, 0, static_cast<off_t>(length)) != 0) {
        struct stat now;
        if (::fstat(fd, &now) == 0 && now.st_size > st.st_size)
            st.st_size = now.st_size;
        return;
    }
    st.st_size = static_cast<off_t>(length);
}

std::FILE* open_output(const char* path, const char* mode) {
    bool truncate = false;
    const int flags = output_flags(mode, truncate);
    return stream_of(open_output_fd(path, flags, truncate), mode);
}

int remove_output(const char* path) {
    struct stat st;
    if (::lstat(path, &st) == 0 && !S_ISLNK(st.st_mode) && check_output_stat(path, st, "removed") != 0)
        return -1;
    return std::remove(path);
}

int rename_output(const char* from, const char* to) {
    if (check_output_path(to, "replaced") != 0)
        return -1;
    return std::rename(from, to);
}
