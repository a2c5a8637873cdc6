#pragma once

#include <cstdint>
#include <vector>

#include "filter/core/filter_model.h"

// Builds the complete breadth-first octree of n_layer levels over min..max:
// sets tree_size, then fills tree. Returns 0, or 255 when memory runs out.
int create_tree_struct(int64_t n_layer, const float min[3], const float max[3], int64_t& tree_size,
                       model_array<octree_node>& tree);

// Walks n_layer levels from the root and returns the index of the leaf that
// holds the point (coordinates on a midpoint go to the lower half).
int32_t locate_leaf(const model_array<octree_node>& tree, int64_t n_layer, float x, float y, float z);

// Locates many points in a tree made by create_tree_struct without reading
// the tree: a box is cut on each axis independently, so the cuts of one axis
// form a binary tree of their own (heap order, entry 1 the root's cut).
// Gives the same leaf as locate_leaf.
struct leaf_locator {
    int64_t n_layer = 0;
    model_array<float> cut[3];

    int32_t locate(float x, float y, float z) const {
        // Child slot of the halves x | y << 1 | z << 2 (1 = upper).
        static constexpr int k_slot[8] = {0, 1, 3, 2, 7, 6, 4, 5};
        int64_t ix = 1, iy = 1, iz = 1;
        int64_t q = 0;
        for (int64_t level = 0; level < n_layer; ++level) {
            int hx = x > cut[0][ix] ? 1 : 0;
            int hy = y > cut[1][iy] ? 1 : 0;
            int hz = z > cut[2][iz] ? 1 : 0;
            ix = 2 * ix + hx;
            iy = 2 * iy + hy;
            iz = 2 * iz + hz;
            q = 8 * q + 1 + k_slot[hx | hy << 1 | hz << 2];
        }
        return static_cast<int32_t>(q);
    }
};

// Fills loc for n_layer levels of the tree (from its root box). Returns 0,
// or 255 when the tree does not have n_layer levels below its root.
int make_leaf_locator(const model_array<octree_node>& tree, int64_t n_layer, leaf_locator& loc);
