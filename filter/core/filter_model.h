#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "filter/core/filter_array.h"

// Element type codes 0..14; the table gives the node count of each.
constexpr int k_ntypes = 15;
extern const int32_t nodes_per_element[k_ntypes];

// One node of the breadth-first octree.
struct octree_node {
    float max[3];
    float min[3];
    int32_t nchildren;
    int32_t children[8];
    int32_t parent;
};

// A component name or unit: 16 bytes, not necessarily NUL-terminated.
using text16 = std::array<char, 16>;

// The mesh's form as the partition cuts it: the cells of one structured grid
// of dims points (planar: one layer of quadrilaterals, dims[2] unused), or
// elements with their connectivity, of one type or of mixed types.
struct mesh_form {
    bool grid = false;
    bool planar = false;
    int64_t dims[3] = {};
    bool mixed = false;
};

// The mesh model in parts, by how long each lives. The parts are bases
// of mesh_model, so every member keeps its plain name (model.m_nnodes), and
// reset_model and free_model follow from the parts instead of from lists.

// Settings of the whole run: a pass (reset_model) leaves them as they are.
struct model_run_settings {
    int64_t m_connectsize = 0;
    int8_t m_element_type = 0;
    char m_title[70] = {};
    // multi_element_type as the run takes it (0 for inputs of one type);
    // whether a pass's mesh mixes types is m_form.mixed.
    int8_t m_multi_element = 0;
    int32_t m_types[16] = {};  // the driver clears it
    // The prefix of the output files of the pass being converted: out_prefix,
    // or a per-type one; the driver sets it before each pass.
    std::string m_out_prefix;
};

// Counters of one pass: set by the reader and the partition, kept when the
// arrays are released (free_model), cleared by reset_model.
struct model_counters {
    int64_t m_nnodes = 0;
    int64_t m_nelements = 0;
    int32_t m_elemcoms = 0;
    int32_t m_nnodecomponents = 0;
    int32_t m_nnodekinds = 0;
    int32_t m_nelemcomponents = 0;
    int32_t m_nelemkinds = 0;
    int32_t m_ncomponents = 0;
    int32_t m_nkinds = 0;
    int32_t m_desctype = 0;
    int32_t m_datatype = 0;
    int8_t m_headfoot = 0;
    int64_t m_filesize = 0;
    int64_t m_values_offset = 0;  // where the first step file's components begin
    float m_step_time = 0.0f;
    int32_t m_nsteps = 0;
    int32_t m_nvolumes = 0;
    int32_t numpe = 1;
    int32_t mype = 0;

    // Bounding box.
    float min[3] = {};
    float max[3] = {};

    int64_t m_tree_size = 0;
    int64_t prov_len = 0;
    int64_t prov_len_e = 0;

    // The form the partition cut the mesh as; the collection and the
    // writers read the mesh by it.
    mesh_form m_form;

    // When the model holds one process's share of the mesh, the model of the
    // whole mesh's counts: the index file is written from it, and the
    // combined files place their pieces by it. Null: this is the whole mesh.
    const struct mesh_model* m_whole = nullptr;
};

// What a reader produces: the mesh, its component description and the
// values of the current step with the ranges of every step. Every array
// belongs to the model; an empty vector means the array is not allocated.
struct model_mesh_arrays {
    // Nodes.
    model_array<float> m_coords;  // x, y, z per node
    model_array<int32_t> m_ids;   // node ids as read

    // Elements.
    model_array<int32_t> m_elemids;
    model_array<int32_t> m_materials;
    model_array<int8_t> m_elemtypes;
    model_array<int32_t> m_connections;  // 1-based node numbers
    model_array<int32_t> m_elem_origin;  // structured grids: 1-based first corner

    // Component description.
    model_array<text16> m_name;
    model_array<text16> m_unit;
    model_array<int32_t> m_veclen;
    model_array<int32_t> m_nullflag;
    model_array<float> m_nulldata;

    // Values of the current step (node-major) and ranges of every step.
    model_array<float> m_values;
    model_array<float> m_value_min;
    model_array<float> m_value_max;
    model_array<int32_t> mt_nullflag;
    model_array<float> mt_nulldata;
};

// What the partition builds for the writers, and its own scratch.
struct model_partition_arrays {
    // Octree.
    model_array<octree_node> m_tree;

    // Distribution.
    model_array<int32_t> m_octree;                // leaf of each element
    model_array<int32_t> m_elems_per_subvolume;
    // The distribution's per-sub-volume element lists, concatenated: list m is
    // entries m_subvolume_elemlist_start[m] .. m_subvolume_elemlist_start[m+1]-1.
    // Scratch: released once the collection has run.
    model_array<int32_t> m_subvolume_elemlist;
    model_array<int64_t> m_subvolume_elemlist_start;

    // Mixed-type meshes: start of each element's entries in m_connections,
    // and the elements of each type code (list t is m_type_elems_start[t] ..
    // m_type_elems_start[t+1]-1); work arrays of the partitioning.
    model_array<int64_t> m_conn_offset;
    model_array<int32_t> m_type_elems;
    model_array<int64_t> m_type_elems_start;

    // Collection: what the writers read.
    model_array<int32_t> m_nodes_per_subvolume;
    model_array<int32_t> m_conns_per_subvolume;
    model_array<int32_t> m_subvolume_nodes;
    model_array<int32_t> m_subvolume_trans;
    model_array<int32_t> m_subvolume_elems;
    model_array<int32_t> m_nodes_trans;  // set_node_in_subvolume's: the tests and the partition benchmark
    model_array<int8_t> m_nodeflag;  // scratch of the collection

    // Element-in-node lists, used to average element values onto nodes.
    model_array<int32_t> m_elem_in_node_count;
    model_array<int32_t> m_elem_in_node_start;
    model_array<int32_t> m_elem_in_node;
    model_array<float> m_elem_values;  // one step's element values, kept from step to step
};

// The mesh being converted: one reader fills it, partitioning adds to it,
// writers only read it (their scratch is their own).
struct mesh_model : model_run_settings, model_counters, model_mesh_arrays, model_partition_arrays {};

// Octree leaf of sub-volume m (0-based): the leaves close the breadth-first tree.
inline int32_t subvolume_leaf(const mesh_model& model, int64_t m) {
    return static_cast<int32_t>(model.m_tree_size - model.m_nvolumes + m);
}

// Clears the counters and releases every array; the run settings stay.
void reset_model(mesh_model& model);

// Logs the element and connectivity counts and the count of each element type.
void log_element_counts(const mesh_model& model);

// The component description: names, units and vector lengths of ncomponents
// components, null flags and null values of nkinds columns, all zeroed.
// 0, or 255 after the allocation's message.
int allocate_component_description(mesh_model& model, int64_t ncomponents, int64_t nkinds);

// Releases every array of the model, keeping the counters; returns 0.
int free_model(mesh_model& model);

// Bounding box of the n nodes at xyz (x, y, z each), over fixed chunks so the
// result does not depend on the threads; ties go to the first node, as in a
// plain scan. Coordinates that are not finite take no part. Returns the index
// of the first node with such a coordinate, or -1. No node gives a box of
// zeros.
int64_t find_bounding_box(const float* xyz, int64_t n, float min[3], float max[3]);
