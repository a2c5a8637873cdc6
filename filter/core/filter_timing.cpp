// Phase timing of a conversion pass, logged as records of their own after
// the lines that tests and users already read.
#include "filter/core/filter_timing.h"

#include <omp.h>

#include "filter/core/filter_log.h"

// Both marks take the same clock reading, so the first lap counts from construction. This relies
// on start_ being declared before mark_.
phase_timer::phase_timer() : start_(clock::now()), mark_(start_) {}

// The clock is read once for both the difference and the new mark, so no time is lost between
// laps.
double phase_timer::lap(timed_phase phase) {
    clock::time_point now = clock::now();
    double s = std::chrono::duration<double>(now - mark_).count();
    mark_ = now;
    // Adds up over repeated laps while the return value covers this lap alone: laps of 0.2 and 0.3
    // s leave 0.5 here and return 0.3 the second time.
    seconds_[phase] += s;
    return s;
}

double phase_timer::elapsed() const {
    return std::chrono::duration<double>(clock::now() - start_).count();
}

void log_step_seconds(int step, double read, double write) {
    log_message(LOG_INFO, "|||| seconds of step %d: read %.3f, write %.3f\n", step, read, write);
}

// The pass figure also holds the time since the last lap, so it can exceed the sum of the phases.
void log_pass_seconds(const phase_timer& timer, int64_t nsteps) {
    log_message(LOG_INFO,
                "|||| seconds: read %.3f, node search %.3f, partition %.3f, geometry write %.3f, step setup %.3f, "
                "%lld steps read %.3f write %.3f, index %.3f, pass %.3f, threads %d\n",
                timer.seconds(k_phase_read), timer.seconds(k_phase_node_search), timer.seconds(k_phase_partition),
                timer.seconds(k_phase_geometry), timer.seconds(k_phase_step_setup), static_cast<long long>(nsteps),
                timer.seconds(k_phase_step_read), timer.seconds(k_phase_step_write), timer.seconds(k_phase_index),
                timer.elapsed(), omp_get_max_threads());
}

void log_prepare_seconds(double seconds) {
    log_message(LOG_INFO, "|||| seconds of input preparation: %.3f\n", seconds);
}
