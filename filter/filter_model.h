#pragma once

#include <array>
#include <cstdint>
#include <vector>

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

// The mesh being converted: one reader fills it, partitioning adds to it,
// writers only read it. Every array belongs to the model; an empty vector
// means the array is not allocated.
struct mesh_model {
    // Counters.
    int64_t m_nnodes = 0;
    int64_t m_nelements = 0;
    int64_t m_connectsize = 0;  // not reset
    int8_t m_element_type = 0;  // not reset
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
    float m_step_time = 0.0f;
    char m_title[70] = {};      // not reset
    int8_t m_multi_element = 0; // not reset
    int32_t m_types[16] = {};  // not reset: the driver clears it
    int32_t m_nsteps = 0;
    int32_t m_nvolumes = 0;
    int32_t numpe = 1;
    int32_t mype = 0;

    // Bounding box.
    float min[3] = {};
    float max[3] = {};

    // Nodes.
    std::vector<float> m_coords;  // x, y, z per node
    std::vector<int32_t> m_ids;   // node ids as read

    // Elements.
    std::vector<int32_t> m_elemids;
    std::vector<int32_t> m_materials;
    std::vector<int8_t> m_elemtypes;
    std::vector<int32_t> m_connections;  // 1-based node numbers
    std::vector<int32_t> m_elem_origin;  // structured grids: 1-based first corner

    // Component description.
    std::vector<text16> m_name;
    std::vector<text16> m_unit;
    std::vector<int32_t> m_veclen;
    std::vector<int32_t> m_nullflag;
    std::vector<float> m_nulldata;

    // Values of the current step (node-major) and ranges of every step.
    std::vector<float> m_values;
    std::vector<float> m_value_min;
    std::vector<float> m_value_max;
    std::vector<int32_t> mt_nullflag;
    std::vector<float> mt_nulldata;

    // Octree.
    std::vector<octree_node> m_tree;
    int64_t m_tree_size = 0;

    // Distribution.
    std::vector<int32_t> m_octree;                // leaf of each element
    std::vector<int32_t> m_node_leaf;             // scratch: leaf of a locating node
    std::vector<int32_t> m_elems_per_subvolume;
    // The distribution's per-sub-volume element lists, concatenated: list m is
    // entries m_subvolume_elemlist_start[m] .. m_subvolume_elemlist_start[m+1]-1.
    std::vector<int32_t> m_subvolume_elemlist;
    std::vector<int64_t> m_subvolume_elemlist_start;

    // Mixed-type meshes: start of each element's entries in m_connections,
    // and the elements of each type code (list t is m_type_elems_start[t] ..
    // m_type_elems_start[t+1]-1); work arrays of the partitioning.
    std::vector<int64_t> m_conn_offset;
    std::vector<int32_t> m_type_elems;
    std::vector<int64_t> m_type_elems_start;

    // Collection.
    std::vector<int32_t> m_nodes_per_subvolume;
    std::vector<int32_t> m_conns_per_subvolume;
    std::vector<int32_t> m_subvolume_nodes;
    std::vector<int32_t> m_subvolume_trans;
    std::vector<int32_t> m_subvolume_elems;
    std::vector<int32_t> m_nodes_trans;
    std::vector<int8_t> m_nodeflag;
    int64_t prov_len = 0;
    int64_t prov_len_e = 0;

    // Element-in-node lists, used to average element values onto nodes.
    std::vector<int32_t> m_elem_in_node_count;
    std::vector<int32_t> m_elem_in_node_start;
    std::vector<int32_t> m_elem_in_node;

    // Gathered sub-volume geometry and values of the combined output modes.
    std::vector<float> m_subvolume_coord;
    std::vector<int32_t> m_subvolume_connect;
    std::vector<float> m_subvolume_value;
};

// Sets the reset counters to 0 and every array to empty; m_connectsize,
// m_element_type, m_title, m_multi_element and m_types keep their values.
void reset_model(mesh_model& model);

// Logs the element and connectivity counts and the count of each element type.
void log_element_counts(const mesh_model& model);

// Releases every array of the model; returns 0.
int free_model(mesh_model& model);
