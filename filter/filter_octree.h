#pragma once

#include <cstdint>
#include <vector>

#include "filter/filter_model.h"

// Builds the complete breadth-first octree of n_layer levels over min..max:
// sets tree_size, then fills tree. Returns 0, or 255 when memory runs out.
int create_tree_struct(int64_t n_layer, const float min[3], const float max[3], int64_t& tree_size,
                       std::vector<octree_node>& tree);

// Walks n_layer levels from the root and returns the index of the leaf that
// holds the point (coordinates on a midpoint go to the lower half).
int32_t locate_leaf(const std::vector<octree_node>& tree, int64_t n_layer, float x, float y, float z);
