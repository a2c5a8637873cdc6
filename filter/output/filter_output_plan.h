#pragma once

#include <cstdint>

#include "filter/core/filter_model.h"

// What one pass leaves in out_dir, known once the sub-volumes are counted.
struct output_plan {
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t blocks = 0;  // file-system blocks of block_size bytes the files take
};

// Plans the files of the pass's file_type from the per-sub-volume counts: the
// data files, the descriptors and the index file. 0, or 255 when a file name
// does not fit (after its message).
int plan_output(const mesh_model& model, uint64_t block_size, output_plan& plan);
