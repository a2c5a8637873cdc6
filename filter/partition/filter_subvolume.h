#pragma once

#include <cstdint>

#include "filter/core/filter_model.h"

// Collects the elements and the distinct nodes (ascending, numbered from 1) of
// the sub-volume with octree leaf `leaf`, appending its node list at
// node_offset (growing the lists and prov_len as needed) and its element list
// at elem_offset (a mixed-type mesh's only when m_subvolume_elems has room
// for it). Returns 0, or 255 after the message of what failed.
int count_in_subvolume(mesh_model& model, int32_t leaf, int64_t& nelems, int64_t& nnodes, int64_t& nconns,
                       int64_t& prov_len, int64_t node_offset, int64_t elem_offset);

// The same as calling count_in_subvolume for every sub-volume in order (any
// shape of mesh), storing the counts in the m_*_per_subvolume lists: the
// same lists, the same growth of the node lists and prov_len, the same
// messages; the sub-volumes are collected in parallel, one larger than a
// thread's share by all threads at once, and m_nodeflag (zero, as the
// collection leaves it) serves only as their scratch. Counts that do not fit
// 32 bits are refused with a message.
// rank_nodes and rank_elems get the totals. Returns 0 or 255.
int collect_subvolumes(mesh_model& model, int64_t& rank_nodes, int64_t& rank_elems);

// Resizes m_subvolume_nodes and m_subvolume_trans to n entries, keeping their
// contents. Returns 0 or 255; the caller sets prov_len.
int realloc_work(mesh_model& model, uint64_t n);

// Fills m_nodes_trans for the nodes of one sub-volume. Returns 0, or 255
// when the node lists do not hold that slice. The writers number a
// sub-volume's nodes with a lookup of their own (a mesh-wide array would
// cost the node count for every sub-volume written at once), so only the
// tests call this, where it states what that lookup must give, and the
// partition benchmark, which times it as the mesh-wide alternative.
int set_node_in_subvolume(mesh_model& model, uint64_t nnodes, uint64_t node_offset);

// Collects the elements of type code `type` and their nodes. The split lists
// its types' nodes in one pass of its own; this one type at a time routine
// stays as the tests' reference for what a type's list holds.
int count_in_elements(mesh_model& model, int type, int64_t& nelems, int64_t& nnodes, int64_t& nconns,
                      int64_t node_offset);
