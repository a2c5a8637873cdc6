#pragma once

#include <cstdint>
#include <vector>

#include "filter/core/filter_model.h"

// A grid block cut on its own indices: its points are the nodes from
// node_base on, first index fastest, its cells the elements from cell_base
// on in the same order.
struct index_block {
    int64_t node_base = 0;
    int64_t cell_base = 0;
    int64_t dims[3] = {};
};

// Where the partition finds the elements; m_coords stays the mesh's own.
// The octree cuts min..max. An element lies at its locating node's
// coordinates, unless the mesh is cut on indices: a grid's cell then lies at
// its first corner's indices (k, j, i), the box being the index box; with
// index blocks, each block's cell lies at its first corner's indices in the
// octree over that block's own index box and goes to the leaf of the same
// number.
struct locate_view {
    mesh_form form;
    float min[3] = {}, max[3] = {};
    bool on_indices = false;
    std::vector<index_block> blocks;
};

// The view of a mesh of that form located by its coordinates in the
// model's box.
locate_view view_of_coords(const mesh_model& model, const mesh_form& form = mesh_form());

// The whole partition of the mesh in the model: the octree of n_layer levels
// over the view's box, the distribution of the elements to its leaves and
// the per-sub-volume node and element lists the writers read. Returns 0, or
// 1 after writing the failing step's message ("create_tree_struct error.\n",
// "distribution_unstructure error.\n", ...).
int partition_mesh(mesh_model& model, int64_t n_layer, const locate_view& view);

// The same for a mesh of one element type, located by its coordinates in
// the model's box.
int partition_mesh(mesh_model& model, int64_t n_layer);

// Gives every sub-volume's leaf the box of the sub-volume's own nodes as its
// extent; a sub-volume without nodes gets min 3.4028235e38 and max
// 1.1754944e-38 on every axis. Returns 0, or 1 after a message.
int set_extents_from_nodes(mesh_model& model);
