#pragma once

#include <chrono>
#include <cstdint>

// Wall-clock seconds of the phases of one conversion pass. The driver logs
// them so that users and the benchmark see where the time goes; they go to
// the log file only, never to the console.
enum timed_phase : int {
    k_phase_read,         // geometry reading and its checks
    k_phase_node_search,  // node-id translation, when it runs
    k_phase_partition,
    k_phase_geometry,     // geometry files and the first part of the index file
    k_phase_step_setup,   // per-step arrays, element-in-node lists
    k_phase_step_read,    // all steps
    k_phase_step_write,   // all steps
    k_phase_index,        // value ranges into the index file
    k_phase_count
};

class phase_timer {
public:
    phase_timer();
    // Adds the seconds since the last lap (or the start) to phase and
    // returns them.
    double lap(timed_phase phase);
    double seconds(timed_phase phase) const { return seconds_[phase]; }
    // Seconds since the start.
    double elapsed() const;

private:
    using clock = std::chrono::steady_clock;
    clock::time_point start_;
    clock::time_point mark_;
    double seconds_[k_phase_count] = {};
};

// " |||| seconds of step %d: read %.3f, write %.3f\n"
void log_step_seconds(int step, double read, double write);

// One line with every phase of the pass, its steps and the thread count.
void log_pass_seconds(const phase_timer& timer, int64_t nsteps);

// " |||| seconds of input preparation: %.3f\n" (the split of a mixed mesh,
// say), before the first pass.
void log_prepare_seconds(double seconds);
