#include "filter/input/filter_element_values.h"

#include <algorithm>
#include <cstring>

#include "filter/core/filter_log.h"
#include "filter/core/filter_parallel.h"

int average_element_values(mesh_model& model, const float* table, const char* who, const uint8_t* present) {
    const int64_t nnodes = model.m_nnodes;
    const int64_t ncells = model.m_nelements;
    const int64_t ek = model.m_nelemkinds;
    const int64_t nk = model.m_nkinds;
    const int64_t base = model.m_nnodekinds;
    if (ek <= 0 || nnodes <= 0)
        return 0;
    if (static_cast<int64_t>(model.m_elem_in_node_count.size()) < nnodes ||
        static_cast<int64_t>(model.m_elem_in_node_start.size()) < nnodes ||
        static_cast<int64_t>(model.m_values.size()) < nnodes * nk || base + ek > nk ||
        static_cast<int64_t>(model.m_nullflag.size()) < nk || static_cast<int64_t>(model.m_nulldata.size()) < nk) {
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
    model_array<uint8_t> bad;
    if (allocate(bad, chunk_count(nnodes), "element blocks") != 0)
        return 255;
    for_chunks(nnodes, [&](int64_t c, int64_t begin, int64_t end) {
        for (int64_t n = begin; n < end; ++n) {
            const int64_t first = start[n];
            const int64_t used_all = count[n];
            float* row = values + n * nk + base;
            if (used_all < 0 || first < 0 || first + used_all > nentries) {
                bad[static_cast<size_t>(c)] = 1;
                continue;
            }
            for (int64_t k = 0; k < ek; ++k) {
                double sum = 0.0;
                int64_t used = 0;
                for (int64_t j = 0; j < used_all; ++j) {
                    const int64_t e = list[first + j];
                    if (e < 1 || e > ncells) {
                        bad[static_cast<size_t>(c)] = 1;
                        break;
                    }
                    if (present && present[(e - 1) * ek + k] == 0)
                        continue;
                    const float v = table[(e - 1) * ek + k];
                    if (flag[k] != 0 && v == null[k])
                        continue;
                    sum += v;
                    ++used;
                }
                row[k] = used > 0 ? static_cast<float>(sum / static_cast<double>(used)) : null[k];
            }
        }
    });
    if (std::find(bad.begin(), bad.end(), 1) != bad.end()) {
        log_message(LOG_ERROR, "%s: the element-in-node lists do not match the mesh.\n", who);
        return 255;
    }
    return 0;
}

float* element_value_table(mesh_model& model, int64_t entries, const char* name) {
    model_array<float>& table = model.m_elem_values;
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
