// Exodus II input: exodus_file names one file, or a decomposed set by any
// member or its base name (its pieces joined, a node two pieces share kept
// once for each). The file's time steps are the steps, numbered from 1;
// start_step = end_step = 0 converts all of them. A file without time steps
// is one step of its mesh alone. The blocks become cells through the VTK
// mapping, so corner orders and components are those of a VTK dataset: the
// nodal variables node components, the element variables cell components,
// averaged onto the nodes over the blocks that store them (a block the truth
// table leaves out adds nothing). Global variables, sets and maps are only
// logged.
#include "filter/exodus/filter_exodus_input.h"

#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_param.h"
#include "filter/exodus/filter_exodus_cells.h"
#include "filter/exodus/filter_exodus_file.h"
#include "filter/exodus/filter_netcdf_api.h"
#include "filter/input/filter_step_range.h"
#include "filter/unstructured/filter_split_types.h"
#include "filter/vtk/filter_vtk_model.h"

#include <strings.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

bool all_steps_asked() {
    return Fparam.start_step == 0 && Fparam.end_step == 0;
}

// What the file holds besides what is converted, for the log: global
// variables, node and side sets, the id maps. Read from its first piece.
void log_not_converted(const exodus_mesh& mesh) {
    if (mesh.pieces.empty())
        return;
    const char* path = mesh.pieces.front().path.c_str();
    const netcdf_api* nc = netcdf_functions(path);
    int ncid = -1;
    if (!nc || nc->open(path, NC_NOWRITE, &ncid) != NC_NOERR)
        return;
    std::string held;
    const char* dims[][2] = {
        {"num_glo_var", "global variables"}, {"num_node_sets", "node sets"}, {"num_side_sets", "side sets"}};
    for (const auto& d : dims) {
        int id = -1;
        size_t len = 0;
        if (nc->inq_dimid(ncid, d[0], &id) == NC_NOERR && nc->inq_dimlen(ncid, id, &len) == NC_NOERR && len > 0)
            held += (held.empty() ? "" : ", ") + std::to_string(len) + " " + d[1];
    }
    for (const char* map : {"node_num_map", "elem_num_map"}) {
        int id = -1;
        if (nc->inq_varid(ncid, map, &id) == NC_NOERR)
            held += (held.empty() ? "" : ", ") + std::string(map);
    }
    nc->close(ncid);
    if (!held.empty())
        log_message(LOG_INFO, "|||| not converted     : %s\n", held.c_str());
}

// Displacements are values like any other: the output keeps the mesh as
// the file gives it.
void log_displacements(const exodus_mesh& mesh) {
    std::string names;
    for (const std::string& n : mesh.nodal_names)
        if (strncasecmp(n.c_str(), "DISP", 4) == 0)
            names += (names.empty() ? "" : ", ") + n;
    if (!names.empty())
        log_message(LOG_INFO, "|||| displacements %s are converted as values; the geometry stays undeformed\n",
                    names.c_str());
}

// A step's variables into the model's columns as they are read.
class step_into_model : public exodus_value_sink {
   public:
    step_into_model(const std::string& path, mesh_model& model) : path_(path), model_(model), columns_(model) {}
    int nodal(size_t v, model_array<float>& values) override { return put(true, v, model_.m_nnodes, values, nullptr); }
    int element(size_t v, model_array<float>& values, const uint8_t* stored) override {
        return put(false, v, model_.m_nelements, values, stored);
    }

   private:
    int put(bool points, size_t v, int64_t tuples, model_array<float>& values, const uint8_t* stored) {
        vtk_array a;
        a.values = std::move(values);
        const int rc = points ? columns_.take(true, v, tuples, a) : columns_.take_cells(v, tuples, a, stored);
        if (rc == 1)
            return 0;
        if (rc == 0)
            log_message(LOG_ERROR, "%s: the step's values do not belong to this mesh.\n", path_.c_str());
        return 255;
    }
    const std::string& path_;
    mesh_model& model_;
    vtk_step_sink columns_;
};

// What the reader keeps between its calls.
struct exodus_reader {
    std::string path;   // as exodus_file names it
    exodus_mesh mesh;   // its blocks' sizes, names, truth table, times

    // Steps the file holds: its time steps, or the one step of its mesh.
    int64_t nsteps() const { return mesh.times.empty() ? 1 : static_cast<int64_t>(mesh.times.size()); }

    std::string held_text() const {
        if (mesh.times.empty())
            return "step 1 (no time steps)";
        char text[160];
        std::snprintf(text, sizeof text, "steps 1 to %lld (times %.9g to %.9g)", static_cast<long long>(nsteps()),
                      mesh.times.front(), mesh.times.back());
        return text;
    }

    // The range against the file, before any values are read.
    int check_steps() {
        if (all_steps_asked())
            return 0;
        if (Fparam.start_step < 1 || Fparam.end_step > nsteps()) {
            log_message(LOG_ERROR, "%s holds %s; start_step %lld and end_step %lld ask for others.\n", path.c_str(),
                        held_text().c_str(), static_cast<long long>(Fparam.start_step),
                        static_cast<long long>(Fparam.end_step));
            return 1;
        }
        return check_steps_held(path.c_str(), nsteps());
    }

    // The file's mesh and times, read once: by steps_held or by read_mesh.
    bool loaded = false;
    int load() {
        if (loaded)
            return 0;
        char name[k_text_len];
        if (input_path(name, sizeof name, Fparam.in_dir, "%s", Fparam.field_file) != 0)
            return 255;
        path = name;
        log_message(LOG_INFO, "|||| filename          : %s\n", path.c_str());
        if (read_exodus_file(path, mesh) != 0)
            return 255;
        loaded = true;
        return 0;
    }

    int steps_held(int64_t& n) {
        n = -1;
        if (load() != 0)
            return 255;
        n = nsteps();
        return 0;
    }

    int read_mesh(mesh_model& model, geometry_facts& facts, bool mixed_allowed) {
        if (load() != 0)
            return 255;
        if (mesh.pieces.size() > 1)
            log_message(LOG_INFO, "|||| decomposed set    : %zu files, %s to %s\n", mesh.pieces.size(),
                        mesh.pieces.front().path.c_str(), mesh.pieces.back().path.c_str());
        log_not_converted(mesh);
        for (size_t k = 0; k < mesh.times.size(); ++k)
            log_message(LOG_INFO, "|||| %s step %zu: time %.9g\n", path.c_str(), k + 1, mesh.times[k]);
        if (mesh.times.empty()) {
            log_message(LOG_INFO, "|||| %s holds no time steps: its mesh is step 1, without values\n", path.c_str());
            mesh.nodal_names.clear();
            mesh.element_names.clear();
            mesh.truth.clear();
        }
        log_displacements(mesh);
        if (check_steps() != 0)
            return 255;
        const int first_step = all_steps_asked() ? 1 : static_cast<int>(Fparam.start_step);
        // The dataset takes the mesh over; the steps need the blocks' sizes only.
        vtk_dataset ds;
        if (exodus_to_dataset(mesh, ds) != 0)
            return 255;
        if (vtk_geometry_to_model(path.c_str(), ds, model, facts, mixed_allowed, false) != 0)
            return 255;
        // The components are the variables' names: the first step's values
        // are read as every step's are, not held through the partition (or
        // the split) beside the mesh.
        for (const std::string& name : mesh.nodal_names) {
            ds.point_data.emplace_back();
            ds.point_data.back().name = name;
        }
        for (const std::string& name : mesh.element_names) {
            ds.cell_data.emplace_back();
            ds.cell_data.back().name = name;
        }
        model.m_step_time = mesh.times.empty() ? 0.0f : static_cast<float>(mesh.times[first_step - 1]);
        return vtk_components_to_model(path.c_str(), ds, model);
    }

    int read_step(mesh_model& model, int step) {
        const int64_t s = static_cast<int64_t>(step) - Fparam.start_step;
        if (step < 1 || step > nsteps()) {
            log_message(LOG_ERROR, "%s holds %s; there is no step %d.\n", path.c_str(), held_text().c_str(), step);
            return 255;
        }
        // Each variable goes into the model as it is read (the nodal ones
        // into their columns, the element ones averaged onto the nodes) and
        // is released; the dataset is left with the names only, for the
        // ranges.
        vtk_dataset ds;
        ds.npoints = mesh.nnodes;
        ds.ncells = mesh.nelements;
        if (!mesh.times.empty()) {
            step_into_model sink(path, model);
            if (read_exodus_values(mesh, step - 1, sink) != 0)
                return 255;
            if (!try_alloc([&] {
                    ds.point_data.resize(mesh.nodal_names.size());
                    ds.cell_data.resize(mesh.element_names.size());
                })) {
                log_message(LOG_ERROR, "can not allocate memory(step values).\n");
                return 255;
            }
            for (auto* list : {&ds.point_data, &ds.cell_data})
                for (vtk_array& a : *list)
                    a.taken = true;
            log_message(LOG_INFO, "|||+ %s step %d: time %.9g\n", path.c_str(), step, mesh.times[step - 1]);
        }
        model.m_step_time = mesh.times.empty() ? 0.0f : static_cast<float>(mesh.times[step - 1]);
        return vtk_values_to_model(path.c_str(), ds, model, s, nullptr);
    }
};

struct exodus_state : reader_state {
    exodus_reader reader;
};

int steps_held(reader_state& state, int64_t& n) {
    return static_cast<exodus_state&>(state).reader.steps_held(n) != 0 ? 1 : 0;
}

int read_geometry(reader_state& state, mesh_model& model) {
    exodus_reader& r = static_cast<exodus_state&>(state).reader;
    log_message(LOG_INFO, "||   read exodus data start.\n");
    // Mixed types as for UCD: refused unless the parameter file asks for the
    // split (whose own source reads them; --info reads them here).
    if (r.read_mesh(model, state.facts, Fparam.mult_element_type != 0) != 0)
        return log_failure("read_exodus_geom error.\n");
    log_message(LOG_INFO, "||   read exodus data end.\n");
    return 0;
}

int read_step(reader_state& state, mesh_model& model, int step) {
    if (static_cast<exodus_state&>(state).reader.read_step(model, step) != 0)
        return log_failure("read_exodus_data error.\n");
    return 0;
}

std::unique_ptr<reader_state> make_state() {
    return std::make_unique<exodus_state>();
}

// The mixed mesh for the split.
class exodus_split_source : public split_source {
   public:
    int read_mesh(mesh_model& model, geometry_facts& facts) override { return r_.read_mesh(model, facts, true); }
    int check_steps() override { return r_.check_steps(); }
    int read_step(mesh_model& model, int step) override { return r_.read_step(model, step); }
    std::string mesh_file() const override { return r_.path; }
    int steps_held(int64_t& n) override { return r_.steps_held(n); }

   private:
    exodus_reader r_;
};

std::unique_ptr<reader_state> make_split_source_state() {
    return make_split_state(std::make_unique<exodus_split_source>());
}

}  // namespace

const input_reader exodus_input = [] {
    input_reader r = make_input_reader(read_geometry, read_step);
    r.make_state = make_state;
    r.steps_held = steps_held;
    return r;
}();

const input_reader exodus_split_input = split_input_with(make_split_source_state);

const std::vector<double>* exodus_times(const reader_state& state) {
    const exodus_state* s = dynamic_cast<const exodus_state*>(&state);
    return s ? &s->reader.mesh.times : nullptr;
}
