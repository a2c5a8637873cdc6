// Sub-volume collection: for each sub-volume, its elements, the distinct nodes
// they use in ascending node order (local numbers 1, 2, ...), and the counts,
// appended to node lists shared by all sub-volumes. Also the element-in-node
// lists used to average element values onto nodes.
//
// Each collection costs its own corners plus the ordering of its own nodes:
// newly marked nodes are remembered as they are found, so neither the marking
// nor the clearing of the flags looks at the rest of the mesh.
#include "filter/partition/filter_subvolume.h"

#include "filter/partition/filter_distribute.h"
#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_param.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <omp.h>

namespace {

// Shortest node list worth a parallel loop.
constexpr int64_t k_parallel_min = 1 << 20;

// Fewest nodes for which the element-in-node lists are built in parallel
// (each part reads the whole connectivity), and the fixed element blocks
// of its checks.
constexpr int64_t k_parallel_nodes = 1 << 16;
constexpr int64_t k_elem_block = 1 << 14;

// Most nodes of one element (quadratic hexahedron).
constexpr int64_t k_max_corners = 20;

// How many elements ahead the collection fetches connectivity, and flags.
constexpr int64_t k_ahead = 16;
constexpr int64_t k_flags_ahead = 4;

// Nodes flagged by one collection, in the order found, and their range.
// The buffer holds every node the collection can meet, so marking never
// checks for room.
struct node_marks {
    explicit node_marks(int8_t* f) : flag(f) {}

    int init(int64_t capacity) {
        buffer.reset(new (std::nothrow) int32_t[static_cast<size_t>(std::max<int64_t>(capacity, 1))]);
        found = buffer.get();
        if (!found) {
            log_message(LOG_ERROR, "can not allocate memory(node list).\n");
            return 255;
        }
        return 0;
    }
    void mark(int64_t g) {
        if (flag[g])
            return;
        flag[g] = 1;
        found[k++] = static_cast<int32_t>(g);
        lo = std::min(lo, g);
        hi = std::max(hi, g);
    }
    void clear() {
        for (int64_t i = 0; i < k; ++i)
            flag[found[i]] = 0;
    }

    int8_t* flag;
    std::unique_ptr<int32_t[]> buffer;
    int32_t* found = nullptr;
    int64_t k = 0;
    int64_t lo = INT64_MAX;
    int64_t hi = -1;
};

int check_flags(const mesh_model& model) {
    if (static_cast<int64_t>(model.m_nodeflag.size()) < model.m_nnodes) {
        log_message(LOG_ERROR, "m_nodeflag holds fewer entries than the %lld nodes.\n",
                    static_cast<long long>(model.m_nnodes));
        return 255;
    }
    return 0;
}

int report_bad_node(int64_t e, int64_t q, int64_t nnodes) {
    log_message(LOG_ERROR, "element %lld refers to node %lld, outside 1 to %lld.\n", static_cast<long long>(e + 1),
                static_cast<long long>(q), static_cast<long long>(nnodes));
    return 255;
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
        try {
            v->reserve(static_cast<size_t>(room));
        } catch (const std::bad_alloc&) {
            return;
        }
    }
}

// Writes the marked nodes at node_offset in ascending order with local
// numbers 1..k and clears their flags, growing the lists first when they do
// not hold them (to exactly what is needed so far). `done` is the share of
// the collection done with this call (0 when not known): growing lists get
// room for the rest at the rate so far.
int number_nodes(mesh_model& model, node_marks& marks, int64_t& prov_len, int64_t node_offset, int64_t& nnodes,
                 double done) {
    const int64_t k = marks.k;
    nnodes = k;
    const int64_t need = node_offset + k;
    if (need > prov_len) {
        if (done > 0.0 && done < 1.0)
            reserve_lists(model, std::min(static_cast<double>(need) / done, 4.0 * static_cast<double>(need)));
        if (realloc_work(model, static_cast<uint64_t>(need)) != 0) {
            marks.clear();
            log_message(LOG_ERROR, "realloc_work error.\n");
            return 255;
        }
        prov_len = need;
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
    if (static_cast<int64_t>(start.size()) != nvol + 1 || start[s] > start[s + 1] || start[s] < 0 ||
        start[s + 1] > static_cast<int64_t>(model.m_subvolume_elemlist.size())) {
        log_message(LOG_ERROR, "element list of sub-volume %lld is missing.\n", static_cast<long long>(s + 1));
        return 255;
    }
    const int32_t* list = model.m_subvolume_elemlist.data() + start[s];
    const int64_t n = start[s + 1] - start[s];
    const int64_t nnodes_all = model.m_nnodes;
    const bool mixed = Fparam.mult_element_type != 0;

    // The element list goes out with the nodes; a mixed-type mesh gets one
    // too when there is room for it.
    const bool elems_room = elem_offset >= 0 && static_cast<int64_t>(model.m_subvolume_elems.size()) >= elem_offset + n;
    if (!elems_room && !mixed) {
        log_message(LOG_ERROR, "m_subvolume_elems can not hold %lld elements at offset %lld.\n",
                    static_cast<long long>(n), static_cast<long long>(elem_offset));
        return 255;
    }
    if (mixed && static_cast<int64_t>(model.m_conn_offset.size()) != model.m_nelements + 1 &&
        build_conn_offset(model) != 0)
        return 255;

    const int64_t nelements = model.m_nelements;
    auto bad_element = [&](int64_t e) {
        log_message(LOG_ERROR, "element list of sub-volume %lld names element %lld of %lld.\n",
                    static_cast<long long>(s + 1), static_cast<long long>(e + 1), static_cast<long long>(nelements));
        return 255;
    };
    const int64_t width = mixed ? k_max_corners : Fparam.struct_grid ? 8 : std::max<int64_t>(model.m_elemcoms, 1);
    node_marks marks(model.m_nodeflag.data());
    if (marks.init(std::min(n * width, nnodes_all)) != 0)
        return 255;
    int32_t* elems = elems_room ? model.m_subvolume_elems.data() + elem_offset : nullptr;
    int64_t corners = 0;
    int rc = 0;

    if (mixed) {
        const int64_t* offset = model.m_conn_offset.data();
        const int32_t* conn = model.m_connections.data();
        for (int64_t i = 0; i < n; ++i) {
            const int64_t e = list[i];
            if (e < 0 || e >= nelements) {
                rc = bad_element(e);
                break;
            }
            if (elems)
                elems[i] = static_cast<int32_t>(e);
            // Node numbers were checked when the offsets were built.
            for (int64_t j = offset[e]; j < offset[e + 1]; ++j)
                marks.mark(conn[j] - 1);
            corners += offset[e + 1] - offset[e];
        }
    } else if (Fparam.struct_grid) {
        const int64_t d1 = Fparam.dim1;
        const int64_t plane = Fparam.ndim != 2 ? Fparam.dim1 * Fparam.dim2 : 0;
        const int64_t norigin = static_cast<int64_t>(model.m_elem_origin.size());
        for (int64_t i = 0; i < n; ++i) {
            const int64_t e = list[i];
            if (e < 0 || e >= nelements) {
                rc = bad_element(e);
                break;
            }
            const int64_t g0 = e < norigin ? model.m_elem_origin[e] - 1 : -1;
            if (g0 < 0 || d1 < 1 || plane < 0 || g0 + d1 + 1 + plane >= nnodes_all) {
                log_message(LOG_ERROR, "cell %lld has corners outside the %lld nodes.\n",
                            static_cast<long long>(e + 1), static_cast<long long>(nnodes_all));
                rc = 255;
                break;
            }
            if (elems)
                elems[i] = static_cast<int32_t>(e);
            marks.mark(g0);
            marks.mark(g0 + 1);
            marks.mark(g0 + d1 + 1);
            marks.mark(g0 + d1);
            corners += 4;
            if (plane) {
                marks.mark(g0 + plane);
                marks.mark(g0 + plane + 1);
                marks.mark(g0 + plane + d1 + 1);
                marks.mark(g0 + plane + d1);
                corners += 4;
            }
        }
    } else {
        const int64_t coms = model.m_elemcoms;
        const int64_t nconn = static_cast<int64_t>(model.m_connections.size());
        const int32_t* conn = model.m_connections.data();
        if (n > 0 && (coms < 1 || nconn / coms < nelements)) {
            log_message(LOG_ERROR, "connectivity of %lld elements of %lld nodes each is missing.\n",
                        static_cast<long long>(nelements), static_cast<long long>(coms));
            return 255;
        }
        // The elements of a deep sub-volume lie apart in memory: their
        // connectivity is fetched some elements ahead (the first ones all at
        // once), and the flags near a first node shortly before they are
        // needed.
        auto fetch_connectivity = [&](const int32_t* ids, int64_t count) {
            for (int64_t j = 0; j < count; ++j)
                if (ids[j] >= 0 && ids[j] < nelements)
                    __builtin_prefetch(conn + ids[j] * coms);
        };
        fetch_connectivity(list, std::min(n, k_ahead));
        for (int64_t i = 0; i < n; ++i) {
            const int64_t e = list[i];
            if (e < 0 || e >= nelements) {
                rc = bad_element(e);
                break;
            }
            if (i + k_ahead < n)
                fetch_connectivity(list + i + k_ahead, 1);
            if (i + k_flags_ahead < n) {
                const int64_t ahead = list[i + k_flags_ahead];
                if (ahead >= 0 && ahead < nelements) {
                    const int64_t q = conn[ahead * coms];
                    if (q >= 1 && q <= nnodes_all)
                        __builtin_prefetch(marks.flag + q - 1, 1);
                }
            }
            if (elems)
                elems[i] = static_cast<int32_t>(e);
            const int32_t* c = conn + e * coms;
            for (int64_t j = 0; j < coms; ++j) {
                const int64_t q = c[j];
                if (q < 1 || q > nnodes_all) {
                    rc = report_bad_node(e, q, nnodes_all);
                    break;
                }
                marks.mark(q - 1);
            }
            if (rc != 0)
                break;
            corners += coms;
        }
        // The driver goes on with the next sub-volume.
        if (rc == 0 && s + 1 < nvol && start[s + 2] <= static_cast<int64_t>(model.m_subvolume_elemlist.size()))
            fetch_connectivity(model.m_subvolume_elemlist.data() + start[s + 1],
                               std::min(start[s + 2] - start[s + 1], k_ahead));
    }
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

// Fewest corners in the mesh for which the sub-volumes are collected in
// parallel.
constexpr int64_t k_parallel_corners = 1 << 16;

// Scratch of one thread for the distinct nodes of one sub-volume.
struct node_scratch {
    std::vector<int32_t> nodes;
    std::vector<int32_t> table;
    std::vector<uint64_t> bits;
};

constexpr int64_t k_bad_element = -1;
constexpr int64_t k_no_memory = -2;

// Distinct nodes (0-based) of the elements list[0..n): returns their count,
// writing them ascending to `out` when given, or k_bad_element when an
// element or one of its node numbers is out of range. Nodes close together
// (a large sub-volume) go through a bitmap of their range, scattered ones
// (a small sub-volume of a large mesh) are sorted.
int64_t distinct_nodes(const int32_t* list, int64_t n, const int32_t* conn, int64_t coms, int64_t nelements,
                       int64_t nnodes_all, node_scratch& sc, int32_t* out) {
    int64_t lo = INT64_MAX;
    int64_t hi = -1;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t e = list[i];
        if (e < 0 || e >= nelements)
            return k_bad_element;
        const int32_t* c = conn + e * coms;
        for (int64_t j = 0; j < coms; ++j) {
            const int64_t q = c[j];
            if (q < 1 || q > nnodes_all)
                return k_bad_element;
            lo = std::min(lo, q - 1);
            hi = std::max(hi, q - 1);
        }
    }
    if (hi < 0)
        return 0;
    const int64_t corners = n * coms;
    const int64_t nwords = ((hi - lo) >> 6) + 1;
    int64_t k = 0;
    if (nwords <= corners) {
        sc.bits.assign(static_cast<size_t>(nwords), 0);
        uint64_t* bits = sc.bits.data();
        for (int64_t i = 0; i < n; ++i) {
            const int32_t* c = conn + static_cast<int64_t>(list[i]) * coms;
            for (int64_t j = 0; j < coms; ++j) {
                const int64_t b = c[j] - 1 - lo;
                bits[b >> 6] |= uint64_t{1} << (b & 63);
            }
        }
        for (int64_t w = 0; w < nwords; ++w) {
            if (!out) {
                k += __builtin_popcountll(bits[w]);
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
    while ((int64_t{1} << shift) < 2 * corners)
        ++shift;
    const uint64_t mask = (uint64_t{1} << shift) - 1;
    sc.table.assign(static_cast<size_t>(mask + 1), -1);
    sc.nodes.resize(static_cast<size_t>(corners));
    int32_t* table = sc.table.data();
    int32_t* nodes = sc.nodes.data();
    for (int64_t i = 0; i < n; ++i) {
        const int32_t* c = conn + static_cast<int64_t>(list[i]) * coms;
        for (int64_t j = 0; j < coms; ++j) {
            const int32_t g = c[j] - 1;
            uint64_t h = (static_cast<uint64_t>(static_cast<uint32_t>(g)) * 0x9E3779B97F4A7C15ULL) >> (64 - shift);
            while (table[h] != g && table[h] != -1)
                h = (h + 1) & mask;
            if (table[h] == -1) {
                table[h] = g;
                nodes[k++] = g;
            }
        }
    }
    if (out) {
        std::sort(nodes, nodes + k);
        std::copy(nodes, nodes + k, out);
    }
    return k;
}

// Logs why the elements list[0..n) of sub-volume s failed distinct_nodes,
// naming the first bad element as count_in_subvolume does.
int report_bad_collection(int64_t s, const int32_t* list, int64_t n, const int32_t* conn, int64_t coms,
                          int64_t nelements, int64_t nnodes_all) {
    for (int64_t i = 0; i < n; ++i) {
        const int64_t e = list[i];
        if (e < 0 || e >= nelements) {
            log_message(LOG_ERROR, "element list of sub-volume %lld names element %lld of %lld.\n",
                        static_cast<long long>(s + 1), static_cast<long long>(e + 1),
                        static_cast<long long>(nelements));
            return 255;
        }
        for (int64_t j = 0; j < coms; ++j) {
            const int64_t q = conn[e * coms + j];
            if (q < 1 || q > nnodes_all)
                return report_bad_node(e, q, nnodes_all);
        }
    }
    return 255;
}

}  // namespace

int collect_subvolumes(mesh_model& model, int64_t& rank_nodes, int64_t& rank_elems) {
    rank_nodes = 0;
    rank_elems = 0;
    const int64_t nvol = model.m_nvolumes;
    const int64_t nelements = model.m_nelements;
    const int64_t nnodes_all = model.m_nnodes;
    const int64_t coms = model.m_elemcoms;
    constexpr int64_t k_int32_max = INT32_MAX;
    if (nvol < 0 || static_cast<int64_t>(model.m_elems_per_subvolume.size()) < nvol ||
        static_cast<int64_t>(model.m_nodes_per_subvolume.size()) < nvol ||
        static_cast<int64_t>(model.m_conns_per_subvolume.size()) < nvol) {
        log_message(LOG_ERROR, "the sub-volume counts need %lld entries.\n", static_cast<long long>(nvol));
        return 255;
    }
    // One sub-volume leaves nothing to share out: the flags are quicker.
    if (nvol == 1 && static_cast<int64_t>(model.m_nodeflag.size()) >= nnodes_all) {
        int64_t nelems = 0, nnodes = 0, nconns = 0;
        if (count_in_subvolume(model, static_cast<int32_t>(model.m_tree_size - 1), nelems, nnodes, nconns,
                               model.prov_len, 0, 0) != 0)
            return 255;
        if (nelems > k_int32_max || nnodes > k_int32_max || nconns > k_int32_max) {
            log_message(LOG_ERROR,
                        "sub-volume %lld: %lld elements, %lld nodes, %lld connections, %lld nodes before it; the "
                        "sub-volume lists exceed %lld entries.\n",
                        1LL, static_cast<long long>(nelems), static_cast<long long>(nnodes),
                        static_cast<long long>(nconns), 0LL, static_cast<long long>(k_int32_max));
            return 255;
        }
        model.m_elems_per_subvolume[0] = static_cast<int32_t>(nelems);
        model.m_nodes_per_subvolume[0] = static_cast<int32_t>(nnodes);
        model.m_conns_per_subvolume[0] = static_cast<int32_t>(nconns);
        rank_nodes = nnodes;
        rank_elems = nelems;
        return 0;
    }
    const model_array<int64_t>& start = model.m_subvolume_elemlist_start;
    const int64_t nlist = static_cast<int64_t>(model.m_subvolume_elemlist.size());
    // Sub-volumes before the first one whose element list is missing are
    // collected; that one fails in turn.
    int64_t nvalid = 0;
    if (static_cast<int64_t>(start.size()) == nvol + 1)
        while (nvalid < nvol && start[nvalid] >= 0 && start[nvalid] <= start[nvalid + 1] && start[nvalid + 1] <= nlist)
            ++nvalid;
    const int64_t nconn = static_cast<int64_t>(model.m_connections.size());
    const bool conn_ok = coms >= 1 && nconn / coms >= nelements;
    const int32_t* conn = model.m_connections.data();
    const int32_t* elemlist = model.m_subvolume_elemlist.data();

    // Node count of each sub-volume; k_bad_element or k_no_memory when it
    // can not be collected.
    model_array<int64_t> count;
    if (allocate(count, nvol, "sub-volume node counts") != 0)
        return 255;
    const int64_t ncollect = conn_ok ? nvalid : 0;
    const bool parallel = nelements * std::max<int64_t>(coms, 1) >= k_parallel_corners;
#pragma omp parallel if (parallel)
    {
        node_scratch sc;
#pragma omp for schedule(static)
        for (int64_t s = 0; s < ncollect; ++s) {
            try {
                count[s] = distinct_nodes(elemlist + start[s], start[s + 1] - start[s], conn, coms, nelements,
                                          nnodes_all, sc, nullptr);
            } catch (const std::bad_alloc&) {
                count[s] = k_no_memory;
            }
        }
    }

    // In sub-volume order, as the one-at-a-time collection: the same
    // checks, and the node lists grow at the same moments to the same sizes.
    model_array<int64_t> node_offset;
    if (allocate(node_offset, nvol, "sub-volume node offsets") != 0)
        return 255;
    const int64_t elems_size = static_cast<int64_t>(model.m_subvolume_elems.size());
    int64_t& prov_len = model.prov_len;
    for (int64_t s = 0; s < nvol; ++s) {
        if (s >= nvalid) {
            log_message(LOG_ERROR, "element list of sub-volume %lld is missing.\n", static_cast<long long>(s + 1));
            return 255;
        }
        const int64_t n = start[s + 1] - start[s];
        if (elems_size < rank_elems + n) {
            log_message(LOG_ERROR, "m_subvolume_elems can not hold %lld elements at offset %lld.\n",
                        static_cast<long long>(n), static_cast<long long>(rank_elems));
            return 255;
        }
        if (n > 0 && !conn_ok) {
            log_message(LOG_ERROR, "connectivity of %lld elements of %lld nodes each is missing.\n",
                        static_cast<long long>(nelements), static_cast<long long>(coms));
            return 255;
        }
        if (count[s] == k_bad_element)
            return report_bad_collection(s, elemlist + start[s], n, conn, coms, nelements, nnodes_all);
        if (count[s] == k_no_memory) {
            log_message(LOG_ERROR, "can not allocate memory(node list).\n");
            return 255;
        }
        const int64_t k = count[s];
        const int64_t need = rank_nodes + k;
        if (need > prov_len) {
            const double done = static_cast<double>(s + 1) / static_cast<double>(nvol);
            if (done < 1.0)
                reserve_lists(model, std::min(static_cast<double>(need) / done, 4.0 * static_cast<double>(need)));
            if (realloc_work(model, static_cast<uint64_t>(need)) != 0) {
                log_message(LOG_ERROR, "realloc_work error.\n");
                return 255;
            }
            prov_len = need;
        }
        // The counts are 32-bit in the model and the index file: refuse
        // rather than wrap.
        const int64_t nconns = n * coms;
        if (n > k_int32_max || k > k_int32_max || nconns > k_int32_max || need > k_int32_max ||
            rank_elems + n > k_int32_max) {
            log_message(LOG_ERROR,
                        "sub-volume %lld: %lld elements, %lld nodes, %lld connections, %lld nodes before it; the "
                        "sub-volume lists exceed %lld entries.\n",
                        static_cast<long long>(s + 1), static_cast<long long>(n), static_cast<long long>(k),
                        static_cast<long long>(nconns), static_cast<long long>(rank_nodes),
                        static_cast<long long>(k_int32_max));
            return 255;
        }
        model.m_elems_per_subvolume[static_cast<size_t>(s)] = static_cast<int32_t>(n);
        model.m_nodes_per_subvolume[static_cast<size_t>(s)] = static_cast<int32_t>(k);
        model.m_conns_per_subvolume[static_cast<size_t>(s)] = static_cast<int32_t>(nconns);
        node_offset[s] = rank_nodes;
        rank_nodes = need;
        rank_elems += n;
    }
    if (static_cast<int64_t>(model.m_subvolume_nodes.size()) < rank_nodes ||
        static_cast<int64_t>(model.m_subvolume_trans.size()) < rank_nodes) {
        log_message(LOG_ERROR, "node lists of %lld entries can not hold %lld nodes.\n",
                    static_cast<long long>(std::min(model.m_subvolume_nodes.size(), model.m_subvolume_trans.size())),
                    static_cast<long long>(rank_nodes));
        return 255;
    }

    // Each sub-volume writes its own slices of the lists.
    int32_t* nodes = model.m_subvolume_nodes.data();
    int32_t* trans = model.m_subvolume_trans.data();
    int32_t* elems = model.m_subvolume_elems.data();
    int no_memory = 0;
#pragma omp parallel if (parallel) reduction(| : no_memory)
    {
        node_scratch sc;
#pragma omp for schedule(static)
        for (int64_t s = 0; s < nvol; ++s) {
            const int64_t n = start[s + 1] - start[s];
            const int32_t* list = elemlist + start[s];
            std::copy(list, list + n, elems + (start[s] - start[0]));
            int32_t* out = nodes + node_offset[s];
            try {
                distinct_nodes(list, n, conn, coms, nelements, nnodes_all, sc, out);
            } catch (const std::bad_alloc&) {
                no_memory = 1;
            }
            int32_t* local = trans + node_offset[s];
            for (int64_t i = 0; i < count[s]; ++i)
                local[i] = static_cast<int32_t>(i + 1);
        }
    }
    if (no_memory) {
        log_message(LOG_ERROR, "can not allocate memory(node list).\n");
        return 255;
    }
    return 0;
}

int realloc_work(mesh_model& model, uint64_t n) {
    // Growing doubles the storage behind the size, so that lists growing one
    // sub-volume at a time are copied rarely rather than once per
    // sub-volume; shrinking gives the spare room back.
    auto resize = [n](model_array<int32_t>& v) -> bool {
        try {
            if (n > v.max_size())
                return false;
            const size_t want = static_cast<size_t>(n);
            if (want > v.capacity()) {
                size_t room = v.capacity() > v.max_size() / 2 ? v.max_size() : 2 * v.capacity();
                try {
                    v.reserve(std::max(want, std::min(room, v.max_size())));
                } catch (const std::bad_alloc&) {
                    v.reserve(want);
                }
                v.resize(want);
            } else if (want < v.size()) {
                try {
                    model_array<int32_t>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(want)).swap(v);
                } catch (const std::bad_alloc&) {
                    v.resize(want);
                }
            } else {
                v.resize(want);
            }
        } catch (const std::bad_alloc&) {
            return false;
        }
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
    int64_t corners = 0;
    for (int64_t i = begin; i < end; ++i) {
        const int64_t e = model.m_type_elems[i];
        const int64_t first = model.m_conn_offset[e];
        const int64_t count = model.m_conn_offset[e + 1] - first;
        for (int64_t j = 0; j < count; ++j)
            marks.mark(model.m_connections[first + j] - 1);  // checked by build_conn_offset
        corners += count;
    }
    if (number_nodes(model, marks, model.prov_len, node_offset, nnodes, 0.0) != 0)
        return 255;
    nelems = end - begin;
    nconns = corners;

    log_message(LOG_INFO, "||<> elem_id      .: %5d\n", type);
    log_message(LOG_INFO, "||<> node_num     .: %5d\n", static_cast<int>(nnodes));
    log_message(LOG_INFO, "||<> nodes    / all nodes    : %9d / %9d\n", static_cast<int>(nnodes),
                static_cast<int>(model.m_nnodes));
    log_message(LOG_INFO, "||<> elements / all elements : %9d / %9d\n", static_cast<int>(nelems),
                static_cast<int>(model.m_nelements));
    log_message(LOG_INFO, "||<> subconnnum              : %9d      \n", static_cast<int>(nconns));
    return 0;
}

int set_element_in_node(mesh_model& model) {
    const int64_t n = model.m_nelements;
    const int64_t nnodes = model.m_nnodes;
    if (static_cast<int64_t>(model.m_elem_in_node_count.size()) < nnodes ||
        static_cast<int64_t>(model.m_elem_in_node_start.size()) < nnodes) {
        log_message(LOG_ERROR, "m_elem_in_node_count and m_elem_in_node_start need %lld entries.\n",
                    static_cast<long long>(nnodes));
        return 255;
    }
    // Each element's corners: by its type when types are known, else the
    // mesh's one element size.
    const bool typed = static_cast<int64_t>(model.m_elemtypes.size()) >= n;
    const int64_t conn_size = static_cast<int64_t>(model.m_connections.size());
    const int32_t* conn = model.m_connections.data();
    const int8_t* types = model.m_elemtypes.data();
    const int64_t coms = model.m_elemcoms;
    if (!typed && n > 0 && coms < 0) {
        log_message(LOG_ERROR, "connectivity ends inside element 1.\n");
        return 255;
    }

    // Corners of fixed blocks of elements, so that each block knows where
    // its connectivity starts; the checks run per block.
    const int64_t nblocks = (n + k_elem_block - 1) / k_elem_block;
    model_array<int64_t> block_off;
    if (allocate(block_off, nblocks + 1, "element blocks") != 0)
        return 255;
    int64_t bad_type = n;
#pragma omp parallel for schedule(static) reduction(min : bad_type)
    for (int64_t b = 0; b < nblocks; ++b) {
        const int64_t last = std::min(n, (b + 1) * k_elem_block);
        int64_t sum = 0;
        for (int64_t e = b * k_elem_block; e < last; ++e) {
            if (!typed) {
                sum += coms;
                continue;
            }
            const int t = types[e];
            if (t < 0 || t >= k_ntypes) {
                bad_type = std::min(bad_type, e);
                break;
            }
            sum += nodes_per_element[t];
        }
        block_off[b + 1] = sum;
    }
    if (bad_type < n) {
        log_message(LOG_ERROR, "element %lld has the unknown type %d.\n", static_cast<long long>(bad_type + 1),
                    types[bad_type]);
        return 255;
    }
    for (int64_t b = 0; b < nblocks; ++b)
        block_off[b + 1] += block_off[b];
    const int64_t corners = block_off[nblocks];
    if (corners > conn_size) {
        // The first element that does not fit.
        int64_t off = 0;
        int64_t e = 0;
        for (; e < n; ++e) {
            off += typed ? nodes_per_element[types[e]] : coms;
            if (off > conn_size)
                break;
        }
        log_message(LOG_ERROR, "connectivity ends inside element %lld.\n", static_cast<long long>(e + 1));
        return 255;
    }
    // The first block with a bad entry; the message names its element.
    int64_t bad_node = nblocks;
#pragma omp parallel for schedule(static) reduction(min : bad_node)
    for (int64_t b = 0; b < nblocks; ++b) {
        const int64_t first = block_off[b];
        const int64_t last = block_off[b + 1];
        for (int64_t i = first; i < last; ++i) {
            if (conn[i] < 1 || conn[i] > nnodes) {
                bad_node = std::min(bad_node, b);
                break;
            }
        }
    }
    if (bad_node < nblocks) {
        int64_t off = block_off[bad_node];
        for (int64_t e = bad_node * k_elem_block; e < n; ++e) {
            const int64_t count = typed ? nodes_per_element[types[e]] : coms;
            for (int64_t j = 0; j < count; ++j) {
                const int64_t q = conn[off + j];
                if (q < 1 || q > nnodes)
                    return report_bad_node(e, q, nnodes);
            }
            off += count;
        }
    }
    // Offsets and element numbers are 32-bit.
    if (corners > INT32_MAX || n > INT32_MAX) {
        log_message(LOG_ERROR, "%lld element corners are too many for the element-in-node lists.\n",
                    static_cast<long long>(corners));
        return 255;
    }
    if (allocate(model.m_elem_in_node, corners, "m_elem_in_node") != 0)
        return 255;

    // A counting sort keyed by node. Every part owns a range of nodes and
    // walks all corners in element order, taking those of its own nodes:
    // no part writes another's entries, each node's list comes out
    // ascending, and the result does not depend on the number of parts.
    // The start array serves as the cursor and is moved back afterwards.
    // Counted afresh, so a count array that was not cleared can not push
    // entries past the end of the list.
    int32_t* count = model.m_elem_in_node_count.data();
    int32_t* start = model.m_elem_in_node_start.data();
    int32_t* list = model.m_elem_in_node.data();
    const int64_t nparts = nnodes < k_parallel_nodes ? 1 : std::max(1, omp_get_max_threads());
    model_array<int64_t> part_sum(static_cast<size_t>(nparts + 1), 0);
#pragma omp parallel for schedule(static) if (nparts > 1)
    for (int64_t p = 0; p < nparts; ++p) {
        const int64_t lo = nnodes * p / nparts;
        const int64_t hi = nnodes * (p + 1) / nparts;
        const uint64_t width = static_cast<uint64_t>(hi - lo);
        std::fill(count + lo, count + hi, 0);
        for (int64_t i = 0; i < corners; ++i) {
            const uint64_t g = static_cast<uint64_t>(conn[i] - 1 - lo);
            if (g < width)
                ++count[lo + static_cast<int64_t>(g)];
        }
        int64_t sum = 0;
        for (int64_t g = lo; g < hi; ++g)
            sum += count[g];
        part_sum[static_cast<size_t>(p + 1)] = sum;
    }
    for (int64_t p = 0; p < nparts; ++p)
        part_sum[static_cast<size_t>(p + 1)] += part_sum[static_cast<size_t>(p)];
#pragma omp parallel for schedule(static) if (nparts > 1)
    for (int64_t p = 0; p < nparts; ++p) {
        const int64_t lo = nnodes * p / nparts;
        const int64_t hi = nnodes * (p + 1) / nparts;
        const uint64_t width = static_cast<uint64_t>(hi - lo);
        int64_t running = part_sum[static_cast<size_t>(p)];
        for (int64_t g = lo; g < hi; ++g) {
            start[g] = static_cast<int32_t>(running);
            running += count[g];
        }
        // Elements in index order, so each node's entries are ascending.
        if (typed) {
            int64_t off = 0;
            for (int64_t e = 0; e < n; ++e) {
                const int64_t last = off + nodes_per_element[types[e]];
                for (; off < last; ++off) {
                    const uint64_t g = static_cast<uint64_t>(conn[off] - 1 - lo);
                    if (g < width)
                        list[start[lo + static_cast<int64_t>(g)]++] = static_cast<int32_t>(e + 1);
                }
            }
        } else {
            for (int64_t e = 0; e < n; ++e) {
                const int32_t* c = conn + e * coms;
                for (int64_t j = 0; j < coms; ++j) {
                    const uint64_t g = static_cast<uint64_t>(c[j] - 1 - lo);
                    if (g < width)
                        list[start[lo + static_cast<int64_t>(g)]++] = static_cast<int32_t>(e + 1);
                }
            }
        }
        for (int64_t g = lo; g < hi; ++g)
            start[g] -= count[g];
    }
    return 0;
}
