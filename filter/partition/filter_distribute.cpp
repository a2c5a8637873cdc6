// Element distribution: every element goes, whole, to the octree leaf that
// holds its locating node (the first node of its connectivity, or the first
// corner of a structured cell).
#include "filter/partition/filter_distribute.h"

#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/partition/filter_octree.h"
#include "filter/core/filter_parallel.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Depth of the walk; a negative layer count means the root alone.
int64_t walk_depth(int64_t n_layer) {
    return n_layer > 0 ? n_layer : 0;
}

// The tree, the sub-volume count and the layer count must describe the same
// complete octree, or leaf numbers would not map onto sub-volumes.
int check_tree(const mesh_model& model, int64_t n_layer) {
    int64_t leaves = 1;
    int64_t size = 1;
    for (int64_t i = 0; i < n_layer && size <= INT32_MAX; ++i) {
        leaves *= 8;
        size += leaves;
    }
    if (model.m_tree_size != size || static_cast<int64_t>(model.m_tree.size()) != size ||
        model.m_nvolumes != leaves) {
        log_message(LOG_ERROR, "octree of %lld nodes and %d sub-volumes does not match n_layer %lld.\n",
                    static_cast<long long>(model.m_tree_size), model.m_nvolumes, static_cast<long long>(n_layer));
        return 255;
    }
    if (static_cast<int64_t>(model.m_elems_per_subvolume.size()) < model.m_nvolumes) {
        log_message(LOG_ERROR, "m_elems_per_subvolume holds fewer entries than the %d sub-volumes.\n",
                    model.m_nvolumes);
        return 255;
    }
    return 0;
}

// Element indices and leaf numbers are stored as 32-bit numbers.
int check_element_arrays(const mesh_model& model) {
    if (model.m_nelements < 0 || model.m_nelements > INT32_MAX) {
        log_message(LOG_ERROR, "number of elements %lld is out of range.\n",
                    static_cast<long long>(model.m_nelements));
        return 255;
    }
    if (model.m_nnodes < 0 || static_cast<int64_t>(model.m_coords.size()) / 3 < model.m_nnodes) {
        log_message(LOG_ERROR, "coordinates of %lld nodes are missing.\n", static_cast<long long>(model.m_nnodes));
        return 255;
    }
    if (static_cast<int64_t>(model.m_octree.size()) < model.m_nelements) {
        log_message(LOG_ERROR, "m_octree holds fewer entries than the %lld elements.\n",
                    static_cast<long long>(model.m_nelements));
        return 255;
    }
    return 0;
}

// Reports the first of element e's count connectivity entries (from entry
// begin) that names a node outside 1..m_nnodes.
void report_bad_node(const mesh_model& model, int64_t e, int64_t begin, int64_t count) {
    for (int64_t j = 0; j < count; ++j) {
        int32_t q = model.m_connections[begin + j];
        if (q < 1 || q > model.m_nnodes) {
            log_message(LOG_ERROR, "element %lld refers to node %d, outside 1 to %lld.\n",
                        static_cast<long long>(e + 1), q, static_cast<long long>(model.m_nnodes));
            return;
        }
    }
}

// Counts, lists and fills from the leaves already in m_octree. Every list
// must come out ascending.
int make_lists(mesh_model& model, int64_t nvisited) {
    const int64_t base = model.m_tree_size - model.m_nvolumes;
    const int64_t nvol = model.m_nvolumes;
    const int32_t* leaf = model.m_octree.data();

    int64_t first_bad = nvisited;
#pragma omp parallel for schedule(static) reduction(min : first_bad)
    for (int64_t e = 0; e < nvisited; ++e) {
        int64_t s = leaf[e] - base;
        if (s < 0 || s >= nvol)
            first_bad = std::min(first_bad, e);
    }
    if (first_bad < nvisited) {
        log_message(LOG_ERROR, "element %lld located to octree node %d, which is no sub-volume.\n",
                    static_cast<long long>(first_bad + 1), leaf[first_bad]);
        return 255;
    }
    if (nvisited != model.m_nelements)
        return 255;

    if (allocate(model.m_subvolume_elemlist_start, nvol + 1, "m_subvolume_elemlist") != 0 ||
        allocate(model.m_subvolume_elemlist, nvisited, "m_subvolume_elemlist") != 0)
        return 255;
    int32_t* counts = model.m_elems_per_subvolume.data();
    int64_t* start = model.m_subvolume_elemlist_start.data();
    int32_t* list = model.m_subvolume_elemlist.data();

    // Split over the threads: each counts its own contiguous run of
    // elements, then fills its own places in every list, behind those of
    // the threads before it, so every list is ascending as if filled on one
    // thread. Only when the per-thread counts take less room than the lists.
    const int64_t nthreads = omp_get_max_threads();
    // Each thread's counts start on a cache line of their own: with few
    // sub-volumes, counts of different threads on one line would make every
    // increment a transfer between cores.
    constexpr int64_t k_line_counts = 64 / sizeof(int32_t);
    const int64_t stride = (nvol + k_line_counts - 1) / k_line_counts * k_line_counts;
    model_array<int32_t> local;
    // Without memory for them, the lists are filled on one thread.
    if (nthreads > 1 && stride * nthreads <= nvisited && !try_allocate(local, stride * nthreads + k_line_counts))
        release(local);
    if (!local.empty()) {
        const uintptr_t misaligned = reinterpret_cast<uintptr_t>(local.data()) % 64;
        int32_t* const table = local.data() + (misaligned ? (64 - misaligned) / sizeof(int32_t) : 0);
#pragma omp parallel
        {
            int32_t* mine = table + omp_get_thread_num() * stride;
            const int64_t team = omp_get_num_threads();
#pragma omp for schedule(static)
            for (int64_t e = 0; e < nvisited; ++e)
                ++mine[leaf[e] - base];
#pragma omp single
            {
                int64_t running = 0;
                for (int64_t s = 0; s < nvol; ++s) {
                    start[s] = running;
                    for (int64_t t = 0; t < team; ++t) {
                        int32_t c = table[t * stride + s];
                        table[t * stride + s] = static_cast<int32_t>(running);
                        running += c;
                    }
                    counts[s] = static_cast<int32_t>(running - start[s]);
                }
                start[nvol] = running;
            }
            // The same static split as the counting loop above.
#pragma omp for schedule(static)
            for (int64_t e = 0; e < nvisited; ++e)
                list[mine[leaf[e] - base]++] = static_cast<int32_t>(e);
        }
        return 0;
    }

    for (int64_t e = 0; e < nvisited; ++e)
        ++counts[leaf[e] - base];
    int64_t sum = 0;
    for (int64_t s = 0; s < nvol; ++s) {
        start[s] = sum;
        sum += counts[s];
        counts[s] = 0;
    }
    start[nvol] = sum;
    for (int64_t e = 0; e < nvisited; ++e) {
        int64_t s = leaf[e] - base;
        list[start[s] + counts[s]] = static_cast<int32_t>(e);
        ++counts[s];
    }
    return 0;
}

// Stores the leaf of every element's locating node (first_node(e), 0-based),
// each element writing only its own entry, then builds the lists.
template <typename first_node_of>
int locate_and_list(mesh_model& model, int64_t n_layer, first_node_of first_node) {
    leaf_locator loc;
    if (make_leaf_locator(model.m_tree, n_layer, loc) != 0)
        return 255;
    const int64_t n = model.m_nelements;
    const float* xyz = model.m_coords.data();
#pragma omp parallel for schedule(static)
    for (int64_t e = 0; e < n; ++e) {
        int64_t g = first_node(e);
        model.m_octree[e] = loc.locate(xyz[3 * g], xyz[3 * g + 1], xyz[3 * g + 2]);
    }
    return make_lists(model, n);
}

// Cells of grid blocks cut each on its own indices: cell (k, j, i) of a
// block lies at its first corner's indices in the octree over the block's
// index box, and takes the model's leaf of the same number (the trees differ
// only in their boxes). Every element is a cell of one block, in order.
int locate_blocks(mesh_model& model, int64_t n_layer, const std::vector<index_block>& blocks) {
    const int64_t n = model.m_nelements;
    int64_t covered = 0;
    for (const index_block& b : blocks) {
        const int64_t d1 = b.dims[0], d2 = b.dims[1], d3 = b.dims[2];
        if (d1 < 1 || d2 < 1 || d3 < 1 || d1 > INT32_MAX || d2 > INT32_MAX / d1 || d3 > INT32_MAX / (d1 * d2) ||
            b.node_base < 0 || b.node_base + d1 * d2 * d3 > model.m_nnodes || b.cell_base != covered ||
            (d1 - 1) * (d2 - 1) * (d3 - 1) > n - covered) {
            log_message(LOG_ERROR, "block of %lld x %lld x %lld points from node %lld and cell %lld does not fit the "
                        "%lld nodes and %lld elements.\n",
                        static_cast<long long>(d1), static_cast<long long>(d2), static_cast<long long>(d3),
                        static_cast<long long>(b.node_base + 1), static_cast<long long>(b.cell_base + 1),
                        static_cast<long long>(model.m_nnodes), static_cast<long long>(n));
            return 255;
        }
        covered += (d1 - 1) * (d2 - 1) * (d3 - 1);
    }
    if (covered != n) {
        log_message(LOG_ERROR, "the blocks hold %lld cells, the mesh %lld elements.\n",
                    static_cast<long long>(covered), static_cast<long long>(n));
        return 255;
    }
    for (const index_block& b : blocks) {
        const int64_t c1 = b.dims[0] - 1, c2 = b.dims[1] - 1, c3 = b.dims[2] - 1;
        const int64_t cells = c1 * c2 * c3;
        if (cells == 0)
            continue;
        const float lo[3] = {0.0f, 0.0f, 0.0f};
        const float hi[3] = {static_cast<float>(c1), static_cast<float>(c2), static_cast<float>(c3)};
        int64_t size = 0;
        model_array<octree_node> tree;
        leaf_locator loc;
        if (create_tree_struct(n_layer, lo, hi, size, tree) != 0 || make_leaf_locator(tree, n_layer, loc) != 0)
            return 255;
        int32_t* leaf = model.m_octree.data() + b.cell_base;
#pragma omp parallel for schedule(static) if (cells > k_parallel_min)
        for (int64_t i = 0; i < c3; ++i)
            for (int64_t j = 0; j < c2; ++j)
                for (int64_t k = 0; k < c1; ++k)
                    leaf[k + c1 * (j + c2 * i)] =
                        loc.locate(static_cast<float>(k), static_cast<float>(j), static_cast<float>(i));
    }
    return make_lists(model, n);
}

int distribute_single_type(mesh_model& model, int64_t n_layer, const std::vector<index_block>& blocks) {
    const int64_t n = model.m_nelements;
    const int64_t coms = model.m_elemcoms;
    if (n > 0 && (coms < 1 || static_cast<int64_t>(model.m_connections.size()) / coms < n)) {
        log_message(LOG_ERROR, "connectivity of %lld elements of %lld nodes each is missing.\n",
                    static_cast<long long>(n), static_cast<long long>(coms));
        return 255;
    }
    const int32_t* conn = model.m_connections.data();
    const int64_t nnodes = model.m_nnodes;
    auto fits = [&](int64_t e) {
        for (int64_t j = 0; j < coms; ++j) {
            int32_t q = conn[e * coms + j];
            if (q < 1 || q > nnodes)
                return false;
        }
        return true;
    };

    // Every entry is checked here once, so the collection can index by it.
    // Located by their first node, the elements are checked in the same
    // pass over the connectivity, each before its node is looked up.
    leaf_locator loc;
    if (blocks.empty() && make_leaf_locator(model.m_tree, n_layer, loc) != 0)
        return 255;
    const float* xyz = model.m_coords.data();
    int32_t* leaf = model.m_octree.data();
    const bool locate = blocks.empty();
    int64_t first_bad = n;
#pragma omp parallel for schedule(static) reduction(min : first_bad)
    for (int64_t e = 0; e < n; ++e) {
        if (!fits(e)) {
            first_bad = std::min(first_bad, e);
            continue;
        }
        if (locate) {
            const int64_t g = conn[e * coms] - 1;
            leaf[e] = loc.locate(xyz[3 * g], xyz[3 * g + 1], xyz[3 * g + 2]);
        }
    }
    if (first_bad < n) {
        report_bad_node(model, first_bad, first_bad * coms, coms);
        return 255;
    }
    if (!blocks.empty())
        return locate_blocks(model, n_layer, blocks);
    return make_lists(model, n);
}

int distribute_mixed_type(mesh_model& model, int64_t n_layer) {
    if (build_conn_offset(model) != 0)
        return 255;
    const int32_t* conn = model.m_connections.data();
    const int64_t* offset = model.m_conn_offset.data();
    return locate_and_list(model, n_layer, [&](int64_t e) -> int64_t { return conn[offset[e]] - 1; });
}

// Grid sizes as read; the corners of every cell must be nodes of the mesh.
int check_grid(const mesh_model& model, const mesh_form& form, int64_t& cells) {
    const bool planar = form.planar;
    const int64_t d1 = form.dims[0], d2 = form.dims[1], d3 = planar ? 1 : form.dims[2];
    if (d1 < 1 || d2 < 1 || d3 < 1 || d1 > INT32_MAX || d2 > INT32_MAX / d1 || d3 > INT32_MAX / (d1 * d2) ||
        d1 * d2 * d3 > model.m_nnodes) {
        log_message(LOG_ERROR, "grid of %lld x %lld x %lld points does not fit the %lld nodes.\n",
                    static_cast<long long>(d1), static_cast<long long>(d2), static_cast<long long>(d3),
                    static_cast<long long>(model.m_nnodes));
        return 255;
    }
    cells = (d1 - 1) * (d2 - 1) * (planar ? 1 : d3 - 1);
    if (cells != model.m_nelements) {
        log_message(LOG_ERROR, "grid of %lld x %lld x %lld points has %lld cells, not %lld elements.\n",
                    static_cast<long long>(d1), static_cast<long long>(d2), static_cast<long long>(d3),
                    static_cast<long long>(cells), static_cast<long long>(model.m_nelements));
        return 255;
    }
    if (static_cast<int64_t>(model.m_elem_origin.size()) < cells) {
        log_message(LOG_ERROR, "m_elem_origin holds fewer entries than the %lld cells.\n",
                    static_cast<long long>(cells));
        return 255;
    }
    return 0;
}

}  // namespace

int build_conn_offset(mesh_model& model) {
    const int64_t n = model.m_nelements;
    if (static_cast<int64_t>(model.m_elemtypes.size()) < n) {
        log_message(LOG_ERROR, "element types of %lld elements are missing.\n", static_cast<long long>(n));
        return 255;
    }
    if (allocate(model.m_conn_offset, n + 1, "m_conn_offset") != 0)
        return 255;
    const int64_t size = static_cast<int64_t>(model.m_connections.size());
    int64_t off = 0;
    for (int64_t e = 0; e < n; ++e) {
        model.m_conn_offset[e] = off;
        int type = model.m_elemtypes[e];
        if (type < 0 || type >= k_ntypes) {
            log_message(LOG_ERROR, "element %lld has the unknown type %d.\n", static_cast<long long>(e + 1), type);
            release(model.m_conn_offset);
            return 255;
        }
        int64_t count = nodes_per_element[type];
        if (off + count > size) {
            log_message(LOG_ERROR, "connectivity ends inside element %lld.\n", static_cast<long long>(e + 1));
            release(model.m_conn_offset);
            return 255;
        }
        for (int64_t j = 0; j < count; ++j) {
            int32_t q = model.m_connections[off + j];
            if (q < 1 || q > model.m_nnodes) {
                report_bad_node(model, e, off, count);
                release(model.m_conn_offset);
                return 255;
            }
        }
        off += count;
    }
    model.m_conn_offset[n] = off;
    return 0;
}

int distribution_unstructure(mesh_model& model, int64_t layers, bool mixed, const std::vector<index_block>& blocks) {
    const int64_t n_layer = walk_depth(layers);
    if (check_tree(model, n_layer) != 0 || check_element_arrays(model) != 0)
        return 255;
    if (mixed) {
        if (!blocks.empty()) {
            log_message(LOG_ERROR, "a mesh of mixed element types is not cut on grid indices.\n");
            return 255;
        }
        return distribute_mixed_type(model, n_layer);
    }
    return distribute_single_type(model, n_layer, blocks);
}

int distribution_structure(mesh_model& model, int64_t layers, const mesh_form& form, bool on_indices) {
    const int64_t n_layer = walk_depth(layers);
    int64_t cells = 0;
    if (check_tree(model, n_layer) != 0 || check_element_arrays(model) != 0 || check_grid(model, form, cells) != 0)
        return 255;
    const int64_t d1 = form.dims[0], d2 = form.dims[1];
    const int64_t ck = d1 - 1, cj = d2 - 1;
    const int64_t ci = form.planar ? 1 : form.dims[2] - 1;
    leaf_locator loc;
    if (make_leaf_locator(model.m_tree, n_layer, loc) != 0)
        return 255;
    const float* xyz = model.m_coords.data();
    // Cell (k, j, i) is number k + ck * (j + cj * i); its first corner is node
    // k + d1 * (j + d2 * i). Each cell writes only its own entries.
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < ci; ++i) {
        for (int64_t j = 0; j < cj; ++j) {
            for (int64_t k = 0; k < ck; ++k) {
                int64_t e = k + ck * (j + cj * i);
                int64_t g = k + d1 * (j + d2 * i);
                model.m_elem_origin[e] = static_cast<int32_t>(g + 1);
                model.m_octree[e] =
                    on_indices ? loc.locate(static_cast<float>(k), static_cast<float>(j), static_cast<float>(i))
                               : loc.locate(xyz[3 * g], xyz[3 * g + 1], xyz[3 * g + 2]);
            }
        }
    }
    return make_lists(model, cells);
}
