// VTK input: one dataset named by vtk_file, which is then the one step of
// the conversion (start_step = end_step names it), or a series of one file
// per step, in_dir/<vtk_in_prefix><step in format><vtk_in_suffix>. The
// geometry comes from the first step; every later step must have the same
// point and cell counts and arrays. The output holds one geometry, so a
// later step whose points moved gets a warning (naming the first such step)
// and its values are converted on the first step's points.
#include "filter/vtk/filter_vtk_input.h"

#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_notice.h"
#include "filter/core/filter_param.h"
#include "filter/input/filter_step_range.h"
#include "filter/partition/filter_partition.h"
#include "filter/unstructured/filter_split_types.h"
#include "filter/unstructured/filter_ucd_binary.h"
#include "filter/vtk/filter_vtk_legacy.h"
#include "filter/vtk/filter_vtk_model.h"
#include "filter/vtk/filter_vtk_reader.h"
#include "filter/vtk/filter_vtk_xml.h"
#include "filter/vtk/filter_vtk_xml_join.h"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <vector>
#include <memory>
#include <string>
#include <utility>

int read_vtk_file(const std::string& path, vtk_dataset& out, bool geometry, vtk_array_sink* sink) {
    const size_t n = path.size();
    const bool legacy = n >= 4 && (path.compare(n - 4, 4, ".vtk") == 0 || path.compare(n - 4, 4, ".VTK") == 0);
    return legacy ? read_vtk_legacy(path, out, geometry, sink) : read_vtk_xml(path, out, geometry, sink);
}

int vtk_step_path(char* path, size_t size, int step) {
    if (Fparam.field_file[0] != '\0')
        return input_path(path, size, Fparam.in_dir, "%s", Fparam.field_file);
    return ucdbin_param_step_path(path, size, step);
}

bool names_pvd() {
    const size_t n = std::strlen(Fparam.field_file);
    return n >= 4 && strcasecmp(Fparam.field_file + n - 4, ".pvd") == 0;
}

namespace {

// The files of one step of a .pvd collection (its parts, pieces of one
// dataset) joined into one dataset. 0, or 255 after a message.
int read_pvd_step(const std::string& pvd, const std::vector<std::string>& files, bool geometry, vtk_dataset& out,
                  vtk_array_sink* sink) {
    if (files.size() == 1)
        return read_vtk_file(files[0], out, geometry, sink);
    std::vector<piece> pieces(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        pieces[i].where = files[i];
        if (read_vtk_file(files[i], pieces[i].ds, geometry) != 0)
            return 255;
        if (pieces[i].ds.kind != vtk_kind::unstructured_grid && pieces[i].ds.kind != vtk_kind::polydata) {
            log_message(LOG_ERROR,
                        "%s: the parts of a step are joined as unstructured pieces; %s is a structured dataset.\n",
                        pvd.c_str(), files[i].c_str());
            return 255;
        }
        if (pieces[i].ds.kind != pieces[0].ds.kind) {
            log_message(LOG_ERROR, "%s: the parts %s and %s of one step are datasets of different kinds.\n",
                        pvd.c_str(), files[0].c_str(), files[i].c_str());
            return 255;
        }
    }
    out = vtk_dataset();
    out.kind = pieces[0].ds.kind;
    return join_unstructured(pieces, geometry, out);
}

// What the reader keeps between its calls.
struct vtk_reader {
    std::string first_path;  // the file the mesh came from
    vtk_dataset first;       // its arrays, for the first step's values
    bool have_first = false;
    bool warned_moving = false;
    bool on_indices = false;  // a structured grid cut on its indices
    int64_t dims[3] = {1, 1, 1};
    // A .pvd collection: the files of each of its steps, in timestep order.
    std::string pvd;
    std::vector<std::vector<std::string>> pvd_steps;

    // The step the mesh comes from: start_step, or the first of a .pvd that
    // is converted whole (start_step = end_step = 0).
    int first_step() const {
        return !pvd.empty() && Fparam.start_step == 0 && Fparam.end_step == 0 ? 1
                                                                              : static_cast<int>(Fparam.start_step);
    }

    int load_pvd() {
        char path[k_text_len];
        if (vtk_step_path(path, sizeof path, 0) != 0)
            return 255;
        pvd = path;
        std::vector<pvd_entry> entries;
        if (read_pvd(pvd, entries) != 0)
            return 255;
        std::vector<double> times;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i == 0 || entries[i].timestep != entries[i - 1].timestep) {
                pvd_steps.emplace_back();
                times.push_back(entries[i].timestep);
            }
            pvd_steps.back().push_back(entries[i].file);
        }
        if (pvd_steps.empty()) {
            log_message(LOG_ERROR, "%s lists no DataSet: there is no step to convert.\n", pvd.c_str());
            return 255;
        }
        for (size_t k = 0; k < pvd_steps.size(); ++k)
            log_message(LOG_INFO, "|||| %s step %zu: timestep %.9g, %zu file(s), the first %s\n", pvd.c_str(), k + 1,
                        times[k], pvd_steps[k].size(), pvd_steps[k][0].c_str());
        return 0;
    }

    // The dataset of one step. name gets the file it is named by in messages.
    int read_dataset(int step, bool geometry, vtk_dataset& ds, std::string& name, vtk_array_sink* sink = nullptr) {
        if (pvd.empty()) {
            char path[k_text_len];
            if (vtk_step_path(path, sizeof path, step) != 0)
                return 255;
            name = path;
            return read_vtk_file(name, ds, geometry, sink);
        }
        if (step < 1 || static_cast<size_t>(step) > pvd_steps.size()) {
            log_message(LOG_ERROR, "%s holds steps 1 to %zu; there is no step %d.\n", pvd.c_str(), pvd_steps.size(),
                        step);
            return 255;
        }
        const std::vector<std::string>& files = pvd_steps[static_cast<size_t>(step - 1)];
        name = files.size() == 1 ? files[0] : pvd + " step " + std::to_string(step);
        return read_pvd_step(pvd, files, geometry, ds, sink);
    }

    // A .pvd says how many steps it holds; other files do not.
    int steps_held(int64_t& n) {
        n = -1;
        if (!names_pvd())
            return 0;
        if (pvd.empty() && load_pvd() != 0)
            return 255;
        n = static_cast<int64_t>(pvd_steps.size());
        return 0;
    }

    // as_grid: a structured kind becomes a grid (else its cells are listed).
    int read_mesh(mesh_model& model, geometry_facts& facts, bool mixed_allowed, bool as_grid) {
        if (names_pvd() && pvd.empty() && load_pvd() != 0)
            return 255;
        std::string path;
        if (read_dataset(first_step(), true, first, path) != 0)
            return 255;
        first_path = path;
        log_message(LOG_INFO, "|||| filename          : %s\n", path.c_str());
        on_indices = as_grid && vtk_cut_on_indices(first);
        std::copy(first.dims, first.dims + 3, dims);
        if (vtk_geometry_to_model(path.c_str(), first, model, facts, mixed_allowed, as_grid) != 0 ||
            vtk_components_to_model(path.c_str(), first, model) != 0)
            return 255;
        have_first = true;
        return 0;
    }

    int check_steps() {
        if (!pvd.empty()) {
            const int64_t n = static_cast<int64_t>(pvd_steps.size());
            if (Fparam.start_step == 0 && Fparam.end_step == 0)
                return 0;
            if (Fparam.start_step < 1 || Fparam.end_step > n) {
                log_message(LOG_ERROR,
                            "%s holds steps 1 to %lld; start_step %lld and end_step %lld ask for others.\n",
                            pvd.c_str(), static_cast<long long>(n), static_cast<long long>(Fparam.start_step),
                            static_cast<long long>(Fparam.end_step));
                return 1;
            }
            return check_steps_held(pvd.c_str(), n);
        }
        // A single file is one step, whatever its number.
        if (Fparam.field_file[0] != '\0' && check_steps_held(first_path.c_str(), 1) != 0)
            return 1;
        return check_step_files(vtk_step_path);
    }

    int read_step(mesh_model& model, int step) {
        const int64_t s = static_cast<int64_t>(step) - Fparam.start_step;
        if (s == 0 && have_first) {
            const int rc = vtk_values_to_model(first_path.c_str(), first, model, s);
            first = vtk_dataset();
            have_first = false;
            return rc;
        }
        // The step's arrays go into the values as they are decoded.
        vtk_dataset ds;
        std::string name;
        vtk_step_sink sink(model);
        if (read_dataset(step, false, ds, name, &sink) != 0)
            return 255;
        const char* path = name.c_str();
        log_message(LOG_INFO, "|||+ filename          : %s\n", path);
        if (vtk_check_step(first_path.c_str(), path, ds, model) != 0)
            return 255;
        if (!warned_moving && (sink.points_moved() || vtk_points_moved(ds, model))) {
            warned_moving = true;
            log_warning(
                "%s: the points of step %d differ from those of %s; the output keeps the first step's "
                "geometry.\n",
                path, step, first_path.c_str());
        }
        // The points were read for that check alone.
        release(ds.points);
        return vtk_values_to_model(path, ds, model, s);
    }
};

struct vtk_state : reader_state {
    vtk_reader reader;
};

int read_geometry(reader_state& state, mesh_model& model) {
    vtk_reader& r = static_cast<vtk_state&>(state).reader;
    log_message(LOG_INFO, "||   read vtk data start.\n");
    // Mixed types as for UCD: refused unless the parameter file asks for the
    // split (whose own source reads them; --info reads them here).
    if (r.read_mesh(model, state.facts, Fparam.mult_element_type != 0, true) != 0)
        return log_failure("read_vtk_geom error.\n");
    if (r.check_steps() != 0)
        return 1;
    log_message(LOG_INFO, "||   read vtk data end.\n");
    return 0;
}

int read_step(reader_state& state, mesh_model& model, int step) {
    if (static_cast<vtk_state&>(state).reader.read_step(model, step) != 0)
        return log_failure("read_vtk_data error.\n");
    return 0;
}

// A structured grid is cut on its indices, its octree over the index box,
// as an irregular field grid is; everything else by its coordinates.
int locate(reader_state& state, const mesh_model&, locate_view& view) {
    const vtk_reader& r = static_cast<vtk_state&>(state).reader;
    if (!r.on_indices)
        return 0;
    for (int a = 0; a < 3; ++a) {
        view.min[a] = 0.0f;
        view.max[a] = static_cast<float>(r.dims[a] - 1);
    }
    view.on_indices = true;
    return 0;
}

int steps_held(reader_state& state, int64_t& n) {
    return static_cast<vtk_state&>(state).reader.steps_held(n) != 0 ? 1 : 0;
}

std::unique_ptr<reader_state> make_state() {
    return std::make_unique<vtk_state>();
}

// The mixed mesh for the split.
class vtk_split_source : public split_source {
   public:
    // The split takes listed cells: a grid's become hexahedra.
    int read_mesh(mesh_model& model, geometry_facts& facts) override { return r_.read_mesh(model, facts, true, false); }
    int check_steps() override { return r_.check_steps(); }
    int read_step(mesh_model& model, int step) override { return r_.read_step(model, step); }
    std::string mesh_file() const override { return r_.first_path; }
    int steps_held(int64_t& n) override { return r_.steps_held(n); }

   private:
    vtk_reader r_;
};

std::unique_ptr<reader_state> make_split_source_state() {
    return make_split_state(std::make_unique<vtk_split_source>());
}

}  // namespace

const input_reader vtk_input = [] {
    input_reader r = make_input_reader(read_geometry, read_step);
    r.make_state = make_state;
    r.locate = locate;
    r.steps_held = steps_held;
    return r;
}();

const input_reader vtk_split_input = split_input_with(make_split_source_state);
