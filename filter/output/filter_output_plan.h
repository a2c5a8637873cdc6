#pragma once

#include <cstdint>

#include "filter/core/filter_model.h"
#include "filter/core/filter_output.h"

// Plans the files of a pass written by `mode` from the per-sub-volume
// counts: the index file, then the mode's own files. 0, or 255 when a file
// name does not fit (after its message).
int plan_output(const mesh_model& model, const output_mode& mode, uint64_t block_size, output_plan& plan);

// The plans of the three modes, for their entries: one file set per
// sub-volume (mode 0), group files (1), one set of files in all (2).
int plan_subvolume_files(const mesh_model& model, uint64_t per_node_value, uint64_t block_size, output_plan& plan);
int plan_group_files(const mesh_model& model, uint64_t per_node_value, uint64_t block_size, output_plan& plan);
int plan_single_files(const mesh_model& model, uint64_t per_node_value, uint64_t block_size, output_plan& plan);
