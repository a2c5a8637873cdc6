// Conversion driver: reads the geometry, cuts it into sub-volumes, writes the
// geometry and the index file, then converts every time step.
#include "filter/core/filter_convert.h"

#include <omp.h>

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "filter/unstructured/filter_connect_sort.h"
#include "filter/partition/filter_distribute.h"
#include "filter/core/filter_file.h"
#include "filter/output/filter_kvsml.h"
#include "filter/core/filter_log.h"
#include "filter/partition/filter_octree.h"
#include "filter/core/filter_param.h"
#include "filter/core/filter_progress.h"
#include "filter/output/filter_sdx.h"
#include "filter/unstructured/filter_stl.h"
#include "filter/partition/filter_subvolume.h"
#include "filter/output/filter_subvolume_files.h"
#include "filter/unstructured/filter_ucd_ascii.h"
#include "filter/unstructured/filter_ucd_binary.h"

namespace {

constexpr int64_t k_int32_max = std::numeric_limits<int32_t>::max();
constexpr int64_t k_max_layer = 8;

// Writes a fixed message to the error file; returns the failure result.
int fail(const char* message) {
    log_message(LOG_ERROR, "%s", message);
    return 1;
}

bool is_stl() {
    return Fparam.input_format == 2 || Fparam.input_format == 3;
}

// AVS UCD steps come from binary files unless a control file announced ASCII.
bool ucd_binary_steps(const mesh_model& model) {
    return Fparam.ucd_inp[0] == '\0' || model.m_multi_element != 0 || ucd_binary_flag == 1;
}

// Input kinds and output modes this build does not convert are refused
// before anything is read.
int check_supported(const mesh_model& model) {
    int file_type = Fparam.file_type;
    if (file_type == 1 || file_type == 2) {
        log_message(LOG_ERROR, "file_type %d output is not supported yet.\n", file_type);
        return 1;
    }
    if (file_type != 0) {
        log_message(LOG_ERROR, "file_type %d is not valid.\n", file_type);
        return 1;
    }
    if (Fparam.input_format == 4)
        return fail("PLOT3D input is not supported yet.\n");
    if (Fparam.input_format == 5)
        return fail("VTK input is not supported in this build.\n");
    if (Fparam.struct_grid)
        return fail("field file input is not supported yet.\n");
    if (model.m_multi_element)
        return fail("mixed element types (multi_element_type) are not supported yet.\n");
    return 0;
}

int read_stl_geometry(mesh_model& model) {
    if (Fparam.input_format == 2) {
        log_message(LOG_INFO, "INPUT IS STL ASCII.\n");
        if (stl_ascii_read_geom(model) != 0)
            return fail("stl_ascii_read_geom error in filter_convert .\n");
    } else {
        log_message(LOG_INFO, "INPUT IS STL BINARY.\n");
        if (stl_bin_read_geom(model) != 0)
            return fail("stl_bin_read_geom error in filter_convert .\n");
    }
    log_message(LOG_INFO, "INPUT IS STL.\n");
    // The reader has written its own message.
    return setup_stl_geom(model) == 0 ? 0 : 1;
}

int read_ucd_geometry(mesh_model& model) {
    log_message(LOG_INFO, "|||| Fparam.ucd_inp : %s, m_multi_element : %d\n", Fparam.ucd_inp,
                static_cast<int>(model.m_multi_element));
    if (ucd_binary_steps(model)) {
        log_message(LOG_INFO, "||   read ucd binary data start.\n");
        if (read_ucdbin_geom(model) != 0)
            return fail("read_ucdbin_geom error.\n");
        log_message(LOG_INFO, "||   read ucd binary data end.\n");
        return 0;
    }
    log_message(LOG_INFO, "||   read ucd ascii data start.\n");
    if (seek_ucd_step(1) != 0)
        return fail("read_ucdbin_geom error.\n");
    if (read_ucd_ascii_geom(model) != 0)
        return 1;  // the reader has written its own message
    if (read_ucd_ascii_data(model, -1) != 0)
        return fail("read_ucdbin_geom error.\n");
    // The steps search their labels from the start again.
    rewind_ucd_inp_file();
    log_message(LOG_INFO, "||   read ucd ascii data  end.\n");
    return 0;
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

// Sets n_layer, m_nvolumes and m_nsteps.
int set_sizes(mesh_model& model, int64_t& n_layer) {
    bool derived = !Fparam.n_layer_given && Fparam.elem_ave > 0;
    n_layer = choose_n_layer(model.m_nelements, Fparam.elem_ave, Fparam.n_layer, Fparam.n_layer_given != 0);
    if (derived) {
        Fparam.n_layer = n_layer;
        log_message(LOG_INFO, "#### n_layer %lld chosen for element_average %lld\n", static_cast<long long>(n_layer),
                    static_cast<long long>(Fparam.elem_ave));
    }
    // A negative depth means the root alone; every later user sees 0.
    if (n_layer < 0) {
        n_layer = 0;
        Fparam.n_layer = 0;
    }
    if (n_layer > k_max_layer) {
        log_message(LOG_ERROR, "n_layer %lld is out of range (0 to %lld).\n", static_cast<long long>(n_layer),
                    static_cast<long long>(k_max_layer));
        return 1;
    }
    model.m_nvolumes = static_cast<int32_t>(int64_t{1} << (3 * n_layer));

    // Step numbers are 32-bit in file names and in the index file.
    int64_t nsteps = Fparam.end_step - Fparam.start_step + 1;
    if (Fparam.start_step < std::numeric_limits<int32_t>::min() || Fparam.end_step > k_int32_max || nsteps < 1) {
        log_message(LOG_ERROR, "start_step %lld and end_step %lld give no valid range of steps.\n",
                    static_cast<long long>(Fparam.start_step), static_cast<long long>(Fparam.end_step));
        return 1;
    }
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

int32_t leaf_of(const mesh_model& model, int64_t m) {
    return static_cast<int32_t>(model.m_tree_size - model.m_nvolumes + m);
}

// Octree, distribution and the per-sub-volume node and element lists.
int partition(mesh_model& model, int64_t n_layer) {
    if (create_tree_struct(n_layer, model.min, model.max, model.m_tree_size, model.m_tree) != 0)
        return fail("create_tree_struct error.\n");
    if (model.m_tree_size < model.m_nvolumes || model.m_tree.size() != static_cast<uint64_t>(model.m_tree_size))
        return fail("create_tree_struct error.\n");

    if (allocate(model.m_octree, model.m_nelements, "m_octree") != 0 ||
        allocate(model.m_node_leaf, model.m_nnodes, "m_octree") != 0)
        return 1;
    if (allocate(model.m_elems_per_subvolume, model.m_nvolumes, "m_elems_per_subvolume") != 0)
        return 1;
    if (distribution_unstructure(model) != 0)
        return fail("distribution_unstructure error.\n");
    release(model.m_node_leaf);

    model.prov_len_e = 0;
    for (int32_t count : model.m_elems_per_subvolume)
        model.prov_len_e += count;

    if (allocate(model.m_conns_per_subvolume, model.m_nvolumes, "m_nodes_per_subvolume") != 0 ||
        allocate(model.m_nodes_per_subvolume, model.m_nvolumes, "m_nodes_per_subvolume") != 0)
        return 1;
    model.prov_len = model.m_nnodes;
    if (allocate(model.m_subvolume_nodes, model.prov_len, "m_subvolume_trans") != 0 ||
        allocate(model.m_subvolume_trans, model.prov_len, "m_subvolume_trans") != 0)
        return 1;
    if (Fparam.mult_element_type == 0 && allocate(model.m_subvolume_elems, model.prov_len_e, "m_subvolume_elems") != 0)
        return 1;
    // The writers number each sub-volume's nodes from its own list, so no
    // mesh-wide m_nodes_trans is needed.
    if (allocate(model.m_nodeflag, model.m_nnodes, "m_nodes_trans & m_nodeflag") != 0)
        return 1;

    log_message(LOG_INFO, "|||| set sub-volume informations start.\n");
    int64_t rank_nodes = 0;
    int64_t rank_elems = 0;
    // A single-type mesh is collected in parallel, with the same result.
    const bool parallel = Fparam.mult_element_type == 0 && Fparam.struct_grid == 0;
    if (parallel && collect_subvolumes(model, rank_nodes, rank_elems) != 0)
        return fail("count_in_subvolume error.\n");
    for (int64_t m = 0; !parallel && m < model.m_nvolumes; ++m) {
        int64_t nelems = 0, nnodes = 0, nconns = 0;
        if (count_in_subvolume(model, leaf_of(model, m), nelems, nnodes, nconns, model.prov_len, rank_nodes,
                               rank_elems) != 0)
            return fail("count_in_subvolume error.\n");
        // The counts are 32-bit in the model and the index file: refuse
        // rather than wrap.
        if (nelems < 0 || nnodes < 0 || nconns < 0 || nelems > k_int32_max || nnodes > k_int32_max ||
            nconns > k_int32_max || rank_nodes + nnodes > k_int32_max || rank_elems + nelems > k_int32_max) {
            log_message(LOG_ERROR,
                        "sub-volume %lld: %lld elements, %lld nodes, %lld connections, %lld nodes before it; the "
                        "sub-volume lists exceed %lld entries.\n",
                        static_cast<long long>(m + 1), static_cast<long long>(nelems), static_cast<long long>(nnodes),
                        static_cast<long long>(nconns), static_cast<long long>(rank_nodes),
                        static_cast<long long>(k_int32_max));
            return fail("count_in_subvolume error.\n");
        }
        model.m_elems_per_subvolume[static_cast<size_t>(m)] = static_cast<int32_t>(nelems);
        model.m_nodes_per_subvolume[static_cast<size_t>(m)] = static_cast<int32_t>(nnodes);
        model.m_conns_per_subvolume[static_cast<size_t>(m)] = static_cast<int32_t>(nconns);
        rank_elems += nelems;
        rank_nodes += nnodes;
    }
    log_message(LOG_INFO, "     rank_nodes  : %lld, rank_elems  : %lld\n", static_cast<long long>(rank_nodes),
                static_cast<long long>(rank_elems));
    log_message(LOG_INFO, "|||| set sub-volume informations end.\n");

    release(model.m_nodeflag);
    release(model.m_subvolume_elemlist);
    release(model.m_subvolume_elemlist_start);
    if (rank_nodes > 0 && rank_nodes < model.prov_len) {
        if (realloc_work(model, static_cast<uint64_t>(rank_nodes)) != 0)
            return fail("realloc_work error.\n");
        model.prov_len = rank_nodes;
    }
    return 0;
}

// Offsets of every sub-volume's slice in a list laid out sub-volume after
// sub-volume, from the per-sub-volume counts.
model_array<int64_t> slice_offsets(const model_array<int32_t>& counts) {
    model_array<int64_t> offsets(counts.size());
    int64_t sum = 0;
    for (size_t m = 0; m < counts.size(); ++m) {
        offsets[m] = sum;
        sum += counts[m];
    }
    return offsets;
}

// Sub-volumes are written side by side when there are enough of them to keep
// every thread busy; otherwise one after another, each with parallel gathers.
bool subvolumes_side_by_side(const mesh_model& model) {
    return model.m_nvolumes >= omp_get_max_threads();
}

// The first failing sub-volume, or nvolumes when all succeeded.
int64_t first_failure(const model_array<int>& results) {
    for (size_t m = 0; m < results.size(); ++m) {
        if (results[m] != 0)
            return static_cast<int64_t>(m);
    }
    return static_cast<int64_t>(results.size());
}

int write_geometry(mesh_model& model) {
    log_message(LOG_INFO, "|||| output (file_type=0) start.\n");
    const int64_t nvolumes = model.m_nvolumes;
    const model_array<int64_t> node_offsets = slice_offsets(model.m_nodes_per_subvolume);
    const model_array<int64_t> elem_offsets = slice_offsets(model.m_elems_per_subvolume);
    model_array<int> results(static_cast<size_t>(nvolumes), 0);
    const mesh_model& lists = model;  // read-only inside the loop
#pragma omp parallel for schedule(static) if (subvolumes_side_by_side(model))
    for (int64_t m = 0; m < nvolumes; ++m) {
        const size_t i = static_cast<size_t>(m);
        results[i] = write_geom(lists, static_cast<int>(m + 1), static_cast<int>(nvolumes), leaf_of(lists, m),
                                lists.m_elems_per_subvolume[i], lists.m_nodes_per_subvolume[i], node_offsets[i],
                                elem_offsets[i]);
    }
    const int64_t failed = first_failure(results);
    progress_update("geometry", 0, 0, failed, nvolumes);
    if (failed < nvolumes)
        return fail("write_geom error.\n");
    log_message(LOG_INFO, "|||| output (file_type=0) end.\n");

    release(model.m_subvolume_trans);
    release(model.m_subvolume_elems);

    log_message(LOG_INFO, "|||| output sdx file start.\n");
    if (write_sdx(model, model.min, model.max) != 0)
        return fail("write_sdx error.\n");
    log_message(LOG_INFO, "|||| output sdx file end.\n");
    return 0;
}

int prepare_steps(mesh_model& model) {
    int64_t nranges = static_cast<int64_t>(model.m_nsteps) * model.m_nkinds;
    if (allocate(model.m_value_min, nranges, "m_value_min") != 0 ||
        allocate(model.m_value_max, nranges, "m_value_min") != 0 ||
        allocate(model.mt_nulldata, nranges, "mt_nulldata") != 0 ||
        allocate(model.mt_nullflag, nranges, "mt_nullflag") != 0)
        return 1;
    // STL values are one constant column per node, whatever m_nkinds says.
    int64_t columns = model.m_nkinds;
    if (is_stl() && columns < 1)
        columns = 1;
    if (allocate(model.m_values, model.m_nnodes * columns, "values") != 0)
        return 1;

    log_message(LOG_INFO, "|||| m_nelemcomponents.\n");
    if (model.m_nelemcomponents > 0) {
        if (allocate(model.m_elem_in_node_count, model.m_nnodes, "m_elem_in_node_count") != 0 ||
            allocate(model.m_elem_in_node_start, model.m_nnodes, "m_elem_in_node_start") != 0)
            return 1;
        if (set_element_in_node(model) != 0)
            return fail("set_element_in_node error.\n");
    }
    return 0;
}

int read_step(mesh_model& model, int step) {
    if (is_stl()) {
        log_message(LOG_INFO, "ENTER STL BRANCH.\n");
        // The smallest normal float (bit pattern 0x00800000) marks "no value".
        const float marker = std::numeric_limits<float>::min();
        float* values = model.m_values.data();
        const int64_t n = model.m_nnodes;
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < n; ++i)
            values[i] = marker;
        return 0;
    }
    if (ucd_binary_steps(model))
        return read_ucdbin_data(model, step) == 0 ? 0 : fail("read_ucdbin_data error.\n");
    if (seek_ucd_step(static_cast<uint32_t>(step)) != 0)
        return fail("read_ucdbin_data error.\n");
    if (ucd_cycle_type == 1 || (ucd_cycle_type == 2 && step == Fparam.start_step)) {
        if (skip_ucd_ascii_geom() != 0)
            return fail("read_ucdbin_data error.\n");
    }
    return read_ucd_ascii_data(model, step) == 0 ? 0 : fail("read_ucdbin_data error.\n");
}

int write_step(mesh_model& model, int step, int64_t step_number) {
    const int64_t nvolumes = model.m_nvolumes;
    const model_array<int64_t> node_offsets = slice_offsets(model.m_nodes_per_subvolume);
    // Per sub-volume: 0, or the writer that failed (1 descriptor, 2 values).
    model_array<int> results(static_cast<size_t>(nvolumes), 0);
    const mesh_model& lists = model;  // read-only inside the loop
#pragma omp parallel for schedule(static) if (subvolumes_side_by_side(model))
    for (int64_t m = 0; m < nvolumes; ++m) {
        const size_t i = static_cast<size_t>(m);
        const int32_t nelems = lists.m_elems_per_subvolume[i];
        const int32_t nnodes = lists.m_nodes_per_subvolume[i];
        if (write_kvsml_xmls(lists, step, static_cast<int>(m + 1), static_cast<int>(nvolumes),
                             static_cast<uint64_t>(nelems), static_cast<uint64_t>(nnodes)) != 0)
            results[i] = 1;
        else if (write_kvsml_value(lists, step, static_cast<int>(m + 1), static_cast<int>(nvolumes), nnodes,
                                   node_offsets[i]) != 0)
            results[i] = 2;
    }

    // The log tells the sub-volumes in order, up to the first that failed,
    // in one write.
    const int64_t failed = first_failure(results);
    const int64_t logged = failed < nvolumes ? failed + 1 : nvolumes;
    std::string records;
    records.reserve(static_cast<size_t>(logged) * 160);
    for (int64_t m = 0; m < logged; ++m) {
        const size_t i = static_cast<size_t>(m);
        append_record(records, " ||| volm_loop    : %d\n", static_cast<int>(m));
        append_record(records, " ||| subvolume_id : %d\n", leaf_of(model, m));
        append_record(records, " |||  subvolume_elems : %d\n", model.m_elems_per_subvolume[i]);
        append_record(records, " |||  subvolume_nodes : %d\n", model.m_nodes_per_subvolume[i]);
        append_record(records, " |||  subvolume_conns : %d\n", model.m_conns_per_subvolume[i]);
    }
    log_records(LOG_INFO, records);
    progress_update("values", step_number, model.m_nsteps, failed, nvolumes);
    if (failed < nvolumes) {
        return fail(results[static_cast<size_t>(failed)] == 1 ? "write_kvsml_xmls error.\n"
                                                               : "write_kvsml_value error.\n");
    }
    return 0;
}

int run_steps(mesh_model& model) {
    if (prepare_steps(model) != 0)
        return 1;
    // 64-bit counter: end_step may be the largest 32-bit number.
    for (int64_t s = Fparam.start_step; s <= Fparam.end_step; ++s) {
        int step = static_cast<int>(s);
        int64_t step_number = s - Fparam.start_step + 1;
        progress_update("values", step_number, model.m_nsteps, 0, model.m_nvolumes);
        log_message(LOG_INFO, ":::: time_step %d start.\n", step);
        log_message(LOG_INFO, "|||| read variable data start.\n");
        if (read_step(model, step) != 0)
            return 1;
        log_message(LOG_INFO, "|||| read variable data end.\n");
        if (write_step(model, step, step_number) != 0)
            return 1;
        log_message(LOG_INFO, ":::: time_step %d end.\n", step);
    }
    if (write_sdx_value(model) != 0)
        return fail("write_sdx_value error.\n");
    log_message(LOG_INFO, "Fparam.file_type %d\n", static_cast<int>(Fparam.file_type));
    log_message(LOG_INFO, "mpidiv_v         %d\n", 1);
    return 0;
}

int convert(mesh_model& model) {
    reset_model(model);
    model.numpe = 1;
    model.mype = 0;
    std::fill(std::begin(model.m_types), std::end(model.m_types), 0);
    ucd_binary_flag = 1;

    log_message(LOG_INFO, "\n\n");
    log_message(LOG_INFO, "#### numpe   : %3d, mype   : %3d\n", model.numpe, model.mype);
#pragma omp parallel
    log_message(LOG_INFO, "#### Thread parallel : %d / %d\n", omp_get_thread_num(), omp_get_num_threads());

    // An STL surface is one element type; the key means nothing there.
    model.m_multi_element = is_stl() ? 0 : Fparam.mult_element_type;
    if (check_supported(model) != 0)
        return 1;

    if (Fparam.ucd_inp[0] != '\0' && read_ucd_inp_file(model) != 0)
        return fail("read_ucd_inp_file error.\n");

    if (is_stl() ? read_stl_geometry(model) != 0 : read_ucd_geometry(model) != 0)
        return 1;
    if (check_geometry(model) != 0)
        return 1;

    int64_t n_layer = 0;
    if (set_sizes(model, n_layer) != 0)
        return 1;
    log_sizes(model);

    if (Fparam.nodesearch) {
        if (connect_sort(model) != 0)
            return fail("connect_osrt error.\n");
        Fparam.nodesearch = 0;
    }
    log_totals(model);

    if (partition(model, n_layer) != 0 || write_geometry(model) != 0)
        return 1;
    if (run_steps(model) != 0)
        return 1;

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

int filter_convert(mesh_model& model) {
    int result = convert(model);
    if (result != 0) {
        free_model(model);
        reset_model(model);
    }
    close_ucd_inp_file();
    progress_done();
    return result == 0 ? 0 : 1;
}
