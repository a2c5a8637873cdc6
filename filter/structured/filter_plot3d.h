#pragma once

#include <cstdint>
#include <vector>

#include "filter/core/filter_input.h"
#include "filter/core/filter_model.h"

// One grid block as the conversion sees it: its dimensions and where its
// nodes and cells stand among those of all blocks.
struct plot3d_block_info {
    int32_t dims[3] = {};
    int64_t npoints = 0;
    int64_t ncells = 0;  // 0 when a dimension is 1
    int64_t node_base = 0;
    int64_t cell_base = 0;
    float min[3] = {}, max[3] = {};
};

// The blocks read into `state`, a state made by plot3d_input.make_state.
const std::vector<plot3d_block_info>& plot3d_blocks(const reader_state& state);

// The PLOT3D input: the grid file read once, with the layouts of the step
// files; per step the solution and function values of every block.
extern const input_reader plot3d_input;
