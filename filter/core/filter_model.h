#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include <sys/mman.h>

// Allocator of the model's arrays. Large arrays get their own mapping with
// transparent huge pages requested: first touching fresh memory page by page
// costs more than reading the input, and 2 MB pages cut that several times.
template <typename T>
struct model_allocator {
    using value_type = T;
    static constexpr size_t k_huge = size_t{2} << 20;

    model_allocator() = default;
    template <typename U>
    model_allocator(const model_allocator<U>&) {}

    static size_t mapped_size(size_t n) { return (n * sizeof(T) + k_huge - 1) / k_huge * k_huge; }

    // The address sanitizer watches only heap blocks; keep every array there.
#if defined(__SANITIZE_ADDRESS__)
    static bool mapped(size_t) { return false; }
#else
    static bool mapped(size_t n) { return n * sizeof(T) >= 4 * k_huge; }
#endif

    T* allocate(size_t n) {
        if (n > static_cast<size_t>(-1) / sizeof(T) / 2)
            throw std::bad_alloc();
        if (!mapped(n))
            return std::allocator<T>().allocate(n);
        size_t size = mapped_size(n);
        // Map one huge page more, then trim, so the array starts on a 2 MB boundary.
        void* raw = mmap(nullptr, size + k_huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED)
            throw std::bad_alloc();
        char* base = static_cast<char*>(raw);
        size_t lead = (k_huge - reinterpret_cast<uintptr_t>(base) % k_huge) % k_huge;
        if (lead > 0)
            munmap(base, lead);
        munmap(base + lead + size, k_huge - lead);
        madvise(base + lead, size, MADV_HUGEPAGE);
        return reinterpret_cast<T*>(base + lead);
    }

    void deallocate(T* p, size_t n) {
        if (!mapped(n))
            std::allocator<T>().deallocate(p, n);
        else
            munmap(p, mapped_size(n));
    }

    template <typename U>
    bool operator==(const model_allocator<U>&) const { return true; }
    template <typename U>
    bool operator!=(const model_allocator<U>&) const { return false; }
};

// The array type of the mesh model.
template <typename T>
using model_array = std::vector<T, model_allocator<T>>;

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

    // Octree.
    model_array<octree_node> m_tree;
    int64_t m_tree_size = 0;

    // Distribution.
    model_array<int32_t> m_octree;                // leaf of each element
    model_array<int32_t> m_node_leaf;             // scratch: leaf of a locating node
    model_array<int32_t> m_elems_per_subvolume;
    // The distribution's per-sub-volume element lists, concatenated: list m is
    // entries m_subvolume_elemlist_start[m] .. m_subvolume_elemlist_start[m+1]-1.
    model_array<int32_t> m_subvolume_elemlist;
    model_array<int64_t> m_subvolume_elemlist_start;

    // Mixed-type meshes: start of each element's entries in m_connections,
    // and the elements of each type code (list t is m_type_elems_start[t] ..
    // m_type_elems_start[t+1]-1); work arrays of the partitioning.
    model_array<int64_t> m_conn_offset;
    model_array<int32_t> m_type_elems;
    model_array<int64_t> m_type_elems_start;

    // Collection.
    model_array<int32_t> m_nodes_per_subvolume;
    model_array<int32_t> m_conns_per_subvolume;
    model_array<int32_t> m_subvolume_nodes;
    model_array<int32_t> m_subvolume_trans;
    model_array<int32_t> m_subvolume_elems;
    model_array<int32_t> m_nodes_trans;
    model_array<int8_t> m_nodeflag;
    int64_t prov_len = 0;
    int64_t prov_len_e = 0;

    // Element-in-node lists, used to average element values onto nodes.
    model_array<int32_t> m_elem_in_node_count;
    model_array<int32_t> m_elem_in_node_start;
    model_array<int32_t> m_elem_in_node;

    // Gathered sub-volume geometry and values of the combined output modes.
    model_array<float> m_subvolume_coord;
    model_array<int32_t> m_subvolume_connect;
    model_array<float> m_subvolume_value;
};

// Sets the reset counters to 0 and every array to empty; m_connectsize,
// m_element_type, m_title, m_multi_element and m_types keep their values.
void reset_model(mesh_model& model);

// Logs the element and connectivity counts and the count of each element type.
void log_element_counts(const mesh_model& model);

// Releases every array of the model; returns 0.
int free_model(mesh_model& model);
