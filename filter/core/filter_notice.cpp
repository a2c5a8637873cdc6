// Warnings go to the terminal as well as the log: a run that goes on after
// ignoring a setting must not do so silently.
#include "filter/core/filter_notice.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "filter/core/filter_log.h"
#include "filter/core/filter_progress.h"

void log_warning(const char* format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0)
        return;
    std::string message(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
    progress_clear();
    std::fprintf(stderr, "trov_filter: warning: %s", message.c_str());
    if (message.empty() || message.back() != '\n')
        std::fputc('\n', stderr);
    std::fflush(stderr);
    log_message(LOG_INFO, "warning: %s", message.c_str());
}
