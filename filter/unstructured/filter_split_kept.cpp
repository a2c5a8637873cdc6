#include "filter/unstructured/filter_split_kept.h"

#include "filter/core/filter_log.h"
#include "filter/core/filter_parallel.h"
#include "filter/core/filter_param.h"
#include "filter/unstructured/filter_ucd_binary.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Entries 1, 2, ..., n: the ids a per-type file gives its nodes and elements.
int fill_numbers(model_array<int32_t>& v, int64_t n, const char* name) {
    if (allocate_populated(v, n, name) != 0)
        return 255;
    int32_t* p = v.data();
    for_chunks(n, [p](int64_t, int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i)
            p[i] = static_cast<int32_t>(i + 1);
    });
    return 0;
}

int take_nodes(mesh_model& model, kept_type& k, int t) {
    model.m_headfoot = 0;
    model.m_desctype = 1;
    model.m_nnodes = k.nodes;
    log_message(LOG_INFO, "|||| m_nnodes          : %10d\n", static_cast<int>(model.m_nnodes));
    if (static_cast<int64_t>(k.coords.size()) != 3 * k.nodes) {
        log_message(LOG_ERROR, "element type %d: the split kept %lld coordinates for %lld nodes.\n", t,
                    static_cast<long long>(k.coords.size()), static_cast<long long>(k.nodes));
        return 255;
    }
    model.m_coords = std::move(k.coords);
    if (fill_numbers(model.m_ids, model.m_nnodes, "ids") != 0)
        return 255;
    float lo[3], hi[3];
    const int64_t bad = find_bounding_box(model.m_coords.data(), model.m_nnodes, lo, hi);
    if (bad >= 0) {
        log_message(LOG_ERROR, "element type %d: node %lld has a coordinate that is not a finite number.\n", t,
                    static_cast<long long>(bad + 1));
        return 255;
    }
    std::copy(lo, lo + 3, model.min);
    std::copy(hi, hi + 3, model.max);
    log_message(LOG_INFO, "|||| max -> %8.2f, %8.2f, %8.2f\n", static_cast<double>(model.max[0]),
                static_cast<double>(model.max[1]), static_cast<double>(model.max[2]));
    log_message(LOG_INFO, "|||| min -> %8.2f, %8.2f, %8.2f\n", static_cast<double>(model.min[0]),
                static_cast<double>(model.min[1]), static_cast<double>(model.min[2]));
    return 0;
}

int take_elements(mesh_model& model, kept_type& k, int t) {
    model.m_nelements = k.elems;
    log_message(LOG_INFO, "|||| m_nelements       : %10d\n", static_cast<int>(model.m_nelements));
    // The code a complete file would give the type's pass.
    if (t < 0 || t >= k_ntypes || !ucdbin_accepts_type(t)) {
        log_message(LOG_ERROR, "Unkown element type : %d\n", t);
        return 255;
    }
    const int64_t conns = k.elems * nodes_per_element[t];
    if (static_cast<int64_t>(k.materials.size()) != k.elems || static_cast<int64_t>(k.corners.size()) != conns) {
        log_message(LOG_ERROR, "element type %d: the split kept %lld materials and %lld corners for %lld elements.\n",
                    t, static_cast<long long>(k.materials.size()), static_cast<long long>(k.corners.size()),
                    static_cast<long long>(k.elems));
        return 255;
    }
    if (fill_numbers(model.m_elemids, model.m_nelements, "elemids") != 0)
        return 255;
    model.m_materials = std::move(k.materials);
    if (allocate(model.m_elemtypes, model.m_nelements, "elemtypes") != 0)
        return 255;
    std::fill(model.m_elemtypes.begin(), model.m_elemtypes.end(), static_cast<int8_t>(t));
    model.m_element_type = static_cast<int8_t>(t);
    model.m_elemcoms = nodes_per_element[t];
    log_message(LOG_INFO, "|||| element_type      : %10d\n", t);
    log_message(LOG_INFO, "|||| m_element_type    : %10d\n", model.m_element_type);
    log_message(LOG_INFO, "|||| m_elemcoms        : %10d\n", model.m_elemcoms);
    // As the reader counts a file of one type: the type's count is added
    // and the pass converts one type.
    model.m_types[t] += static_cast<int32_t>(k.elems);
    model.m_connectsize = conns;
    log_element_counts(model);
    model.m_connections = std::move(k.corners);
    return 0;
}

int take_description(mesh_model& model, const kept_mesh& kept) {
    model.m_nnodecomponents = kept.ncomponents;
    model.m_nnodekinds = kept.nkinds;
    model.m_nelemcomponents = 0;
    model.m_nelemkinds = 0;
    model.m_nkinds = kept.nkinds;
    model.m_ncomponents = kept.ncomponents;
    if (kept.ncomponents > 0)
        model.m_datatype = 1;
    log_message(LOG_INFO, "|||| m_nnodecomponents : %10d\n", model.m_nnodecomponents);
    log_message(LOG_INFO, "|||| m_nkinds          : %10d\n", model.m_nkinds);
    if (allocate_component_description(model, kept.ncomponents, kept.nkinds) != 0)
        return 255;
    std::copy(kept.name.begin(), kept.name.end(), model.m_name.begin());
    std::copy(kept.unit.begin(), kept.unit.end(), model.m_unit.begin());
    std::copy(kept.veclen.begin(), kept.veclen.end(), model.m_veclen.begin());
    std::copy(kept.nullflag.begin(), kept.nullflag.end(), model.m_nullflag.begin());
    std::copy(kept.nulldata.begin(), kept.nulldata.end(), model.m_nulldata.begin());
    return 0;
}

}  // namespace

int keep_description(const mesh_model& model, kept_mesh& kept) {
    const int64_t nc = model.m_ncomponents;
    const int64_t nk = model.m_nkinds;
    std::memcpy(kept.title, model.m_title, sizeof kept.title);
    kept.step_time = model.m_step_time;
    kept.ncomponents = model.m_ncomponents;
    kept.nkinds = model.m_nkinds;
    if (allocate(kept.name, nc, "m_name") != 0 || allocate(kept.unit, nc, "m_unit") != 0 ||
        allocate(kept.veclen, nc, "m_veclen") != 0 || allocate(kept.nullflag, nk, "m_nullflag") != 0 ||
        allocate(kept.nulldata, nk, "m_nulldata") != 0)
        return 255;
    int64_t col = 0;
    for (int64_t c = 0; c < nc; ++c) {
        if (model.m_veclen[c] < 0 || col + model.m_veclen[c] > nk) {
            log_message(LOG_ERROR, "the mesh's %d components do not describe its %d value columns.\n",
                        model.m_ncomponents, model.m_nkinds);
            return 255;
        }
        kept.name[c] = model.m_name[c];
        kept.unit[c] = model.m_unit[c];
        kept.veclen[c] = model.m_veclen[c];
        const int64_t first = col;
        for (int32_t i = 0; i < model.m_veclen[c]; ++i, ++col) {
            kept.nullflag[col] = model.m_nullflag[first];
            kept.nulldata[col] = model.m_nulldata[first];
        }
    }
    return 0;
}

int take_kept_type(mesh_model& model, kept_mesh& kept, int t) {
    kept_type& k = kept.types[t];
    std::memcpy(model.m_title, kept.title, sizeof model.m_title);
    model.m_step_time = kept.step_time;
    log_message(LOG_INFO, "|||| geometry          : element type %d, kept by the split\n", t);
    if (take_nodes(model, k, t) != 0 || take_elements(model, k, t) != 0 || take_description(model, kept) != 0)
        return 255;
    kept.types[t] = kept_type();
    return 0;
}
