/*
 * Averages per-element values onto mesh nodes and supplies a reusable table to gather those values
 * in. An averaging call walks each node's slice of the element-in-node lists and writes the means
 * into that node's row of m_values, so the lists, null arrays and m_values must be sized
 * beforehand. Nodes are handled in chunks that share read-only inputs and one error flag.
 */
#include "filter/input/filter_element_values.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "filter/core/filter_log.h"
#include "filter/core/filter_parallel.h"

int average_element_columns(mesh_model& model, const float* table, int64_t stride, int64_t col, int64_t ncols,
                            const char* who, const uint8_t* present, bool present_per_column) {
    const int64_t nnodes = model.m_nnodes;
    const int64_t ncells = model.m_nelements;
    const int64_t nk = model.m_nkinds;
    const int64_t base = model.m_nnodekinds + col;
    if (ncols <= 0 || nnodes <= 0)
        return 0;
    // Sizes are checked before any pointer is taken. The length of table is not known here: the
    // caller must supply stride floats for each element.
    if (static_cast<int64_t>(model.m_elem_in_node_count.size()) < nnodes ||
        static_cast<int64_t>(model.m_elem_in_node_start.size()) < nnodes ||
        static_cast<int64_t>(model.m_values.size()) < nnodes * nk || col < 0 || ncols > stride ||
        base + ncols > nk || static_cast<int64_t>(model.m_nullflag.size()) < nk ||
        static_cast<int64_t>(model.m_nulldata.size()) < nk) {
        log_message(LOG_ERROR, "%s: the element-in-node lists do not match the mesh.\n", who);
        return 255;
    }
    const int64_t nentries = static_cast<int64_t>(model.m_elem_in_node.size());
    const int32_t* count = model.m_elem_in_node_count.data();
    const int32_t* start = model.m_elem_in_node_start.data();
    const int32_t* list = model.m_elem_in_node.data();
    const int32_t* flag = model.m_nullflag.data() + base;
    const float* null = model.m_nulldata.data() + base;
    float* values = model.m_values.data();
    // A mark per column of present, or one per element for all its columns.
    const int64_t present_stride = present_per_column ? stride : 1;
    // A chunk cannot return from the function, so a bad list only raises this flag, which is read
    // after the loop.
    std::atomic<bool> bad{false};
    for_chunks(nnodes, [&](int64_t, int64_t begin, int64_t end) {
        for (int64_t n = begin; n < end; ++n) {
            const int64_t first = start[n];
            const int64_t used_all = count[n];
            float* row = values + n * nk + base;
            // start is 0-based into the list, while the element numbers stored there are 1-based.
            if (used_all < 0 || first < 0 || first + used_all > nentries) {
                bad.store(true, std::memory_order_relaxed);
                continue;
            }
            for (int64_t k = 0; k < ncols; ++k) {
                const int64_t mark = present_per_column ? k : 0;
                double sum = 0.0;
                int64_t used = 0;
                for (int64_t j = 0; j < used_all; ++j) {
                    const int64_t e = list[first + j];
                    if (e < 1 || e > ncells) {
                        bad.store(true, std::memory_order_relaxed);
                        break;
                    }
                    // With stride 3 and a mark per column, element 5 at k = 1 tests byte 4 * 3 + 1
                    // = 13; with one mark per element it tests byte 4.
                    if (present && present[(e - 1) * present_stride + mark] == 0)
                        continue;
                    const float v = table[(e - 1) * stride + k];
                    if (flag[k] != 0 && v == null[k])
                        continue;
                    sum += v;
                    ++used;
                }
                // Values 1, 4 and a flagged null give 5 / 2 = 2.5, because the null raises neither
                // sum nor used.
                row[k] = used > 0 ? static_cast<float>(sum / static_cast<double>(used)) : null[k];
            }
        }
    });
    // On failure m_values may already hold means for some nodes, so its contents must not be used.
    if (bad.load()) {
        log_message(LOG_ERROR, "%s: the element-in-node lists do not match the mesh.\n", who);
        return 255;
    }
    return 0;
}

int average_element_values(mesh_model& model, const float* table, const char* who, const uint8_t* present) {
    const int64_t ek = model.m_nelemkinds;
    return average_element_columns(model, table, ek, 0, ek, who, present, true);
}

float* element_value_table(mesh_model& model, int64_t entries, const char* name) {
    model_array<float>& table = model.m_elem_values;
    // Only an exact size match reuses the storage, so a pointer from an earlier call then sees its
    // values zeroed.
    if (entries >= 0 && static_cast<int64_t>(table.size()) == entries) {
        float* data = table.data();
        for_chunks(entries, [data](int64_t, int64_t begin, int64_t end) {
            std::memset(data + begin, 0, static_cast<size_t>(end - begin) * sizeof(float));
        });
        return data;
    }
    if (allocate(table, entries, name) != 0)
        return nullptr;
    return table.data();
}
