// Sub-volume data files: headerless arrays of 4-byte little-endian items, one
// set per sub-volume (V = sub-volume number, N = number of sub-volumes, both
// 7 digits; T = step, 5 digits; wider numbers are written in full).
//
//   <out_dir>/<prefix>_V_N_coord.dat      float x, y, z per node, nodes in local
//                                         order (ascending node index)
//   <out_dir>/<prefix>_V_N_connect.dat    int32 0-based local node indices, element
//                                         after element in the sub-volume's list:
//                                         m_elemcoms per element (with mixed types
//                                         the node count of its type), 4 per 2-D
//                                         grid cell, 8 per 3-D grid cell
//   <out_dir>/<prefix>_T_V_N_value.dat    float values of step T:
//       component < 0               every column, column after column
//       a component                 its columns, node after node
//       component beyond the last   every column, node after node
//
// Each array is gathered into one buffer and written with one write. Local
// numbers come from the sub-volume's own node list, not from a mesh-wide
// table, so sub-volumes can be written at the same time; inside such a loop
// the gathers run on the calling thread. Fewer sub-volumes than threads are
// written together instead (write_geoms, write_kvsml_values): every thread
// gathers ranges of their nodes or elements into a buffer of its own and
// writes each at its place, so one file is written by several threads and
// the files side by side, with no buffer of a whole sub-volume.
#include "filter/output/filter_subvolume_files.h"

#include <fcntl.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "filter/core/filter_bits.h"
#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_parallel.h"
#include "filter/core/filter_param.h"
#include "filter/partition/filter_corners.h"
#include "filter/partition/filter_grid_block.h"

namespace {

constexpr size_t k_path_len = 512;
constexpr int64_t k_none = std::numeric_limits<int64_t>::max();
constexpr int k_max_corners = 20;
// Nodes of a sub-volume's list from which all threads build its numbering.
constexpr int64_t k_share_numbering = int64_t{1} << 21;

// True when entries offset .. offset+count-1 exist in an array of size entries.
bool slice_fits(int64_t offset, int64_t count, size_t size) {
    return offset >= 0 && count >= 0 && static_cast<uint64_t>(offset) <= size &&
           static_cast<uint64_t>(count) <= size - static_cast<uint64_t>(offset);
}

int check_slice(const char* label, const char* name, size_t size, int64_t offset, int64_t count) {
    if (slice_fits(offset, count, size))
        return 0;
    log_message(LOG_ERROR, "%s: %s holds %lld entries, %lld from entry %lld needed.\n", label, name,
                static_cast<long long>(size), static_cast<long long>(count), static_cast<long long>(offset));
    return 255;
}

// True when an array indexed by node or element holds at least n * per entries.
int check_length(const char* label, const char* name, size_t size, int64_t n, int64_t per) {
    return check_slice(label, name, size, 0, n * per);
}

// Gathers x, y, z of the sub-volume's nodes into out (3 per node).
int gather_coords(const mesh_model& model, const char* label, int64_t nnodes, int64_t node_offset,
                  model_array<float>& out) {
    if (check_slice(label, "m_subvolume_nodes", model.m_subvolume_nodes.size(), node_offset, nnodes) != 0 ||
        check_length(label, "m_coords", model.m_coords.size(), model.m_nnodes, 3) != 0)
        return 255;
    if (allocate(out, 3 * nnodes, "m_subvolume_coord") != 0)
        return 255;
    const int32_t* nodes = model.m_subvolume_nodes.data() + node_offset;
    const float* coords = model.m_coords.data();
    float* dst = out.data();
    const int64_t nnodes_mesh = model.m_nnodes;
    int64_t first_bad = k_none;
#pragma omp parallel for schedule(static) reduction(min : first_bad) if (!omp_in_parallel())
    for (int64_t k = 0; k < nnodes; ++k) {
        const int64_t g = nodes[k];
        if (g < 0 || g >= nnodes_mesh) {
            first_bad = std::min(first_bad, k);
            continue;
        }
        dst[3 * k] = coords[3 * g];
        dst[3 * k + 1] = coords[3 * g + 1];
        dst[3 * k + 2] = coords[3 * g + 2];
    }
    if (first_bad != k_none) {
        log_message(LOG_ERROR, "%s: node list entry %lld is node index %lld, not in 0..%lld.\n", label,
                    static_cast<long long>(first_bad), static_cast<long long>(nodes[first_bad]),
                    static_cast<long long>(nnodes_mesh - 1));
        return 255;
    }
    return 0;
}

// The view of the mesh's corners, once the writers can rely on it: grid
// dimensions that hold a cell, or the arrays of the elements' corners.
int check_corners(const mesh_model& model, const char* label, element_corners& corners) {
    corners = corners_of(model);
    const int64_t n = model.m_nelements;
    switch (corners.shape) {
    case corner_shape::grid:
        if (model.m_form.dims[0] < 1 || model.m_form.dims[1] < 1) {
            log_message(LOG_ERROR, "%s: grid dimensions %lld x %lld can not hold a cell.\n", label,
                        static_cast<long long>(model.m_form.dims[0]), static_cast<long long>(model.m_form.dims[1]));
            return 255;
        }
        return check_length(label, "m_elem_origin", model.m_elem_origin.size(), n, 1);
    case corner_shape::mixed:
        // The partition built the offsets; each element's are checked as it is read.
        if (check_length(label, "m_elemtypes", model.m_elemtypes.size(), n, 1) != 0)
            return 255;
        return check_length(label, "m_conn_offset", model.m_conn_offset.size(), n + 1, 1);
    case corner_shape::single:
        break;
    }
    if (model.m_elemcoms < 1 || model.m_elemcoms > k_max_corners) {
        log_message(LOG_ERROR, "%s: %d nodes per element is not in 1..%d.\n", label,
                    static_cast<int>(model.m_elemcoms), k_max_corners);
        return 255;
    }
    return check_length(label, "m_connections", model.m_connections.size(), n, model.m_elemcoms);
}

// Position of a node index in one sub-volume's node list: an open-addressing
// table of list positions, kept at most half full. It costs a few bytes per
// node of the sub-volume, where a node-to-local array would cost the mesh's
// node count for every sub-volume written at once.
class node_lookup {
public:
    int build(const char* label, const int32_t* nodes, int64_t count) {
        if (count > std::numeric_limits<int32_t>::max()) {
            log_message(LOG_ERROR, "%s: %lld nodes are more than a sub-volume can number.\n", label,
                        static_cast<long long>(count));
            return 255;
        }
        nodes_ = nodes;
        count_ = count;
        words_ = 0;
        if (count > 0 && build_ranks(nodes, count) != 0)
            return 255;
        if (words_ > 0)
            return 0;
        int bits = 4;
        while ((int64_t{1} << bits) < 2 * count)
            ++bits;
        if (allocate(slots_, int64_t{1} << bits, "node lookup") != 0)
            return 255;
        std::fill(slots_.begin(), slots_.end(), -1);
        shift_ = 32 - bits;
        mask_ = static_cast<uint32_t>((uint64_t{1} << bits) - 1);
        // A node listed twice keeps its last position.
        for (int64_t k = 0; k < count; ++k) {
            uint32_t h = slot_of(nodes[k]);
            while (slots_[h] >= 0 && nodes[slots_[h]] != nodes[k])
                h = (h + 1) & mask_;
            slots_[h] = static_cast<int32_t>(k);
        }
        return 0;
    }

    // Position of node index g in the list, or -1.
    int64_t find(int64_t g) const {
        if (words_ > 0) {
            const uint64_t b = static_cast<uint64_t>(g - lo_);
            if (b >= static_cast<uint64_t>(words_) * 64)
                return -1;
            const uint64_t word = bits_[b >> 6];
            if (((word >> (b & 63)) & 1) == 0)
                return -1;
            return rank_[b >> 6] + bits_below(word, static_cast<int64_t>(b));
        }
        for (uint32_t h = slot_of(g);; h = (h + 1) & mask_) {
            const int32_t k = slots_[h];
            if (k < 0 || nodes_[k] == g)
                return k;
        }
    }

    // The same, given that position k holds g - 1: in an ascending list g
    // is then at k + 1 when the list holds it, and the table is not read.
    int64_t find_after(int64_t g, int64_t k) const {
        if (k >= 0 && k + 1 < count_ && nodes_[k + 1] == g && (k + 2 == count_ || nodes_[k + 2] != g))
            return k + 1;
        return find(g);
    }

private:
    // A strictly ascending list whose range is not too sparse: a bitmap of
    // the range with the count of nodes before each word, so a node's
    // position is its rank, found without probing (words_ stays 0
    // otherwise, for the hashed table).
    // The list of a sub-volume written alone is numbered by all threads
    // when it is long enough to pay for waking them (on a busy machine a
    // parallel pass over a million nodes took longer than one thread's).
    int build_ranks(const int32_t* nodes, int64_t count) {
        const bool parallel = count >= k_share_numbering && !omp_in_parallel();
        // One pass that stops at the first step down: a list that is not
        // ascending is mostly found early.
        for (int64_t k = 1; k < count; ++k)
            if (nodes[k] <= nodes[k - 1])
                return 0;
        const int64_t lo = nodes[0];
        const int64_t words = ((nodes[count - 1] - lo) >> 6) + 1;
        if (words > 2 * count)
            return 0;
        if (allocate(bits_, words, "node lookup") != 0 || allocate(rank_, words, "node lookup") != 0)
            return 255;
        uint64_t* bits = bits_.data();
        int32_t* rank = rank_.data();
        // Each thread fills whole words of its own: the nodes of words w0..w1
        // are a run of the ascending list, and the nodes before the run are
        // the rank of its first word.
#pragma omp parallel if (parallel)
        {
            const int64_t nt = omp_get_num_threads();
            const int64_t t = omp_get_thread_num();
            const int64_t w0 = words * t / nt;
            const int64_t w1 = words * (t + 1) / nt;
            const int32_t* first = std::lower_bound(nodes, nodes + count, lo + 64 * w0);
            const int32_t* last = std::lower_bound(first, nodes + count, lo + 64 * w1);
            for (const int32_t* p = first; p < last; ++p) {
                const int64_t b = *p - lo;
                bits[b >> 6] |= uint64_t{1} << (b & 63);
            }
            int32_t before = static_cast<int32_t>(first - nodes);
            for (int64_t w = w0; w < w1; ++w) {
                rank[w] = before;
                before += static_cast<int32_t>(bit_count(bits[w]));
            }
        }
        lo_ = lo;
        words_ = words;
        return 0;
    }

    uint32_t slot_of(int64_t g) const {
        return (static_cast<uint32_t>(g) * 2654435769u) >> shift_;
    }

    model_array<int32_t> slots_;
    model_array<uint64_t> bits_;
    model_array<int32_t> rank_;
    int64_t lo_ = 0;
    int64_t words_ = 0;
    const int32_t* nodes_ = nullptr;
    int64_t count_ = 0;
    int shift_ = 28;
    uint32_t mask_ = 15;
};

// A sub-volume's local numbering: its node list slice (looked up) and the
// matching slice of m_subvolume_trans (1-based local numbers).
struct local_numbers {
    node_lookup lookup;
    const int32_t* trans = nullptr;
    int64_t nnodes = 0;
};

// The slices of both lists are the caller's to check first.
int build_local_numbers(const mesh_model& model, const char* label, int64_t nnodes, int64_t node_offset,
                        local_numbers& numbers) {
    numbers.trans = model.m_subvolume_trans.data() + node_offset;
    numbers.nnodes = nnodes;
    return numbers.lookup.build(label, model.m_subvolume_nodes.data() + node_offset, nnodes);
}

// What is wrong with one element's corners, if anything.
struct corner_fault {
    enum { none, element, type, entries, node, absent, local } kind = none;
    int64_t node_number = 0;
    int64_t local_index = 0;
};

// Local 0-based index of node number q (1-based) in the sub-volume, whose
// list position is k (found by find).
template <typename Find>
corner_fault translate_corner(const mesh_model& model, int64_t q, const local_numbers& numbers, int32_t& out,
                              int64_t& k, Find&& find) {
    corner_fault fault;
    if (q < 1 || q > model.m_nnodes) {
        fault.kind = corner_fault::node;
        fault.node_number = q;
        return fault;
    }
    // A node outside the sub-volume's list has no local number at all.
    k = find(q - 1);
    if (k < 0) {
        fault.kind = corner_fault::absent;
        fault.node_number = q;
        return fault;
    }
    const int64_t local = static_cast<int64_t>(numbers.trans[k]) - 1;
    const int64_t nnodes = numbers.nnodes;
    if (local < 0 || local >= nnodes) {
        fault.kind = corner_fault::local;
        fault.node_number = q;
        fault.local_index = local;
        return fault;
    }
    out = static_cast<int32_t>(local);
    return fault;
}

// Element x itself: a number of the mesh and, for mixed types, a known type
// and entries inside m_connections.
template <typename A>
corner_fault check_element(const mesh_model& model, const A& corners, int64_t x) {
    corner_fault fault;
    if (x < 0 || x >= model.m_nelements) {
        fault.kind = corner_fault::element;
        return fault;
    }
    if constexpr (A::k_typed) {
        const int type = model.m_elemtypes[x];
        if (type < 0 || type >= k_ntypes) {
            fault.kind = corner_fault::type;
            fault.node_number = type;
            return fault;
        }
        const int64_t first = corners.start[x];
        const int64_t last = corners.start[x + 1];
        if (first < 0 || last < first || last - first > k_max_corners ||
            last > static_cast<int64_t>(model.m_connections.size())) {
            fault.kind = corner_fault::entries;
            fault.node_number = first;
            fault.local_index = last;
        }
    }
    return fault;
}

// Writes the local indices of element x's corners to out.
template <typename A>
corner_fault translate_element(const mesh_model& model, const A& corners, int64_t x, const local_numbers& numbers,
                               int32_t* out) {
    const auto find = [&](int64_t g) { return numbers.lookup.find(g); };
    corner_fault fault = check_element(model, corners, x);
    const int64_t count = fault.kind == corner_fault::none ? corners.count(x) : 0;
    if constexpr (std::is_same<A, grid_corners>::value) {
        // A cell's corners pair up along x (0-1, 3-2, 4-5, 7-6): the second
        // of a pair follows the first in the ascending node list, so only
        // the first looks in the table. A fault is found again in corner
        // order below.
        static constexpr int k_first[4] = {0, 3, 4, 7};
        static constexpr int k_second[4] = {1, 2, 5, 6};
        bool sound = fault.kind == corner_fault::none;
        for (int64_t p = 0; sound && p < count / 2; ++p) {
            int64_t k0 = -1, k1 = -1;
            const int j0 = k_first[p], j1 = k_second[p];
            const auto after = [&](int64_t g) { return numbers.lookup.find_after(g, k0); };
            sound = translate_corner(model, corners.corner(x, j0), numbers, out[j0], k0, find).kind ==
                        corner_fault::none &&
                    translate_corner(model, corners.corner(x, j1), numbers, out[j1], k1, after).kind ==
                        corner_fault::none;
        }
        if (sound || fault.kind != corner_fault::none)
            return fault;
    }
    for (int64_t j = 0; j < count; ++j) {
        int64_t k = -1;
        fault = translate_corner(model, corners.corner(x, j), numbers, out[j], k, find);
        if (fault.kind != corner_fault::none)
            return fault;
    }
    return fault;
}

void report_fault(const char* label, const corner_fault& fault, int64_t x, int64_t nnodes, const mesh_model& model) {
    const int64_t nnodes_mesh = model.m_nnodes;
    const int64_t nelements = model.m_nelements;
    const int64_t nconn = static_cast<int64_t>(model.m_connections.size());
    switch (fault.kind) {
    case corner_fault::element:
        log_message(LOG_ERROR, "%s: element index %lld is not in 0..%lld.\n", label, static_cast<long long>(x),
                    static_cast<long long>(nelements - 1));
        break;
    case corner_fault::type:
        log_message(LOG_ERROR, "%s: element index %lld has the unknown type %d.\n", label, static_cast<long long>(x),
                    static_cast<int>(fault.node_number));
        break;
    case corner_fault::entries:
        log_message(LOG_ERROR, "%s: element index %lld has connectivity entries %lld to %lld, not in 0..%lld.\n",
                    label, static_cast<long long>(x), static_cast<long long>(fault.node_number),
                    static_cast<long long>(fault.local_index), static_cast<long long>(nconn));
        break;
    case corner_fault::node:
        log_message(LOG_ERROR, "%s: element index %lld names node %lld, not in 1..%lld.\n", label,
                    static_cast<long long>(x), static_cast<long long>(fault.node_number),
                    static_cast<long long>(nnodes_mesh));
        break;
    case corner_fault::absent:
        log_message(LOG_ERROR, "%s: node %lld of element index %lld is not in the sub-volume's node list.\n", label,
                    static_cast<long long>(fault.node_number), static_cast<long long>(x));
        break;
    case corner_fault::local:
        log_message(LOG_ERROR, "%s: node %lld of element index %lld has local index %lld, not in 0..%lld.\n",
                    label, static_cast<long long>(fault.node_number), static_cast<long long>(x),
                    static_cast<long long>(fault.local_index), static_cast<long long>(nnodes - 1));
        break;
    case corner_fault::none:
        break;
    }
}

// Gathers the local corner indices of the elements elems[0..nelems), element
// after element, over one shape of corners.
template <typename A>
int gather_elements(const mesh_model& model, const char* label, const A& corners, const int32_t* elems,
                    int64_t nelems, const local_numbers& numbers, model_array<int32_t>& out) {
    // Where each element's corners go: at a fixed stride, or for mixed
    // types after those of the elements before it (the elements are checked
    // first, in order, so their counts can be trusted).
    const int64_t fixed = corners.fixed_count();
    model_array<int64_t> at;
    int64_t total = nelems * fixed;
    if (fixed < 0) {
        if (allocate(at, nelems + 1, "m_subvolume_connect") != 0)
            return 255;
        for (int64_t i = 0; i < nelems; ++i) {
            const corner_fault fault = check_element(model, corners, elems[i]);
            if (fault.kind != corner_fault::none) {
                report_fault(label, fault, elems[i], numbers.nnodes, model);
                return 255;
            }
            at[i + 1] = at[i] + corners.count(elems[i]);
        }
        total = at[nelems];
    }
    if (allocate(out, total, "m_subvolume_connect") != 0)
        return 255;
    int32_t* dst = out.data();
    int64_t first_bad = k_none;
#pragma omp parallel for schedule(static) reduction(min : first_bad) if (!omp_in_parallel())
    for (int64_t i = 0; i < nelems; ++i) {
        int32_t* place = dst + (fixed < 0 ? at[i] : i * fixed);
        if (translate_element(model, corners, elems[i], numbers, place).kind != corner_fault::none)
            first_bad = std::min(first_bad, i);
    }
    if (first_bad != k_none) {
        int32_t scratch[k_max_corners];
        const int64_t x = elems[first_bad];
        report_fault(label, translate_element(model, corners, x, numbers, scratch), x, numbers.nnodes, model);
        return 255;
    }
    return 0;
}

// The local corners of the cells of a grid sub-volume whose nodes are a
// block: each cell's are its first corner's local number plus the same steps.
struct block_numbers {
    grid_block b;
    int64_t step[8] = {};
    int64_t last_i = 1;

    // False when the nodes are no block.
    bool make(const mesh_model& model, const grid_corners& c, const int32_t* nodes, const int32_t* trans,
              int64_t nnodes) {
        if (!nodes_form_block(c, nodes, trans, nnodes, model.m_nnodes, b))
            return false;
        const int64_t quad[4] = {0, 1, b.nk + 1, b.nk};
        for (int j = 0; j < 8; ++j)
            step[j] = quad[j % 4] + (j < 4 ? 0 : b.nk * b.nj);
        last_i = c.rows > 0 ? b.ni - 1 : 1;
        return true;
    }

    // Writes cell x's local corners to out; false when it is no cell of the
    // mesh or does not lie inside the block.
    bool place(const mesh_model& model, const grid_corners& c, int64_t x, grid_cursor& at, int32_t* out) const {
        if (x < 0 || x >= model.m_nelements || !c.fits(x, model.m_nnodes))
            return false;
        at.move_to(c, c.origin[x] - 1);
        const int64_t lk = at.k - b.k0, lj = at.j - b.j0, li = at.i - b.i0;
        if (lk < 0 || lk + 1 >= b.nk || lj < 0 || lj + 1 >= b.nj || li < 0 || li >= last_i)
            return false;
        const int64_t base = lk + b.nk * (lj + b.nj * li);
        for (int64_t q = 0; q < c.ncorners; ++q)
            out[q] = static_cast<int32_t>(base + step[q]);
        return true;
    }
};

// A grid sub-volume whose nodes are a block, numbered as block_numbers
// does. False when the nodes are no block or a cell does not lie inside it;
// the general gather then runs and names any fault.
bool gather_block(const mesh_model& model, const grid_corners& c, const int32_t* elems, int64_t nelems,
                  const int32_t* nodes, const int32_t* trans, int64_t nnodes, model_array<int32_t>& out) {
    block_numbers numbers;
    if (!numbers.make(model, c, nodes, trans, nnodes))
        return false;
    const int64_t count = c.ncorners;
    if (!try_allocate(out, nelems * count))
        return false;
    int32_t* dst = out.data();
    int64_t first_bad = k_none;
#pragma omp parallel if (!omp_in_parallel())
    {
        grid_cursor at;
#pragma omp for schedule(static) reduction(min : first_bad)
        for (int64_t p = 0; p < nelems; ++p)
            if (!numbers.place(model, c, elems[p], at, dst + p * count))
                first_bad = std::min(first_bad, p);
    }
    return first_bad == k_none;
}

// Gathers the local corner indices of the sub-volume's elements, whatever the
// shape of the mesh.
int gather_connect(const mesh_model& model, const char* label, int64_t nelems, int64_t nnodes, int64_t node_offset,
                   int64_t elem_offset, model_array<int32_t>& out) {
    element_corners corners;
    local_numbers numbers;
    if (check_slice(label, "m_subvolume_elems", model.m_subvolume_elems.size(), elem_offset, nelems) != 0 ||
        check_corners(model, label, corners) != 0 ||
        check_slice(label, "m_subvolume_nodes", model.m_subvolume_nodes.size(), node_offset, nnodes) != 0 ||
        check_slice(label, "m_subvolume_trans", model.m_subvolume_trans.size(), node_offset, nnodes) != 0)
        return 255;
    const int32_t* elems = model.m_subvolume_elems.data() + elem_offset;
    if (corners.shape == corner_shape::grid &&
        gather_block(model, corners.grid, elems, nelems, model.m_subvolume_nodes.data() + node_offset,
                     model.m_subvolume_trans.data() + node_offset, nnodes, out))
        return 0;
    if (build_local_numbers(model, label, nnodes, node_offset, numbers) != 0)
        return 255;
    return visit_corners(corners, [&](const auto& a) {
        return gather_elements(model, label, a, elems, nelems, numbers, out);
    });
}

// K columns, column c of local node j at col[c * column_stride + j]; the
// first local node whose mesh index is out of range, or k_none.
template <int K>
int64_t gather_columns(const int32_t* nodes, int64_t nnodes, const float* values, int64_t nkinds,
                       int64_t nnodes_mesh, float* col, int64_t column_stride) {
    int64_t first_bad = k_none;
    // The rows lie wherever the mesh put the nodes: fetched ahead, their
    // loads overlap rather than wait one after another.
    constexpr int64_t ahead = 48;
#pragma omp parallel for schedule(static) reduction(min : first_bad) if (!omp_in_parallel())
    for (int64_t j = 0; j < nnodes; ++j) {
        if (j + ahead < nnodes) {
            const int64_t next = nodes[j + ahead];
            if (next >= 0 && next < nnodes_mesh)
                __builtin_prefetch(values + next * nkinds);
        }
        const int64_t g = nodes[j];
        if (g < 0 || g >= nnodes_mesh) {
            first_bad = std::min(first_bad, j);
            continue;
        }
        const float* row = values + g * nkinds;
        for (int c = 0; c < K; ++c)
            col[c * column_stride + j] = row[c];
    }
    return first_bad;
}

// Gathers the chosen value columns of the sub-volume's nodes: column first + c
// of local node j goes to out[j * node_stride + (column_base + c) * column_stride].
int gather_values(const mesh_model& model, const char* label, const value_columns& columns, int64_t nnodes,
                  int64_t node_offset, int64_t node_stride, int64_t column_stride, int64_t column_base,
                  model_array<float>& out) {
    if (check_slice(label, "m_subvolume_nodes", model.m_subvolume_nodes.size(), node_offset, nnodes) != 0 ||
        check_length(label, "m_values", model.m_values.size(), model.m_nnodes, model.m_nkinds) != 0)
        return 255;
    const int32_t* nodes = model.m_subvolume_nodes.data() + node_offset;
    const float* values = model.m_values.data() + columns.first;
    float* dst = out.data();
    const int64_t nkinds = model.m_nkinds;
    const int64_t nnodes_mesh = model.m_nnodes;
    int64_t first_bad = k_none;
    // Column after column, few columns: each column's own stream with a
    // fixed count, which runs several times faster than the general stride.
    const int64_t count = columns.count;
    if (node_stride == 1 && count >= 1 && count <= 8) {
        float* col = dst + column_base * column_stride;
        const auto gather = [&](auto k) {
            return gather_columns<decltype(k)::value>(nodes, nnodes, values, nkinds, nnodes_mesh, col, column_stride);
        };
        switch (count) {
            case 1: first_bad = gather(std::integral_constant<int, 1>()); break;
            case 2: first_bad = gather(std::integral_constant<int, 2>()); break;
            case 3: first_bad = gather(std::integral_constant<int, 3>()); break;
            case 4: first_bad = gather(std::integral_constant<int, 4>()); break;
            case 5: first_bad = gather(std::integral_constant<int, 5>()); break;
            case 6: first_bad = gather(std::integral_constant<int, 6>()); break;
            case 7: first_bad = gather(std::integral_constant<int, 7>()); break;
            default: first_bad = gather(std::integral_constant<int, 8>()); break;
        }
    } else {
#pragma omp parallel for schedule(static) reduction(min : first_bad) if (!omp_in_parallel())
        for (int64_t j = 0; j < nnodes; ++j) {
            const int64_t g = nodes[j];
            if (g < 0 || g >= nnodes_mesh) {
                first_bad = std::min(first_bad, j);
                continue;
            }
            const float* row = values + g * nkinds;
            for (int64_t c = 0; c < count; ++c)
                dst[j * node_stride + (column_base + c) * column_stride] = row[c];
        }
    }
    if (first_bad != k_none) {
        log_message(LOG_ERROR, "%s: node list entry %lld is node index %lld, not in 0..%lld.\n", label,
                    static_cast<long long>(first_bad), static_cast<long long>(nodes[first_bad]),
                    static_cast<long long>(nnodes_mesh - 1));
        return 255;
    }
    return 0;
}

int check_counts(const char* label, int64_t nelems, int64_t nnodes) {
    if (nelems >= 0 && nnodes >= 0)
        return 0;
    log_message(LOG_ERROR, "%s: negative count (%lld elements, %lld nodes).\n", label,
                static_cast<long long>(nelems), static_cast<long long>(nnodes));
    return 255;
}

}  // namespace

// The value columns of the sub-volume's nodes in the layout chosen by component.
int gather_subvolume_values(const mesh_model& model, int64_t component, int64_t nnodes, int64_t node_offset,
                            const char* label, model_array<float>& buffer) {
    if (check_counts(label, 0, nnodes) != 0)
        return 255;
    value_columns columns;
    if (select_value_columns(model, component, columns) != 0)
        return 255;
    if (allocate(buffer, nnodes * columns.count, "m_subvolume_value") != 0)
        return 255;
    const int64_t node_stride = columns.node_major ? columns.count : 1;
    const int64_t column_stride = columns.node_major ? 1 : nnodes;
    return gather_values(model, label, columns, nnodes, node_offset, node_stride, column_stride, 0, buffer);
}

// A file of an earlier run is written over in place and then cut to the new
// length, not truncated first: ext4 writes a file truncated to nothing back
// to disk as it is closed, which made a conversion into the folder of an
// earlier one three times as slow.
int write_whole_file(const char* path, const void* data, size_t n) {
    struct stat st;
    const int fd = open_output_fd(path, 0, false, &st);
    if (fd < 0) {
        log_message(LOG_ERROR, "can not open %s.\n", path);
        return 255;
    }
    const off_t length = static_cast<off_t>(n);
    reserve_length(fd, st, static_cast<int64_t>(n));
    const char* at = static_cast<const char*>(data);
    bool failed = false;
    while (n > 0) {
        const ssize_t written = ::write(fd, at, n);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            failed = true;
            break;
        }
        at += written;
        n -= static_cast<size_t>(written);
    }
    // Nothing of the earlier file stays past what was written, even when a
    // write failed (a device such as /dev/full has no length to cut).
    if (S_ISREG(st.st_mode)) {
        const off_t end = failed ? static_cast<off_t>(at - static_cast<const char*>(data)) : length;
        if (st.st_size > end && ::ftruncate(fd, end) != 0)
            failed = true;
    }
    // Some file systems report a failed write only here.
    if (::close(fd) != 0)
        failed = true;
    if (failed) {
        log_message(LOG_ERROR, "can not write %s.\n", path);
        return 255;
    }
    return 0;
}

int select_value_columns(const mesh_model& model, int64_t component, value_columns& columns) {
    if (model.m_nkinds < 0) {
        log_message(LOG_ERROR, "%d value columns per node.\n", static_cast<int>(model.m_nkinds));
        return 255;
    }
    columns.first = 0;
    columns.count = model.m_nkinds;
    columns.node_major = component >= 0;
    if (component < 0 || component >= model.m_ncomponents)
        return 0;
    if (model.m_veclen.size() < static_cast<size_t>(model.m_ncomponents)) {
        log_message(LOG_ERROR, "m_veclen holds %lld entries for %d components.\n",
                    static_cast<long long>(model.m_veclen.size()), static_cast<int>(model.m_ncomponents));
        return 255;
    }
    int64_t first = 0;
    for (int64_t c = 0; c < component; ++c)
        first += model.m_veclen[c];
    const int64_t count = model.m_veclen[component];
    if (first < 0 || count < 1 || first + count > model.m_nkinds) {
        log_message(LOG_ERROR, "component %lld takes columns %lld..%lld, outside the %d value columns.\n",
                    static_cast<long long>(component), static_cast<long long>(first),
                    static_cast<long long>(first + count - 1), static_cast<int>(model.m_nkinds));
        return 255;
    }
    columns.first = static_cast<int32_t>(first);
    columns.count = static_cast<int32_t>(count);
    return 0;
}

int write_geom(const mesh_model& model, int subvolume, int nvolumes, int32_t /*leaf*/, int64_t nelems,
               int64_t nnodes, int64_t node_offset, int64_t elem_offset) {
    char coord_path[k_path_len];
    char connect_path[k_path_len];
    if (make_path(coord_path, sizeof coord_path, "%s/%s_%07d_%07d_coord.dat", Fparam.out_dir, model.m_out_prefix.c_str(),
                  subvolume, nvolumes) != 0 ||
        make_path(connect_path, sizeof connect_path, "%s/%s_%07d_%07d_connect.dat", Fparam.out_dir,
                  model.m_out_prefix.c_str(), subvolume, nvolumes) != 0)
        return 255;
    char label[32];
    std::snprintf(label, sizeof label, "sub-volume %d", subvolume);
    if (check_counts(label, nelems, nnodes) != 0)
        return 255;

    // Both arrays are gathered first, so a fault in the model leaves no half-written pair.
    model_array<float> coords;
    model_array<int32_t> connect;
    if (nnodes > 0 && gather_coords(model, label, nnodes, node_offset, coords) != 0)
        return 255;
    if (nelems > 0 && gather_connect(model, label, nelems, nnodes, node_offset, elem_offset, connect) != 0)
        return 255;
    if (write_whole_file(coord_path, coords.data(), coords.size() * sizeof(float)) != 0)
        return 255;
    return write_whole_file(connect_path, connect.data(), connect.size() * sizeof(int32_t));
}

int write_subvolume_values(const mesh_model& model, std::FILE* fp, int64_t component, int64_t nnodes,
                           int64_t node_offset, const char* path) {
    if (nnodes == 0)
        return 0;
    model_array<float> buffer;
    if (gather_subvolume_values(model, component, nnodes, node_offset, path, buffer) != 0)
        return 255;
    return write_all(fp, buffer.data(), buffer.size() * sizeof(float), path);
}

int write_kvsml_value(const mesh_model& model, int step, int subvolume, int nvolumes, int64_t nnodes,
                      int64_t node_offset) {
    char path[k_path_len];
    if (make_path(path, sizeof path, "%s/%s_%05d_%07d_%07d_value.dat", Fparam.out_dir, model.m_out_prefix.c_str(), step,
                  subvolume, nvolumes) != 0)
        return 255;
    // Gathered first, so a fault in the lists leaves no file behind.
    model_array<float> buffer;
    if (nnodes != 0 && gather_subvolume_values(model, Fparam.component, nnodes, node_offset, path, buffer) != 0)
        return 255;
    return write_whole_file(path, buffer.data(), buffer.size() * sizeof(float));
}

namespace {

// Floats a thread gathers before each write of the batched value writer:
// large enough that a write costs little beside its bytes, small enough
// that the threads' shares reach every file of the batch.
constexpr int64_t k_chunk_floats = int64_t{1} << 17;

// Writes n bytes at offset. 0, or 255 (the caller names the file).
int write_at(int fd, const void* data, size_t n, int64_t offset) {
    return write_all_at(fd, data, n, offset);
}

// Writes n bytes where the file stands. 0, or 255 (the caller names the file).
int write_stream(int fd, const void* data, size_t n) {
    const char* at = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t written = ::write(fd, at, n);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return 255;
        at += written;
        n -= static_cast<size_t>(written);
    }
    return 0;
}

// The first entry of each node list of the range's sub-volumes that is no
// node index of the mesh, or k_none (also for a list outside
// m_subvolume_nodes: its own check names that). One parallel pass over all
// the lists: a pass for each would wake the threads once per sub-volume.
std::vector<int64_t> first_bad_nodes(const mesh_model& model, subvolume_range range,
                                     const model_array<int64_t>& node_offsets) {
    struct block {
        size_t volume;
        int64_t first;
        int64_t count;
    };
    constexpr int64_t k_block = 1 << 16;
    std::vector<int64_t> first_bad(static_cast<size_t>(range.count), k_none);
    std::vector<block> blocks;
    for (int64_t i = 0; i < range.count; ++i) {
        const size_t m = static_cast<size_t>(range.first + i);
        const int64_t n = model.m_nodes_per_subvolume[m];
        if (!slice_fits(node_offsets[m], n, model.m_subvolume_nodes.size()))
            continue;
        for (int64_t a = 0; a < n; a += k_block)
            blocks.push_back({static_cast<size_t>(i), a, std::min(k_block, n - a)});
    }
    std::vector<int64_t> block_bad(blocks.size(), k_none);
    const int32_t* nodes = model.m_subvolume_nodes.data();
    const int64_t nnodes_mesh = model.m_nnodes;
    const int64_t nblocks = static_cast<int64_t>(blocks.size());
#pragma omp parallel for schedule(static) if (!omp_in_parallel() && nblocks > 1)
    for (int64_t b = 0; b < nblocks; ++b) {
        const block& k = blocks[static_cast<size_t>(b)];
        const int32_t* list = nodes + node_offsets[static_cast<size_t>(range.first) + k.volume] + k.first;
        for (int64_t j = 0; j < k.count; ++j) {
            if (list[j] < 0 || list[j] >= nnodes_mesh) {
                block_bad[static_cast<size_t>(b)] = k.first + j;
                break;
            }
        }
    }
    // A sub-volume's blocks come in order: its first bad is in the first
    // block that has one.
    for (size_t b = 0; b < blocks.size(); ++b)
        if (block_bad[b] != k_none && first_bad[blocks[b].volume] == k_none)
            first_bad[blocks[b].volume] = block_bad[b];
    return first_bad;
}

// The message of a node list entry found by first_bad_nodes.
int report_bad_node(const mesh_model& model, const char* label, int64_t node_offset, int64_t first_bad) {
    log_message(LOG_ERROR, "%s: node list entry %lld is node index %lld, not in 0..%lld.\n", label,
                static_cast<long long>(first_bad),
                static_cast<long long>(model.m_subvolume_nodes[static_cast<size_t>(node_offset + first_bad)]),
                static_cast<long long>(model.m_nnodes - 1));
    return 255;
}

// The checks of gather_values, with its messages, before anything of the
// file is written: the chunks' gathers then can not fail on the lists.
// first_bad is the list's entry from first_bad_nodes.
int check_value_nodes(const mesh_model& model, const char* label, int64_t nnodes, int64_t node_offset,
                      int64_t first_bad) {
    if (check_slice(label, "m_subvolume_nodes", model.m_subvolume_nodes.size(), node_offset, nnodes) != 0 ||
        check_length(label, "m_values", model.m_values.size(), model.m_nnodes, model.m_nkinds) != 0)
        return 255;
    return first_bad == k_none ? 0 : report_bad_node(model, label, node_offset, first_bad);
}

// One value file of a batch, open for writing by position.
struct batch_file {
    char path[k_path_len];
    int fd;
    struct stat st;
    int64_t index;  // in the range
    int64_t nnodes;
    int64_t node_offset;
    value_columns columns;
    int bad;  // set by any thread whose write failed
};

// A range of one file's nodes, gathered and written by one thread.
struct value_chunk {
    int64_t file;
    int64_t first;
    int64_t count;
};

}  // namespace

void write_kvsml_values(const mesh_model& model, int step, int nvolumes, subvolume_range range,
                        const model_array<int64_t>& node_offsets, model_array<int>& failed) {
    std::vector<batch_file> files;
    files.reserve(static_cast<size_t>(range.count));
    const std::vector<int64_t> bad_nodes = first_bad_nodes(model, range, node_offsets);
    for (int64_t i = 0; i < range.count; ++i) {
        if (failed[static_cast<size_t>(i)] != 0)
            continue;
        const size_t m = static_cast<size_t>(range.first + i);
        batch_file f;
        f.fd = -1;
        f.index = i;
        f.nnodes = model.m_nodes_per_subvolume[m];
        f.node_offset = node_offsets[m];
        f.bad = 0;
        f.columns = {0, 0, false};
        // The checks of the one-file writer, in its order, before the file is opened.
        if (make_path(f.path, sizeof f.path, "%s/%s_%05d_%07d_%07d_value.dat", Fparam.out_dir,
                      model.m_out_prefix.c_str(), step, static_cast<int>(m + 1), nvolumes) != 0 ||
            (f.nnodes != 0 && (check_counts(f.path, 0, f.nnodes) != 0 ||
                               select_value_columns(model, Fparam.component, f.columns) != 0 ||
                               check_value_nodes(model, f.path, f.nnodes, f.node_offset,
                                                 bad_nodes[static_cast<size_t>(i)]) != 0))) {
            failed[static_cast<size_t>(i)] = 1;
            continue;
        }
        // No nodes or no value columns: an empty file.
        if (f.nnodes == 0 || f.columns.count == 0) {
            if (write_whole_file(f.path, nullptr, 0) != 0)
                failed[static_cast<size_t>(i)] = 1;
            continue;
        }
        f.fd = open_output_fd(f.path, 0, false, &f.st);
        if (f.fd < 0) {
            log_message(LOG_ERROR, "can not open %s.\n", f.path);
            failed[static_cast<size_t>(i)] = 1;
            continue;
        }
        // Writes by position need a regular file; a device or pipe takes
        // the one-file writer's single stream.
        if (!S_ISREG(f.st.st_mode)) {
            model_array<float> buffer;
            if (gather_subvolume_values(model, Fparam.component, f.nnodes, f.node_offset, f.path, buffer) != 0) {
                ::close(f.fd);
                failed[static_cast<size_t>(i)] = 1;
                continue;
            }
            const bool written = write_stream(f.fd, buffer.data(), buffer.size() * sizeof(float)) == 0;
            if (::close(f.fd) != 0 || !written) {
                log_message(LOG_ERROR, "can not write %s.\n", f.path);
                failed[static_cast<size_t>(i)] = 1;
            }
            continue;
        }
        reserve_length(f.fd, f.st, 4 * f.nnodes * f.columns.count);
        files.push_back(f);
    }

    // Chunks of every file in turn: the threads' shares, taken in order,
    // lie in different files as far as there are files.
    std::vector<value_chunk> chunks;
    int64_t most = 0;
    for (size_t k = 0; k < files.size(); ++k) {
        const int64_t per = std::max<int64_t>(1, k_chunk_floats / files[k].columns.count);
        most = std::max(most, std::min(per, files[k].nnodes) * files[k].columns.count);
        for (int64_t a = 0; a < files[k].nnodes; a += per)
            chunks.push_back({static_cast<int64_t>(k), a, std::min(per, files[k].nnodes - a)});
    }
    const int64_t nchunks = static_cast<int64_t>(chunks.size());
#pragma omp parallel if (nchunks > 1)
    {
        model_array<float> buffer;
        const bool ready = allocate(buffer, most, "m_subvolume_value") == 0;
#pragma omp for schedule(static)
        for (int64_t c = 0; c < nchunks; ++c) {
            const value_chunk& chunk = chunks[static_cast<size_t>(c)];
            batch_file& f = files[static_cast<size_t>(chunk.file)];
            int bad;
#pragma omp atomic read
            bad = f.bad;
            if (bad != 0)
                continue;
            // Node after node: the chunk is one run of the file. Column
            // after column: one run in each column.
            const int64_t count = f.columns.count;
            const bool node_major = f.columns.node_major;
            bool ok = ready && gather_values(model, f.path, f.columns, chunk.count, f.node_offset + chunk.first,
                                             node_major ? count : 1, node_major ? 1 : chunk.count, 0, buffer) == 0;
            if (ok && node_major) {
                ok = write_at(f.fd, buffer.data(), static_cast<size_t>(chunk.count * count) * sizeof(float),
                              4 * chunk.first * count) == 0;
            } else {
                for (int64_t col = 0; ok && col < count; ++col)
                    ok = write_at(f.fd, buffer.data() + col * chunk.count,
                                  static_cast<size_t>(chunk.count) * sizeof(float),
                                  4 * (col * f.nnodes + chunk.first)) == 0;
            }
            if (!ok) {
#pragma omp atomic write
                f.bad = 1;
            }
        }
    }

    for (batch_file& f : files) {
        const off_t length = static_cast<off_t>(4 * f.nnodes * f.columns.count);
        bool bad = f.bad != 0;
        // Nothing of an earlier file stays, nor a part of this one when a
        // write failed.
        if ((bad || f.st.st_size > length) && ::ftruncate(f.fd, bad ? 0 : length) != 0)
            bad = true;
        if (::close(f.fd) != 0)
            bad = true;
        if (bad) {
            log_message(LOG_ERROR, "can not write %s.\n", f.path);
            failed[static_cast<size_t>(f.index)] = 1;
        }
    }
}

namespace {

// A sub-volume of a geometry batch: its two files, open for writing by
// position, and what its connectivity needs.
struct batch_geometry {
    char coord_path[k_path_len];
    char connect_path[k_path_len];
    char label[32];
    int coord_fd = -1;
    int connect_fd = -1;
    struct stat coord_st;
    struct stat connect_st;
    int64_t nnodes = 0;
    int64_t nelems = 0;
    int64_t node_offset = 0;
    int64_t elem_offset = 0;
    local_numbers numbers;
    bool numbered = false;  // its connectivity needs numbers
    bool block = false;     // a grid block, numbered by block_of
    block_numbers block_of;
    int block_missed = 0;   // a cell outside the block: the one-at-a-time writer takes it
    int coord_bad = 0;    // a write of the coordinates failed
    int connect_bad = 0;  // of the connectivity
};

// A range of one sub-volume's nodes (coordinates) or elements (connectivity).
struct geometry_chunk {
    int64_t volume;
    bool connect;
    int64_t first;
    int64_t count;
    int64_t first_bad;  // the chunk's first element that can not be numbered
};

// The checks of gather_coords and gather_connect, with their messages and in
// their order, up to the sub-volume's local numbering (built afterwards,
// for every sub-volume of the batch at once); false when the sub-volume is
// to be written the one-at-a-time way (its elements are of mixed types).
// first_bad is its node list's entry from first_bad_nodes. 0, or
// 255 after the cause.
int prepare_geometry(const mesh_model& model, batch_geometry& v, const element_corners& corners, int64_t first_bad,
                     bool& batched) {
    batched = true;
    if (check_counts(v.label, v.nelems, v.nnodes) != 0)
        return 255;
    if (v.nnodes > 0) {
        if (check_slice(v.label, "m_subvolume_nodes", model.m_subvolume_nodes.size(), v.node_offset, v.nnodes) != 0 ||
            check_length(v.label, "m_coords", model.m_coords.size(), model.m_nnodes, 3) != 0)
            return 255;
        if (first_bad != k_none)
            return report_bad_node(model, v.label, v.node_offset, first_bad);
    }
    if (v.nelems == 0)
        return 0;
    if (corners.shape == corner_shape::mixed) {
        batched = false;
        return 0;
    }
    element_corners checked;
    if (check_slice(v.label, "m_subvolume_elems", model.m_subvolume_elems.size(), v.elem_offset, v.nelems) != 0 ||
        check_corners(model, v.label, checked) != 0 ||
        check_slice(v.label, "m_subvolume_nodes", model.m_subvolume_nodes.size(), v.node_offset, v.nnodes) != 0 ||
        check_slice(v.label, "m_subvolume_trans", model.m_subvolume_trans.size(), v.node_offset, v.nnodes) != 0)
        return 255;
    if (v.nnodes > std::numeric_limits<int32_t>::max()) {
        log_message(LOG_ERROR, "%s: %lld nodes are more than a sub-volume can number.\n", v.label,
                    static_cast<long long>(v.nnodes));
        return 255;
    }
    v.numbered = true;
    return 0;
}

}  // namespace

void write_geoms(const mesh_model& model, int nvolumes, subvolume_range range, const model_array<int64_t>& node_offsets,
                 const model_array<int64_t>& elem_offsets, model_array<int>& failed) {
    const element_corners corners = corners_of(model);
    const bool grid = corners.shape == corner_shape::grid;
    const int64_t coms = grid ? corners.grid.ncorners : std::max<int64_t>(1, corners.single.coms);
    // An element of the one type, or a grid cell, numbered through a
    // sub-volume's list (a mixed mesh is not batched).
    const auto translate = [&](int64_t x, const local_numbers& numbers, int32_t* out) {
        return grid ? translate_element(model, corners.grid, x, numbers, out)
                    : translate_element(model, corners.single, x, numbers, out);
    };
    // The checks in sub-volume order, then the local numberings side by
    // side, then the files in order.
    const std::vector<int64_t> bad_nodes = first_bad_nodes(model, range, node_offsets);
    std::vector<std::unique_ptr<batch_geometry>> checked(static_cast<size_t>(range.count));
    std::vector<bool> batched(static_cast<size_t>(range.count), true);
    std::vector<batch_geometry*> to_number;
    for (int64_t i = 0; i < range.count; ++i) {
        const size_t m = static_cast<size_t>(range.first + i);
        const int subvolume = static_cast<int>(m + 1);
        auto v = std::make_unique<batch_geometry>();
        v->nnodes = model.m_nodes_per_subvolume[m];
        v->nelems = model.m_elems_per_subvolume[m];
        v->node_offset = node_offsets[m];
        v->elem_offset = elem_offsets[m];
        std::snprintf(v->label, sizeof v->label, "sub-volume %d", subvolume);
        bool one_type = true;
        if (make_path(v->coord_path, sizeof v->coord_path, "%s/%s_%07d_%07d_coord.dat", Fparam.out_dir,
                      model.m_out_prefix.c_str(), subvolume, nvolumes) != 0 ||
            make_path(v->connect_path, sizeof v->connect_path, "%s/%s_%07d_%07d_connect.dat", Fparam.out_dir,
                      model.m_out_prefix.c_str(), subvolume, nvolumes) != 0 ||
            prepare_geometry(model, *v, corners, bad_nodes[static_cast<size_t>(i)], one_type) != 0) {
            failed[static_cast<size_t>(i)] = 255;
            continue;
        }
        batched[static_cast<size_t>(i)] = one_type;
        if (v->numbered)
            to_number.push_back(v.get());
        checked[static_cast<size_t>(i)] = std::move(v);
    }
    // A grid block is numbered by arithmetic, anything else by its list. A
    // numbering that fails has said why (it can only run out of memory).
    const int64_t nnumber = static_cast<int64_t>(to_number.size());
#pragma omp parallel for schedule(static) if (nnumber > 1)
    for (int64_t k = 0; k < nnumber; ++k) {
        batch_geometry& v = *to_number[static_cast<size_t>(k)];
        if (corners.shape == corner_shape::grid &&
            v.block_of.make(model, corners.grid, model.m_subvolume_nodes.data() + v.node_offset,
                            model.m_subvolume_trans.data() + v.node_offset, v.nnodes)) {
            v.block = true;
            continue;
        }
        if (build_local_numbers(model, v.label, v.nnodes, v.node_offset, v.numbers) != 0)
            v.numbered = false;
    }

    std::vector<std::unique_ptr<batch_geometry>> volumes;
    for (int64_t i = 0; i < range.count; ++i) {
        std::unique_ptr<batch_geometry>& v = checked[static_cast<size_t>(i)];
        if (!v)
            continue;
        const size_t m = static_cast<size_t>(range.first + i);
        const int subvolume = static_cast<int>(m + 1);
        bool one_type = batched[static_cast<size_t>(i)];
        if (one_type && v->nelems > 0 && !v->numbered) {
            failed[static_cast<size_t>(i)] = 255;
            continue;
        }
        if (one_type) {
            v->coord_fd = open_output_fd(v->coord_path, 0, false, &v->coord_st);
            if (v->coord_fd < 0) {
                log_message(LOG_ERROR, "can not open %s.\n", v->coord_path);
            } else {
                v->connect_fd = open_output_fd(v->connect_path, 0, false, &v->connect_st);
                if (v->connect_fd < 0)
                    log_message(LOG_ERROR, "can not open %s.\n", v->connect_path);
            }
            if (v->coord_fd < 0 || v->connect_fd < 0) {
                if (v->coord_fd >= 0)
                    ::close(v->coord_fd);
                failed[static_cast<size_t>(i)] = 255;
                continue;
            }
            // Writes by position need regular files; a device or pipe takes
            // the one-at-a-time writer's single streams.
            one_type = S_ISREG(v->coord_st.st_mode) && S_ISREG(v->connect_st.st_mode);
            if (!one_type) {
                ::close(v->coord_fd);
                ::close(v->connect_fd);
            }
        }
        if (!one_type) {
            failed[static_cast<size_t>(i)] = write_geom(model, subvolume, nvolumes, subvolume_leaf(model, m), v->nelems,
                                                        v->nnodes, v->node_offset, v->elem_offset);
            continue;
        }
        reserve_length(v->coord_fd, v->coord_st, 12 * v->nnodes);
        reserve_length(v->connect_fd, v->connect_st, 4 * coms * v->nelems);
        volumes.push_back(std::move(v));
        failed[static_cast<size_t>(i)] = -1 - static_cast<int>(volumes.size() - 1);
    }

    // Chunks of every file in turn: the threads' shares lie in different
    // files as far as there are files.
    std::vector<geometry_chunk> chunks;
    const int64_t per_node = k_chunk_floats / 3;
    const int64_t per_elem = std::max<int64_t>(1, k_chunk_floats / coms);
    for (size_t k = 0; k < volumes.size(); ++k) {
        const batch_geometry& v = *volumes[k];
        for (int64_t a = 0; a < v.nnodes; a += per_node)
            chunks.push_back({static_cast<int64_t>(k), false, a, std::min(per_node, v.nnodes - a), k_none});
        for (int64_t a = 0; a < v.nelems; a += per_elem)
            chunks.push_back({static_cast<int64_t>(k), true, a, std::min(per_elem, v.nelems - a), k_none});
    }
    const int64_t nchunks = static_cast<int64_t>(chunks.size());
    const int64_t most = std::max(3 * per_node, per_elem * coms);
    const float* coords = model.m_coords.data();
#pragma omp parallel if (nchunks > 1)
    {
        model_array<int32_t> buffer;
        const bool ready = allocate(buffer, most, "m_subvolume_connect") == 0;
#pragma omp for schedule(static)
        for (int64_t c = 0; c < nchunks; ++c) {
            geometry_chunk& chunk = chunks[static_cast<size_t>(c)];
            batch_geometry& v = *volumes[static_cast<size_t>(chunk.volume)];
            bool ok = ready;
            if (!chunk.connect) {
                // Checked: every node index lies in the mesh.
                const int32_t* nodes = model.m_subvolume_nodes.data() + v.node_offset + chunk.first;
                float* dst = reinterpret_cast<float*>(buffer.data());
                for (int64_t k = 0; ok && k < chunk.count; ++k) {
                    const int64_t g = nodes[k];
                    dst[3 * k] = coords[3 * g];
                    dst[3 * k + 1] = coords[3 * g + 1];
                    dst[3 * k + 2] = coords[3 * g + 2];
                }
                if (!ok || write_at(v.coord_fd, dst, static_cast<size_t>(3 * chunk.count) * sizeof(float),
                                    12 * chunk.first) != 0) {
#pragma omp atomic write
                    v.coord_bad = 1;
                }
                continue;
            }
            const int32_t* elems = model.m_subvolume_elems.data() + v.elem_offset + chunk.first;
            int32_t* dst = buffer.data();
            bool numbered = true;
            if (v.block) {
                grid_cursor at;
                for (int64_t e = 0; ok && numbered && e < chunk.count; ++e)
                    numbered = v.block_of.place(model, corners.grid, elems[e], at, dst + e * coms);
                if (!numbered) {
#pragma omp atomic write
                    v.block_missed = 1;
                }
            }
            for (int64_t e = 0; !v.block && ok && numbered && e < chunk.count; ++e) {
                if (translate(elems[e], v.numbers, dst + e * coms).kind != corner_fault::none) {
                    chunk.first_bad = chunk.first + e;
                    numbered = false;
                }
            }
            if (numbered && (!ok || write_at(v.connect_fd, dst, static_cast<size_t>(coms * chunk.count) * sizeof(int32_t),
                               4 * coms * chunk.first) != 0)) {
#pragma omp atomic write
                v.connect_bad = 1;
            }
        }
    }

    // The first element of each sub-volume that can not be numbered: its
    // chunks come in element order.
    std::vector<int64_t> first_bad(volumes.size(), k_none);
    for (const geometry_chunk& chunk : chunks)
        if (chunk.connect && chunk.first_bad != k_none && first_bad[static_cast<size_t>(chunk.volume)] == k_none)
            first_bad[static_cast<size_t>(chunk.volume)] = chunk.first_bad;
    for (int64_t i = 0; i < range.count; ++i) {
        if (failed[static_cast<size_t>(i)] >= 0)
            continue;
        const size_t k = static_cast<size_t>(-1 - failed[static_cast<size_t>(i)]);
        batch_geometry& v = *volumes[k];
        failed[static_cast<size_t>(i)] = 0;
        if (first_bad[k] != k_none || v.block_missed != 0) {
            // As the one-at-a-time writer, nothing half-written is left.
            ::close(v.coord_fd);
            ::close(v.connect_fd);
            ::unlink(v.coord_path);
            ::unlink(v.connect_path);
            // A grid block with a cell outside it: the one-at-a-time writer
            // numbers it the general way, or names the fault.
            if (v.block_missed != 0) {
                const size_t m = static_cast<size_t>(range.first + i);
                failed[static_cast<size_t>(i)] = write_geom(model, static_cast<int>(m + 1), nvolumes,
                                                            subvolume_leaf(model, m), v.nelems, v.nnodes,
                                                            v.node_offset, v.elem_offset);
                continue;
            }
            int32_t scratch[k_max_corners];
            const int64_t x = model.m_subvolume_elems[static_cast<size_t>(v.elem_offset + first_bad[k])];
            report_fault(v.label, translate(x, v.numbers, scratch), x, v.nnodes, model);
            failed[static_cast<size_t>(i)] = 255;
            continue;
        }
        const off_t coord_length = static_cast<off_t>(12 * v.nnodes);
        const off_t connect_length = static_cast<off_t>(4 * coms * v.nelems);
        bool coord_bad = v.coord_bad != 0;
        bool connect_bad = v.connect_bad != 0;
        // Nothing of an earlier file stays, nor a part of this one when a
        // write failed.
        if ((coord_bad || v.coord_st.st_size > coord_length) && ::ftruncate(v.coord_fd, coord_bad ? 0 : coord_length) != 0)
            coord_bad = true;
        if ((connect_bad || v.connect_st.st_size > connect_length) &&
            ::ftruncate(v.connect_fd, connect_bad ? 0 : connect_length) != 0)
            connect_bad = true;
        if (::close(v.coord_fd) != 0)
            coord_bad = true;
        if (::close(v.connect_fd) != 0)
            connect_bad = true;
        if (coord_bad || connect_bad) {
            log_message(LOG_ERROR, "can not write %s.\n", coord_bad ? v.coord_path : v.connect_path);
            failed[static_cast<size_t>(i)] = 255;
        }
    }
}

int gather_subvolume_geometry(const mesh_model& model, int32_t leaf, int64_t nnodes, int64_t nelems,
                              int64_t node_offset, int64_t elem_offset, model_array<float>& coords,
                              model_array<int32_t>& connect) {
    char label[48];
    std::snprintf(label, sizeof label, "sub-volume %lld",
                  static_cast<long long>(leaf - (model.m_tree_size - model.m_nvolumes) + 1));
    if (check_counts(label, nelems, nnodes) != 0)
        return 255;
    release(coords);
    release(connect);
    if (nnodes > 0 && gather_coords(model, label, nnodes, node_offset, coords) != 0)
        return 255;
    if (nelems > 0)
        return gather_connect(model, label, nelems, nnodes, node_offset, elem_offset, connect);
    return 0;
}

int gather_subvolume_columns(const mesh_model& model, int64_t component, int64_t nnodes, int64_t node_offset,
                             model_array<float>& out) {
    char label[64];
    std::snprintf(label, sizeof label, "sub-volume at node offset %lld", static_cast<long long>(node_offset));
    if (check_counts(label, 0, nnodes) != 0)
        return 255;
    value_columns columns;
    if (select_value_columns(model, component, columns) != 0)
        return 255;
    // Every column keeps its own place; columns outside a chosen component are 0.
    if (allocate(out, nnodes * model.m_nkinds, "m_subvolume_value") != 0)
        return 255;
    return gather_values(model, label, columns, nnodes, node_offset, 1, nnodes, columns.first, out);
}

