// Element-in-node lists, used to average element values onto nodes: for
// every node, the elements that have it as a corner. The corners come from
// the element-corner view: by the element types when they are known, by the
// mesh's one element size otherwise, or from the cells of a grid.
#include "filter/partition/filter_element_in_node.h"

#include "filter/core/filter_log.h"
#include "filter/core/filter_parallel.h"
#include "filter/partition/filter_corners.h"

#include <algorithm>

#include <omp.h>

namespace {

// Corner walks per corner up to which the parts build the lists.
constexpr int64_t k_parts_walk_max = 2;

int report_bad_node(int64_t e, int64_t q, int64_t nnodes) {
    log_message(LOG_ERROR, "element %lld refers to node %lld, outside 1 to %lld.\n", static_cast<long long>(e + 1),
                static_cast<long long>(q), static_cast<long long>(nnodes));
    return 255;
}

// Corners before each fixed chunk of elements (chunk_off[c]) and in all of
// them (chunk_off[nchunks]), so that each chunk knows where its corners
// start. 0, or 255 after naming the first element of an unknown type.
template <typename A>
int count_chunk_corners(const mesh_model& model, const A& corners, model_array<int64_t>& chunk_off) {
    const int64_t n = model.m_nelements;
    const int64_t nchunks = chunk_count(n);
    const int8_t* types = model.m_elemtypes.data();
    // 1 + the first element of an unknown type in each chunk, or 0.
    model_array<int64_t> bad;
    if (allocate(bad, nchunks, "element blocks") != 0)
        return 255;
    for_chunks(n, [&](int64_t c, int64_t begin, int64_t end) {
        int64_t sum = 0;
        for (int64_t e = begin; e < end; ++e) {
            if constexpr (A::k_typed) {
                if (types[e] < 0 || types[e] >= k_ntypes) {
                    bad[c] = e + 1;
                    break;
                }
            }
            sum += corners.walk_count(e);
        }
        chunk_off[c + 1] = sum;
    });
    const int64_t first = first_failure(bad);
    if (first < nchunks) {
        const int64_t e = bad[first] - 1;
        log_message(LOG_ERROR, "element %lld has the unknown type %d.\n", static_cast<long long>(e + 1), types[e]);
        return 255;
    }
    for (int64_t c = 0; c < nchunks; ++c)
        chunk_off[c + 1] += chunk_off[c];
    return 0;
}

// The lowest and highest node (1-based) that each chunk of elements names;
// lo > hi for a chunk without corners.
struct chunk_span {
    model_array<int64_t> lo;
    model_array<int64_t> hi;
};

// Every corner must be read from an entry that exists and name a node of
// the mesh. Records each chunk's span on the way. 0, or 255 after naming
// the first element that does not.
template <typename A>
int check_corners(const mesh_model& model, const A& corners, const model_array<int64_t>& chunk_off, chunk_span& span) {
    const int64_t n = model.m_nelements;
    const int64_t nnodes = model.m_nnodes;
    const int64_t nchunks = chunk_count(n);
    if constexpr (A::k_listed) {
        const int64_t conn_size = static_cast<int64_t>(model.m_connections.size());
        if (chunk_off[nchunks] > conn_size) {
            // The first element that does not fit.
            int64_t off = 0;
            int64_t e = 0;
            for (; e < n; ++e) {
                off += corners.walk_count(e);
                if (off > conn_size)
                    break;
            }
            log_message(LOG_ERROR, "connectivity ends inside element %lld.\n", static_cast<long long>(e + 1));
            return 255;
        }
    } else if (static_cast<int64_t>(model.m_elem_origin.size()) < n) {
        log_message(LOG_ERROR, "m_elem_origin holds fewer entries than the %lld cells.\n", static_cast<long long>(n));
        return 255;
    }
    // The first chunk with a bad corner; the message names its element.
    model_array<int8_t> bad;
    if (allocate(bad, nchunks, "element blocks") != 0 || allocate(span.lo, nchunks, "element blocks") != 0 ||
        allocate(span.hi, nchunks, "element blocks") != 0)
        return 255;
    for_chunks(n, [&](int64_t c, int64_t begin, int64_t end) {
        bool wrong = false;
        int64_t lo = INT64_MAX;
        int64_t hi = INT64_MIN;
        corners.walk(begin, end, chunk_off[c], [&](int64_t, int64_t q) {
            wrong |= q < 1 || q > nnodes;
            lo = std::min(lo, q);
            hi = std::max(hi, q);
        });
        bad[c] = wrong;
        span.lo[c] = lo;
        span.hi[c] = hi;
    });
    const int64_t first = first_failure(bad);
    if (first == nchunks)
        return 0;
    int64_t bad_e = -1;
    int64_t bad_q = 0;
    corners.walk(first * k_chunk, std::min(n, (first + 1) * k_chunk), chunk_off[first], [&](int64_t e, int64_t q) {
        if (bad_e < 0 && (q < 1 || q > nnodes)) {
            bad_e = e;
            bad_q = q;
        }
    });
    return report_bad_node(bad_e, bad_q, nnodes);
}

// Sorts the short run p[0..n) ascending (a node's elements).
void sort_run(int32_t* p, int64_t n) {
    if (n > 32) {
        std::sort(p, p + n);
        return;
    }
    for (int64_t i = 1; i < n; ++i) {
        const int32_t v = p[i];
        int64_t j = i;
        for (; j > 0 && p[j - 1] > v; --j)
            p[j] = p[j - 1];
        p[j] = v;
    }
}

// Part p of nparts owns the nodes [lo, hi) of an even split.
int64_t part_first(int64_t nnodes, int64_t p, int64_t nparts) {
    return nnodes * p / nparts;
}

// Whether chunk c names a node of [lo, hi) (0-based) by its span.
bool chunk_reaches(const chunk_span& span, int64_t c, int64_t lo, int64_t hi) {
    return span.hi[c] > lo && span.lo[c] <= hi;
}

// Corners the parts would walk: each chunk's, once per part its span reaches.
int64_t corners_walked_by_parts(const chunk_span& span, const model_array<int64_t>& chunk_off, int64_t nnodes,
                                int64_t nparts) {
    const int64_t nchunks = static_cast<int64_t>(span.lo.size());
    int64_t walked = 0;
    for (int64_t p = 0; p < nparts; ++p) {
        const int64_t lo = part_first(nnodes, p, nparts);
        const int64_t hi = part_first(nnodes, p + 1, nparts);
        for (int64_t c = 0; c < nchunks; ++c)
            if (chunk_reaches(span, c, lo, hi))
                walked += chunk_off[c + 1] - chunk_off[c];
    }
    return walked;
}

// Every part owns a range of nodes, with its pages of the counts, the
// starts and the list, and walks in element order the corners of the
// chunks that name any of its nodes, taking those of its own nodes: no part
// writes another's entries and each node's list comes out ascending, with
// no atomic step and no sort. Where the elements of a chunk name nodes
// close together (as meshes are numbered), each part walks few chunks.
template <typename A>
int lists_by_parts(mesh_model& model, const A& corners, const model_array<int64_t>& chunk_off, const chunk_span& span,
                   int64_t total, int64_t nparts) {
    const int64_t n = model.m_nelements;
    const int64_t nnodes = model.m_nnodes;
    const int64_t nchunks = chunk_count(n);
    model_array<int64_t> part_sum;
    if (allocate_untouched(model.m_elem_in_node, total, "m_elem_in_node") != 0 ||
        allocate(part_sum, nparts + 1, "element blocks") != 0)
        return 255;

    int32_t* count = model.m_elem_in_node_count.data();
    int32_t* start = model.m_elem_in_node_start.data();
    int32_t* list = model.m_elem_in_node.data();
    const int32_t* conn = model.m_connections.data();
#pragma omp parallel for schedule(static) if (nparts > 1)
    for (int64_t p = 0; p < nparts; ++p) {
        const int64_t lo = part_first(nnodes, p, nparts);
        const int64_t hi = part_first(nnodes, p + 1, nparts);
        const uint64_t width = static_cast<uint64_t>(hi - lo);
        std::fill(count + lo, count + hi, 0);
        auto take = [&](int64_t q) {
            const uint64_t g = static_cast<uint64_t>(q - 1 - lo);
            if (g < width)
                ++count[lo + static_cast<int64_t>(g)];
        };
        for (int64_t c = 0; c < nchunks; ++c) {
            if (!chunk_reaches(span, c, lo, hi))
                continue;
            // Counting needs no element numbers: listed corners are read in one run.
            if constexpr (A::k_listed) {
                for (int64_t i = chunk_off[c]; i < chunk_off[c + 1]; ++i)
                    take(conn[i]);
            } else {
                corners.walk(c * k_chunk, std::min(n, (c + 1) * k_chunk), chunk_off[c],
                             [&](int64_t, int64_t q) { take(q); });
            }
        }
        int64_t sum = 0;
        for (int64_t g = lo; g < hi; ++g)
            sum += count[g];
        part_sum[p + 1] = sum;
    }
    for (int64_t p = 0; p < nparts; ++p)
        part_sum[p + 1] += part_sum[p];
#pragma omp parallel for schedule(static) if (nparts > 1)
    for (int64_t p = 0; p < nparts; ++p) {
        const int64_t lo = part_first(nnodes, p, nparts);
        const int64_t hi = part_first(nnodes, p + 1, nparts);
        const uint64_t width = static_cast<uint64_t>(hi - lo);
        int64_t running = part_sum[p];
        for (int64_t g = lo; g < hi; ++g) {
            start[g] = static_cast<int32_t>(running);
            running += count[g];
        }
        // Chunks and their elements in index order, so each node's entries are ascending.
        for (int64_t c = 0; c < nchunks; ++c) {
            if (!chunk_reaches(span, c, lo, hi))
                continue;
            corners.walk(c * k_chunk, std::min(n, (c + 1) * k_chunk), chunk_off[c], [&](int64_t e, int64_t q) {
                const uint64_t g = static_cast<uint64_t>(q - 1 - lo);
                if (g < width)
                    list[start[lo + static_cast<int64_t>(g)]++] = static_cast<int32_t>(e + 1);
            });
        }
        for (int64_t g = lo; g < hi; ++g)
            start[g] -= count[g];
    }
    return 0;
}

// More threads: the element chunks count their corners' nodes and then
// drop each element into its nodes' lists at once, each list slot taken by
// a relaxed atomic step of the node's cursor, so every corner is read twice
// in all rather than twice per thread. The order within a list depends on
// the threads, so each list is sorted afterwards: it comes out ascending,
// once per corner, as by parts.
template <typename A>
int lists_at_once(mesh_model& model, const A& corners, const model_array<int64_t>& chunk_off, int64_t total) {
    const int64_t n = model.m_nelements;
    const int64_t nnodes = model.m_nnodes;
    model_array<int64_t> node_sum;
    if (allocate_untouched(model.m_elem_in_node, total, "m_elem_in_node") != 0 ||
        allocate(node_sum, chunk_count(nnodes) + 1, "element blocks") != 0)
        return 255;

    int32_t* count = model.m_elem_in_node_count.data();
    int32_t* start = model.m_elem_in_node_start.data();
    int32_t* list = model.m_elem_in_node.data();
    for_chunks(nnodes, [&](int64_t, int64_t lo, int64_t hi) { std::fill(count + lo, count + hi, 0); });
    for_chunks(n, [&](int64_t c, int64_t begin, int64_t end) {
        corners.walk(begin, end, chunk_off[c],
                     [&](int64_t, int64_t q) { __atomic_fetch_add(&count[q - 1], 1, __ATOMIC_RELAXED); });
    });
    // Where each node's list starts: sums per fixed chunk of nodes, then
    // each chunk from the sum of those before it.
    for_chunks(nnodes, [&](int64_t c, int64_t lo, int64_t hi) {
        int64_t sum = 0;
        for (int64_t g = lo; g < hi; ++g)
            sum += count[g];
        node_sum[c + 1] = sum;
    });
    for (int64_t c = 0; c < chunk_count(nnodes); ++c)
        node_sum[c + 1] += node_sum[c];
    for_chunks(nnodes, [&](int64_t c, int64_t lo, int64_t hi) {
        int64_t running = node_sum[c];
        for (int64_t g = lo; g < hi; ++g) {
            start[g] = static_cast<int32_t>(running);
            running += count[g];
        }
    });
    for_chunks(n, [&](int64_t c, int64_t begin, int64_t end) {
        corners.walk(begin, end, chunk_off[c], [&](int64_t e, int64_t q) {
            list[__atomic_fetch_add(&start[q - 1], 1, __ATOMIC_RELAXED)] = static_cast<int32_t>(e + 1);
        });
    });
    for_chunks(nnodes, [&](int64_t, int64_t lo, int64_t hi) {
        for (int64_t g = lo; g < hi; ++g) {
            start[g] -= count[g];
            sort_run(list + start[g], count[g]);
        }
    });
    return 0;
}

// The checks, then a counting sort keyed by node, by one of the two ways
// above; both give the same lists. The list's pages are first touched by
// the fill, each where its thread writes: faulting them all in beforehand
// cost as much as the fill itself. The start array serves as the cursor
// and is moved back afterwards. Counted afresh, so a count array that was
// not cleared can not push entries past the end of the list.
template <typename A>
int build_lists(mesh_model& model, const A& corners) {
    const int64_t n = model.m_nelements;
    const int64_t nnodes = model.m_nnodes;
    model_array<int64_t> chunk_off;
    chunk_span span;
    if (allocate(chunk_off, chunk_count(n) + 1, "element blocks") != 0 ||
        count_chunk_corners(model, corners, chunk_off) != 0 || check_corners(model, corners, chunk_off, span) != 0)
        return 255;
    const int64_t total = chunk_off[chunk_count(n)];
    // Offsets and element numbers are 32-bit.
    if (total > INT32_MAX || n > INT32_MAX) {
        log_message(LOG_ERROR, "%lld element corners are too many for the element-in-node lists.\n",
                    static_cast<long long>(total));
        return 255;
    }
    const int64_t threads = nnodes < k_parallel_min ? 1 : std::max(1, omp_get_max_threads());
    // By parts while they walk each corner about once; a mesh numbered
    // without order (every chunk reaching every part) goes at once.
    if (threads >= 3 && corners_walked_by_parts(span, chunk_off, nnodes, threads) > k_parts_walk_max * total)
        return lists_at_once(model, corners, chunk_off, total);
    return lists_by_parts(model, corners, chunk_off, span, total, threads);
}

}  // namespace

int set_element_in_node(mesh_model& model) {
    const int64_t n = model.m_nelements;
    const int64_t nnodes = model.m_nnodes;
    if (static_cast<int64_t>(model.m_elem_in_node_count.size()) < nnodes ||
        static_cast<int64_t>(model.m_elem_in_node_start.size()) < nnodes) {
        log_message(LOG_ERROR, "m_elem_in_node_count and m_elem_in_node_start need %lld entries.\n",
                    static_cast<long long>(nnodes));
        return 255;
    }
    const element_corners view = corners_of(model);
    if (view.shape == corner_shape::grid)
        return build_lists(model, view.grid);
    // Each element's corners: by its type when types are known (walked in
    // order, so no offsets are needed), else the mesh's one element size.
    if (static_cast<int64_t>(model.m_elemtypes.size()) >= n)
        return build_lists(model, mixed_corners{model.m_connections.data(), nullptr, model.m_elemtypes.data()});
    if (n > 0 && model.m_elemcoms < 0) {
        log_message(LOG_ERROR, "connectivity ends inside element 1.\n");
        return 255;
    }
    return build_lists(model, single_corners{model.m_connections.data(), model.m_elemcoms});
}

void release_element_in_node(mesh_model& model) {
    release(model.m_elem_in_node);
    release(model.m_elem_in_node_count);
    release(model.m_elem_in_node_start);
}
