// Message log: the error file (level 0) and the log file (level 1), both
// appended to, never truncated. Each record is one space and the message.
#include "filter/core/filter_log.h"

#include "filter/core/filter_progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct log_target {
    const char* env;
    const char* fallback;
    std::string name;  // name of the open file, or of the one that failed
    std::FILE* fp = nullptr;
    bool on_stderr = false;  // name could not be opened: records go to stderr
    bool run_marked = false;  // the separator of this run is written
};

log_target g_targets[2] = {{"FILTER_ERRFILE", "./trov_filter.err", {}, nullptr},
                           {"FILTER_LOGFILE", "./trov_filter.log", {}, nullptr}};
// Worker threads log their start-up lines concurrently.
std::mutex g_log_mutex;
// Each process of a run has its own files.
int g_process = 0;
// Set by begin_log_run: each file gets a separator before its first record.
bool g_in_run = false;
// The first line written to the error file since the run began.
std::string g_first_error;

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

void begin_log_run() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_in_run = true;
    g_first_error.clear();
    for (log_target& t : g_targets)
        t.run_marked = false;
}

std::string first_error() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_first_error;
}

bool log_on_stderr(int level) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    const log_target& t = g_targets[level == 0 ? 0 : 1];
    return t.on_stderr && t.name == file_name_of(t, g_process);
}

namespace {

// The first line of a message as one line on the terminal can quote it:
// without lead and end blanks, the "##" and "##!! Error: ... !!## | Aborting"
// frames of the older messages, and one closing full stop.
std::string first_line_of(const char* data, size_t n) {
    size_t begin = 0;
    while (begin < n && std::strchr(" \t\n#!", data[begin]) != nullptr && data[begin] != '\0')
        ++begin;
    const char k_error[] = "Error: ";
    if (n - begin >= sizeof k_error - 1 && std::memcmp(data + begin, k_error, sizeof k_error - 1) == 0)
        begin += sizeof k_error - 1;
    size_t end = begin;
    while (end < n && data[end] != '\n')
        ++end;
    const std::string line(data + begin, end - begin);
    const size_t frame = line.find(" !!##");
    if (frame != std::string::npos)
        end = begin + frame;
    while (end > begin && (data[end - 1] == ' ' || data[end - 1] == '\t' || data[end - 1] == '\r'))
        --end;
    if (end > begin && data[end - 1] == '.' && (end - begin < 2 || data[end - 2] != '.')) {
        --end;
        while (end > begin && data[end - 1] == ' ')
            --end;
    }
    return std::string(data + begin, end - begin);
}

// The line that starts a run's records in a file: when and which process.
std::string run_separator() {
    char when[64] = "";
    const std::time_t now = std::time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr)
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &local);
    char line[128];
    std::snprintf(line, sizeof line, "==== trov_filter run %s, pid %ld ====\n", when, static_cast<long>(getpid()));
    return line;
}

// Writes bytes to the file of a level: the records, or a space and the text
// when lead_space is set. A file that can not be opened is said once on
// standard error, which then takes its records.
int write_to_log(int level, bool lead_space, const char* data, size_t n) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    log_target& t = g_targets[level == 0 ? 0 : 1];
    if (level == 0 && g_first_error.empty())
        g_first_error = first_line_of(data, n);
    // The file stays open between calls; a changed environment reopens it.
    std::string name = file_name_of(t, g_process);
    if (t.on_stderr && name != t.name)
        t.on_stderr = false;
    if (!t.on_stderr && (!t.fp || name != t.name || !same_file(t.fp, name))) {
        if (t.fp)
            std::fclose(t.fp);
        t.fp = open_append(name.c_str());
        t.name = name;
        if (!t.fp) {
            t.on_stderr = true;
            std::fprintf(stderr, "trov_filter: can not open %s: %s; messages go to standard error\n", name.c_str(),
                         std::strerror(errno));
        }
    }
    std::FILE* out = t.on_stderr ? stderr : t.fp;
    if (g_in_run && !t.run_marked && !t.on_stderr) {
        t.run_marked = true;
        std::fputs(run_separator().c_str(), out);
    }
    if (lead_space)
        std::fputc(' ', out);
    std::fwrite(data, 1, n, out);
    // Every record reaches the file before the call returns.
    return std::fflush(out);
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
        t.on_stderr = false;
    }
    g_in_run = false;
}

void filter_abort(const char* message, int line, const char* source) {
    const std::string earlier = first_error();
    log_message(LOG_ERROR, " ##!! Error: %s. !!## | Aborting at line %d in %s.\n", message, line, source);
    const std::string cause = earlier.empty() ? first_line_of(message, std::strlen(message)) : earlier;
    progress_clear();
    if (log_on_stderr(LOG_ERROR))
        std::fprintf(stderr, "trov_filter: aborted: %s\n", cause.c_str());
    else
        std::fprintf(stderr, "trov_filter: aborted: %s; see %s\n", cause.c_str(), log_file_name(LOG_ERROR).c_str());
    close_logs();
    std::exit(1);
}
