#pragma once

#include <string>

#include "filter/core/filter_model.h"
#include "filter/core/filter_work_share.h"

// The processes of one conversion (MPI when built with FILTER_MPI). Without
// it there is one process and every call below is a no-op or a constant.

// True in a build that can run as several processes.
bool mpi_enabled();

// Joins the processes; call first thing in main. 0, or 1 when MPI could not
// start (the cause is on standard error). A process that exits without
// mpi_stop afterwards takes the others down, so that none waits forever.
int mpi_start(int* argc, char*** argv);
void mpi_stop();

int mpi_rank();
int mpi_size();

// Collective: every process passes its own result of a phase (0 = done).
// Returns 0 when every process succeeded, 1 otherwise; the processes that
// did not fail note in their error file which one did.
int mpi_agree(int result);

// The lowest process whose failure an mpi_agree saw, or this process when
// none did: the one whose error file holds the cause.
int mpi_failed_rank();

// The first line that process wrote to its error file, and whether that
// file could be written (when not, its messages went to standard error).
struct failed_cause {
    std::string text;
    bool in_file = true;
};
failed_cause mpi_failed_cause();

// Collective: the value ranges of the steps of every step group (sent by
// its part 0) into process 0's arrays. 0, or 1 after the message.
int mpi_gather_ranges(mesh_model& model, const work_share& share);

// Seconds on a steady clock, and a log line of process 0 with the seconds a
// phase took since `start`. Every process leaves a phase together (the
// agreement at its end), so process 0's time is the phase's. Logged only by
// a build that can run as several processes.
double mpi_clock();
void mpi_log_phase_time(const char* phase, double start);

// A log line with this process's peak resident memory (getrusage), by a
// build that can run as several processes.
void mpi_log_peak_memory();
