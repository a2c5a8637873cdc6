#pragma once

#include <string>

constexpr int LOG_ERROR = 0;
constexpr int LOG_INFO = 1;

// Appends " " + the formatted message to the error file (level 0) or the log
// file (level 1). File names come from FILTER_ERRFILE / FILTER_LOGFILE (read on
// every call) plus "." and the process number in four digits (".0000"). Unwritable files drop the message silently.
int log_message(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Appends one record (" " + the formatted message) to records, for a burst
// written by log_records.
void append_record(std::string& records, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes records gathered by append_record with one call and one flush; the
// file receives the same bytes as one log_message per record.
int log_records(int level, const std::string& records);

// Full name of the file of a level, as the next call would use it.
std::string log_file_name(int level);
// The same for the files of process `process`.
std::string log_file_name(int level, int process);

// The process number of the file names (0 until set). A changed number
// opens the other files on the next message.
void set_log_process(int process);

// Closes the cached log files (they reopen on the next message).
void close_logs();

// Writes a fixed message to the error file; returns the failure result 1.
inline int log_failure(const char* message) {
    log_message(LOG_ERROR, "%s", message);
    return 1;
}

// Writes the abort line to the error file and ends the process with status 1.
[[noreturn]] void filter_abort(const char* message, int line, const char* source);

#define FILTER_ABORT(message) filter_abort((message), __LINE__, k_source)
