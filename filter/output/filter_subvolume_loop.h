#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>

#include "filter/core/filter_array.h"
#include "filter/core/filter_output.h"
#include "filter/core/filter_progress.h"

// Offsets of every sub-volume's slice in a list laid out sub-volume after
// sub-volume, from the per-sub-volume counts.
inline model_array<int64_t> slice_offsets(const model_array<int32_t>& counts) {
    model_array<int64_t> offsets(counts.size());
    int64_t sum = 0;
    for (size_t m = 0; m < counts.size(); ++m) {
        offsets[m] = sum;
        sum += counts[m];
    }
    return offsets;
}

// Runs write(m) for every sub-volume m of the range and gives each result,
// indexed from the range's first. Sub-volumes are written side by side when
// there are enough of them to keep every thread busy; otherwise one after
// another, each with parallel gathers.
template <typename F>
model_array<int> for_each_subvolume(subvolume_range range, F&& write) {
    model_array<int> results(static_cast<size_t>(range.count), 0);
    const bool side_by_side = range.count >= omp_get_max_threads();
#pragma omp parallel for schedule(static) if (side_by_side)
    for (int64_t i = 0; i < range.count; ++i) {
        results[static_cast<size_t>(i)] = write(range.first + i);
        // The first thread has the first share of the range: its count, times
        // the threads, tells how far all have come.
        if (omp_get_thread_num() == 0)
            progress_advance(range.first + std::min(range.count, (i + 1) * omp_get_num_threads()));
    }
    return results;
}
