#pragma once

// Warnings a user must see: one line on standard error ("trov_filter:
// warning: " and the message) and the same message, after "warning: ", as a
// record of the log file. The message carries its own "\n".
void log_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
