// Conversion driver: reads the geometry, cuts it into sub-volumes, writes the
// geometry and the index file, then converts every time step. The input kind
// and the output mode each come from one table; no format rule lives here.
#include "filter/app/filter_convert.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>

#include "filter/core/filter_file.h"
#include "filter/core/filter_input.h"
#include "filter/core/filter_interrupt.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_mpi.h"
#include "filter/core/filter_output.h"
#include "filter/core/filter_param.h"
#include "filter/core/filter_progress.h"
#include "filter/app/filter_run_lock.h"
#include "filter/app/filter_run_report.h"
#include "filter/core/filter_timing.h"
#include "filter/core/filter_work_share.h"
#include "filter/exodus/filter_exodus_input.h"
#include "filter/input/filter_step_range.h"
#include "filter/mpi/filter_mpi_ucd_share.h"
#include "filter/output/filter_combined.h"
#include "filter/output/filter_output_plan.h"
#include "filter/output/filter_subvolume_output.h"
#include "filter/partition/filter_partition.h"
#include "filter/partition/filter_element_in_node.h"
#include "filter/structured/filter_plot3d.h"
#include "filter/structured/filter_struct_grid.h"
#include "filter/unstructured/filter_connect_sort.h"
#include "filter/unstructured/filter_split_types.h"
#include "filter/unstructured/filter_stl.h"
#include "filter/unstructured/filter_ucd_ascii.h"
#include "filter/unstructured/filter_ucd_binary.h"
#include "filter/vtk/filter_vtk_input.h"

namespace {

constexpr int64_t k_int32_max = std::numeric_limits<int32_t>::max();
constexpr int64_t k_max_layer = 8;

int fail(const char* message) {
    return log_failure(message);
}

// What the parameter file names, as the predicates of the input table.
bool names_plot3d() { return Fparam.input_format == k_format_plot3d; }
bool names_vtk() { return Fparam.input_format == k_format_vtk; }
bool names_mixed_vtk() { return names_vtk() && Fparam.mult_element_type != 0; }
bool names_exodus() { return Fparam.input_format == k_format_exodus; }
bool names_mixed_exodus() { return names_exodus() && Fparam.mult_element_type != 0; }
bool names_field() { return Fparam.struct_grid != 0; }
bool names_stl_ascii() { return Fparam.input_format == k_format_stl_ascii; }
bool names_stl_binary() { return Fparam.input_format == k_format_stl_binary; }
bool names_mixed_ucd() { return Fparam.mult_element_type != 0; }
bool names_ucd_control_file() { return Fparam.ucd_inp[0] != '\0'; }
bool names_anything() { return true; }

// The input kinds: the first entry whose predicate holds is the input. A
// kind without a reader is refused with its message before anything is
// read.
struct input_entry {
    bool (*named)();
    const input_reader* reader;
    const char* refusal;
};

const input_entry k_inputs[] = {
    {names_plot3d, &plot3d_input, nullptr},
    {names_mixed_vtk, &vtk_split_input, nullptr},
    {names_vtk, &vtk_input, nullptr},
    {names_mixed_exodus, &exodus_split_input, nullptr},
    {names_exodus, &exodus_input, nullptr},
    {names_field, &field_input, nullptr},
    {names_stl_ascii, &stl_ascii_input, nullptr},
    {names_stl_binary, &stl_binary_input, nullptr},
    {names_mixed_ucd, &ucd_split_input, nullptr},
    {names_ucd_control_file, &ucd_ascii_input, nullptr},
    {names_anything, &ucd_binary_input, nullptr},  // AVS UCD binary step series
};

const input_entry& chosen_input() {
    for (const input_entry& e : k_inputs)
        if (e.named())
            return e;
    return k_inputs[sizeof(k_inputs) / sizeof(k_inputs[0]) - 1];
}

// The reader of the whole mesh a per-type split reads: the first entry that
// matches and converts in one pass.
const input_reader* whole_mesh_reader() {
    for (const input_entry& e : k_inputs)
        if (e.reader && !e.reader->select_pass && e.named())
            return e.reader;
    return &ucd_binary_input;
}

// The output modes, by file_type. A mode without an entry is refused with
// its message before anything is read.
struct output_entry {
    int file_type;
    const output_mode* mode;
    const char* refusal;
};

const output_entry k_outputs[] = {
    {0, &subvolume_files_output, nullptr},
    {1, &group_files_output, nullptr},
    {2, &single_files_output, nullptr},
};

const output_entry* output_of(int file_type) {
    for (const output_entry& e : k_outputs)
        if (e.file_type == file_type)
            return &e;
    return nullptr;
}

// The partitioning and the writers index the model by these counters; a
// reader that left them out of step with its arrays must not get further.
int check_geometry(const mesh_model& model) {
    if (model.m_nnodes < 0 || model.m_nnodes > k_int32_max || model.m_nelements < 0 ||
        model.m_nelements > k_int32_max) {
        log_message(LOG_ERROR, "the mesh has %lld nodes and %lld elements; at most %lld of each are supported.\n",
                    static_cast<long long>(model.m_nnodes), static_cast<long long>(model.m_nelements),
                    static_cast<long long>(k_int32_max));
        return 1;
    }
    if (model.m_coords.size() < static_cast<uint64_t>(model.m_nnodes) * 3) {
        log_message(LOG_ERROR, "the mesh model holds %lld coordinates for %lld nodes.\n",
                    static_cast<long long>(model.m_coords.size()), static_cast<long long>(model.m_nnodes));
        return 1;
    }
    if (model.m_nkinds < 0) {
        log_message(LOG_ERROR, "the mesh model announces %d value columns.\n", model.m_nkinds);
        return 1;
    }
    return 0;
}

// An input whose steps are its own converts all of them when the
// parameters name none (start_step = end_step = 0): it says how many before
// anything is read, and the range becomes 1 to that. 0, or 1 after the
// input's messages.
int take_all_steps(const input_reader& input, reader_state& state) {
    if (!input.steps_held || Fparam.start_step != 0 || Fparam.end_step != 0)
        return 0;
    int64_t n = -1;
    if (input.steps_held(state, n) != 0)
        return 1;
    if (n > 0) {
        Fparam.start_step = 1;
        Fparam.end_step = n;
        Fparam.nstep = n;
        log_message(LOG_INFO, "#### steps 1 to %lld: all the input holds\n", static_cast<long long>(n));
    }
    return 0;
}

// What the reader found, where the stages after it still look for it: the
// partition and the index writer branch on struct_grid and
// mult_element_type. A split pass's mesh holds one type whatever the
// parameter file asked; PLOT3D blocks are hexahedra, not one grid, whatever
// field lines it holds.
void apply_geometry_facts(const geometry_facts& facts) {
    Fparam.struct_grid = facts.grid ? 1 : 0;
    Fparam.mult_element_type = facts.mixed_types ? 1 : 0;
    if (facts.grid && facts.grid_dims[0] > 0) {
        Fparam.ndim = facts.grid_planar ? 2 : 3;
        Fparam.dim1 = facts.grid_dims[0];
        Fparam.dim2 = facts.grid_dims[1];
        Fparam.dim3 = facts.grid_dims[2];
    }
}

// Sets n_layer, m_nvolumes and m_nsteps.
int set_sizes(mesh_model& model, int64_t& n_layer) {
    bool derived = !Fparam.n_layer_given && Fparam.elem_ave > 0;
    n_layer = choose_n_layer(model.m_nelements, Fparam.elem_ave, Fparam.n_layer, Fparam.n_layer_given != 0);
    if (derived) {
        log_message(LOG_INFO, "#### n_layer %lld chosen for element_average %lld\n", static_cast<long long>(n_layer),
                    static_cast<long long>(Fparam.elem_ave));
    }
    // A negative depth means the root alone.
    if (n_layer < 0)
        n_layer = 0;
    if (n_layer > k_max_layer) {
        log_message(LOG_ERROR, "n_layer %lld is out of range (0 to %lld).\n", static_cast<long long>(n_layer),
                    static_cast<long long>(k_max_layer));
        return 1;
    }
    model.m_nvolumes = static_cast<int32_t>(int64_t{1} << (3 * n_layer));

    // Step numbers are 32-bit in file names and in the index file.
    const int64_t nsteps = requested_steps();
    if (nsteps == 0)
        return 1;
    model.m_nsteps = static_cast<int32_t>(nsteps);
    return 0;
}

void log_sizes(const mesh_model& model) {
    log_message(LOG_INFO, "#### m_nsteps         = %d, m_nvolumes  = %d\n", model.m_nsteps, model.m_nvolumes);
    log_message(LOG_INFO, "#### m_ncomponents    = %d, m_nkinds    = %d\n", model.m_ncomponents, model.m_nkinds);
    log_message(LOG_INFO, "#### m_nnodecomponents= %d, m_nnodekinds= %d\n", model.m_nnodecomponents,
                model.m_nnodekinds);
    log_message(LOG_INFO, "#### m_nelemcomponents= %d, m_nelemkinds= %d\n", model.m_nelemcomponents,
                model.m_nelemkinds);
}

void log_totals(const mesh_model& model) {
    log_message(LOG_INFO, "  total number of grids       : %10lld\n", static_cast<long long>(model.m_nnodes));
    log_message(LOG_INFO, "  total number of elements    : %10lld\n", static_cast<long long>(model.m_nelements));
    log_message(LOG_INFO, "  total number of sub-volumes : %10d\n", model.m_nvolumes);
    log_message(LOG_INFO, "  total number of steps       : %10d\n", model.m_nsteps);
    log_message(LOG_INFO, "  min.x                       : %f\n", static_cast<double>(model.min[0]));
    log_message(LOG_INFO, "  min.y                       : %f\n", static_cast<double>(model.min[1]));
    log_message(LOG_INFO, "  min.z                       : %f\n", static_cast<double>(model.min[2]));
    log_message(LOG_INFO, "  max.x                       : %f\n", static_cast<double>(model.max[0]));
    log_message(LOG_INFO, "  max.y                       : %f\n", static_cast<double>(model.max[1]));
    log_message(LOG_INFO, "  max.z                       : %f\n", static_cast<double>(model.max[2]));
}

int prepare_steps(mesh_model& model) {
    int64_t nranges = static_cast<int64_t>(model.m_nsteps) * model.m_nkinds;
    if (allocate(model.m_value_min, nranges, "m_value_min") != 0 ||
        allocate(model.m_value_max, nranges, "m_value_max") != 0 ||
        allocate(model.mt_nulldata, nranges, "mt_nulldata") != 0 ||
        allocate(model.mt_nullflag, nranges, "mt_nullflag") != 0)
        return 1;
    if (allocate(model.m_values, model.m_nnodes * model.m_nkinds, "values") != 0)
        return 1;

    log_message(LOG_INFO, "|||| m_nelemcomponents.\n");
    if (model.m_nelemcomponents > 0) {
        // Written whole by the lists' builder, page by page where its threads work.
        if (allocate_untouched(model.m_elem_in_node_count, model.m_nnodes, "m_elem_in_node_count") != 0 ||
            allocate_untouched(model.m_elem_in_node_start, model.m_nnodes, "m_elem_in_node_start") != 0)
            return 1;
        if (set_element_in_node(model) != 0)
            return fail("set_element_in_node error.\n");
    }
    return 0;
}

// The steps of this process's share, each for its share of the sub-volumes.
int convert_steps(mesh_model& model, const input_reader& input, reader_state& state, const output_mode& output,
                  const work_share& share, phase_timer& timer) {
    // 64-bit counter: end_step may be the largest 32-bit number.
    const int64_t first = Fparam.start_step + share.step_first;
    for (int64_t s = first; s < first + share.step_count; ++s) {
        // A signal stops the run between steps, before the next one is read.
        if (stop_if_interrupted() != 0)
            return 1;
        int step = static_cast<int>(s);
        int64_t step_number = s - Fparam.start_step + 1;
        progress_phase("reading values", step_number, model.m_nsteps);
        log_message(LOG_INFO, ":::: time_step %d start.\n", step);
        log_message(LOG_INFO, "|||| read variable data start.\n");
        if (input.read_step(state, model, step) != 0)
            return 1;
        // The last step's element values are on the nodes: its write and
        // the index go without the lists.
        if (s + 1 == first + share.step_count)
            release_element_in_node(model);
        log_message(LOG_INFO, "|||| read variable data end.\n");
        double read = timer.lap(k_phase_step_read);
        progress_update("values", step_number, model.m_nsteps, 0, model.m_nvolumes);
        if (output.write_step(model, step, step_number, share.volumes) != 0)
            return 1;
        log_message(LOG_INFO, ":::: time_step %d end.\n", step);
        log_step_seconds(step, read, timer.lap(k_phase_step_write));
    }
    return stop_if_interrupted();
}

// Every process ends each phase together: one that failed ends them all.
int run_steps(mesh_model& model, const input_reader& input, reader_state& state, const output_mode& output,
              const work_share& share, phase_timer& timer) {
    double start = mpi_clock();
    int rc = prepare_steps(model);
    timer.lap(k_phase_step_setup);
    if (rc == 0)
        rc = convert_steps(model, input, state, output, share, timer);
    if (mpi_agree(rc) != 0)
        return 1;
    mpi_log_phase_time("step loop", start);
    start = mpi_clock();
    rc = mpi_gather_ranges(model, share);
    if (rc == 0)
        rc = output.finish(model);
    if (mpi_agree(rc) != 0)
        return 1;
    timer.lap(k_phase_index);
    mpi_log_phase_time("index ranges", start);
    log_pass_seconds(timer, static_cast<int>(share.step_count));
    log_message(LOG_INFO, "Fparam.file_type %d\n", static_cast<int>(Fparam.file_type));
    log_message(LOG_INFO, "mpidiv_v         %d\n", share.volume_parts);
    return 0;
}

// Which steps and sub-volumes this process converts; logged only by a build
// that can run as several processes.
work_share share_work(const mesh_model& model) {
    const work_share w = plan_work_share(model.numpe, model.mype, model.m_nsteps, model.m_nvolumes,
                                         Fparam.mpi_step_div, Fparam.mpi_volume_div);
    if (mpi_enabled())
        log_work_share(w, model.numpe, model.mype, Fparam.start_step, Fparam.mpi_step_div, Fparam.mpi_volume_div);
    return w;
}

// The mesh's form as the parameters (and the reader, for what it rewrote)
// name it.
mesh_form form_named() {
    mesh_form form;
    form.grid = Fparam.struct_grid != 0;
    form.planar = Fparam.ndim == 2;
    form.dims[0] = Fparam.dim1;
    form.dims[1] = Fparam.dim2;
    form.dims[2] = Fparam.dim3;
    form.mixed = Fparam.mult_element_type != 0;
    return form;
}

// Geometry and partition of one pass, up to the checks before its first
// file.
int cut_geometry(mesh_model& model, const input_reader& input, reader_state& state, const output_mode& output,
                 run_report& report, work_share& share, phase_timer& timer) {
    progress_phase("reading geometry", 0, 0);
    state.facts = geometry_facts();
    if (input.read_geometry(state, model) != 0 || check_geometry(model) != 0 || stop_if_interrupted() != 0)
        return 1;
    apply_geometry_facts(state.facts);

    int64_t n_layer = 0;
    if (set_sizes(model, n_layer) != 0)
        return 1;
    log_sizes(model);
    timer.lap(k_phase_read);

    if (state.facts.ids_to_search && connect_sort(model) != 0)
        return fail("connect_osrt error.\n");
    timer.lap(k_phase_node_search);
    log_totals(model);

    progress_phase("partition", 0, 0);
    share = share_work(model);
    locate_view view = view_of_coords(model, form_named());
    if ((input.locate && input.locate(state, model, view) != 0) || partition_mesh(model, n_layer, view) != 0 ||
        report.check_before_writing(model, output) != 0 || stop_if_interrupted() != 0)
        return 1;
    // The index gives each leaf the box of its own nodes when the input asks.
    if ((input.extents_from_nodes || state.facts.extents_from_nodes) && set_extents_from_nodes(model) != 0)
        return 1;
    timer.lap(k_phase_partition);
    return 0;
}

// The geometry files of this process's share.
int write_geometry_files(mesh_model& model, const output_mode& output, const work_share& share,
                         phase_timer& timer) {
    progress_update("geometry", 0, 0, 0, model.m_nvolumes);
    if (output.write_geometry(model, share.geometry) != 0)
        return 1;
    // Only the geometry needed these lists.
    release(model.m_subvolume_trans);
    release(model.m_subvolume_elems);
    timer.lap(k_phase_geometry);
    return 0;
}

// One pass: geometry, partition, geometry output, steps. The model is empty
// again afterwards.
int run_pass(mesh_model& model, const input_reader& input, reader_state& state, const output_mode& output,
             run_report& report) {
    phase_timer timer;
    work_share share;
    const double start = mpi_clock();
    // A run refused by its checks leaves an earlier run's output whole; one
    // that passes them removes that run's index before any file under it is
    // rewritten, by the process that writes the index, before any writes.
    if (mpi_agree(cut_geometry(model, input, state, output, report, share, timer)) != 0 ||
        mpi_agree(mpi_rank() == 0 ? report.remove_earlier_index() : 0) != 0 ||
        mpi_agree(write_geometry_files(model, output, share, timer)) != 0)
        return 1;
    mpi_log_phase_time("geometry phase", start);
    if (run_steps(model, input, state, output, share, timer) != 0)
        return 1;
    report.count_pass_written(model);

    free_model(model);
    reset_model(model);
    return 0;
}

// A UCD binary series held in shares (filter_mpi_ucd_share): `model` takes
// the whole mesh's counts, the tree and the ranges, for the plan and the
// index file; each process's own sub-volumes live in a model of their own.
// Every process converts every step, for its own sub-volumes. 0, 1, or 2
// when the series is to be read whole instead.
int run_shared_pass(mesh_model& model, const output_mode& output, run_report& report) {
    phase_timer timer;
    double start = mpi_clock();
    ucd_share sh;
    mesh_model local;
    local.numpe = model.numpe;
    local.mype = model.mype;
    progress_phase("reading geometry", 0, 0);
    const int read = ucd_share_read(sh, model);
    if (read != 0)
        return read;
    int64_t n_layer = 0;
    if (mpi_agree(set_sizes(model, n_layer)) != 0)
        return 1;
    log_sizes(model);
    timer.lap(k_phase_read);
    log_totals(model);
    // What one process holding the whole mesh would hold in its arrays.
    const int64_t arrays = model.m_nnodes * (16 + 4 * static_cast<int64_t>(model.m_nkinds)) +
                           model.m_nelements * (9 + 4 * static_cast<int64_t>(model.m_elemcoms));
    log_message(LOG_INFO, "#### the mesh's arrays: %lld bytes, %lld over %d processes\n",
                static_cast<long long>(arrays), static_cast<long long>(arrays / model.numpe), model.numpe);

    progress_phase("partition", 0, 0);
    if (ucd_share_partition(sh, model, local, n_layer) != 0)
        return 1;
    work_share share;
    share.step_groups = 1;
    share.volume_parts = model.numpe;
    share.step_count = model.m_nsteps;
    share.volumes = sh.owned;
    share.geometry = sh.owned;
    log_work_share(share, model.numpe, model.mype, Fparam.start_step, 0, 0);
    if (Fparam.mpi_step_div > 0 || Fparam.mpi_volume_div > 0)
        log_message(LOG_INFO, "#### mpi_step_div and mpi_volume_div are not taken: the processes share the mesh\n");
    if (mpi_agree(report.check_before_writing(model, output)) != 0 || mpi_agree(stop_if_interrupted()) != 0)
        return 1;
    timer.lap(k_phase_partition);
    if (mpi_agree(mpi_rank() == 0 ? report.remove_earlier_index() : 0) != 0)
        return 1;
    progress_update("geometry", 0, 0, 0, model.m_nvolumes);
    int rc = output.write_geometry(local, sh.owned);
    if (rc == 0)
        rc = finish_geometry_output(model, Fparam.file_type,
                                    Fparam.file_type == 1 ? output_group_count(model) : Fparam.out_num);
    release(local.m_subvolume_trans);
    release(local.m_subvolume_elems);
    if (mpi_agree(rc) != 0)
        return 1;
    timer.lap(k_phase_geometry);
    mpi_log_phase_time("geometry phase", start);

    start = mpi_clock();
    const int64_t nranges = static_cast<int64_t>(model.m_nsteps) * model.m_nkinds;
    rc = allocate(model.m_value_min, nranges, "m_value_min") != 0 ||
                 allocate(model.m_value_max, nranges, "m_value_max") != 0 ||
                 allocate(model.mt_nulldata, nranges, "mt_nulldata") != 0 ||
                 allocate(model.mt_nullflag, nranges, "mt_nullflag") != 0
             ? 1
             : 0;
    if (mpi_agree(rc) != 0)
        return 1;
    timer.lap(k_phase_step_setup);
    // A write that failed, or a signal, is carried into the next step's one
    // agreement: the processes wait for each other once a step.
    int carried = 0;
    for (int64_t s = Fparam.start_step; s < Fparam.start_step + model.m_nsteps; ++s) {
        if (carried == 0)
            carried = stop_if_interrupted();
        const int step = static_cast<int>(s);
        const int64_t step_number = s - Fparam.start_step + 1;
        progress_phase("reading values", step_number, model.m_nsteps);
        log_message(LOG_INFO, ":::: time_step %d start.\n", step);
        if (ucd_share_step(sh, model, local, step, carried) != 0)
            return 1;
        const double read_seconds = timer.lap(k_phase_step_read);
        progress_update("values", step_number, model.m_nsteps, 0, model.m_nvolumes);
        if (carried == 0)
            carried = output.write_step(local, step, step_number, sh.owned);
        log_message(LOG_INFO, ":::: time_step %d end.\n", step);
        log_step_seconds(step, read_seconds, timer.lap(k_phase_step_write));
    }
    if (mpi_agree(carried != 0 ? carried : stop_if_interrupted()) != 0)
        return 1;
    mpi_log_phase_time("step loop", start);
    start = mpi_clock();
    if (mpi_agree(output.finish(model)) != 0)
        return 1;
    timer.lap(k_phase_index);
    mpi_log_phase_time("index ranges", start);
    log_pass_seconds(timer, model.m_nsteps);
    log_message(LOG_INFO, "#### exchanges of the shared mesh: %lld rounds of at most %lld bytes\n",
                static_cast<long long>(ucd_share_rounds()), static_cast<long long>(ucd_share_round_bytes()));
    report.count_pass_written(model);
    free_model(local);
    free_model(model);
    reset_model(model);
    return 0;
}

// The per-type passes are written by one process. Every process refuses
// alike: the parameters decide.
int refuse_for_processes(const mesh_model& model, const input_reader& input) {
    if (model.numpe <= 1)
        return 0;
    if (input.prepare || input.select_pass)
        return fail("multi_element_type meshes are converted by one process only; run it with one process.\n");
    return 0;
}

// The output mode and the input entry of the parameters, refused before
// anything is read: output modes first, then inputs. 0, or 1 after the
// refusal's message.
int choose_entries(const output_entry*& out, const input_entry*& chosen) {
    out = output_of(Fparam.file_type);
    if (!out) {
        log_message(LOG_ERROR, "file_type %d is not valid.\n", static_cast<int>(Fparam.file_type));
        return 1;
    }
    if (!out->mode)
        return fail(out->refusal);
    const input_entry& in = chosen_input();
    if (!in.reader)
        return fail(in.refusal);
    // No key names such an input; the binary series is read as the default.
    if (&in == std::end(k_inputs) - 1 && Fparam.input_format != k_format_ucd)
        log_message(LOG_INFO, "WARNING!  Unknown input type: %d ", static_cast<int>(Fparam.input_format));
    chosen = &in;
    return 0;
}

int convert(mesh_model& model, const input_entry*& chosen, std::unique_ptr<reader_state>& state, run_lock& lock,
            run_report& report) {
    reset_model(model);
    model.numpe = mpi_size();
    model.mype = mpi_rank();
    set_log_process(model.mype);
    std::fill(std::begin(model.m_types), std::end(model.m_types), 0);

    log_message(LOG_INFO, "\n\n");
    log_message(LOG_INFO, "#### numpe   : %3d, mype   : %3d\n", model.numpe, model.mype);
#pragma omp parallel
    log_message(LOG_INFO, "#### Thread parallel : %d / %d\n", omp_get_thread_num(), omp_get_num_threads());

    const output_entry* out = nullptr;
    if (choose_entries(out, chosen) != 0)
        return 1;
    const input_entry& in = *chosen;
    const input_reader& input = *in.reader;
    state = input.make_state ? input.make_state() : std::make_unique<reader_state>();
    model.m_multi_element = input.one_element_type ? 0 : Fparam.mult_element_type;
    if (refuse_for_processes(model, input) != 0 || take_all_steps(input, *state) != 0)
        return 1;

    if (mpi_agree(prepare_out_dir()) != 0)
        return 1;
    // Before any process writes: process 0 holds the run's lock for all.
    if (mpi_agree(mpi_rank() == 0 ? lock.take(Fparam.out_dir, Fparam.out_prefix) : 0) != 0 ||
        mpi_agree(stop_if_interrupted()) != 0)
        return 1;
    if (input.prepare) {
        phase_timer timer;
        if (mpi_agree(input.prepare(*state, model)) != 0)
            return 1;
        log_prepare_seconds(timer.elapsed());
        // The passes read what the preparation wrote: files of the run's
        // own, which it may remove, not inputs.
        seal_inputs(true);
    }
    if (!input.select_pass) {
        model.m_out_prefix = Fparam.out_prefix;
        if (&input == &ucd_binary_input && ucd_shares_wanted(model.numpe)) {
            const int shared = run_shared_pass(model, *out->mode, report);
            if (shared != 2)
                return shared;
            // What the shares read goes; the whole read starts afresh.
            const int32_t numpe = model.numpe, mype = model.mype;
            reset_model(model);
            model.numpe = numpe;
            model.mype = mype;
            std::fill(std::begin(model.m_types), std::end(model.m_types), 0);
        }
        if (model.numpe > 1)
            log_message(LOG_INFO, "#### the input is read whole by every process\n");
        return run_pass(model, input, *state, *out->mode, report);
    }
    for (int pass = 0; input.select_pass(*state, model, pass, model.m_out_prefix); ++pass) {
        if (mpi_agree(stop_if_interrupted()) != 0 || run_pass(model, input, *state, *out->mode, report) != 0)
            return 1;
    }
    free_model(model);
    reset_model(model);
    return 0;
}

}  // namespace

int64_t choose_n_layer(int64_t nelements, int64_t elem_ave, int64_t n_layer, bool given) {
    if (given || elem_ave <= 0)
        return n_layer;
    int64_t boxes = 1;
    for (int64_t k = 0; k <= k_max_layer; ++k, boxes *= 8) {
        if (nelements / boxes <= elem_ave)
            return k;
    }
    // Even the deepest tree leaves more than elem_ave per box: take it.
    return k_max_layer;
}

int dry_run_read(mesh_model& model, dry_run& run) {
    reset_model(model);
    std::fill(std::begin(model.m_types), std::end(model.m_types), 0);
    const output_entry* out = nullptr;
    const input_entry* in = nullptr;
    if (choose_entries(out, in) != 0)
        return 1;
    run.output = out->mode;
    run.split = in->reader->select_pass != nullptr;
    // The split's own reader writes the per-type files; the plain reader of
    // the mesh's form reads what it reads.
    run.reader = !run.split ? in->reader : whole_mesh_reader();
    run.state = run.reader->make_state ? run.reader->make_state() : std::make_unique<reader_state>();
    model.m_multi_element = in->reader->one_element_type ? 0 : Fparam.mult_element_type;
    run.state->facts = geometry_facts();
    if (take_all_steps(*run.reader, *run.state) != 0 || run.reader->read_geometry(*run.state, model) != 0 ||
        check_geometry(model) != 0)
        return 1;
    if (run.split && run.state->facts.ids_to_search && connect_sort(model) != 0)
        return fail("connect_osrt error.\n");
    return 0;
}

// As run_geometry, up to the partition, and the plan check_before_writing
// makes of it.
int dry_run_plan(mesh_model& model, const dry_run& run, const input_reader* reader, const std::string& out_prefix,
                 uint64_t block_size, dry_run_pass& pass) {
    const geometry_facts facts = reader ? run.state->facts : geometry_facts();
    apply_geometry_facts(facts);
    pass.n_layer_chosen = !Fparam.n_layer_given && Fparam.elem_ave > 0;
    if (set_sizes(model, pass.n_layer) != 0)
        return 1;
    if (reader && facts.ids_to_search && !run.split && connect_sort(model) != 0)
        return fail("connect_osrt error.\n");
    locate_view view = view_of_coords(model, form_named());
    if (reader && reader->locate && reader->locate(*run.state, model, view) != 0)
        return 1;
    if (partition_mesh(model, pass.n_layer, view) != 0)
        return 1;
    model.m_out_prefix = out_prefix.empty() ? std::string(Fparam.out_prefix) : out_prefix;
    return plan_output(model, *run.output, block_size, pass.plan) != 0 ? 1 : 0;
}

void dry_run_finish(dry_run& run) {
    if (run.reader && run.reader->finish && run.state)
        run.reader->finish(*run.state);
    run.state.reset();
    forget_inputs();
}

int filter_convert(mesh_model& model) {
    run_report report;
    return filter_convert(model, report);
}

int filter_convert(mesh_model& model, run_report& report) {
    if (const input_reader* reader = chosen_input().reader; reader && reader->start_line) {
        progress_clear();
        std::fputs(reader->start_line, stdout);
        std::fflush(stdout);
    }
    const input_entry* chosen = nullptr;
    // The reader's state lives from the choice of the input to its finish.
    std::unique_ptr<reader_state> state;
    // One run per output prefix; let go once everything below is done.
    run_lock lock;
    report.begin();
    int result = convert(model, chosen, state, lock, report);
    mpi_log_peak_memory();
    if (result != 0) {
        report.end_failed_run();
        free_model(model);
        reset_model(model);
    }
    if (chosen && chosen->reader->finish && state)
        chosen->reader->finish(*state);
    state.reset();
    // The run's inputs are guarded no longer.
    forget_inputs();
    progress_done();
    return result == 0 ? 0 : 1;
}
