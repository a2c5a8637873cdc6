// One run per output prefix. Two runs writing the same files at once would
// leave an index made of both, and each would report success. The lock file
// "<out_dir>/<out_prefix>.sdx.lock" carries an flock for as long as its run
// lasts, and that run's process number as its text:
//
//   "<pid>\n"
//
// The flock decides, not the text: a process that ends lets its flock go,
// so the file a killed run left is taken over. The file is removed while its
// flock is still held; a run that opened it just before finds, once it holds
// the flock, that the name no longer leads to the file it locked, and opens
// the name again.
#include "filter/app/filter_run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "filter/core/filter_log.h"
#include "filter/core/filter_notice.h"
#include "filter/output/filter_sdx.h"

namespace {

// Each retry follows a run that removed the file between our open and our
// flock; this many in a row do not happen between runs that behave.
constexpr int k_attempts = 100;
// A run writes its number right after its flock; a refused run waits that
// long to name it.
constexpr int k_owner_reads = 50;
constexpr auto k_owner_wait = std::chrono::milliseconds(10);

// The process number the file's text names, or 0 when it names none.
int read_owner(int fd) {
    char text[24] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    long long pid = 0;
    ssize_t i = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        pid = pid * 10 + (text[i] - '0');
        if (pid > INT_MAX)
            return 0;
    }
    if (i == 0 || (i < n && text[i] != '\n'))
        return 0;
    return static_cast<int>(pid);
}

int write_owner(int fd, const std::string& path) {
    char text[24];
    const int len = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    errno = 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(len), 0) != len) {
        log_message(LOG_ERROR, "can not write %s: %s.\n", path.c_str(), std::strerror(errno ? errno : EIO));
        return 1;
    }
    return 0;
}

int refuse(int fd, const std::string& path, const char* out_prefix) {
    int owner = read_owner(fd);
    for (int i = 0; owner == 0 && i < k_owner_reads; ++i) {
        std::this_thread::sleep_for(k_owner_wait);
        owner = read_owner(fd);
    }
    if (owner > 0)
        log_message(LOG_ERROR,
                    "%s: out_prefix %s is being written by the run of process %d; one run at a time writes an "
                    "output prefix.\n",
                    path.c_str(), out_prefix, owner);
    else
        log_message(LOG_ERROR,
                    "%s: out_prefix %s is being written by another run; one run at a time writes an output "
                    "prefix.\n",
                    path.c_str(), out_prefix);
    return 1;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Flock has no meaning on some network file systems: the run goes on
// unguarded, as it did before there was a lock, and says so.
bool locks_unsupported(int error) {
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

}  // namespace

int run_lock::take(const char* out_dir, const char* out_prefix) {
    release();
    const std::string path = std::string(out_dir) + "/" + out_prefix + k_run_lock_suffix;
    for (int attempt = 0; attempt < k_attempts; ++attempt) {
        // Never through a link, and never waiting on a special file.
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == ELOOP)
                log_message(LOG_ERROR, "%s is a symbolic link; the lock file of out_prefix %s must be a file.\n",
                            path.c_str(), out_prefix);
            else if (errno == EISDIR)
                log_message(LOG_ERROR, "%s is not a regular file; the lock file of out_prefix %s must be a file.\n",
                            path.c_str(), out_prefix);
            else
                log_message(LOG_ERROR, "can not open %s: %s.\n", path.c_str(), std::strerror(errno));
            return 1;
        }
        struct stat opened;
        if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            log_message(LOG_ERROR, "%s is not a regular file; the lock file of out_prefix %s must be a file.\n",
                        path.c_str(), out_prefix);
            close(fd);
            return 1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                refuse(fd, path, out_prefix);
                close(fd);
                return 1;
            }
            close(fd);
            if (error == EINTR)
                continue;
            if (locks_unsupported(error)) {
                unlink(path.c_str());
                log_warning("%s can not be locked (%s): a second run into out_dir %s with out_prefix %s is not "
                            "refused\n",
                            path.c_str(), std::strerror(error), out_dir, out_prefix);
                return 0;
            }
            log_message(LOG_ERROR, "can not lock %s: %s.\n", path.c_str(), std::strerror(error));
            return 1;
        }
        // The file may have been removed or replaced by its owner before the
        // flock came free.
        struct stat named;
        if (lstat(path.c_str(), &named) != 0 || !same_file(opened, named)) {
            close(fd);
            continue;
        }
        // The text is rewritten: a second name would make it some other file.
        if (opened.st_nlink > 1) {
            log_message(LOG_ERROR, "%s has %d names; the lock file of out_prefix %s must have one.\n", path.c_str(),
                        static_cast<int>(opened.st_nlink), out_prefix);
            close(fd);
            return 1;
        }
        const int earlier = read_owner(fd);
        if (write_owner(fd, path) != 0) {
            unlink(path.c_str());
            close(fd);
            return 1;
        }
        fd_ = fd;
        path_ = path;
        if (earlier > 0 && earlier != static_cast<int>(getpid())) {
            // A run that ended without letting its lock go also left its
            // incomplete index.
            log_message(LOG_INFO, "#### %s: process %d has ended; its lock is taken over\n", path.c_str(), earlier);
            char staged[512];
            if (staged_sdx_path(staged, sizeof staged, out_dir, out_prefix, earlier) == 0)
                unlink(staged);
        }
        return 0;
    }
    log_message(LOG_ERROR, "can not lock %s: it was replaced %d times in a row.\n", path.c_str(), k_attempts);
    return 1;
}

void run_lock::release() {
    if (fd_ < 0)
        return;
    // Removed while the flock is still held, and only the file this run
    // locked.
    struct stat locked, named;
    if (fstat(fd_, &locked) == 0 && lstat(path_.c_str(), &named) == 0 && same_file(locked, named))
        unlink(path_.c_str());
    close(fd_);
    fd_ = -1;
    path_.clear();
}
