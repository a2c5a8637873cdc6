#include "filter/core/filter_interrupt.h"

#include <unistd.h>

#include <csignal>
#include <cstring>

#include "filter/core/filter_log.h"

namespace {

volatile std::sig_atomic_t g_signal = 0;
bool g_logged = false;

// Async-signal-safe: a store to the flag, nothing else.
extern "C" void note_signal(int signal_number) {
    g_signal = signal_number;
}

// A mapped input that another program cuts short while it is read faults on
// its missing pages. Say so and fail, instead of dying with a core dump.
extern "C" void note_bus_error(int) {
    static const char message[] =
        "trov_filter: an input file became shorter while it was read (bus error); the run failed.\n";
    ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
    ::_exit(1);
}

}  // namespace

void install_interrupt_handlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    struct sigaction bus;
    std::memset(&bus, 0, sizeof bus);
    bus.sa_handler = note_bus_error;
    sigemptyset(&bus.sa_mask);
    sigaction(SIGBUS, &bus, nullptr);
}

int interrupt_signal() {
    return static_cast<int>(g_signal);
}

const char* interrupt_signal_name(int signal_number) {
    if (signal_number == SIGINT)
        return "SIGINT";
    if (signal_number == SIGTERM)
        return "SIGTERM";
    return "a signal";
}

int stop_if_interrupted() {
    const int s = interrupt_signal();
    if (s == 0)
        return 0;
    if (!g_logged) {
        g_logged = true;
        log_message(LOG_ERROR, "interrupted by %s\n", interrupt_signal_name(s));
    }
    return 1;
}

int interrupt_exit_status() {
    return 128 + interrupt_signal();
}
