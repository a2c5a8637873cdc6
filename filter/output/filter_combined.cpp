// Combined output modes: many sub-volumes in few files. There are no
// descriptors; the index file holds every sub-volume's node and element
// counts, from which a reader finds each sub-volume's place. All items are
// 4-byte little-endian words without padding.
//
// file_type 1, group G of N = out_num (1-based, 7 digits):
//   <out_dir>/<prefix>_G_N.dat
//     int32 first, int32 last      the group's sub-volumes (0-based; last =
//                                  first - 1 for a group without any)
//     per sub-volume with nodes, ascending: its connectivity (int32, as in a
//     file_type 0 connect file), then its coordinates (float x, y, z per node)
//     per step, per sub-volume: its values as in a file_type 0 value file
// file_type 2:
//   <out_dir>/<prefix>_coord.dat    the coordinates of every sub-volume, ascending
//   <out_dir>/<prefix>_connect.dat  their connectivity, likewise
//   <out_dir>/<prefix>_T_value.dat  step T (5 digits): per sub-volume every
//                                   column, column after column; columns
//                                   outside a chosen component hold 0
//
// Every piece's offset follows from the counts, so each sub-volume is written
// at its place with pwrite and only the buffers of the sub-volume in progress
// exist at a time.
#include "filter/output/filter_combined.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_param.h"
#include "filter/core/filter_progress.h"
#include "filter/output/filter_sdx.h"
#include "filter/output/filter_subvolume_files.h"

namespace {

constexpr size_t k_path_len = 512;
constexpr int64_t k_header_bytes = 8;
// Group files open at once: out_num may be as large as the number of
// sub-volumes, far beyond the descriptors a process may hold.
constexpr int64_t k_open_groups = 64;

// A file written at given offsets; it closes itself.
class out_file {
public:
    out_file() = default;
    out_file(out_file&& other) noexcept : fd_(other.fd_) {
        std::snprintf(path_, sizeof path_, "%s", other.path_);
        other.fd_ = -1;
    }
    out_file(const out_file&) = delete;
    out_file& operator=(const out_file&) = delete;
    out_file& operator=(out_file&&) = delete;
    ~out_file() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Creates or replaces path (create), or opens it as it is. 0, or 255
    // after "can not open <path>.\n".
    int open(const char* path, bool create) {
        std::snprintf(path_, sizeof path_, "%s", path);
        fd_ = ::open(path, O_WRONLY | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0666);
        if (fd_ >= 0)
            return 0;
        log_message(LOG_ERROR, "can not open %s.\n", path);
        return 255;
    }

    // Writes n bytes at offset; safe from several threads at once. 0, or 255
    // after "can not write <path>.\n".
    int write_at(const void* data, size_t n, int64_t offset) const {
        const char* at = static_cast<const char*>(data);
        while (n > 0) {
            const ssize_t written = ::pwrite(fd_, at, n, static_cast<off_t>(offset));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                log_message(LOG_ERROR, "can not write %s.\n", path_);
                return 255;
            }
            at += written;
            n -= static_cast<size_t>(written);
            offset += written;
        }
        return 0;
    }

    // Some file systems report a failed write only when the file is closed.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        if (fd >= 0 && ::close(fd) != 0) {
            log_message(LOG_ERROR, "can not write %s.\n", path_);
            return 255;
        }
        return 0;
    }

private:
    int fd_ = -1;
    char path_[k_path_len] = {};
};

// Where every sub-volume's pieces lie: the start of its node and element
// slices, and the connectivity entries written before it. One entry more
// than there are sub-volumes: the last holds the totals.
struct subvolume_places {
    model_array<int64_t> node;
    model_array<int64_t> elem;
    model_array<int64_t> conn;
};

int place_subvolumes(const mesh_model& model, subvolume_places& at) {
    const int64_t nvolumes = model.m_nvolumes;
    const size_t size = static_cast<size_t>(std::max<int64_t>(nvolumes, 0));
    if (nvolumes < 0 || model.m_nodes_per_subvolume.size() < size || model.m_elems_per_subvolume.size() < size ||
        model.m_conns_per_subvolume.size() < size) {
        log_message(LOG_ERROR, "the sub-volume counts hold %lld entries for %lld sub-volumes.\n",
                    static_cast<long long>(std::min({model.m_nodes_per_subvolume.size(),
                                                     model.m_elems_per_subvolume.size(),
                                                     model.m_conns_per_subvolume.size()})),
                    static_cast<long long>(nvolumes));
        return 255;
    }
    if (allocate(at.node, nvolumes + 1, "m_nodes_per_subvolume") != 0 ||
        allocate(at.elem, nvolumes + 1, "m_elems_per_subvolume") != 0 ||
        allocate(at.conn, nvolumes + 1, "m_conns_per_subvolume") != 0)
        return 255;
    for (size_t m = 0; m < size; ++m) {
        const int32_t nnodes = model.m_nodes_per_subvolume[m];
        at.node[m + 1] = at.node[m] + nnodes;
        at.elem[m + 1] = at.elem[m] + model.m_elems_per_subvolume[m];
        // A sub-volume without nodes writes nothing at all.
        at.conn[m + 1] = at.conn[m] + (nnodes > 0 ? model.m_conns_per_subvolume[m] : 0);
    }
    return 0;
}

// Gathers sub-volume m's connectivity and coordinates, checked against the
// counts the offsets come from. 0, or 255 after the cause.
int gather_geometry(mesh_model& model, int64_t m, const subvolume_places& at, model_array<int32_t>& connect,
                    model_array<float>& coords) {
    const size_t i = static_cast<size_t>(m);
    const int64_t nnodes = at.node[i + 1] - at.node[i];
    const int64_t nelems = at.elem[i + 1] - at.elem[i];
    if (set_geom(model, subvolume_leaf(model, m), nnodes, nelems, at.node[i], at.elem[i]) != 0)
        return 255;
    connect.swap(model.m_subvolume_connect);
    coords.swap(model.m_subvolume_coord);
    release(model.m_subvolume_connect);
    release(model.m_subvolume_coord);
    const int64_t nconns = at.conn[i + 1] - at.conn[i];
    if (static_cast<int64_t>(connect.size()) != nconns || static_cast<int64_t>(coords.size()) != 3 * nnodes) {
        log_message(LOG_ERROR, "sub-volume %lld: %lld connectivity entries and %lld coordinates gathered, %lld and %lld counted.\n",
                    static_cast<long long>(m + 1), static_cast<long long>(connect.size()),
                    static_cast<long long>(coords.size()), static_cast<long long>(nconns),
                    static_cast<long long>(3 * nnodes));
        return 255;
    }
    return 0;
}

// Result of writing one sub-volume: what failed, if anything.
constexpr int k_written = 0;
constexpr int k_gather_failed = 1;
constexpr int k_write_failed = 2;

// Writes sub-volume m's connectivity and coordinates at the given offsets;
// a sub-volume without nodes writes nothing.
int write_subvolume_geometry(mesh_model& model, int64_t m, const subvolume_places& at, const out_file& connect_file,
                             int64_t connect_at, const out_file& coord_file, int64_t coord_at) {
    if (at.node[static_cast<size_t>(m) + 1] == at.node[static_cast<size_t>(m)])
        return k_written;
    model_array<int32_t> connect;
    model_array<float> coords;
    if (gather_geometry(model, m, at, connect, coords) != 0)
        return k_gather_failed;
    if (connect_file.write_at(connect.data(), connect.size() * sizeof(int32_t), connect_at) != 0 ||
        coord_file.write_at(coords.data(), coords.size() * sizeof(float), coord_at) != 0)
        return k_write_failed;
    return k_written;
}

// The end of both modes' geometry phase: the lists only the geometry needs
// go, and the index file gets its first part.
int finish_geometry(mesh_model& model) {
    release(model.m_subvolume_trans);
    release(model.m_subvolume_elems);
    log_message(LOG_INFO, "|||| output sdx file start.\n");
    if (write_sdx(model, model.min, model.max) != 0)
        return log_failure("write_sdx error.\n");
    log_message(LOG_INFO, "|||| output sdx file end.\n");
    return 0;
}

int finish(mesh_model& model) {
    return write_sdx_value(model) == 0 ? 0 : log_failure("write_sdx_value error.\n");
}

// Runs write(m) for the sub-volumes first .. end-1 that lie in range, in
// order; the index of the first that failed, or end.
template <typename F>
int64_t write_in_order(subvolume_range range, int64_t first, int64_t end, F&& write) {
    first = std::max(first, range.first);
    end = std::min(end, range.first + range.count);
    for (int64_t m = first; m < end; ++m) {
        if (write(m) != k_written)
            return m;
    }
    return std::max(first, end);
}

// file_type 2 -----------------------------------------------------------------

int write_single_geometry(mesh_model& model, subvolume_range range) {
    log_message(LOG_INFO, "|||| output (file_type=2) start.\n");
    subvolume_places at;
    if (place_subvolumes(model, at) != 0)
        return 1;
    char coord_path[k_path_len];
    char connect_path[k_path_len];
    if (make_path(coord_path, sizeof coord_path, "%s/%s_coord.dat", Fparam.out_dir, Fparam.out_prefix) != 0 ||
        make_path(connect_path, sizeof connect_path, "%s/%s_connect.dat", Fparam.out_dir, Fparam.out_prefix) != 0)
        return 1;
    out_file coord_file;
    out_file connect_file;
    if (coord_file.open(coord_path, true) != 0 || connect_file.open(connect_path, true) != 0)
        return 1;

    int result = k_written;
    const int64_t end = range.first + range.count;
    const int64_t failed = write_in_order(range, range.first, end, [&](int64_t m) {
        const size_t i = static_cast<size_t>(m);
        result = write_subvolume_geometry(model, m, at, connect_file, 4 * at.conn[i], coord_file, 12 * at.node[i]);
        return result;
    });
    progress_update("geometry", 0, 0, failed, model.m_nvolumes);
    if (failed < end)
        return result == k_gather_failed ? log_failure("set_geom error.\n") : 1;
    if (coord_file.close() != 0 || connect_file.close() != 0)
        return 1;
    log_message(LOG_INFO, "|||| output (file_type=2) end.\n");
    return finish_geometry(model);
}

int write_single_step(mesh_model& model, int step, int64_t step_number, subvolume_range range) {
    subvolume_places at;
    if (place_subvolumes(model, at) != 0)
        return 1;
    char path[k_path_len];
    if (make_path(path, sizeof path, "%s/%s_%05d_value.dat", Fparam.out_dir, Fparam.out_prefix, step) != 0)
        return 1;
    out_file file;
    if (file.open(path, true) != 0)
        return 1;

    const int64_t nkinds = model.m_nkinds;
    int result = k_written;
    const int64_t end = range.first + range.count;
    const int64_t failed = write_in_order(range, range.first, end, [&](int64_t m) {
        const size_t i = static_cast<size_t>(m);
        const int64_t nnodes = at.node[i + 1] - at.node[i];
        if (nnodes == 0)
            return k_written;
        result = k_gather_failed;
        if (set_value(model, nnodes, at.node[i]) != 0)
            return result;
        model_array<float> values;
        values.swap(model.m_subvolume_value);
        if (static_cast<int64_t>(values.size()) != nkinds * nnodes) {
            log_message(LOG_ERROR, "sub-volume %lld: %lld values gathered for %lld nodes of %lld columns.\n",
                        static_cast<long long>(m + 1), static_cast<long long>(values.size()),
                        static_cast<long long>(nnodes), static_cast<long long>(nkinds));
            return result;
        }
        result = file.write_at(values.data(), values.size() * sizeof(float), 4 * nkinds * at.node[i]) == 0
                     ? k_written
                     : k_write_failed;
        return result;
    });
    progress_update("values", step_number, model.m_nsteps, failed, model.m_nvolumes);
    if (failed < end)
        return result == k_gather_failed ? log_failure("set_value error.\n") : 1;
    return file.close() == 0 ? 0 : 1;
}

// file_type 1 -----------------------------------------------------------------

int group_path(char (&path)[k_path_len], int64_t group) {
    return make_path(path, sizeof path, "%s/%s_%07d_%07lld.dat", Fparam.out_dir, Fparam.out_prefix,
                     static_cast<int>(group + 1), static_cast<long long>(Fparam.out_num));
}

// Opens the files of groups g0 .. g1-1, created (header written) or as
// they are. 0, or 255 after the cause.
int open_groups(const mesh_model& model, int64_t g0, int64_t g1, bool create, std::vector<out_file>& files) {
    files.clear();
    files.reserve(static_cast<size_t>(g1 - g0));
    for (int64_t g = g0; g < g1; ++g) {
        char path[k_path_len];
        files.emplace_back();
        if (group_path(path, g) != 0 || files.back().open(path, create) != 0)
            return 255;
        const int32_t header[2] = {model.m_vol_first[static_cast<size_t>(g)], model.m_vol_last[static_cast<size_t>(g)]};
        if (create && files.back().write_at(header, sizeof header, 0) != 0)
            return 255;
    }
    return 0;
}

int close_groups(std::vector<out_file>& files) {
    for (out_file& f : files) {
        if (f.close() != 0)
            return 255;
    }
    return 0;
}

// Bytes of group g's file up to sub-volume m (one of the group's, or the one
// after its last): the header and the geometry of the sub-volumes before m.
int64_t group_geometry_bytes(const mesh_model& model, const subvolume_places& at, int64_t g, int64_t m) {
    const size_t first = static_cast<size_t>(model.m_vol_first[static_cast<size_t>(g)]);
    const size_t i = static_cast<size_t>(m);
    return k_header_bytes + 4 * (at.conn[i] - at.conn[first]) + 12 * (at.node[i] - at.node[first]);
}

int write_group_geometry(mesh_model& model, subvolume_range range) {
    log_message(LOG_INFO, "|||| output (file_type=1) start.\n");
    // Nothing between the octree and here reads the groups, so they are made
    // with the geometry.
    if (set_output_groups(model) != 0)
        return 1;
    subvolume_places at;
    if (place_subvolumes(model, at) != 0)
        return 1;

    const int64_t ngroups = Fparam.out_num;
    int result = k_written;
    int64_t failed = range.first + range.count;
    std::vector<out_file> files;
    for (int64_t g0 = 0; g0 < ngroups && result == k_written; g0 += k_open_groups) {
        const int64_t g1 = std::min(ngroups, g0 + k_open_groups);
        if (open_groups(model, g0, g1, true, files) != 0)
            return 1;
        for (int64_t g = g0; g < g1 && result == k_written; ++g) {
            const out_file& file = files[static_cast<size_t>(g - g0)];
            const int64_t first = model.m_vol_first[static_cast<size_t>(g)];
            const int64_t end = model.m_vol_last[static_cast<size_t>(g)] + 1;
            const int64_t stop = write_in_order(range, first, end, [&](int64_t m) {
                const int64_t base = group_geometry_bytes(model, at, g, m);
                const int64_t nconns = at.conn[static_cast<size_t>(m) + 1] - at.conn[static_cast<size_t>(m)];
                result = write_subvolume_geometry(model, m, at, file, base, file, base + 4 * nconns);
                return result;
            });
            if (result != k_written)
                failed = stop;
        }
        if (result == k_written && close_groups(files) != 0)
            return 1;
    }
    progress_update("geometry", 0, 0, failed, model.m_nvolumes);
    if (result != k_written)
        return result == k_gather_failed ? log_failure("set_geom error.\n") : 1;
    log_message(LOG_INFO, "|||| output (file_type=1) end.\n");
    return finish_geometry(model);
}

int write_group_step(mesh_model& model, int /*step*/, int64_t step_number, subvolume_range range) {
    subvolume_places at;
    value_columns columns;
    if (place_subvolumes(model, at) != 0 || select_value_columns(model, Fparam.component, columns) != 0)
        return log_failure("write_value_per_vol error.\n");
    const int64_t ngroups = static_cast<int64_t>(model.m_vol_first.size());
    const int64_t per_node = 4 * static_cast<int64_t>(columns.count);
    int64_t failed = range.first + range.count;
    for (int64_t g = 0; g < ngroups; ++g) {
        const size_t gi = static_cast<size_t>(g);
        const int64_t first = std::max<int64_t>(model.m_vol_first[gi], range.first);
        const int64_t end = std::min<int64_t>(model.m_vol_last[gi] + 1, range.first + range.count);
        if (first >= end)
            continue;
        char path[k_path_len];
        if (group_path(path, g) != 0)
            return log_failure("write_value_per_vol error.\n");
        unique_file fp(std::fopen(path, "r+b"));
        if (!fp) {
            log_message(LOG_ERROR, "can not open %s.\n", path);
            return log_failure("write_value_per_vol error.\n");
        }
        // The group's values of the earlier steps lie between its geometry and this step's.
        const int64_t group_first = model.m_vol_first[gi];
        const int64_t geometry = group_geometry_bytes(model, at, g, model.m_vol_last[gi] + 1);
        const int64_t block = per_node * (at.node[static_cast<size_t>(model.m_vol_last[gi] + 1)] -
                                          at.node[static_cast<size_t>(group_first)]);
        const int64_t start = geometry + (step_number - 1) * block +
                              per_node * (at.node[static_cast<size_t>(first)] - at.node[static_cast<size_t>(group_first)]);
        if (fseeko(fp.get(), static_cast<off_t>(start), SEEK_SET) != 0) {
            log_message(LOG_ERROR, "can not write %s.\n", path);
            return log_failure("write_value_per_vol error.\n");
        }
        for (int64_t m = first; m < end; ++m) {
            const size_t i = static_cast<size_t>(m);
            if (write_subvolume_values(model, fp.get(), Fparam.component, at.node[i + 1] - at.node[i], at.node[i],
                                       path) != 0) {
                failed = m;
                break;
            }
        }
        if (failed < range.first + range.count || close_written(fp, path) != 0) {
            progress_update("values", step_number, model.m_nsteps, failed, model.m_nvolumes);
            return log_failure("write_value_per_vol error.\n");
        }
    }
    progress_update("values", step_number, model.m_nsteps, failed, model.m_nvolumes);
    return 0;
}

}  // namespace

int set_output_groups(mesh_model& model) {
    if (Fparam.out_num == 0)
        Fparam.out_num = model.m_nvolumes;
    const int64_t ngroups = Fparam.out_num;
    // Group numbers are 32-bit in the file names and the headers.
    if (ngroups < 1 || ngroups > std::numeric_limits<int32_t>::max() || model.m_nvolumes < 0) {
        log_message(LOG_ERROR, "can not allocate memory(m_vol_num).\n");
        return 255;
    }
    if (allocate(model.m_vol_num, ngroups, "m_vol_num") != 0 ||
        allocate(model.m_vol_first, ngroups, "m_vol_num") != 0 ||
        allocate(model.m_vol_last, ngroups, "m_vol_num") != 0)
        return 255;
    // Dealt out round-robin: sub-volume v goes to group v % ngroups.
    const int64_t nvolumes = model.m_nvolumes;
    for (int64_t g = 0; g < ngroups; ++g)
        model.m_vol_num[static_cast<size_t>(g)] = static_cast<int32_t>(nvolumes / ngroups + (g < nvolumes % ngroups));
    int64_t next = 0;
    for (int64_t g = 0; g < ngroups; ++g) {
        const size_t i = static_cast<size_t>(g);
        model.m_vol_first[i] = static_cast<int32_t>(next);
        model.m_vol_last[i] = static_cast<int32_t>(next + model.m_vol_num[i] - 1);
        next += model.m_vol_num[i];
    }
    release(model.m_vol_num);
    return 0;
}

const output_mode group_files_output = {write_group_geometry, write_group_step, finish};
const output_mode single_files_output = {write_single_geometry, write_single_step, finish};
