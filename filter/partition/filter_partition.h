#pragma once

#include <cstdint>

#include "filter/core/filter_model.h"

// The whole partition of the mesh in the model: the octree of n_layer levels
// over the bounding box, the distribution of the elements to its leaves and
// the per-sub-volume node and element lists the writers read. Returns 0, or
// 1 after writing the failing step's message ("create_tree_struct error.\n",
// "distribution_unstructure error.\n", ...).
int partition_mesh(mesh_model& model, int64_t n_layer);
