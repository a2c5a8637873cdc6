// Node-id translation: meshes whose node ids are not 1..n in file order name
// element corners by id; everything downstream wants node numbers (1-based
// positions in m_coords). The ids go into the id index once; the connectivity
// is then translated in parallel against the read-only index.
#include "filter/unstructured/filter_connect_sort.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <vector>

#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_parallel.h"
#include "filter/core/filter_param.h"
#include "filter/input/filter_id_index.h"

namespace {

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

    // A repeated id names the first node carrying it.
    id_index table;
    if (table.build(model.m_ids.data(), nnodes, id_index::repeated::first_wins, "node id table") != 0)
        return 255;
    model_array<int32_t> numbers;
    if (allocate(numbers, n, "m_connections") != 0)
        return 255;

    const model_array<int32_t>& ids = model.m_connections;
    // The smallest unresolved entry, so the report does not depend on threads.
    int64_t first_unknown = n;
#pragma omp parallel for schedule(static) reduction(min : first_unknown) if (n >= k_parallel_min)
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
