#include "filter/core/filter_interrupt.h"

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

}  // namespace

void install_interrupt_handlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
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
