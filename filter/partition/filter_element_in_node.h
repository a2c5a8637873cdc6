#pragma once

#include "filter/core/filter_model.h"

// Builds the element-in-node lists: for node g, the m_elem_in_node_count[g]
// entries of m_elem_in_node from m_elem_in_node_start[g] are the elements
// (1-based, ascending) that have g as a corner, once per corner.
// m_elem_in_node_count and m_elem_in_node_start must hold m_nnodes entries.
// 0 or 255.
int set_element_in_node(mesh_model& model);

// Frees the lists once no step needs them any more.
void release_element_in_node(mesh_model& model);
