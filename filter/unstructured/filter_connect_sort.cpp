// Node-id translation: meshes whose node ids are not 1..n in file order name
// element corners by id; everything downstream wants node numbers (1-based
// positions in m_coords). The ids go into an open-addressing hash table once;
// the connectivity is then translated in parallel against the read-only table.
#include "filter/unstructured/filter_connect_sort.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <vector>

#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_param.h"

namespace {

// Below this many entries the loop costs less than waking the threads.
constexpr int64_t k_par_min = 4096;

// Id -> first node number carrying it. Linear probing over a power-of-two
// table at most half full; a slot with number 0 is empty.
struct id_table {
    model_array<int32_t> keys;
    model_array<int32_t> numbers;
    uint32_t shift = 32;
    uint64_t mask = 0;

    uint64_t slot_of(int32_t id) const {
        // Fibonacci hashing spreads strided ids (10, 20, 30 ...) evenly.
        uint64_t h = static_cast<uint64_t>(static_cast<uint32_t>(id)) * 0x9E3779B97F4A7C15ull;
        return (h >> shift) & mask;
    }

    int build(const model_array<int32_t>& ids, int64_t n) {
        uint32_t bits = 1;
        while (bits < 40 && (int64_t{1} << bits) < 2 * n)
            ++bits;
        shift = 64 - bits;
        mask = (uint64_t{1} << bits) - 1;
        if (allocate(keys, int64_t{1} << bits, "node id table") != 0 ||
            allocate(numbers, int64_t{1} << bits, "node id table") != 0)
            return 255;
        // Sequential: the first node with an id must win.
        for (int64_t r = 0; r < n; ++r) {
            uint64_t s = slot_of(ids[r]);
            while (numbers[s] != 0 && keys[s] != ids[r])
                s = (s + 1) & mask;
            if (numbers[s] == 0) {
                keys[s] = ids[r];
                numbers[s] = static_cast<int32_t>(r + 1);
            }
        }
        return 0;
    }

    // Node number of id, or 0 when no node carries it.
    int32_t find(int32_t id) const {
        uint64_t s = slot_of(id);
        while (numbers[s] != 0) {
            if (keys[s] == id)
                return numbers[s];
            s = (s + 1) & mask;
        }
        return 0;
    }
};

// 0-based element whose corners include connectivity entry i.
int64_t element_of_entry(const mesh_model& model, int64_t i) {
    bool by_type = static_cast<int64_t>(model.m_elemtypes.size()) == model.m_nelements;
    if (by_type) {
        int64_t start = 0;
        for (int64_t e = 0; e < model.m_nelements; ++e) {
            int t = model.m_elemtypes[e];
            if (t < 0 || t >= k_ntypes)
                break;
            start += nodes_per_element[t];
            if (i < start)
                return e;
        }
    }
    return model.m_elemcoms > 0 ? i / model.m_elemcoms : -1;
}

}  // namespace

int connect_sort(mesh_model& model) {
    const int64_t n = model.m_connectsize;
    if (n <= 0)
        return 0;
    if (n > static_cast<int64_t>(model.m_connections.size())) {
        log_message(LOG_ERROR, "connect_sort: %" PRId64 " connectivity entries expected, %zu present.\n", n,
                    model.m_connections.size());
        return 255;
    }
    const int64_t nnodes = model.m_nnodes;
    if (nnodes < 0 || nnodes > INT32_MAX || static_cast<int64_t>(model.m_ids.size()) < nnodes) {
        log_message(LOG_ERROR, "connect_sort: node ids of %" PRId64 " nodes expected, %zu present.\n", nnodes,
                    model.m_ids.size());
        return 255;
    }

    id_table table;
    if (table.build(model.m_ids, nnodes) != 0)
        return 255;
    model_array<int32_t> numbers;
    if (allocate(numbers, n, "m_connections") != 0)
        return 255;

    const model_array<int32_t>& ids = model.m_connections;
    // The smallest unresolved entry, so the report does not depend on threads.
    int64_t first_unknown = n;
#pragma omp parallel for schedule(static) reduction(min : first_unknown) if (n >= k_par_min)
    for (int64_t i = 0; i < n; ++i) {
        int32_t number = table.find(ids[i]);
        numbers[i] = number;
        if (number == 0 && i < first_unknown)
            first_unknown = i;
    }
    if (first_unknown < n) {
        int64_t e = element_of_entry(model, first_unknown);
        if (e >= 0 && e < static_cast<int64_t>(model.m_elemids.size()))
            log_message(LOG_ERROR,
                        "connect_sort: cell %" PRId64 " (id %d) refers to node id %d, which no node carries.\n", e + 1,
                        model.m_elemids[e], ids[first_unknown]);
        else
            log_message(LOG_ERROR, "connect_sort: cell %" PRId64 " refers to node id %d, which no node carries.\n",
                        e + 1, ids[first_unknown]);
        return 255;
    }

    model.m_connections.swap(numbers);
    return 0;
}
