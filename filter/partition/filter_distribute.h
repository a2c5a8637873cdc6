#pragma once

#include <cstdint>
#include <vector>

#include "filter/core/filter_model.h"
#include "filter/partition/filter_partition.h"

// Gives every element of an unstructured mesh (of mixed types when mixed)
// to the leaf of its first node in the octree of n_layer levels (a negative
// count: the root alone): fills
// m_octree, m_elems_per_subvolume and the element lists. With index blocks
// (hexahedra of grid blocks, every element in one), each cell goes to the
// leaf that holds its first corner's indices in the octree over its block's
// index box. 0 or 255.
int distribution_unstructure(mesh_model& model, int64_t n_layer, bool mixed,
                             const std::vector<index_block>& blocks = {});

// The same for the cells of the structured grid of form's dims (2-D when
// planar), also filling m_elem_origin; on_indices locates each cell by its
// first corner's indices (k, j, i) instead of its coordinates. 0 or 255.
int distribution_structure(mesh_model& model, int64_t n_layer, const mesh_form& form, bool on_indices = false);

// Mixed-type meshes: fills m_conn_offset (m_nelements + 1 entries, the start
// of each element's connectivity and the end), checking every type code and
// node number. 0 or 255.
int build_conn_offset(mesh_model& model);
