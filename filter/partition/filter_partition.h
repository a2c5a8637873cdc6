#pragma once

#include <cstdint>

#include "filter/core/filter_model.h"

// The whole partition of the mesh in the model: the octree of n_layer levels
// over the bounding box, the distribution of the elements to its leaves and
// the per-sub-volume node and element lists the writers read. Returns 0, or
// 1 after writing the failing step's message ("create_tree_struct error.\n",
// "distribution_unstructure error.\n", ...). after_distribution, when
// given, runs once the elements have their sub-volumes (0, or 1 after its
// messages).
int partition_mesh(mesh_model& model, int64_t n_layer, int (*after_distribution)(mesh_model&) = nullptr);

// Gives every sub-volume's leaf the box of the sub-volume's own nodes as its
// extent; a sub-volume without nodes gets min 3.4028235e38 and max
// 1.1754944e-38 on every axis. Returns 0, or 1 after a message.
int set_extents_from_nodes(mesh_model& model);
