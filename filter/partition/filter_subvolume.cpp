// Sub-volume collection: for each sub-volume, its elements, the distinct nodes
// they use in ascending node order (local numbers 1, 2, ...), and the counts,
// appended to node lists shared by all sub-volumes.
//
// Each collection costs its own corners plus the ordering of its own nodes:
// newly marked nodes are remembered as they are found, so neither the marking
// nor the clearing of the flags looks at the rest of the mesh. The corners
// come from the element-corner view, so one loop serves single-type meshes,
// mixed types and grid cells.
#include "filter/partition/filter_subvolume.h"

#include "filter/core/filter_bits.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_parallel.h"
#include "filter/partition/filter_corners.h"
#include "filter/partition/filter_distribute.h"
#include "filter/partition/filter_grid_block.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace {

// Most nodes of one element (quadratic hexahedron).
constexpr int64_t k_max_corners = 20;

// How many elements ahead the collection fetches connectivity, and flags.
constexpr int64_t k_ahead = 16;
constexpr int64_t k_flags_ahead = 4;

// Nodes flagged by one collection, in the order found, and their range.
// Marking loops work on a copy of their own and hand it back when done, so
// that the count and the range stay in registers: the flags are bytes,
// which may alias anything in memory.
struct mark_state {
    int8_t* flag = nullptr;
    int32_t* found = nullptr;
    int64_t k = 0;
    int64_t lo = INT64_MAX;
    int64_t hi = -1;

    void mark(int64_t g) {
        if (flag[g])
            return;
        flag[g] = 1;
        found[k++] = static_cast<int32_t>(g);
        lo = std::min(lo, g);
        hi = std::max(hi, g);
    }
};

// The marks and the buffer of the nodes found. It holds every node the
// collection can meet, so marking never checks for room.
struct node_marks : mark_state {
    explicit node_marks(int8_t* f) { flag = f; }

    int init(int64_t capacity) {
        buffer.reset(new (std::nothrow) int32_t[static_cast<size_t>(std::max<int64_t>(capacity, 1))]);
        found = buffer.get();
        if (!found) {
            log_message(LOG_ERROR, "can not allocate memory(node list).\n");
            return 255;
        }
        return 0;
    }
    void keep(const mark_state& state) { static_cast<mark_state&>(*this) = state; }
    void clear() {
        for (int64_t i = 0; i < k; ++i)
            flag[found[i]] = 0;
    }

    std::unique_ptr<int32_t[]> buffer;
};

int check_flags(const mesh_model& model) {
    if (static_cast<int64_t>(model.m_nodeflag.size()) < model.m_nnodes) {
        log_message(LOG_ERROR, "m_nodeflag holds fewer entries than the %lld nodes.\n",
                    static_cast<long long>(model.m_nnodes));
        return 255;
    }
    return 0;
}

// The faults of one element, in the order the collection checks them: its
// number, its cell (grids), then each corner's node number.
int report_bad_element(int64_t s, int64_t e, int64_t nelements) {
    log_message(LOG_ERROR, "element list of sub-volume %lld names element %lld of %lld.\n",
                static_cast<long long>(s + 1), static_cast<long long>(e + 1), static_cast<long long>(nelements));
    return 255;
}

int report_bad_cell(int64_t e, int64_t nnodes) {
    log_message(LOG_ERROR, "cell %lld has corners outside the %lld nodes.\n", static_cast<long long>(e + 1),
                static_cast<long long>(nnodes));
    return 255;
}

int report_bad_node(int64_t e, int64_t q, int64_t nnodes) {
    log_message(LOG_ERROR, "element %lld refers to node %lld, outside 1 to %lld.\n", static_cast<long long>(e + 1),
                static_cast<long long>(q), static_cast<long long>(nnodes));
    return 255;
}

// A single-type mesh whose connectivity is shorter than its elements need.
bool connectivity_missing(const mesh_model& model) {
    const int64_t coms = model.m_elemcoms;
    return !model.m_form.grid && !model.m_form.mixed &&
           (coms < 1 || static_cast<int64_t>(model.m_connections.size()) / coms < model.m_nelements);
}

int report_connectivity_missing(const mesh_model& model) {
    log_message(LOG_ERROR, "connectivity of %lld elements of %lld nodes each is missing.\n",
                static_cast<long long>(model.m_nelements), static_cast<long long>(model.m_elemcoms));
    return 255;
}

// The distribution's element lists. A mesh that writes every list out has
// them moved to m_subvolume_elems before the collection, in the same
// places, rather than copied there.
const model_array<int32_t>& element_lists(const mesh_model& model) {
    return model.m_subvolume_elemlist.empty() ? model.m_subvolume_elems : model.m_subvolume_elemlist;
}

// A mixed-type mesh needs the start of every element's entries.
int need_offsets(mesh_model& model) {
    if (!model.m_form.grid && model.m_form.mixed &&
        static_cast<int64_t>(model.m_conn_offset.size()) != model.m_nelements + 1)
        return build_conn_offset(model);
    return 0;
}

// Appends the marked nodes among from .. to-1 in ascending order at entry i
// of the lists and clears their flags, eight flags at a time. Returns the
// next entry.
int64_t take_flags(int8_t* flag, int64_t from, int64_t to, int32_t* nodes, int32_t* trans, int64_t i) {
    int64_t g = from;
    for (; g + 8 <= to; g += 8) {
        uint64_t word;
        std::memcpy(&word, flag + g, sizeof(word));
        if (word == 0)
            continue;
        // One bit per marked node: the low bit of its flag byte.
        for (uint64_t bits = word & 0x0101010101010101ULL; bits != 0; bits &= bits - 1) {
            nodes[i] = static_cast<int32_t>(g + (__builtin_ctzll(bits) >> 3));
            trans[i] = static_cast<int32_t>(i + 1);
            ++i;
        }
        std::memset(flag + g, 0, sizeof(word));
    }
    for (; g < to; ++g) {
        if (flag[g]) {
            nodes[i] = static_cast<int32_t>(g);
            trans[i] = static_cast<int32_t>(i + 1);
            ++i;
        }
        flag[g] = 0;
    }
    return i;
}

// Moves v to storage of `capacity` entries holding its first `size` ones
// (zeros past its end), as reserve() or a copy would, but the entries are
// copied by every thread, each faulting in the new pages of its own part:
// on one thread the faults alone of lists as long as the mesh's nodes cost
// more than collecting them. Pages past the copied entries stay untouched
// until they are written. May throw std::bad_alloc; v is then as it was.
void move_storage(model_array<int32_t>& v, size_t capacity, size_t size) {
    if (!model_allocator<int32_t>::mapped(capacity)) {
        if (size < v.size()) {
            model_array<int32_t>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(size)).swap(v);
        } else {
            v.reserve(capacity);
            v.resize(size);
        }
        return;
    }
    // A fresh mapping is zero already: its entries are made without writes,
    // and those past `size` are dropped again, leaving the room.
    model_array<int32_t> fresh(mapped_zeros(0), mapped_zeros(capacity));
    fresh.resize(size);
    const int64_t keep = static_cast<int64_t>(std::min(size, v.size()));
    const int32_t* from = v.data();
    int32_t* to = fresh.data();
    const int64_t pieces = std::max<int64_t>(1, keep / k_parallel_min);
#pragma omp parallel for schedule(static) if (pieces > 1)
    for (int64_t p = 0; p < pieces; ++p) {
        const int64_t begin = keep * p / pieces;
        const int64_t end = keep * (p + 1) / pieces;
        std::copy(from + begin, from + end, to + begin);
    }
    v.swap(fresh);
}

// Room behind the node lists for about `target` entries, if memory allows;
// the sizes stay as they are. Each move to new storage at least doubles it,
// so that an estimate creeping upwards does not copy the lists every time.
void reserve_lists(mesh_model& model, double target) {
    for (model_array<int32_t>* v : {&model.m_subvolume_nodes, &model.m_subvolume_trans}) {
        const double capacity = static_cast<double>(v->capacity());
        if (target <= capacity)
            continue;
        const double room = std::max(target, 2.0 * capacity);
        if (room >= static_cast<double>(v->max_size()))
            continue;
        if (!try_alloc([&] { move_storage(*v, static_cast<size_t>(room), v->size()); }))
            return;
    }
}

// Makes the node lists hold `need` entries when they are shorter (prov_len,
// exactly what is needed so far). `done` is the share of the collection done
// with this sub-volume (0 when not known): growing lists get room for the
// rest at the rate so far. 0, or 255 after "realloc_work error.\n".
int grow_lists(mesh_model& model, int64_t& prov_len, int64_t need, double done) {
    if (need <= prov_len)
        return 0;
    if (done > 0.0 && done < 1.0)
        reserve_lists(model, std::min(static_cast<double>(need) / done, 4.0 * static_cast<double>(need)));
    if (realloc_work(model, static_cast<uint64_t>(need)) != 0) {
        log_message(LOG_ERROR, "realloc_work error.\n");
        return 255;
    }
    prov_len = need;
    return 0;
}

// Writes the marked nodes at node_offset in ascending order with local
// numbers 1..k and clears their flags, growing the lists first when they do
// not hold them.
int number_nodes(mesh_model& model, node_marks& marks, int64_t& prov_len, int64_t node_offset, int64_t& nnodes,
                 double done) {
    const int64_t k = marks.k;
    nnodes = k;
    const int64_t need = node_offset + k;
    if (grow_lists(model, prov_len, need, done) != 0) {
        marks.clear();
        return 255;
    }
    if (node_offset < 0 || static_cast<int64_t>(model.m_subvolume_nodes.size()) < need ||
        static_cast<int64_t>(model.m_subvolume_trans.size()) < need) {
        marks.clear();
        log_message(LOG_ERROR, "node lists of %lld entries can not hold %lld nodes at offset %lld.\n",
                    static_cast<long long>(std::min(model.m_subvolume_nodes.size(), model.m_subvolume_trans.size())),
                    static_cast<long long>(k), static_cast<long long>(node_offset));
        return 255;
    }
    if (k == 0)
        return 0;

    int32_t* nodes = model.m_subvolume_nodes.data() + node_offset;
    int32_t* trans = model.m_subvolume_trans.data() + node_offset;
    int8_t* flag = marks.flag;
    // The nodes come out in ascending order from a scan of the flags, but
    // only of the 32-node blocks that hold any of them (found from a bit per
    // block), so nodes spread thinly over a large mesh (a deep sub-volume)
    // cost little more than dense ones. Should even the blocks be too
    // spread, the nodes are sorted.
    const int64_t lo = marks.lo;
    const int64_t hi = marks.hi;
    const int64_t first_block = lo >> 5;
    const int64_t nwords = (((hi >> 5) - first_block) >> 6) + 1;
    if (nwords <= 4 * k) {
        std::unique_ptr<uint64_t[]> used(new (std::nothrow) uint64_t[static_cast<size_t>(nwords)]());
        if (used) {
            for (int64_t j = 0; j < k; ++j) {
                const int64_t b = (marks.found[j] >> 5) - first_block;
                used[b >> 6] |= uint64_t{1} << (b & 63);
            }
            int64_t i = 0;
            for (int64_t w = 0; w < nwords; ++w) {
                for (uint64_t bits = used[w]; bits != 0; bits &= bits - 1) {
                    const int64_t block = first_block + 64 * w + __builtin_ctzll(bits);
                    i = take_flags(flag, std::max(lo, block << 5), std::min(hi + 1, (block + 1) << 5), nodes, trans, i);
                }
            }
            return 0;
        }
    }
    std::sort(marks.found, marks.found + k);
    for (int64_t i = 0; i < k; ++i) {
        int32_t g = marks.found[i];
        nodes[i] = g;
        trans[i] = static_cast<int32_t>(i + 1);
        flag[g] = 0;
    }
    return 0;
}

// Start of each element type's list of elements, built once per mesh.
int build_type_lists(mesh_model& model) {
    const int64_t n = model.m_nelements;
    if (static_cast<int64_t>(model.m_conn_offset.size()) != n + 1 && build_conn_offset(model) != 0)
        return 255;
    if (allocate(model.m_type_elems, n, "m_type_elems") != 0 ||
        allocate(model.m_type_elems_start, 17, "m_type_elems_start") != 0) {
        release(model.m_type_elems);
        release(model.m_type_elems_start);
        return 255;
    }
    int64_t count[16] = {};
    for (int64_t e = 0; e < n; ++e)
        ++count[model.m_elemtypes[e]];
    int64_t sum = 0;
    for (int t = 0; t < 16; ++t) {
        model.m_type_elems_start[t] = sum;
        sum += count[t];
        count[t] = 0;
    }
    model.m_type_elems_start[16] = sum;
    // In index order, so each type's list is ascending.
    for (int64_t e = 0; e < n; ++e) {
        int t = model.m_elemtypes[e];
        model.m_type_elems[model.m_type_elems_start[t] + count[t]++] = static_cast<int32_t>(e);
    }
    return 0;
}

// One sub-volume's element list and where its results go.
struct subvolume_list {
    int64_t s;            // sub-volume number, 0-based
    const int32_t* list;  // its elements
    int64_t n;
    const int32_t* next;  // the next sub-volume's elements, for prefetching
    int64_t next_n;
};

// Marks the corners of sub-volume v's elements, copying the element list to
// elems when given, and counts the corners. 0, or 255 after the message of
// the first element that can not be collected. The accessor is a copy of
// its own: the flags are bytes, which may alias anything, so a shared one
// would be read again after every mark.
//
// The elements of a deep sub-volume lie apart in memory: with k_fetch their
// connectivity is fetched some elements ahead. The flags near a first node
// are fetched shortly before they are needed.
template <bool k_fetch, typename A>
int mark_run(const A corners, const subvolume_list& v, int64_t nelements, int64_t nnodes, node_marks& marks,
             int32_t* elems, int64_t& ncorners) {
    const int32_t* list = v.list;
    const int64_t n = v.n;
    mark_state m = marks;
    auto leave = [&](int rc) {
        marks.keep(m);
        return rc;
    };
    int64_t total = 0;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t e = list[i];
        if (e < 0 || e >= nelements)
            return leave(report_bad_element(v.s, e, nelements));
        if (!corners.fits(e, nnodes))
            return leave(report_bad_cell(e, nnodes));
        if constexpr (k_fetch) {
            const int64_t later = i + k_ahead < n ? list[i + k_ahead] : -1;
            if (later >= 0 && later < nelements)
                __builtin_prefetch(corners.where(later));
        }
        if (i + k_flags_ahead < n) {
            const int64_t ahead = list[i + k_flags_ahead];
            if (ahead >= 0 && ahead < nelements) {
                const int64_t q = corners.lead(ahead);
                if (q >= 1 && q <= nnodes)
                    __builtin_prefetch(m.flag + q - 1, 1);
            }
        }
        if (elems)
            elems[i] = static_cast<int32_t>(e);
        const int64_t count = corners.count(e);
        for (int64_t j = 0; j < count; ++j) {
            const int64_t q = corners.corner(e, j);
            if (q < 1 || q > nnodes)
                return leave(report_bad_node(e, q, nnodes));
            m.mark(q - 1);
        }
        total += count;
    }
    ncorners = total;
    return leave(0);
}

// The same, fetching the connectivity of the first elements, and of the
// next sub-volume's, ahead; a run of consecutive elements (a single
// sub-volume, say) streams in by itself, so only scattered ones are fetched
// element by element.
template <typename A>
int mark_elements(const A& corners, const subvolume_list& v, int64_t nelements, int64_t nnodes, node_marks& marks,
                  int32_t* elems, int64_t& ncorners) {
    auto fetch = [&](const int32_t* ids, int64_t count) {
        for (int64_t j = 0; j < count; ++j)
            if (ids[j] >= 0 && ids[j] < nelements)
                __builtin_prefetch(corners.where(ids[j]));
    };
    fetch(v.list, std::min(v.n, k_ahead));
    const bool consecutive = v.n == 0 || v.list[v.n - 1] - v.list[0] == v.n - 1;
    const int rc = consecutive ? mark_run<false>(corners, v, nelements, nnodes, marks, elems, ncorners)
                               : mark_run<true>(corners, v, nelements, nnodes, marks, elems, ncorners);
    // The driver goes on with the next sub-volume.
    if (rc == 0)
        fetch(v.next, std::min(v.next_n, k_ahead));
    return rc;
}

}  // namespace

int count_in_subvolume(mesh_model& model, int32_t leaf, int64_t& nelems, int64_t& nnodes, int64_t& nconns,
                       int64_t& prov_len, int64_t node_offset, int64_t elem_offset) {
    nelems = 0;
    nnodes = 0;
    nconns = 0;
    const int64_t nvol = model.m_nvolumes;
    const int64_t s = static_cast<int64_t>(leaf) - (model.m_tree_size - nvol);
    if (s < 0 || s >= nvol) {
        log_message(LOG_ERROR, "octree node %d is no sub-volume.\n", leaf);
        return 255;
    }
    if (check_flags(model) != 0)
        return 255;
    const model_array<int64_t>& start = model.m_subvolume_elemlist_start;
    const model_array<int32_t>& lists = element_lists(model);
    const int64_t nlist = static_cast<int64_t>(lists.size());
    if (static_cast<int64_t>(start.size()) != nvol + 1 || start[s] > start[s + 1] || start[s] < 0 ||
        start[s + 1] > nlist) {
        log_message(LOG_ERROR, "element list of sub-volume %lld is missing.\n", static_cast<long long>(s + 1));
        return 255;
    }
    subvolume_list v = {s, lists.data() + start[s], start[s + 1] - start[s], nullptr, 0};
    if (s + 1 < nvol && start[s + 2] <= nlist) {
        v.next = lists.data() + start[s + 1];
        v.next_n = start[s + 2] - start[s + 1];
    }
    const int64_t n = v.n;
    const bool mixed = !model.m_form.grid && model.m_form.mixed;

    // The element list goes out with the nodes; a mixed-type mesh gets one
    // too when there is room for it.
    const bool elems_room = elem_offset >= 0 && static_cast<int64_t>(model.m_subvolume_elems.size()) >= elem_offset + n;
    if (!elems_room && !mixed) {
        log_message(LOG_ERROR, "m_subvolume_elems can not hold %lld elements at offset %lld.\n",
                    static_cast<long long>(n), static_cast<long long>(elem_offset));
        return 255;
    }
    if (need_offsets(model) != 0)
        return 255;

    const element_corners view = corners_of(model);
    const int64_t fixed = visit_corners(view, [](const auto& a) { return a.fixed_count(); });
    node_marks marks(model.m_nodeflag.data());
    if (marks.init(std::min(n * (fixed < 0 ? k_max_corners : std::max<int64_t>(fixed, 1)), model.m_nnodes)) != 0)
        return 255;
    if (n > 0 && connectivity_missing(model))
        return report_connectivity_missing(model);
    int32_t* elems = elems_room ? model.m_subvolume_elems.data() + elem_offset : nullptr;
    int64_t corners = 0;
    const int rc = visit_corners(view, [&](const auto& a) {
        return mark_elements(a, v, model.m_nelements, model.m_nnodes, marks, elems, corners);
    });
    if (rc != 0) {
        marks.clear();
        return rc;
    }

    const double done = static_cast<double>(s + 1) / static_cast<double>(nvol);
    if (number_nodes(model, marks, prov_len, node_offset, nnodes, done) != 0)
        return 255;
    nelems = n;
    nconns = corners;
    return 0;
}

namespace {

// Scratch of one thread for the distinct nodes of one sub-volume.
struct node_scratch {
    std::vector<int32_t> nodes;
    std::vector<int32_t> table;
    std::vector<uint64_t> bits;
};

// Runs body(s, scratch) for every sub-volume s, in parallel when asked; each
// thread has scratch of its own and each s writes only its own results.
// start[0..nvol] are the offsets of the element lists, ascending: each
// thread takes a run of sub-volumes holding an even share of the elements,
// not of the sub-volumes, since a surface or a graded mesh fills a few
// sub-volumes and leaves the rest nearly empty.
template <typename F>
void for_subvolumes(int64_t nvol, const int64_t* start, bool parallel, F&& body) {
    if (nvol <= 0)
        return;
#pragma omp parallel if (parallel)
    {
        node_scratch sc;
        const int64_t team = omp_get_num_threads();
        const int64_t t = omp_get_thread_num();
        const int64_t total = start[nvol] - start[0];
        // The first sub-volume whose list starts at or after share i.
        auto first_of = [&](int64_t i) -> int64_t {
            if (i >= team)
                return nvol;
            const int64_t at = start[0] + static_cast<int64_t>(static_cast<double>(total) * static_cast<double>(i) /
                                                               static_cast<double>(team));
            return std::lower_bound(start, start + nvol, at) - start;
        };
        const int64_t end = first_of(t + 1);
        for (int64_t s = t == 0 ? 0 : first_of(t); s < end; ++s)
            body(s, sc);
    }
}

constexpr int64_t k_bad_element = -1;
constexpr int64_t k_no_memory = -2;

// The corners (0-based nodes) of the elements list[0..n), checked before,
// in order to out.
template <typename A>
void write_corners(const A& corners, const int32_t* list, int64_t n, int32_t* out) {
    int64_t k = 0;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t e = list[i];
        const int64_t count = corners.count(e);
        for (int64_t j = 0; j < count; ++j)
            out[k++] = static_cast<int32_t>(corners.corner(e, j) - 1);
    }
}

// Distinct nodes (0-based) of the elements list[0..n): returns their count,
// writing them ascending to `out` when given, and their corners, or
// k_bad_element when an element, its cell or one of its node numbers is out
// of range. Nodes close together (a large sub-volume) go through a bitmap of
// their range, scattered ones (a small sub-volume of a large mesh) are
// sorted. With keep, the nodes go to *keep instead, sized to their count,
// unless they are the corners themselves in order: keep stays empty then,
// and *rising_out, when given, is set.
// Grid cells that form a block leave keep empty too when `block` is given,
// and the block goes there instead.
// The accessor is copied, as for mark_elements.
template <typename A>
int64_t distinct_nodes(const A corners, const int32_t* list, int64_t n, int64_t nelements, int64_t nnodes_all,
                       node_scratch& sc, int32_t* out, int64_t& ncorners, std::vector<int32_t>* keep = nullptr,
                       grid_block* block = nullptr, char* rising_out = nullptr) {
    if constexpr (std::is_same<A, grid_corners>::value) {
        grid_block b;
        if (cells_form_block(corners, list, n, nelements, nnodes_all, b)) {
            ncorners = n * corners.ncorners;
            // The block says all: it is kept instead of its nodes.
            if (keep && block) {
                *block = b;
                return b.count();
            }
            if (keep) {
                keep->resize(static_cast<size_t>(b.count()));
                out = keep->data();
            }
            if (out)
                block_nodes(corners, b, out);
            return b.count();
        }
    }
    int64_t lo = INT64_MAX;
    int64_t hi = -1;
    int64_t total = 0;
    // Whether the corners, read in order, rise throughout.
    int64_t last = -1;
    bool rising = true;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t e = list[i];
        if (e < 0 || e >= nelements || !corners.fits(e, nnodes_all))
            return k_bad_element;
        const int64_t count = corners.count(e);
        for (int64_t j = 0; j < count; ++j) {
            const int64_t q = corners.corner(e, j);
            if (q < 1 || q > nnodes_all)
                return k_bad_element;
            lo = std::min(lo, q - 1);
            hi = std::max(hi, q - 1);
            rising = rising && q - 1 > last;
            last = q - 1;
        }
        total += count;
    }
    ncorners = total;
    if (hi < 0)
        return 0;
    // Elements that share no node, in the order of their nodes (an STL
    // surface's facets): the corners are the distinct nodes, ascending
    // already, however far apart they lie.
    // Such lists are not kept: copying them out again would cost more than
    // reading the corners a second time.
    if (rising) {
        if (keep && rising_out)
            *rising_out = 1;
        if (out && !keep)
            write_corners(corners, list, n, out);
        return total;
    }
    const int64_t nwords = ((hi - lo) >> 6) + 1;
    int64_t k = 0;
    if (nwords <= total) {
        sc.bits.assign(static_cast<size_t>(nwords), 0);
        uint64_t* bits = sc.bits.data();
        for (int64_t i = 0; i < n; ++i) {
            const int64_t e = list[i];
            const int64_t count = corners.count(e);
            for (int64_t j = 0; j < count; ++j) {
                const int64_t b = corners.corner(e, j) - 1 - lo;
                bits[b >> 6] |= uint64_t{1} << (b & 63);
            }
        }
        if (keep) {
            int64_t count = 0;
            for (int64_t w = 0; w < nwords; ++w)
                count += bit_count(bits[w]);
            keep->resize(static_cast<size_t>(count));
            out = keep->data();
        }
        for (int64_t w = 0; w < nwords; ++w) {
            if (!out) {
                k += bit_count(bits[w]);
                continue;
            }
            for (uint64_t word = bits[w]; word != 0; word &= word - 1)
                out[k++] = static_cast<int32_t>(lo + 64 * w + __builtin_ctzll(word));
        }
        return k;
    }
    // Each node comes several times (once per element using it): a hash
    // set drops the repeats, so only the distinct nodes are sorted.
    int shift = 1;
    while ((int64_t{1} << shift) < 2 * total)
        ++shift;
    const uint64_t mask = (uint64_t{1} << shift) - 1;
    sc.table.assign(static_cast<size_t>(mask + 1), -1);
    sc.nodes.resize(static_cast<size_t>(total));
    int32_t* table = sc.table.data();
    int32_t* nodes = sc.nodes.data();
    for (int64_t i = 0; i < n; ++i) {
        const int64_t e = list[i];
        const int64_t count = corners.count(e);
        for (int64_t j = 0; j < count; ++j) {
            const int32_t g = static_cast<int32_t>(corners.corner(e, j) - 1);
            uint64_t h = (static_cast<uint64_t>(static_cast<uint32_t>(g)) * 0x9E3779B97F4A7C15ULL) >> (64 - shift);
            while (table[h] != g && table[h] != -1)
                h = (h + 1) & mask;
            if (table[h] == -1) {
                table[h] = g;
                nodes[k++] = g;
            }
        }
    }
    if (keep) {
        std::sort(nodes, nodes + k);
        keep->assign(nodes, nodes + k);
    } else if (out) {
        std::sort(nodes, nodes + k);
        std::copy(nodes, nodes + k, out);
    }
    return k;
}

// Logs why the elements list[0..n) of sub-volume s failed distinct_nodes,
// naming the first bad element as count_in_subvolume does.
template <typename A>
int report_bad_collection(const A& corners, int64_t s, const int32_t* list, int64_t n, int64_t nelements,
                          int64_t nnodes_all) {
    for (int64_t i = 0; i < n; ++i) {
        const int64_t e = list[i];
        if (e < 0 || e >= nelements)
            return report_bad_element(s, e, nelements);
        if (!corners.fits(e, nnodes_all))
            return report_bad_cell(e, nnodes_all);
        for (int64_t j = 0; j < corners.count(e); ++j) {
            const int64_t q = corners.corner(e, j);
            if (q < 1 || q > nnodes_all)
                return report_bad_node(e, q, nnodes_all);
        }
    }
    return 255;
}

// Stores the counts of sub-volume s, which follows rank_nodes nodes and
// rank_elems elements. The counts are 32-bit in the model and the index
// file: refuse rather than wrap. 0 or 255.
int store_counts(mesh_model& model, int64_t s, int64_t nelems, int64_t nnodes, int64_t nconns, int64_t rank_nodes,
                 int64_t rank_elems) {
    constexpr int64_t k_int32_max = INT32_MAX;
    if (nelems < 0 || nnodes < 0 || nconns < 0 || nelems > k_int32_max || nnodes > k_int32_max ||
        nconns > k_int32_max || rank_nodes + nnodes > k_int32_max || rank_elems + nelems > k_int32_max) {
        log_message(LOG_ERROR,
                    "sub-volume %lld: %lld elements, %lld nodes, %lld connections, %lld nodes before it; the "
                    "sub-volume lists exceed %lld entries.\n",
                    static_cast<long long>(s + 1), static_cast<long long>(nelems), static_cast<long long>(nnodes),
                    static_cast<long long>(nconns), static_cast<long long>(rank_nodes),
                    static_cast<long long>(k_int32_max));
        return 255;
    }
    model.m_elems_per_subvolume[static_cast<size_t>(s)] = static_cast<int32_t>(nelems);
    model.m_nodes_per_subvolume[static_cast<size_t>(s)] = static_cast<int32_t>(nnodes);
    model.m_conns_per_subvolume[static_cast<size_t>(s)] = static_cast<int32_t>(nconns);
    return 0;
}

// Sub-volumes holding more elements than a thread's share (one or a few
// large ones, fewer than the threads) are collected by the whole team, one
// after another in one parallel region: each thread marks the nodes of a
// range of the elements in flags shared by all, then turns a range of the
// flags into bits of a piece of map kept for the second pass, clearing
// them. Two flag arrays take turns, so that the marks of one sub-volume go
// in while the last one's are cleared, with one barrier between. The nodes
// come out of the pieces ascending, as on one thread.
constexpr int64_t k_team_min = 1024;

// One thread's piece of a map: bit i of words[w] is node 64 * (first + w) + i
// (0-based); count of them set.
struct team_piece {
    int64_t first = 0;
    int64_t count = 0;
    std::vector<uint64_t> words;
};

// The pieces of one team-collected sub-volume, in node order. Elements that
// share no node, their corners rising throughout (an STL surface), mark
// nothing: their corners are the nodes, written out again from the parts
// of the elements (part_corners of each, over `parts` threads).
struct team_nodes {
    bool used = false;
    bool rising = false;
    int64_t parts = 0;
    std::vector<int64_t> part_corners;
    std::vector<team_piece> pieces;
};

// Bytes of 0 or 1 as one bit each, byte i giving bit i.
inline uint64_t flag_bits(uint64_t bytes) {
    return (bytes * 0x0102040810204080ULL) >> 56;
}

// Parts [part_begin(p), part_begin(p + 1)) of n items for `parts` threads;
// n is a count of elements or of map words, 32-bit, so n * p fits.
inline int64_t part_begin(int64_t n, int64_t p, int64_t parts) {
    return n * p / parts;
}

// Turns flags 64 * w .. of words [from, to) into the piece, clearing them;
// the flags end at nnodes. keep false: only cleared.
inline void take_piece(int8_t* flag, int64_t from, int64_t to, int64_t nnodes, bool keep, team_piece& piece) {
    piece.first = from;
    int64_t k = 0;
    for (int64_t w = from; w < to; ++w) {
        int8_t* f = flag + 64 * w;
        const int64_t room = std::min<int64_t>(64, nnodes - 64 * w);
        uint64_t word = 0;
        if (room == 64) {
            for (int b = 0; b < 8; ++b) {
                uint64_t bytes;
                std::memcpy(&bytes, f + 8 * b, sizeof(bytes));
                if (bytes == 0)
                    continue;
                word |= flag_bits(bytes) << (8 * b);
                std::memset(f + 8 * b, 0, sizeof(bytes));
            }
        } else {
            for (int64_t b = 0; b < room; ++b) {
                word |= static_cast<uint64_t>(f[b] != 0) << b;
                f[b] = 0;
            }
        }
        if (keep)
            piece.words[static_cast<size_t>(w - from)] = word;
        k += bit_count(word);
    }
    piece.count = k;
}

// Marks the corners of the elements list[from, to), checked before.
template <typename A>
void mark_checked(const A& corners, const int32_t* list, int64_t from, int64_t to, int8_t* flag) {
    for (int64_t j = from; j < to; ++j) {
        const int64_t e = list[j];
        const int64_t c = corners.count(e);
        for (int64_t m = 0; m < c; ++m) {
            // Threads meeting the same node store the same byte.
            int8_t* f = flag + (corners.corner(e, m) - 1);
            if (__atomic_load_n(f, __ATOMIC_RELAXED) == 0)
                __atomic_store_n(f, int8_t{1}, __ATOMIC_RELAXED);
        }
    }
}

// Collects the sub-volumes `large` as distinct_nodes would, by the team:
// their node counts (k_bad_element as there, or k_no_memory) and corners in
// node_counts and corner_counts, their nodes in team. flags: two arrays of
// nnodes_all zero bytes, zero again on return (the second only needed for
// two sub-volumes or more).
template <typename A>
void team_collect(const A corners, const int64_t* start, const int32_t* elemlist, const std::vector<int64_t>& large,
                  int64_t nelements, int64_t nnodes_all, int8_t* const flags[2], std::vector<team_nodes>& team,
                  model_array<int64_t>& node_counts, model_array<int64_t>& corner_counts) {
    const int64_t nlarge = static_cast<int64_t>(large.size());
    const int64_t most = omp_get_max_threads();
    // Per sub-volume and thread: node range, corners, first and last corner
    // while they rise (first -1 when they do not), a bad element, no memory
    // for the piece.
    const size_t slots = static_cast<size_t>(nlarge * most);
    std::vector<int64_t> lo(slots, INT64_MAX), hi(slots, -1), total(slots, 0), first_corner(slots, -1),
        last_corner(slots, -1);
    std::vector<char> fault(slots, 0), no_room(slots, 0);
    int64_t team_size = 1;
    for (int64_t s : large) {
        team[static_cast<size_t>(s)].used = true;
        team[static_cast<size_t>(s)].pieces.resize(static_cast<size_t>(most));
    }
#pragma omp parallel
    {
        const int64_t parts = omp_get_num_threads();
        const int64_t t = omp_get_thread_num();
#pragma omp single nowait
        team_size = parts;
        for (int64_t i = 0; i < nlarge; ++i) {
            const int64_t s = large[static_cast<size_t>(i)];
            const int32_t* list = elemlist + start[s];
            const int64_t n = start[s + 1] - start[s];
            int8_t* flag = flags[i & 1];
            const size_t at = static_cast<size_t>(i * most + t);
            const int64_t begin = part_begin(n, t, parts);
            const int64_t end = part_begin(n, t + 1, parts);
            int64_t l = INT64_MAX;
            int64_t h = -1;
            int64_t sum = 0;
            // While the corners rise nothing is marked.
            bool rising = true;
            int64_t last = -1;
            for (int64_t j = begin; j < end; ++j) {
                const int64_t e = list[j];
                if (e < 0 || e >= nelements || !corners.fits(e, nnodes_all)) {
                    fault[at] = 1;
                    break;
                }
                const int64_t c = corners.count(e);
                if (!rising) {
                    for (int64_t m = 0; m < c; ++m) {
                        const int64_t q = corners.corner(e, m) - 1;
                        if (q < 0 || q >= nnodes_all) {
                            fault[at] = 1;
                            break;
                        }
                        // Threads meeting the same node store the same byte.
                        int8_t* f = flag + q;
                        if (__atomic_load_n(f, __ATOMIC_RELAXED) == 0)
                            __atomic_store_n(f, int8_t{1}, __ATOMIC_RELAXED);
                        l = std::min(l, q);
                        h = std::max(h, q);
                    }
                    if (fault[at] != 0)
                        break;
                    sum += c;
                    continue;
                }
                bool still = true;
                for (int64_t m = 0; m < c; ++m) {
                    const int64_t q = corners.corner(e, m) - 1;
                    if (q < 0 || q >= nnodes_all) {
                        fault[at] = 1;
                        break;
                    }
                    still = still && q > last;
                    last = q;
                    l = std::min(l, q);
                    h = std::max(h, q);
                }
                if (fault[at] != 0)
                    break;
                if (j == begin && c > 0)
                    first_corner[at] = corners.corner(e, 0) - 1;
                // Rising no more: what came before is marked after all.
                if (!still)
                    mark_checked(corners, list, begin, j + 1, flag);
                rising = still;
                sum += c;
            }
            lo[at] = l;
            hi[at] = h;
            total[at] = sum;
            last_corner[at] = rising ? last : -2;
            // Every mark of this sub-volume is in, and every clearing of the
            // one before, which used the other flags.
#pragma omp barrier
            int64_t a = INT64_MAX;
            int64_t b = -1;
            bool failed = false;
            bool all_rising = true;
            int64_t before = -1;
            for (int64_t p = 0; p < parts; ++p) {
                const size_t q = static_cast<size_t>(i * most + p);
                a = std::min(a, lo[q]);
                b = std::max(b, hi[q]);
                failed = failed || fault[q] != 0;
                if (total[q] == 0)
                    continue;
                all_rising = all_rising && last_corner[q] >= 0 && first_corner[q] > before;
                before = last_corner[q];
            }
            if (!failed && all_rising)
                continue;
            // Parts whose corners rose mark them now, after all.
            bool late = false;
            for (int64_t p = 0; p < parts && !failed; ++p)
                late = late || last_corner[static_cast<size_t>(i * most + p)] >= 0;
            if (late) {
                if (rising && !failed)
                    mark_checked(corners, list, begin, end, flag);
#pragma omp barrier
            }
            const int64_t first = b >= 0 ? a >> 6 : 0;
            const int64_t nwords = b >= 0 ? (b >> 6) - first + 1 : 0;
            const int64_t from = first + part_begin(nwords, t, parts);
            const int64_t to = first + part_begin(nwords, t + 1, parts);
            team_piece& piece = team[static_cast<size_t>(s)].pieces[static_cast<size_t>(t)];
            const bool keep = !failed && try_alloc([&] { piece.words.resize(static_cast<size_t>(to - from)); });
            if (!failed && !keep)
                no_room[at] = 1;
            take_piece(flag, from, to, nnodes_all, keep, piece);
        }
    }
    for (int64_t i = 0; i < nlarge; ++i) {
        const int64_t s = large[static_cast<size_t>(i)];
        team_nodes& kept = team[static_cast<size_t>(s)];
        int64_t k = 0;
        int64_t c = 0;
        bool bad = false;
        bool full = false;
        bool all_rising = true;
        int64_t before = -1;
        for (int64_t p = 0; p < team_size; ++p) {
            const size_t at = static_cast<size_t>(i * most + p);
            k += kept.pieces[static_cast<size_t>(p)].count;
            c += total[at];
            bad = bad || fault[at] != 0;
            full = full || no_room[at] != 0;
            if (total[at] == 0)
                continue;
            all_rising = all_rising && last_corner[at] >= 0 && first_corner[at] > before;
            before = last_corner[at];
        }
        kept.rising = !bad && all_rising;
        if (kept.rising) {
            kept.parts = team_size;
            if (!try_alloc([&] { kept.part_corners.assign(total.begin() + i * most, total.begin() + i * most + team_size); }))
                full = true;
            k = c;
        }
        node_counts[s] = bad ? k_bad_element : full ? k_no_memory : k;
        corner_counts[s] = c;
        if (bad || full || kept.rising)
            std::vector<team_piece>().swap(kept.pieces);
    }
}

// Writes the nodes of the team-collected sub-volumes `large`, ascending, at
// their offsets with local numbers 1, 2, .., and copies their element lists
// to elems_out[s] where not null, by every thread.
template <typename A>
void team_write(const A& corners, const std::vector<int64_t>& large, std::vector<team_nodes>& team,
                const int64_t* offset, int32_t* nodes, int32_t* trans, const int64_t* start, const int32_t* elemlist,
                const std::vector<int32_t*>& elems_out) {
    struct job {
        const team_piece* piece;  // null: elements [from, to) of s, rising
        int64_t s, from, to;
        int64_t at;  // node list entry of its first node
        int64_t local;  // its first node's place in the sub-volume
    };
    std::vector<job> jobs;
    for (int64_t s : large) {
        const team_nodes& kept = team[static_cast<size_t>(s)];
        int64_t k = 0;
        if (kept.rising) {
            const int64_t n = start[s + 1] - start[s];
            for (int64_t p = 0; p < kept.parts; ++p) {
                jobs.push_back({nullptr, s, part_begin(n, p, kept.parts), part_begin(n, p + 1, kept.parts),
                                offset[s] + k, k});
                k += kept.part_corners[static_cast<size_t>(p)];
            }
            continue;
        }
        for (const team_piece& piece : kept.pieces) {
            jobs.push_back({&piece, s, 0, 0, offset[s] + k, k});
            k += piece.count;
        }
    }
    const int64_t njobs = static_cast<int64_t>(jobs.size());
    const int64_t nlarge = static_cast<int64_t>(large.size());
#pragma omp parallel
    {
#pragma omp for schedule(static) nowait
        for (int64_t j = 0; j < njobs; ++j) {
            const job& jb = jobs[static_cast<size_t>(j)];
            int64_t i = jb.at;
            int64_t local = jb.local;
            if (!jb.piece) {
                const int32_t* list = elemlist + start[jb.s];
                for (int64_t x = jb.from; x < jb.to; ++x) {
                    const int64_t e = list[x];
                    const int64_t c = corners.count(e);
                    for (int64_t m = 0; m < c; ++m) {
                        nodes[i] = static_cast<int32_t>(corners.corner(e, m) - 1);
                        trans[i++] = static_cast<int32_t>(++local);
                    }
                }
                continue;
            }
            const team_piece& piece = *jb.piece;
            for (size_t w = 0; w < piece.words.size(); ++w) {
                const int64_t base = 64 * (piece.first + static_cast<int64_t>(w));
                for (uint64_t word = piece.words[w]; word != 0; word &= word - 1) {
                    nodes[i] = static_cast<int32_t>(base + __builtin_ctzll(word));
                    trans[i++] = static_cast<int32_t>(++local);
                }
            }
        }
        const int64_t parts = omp_get_num_threads();
        const int64_t t = omp_get_thread_num();
        for (int64_t i = 0; i < nlarge; ++i) {
            const int64_t s = large[static_cast<size_t>(i)];
            int32_t* out = elems_out[static_cast<size_t>(i)];
            const int64_t n = start[s + 1] - start[s];
            if (out)
                std::copy(elemlist + start[s] + part_begin(n, t, parts), elemlist + start[s] + part_begin(n, t + 1, parts),
                          out + part_begin(n, t, parts));
        }
    }
    for (int64_t s : large) {
        std::vector<team_piece>().swap(team[static_cast<size_t>(s)].pieces);
        std::vector<int64_t>().swap(team[static_cast<size_t>(s)].part_corners);
    }
}

// What the first parallel pass found for each sub-volume: its node count
// (k_bad_element or k_no_memory when it can not be collected) and corners;
// then where its nodes go.
struct subvolume_sizes {
    model_array<int64_t> nodes;
    model_array<int64_t> corners;
    model_array<int64_t> node_offset;
};

// In sub-volume order, as the one-at-a-time collection: the same checks and
// messages, and the node lists grow at the same moments to the same sizes.
// The first nvalid sub-volumes have element lists. 0 or 255.
template <typename A>
int place_subvolumes(mesh_model& model, const A& corners, int64_t nvalid, subvolume_sizes& sizes,
                     int64_t& rank_nodes, int64_t& rank_elems) {
    const int64_t nvol = model.m_nvolumes;
    const model_array<int64_t>& start = model.m_subvolume_elemlist_start;
    const int32_t* elemlist = element_lists(model).data();
    const int64_t elems_size = static_cast<int64_t>(model.m_subvolume_elems.size());
    // Only a mixed-type mesh may leave its element list out.
    const bool need_elems = model.m_form.grid || !model.m_form.mixed;
    const bool conn_missing = connectivity_missing(model);
    // Nothing is in the node lists yet: when the sub-volumes' nodes (those
    // on the faces between them counted in each) outnumber the mesh's, the
    // lists are made afresh at their final size, the old ones gone first,
    // rather than grown by a copy that holds both at once.
    int64_t total = 0;
    for (int64_t s = 0; s < std::min(nvol, nvalid); ++s)
        total += std::max<int64_t>(0, sizes.nodes[s]);
    if (total > model.prov_len) {
        release(model.m_subvolume_nodes);
        release(model.m_subvolume_trans);
        if (realloc_work(model, static_cast<uint64_t>(total)) != 0)
            return 255;
        model.prov_len = total;
    }
    for (int64_t s = 0; s < nvol; ++s) {
        if (s >= nvalid) {
            log_message(LOG_ERROR, "element list of sub-volume %lld is missing.\n", static_cast<long long>(s + 1));
            return 255;
        }
        const int64_t n = start[s + 1] - start[s];
        if (need_elems && elems_size < rank_elems + n) {
            log_message(LOG_ERROR, "m_subvolume_elems can not hold %lld elements at offset %lld.\n",
                        static_cast<long long>(n), static_cast<long long>(rank_elems));
            return 255;
        }
        if (n > 0 && conn_missing)
            return report_connectivity_missing(model);
        const int64_t k = sizes.nodes[s];
        if (k == k_bad_element)
            return report_bad_collection(corners, s, elemlist + start[s], n, model.m_nelements, model.m_nnodes);
        if (k == k_no_memory) {
            log_message(LOG_ERROR, "can not allocate memory(node list).\n");
            return 255;
        }
        const double done = static_cast<double>(s + 1) / static_cast<double>(nvol);
        if (grow_lists(model, model.prov_len, rank_nodes + k, done) != 0 ||
            store_counts(model, s, n, k, sizes.corners[s], rank_nodes, rank_elems) != 0)
            return 255;
        sizes.node_offset[s] = rank_nodes;
        rank_nodes += k;
        rank_elems += n;
    }
    if (static_cast<int64_t>(model.m_subvolume_nodes.size()) < rank_nodes ||
        static_cast<int64_t>(model.m_subvolume_trans.size()) < rank_nodes) {
        log_message(LOG_ERROR, "node lists of %lld entries can not hold %lld nodes.\n",
                    static_cast<long long>(std::min(model.m_subvolume_nodes.size(), model.m_subvolume_trans.size())),
                    static_cast<long long>(rank_nodes));
        return 255;
    }
    return 0;
}

// The three passes of the parallel collection over one shape of corners;
// the first nvalid sub-volumes have element lists. 0 or 255.
template <typename A>
int collect_all(mesh_model& model, const A& corners, int64_t nvalid, bool parallel, int64_t& rank_nodes,
                int64_t& rank_elems) {
    const int64_t nvol = model.m_nvolumes;
    const int64_t nelements = model.m_nelements;
    const int64_t nnodes_all = model.m_nnodes;
    const int64_t* start = model.m_subvolume_elemlist_start.data();
    const int32_t* elemlist = element_lists(model).data();
    subvolume_sizes sizes;
    if (allocate(sizes.nodes, nvol, "sub-volume node counts") != 0 ||
        allocate(sizes.corners, nvol, "sub-volume node counts") != 0 ||
        allocate(sizes.node_offset, nvol, "sub-volume node offsets") != 0)
        return 255;

    // Sizes first, so each sub-volume knows where its nodes go. The lists
    // are kept meanwhile (they take the node lists' own size once more), so
    // the elements' corners are not walked again to place them.
    const int64_t ncollect = connectivity_missing(model) ? 0 : nvalid;
    std::vector<std::vector<int32_t>> kept;
    constexpr bool k_grid = std::is_same<A, grid_corners>::value;
    std::vector<grid_block> blocks;
    std::vector<char> rising;
    if (!try_alloc([&] {
            kept.resize(static_cast<size_t>(ncollect));
            blocks.resize(k_grid ? static_cast<size_t>(ncollect) : 0);
            rising.resize(static_cast<size_t>(ncollect), 0);
        })) {
        log_message(LOG_ERROR, "can not allocate memory(node list).\n");
        return 255;
    }
    // Grid cells keep their blocks, which say more than a map.
    std::vector<team_nodes> team;
    std::vector<int64_t> large;
    if constexpr (!k_grid) {
        const int64_t threads = omp_get_max_threads();
        const int64_t elements = ncollect > 0 ? start[ncollect] - start[0] : 0;
        for (int64_t s = 0; parallel && threads > 1 && s < ncollect; ++s) {
            const int64_t n = start[s + 1] - start[s];
            if (n >= k_team_min && n * threads > elements)
                large.push_back(s);
        }
        if (!large.empty()) {
            // The flags of a lone sub-volume's collection serve as the first.
            // Their pages are made by all threads beforehand: marks fault
            // them in slower, each thread waiting on the huge page another
            // clears.
            model_array<int8_t> own[2];
            int8_t* flags[2] = {nullptr, nullptr};
            for (int f = 0; f < (large.size() > 1 ? 2 : 1); ++f) {
                if (f == 0 && static_cast<int64_t>(model.m_nodeflag.size()) >= nnodes_all)
                    flags[f] = model.m_nodeflag.data();
                else if (allocate(own[f], nnodes_all, "m_nodeflag") == 0)
                    flags[f] = own[f].data();
                else
                    return 255;
            }
            if (!try_alloc([&] { team.resize(static_cast<size_t>(ncollect)); })) {
                log_message(LOG_ERROR, "can not allocate memory(node list).\n");
                return 255;
            }
            team_collect(corners, start, elemlist, large, nelements, nnodes_all, flags, team, sizes.nodes,
                         sizes.corners);
        }
    }
    auto by_team = [&](int64_t s) {
        return s < static_cast<int64_t>(team.size()) && team[static_cast<size_t>(s)].used;
    };
    for_subvolumes(ncollect, start, parallel, [&](int64_t s, node_scratch& sc) {
        if (by_team(s))
            return;
        if (!try_alloc([&] {
                sizes.nodes[s] = distinct_nodes(corners, elemlist + start[s], start[s + 1] - start[s], nelements,
                                                nnodes_all, sc, nullptr, sizes.corners[s],
                                                &kept[static_cast<size_t>(s)],
                                                k_grid ? &blocks[static_cast<size_t>(s)] : nullptr,
                                                &rising[static_cast<size_t>(s)]);
            }))
            sizes.nodes[s] = k_no_memory;
    });
    if (place_subvolumes(model, corners, nvalid, sizes, rank_nodes, rank_elems) != 0)
        return 255;

    // Each sub-volume writes its own slices of the lists; a mixed-type
    // mesh's element lists go out as far as there is room.
    int32_t* nodes = model.m_subvolume_nodes.data();
    int32_t* trans = model.m_subvolume_trans.data();
    int32_t* elems = model.m_subvolume_elems.data();
    const int64_t elems_size = static_cast<int64_t>(model.m_subvolume_elems.size());
    model_array<int8_t> failed;
    if (allocate(failed, nvol, "sub-volume node counts") != 0)
        return 255;
    for_subvolumes(nvol, start, parallel, [&](int64_t s, node_scratch& sc) {
        if (by_team(s))
            return;
        const int64_t n = start[s + 1] - start[s];
        const int32_t* list = elemlist + start[s];
        // Lists moved in place are there already.
        if (start[s + 1] - start[0] <= elems_size && elems + (start[s] - start[0]) != list)
            std::copy(list, list + n, elems + (start[s] - start[0]));
        // A kept block gives its nodes again.
        const grid_block* b = k_grid && s < ncollect ? &blocks[static_cast<size_t>(s)] : nullptr;
        if (b && b->count() > 0 && b->count() == sizes.nodes[s]) {
            if constexpr (k_grid)
                block_nodes(corners, *b, nodes + sizes.node_offset[s]);
        } else if (s < ncollect && rising[static_cast<size_t>(s)]) {
            // Checked by the first pass: its corners are its nodes.
            write_corners(corners, list, n, nodes + sizes.node_offset[s]);
        } else if (s < ncollect && static_cast<int64_t>(kept[static_cast<size_t>(s)].size()) == sizes.nodes[s]) {
            std::vector<int32_t>& k = kept[static_cast<size_t>(s)];
            std::copy(k.begin(), k.end(), nodes + sizes.node_offset[s]);
            std::vector<int32_t>().swap(k);
        } else {
            int64_t ncorners = 0;
            if (!try_alloc([&] {
                    distinct_nodes(corners, list, n, nelements, nnodes_all, sc, nodes + sizes.node_offset[s],
                                   ncorners);
                }))
                failed[s] = 1;
        }
        int32_t* local = trans + sizes.node_offset[s];
        for (int64_t i = 0; i < sizes.nodes[s]; ++i)
            local[i] = static_cast<int32_t>(i + 1);
    });
    if (!large.empty()) {
        std::vector<int32_t*> elems_out;
        if (!try_alloc([&] { elems_out.resize(large.size(), nullptr); })) {
            log_message(LOG_ERROR, "can not allocate memory(node list).\n");
            return 255;
        }
        for (size_t i = 0; i < large.size(); ++i) {
            const int64_t s = large[i];
            int32_t* to = elems + (start[s] - start[0]);
            if (start[s + 1] - start[0] <= elems_size && to != elemlist + start[s])
                elems_out[i] = to;
        }
        team_write(corners, large, team, sizes.node_offset.data(), nodes, trans, start, elemlist, elems_out);
    }
    if (first_failure(failed) < nvol) {
        log_message(LOG_ERROR, "can not allocate memory(node list).\n");
        return 255;
    }
    return 0;
}

}  // namespace

int collect_subvolumes(mesh_model& model, int64_t& rank_nodes, int64_t& rank_elems) {
    rank_nodes = 0;
    rank_elems = 0;
    const int64_t nvol = model.m_nvolumes;
    if (nvol < 0 || static_cast<int64_t>(model.m_elems_per_subvolume.size()) < nvol ||
        static_cast<int64_t>(model.m_nodes_per_subvolume.size()) < nvol ||
        static_cast<int64_t>(model.m_conns_per_subvolume.size()) < nvol) {
        log_message(LOG_ERROR, "the sub-volume counts need %lld entries.\n", static_cast<long long>(nvol));
        return 255;
    }
    // How many corners the collection meets: enough for the thread team?
    auto corners_in_mesh = [&model] {
        const int64_t fixed = visit_corners(corners_of(model), [](const auto& a) { return a.fixed_count(); });
        return fixed < 0 ? static_cast<int64_t>(model.m_connections.size())
                         : model.m_nelements * std::max<int64_t>(fixed, 1);
    };
    const bool parallel = corners_in_mesh() >= k_parallel_min;
    // One sub-volume on one thread, or of grid cells, leaves nothing to
    // share out: the flags are quicker. Any other is collected by the team.
    const bool alone = !parallel || omp_get_max_threads() == 1 || model.m_form.grid;
    if (nvol == 1 && alone && static_cast<int64_t>(model.m_nodeflag.size()) >= model.m_nnodes) {
        int64_t nelems = 0, nnodes = 0, nconns = 0;
        if (count_in_subvolume(model, static_cast<int32_t>(model.m_tree_size - 1), nelems, nnodes, nconns,
                               model.prov_len, 0, 0) != 0 ||
            store_counts(model, 0, nelems, nnodes, nconns, 0, 0) != 0)
            return 255;
        rank_nodes = nnodes;
        rank_elems = nelems;
        return 0;
    }
    const model_array<int64_t>& start = model.m_subvolume_elemlist_start;
    const int64_t nlist = static_cast<int64_t>(element_lists(model).size());
    // Sub-volumes before the first one whose element list is missing are
    // collected; that one fails in turn.
    int64_t nvalid = 0;
    if (static_cast<int64_t>(start.size()) == nvol + 1)
        while (nvalid < nvol && start[nvalid] >= 0 && start[nvalid] <= start[nvalid + 1] && start[nvalid + 1] <= nlist)
            ++nvalid;
    // As the first sub-volume would, once it has a list.
    if (nvalid > 0 && need_offsets(model) != 0)
        return 255;
    const element_corners view = corners_of(model);
    return visit_corners(view, [&](const auto& a) {
        return collect_all(model, a, nvalid, parallel, rank_nodes, rank_elems);
    });
}

int realloc_work(mesh_model& model, uint64_t n) {
    // Growing doubles the storage behind the size, so that lists growing one
    // sub-volume at a time are copied rarely rather than once per
    // sub-volume; shrinking gives the spare room back.
    auto resize = [n](model_array<int32_t>& v) -> bool {
        if (n > v.max_size())
            return false;
        const size_t want = static_cast<size_t>(n);
        if (want > v.capacity()) {
            const size_t room = v.capacity() > v.max_size() / 2 ? v.max_size() : 2 * v.capacity();
            if (!try_alloc([&] { move_storage(v, std::max(want, std::min(room, v.max_size())), want); }) &&
                !try_alloc([&] { move_storage(v, want, want); }))
                return false;
            return true;
        }
        if (want < v.size() && try_alloc([&] { move_storage(v, want, want); }))
            return true;
        // Within the storage: resizing allocates nothing.
        v.resize(want);
        return true;
    };
    if (!resize(model.m_subvolume_nodes)) {
        log_message(LOG_ERROR, "can not allocate memory(m_subvolume_nodes).\n");
        return 255;
    }
    if (!resize(model.m_subvolume_trans)) {
        log_message(LOG_ERROR, "can not allocate memory(m_subvolume_trans).\n");
        return 255;
    }
    return 0;
}

int set_node_in_subvolume(mesh_model& model, uint64_t nnodes, uint64_t node_offset) {
    const uint64_t size = std::min(model.m_subvolume_nodes.size(), model.m_subvolume_trans.size());
    if (node_offset > size || nnodes > size - node_offset) {
        log_message(LOG_ERROR, "node lists of %llu entries hold no %llu nodes at offset %llu.\n",
                    static_cast<unsigned long long>(size), static_cast<unsigned long long>(nnodes),
                    static_cast<unsigned long long>(node_offset));
        return 255;
    }
    const int32_t* nodes = model.m_subvolume_nodes.data() + node_offset;
    const int32_t* trans = model.m_subvolume_trans.data() + node_offset;
    int32_t* target = model.m_nodes_trans.data();
    const int64_t ntrans = static_cast<int64_t>(model.m_nodes_trans.size());
    const int64_t count = static_cast<int64_t>(nnodes);
    // A sub-volume lists each node once, so every iteration writes its own
    // entry. This runs once per sub-volume: a short list is done inline,
    // where starting the thread team would cost more than the loop.
    auto put = [&](int64_t k) {
        int32_t g = nodes[k];
        if (g < 0 || g >= ntrans)
            return 1;
        target[g] = trans[k];
        return 0;
    };
    int bad = 0;
    if (count < k_parallel_min) {
        for (int64_t k = 0; k < count; ++k)
            bad |= put(k);
    } else {
#pragma omp parallel for schedule(static) reduction(| : bad)
        for (int64_t k = 0; k < count; ++k)
            bad |= put(k);
    }
    if (bad) {
        log_message(LOG_ERROR, "node list at offset %llu names a node outside the %lld entries of m_nodes_trans.\n",
                    static_cast<unsigned long long>(node_offset), static_cast<long long>(ntrans));
        return 255;
    }
    return 0;
}

int count_in_elements(mesh_model& model, int type, int64_t& nelems, int64_t& nnodes, int64_t& nconns,
                      int64_t node_offset) {
    nelems = 0;
    nnodes = 0;
    nconns = 0;
    if (check_flags(model) != 0)
        return 255;
    if ((model.m_type_elems_start.size() != 17 ||
         static_cast<int64_t>(model.m_conn_offset.size()) != model.m_nelements + 1) &&
        build_type_lists(model) != 0)
        return 255;
    // Types compare as 8-bit codes.
    const int code = static_cast<int8_t>(type);
    int64_t begin = 0;
    int64_t end = 0;
    if (code >= 0 && code < 16) {
        begin = model.m_type_elems_start[code];
        end = model.m_type_elems_start[code + 1];
    }

    node_marks marks(model.m_nodeflag.data());
    if (marks.init(std::min((end - begin) * k_max_corners, model.m_nnodes)) != 0)
        return 255;
    const mixed_corners corners = {model.m_connections.data(), model.m_conn_offset.data(), model.m_elemtypes.data()};
    int64_t ncorners = 0;
    mark_state m = marks;
    for (int64_t i = begin; i < end; ++i) {
        const int64_t e = model.m_type_elems[i];
        const int64_t count = corners.count(e);
        for (int64_t j = 0; j < count; ++j)
            m.mark(corners.corner(e, j) - 1);  // checked by build_conn_offset
        ncorners += count;
    }
    marks.keep(m);
    if (number_nodes(model, marks, model.prov_len, node_offset, nnodes, 0.0) != 0)
        return 255;
    nelems = end - begin;
    nconns = ncorners;

    log_message(LOG_INFO, "||<> elem_id      .: %5d\n", type);
    log_message(LOG_INFO, "||<> node_num     .: %5d\n", static_cast<int>(nnodes));
    log_message(LOG_INFO, "||<> nodes    / all nodes    : %9d / %9d\n", static_cast<int>(nnodes),
                static_cast<int>(model.m_nnodes));
    log_message(LOG_INFO, "||<> elements / all elements : %9d / %9d\n", static_cast<int>(nelems),
                static_cast<int>(model.m_nelements));
    log_message(LOG_INFO, "||<> subconnnum              : %9d      \n", static_cast<int>(nconns));
    return 0;
}
