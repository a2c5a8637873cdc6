#include "filter/core/filter_model.h"

#include <utility>

#include "filter/core/filter_log.h"

const int32_t nodes_per_element[k_ntypes] = {1, 2, 3, 4, 4, 5, 6, 8, 3, 6, 8, 10, 13, 15, 20};

namespace {

// Counters and arrays of a fresh model, with the fields that outlive a pass.
mesh_model fresh_from(const mesh_model& model) {
    mesh_model fresh;
    fresh.m_connectsize = model.m_connectsize;
    fresh.m_element_type = model.m_element_type;
    fresh.m_multi_element = model.m_multi_element;
    for (int i = 0; i < 70; ++i)
        fresh.m_title[i] = model.m_title[i];
    for (int i = 0; i < 16; ++i)
        fresh.m_types[i] = model.m_types[i];
    return fresh;
}

}  // namespace

void reset_model(mesh_model& model) {
    model = fresh_from(model);
}

int free_model(mesh_model& model) {
    // Counters stay until reset_model; only the arrays go.
    mesh_model counters = fresh_from(model);
    mesh_model old = std::move(model);
    model = std::move(counters);
    model.m_nnodes = old.m_nnodes;
    model.m_nelements = old.m_nelements;
    model.m_elemcoms = old.m_elemcoms;
    model.m_nnodecomponents = old.m_nnodecomponents;
    model.m_nnodekinds = old.m_nnodekinds;
    model.m_nelemcomponents = old.m_nelemcomponents;
    model.m_nelemkinds = old.m_nelemkinds;
    model.m_ncomponents = old.m_ncomponents;
    model.m_nkinds = old.m_nkinds;
    model.m_desctype = old.m_desctype;
    model.m_datatype = old.m_datatype;
    model.m_headfoot = old.m_headfoot;
    model.m_filesize = old.m_filesize;
    model.m_step_time = old.m_step_time;
    model.m_nsteps = old.m_nsteps;
    model.m_nvolumes = old.m_nvolumes;
    for (int i = 0; i < 3; ++i) {
        model.min[i] = old.min[i];
        model.max[i] = old.max[i];
    }
    model.m_tree_size = old.m_tree_size;
    model.prov_len = old.prov_len;
    model.prov_len_e = old.prov_len_e;
    return 0;  // old's arrays are released here
}

void log_element_counts(const mesh_model& model) {
    log_message(LOG_INFO, "|||| m_nelements       : %10d\n", static_cast<int>(model.m_nelements));
    log_message(LOG_INFO, "|||| m_connectsize     : %10d\n", static_cast<int>(model.m_connectsize));
    // Each name is padded to the same width in the log.
    static const struct {
        int code;
        const char* name;
    } k_lines[] = {{2, "Trai    (type 2)"},  {3, "Quad    (type 3)"},  {4, "Tetra   (type 4)"},
                   {5, "Pyramid (type 5)"},  {6, "Prism   (type 6)"},  {7, "Hexa    (type 7)"},
                   {9, "Trai2   (type 9)"},  {10, "Quad2   (type10)"}, {11, "Tetra2  (type11)"},
                   {12, "Pyramid2(type12)"}, {13, "Prism2  (type13)"}, {14, "Hexa2   (type14)"}};
    for (const auto& l : k_lines)
        log_message(LOG_INFO, "|||| %s  : %10d\n", l.name, model.m_types[l.code]);
}
