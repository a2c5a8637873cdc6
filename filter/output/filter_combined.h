#pragma once

#include "filter/core/filter_model.h"
#include "filter/core/filter_output.h"

// file_type 1: Fparam.out_num group files, each the geometry of its
// sub-volumes followed, step after step, by their values; one index file.
extern const output_mode group_files_output;

// file_type 2: one coordinate and one connectivity file for all sub-volumes
// and one value file per step; one index file.
extern const output_mode single_files_output;

// How many groups file_type 1 writes: out_num, or one per sub-volume when it is 0
// (a negative count stays, for set_output_groups to refuse).
int64_t output_group_count(const mesh_model& model);

// The groups of file_type 1: group g holds sub-volumes first[g] .. last[g]
// (0-based; last = first - 1 for a group without sub-volumes).
struct output_groups {
    model_array<int32_t> first;
    model_array<int32_t> last;
    int64_t count() const { return static_cast<int64_t>(first.size()); }
};

// Deals the m_nvolumes sub-volumes out to output_group_count groups: the first
// m_nvolumes % out_num groups get one more, and the groups take contiguous
// ranges in group order. 0, or 255 after
// "can not allocate memory(m_vol_num).\n".
int set_output_groups(const mesh_model& model, output_groups& groups);
