#pragma once

#include <string>

constexpr int LOG_ERROR = 0;
constexpr int LOG_INFO = 1;

// Appends " " + the formatted message to the error file (level 0) or the log
// file (level 1). File names come from FILTER_ERRFILE / FILTER_LOGFILE (read on
// every call) plus "." and the process number in four digits (".0000"). A file
// that can not be opened is named once on standard error, which then takes its
// messages.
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

// Begins a run: each file gets a separator line with the date, time and
// process id before the run's first record (so a run without errors still
// leaves no error file), and the first error is forgotten.
void begin_log_run();

// The first line written to the error file since begin_log_run (or since the
// start), without lead and end blanks and a closing full stop; empty when none.
std::string first_error();

// True when the file of a level could not be opened and its messages go to
// standard error.
bool log_on_stderr(int level);

// Closes the cached log files (they reopen on the next message) and ends the
// run begun by begin_log_run; first_error still says its first cause.
void close_logs();

// Writes a fixed message to the error file; returns the failure result 1.
inline int log_failure(const char* message) {
    log_message(LOG_ERROR, "%s", message);
    return 1;
}

// Writes the abort line to the error file, the run's first cause to standard
// error, and ends the process with status 1.
[[noreturn]] void filter_abort(const char* message, int line, const char* source);

#define FILTER_ABORT(message) filter_abort((message), __LINE__, k_source)
