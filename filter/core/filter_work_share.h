#pragma once

#include <cstdint>

#include "filter/core/filter_output.h"

// How the processes of one conversion share its work. The processes form
// step_groups x volume_parts: group g = mype / volume_parts converts its own
// contiguous block of steps, and within every one of those steps part
// v = mype % volume_parts writes its own contiguous range of sub-volumes.
// The geometry files are shared out over all processes, one contiguous range
// each. One process gives one group and one part: everything.
struct work_share {
    int32_t step_groups = 1;
    int32_t volume_parts = 1;
    int64_t step_first = 0;  // this process's steps, 0-based from start_step
    int64_t step_count = 0;
    subvolume_range volumes;   // its sub-volumes within each of its steps
    subvolume_range geometry;  // the sub-volumes whose geometry files it writes
    // The given mpi_step_div / mpi_volume_div did not fit numpe and the
    // automatic split was taken instead.
    bool divisions_ignored = false;
};

// The share of process mype of numpe. step_div and volume_div are the
// wanted numbers of step groups and sub-volume parts (not positive: not
// given). Taken when their product, or the one given, divides numpe;
// otherwise the steps are split over as many groups as there are steps, up
// to numpe, and the sub-volumes over the rest (the largest divisor of numpe
// not above nsteps gives the groups).
work_share plan_work_share(int32_t numpe, int32_t mype, int64_t nsteps, int64_t nvolumes, int32_t step_div,
                           int32_t volume_div);

// Part `part` of `parts` of n items, split in contiguous even pieces (the
// first n % parts pieces one item longer).
subvolume_range even_piece(int64_t n, int64_t parts, int64_t part);

// Logs the split and this process's share (steps numbered from start_step,
// sub-volumes from 1), and a note when the divisions were not taken.
void log_work_share(const work_share& w, int32_t numpe, int32_t mype, int64_t start_step, int32_t step_div,
                    int32_t volume_div);
