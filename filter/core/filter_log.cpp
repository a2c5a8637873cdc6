// Message log: the error file (level 0) and the log file (level 1), both
// appended to, never truncated. Each record is one space and the message.
#include "filter/core/filter_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct log_target {
    const char* env;
    const char* fallback;
    std::string name;  // name of the open file
    std::FILE* fp = nullptr;
};

log_target g_targets[2] = {{"FILTER_ERRFILE", "./trov_filter.err", {}, nullptr},
                           {"FILTER_LOGFILE", "./trov_filter.log", {}, nullptr}};
// Worker threads log their start-up lines concurrently.
std::mutex g_log_mutex;
// Each process of a run has its own files.
int g_process = 0;

std::string file_name_of(const log_target& t, int process) {
    const char* base = std::getenv(t.env);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%04d", process);
    return std::string(base ? base : t.fallback) + suffix;
}

// The attribute tells clang the format comes from the caller's checked one.
__attribute__((format(printf, 1, 0))) std::string format_message(const char* format, va_list args) {
    std::vector<char> buf(256);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(buf.data(), buf.size(), format, copy);
    va_end(copy);
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) >= buf.size()) {
        buf.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), format, args);
    }
    return std::string(buf.data(), static_cast<size_t>(n));
}

// False when the open file was removed or replaced since it was opened.
bool same_file(std::FILE* fp, const std::string& name) {
    struct stat by_name, by_handle;
    if (stat(name.c_str(), &by_name) != 0 || fstat(fileno(fp), &by_handle) != 0)
        return false;
    return by_name.st_ino == by_handle.st_ino && by_name.st_dev == by_handle.st_dev;
}

// Opens a log for appending. A FIFO without a reader would block the open
// forever: it fails at once instead, and the records of that level are
// dropped as for any log that can not be opened.
std::FILE* open_append(const char* name) {
    const int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    const int flags = ::fcntl(fd, F_GETFL);
    std::FILE* fp = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? ::fdopen(fd, "a") : nullptr;
    if (!fp)
        ::close(fd);
    return fp;
}

}  // namespace

std::string log_file_name(int level) {
    return log_file_name(level, g_process);
}

std::string log_file_name(int level, int process) {
    return file_name_of(g_targets[level == 0 ? 0 : 1], process);
}

void set_log_process(int process) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_process = process;
}

namespace {

// Writes bytes to the file of a level: the records, or a space and the text
// when lead_space is set.
int write_to_log(int level, bool lead_space, const char* data, size_t n) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    log_target& t = g_targets[level == 0 ? 0 : 1];
    // The file stays open between calls; a changed environment reopens it.
    std::string name = file_name_of(t, g_process);
    if (!t.fp || name != t.name || !same_file(t.fp, name)) {
        if (t.fp)
            std::fclose(t.fp);
        t.fp = open_append(name.c_str());
        t.name = name;
        if (!t.fp)
            return 0;
    }
    if (lead_space)
        std::fputc(' ', t.fp);
    std::fwrite(data, 1, n, t.fp);
    // Every record reaches the file before the call returns.
    return std::fflush(t.fp);
}

}  // namespace

int log_message(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = format_message(format, args);
    va_end(args);
    return write_to_log(level, true, message.data(), message.size());
}

void append_record(std::string& records, const char* format, ...) {
    va_list args;
    va_start(args, format);
    records += ' ';
    records += format_message(format, args);
    va_end(args);
}

int log_records(int level, const std::string& records) {
    if (records.empty())
        return 0;
    return write_to_log(level, false, records.data(), records.size());
}

void close_logs() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    for (log_target& t : g_targets) {
        if (t.fp)
            std::fclose(t.fp);
        t.fp = nullptr;
        t.name.clear();
    }
}

void filter_abort(const char* message, int line, const char* source) {
    log_message(LOG_ERROR, " ##!! Error: %s. !!## | Aborting at line %d in %s.\n", message, line, source);
    std::fprintf(stderr, "trov_filter: aborted; see %s\n", log_file_name(LOG_ERROR).c_str());
    close_logs();
    std::exit(1);
}
