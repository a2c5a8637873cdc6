// Output mode 0: one set of files per sub-volume (see filter_subvolume_files
// for the data files, filter_kvsml for the descriptors, filter_sdx for the
// index file). The sub-volumes of a range are written side by side.
#include "filter/output/filter_subvolume_output.h"

#include <omp.h>

#include <string>

#include "filter/core/filter_log.h"
#include "filter/core/filter_mpi.h"
#include "filter/core/filter_param.h"
#include "filter/core/filter_parallel.h"
#include "filter/core/filter_progress.h"
#include "filter/output/filter_kvsml.h"
#include "filter/output/filter_output_plan.h"
#include "filter/output/filter_sdx.h"
#include "filter/output/filter_subvolume_files.h"
#include "filter/output/filter_subvolume_loop.h"
#include "filter/partition/filter_partition.h"

namespace {

int write_geometry(const mesh_model& model, subvolume_range range) {
    log_message(LOG_INFO, "|||| output (file_type=0) start.\n");
    const int nvolumes = model.m_nvolumes;
    const model_array<int64_t> node_offsets = slice_offsets(model.m_nodes_per_subvolume);
    const model_array<int64_t> elem_offsets = slice_offsets(model.m_elems_per_subvolume);
    // Fewer sub-volumes than threads leave threads idle in the loop over
    // them: their files are written together, each by many threads.
    model_array<int> results;
    if (range.count > 0 && range.count < omp_get_max_threads() && !omp_in_parallel()) {
        results.assign(static_cast<size_t>(range.count), 0);
        write_geoms(model, nvolumes, range, node_offsets, elem_offsets, results);
        progress_advance(range.first + range.count);
    } else {
        results = for_each_subvolume(range, [&](int64_t m) {
            const size_t i = static_cast<size_t>(m);
            return write_geom(model, static_cast<int>(m + 1), nvolumes, subvolume_leaf(model, m),
                              model.m_elems_per_subvolume[i], model.m_nodes_per_subvolume[i], node_offsets[i],
                              elem_offsets[i]);
        });
    }
    const int64_t failed = first_failure(results);
    progress_update("geometry", 0, 0, range.first + failed, nvolumes);
    if (failed < range.count)
        return log_failure("write_geom error.\n");
    log_message(LOG_INFO, "|||| output (file_type=0) end.\n");

    return finish_geometry_output(model, 0, Fparam.out_num);
}

int write_step(const mesh_model& model, int step, int64_t step_number, subvolume_range range) {
    const int nvolumes = model.m_nvolumes;
    const model_array<int64_t> node_offsets = slice_offsets(model.m_nodes_per_subvolume);
    const auto descriptors = [&](int64_t m) {
        const size_t i = static_cast<size_t>(m);
        return write_kvsml_xmls(model, step, static_cast<int>(m + 1), nvolumes,
                                static_cast<uint64_t>(model.m_elems_per_subvolume[i]),
                                static_cast<uint64_t>(model.m_nodes_per_subvolume[i]));
    };
    // Per sub-volume: 0, or the writer that failed (1 descriptor, 2 values).
    // Fewer sub-volumes than threads leave threads idle in the loop over
    // them: their value files are written together, each by many threads.
    model_array<int> results;
    if (range.count > 0 && range.count < omp_get_max_threads() && !omp_in_parallel()) {
        results.assign(static_cast<size_t>(range.count), 0);
        for (int64_t i = 0; i < range.count; ++i)
            results[static_cast<size_t>(i)] = descriptors(range.first + i) != 0 ? 1 : 0;
        model_array<int> failed = results;
        write_kvsml_values(model, step, nvolumes, range, node_offsets, failed);
        for (size_t i = 0; i < results.size(); ++i)
            if (results[i] == 0 && failed[i] != 0)
                results[i] = 2;
        progress_advance(range.first + range.count);
    } else {
        results = for_each_subvolume(range, [&](int64_t m) {
            const size_t i = static_cast<size_t>(m);
            if (descriptors(m) != 0)
                return 1;
            if (write_kvsml_value(model, step, static_cast<int>(m + 1), nvolumes, model.m_nodes_per_subvolume[i],
                                  node_offsets[i]) != 0)
                return 2;
            return 0;
        });
    }

    // The log tells the sub-volumes in order, up to the first that failed,
    // in one write.
    const int64_t failed = first_failure(results);
    const int64_t logged = failed < range.count ? failed + 1 : range.count;
    std::string records;
    records.reserve(static_cast<size_t>(logged) * 160);
    for (int64_t m = range.first; m < range.first + logged; ++m) {
        const size_t i = static_cast<size_t>(m);
        append_record(records, " ||| volm_loop    : %d\n", static_cast<int>(m));
        append_record(records, " ||| subvolume_id : %d\n", subvolume_leaf(model, m));
        append_record(records, " |||  subvolume_elems : %d\n", model.m_elems_per_subvolume[i]);
        append_record(records, " |||  subvolume_nodes : %d\n", model.m_nodes_per_subvolume[i]);
        append_record(records, " |||  subvolume_conns : %d\n", model.m_conns_per_subvolume[i]);
    }
    log_records(LOG_INFO, records);
    progress_update("values", step_number, model.m_nsteps, range.first + failed, nvolumes);
    if (failed < range.count) {
        return log_failure(results[static_cast<size_t>(failed)] == 1 ? "write_kvsml_xmls error.\n"
                                                                       : "write_kvsml_value error.\n");
    }
    return 0;
}

}  // namespace

int finish_geometry_output(const mesh_model& model, int32_t output_mode, int64_t out_num) {
    // One process writes the index file.
    if (mpi_rank() != 0 || model.m_whole)
        return 0;

    log_message(LOG_INFO, "|||| output sdx file start.\n");
    if (write_sdx(model, model.min, model.max, output_mode, out_num) != 0)
        return log_failure("write_sdx error.\n");
    log_message(LOG_INFO, "|||| output sdx file end.\n");
    return 0;
}

int finish_index_file(const mesh_model& model) {
    if (mpi_rank() != 0)
        return 0;
    return write_sdx_value(model) == 0 ? 0 : log_failure("write_sdx_value error.\n");
}

const output_mode subvolume_files_output = {write_geometry, write_step, finish_index_file, plan_subvolume_files};
