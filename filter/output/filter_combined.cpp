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
// Every piece's offset follows from the counts, so sub-volumes are gathered
// side by side, as in file_type 0, and each is written at its place with
// pwrite; only the buffers of the sub-volumes in progress exist at a time.
// The same holds across processes: each writes its own range of
// sub-volumes into the shared files. A process that holds only its own
// sub-volumes' nodes and elements gathers by its own counts and places by
// the whole mesh's (the model's m_whole).
#include "filter/output/filter_combined.h"

#include <fcntl.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_parallel.h"
#include "filter/core/filter_param.h"
#include "filter/core/filter_progress.h"
#include "filter/output/filter_sdx.h"
#include "filter/output/filter_subvolume_files.h"
#include "filter/output/filter_subvolume_loop.h"
#include "filter/output/filter_output_plan.h"
#include "filter/output/filter_subvolume_output.h"
#include "filter/partition/filter_partition.h"

namespace {

constexpr size_t k_path_len = 512;
constexpr int64_t k_header_bytes = 8;
// Group files open at once: out_num may be as large as the number of
// sub-volumes, far beyond the descriptors a process may hold.
constexpr int64_t k_open_groups = 64;
// Bytes of the sub-volumes' values written with one write in file_type 2.
constexpr int64_t k_run_bytes = int64_t{1} << 19;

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

    // Creates path, or cuts or extends an old file there, to size bytes
    // (create), or opens it as it is. Never cut to nothing: the processes
    // that write a file share it, and whichever opens it last must not wipe
    // what the others wrote, so each sets the same size, which leaves every
    // written byte in place. 0, or 255 after "can not open <path>.\n" or
    // "can not write <path>.\n".
    int open(const char* path, bool create, int64_t size = 0) {
        std::snprintf(path_, sizeof path_, "%s", path);
        struct stat st;
        fd_ = create ? open_output_fd(path, 0, false, &st) : ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            log_message(LOG_ERROR, "can not open %s.\n", path);
            return 255;
        }
        // A device such as /dev/null has no size to set.
        if (create && S_ISREG(st.st_mode) && st.st_size != size && ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
            log_message(LOG_ERROR, "can not write %s.\n", path);
            return 255;
        }
        return 0;
    }

    // Writes n bytes at offset; safe from several threads at once. 0 or 255;
    // the caller reports a failure (report_unwritten), once for all the
    // sub-volumes written at once.
    int write_at(const void* data, size_t n, int64_t offset) const { return write_all_at(fd_, data, n, offset); }

    const char* path() const { return path_; }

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

// Where every sub-volume's pieces lie: the start of its node slice and, for
// the geometry, of its element slice and the connectivity entries written
// before it. One entry more than there are sub-volumes: the last holds the
// totals.
struct subvolume_places {
    model_array<int64_t> node;
    model_array<int64_t> elem;
    model_array<int64_t> conn;

    int64_t nodes(int64_t m) const { return node[static_cast<size_t>(m) + 1] - node[static_cast<size_t>(m)]; }
};

int place_subvolumes(const mesh_model& model, bool geometry, subvolume_places& at) {
    const int64_t nvolumes = model.m_nvolumes;
    const size_t size = static_cast<size_t>(std::max<int64_t>(nvolumes, 0));
    const size_t held = std::min({model.m_nodes_per_subvolume.size(), model.m_elems_per_subvolume.size(),
                                  model.m_conns_per_subvolume.size()});
    if (nvolumes < 0 || held < size) {
        log_message(LOG_ERROR, "the sub-volume counts hold %lld entries for %lld sub-volumes.\n",
                    static_cast<long long>(held), static_cast<long long>(nvolumes));
        return 255;
    }
    if (allocate(at.node, nvolumes + 1, "m_nodes_per_subvolume") != 0)
        return 255;
    for (size_t m = 0; m < size; ++m)
        at.node[m + 1] = at.node[m] + model.m_nodes_per_subvolume[m];
    if (!geometry)
        return 0;
    if (allocate(at.elem, nvolumes + 1, "m_elems_per_subvolume") != 0 ||
        allocate(at.conn, nvolumes + 1, "m_conns_per_subvolume") != 0)
        return 255;
    for (size_t m = 0; m < size; ++m) {
        at.elem[m + 1] = at.elem[m] + model.m_elems_per_subvolume[m];
        // A sub-volume without nodes writes nothing at all.
        at.conn[m + 1] = at.conn[m] + (model.m_nodes_per_subvolume[m] > 0 ? model.m_conns_per_subvolume[m] : 0);
    }
    return 0;
}

// Where the pieces lie in the files: the places of the gathers when the
// model is the whole mesh, else those of the whole mesh's counts, which
// must agree with the model's on the sub-volumes it holds.
struct file_places {
    subvolume_places own;
    const subvolume_places* pos = nullptr;
    const mesh_model* counts = nullptr;  // the model whose counts place the files
};

int place_files(const mesh_model& model, bool geometry, const subvolume_places& at, file_places& fp) {
    fp.pos = &at;
    fp.counts = &model;
    const mesh_model* whole = model.m_whole;
    if (!whole || whole == &model)
        return 0;
    if (whole->m_nvolumes != model.m_nvolumes) {
        log_message(LOG_ERROR, "the whole mesh has %lld sub-volumes, this process's model %lld.\n",
                    static_cast<long long>(whole->m_nvolumes), static_cast<long long>(model.m_nvolumes));
        return 255;
    }
    if (place_subvolumes(*whole, geometry, fp.own) != 0)
        return 255;
    fp.pos = &fp.own;
    fp.counts = whole;
    return 0;
}

// Result of writing one sub-volume: what failed, if anything.
constexpr int k_written = 0;
constexpr int k_gather_failed = 1;
constexpr int k_write_failed = 2;         // the first file written to
constexpr int k_second_write_failed = 3;  // the second one

// "can not write <path>.\n"; 1.
int report_unwritten(const out_file& file) {
    log_message(LOG_ERROR, "can not write %s.\n", file.path());
    return 1;
}

// One sub-volume's gathered arrays and where their bytes go: at most two
// pieces, each written at its offset of its file, or the sub-volume's
// result (failure) when that write fails.
struct piece {
    const out_file* file = nullptr;
    int64_t offset = 0;
    const char* data = nullptr;
    int64_t bytes = 0;
    int failure = k_write_failed;
};

struct gathered {
    model_array<float> floats;
    model_array<int32_t> ints;
    piece parts[2];
    int nparts = 0;

    template <typename T>
    void add(const out_file& file, int64_t offset, const model_array<T>& data, int failure) {
        parts[nparts++] = {&file, offset, reinterpret_cast<const char*>(data.data()),
                           static_cast<int64_t>(data.size() * sizeof(T)), failure};
    }
};

// Gathers sub-volume m's geometry: its connectivity and its coordinates,
// bound for the given offsets; a sub-volume without nodes gives nothing. The
// counts give the offsets, so the gathered arrays must match them.
int gather_geometry(const mesh_model& model, int64_t m, const subvolume_places& at, const out_file& connect_file,
                    int64_t connect_at, const out_file& coord_file, int64_t coord_at, gathered& g) {
    const size_t i = static_cast<size_t>(m);
    const int64_t nnodes = at.nodes(m);
    if (nnodes == 0)
        return k_written;
    if (gather_subvolume_geometry(model, subvolume_leaf(model, m), nnodes, at.elem[i + 1] - at.elem[i], at.node[i],
                                  at.elem[i], g.floats, g.ints) != 0)
        return k_gather_failed;
    const int64_t nconns = at.conn[i + 1] - at.conn[i];
    if (static_cast<int64_t>(g.ints.size()) != nconns) {
        log_message(LOG_ERROR, "sub-volume %lld: %lld connectivity entries gathered, %lld counted.\n",
                    static_cast<long long>(m + 1), static_cast<long long>(g.ints.size()),
                    static_cast<long long>(nconns));
        return k_gather_failed;
    }
    g.add(connect_file, connect_at, g.ints, k_write_failed);
    g.add(coord_file, coord_at, g.floats, k_second_write_failed);
    return k_written;
}

// Writes the pieces of one gathered sub-volume: its result.
int write_pieces(const gathered& g) {
    for (int k = 0; k < g.nparts; ++k) {
        const piece& p = g.parts[k];
        if (p.file->write_at(p.data, static_cast<size_t>(p.bytes), p.offset) != 0)
            return p.failure;
    }
    return k_written;
}

// The first sub-volume that failed (or the end) and what failed.
struct loop_outcome {
    int64_t failed;
    int result;
};

// Gathers (gather(m, g)) and writes the sub-volumes first .. end-1 that lie
// in range. With fewer of them than threads, one after another, each
// gathered by all threads and then written by a thread of its own while all
// gather the next: two sub-volumes' buffers at a time. Otherwise side by
// side, each thread gathering and writing its own sub-volume: collecting
// them into fewer, larger writes waits less on a shared file but holds more
// than file_type 0 does.
template <typename F>
loop_outcome write_subvolumes(subvolume_range range, int64_t first, int64_t end, F&& gather) {
    first = std::max(first, range.first);
    end = std::min(end, range.first + range.count);
    if (end <= first)
        return {end, k_written};
    const int64_t count = end - first;
    model_array<int> results;
    if (count < omp_get_max_threads() && !omp_in_parallel()) {
        results.assign(static_cast<size_t>(count), k_written);
        gathered held[2];
        std::thread writer;
        for (int64_t i = 0; i < count; ++i) {
            // The writer of i - 2, which held this buffer, has ended.
            gathered& g = held[i % 2];
            g = gathered();
            const int result = gather(first + i, g);
            if (writer.joinable())
                writer.join();
            results[static_cast<size_t>(i)] = result;
            if (result != k_written || (i > 0 && results[static_cast<size_t>(i) - 1] != k_written))
                break;
            try {
                writer = std::thread([&results, &g, i] { results[static_cast<size_t>(i)] = write_pieces(g); });
            } catch (const std::system_error&) {
                results[static_cast<size_t>(i)] = write_pieces(g);
            }
        }
        if (writer.joinable())
            writer.join();
        progress_advance(end);
    } else {
        results = for_each_subvolume({first, count}, [&](int64_t m) {
            gathered g;
            const int result = gather(m, g);
            return result == k_written ? write_pieces(g) : result;
        });
    }
    const int64_t i = first_failure(results);
    return {first + i, i < count ? results[static_cast<size_t>(i)] : k_written};
}

// file_type 2 -----------------------------------------------------------------

int write_single_geometry(const mesh_model& model, subvolume_range range) {
    log_message(LOG_INFO, "|||| output (file_type=2) start.\n");
    subvolume_places at;
    file_places fp;
    if (place_subvolumes(model, true, at) != 0 || place_files(model, true, at, fp) != 0)
        return 1;
    const subvolume_places& pos = *fp.pos;
    char coord_path[k_path_len];
    char connect_path[k_path_len];
    if (make_path(coord_path, sizeof coord_path, "%s/%s_coord.dat", Fparam.out_dir, model.m_out_prefix.c_str()) != 0 ||
        make_path(connect_path, sizeof connect_path, "%s/%s_connect.dat", Fparam.out_dir, model.m_out_prefix.c_str()) != 0)
        return 1;
    out_file coord_file;
    out_file connect_file;
    const size_t n = static_cast<size_t>(model.m_nvolumes);
    if (coord_file.open(coord_path, true, 12 * pos.node[n]) != 0 ||
        connect_file.open(connect_path, true, 4 * pos.conn[n]) != 0)
        return 1;

    const loop_outcome out =
        write_subvolumes(range, range.first, range.first + range.count, [&](int64_t m, gathered& g) {
            const size_t i = static_cast<size_t>(m);
            return gather_geometry(model, m, at, connect_file, 4 * pos.conn[i], coord_file, 12 * pos.node[i], g);
        });
    progress_update("geometry", 0, 0, out.failed, model.m_nvolumes);
    if (out.result == k_gather_failed)
        return log_failure("set_geom error.\n");
    if (out.result != k_written)
        return report_unwritten(out.result == k_write_failed ? connect_file : coord_file);
    if (coord_file.close() != 0 || connect_file.close() != 0)
        return 1;
    log_message(LOG_INFO, "|||| output (file_type=2) end.\n");
    return finish_geometry_output(model, 2, Fparam.out_num);
}

// The end of a step's value file: the first failure's message, or the close.
int finish_single_step(const mesh_model& model, int64_t step_number, loop_outcome out, out_file& file) {
    progress_update("values", step_number, model.m_nsteps, out.failed, model.m_nvolumes);
    if (out.result == k_gather_failed)
        return log_failure("set_value error.\n");
    if (out.result != k_written)
        return report_unwritten(file);
    return file.close() == 0 ? 0 : 1;
}

int write_single_step(const mesh_model& model, int step, int64_t step_number, subvolume_range range) {
    subvolume_places at;
    file_places fp;
    if (place_subvolumes(model, false, at) != 0 || place_files(model, false, at, fp) != 0)
        return 1;
    const subvolume_places& pos = *fp.pos;
    char path[k_path_len];
    if (make_path(path, sizeof path, "%s/%s_%05d_value.dat", Fparam.out_dir, model.m_out_prefix.c_str(), step) != 0)
        return 1;
    out_file file;
    if (file.open(path, true, 4 * int64_t{model.m_nkinds} * pos.node[static_cast<size_t>(model.m_nvolumes)]) != 0)
        return 1;

    const int64_t nkinds = model.m_nkinds;
    const int64_t first = range.first;
    const int64_t end = range.first + range.count;
    // Fewer sub-volumes than threads: each gathered by every thread (see
    // write_subvolumes).
    if (range.count < omp_get_max_threads() && !omp_in_parallel()) {
        const loop_outcome out = write_subvolumes(range, first, end, [&](int64_t m, gathered& held) {
            const int64_t nnodes = at.nodes(m);
            if (nnodes == 0)
                return k_written;
            const int64_t node_offset = at.node[static_cast<size_t>(m)];
            if (gather_subvolume_columns(model, Fparam.component, nnodes, node_offset, held.floats) != 0)
                return k_gather_failed;
            held.add(file, 4 * nkinds * pos.node[static_cast<size_t>(m)], held.floats, k_write_failed);
            return k_written;
        });
        return finish_single_step(model, step_number, out, file);
    }

    // The sub-volumes lie in the file as in the node lists, one after
    // another: runs of them are gathered into one buffer and written with
    // one write, so that the threads queue on the file far less often than
    // once per sub-volume.
    std::vector<int64_t> runs;
    for (int64_t m = first, bytes = 0; m < end; ++m) {
        if (bytes == 0)
            runs.push_back(m);
        bytes += 4 * nkinds * at.nodes(m);
        if (bytes >= k_run_bytes)
            bytes = 0;
    }
    runs.push_back(end);
    const int64_t nruns = static_cast<int64_t>(runs.size()) - 1;
    model_array<int> results(static_cast<size_t>(std::max<int64_t>(range.count, 0)), k_written);
#pragma omp parallel if (nruns > 1)
    {
        model_array<float> run;
        model_array<float> values;
#pragma omp for schedule(static)
        for (int64_t r = 0; r < nruns; ++r) {
            const int64_t s0 = runs[static_cast<size_t>(r)];
            const int64_t s1 = runs[static_cast<size_t>(r) + 1];
            const int64_t n0 = at.node[static_cast<size_t>(s0)];
            bool gathered = allocate(run, nkinds * (at.node[static_cast<size_t>(s1)] - n0), "m_subvolume_value") == 0;
            if (!gathered)
                results[static_cast<size_t>(s0 - first)] = k_gather_failed;
            for (int64_t m = s0; gathered && m < s1; ++m) {
                const int64_t nnodes = at.nodes(m);
                if (nnodes == 0)
                    continue;
                const int64_t node_offset = at.node[static_cast<size_t>(m)];
                if (gather_subvolume_columns(model, Fparam.component, nnodes, node_offset, values) != 0) {
                    results[static_cast<size_t>(m - first)] = k_gather_failed;
                    gathered = false;
                    break;
                }
                std::copy(values.begin(), values.end(), run.begin() + nkinds * (node_offset - n0));
            }
            if (gathered &&
                file.write_at(run.data(), run.size() * sizeof(float), 4 * nkinds * pos.node[static_cast<size_t>(s0)]) != 0)
                results[static_cast<size_t>(s0 - first)] = k_write_failed;
            // The first thread has the first share of the runs.
            if (omp_get_thread_num() == 0)
                progress_advance(first + std::min(range.count, (s1 - first) * omp_get_num_threads()));
        }
    }
    const int64_t failed = first_failure(results);
    return finish_single_step(model, step_number,
                              {first + failed, failed < range.count ? results[static_cast<size_t>(failed)] : k_written},
                              file);
}

// file_type 1 -----------------------------------------------------------------

// The groups whose files are open at once, g0 .. g1-1, and their sub-volumes.
struct group_batch {
    int64_t g0 = 0;
    int64_t g1 = 0;
    int64_t first = 0;  // first sub-volume of g0
    int64_t end = 0;    // after the last sub-volume of g1-1
    std::vector<out_file> files;

    // Group of sub-volume m, one of the batch's.
    int64_t group_of(const output_groups& groups, int64_t m) const {
        const auto begin = groups.first.begin() + g0;
        return std::upper_bound(begin, groups.first.begin() + g1, m) - groups.first.begin() - 1;
    }
    const out_file& file_of(int64_t g) const { return files[static_cast<size_t>(g - g0)]; }
};

// Bytes of a group's header and geometry, from the places of the geometry.
int64_t group_geometry_bytes(const output_groups& groups, const subvolume_places& at, int64_t g) {
    const size_t first = static_cast<size_t>(groups.first[static_cast<size_t>(g)]);
    const size_t end = static_cast<size_t>(groups.last[static_cast<size_t>(g)]) + 1;
    return k_header_bytes + 4 * (at.conn[end] - at.conn[first]) + 12 * (at.node[end] - at.node[first]);
}

// The groups that hold sub-volumes of range, ga .. gb-1; the groups without
// any come last and go with the last sub-volume. Every process computes the
// same from its own range, so each group's header has one writer: the
// process with the group's first sub-volume (or the last one).
struct group_span {
    int64_t ga = 0;
    int64_t gb = 0;
};

int64_t group_of_subvolume(const output_groups& groups, int64_t m) {
    return std::upper_bound(groups.first.begin(), groups.first.end(), m) - groups.first.begin() - 1;
}

group_span groups_of_range(const mesh_model& model, const output_groups& groups, subvolume_range range) {
    if (range.count <= 0)
        return {};
    const int64_t end = range.first + range.count;
    return {group_of_subvolume(groups, range.first),
            end >= model.m_nvolumes ? groups.count() : group_of_subvolume(groups, end - 1) + 1};
}

bool writes_header(const mesh_model& model, const output_groups& groups, subvolume_range range, int64_t g) {
    const int64_t m = std::min<int64_t>(groups.first[static_cast<size_t>(g)], model.m_nvolumes - 1);
    return m >= range.first && m < range.first + range.count;
}

// Opens the files of groups g0 .. g1-1: created at the size of their header
// and geometry (at) and given the header where this process writes it, or as
// they are (at null). 0, or 255 after the cause.
int open_groups(const mesh_model& model, const output_groups& groups, int64_t g0, int64_t g1,
                const subvolume_places* at, subvolume_range range, group_batch& batch) {
    batch.g0 = g0;
    batch.g1 = g1;
    batch.first = groups.first[static_cast<size_t>(g0)];
    batch.end = static_cast<int64_t>(groups.last[static_cast<size_t>(g1 - 1)]) + 1;
    batch.files.clear();
    batch.files.reserve(static_cast<size_t>(g1 - g0));
    for (int64_t g = g0; g < g1; ++g) {
        char path[k_path_len];
        if (make_path(path, sizeof path, "%s/%s_%07d_%07lld.dat", Fparam.out_dir, model.m_out_prefix.c_str(),
                      static_cast<int>(g + 1), static_cast<long long>(groups.count())) != 0)
            return 255;
        batch.files.emplace_back();
        if (batch.files.back().open(path, at != nullptr, at ? group_geometry_bytes(groups, *at, g) : 0) != 0)
            return 255;
        const int32_t header[2] = {groups.first[static_cast<size_t>(g)], groups.last[static_cast<size_t>(g)]};
        if (at && writes_header(model, groups, range, g) && batch.files.back().write_at(header, sizeof header, 0) != 0) {
            report_unwritten(batch.files.back());
            return 255;
        }
    }
    return 0;
}

int close_groups(group_batch& batch) {
    for (out_file& f : batch.files) {
        if (f.close() != 0)
            return 255;
    }
    return 0;
}

// Bytes of a group's geometry from its first sub-volume up to sub-volume m.
int64_t geometry_bytes(const mesh_model& model, int64_t first, int64_t m) {
    int64_t bytes = 0;
    for (int64_t v = first; v < m; ++v) {
        const size_t i = static_cast<size_t>(v);
        if (model.m_nodes_per_subvolume[i] > 0)
            bytes += 4 * int64_t{model.m_conns_per_subvolume[i]} + 12 * int64_t{model.m_nodes_per_subvolume[i]};
    }
    return bytes;
}

int write_group_geometry(const mesh_model& model, subvolume_range range) {
    output_groups groups;
    if (set_output_groups(model, groups) != 0)
        return 1;
    log_message(LOG_INFO, "|||| output (file_type=1) start.\n");
    subvolume_places at;
    file_places fp;
    if (place_subvolumes(model, true, at) != 0 || place_files(model, true, at, fp) != 0)
        return 1;
    const subvolume_places& pos = *fp.pos;

    const group_span span = groups_of_range(model, groups, range);
    loop_outcome out = {range.first + range.count, k_written};
    group_batch batch;
    for (int64_t g0 = span.ga; g0 < span.gb && out.result == k_written; g0 += k_open_groups) {
        if (open_groups(model, groups, g0, std::min(span.gb, g0 + k_open_groups), &pos, range, batch) != 0)
            return 1;
        // A sub-volume's geometry follows the header and the geometry of
        // the group's sub-volumes before it.
        out = write_subvolumes(range, batch.first, batch.end, [&](int64_t m, gathered& held) {
            const int64_t g = batch.group_of(groups, m);
            const size_t first = static_cast<size_t>(groups.first[static_cast<size_t>(g)]);
            const size_t i = static_cast<size_t>(m);
            const int64_t connect_at =
                k_header_bytes + 4 * (pos.conn[i] - pos.conn[first]) + 12 * (pos.node[i] - pos.node[first]);
            const int64_t coord_at = connect_at + 4 * (pos.conn[i + 1] - pos.conn[i]);
            return gather_geometry(model, m, at, batch.file_of(g), connect_at, batch.file_of(g), coord_at, held);
        });
        if (out.result == k_written && close_groups(batch) != 0)
            return 1;
    }
    const int64_t done = out.result == k_written ? range.first + range.count : out.failed;
    progress_update("geometry", 0, 0, done, model.m_nvolumes);
    if (out.result == k_gather_failed)
        return log_failure("set_geom error.\n");
    if (out.result != k_written)
        return report_unwritten(batch.file_of(batch.group_of(groups, out.failed)));
    log_message(LOG_INFO, "|||| output (file_type=1) end.\n");
    return finish_geometry_output(model, 1, groups.count());
}

int write_group_step(const mesh_model& model, int /*step*/, int64_t step_number, subvolume_range range) {
    subvolume_places at;
    file_places fp;
    value_columns columns;
    output_groups groups;
    if (place_subvolumes(model, false, at) != 0 || place_files(model, false, at, fp) != 0 ||
        select_value_columns(model, Fparam.component, columns) != 0 || set_output_groups(model, groups) != 0)
        return log_failure("write_value_per_vol error.\n");
    const subvolume_places& pos = *fp.pos;
    const group_span span = groups_of_range(model, groups, range);
    const int64_t per_node = 4 * static_cast<int64_t>(columns.count);
    loop_outcome out = {range.first + range.count, k_written};
    group_batch batch;
    model_array<int64_t> step_at;  // where this step's block of each group of the batch starts
    for (int64_t g0 = span.ga; g0 < span.gb && out.result == k_written; g0 += k_open_groups) {
        if (open_groups(model, groups, g0, std::min(span.gb, g0 + k_open_groups), nullptr, range, batch) != 0)
            return log_failure("write_value_per_vol error.\n");
        // The earlier steps' blocks lie between a group's geometry and this step's.
        step_at.assign(static_cast<size_t>(batch.g1 - batch.g0), 0);
        for (int64_t g = batch.g0; g < batch.g1; ++g) {
            const int64_t first = groups.first[static_cast<size_t>(g)];
            const int64_t end = static_cast<int64_t>(groups.last[static_cast<size_t>(g)]) + 1;
            const int64_t block =
                per_node * (pos.node[static_cast<size_t>(end)] - pos.node[static_cast<size_t>(first)]);
            step_at[static_cast<size_t>(g - batch.g0)] =
                k_header_bytes + geometry_bytes(*fp.counts, first, end) + (step_number - 1) * block;
        }
        out = write_subvolumes(range, batch.first, batch.end, [&](int64_t m, gathered& held) {
            const int64_t nnodes = at.nodes(m);
            if (nnodes == 0)
                return k_written;
            const int64_t g = batch.group_of(groups, m);
            const out_file& file = batch.file_of(g);
            const size_t i = static_cast<size_t>(m);
            const size_t first = static_cast<size_t>(groups.first[static_cast<size_t>(g)]);
            if (gather_subvolume_values(model, Fparam.component, nnodes, at.node[i], file.path(), held.floats) != 0)
                return k_gather_failed;
            held.add(file, step_at[static_cast<size_t>(g - batch.g0)] + per_node * (pos.node[i] - pos.node[first]),
                     held.floats, k_write_failed);
            return k_written;
        });
        if (out.result == k_written && close_groups(batch) != 0)
            return log_failure("write_value_per_vol error.\n");
    }
    const int64_t done = out.result == k_written ? range.first + range.count : out.failed;
    progress_update("values", step_number, model.m_nsteps, done, model.m_nvolumes);
    if (out.result == k_written)
        return 0;
    if (out.result != k_gather_failed)
        report_unwritten(batch.file_of(batch.group_of(groups, out.failed)));
    return log_failure("write_value_per_vol error.\n");
}

}  // namespace

int64_t output_group_count(const mesh_model& model) {
    return Fparam.out_num != 0 ? Fparam.out_num : model.m_nvolumes;
}

int set_output_groups(const mesh_model& model, output_groups& groups) {
    const int64_t ngroups = output_group_count(model);
    // Group numbers are 32-bit in the file names and the headers.
    if (ngroups < 1 || ngroups > std::numeric_limits<int32_t>::max() || model.m_nvolumes < 0) {
        log_message(LOG_ERROR, "can not allocate memory(m_vol_num).\n");
        return 255;
    }
    if (allocate(groups.first, ngroups, "m_vol_num") != 0 || allocate(groups.last, ngroups, "m_vol_num") != 0)
        return 255;
    // As many as dealt out round-robin (sub-volume v to group v % ngroups),
    // in contiguous ranges.
    const int64_t nvolumes = model.m_nvolumes;
    int64_t next = 0;
    for (int64_t g = 0; g < ngroups; ++g) {
        const size_t i = static_cast<size_t>(g);
        const int64_t count = nvolumes / ngroups + (g < nvolumes % ngroups);
        groups.first[i] = static_cast<int32_t>(next);
        groups.last[i] = static_cast<int32_t>(next + count - 1);
        next += count;
    }
    return 0;
}

const output_mode group_files_output = {write_group_geometry, write_group_step, finish_index_file, plan_group_files};
const output_mode single_files_output = {write_single_geometry, write_single_step, finish_index_file,
                                         plan_single_files};
