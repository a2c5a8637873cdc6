#pragma once

// SIGINT and SIGTERM during a conversion: the handlers only note the signal;
// the driver stops at its next safe point and the run fails as other
// failures do, so its cleanup runs and the run lock is let go.

// Installs the handlers (with SA_RESTART, so file I/O goes on until the next
// safe point). The first signal restores the default action: a second one
// while the run cleans up ends the process at once. A SIGBUS (a mapped input
// cut short by another program) ends the run with status 1 and one line on
// standard error.
void install_interrupt_handlers();

// The signal received since the handlers were installed, or 0.
int interrupt_signal();

// "SIGINT" or "SIGTERM" for a signal number.
const char* interrupt_signal_name(int signal_number);

// At a safe point: 0 when no signal came, else 1 after "interrupted by
// SIGINT" (or SIGTERM) in the error file, the first time.
int stop_if_interrupted();

// Exit status of a run ended by the signal: 128 + its number.
int interrupt_exit_status();
