// Meshes that mix element types. A KVSML object holds cells of one type, so
// such a mesh is split first: it is read once, and for every step each
// element type that occurs gets an AVS UCD binary step file of its own with
// only its elements, their nodes under a compact numbering and the values of
// every component at those nodes. Each type's series is then converted as an
// ordinary binary series, one pass per type, under the prefix "TT-" (the
// two-digit type code) in front of out_prefix.
//
// Per-type step file out_dir/TT-<out_prefix><step><in_suffix>, bare records
// (it starts with the keyword, so the binary reader finds no marker 7):
//   "AVS UCD" (7 bytes) | 1.0 | title (70) | step | step_time
//   N | desc_type 1 | N records of local number i (1..N), x, y, z
//   E | element ids 1..E | materials | E bytes of the type code
//   connectivity: each element's corners as local numbers, in mesh order
//   node component count C: every component of the mesh, the element ones
//     too (their values are already averaged onto the nodes)
//   datatype 1 (only when C > 0: the reader reads it only then)
//   C headers: name, unit, veclen, null_flag and null_data of the
//     component's first column | N records of the K values of a node
//   element component count 0
// With temp_delete, the files of the steps after the first stop after
// step_time and go on with the node component count (no geometry). In a
// conversion with temp_delete the first step's files do so too: the files
// live only until their pass has read them, so each type's geometry goes to
// its pass in memory instead (filter_split_kept.h) and is neither written
// nor read back; so do the values of the first steps, as many as fit in the
// memory the split gives back before its steps (steps_to_keep), and those
// steps get no files at all.
// Without temp_delete every file is complete.
// A type's nodes are its distinct corners in ascending node order, so a node
// that two types share is written to both files, each time under that
// type's own local number.
#include "filter/unstructured/filter_split_types.h"

#include "filter/core/filter_file.h"
#include "filter/core/filter_interrupt.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_parallel.h"
#include "filter/core/filter_param.h"
#include "filter/core/filter_timing.h"
#include "filter/input/filter_step_range.h"
#include "filter/partition/filter_element_in_node.h"
#include "filter/unstructured/filter_connect_sort.h"
#include "filter/unstructured/filter_split_files.h"
#include "filter/unstructured/filter_split_kept.h"
#include "filter/unstructured/filter_split_nodes.h"
#include "filter/unstructured/filter_ucd_ascii.h"
#include "filter/unstructured/filter_ucd_binary.h"
#include "filter/core/filter_progress.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int k_codes = 16;
constexpr int64_t k_int32_max = std::numeric_limits<int32_t>::max();
// Bytes gathered before each write of a per-type file.
constexpr size_t k_write_buffer = size_t{8} << 20;
// Names listed in the message about per-type files left behind.
constexpr int k_listed_names = 12;

// What lives from the split to the end of the conversion: the state the
// driver makes for it, or the standalone split's own.
struct split_state : reader_state {
    char prefix[k_text_len] = {};      // out_prefix of the split, behind "TT-"
    int type = -1;                     // element type of the running pass
    bool written[k_codes] = {};        // types the split has opened files for
    bool wrote_any = false;
    int64_t last_step = 0;             // last step the split has opened files for
    // The per-type files are temporary: the geometry goes to the passes in
    // memory and every file carries values only.
    bool keep = false;
    kept_mesh kept;
    double seconds[5] = {};            // read, types, values setup, steps read, files
    phase_timer clock;
    // Steps the passes may take from memory; below 0, the bound from the
    // mesh's size.
    int64_t kept_steps = -1;
    // The mixed mesh's control file, when it has one.
    ucd_inp_file inp;
    // The mixed mesh's reader when it is not AVS UCD.
    std::unique_ptr<split_source> source;
};

// The kept-steps bound the conversion's split is made with (tests only,
// through split_kept_steps_scope, which puts it back).
int64_t g_kept_steps = -1;

int fail255(const char* message) {
    log_message(LOG_ERROR, "%s", message);
    return 255;
}

// The per-type step file of type t and step, in out_dir: "TT-", the split's
// out_prefix, the step in format, in_suffix. With name_only, the part after
// the folder.
int type_file_path(const split_state& sp, char* path, size_t size, int type, int64_t step, bool name_only = false) {
    char number[k_text_len];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The parameter reader admits only formats with one integer conversion.
    const int n = std::snprintf(number, sizeof number, Fparam.format, static_cast<int>(step));
#pragma GCC diagnostic pop
    if (n < 0 || static_cast<size_t>(n) >= sizeof number) {
        log_message(LOG_ERROR, "step number %d does not fit format %s.\n", static_cast<int>(step), Fparam.format);
        return 255;
    }
    if (name_only)
        return make_path(path, size, "%02d-%s%s%s", type, sp.prefix, number, Fparam.in_suffix);
    return make_path(path, size, "%s/%02d-%s%s%s", Fparam.out_dir, type, sp.prefix, number, Fparam.in_suffix);
}

// No per-type file may be a file the run reads: an in_prefix "07-case" and
// an out_prefix "case" in one folder name the same files, and the split
// would write over (and temp_delete remove) the steps before they are
// read. Every type's name of every step is looked at before anything is
// written; the inputs of the range are registered by then.
int check_type_files_free(const split_state& sp, const mesh_model& model) {
    char path[k_text_len];
    for (int64_t s = Fparam.start_step; s <= Fparam.end_step; ++s)
        for (int t = 0; t < k_codes; ++t) {
            if (model.m_types[t] == 0)
                continue;
            if (type_file_path(sp, path, sizeof path, t, s) != 0)
                return 255;
            struct stat st;
            const char* input = ::stat(path, &st) == 0 ? registered_input(st) : nullptr;
            if (input) {
                log_message(LOG_ERROR,
                            "%s, the split's per-type step file of element type %d and step %lld, is the input %s; "
                            "choose an out_dir or out_prefix that names no input.\n",
                            path, t, static_cast<long long>(s), input);
                return 255;
            }
        }
    return 0;
}

// Buffered output of one per-type file at a time. Records are gathered into
// the buffer in parallel and written a buffer at a time; arrays that already
// lie in memory as the file holds them go out in one write. Every write and
// the close are checked, so a full disk is an error that names the file.
class step_writer {
public:
    // The pages of the buffer are touched as files fill it: the files of a
    // small mesh, or a split whose steps carry values only, use little of it.
    int init(size_t least) {
        return allocate_untouched(buf_, static_cast<int64_t>(std::max(k_write_buffer, least)), "write buffer");
    }

    int open(const char* path) {
        path_ = path;
        used_ = 0;
        fp_.reset(open_output(path, "wb"));
        if (!fp_) {
            log_message(LOG_ERROR, "can not open %s.\n", path);
            return 255;
        }
        return 0;
    }

    int put(const void* p, size_t n) {
        if (buf_.size() - used_ < n && flush() != 0)
            return 255;
        if (n > buf_.size())
            return write_all(fp_.get(), p, n, path_);
        std::memcpy(buf_.data() + used_, p, n);
        used_ += n;
        return 0;
    }
    template <typename T>
    int value(T v) {
        return put(&v, sizeof v);
    }

    // count records of `size` bytes (at most the buffer); fill(out, first, n)
    // writes records first .. first + n - 1 at out.
    template <typename F>
    int records(int64_t count, size_t size, F&& fill) {
        for (int64_t done = 0; done < count;) {
            const int64_t room = static_cast<int64_t>((buf_.size() - used_) / size);
            if (room == 0) {
                if (flush() != 0)
                    return 255;
                continue;
            }
            const int64_t n = std::min(room, count - done);
            unsigned char* out = buf_.data() + used_;
            for_chunks(n, [&](int64_t, int64_t begin, int64_t end) {
                fill(out + static_cast<size_t>(begin) * size, done + begin, end - begin);
            });
            used_ += static_cast<size_t>(n) * size;
            done += n;
        }
        return 0;
    }

    int array(const void* p, size_t n) {
        if (n <= buf_.size() - used_)
            return put(p, n);
        if (flush() != 0)
            return 255;
        return write_all(fp_.get(), p, n, path_);
    }

    int close() {
        if (flush() != 0) {
            abandon();
            return 255;
        }
        return close_written(fp_, path_);
    }

    // After a failed write: the file is closed without another attempt.
    void abandon() {
        used_ = 0;
        fp_.reset();
    }

private:
    int flush() {
        const size_t n = used_;
        used_ = 0;
        return write_all(fp_.get(), buf_.data(), n, path_);
    }

    model_array<unsigned char> buf_;
    size_t used_ = 0;
    unique_file fp_;
    const char* path_ = "";
};

// Each type's elements and nodes, types in code order: the counts, where
// each type's slice starts, and the materials and corners (as the type's
// local numbers) of its elements in mesh order. The corners are the same in
// every step, so they are numbered once rather than once per file.
struct type_layout {
    int64_t elems[k_codes] = {};
    int64_t nodes[k_codes] = {};
    int64_t conns[k_codes] = {};
    int64_t node_start[k_codes] = {};
    // Every type's node list (mesh node numbers, 0-based), one after the
    // other from node_start.
    model_array<int32_t> node_list;
    model_array<int32_t> materials[k_codes];
    model_array<int32_t> corners[k_codes];
};

// Reads the mixed mesh and its component description, and what its reader
// found in it; a control file is open already.
int read_mixed_mesh(split_state& sp, mesh_model& model, geometry_facts& found) {
    found = geometry_facts();
    if (sp.source)
        return sp.source->read_mesh(model, found);
    if (Fparam.ucd_inp[0] == '\0')
        return read_ucdbin_geom(model, found, ucdbin_param_request(), ucdbin_param_step_path);
    if (seek_ucd_step(sp.inp, 1) != 0 || read_ucd_ascii_geom(sp.inp, model) != 0)
        return 255;
    found = sp.inp.facts;
    const int rc = read_ucd_ascii_data(sp.inp, model, -1);
    // The steps search their labels from the start again.
    rewind_ucd_inp_file(sp.inp);
    return rc;
}

int read_mixed_step(split_state& sp, mesh_model& model, int step) {
    if (sp.source)
        return sp.source->read_step(model, step);
    return Fparam.ucd_inp[0] == '\0' ? read_ucdbin_data(model, step, ucdbin_param_step_path)
                                     : read_ucd_ascii_step(sp.inp, model, step);
}

// Sorts the elements by type, keeping mesh order within a type: materials and
// corners (still node numbers) into the layout's slices. One scan counts the
// elements of each type in fixed chunks, a second copies each chunk's
// elements to the places the counts give it.
int sort_by_type(const mesh_model& model, type_layout& lay) {
    const int64_t n = model.m_nelements;
    if (static_cast<int64_t>(model.m_elemtypes.size()) < n || static_cast<int64_t>(model.m_materials.size()) < n) {
        log_message(LOG_ERROR, "the element arrays hold fewer entries than the %lld elements.\n",
                    static_cast<long long>(n));
        return 255;
    }
    const unsigned char* types = reinterpret_cast<const unsigned char*>(model.m_elemtypes.data());
    const int64_t nchunks = chunk_count(n);
    model_array<int64_t> at_elem, at_conn, chunk_conn, first_bad;
    if (allocate(at_elem, nchunks * k_codes, "type counts") != 0 ||
        allocate(at_conn, nchunks * k_codes, "type counts") != 0 ||
        allocate(chunk_conn, nchunks + 1, "type counts") != 0 || allocate(first_bad, nchunks, "type counts") != 0)
        return 255;
    for_chunks(n, [&](int64_t c, int64_t begin, int64_t end) {
        int64_t* ne = at_elem.data() + c * k_codes;
        int64_t* nc = at_conn.data() + c * k_codes;
        first_bad[c] = -1;
        for (int64_t e = begin; e < end; ++e) {
            const int t = types[e];
            if (t >= k_ntypes) {
                if (first_bad[c] < 0)
                    first_bad[c] = e;
                continue;
            }
            ++ne[t];
            nc[t] += nodes_per_element[t];
        }
    });
    int64_t bad = -1;
    for (int64_t c = 0; c < nchunks && bad < 0; ++c)
        bad = first_bad[c];
    if (bad >= 0) {
        log_message(LOG_ERROR, "element %lld has type code %d, which names no element type.\n",
                    static_cast<long long>(bad + 1), types[bad]);
        return 255;
    }
    // Each chunk's corners follow those of the chunks before it; within a
    // type, each chunk's share follows that of the chunks before it.
    for (int64_t c = 0; c < nchunks; ++c) {
        chunk_conn[c + 1] = chunk_conn[c];
        for (int t = 0; t < k_codes; ++t)
            chunk_conn[c + 1] += at_conn[c * k_codes + t];
    }
    const int64_t total = chunk_conn[nchunks];
    if (total > static_cast<int64_t>(model.m_connections.size())) {
        log_message(LOG_ERROR, "the connectivity holds %lld entries; the element types need %lld.\n",
                    static_cast<long long>(model.m_connections.size()), static_cast<long long>(total));
        return 255;
    }
    // Each type's arrays of its own, so that a pass can take them over.
    int32_t* mats[k_codes] = {};
    int32_t* cors[k_codes] = {};
    for (int t = 0; t < k_codes; ++t) {
        int64_t elem_at = 0, conn_at = 0;
        for (int64_t c = 0; c < nchunks; ++c) {
            std::swap(elem_at, at_elem[c * k_codes + t]);
            elem_at += at_elem[c * k_codes + t];
            std::swap(conn_at, at_conn[c * k_codes + t]);
            conn_at += at_conn[c * k_codes + t];
        }
        lay.elems[t] = elem_at;
        lay.conns[t] = conn_at;
        if (elem_at == 0)
            continue;
        if (allocate_populated(lay.materials[t], elem_at, "materials by type") != 0 ||
            allocate_populated(lay.corners[t], conn_at, "connections by type") != 0)
            return 255;
        mats[t] = lay.materials[t].data();
        cors[t] = lay.corners[t].data();
    }
    const int32_t* conn = model.m_connections.data();
    const int32_t* mat = model.m_materials.data();
    for_chunks(n, [&](int64_t c, int64_t begin, int64_t end) {
        int64_t pe[k_codes], pc[k_codes];
        std::copy_n(at_elem.data() + c * k_codes, k_codes, pe);
        std::copy_n(at_conn.data() + c * k_codes, k_codes, pc);
        int64_t q = chunk_conn[c];
        for (int64_t e = begin; e < end; ++e) {
            const int t = types[e];
            const int k = nodes_per_element[t];
            mats[t][pe[t]++] = mat[e];
            std::memcpy(cors[t] + pc[t], conn + q, sizeof(int32_t) * static_cast<size_t>(k));
            pc[t] += k;
            q += k;
        }
    });
    return 0;
}

// The type's distinct nodes, listed and counted, and its corners turned
// into the type's local numbers. A corner that names no node is refused.
int number_type(mesh_model& model, type_layout& lay, int t, type_nodes& nodes) {
    int64_t bad = -1;
    if (collect_type_nodes(lay.corners[t].data(), lay.conns[t], model.m_nnodes, nodes, bad) != 0)
        return 255;
    if (bad >= 0) {
        log_message(LOG_ERROR, "element type %d: corner %lld names node %d, which the type's node list lacks.\n", t,
                    static_cast<long long>(bad + 1), lay.corners[t][bad]);
        return 255;
    }
    lay.nodes[t] = nodes.count;
    number_type_corners(nodes, lay.corners[t].data(), lay.conns[t]);
    return 0;
}

// The elements sorted by type, and every type's node list (ascending, at
// node_start in the layout's node_list) with its corners numbered: the types
// are done one after the other, each in parallel.
int collect_types(mesh_model& model, type_layout& lay, bool mixed) {
    int64_t rank_elems = 0;
    for (int t = 0; t < k_codes; ++t)
        rank_elems += model.m_types[t];
    log_message(LOG_INFO, "|||  rank_elems = %d\n", static_cast<int>(rank_elems));
    log_message(LOG_INFO, "|||  Fparam.mult_element_type   = %d\n", mixed ? 1 : 0);
    log_message(LOG_INFO, "|||  prov_len_e = %d\n", static_cast<int>(rank_elems));
    if (sort_by_type(model, lay) != 0)
        return 255;
    type_nodes nodes[k_codes];
    int64_t node_offset = 0;
    for (int t = 0; t < k_codes; ++t) {
        if (lay.elems[t] != model.m_types[t]) {
            log_message(LOG_ERROR,
                        "element type %d: %lld elements in the mesh, %d counted by the reader, %d collected.\n", t,
                        static_cast<long long>(lay.elems[t]), model.m_types[t], static_cast<int>(lay.elems[t]));
            return 255;
        }
        if (lay.elems[t] > 0 && number_type(model, lay, t, nodes[t]) != 0)
            return 255;
        const int64_t nelems = lay.elems[t], nnodes = lay.nodes[t], nconns = lay.conns[t];
        log_message(LOG_INFO, "||<> elem_id      .: %5d\n", t);
        log_message(LOG_INFO, "||<> node_num     .: %5d\n", static_cast<int>(nnodes));
        log_message(LOG_INFO, "|||   elem_loop : %7d , subvolume_elems : %7d\n", t, static_cast<int>(nelems));
        if (nelems > k_int32_max || nnodes > k_int32_max || nconns > k_int32_max) {
            log_message(LOG_ERROR, "element type %d: %lld elements, %lld nodes and %lld connections exceed %lld.\n",
                        t, static_cast<long long>(nelems), static_cast<long long>(nnodes),
                        static_cast<long long>(nconns), static_cast<long long>(k_int32_max));
            return fail255("count_in_subvolume error.\n");
        }
        lay.node_start[t] = node_offset;
        node_offset += nnodes;
    }
    log_message(LOG_INFO, "|||  prov_len = %d\n", static_cast<int>(node_offset));
    if (allocate_populated(lay.node_list, node_offset, "type node lists") != 0)
        return 255;
    for (int t = 0; t < k_codes; ++t)
        if (lay.nodes[t] > 0)
            list_type_nodes(nodes[t], model.m_nnodes, lay.node_list.data() + lay.node_start[t]);
    return 0;
}

// The component description must cover the value columns the files carry.
int check_components(const mesh_model& model) {
    const int64_t nc = model.m_ncomponents;
    const int64_t nk = model.m_nkinds;
    int64_t columns = 0;
    if (nc >= 0 && static_cast<int64_t>(model.m_veclen.size()) >= nc)
        for (int64_t c = 0; c < nc; ++c)
            columns += model.m_veclen[c] > 0 ? model.m_veclen[c] : -1;
    if (nc < 0 || static_cast<int64_t>(model.m_veclen.size()) < nc ||
        static_cast<int64_t>(model.m_name.size()) < nc || static_cast<int64_t>(model.m_unit.size()) < nc ||
        static_cast<int64_t>(model.m_nullflag.size()) < nk || static_cast<int64_t>(model.m_nulldata.size()) < nk ||
        columns != nk) {
        log_message(LOG_ERROR, "the mesh's %d components do not describe its %d value columns.\n",
                    model.m_ncomponents, model.m_nkinds);
        return 255;
    }
    return 0;
}

// The element-in-node lists, then the value arrays of the steps: what the
// sorting, the numbering and the lists needed goes before the values come,
// so that the split's peak holds either, not both.
int prepare_values(mesh_model& model) {
    const int64_t nsteps = requested_steps();
    if (nsteps == 0)
        return 255;
    model.m_nsteps = static_cast<int32_t>(nsteps);
    const int64_t nranges = model.m_nkinds * nsteps;
    if (allocate(model.m_value_max, nranges, "m_value_max") != 0 ||
        allocate(model.m_value_min, nranges, "m_value_min") != 0 ||
        allocate(model.mt_nulldata, nranges, "mt_nulldata") != 0 ||
        allocate(model.mt_nullflag, nranges, "mt_nullflag") != 0)
        return 255;
    if (model.m_nelemcomponents > 0) {
        if (allocate(model.m_elem_in_node_count, model.m_nnodes, "m_elem_in_node_count") != 0 ||
            allocate(model.m_elem_in_node_start, model.m_nnodes, "m_elem_in_node_start") != 0)
            return 255;
        log_message(LOG_INFO, "|||  set_element_in_node start.\n");
        if (set_element_in_node(model) != 0)
            return fail255("set_element_in_node error.\n");
        log_message(LOG_INFO, "|||  set_element_in_node ended.\n");
    }
    // The steps read values only.
    release(model.m_connections);
    release(model.m_materials);
    if (allocate(model.m_values, model.m_nkinds * model.m_nnodes, "values") != 0)
        return 255;
    return check_components(model);
}

// Records 6 to 16 of a per-type file: the type's nodes and elements.
// Each write returns 0 or 255 after its message: the first failure ends the file.
bool write_geometry_records(const mesh_model& model, const type_layout& lay, step_writer& w, int t) {
    const int64_t nn = lay.nodes[t];
    const int64_t ne = lay.elems[t];
    const int32_t* nodes = lay.node_list.data() + lay.node_start[t];
    const float* coords = model.m_coords.data();
    const unsigned char code = static_cast<unsigned char>(t);
    return w.value(static_cast<int32_t>(nn)) || w.value(int32_t{1}) ||
           w.records(nn, 16, [&](unsigned char* out, int64_t first, int64_t count) {
               for (int64_t i = 0; i < count; ++i) {
                   const int32_t local = static_cast<int32_t>(first + i + 1);
                   std::memcpy(out + 16 * i, &local, 4);
                   std::memcpy(out + 16 * i + 4, coords + 3 * static_cast<int64_t>(nodes[first + i]), 12);
               }
           }) ||
           w.value(static_cast<int32_t>(ne)) ||
           w.records(ne, 4, [](unsigned char* out, int64_t first, int64_t count) {
               for (int64_t i = 0; i < count; ++i) {
                   const int32_t id = static_cast<int32_t>(first + i + 1);
                   std::memcpy(out + 4 * i, &id, 4);
               }
           }) ||
           w.array(lay.materials[t].data(), 4 * static_cast<size_t>(ne)) ||
           w.records(ne, 1, [code](unsigned char* out, int64_t, int64_t count) {
               std::memset(out, code, static_cast<size_t>(count));
           }) ||
           w.array(lay.corners[t].data(), 4 * static_cast<size_t>(lay.conns[t]));
}

// Records 17 to 21: the components and the values of the type's nodes.
bool write_value_records(const mesh_model& model, const type_layout& lay, step_writer& w, int t) {
    const int64_t nn = lay.nodes[t];
    const int64_t nk = model.m_nkinds;
    const int32_t* nodes = lay.node_list.data() + lay.node_start[t];
    const float* values = model.m_values.data();
    bool failed = w.value(model.m_ncomponents) != 0;
    if (!failed && model.m_ncomponents > 0) {
        failed = w.value(int32_t{1}) != 0;
        int64_t f = 0;  // first column of component c
        for (int32_t c = 0; c < model.m_ncomponents && !failed; ++c) {
            failed = w.put(model.m_name[c].data(), 16) || w.put(model.m_unit[c].data(), 16) ||
                     w.value(model.m_veclen[c]) || w.value(model.m_nullflag[f]) || w.value(model.m_nulldata[f]);
            f += model.m_veclen[c];
        }
        failed = failed || w.records(nn, 4 * static_cast<size_t>(nk), [&](unsigned char* out, int64_t first,
                                                                           int64_t count) {
            for (int64_t i = 0; i < count; ++i)
                std::memcpy(out + 4 * nk * i, values + nk * static_cast<int64_t>(nodes[first + i]),
                            4 * static_cast<size_t>(nk));
        });
    }
    return failed || w.value(int32_t{0});
}

// One per-type step file (layout at the top of the file), with its geometry.
// A type pass reads the geometry from the first step's file only and steps
// over it in the others, so when the files are deleted behind the passes,
// the later steps carry just the values, as a series' data-only step files
// do (write_value_step).
int write_ucdbin(split_state& sp, const mesh_model& model, const type_layout& lay, step_writer& w, int64_t step,
                 int t) {
    char path[k_text_len];
    if (type_file_path(sp, path, sizeof path, t, step) != 0)
        return 255;
    log_message(LOG_INFO, "|||| filename          : %s\n", path);
    sp.written[t] = true;
    sp.wrote_any = true;
    if (w.open(path) != 0)
        return 255;
    const bool geometry = !sp.keep && (step == Fparam.start_step || !Fparam.temp_delete);
    const bool failed = w.put("AVS UCD", 7) || w.value(1.0f) || w.put(model.m_title, 70) ||
                        w.value(static_cast<int32_t>(step)) || w.value(model.m_step_time) ||
                        (geometry && write_geometry_records(model, lay, w, t)) ||
                        write_value_records(model, lay, w, t);
    if (failed) {
        w.abandon();
        return 255;
    }
    return w.close();
}

// A step's files that carry no geometry, every type's at once: the records
// up to the values are the same in each.
int write_value_step(split_state& sp, const mesh_model& model, const type_layout& lay, int64_t step) {
    char paths[k_codes][k_text_len];
    value_file files[k_codes];
    int n = 0;
    for (int t = 0; t < k_codes; ++t) {
        if (model.m_types[t] == 0)
            continue;
        if (type_file_path(sp, paths[n], k_text_len, t, step) != 0)
            return 255;
        log_message(LOG_INFO, "|||| filename          : %s\n", paths[n]);
        sp.written[t] = true;
        sp.wrote_any = true;
        files[n] = {paths[n], lay.node_list.data() + lay.node_start[t], lay.nodes[t]};
        ++n;
    }
    std::string head;
    auto put = [&head](const void* p, size_t size) { head.append(static_cast<const char*>(p), size); };
    const int32_t step_no = static_cast<int32_t>(step), one = 1;
    const float version = 1.0f;
    put("AVS UCD", 7);
    put(&version, 4);
    put(model.m_title, 70);
    put(&step_no, 4);
    put(&model.m_step_time, 4);
    put(&model.m_ncomponents, 4);
    if (model.m_ncomponents > 0) {
        put(&one, 4);
        int64_t f = 0;  // first column of component c
        for (int32_t c = 0; c < model.m_ncomponents; ++c) {
            put(model.m_name[c].data(), 16);
            put(model.m_unit[c].data(), 16);
            put(&model.m_veclen[c], 4);
            put(&model.m_nullflag[f], 4);
            put(&model.m_nulldata[f], 4);
            f += model.m_veclen[c];
        }
    }
    return write_value_files(files, n, reinterpret_cast<const unsigned char*>(head.data()), head.size(),
                             model.m_values.data(), model.m_ncomponents > 0 ? model.m_nkinds : 0, 0);
}

// The first step's geometry of every type, for its pass: the coordinates of
// the type's nodes gathered, its materials and corners handed over.
int keep_geometry(split_state& sp, const mesh_model& model, type_layout& lay) {
    if (keep_description(model, sp.kept) != 0)
        return 255;
    const float* coords = model.m_coords.data();
    for (int t = 0; t < k_codes; ++t) {
        if (model.m_types[t] == 0)
            continue;
        kept_type& k = sp.kept.types[t];
        k.nodes = lay.nodes[t];
        k.elems = lay.elems[t];
        if (allocate_populated(k.coords, 3 * k.nodes, "coords") != 0)
            return 255;
        const int32_t* nodes = lay.node_list.data() + lay.node_start[t];
        float* out = k.coords.data();
        for_chunks(k.nodes, [&](int64_t, int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i)
                std::memcpy(out + 3 * i, coords + 3 * static_cast<int64_t>(nodes[i]), 12);
        });
        k.materials = std::move(lay.materials[t]);
        k.corners = std::move(lay.corners[t]);
    }
    return 0;
}

// How many steps' values the passes may take from memory. The split's peak
// comes before its steps, while the connectivity and materials are still
// there beside their copies sorted by type; the steps keep only what their
// release gave back, less the values array made after it, the coordinates
// kept for the passes and the room the reader takes for the step it reads
// (a step's values, and for element components the cells' arrays, a table
// of them and where they are stored), so that keeping steps does not raise
// the peak. A mesh whose kept geometry takes that room already keeps no
// step: its steps go through their files.
int64_t steps_to_keep(const split_state& sp, const mesh_model& model, const type_layout& lay) {
    if (sp.kept_steps >= 0)
        return sp.kept_steps;
    const int64_t per_step = 4 * model.m_nnodes * model.m_nkinds + static_cast<int64_t>(sizeof(kept_step));
    int64_t kept_coords = 0;
    for (int t = 0; t < k_codes; ++t)
        kept_coords += 12 * lay.nodes[t];
    const int64_t released = 4 * model.m_connectsize + 4 * model.m_nelements;
    const int64_t reader = per_step + 9 * model.m_nelements * std::max<int64_t>(0, model.m_nelemkinds);
    return std::max<int64_t>(0, released - kept_coords - per_step - reader) / per_step;
}

// The step's values, title and time for the passes, which gather each
// type's from them: the step's per-type files are neither written nor read.
int keep_step(split_state& sp, const mesh_model& model, type_layout& lay) {
    kept_mesh& kept = sp.kept;
    if (kept.steps.empty())
        std::copy(std::begin(lay.node_start), std::end(lay.node_start), kept.first_node);
    kept.steps.emplace_back();
    kept_step& k = kept.steps.back();
    std::memcpy(k.title, model.m_title, sizeof k.title);
    k.step_time = model.m_step_time;
    for (int t = 0; t < k_codes; ++t)
        k.passes_left += model.m_types[t] != 0 ? 1 : 0;
    const int64_t n = static_cast<int64_t>(model.m_values.size());
    if (allocate_populated(k.values, n, "kept values") != 0)
        return 255;
    const float* from = model.m_values.data();
    float* to = k.values.data();
    for_chunks(n, [&](int64_t, int64_t begin, int64_t end) {
        std::memcpy(to + begin, from + begin, 4 * static_cast<size_t>(end - begin));
    });
    return 0;
}

// Every step's values, and every type's file of the step.
int write_steps(split_state& sp, mesh_model& model, type_layout& lay) {
    step_writer w;
    if (w.init(4 * static_cast<size_t>(model.m_nkinds)) != 0)
        return 255;
    const int64_t kept_steps = sp.keep ? steps_to_keep(sp, model, lay) : 0;
    if (sp.keep)
        log_message(LOG_INFO, "|||  steps kept in memory: at most %lld, %lld bytes each\n",
                    static_cast<long long>(kept_steps), static_cast<long long>(4 * model.m_nnodes * model.m_nkinds));
    for (int64_t s = Fparam.start_step; s <= Fparam.end_step; ++s) {
        if (stop_if_interrupted() != 0)
            return 255;
        const int step = static_cast<int>(s);
        log_message(LOG_INFO, "<><> time_step %d start.\n", step);
        const double t0 = sp.clock.elapsed();
        if (read_mixed_step(sp, model, step) != 0)
            return fail255("read_ucdbin_data error.\n");
        const double t1 = sp.clock.elapsed();
        sp.seconds[3] += t1 - t0;
        sp.last_step = s;
        if (sp.keep && s == Fparam.start_step && keep_geometry(sp, model, lay) != 0)
            return 255;
        if (s - Fparam.start_step < kept_steps) {
            if (keep_step(sp, model, lay) != 0)
                return 255;
        } else if (sp.keep || (Fparam.temp_delete && s != Fparam.start_step)) {
            if (write_value_step(sp, model, lay, s) != 0)
                return fail255("write_ucdbin error.\n");
        } else {
            for (int t = 0; t < k_codes; ++t) {
                if (model.m_types[t] != 0 && write_ucdbin(sp, model, lay, w, s, t) != 0)
                    return fail255("write_ucdbin error.\n");
            }
        }
        sp.seconds[4] += sp.clock.elapsed() - t1;
        log_message(LOG_INFO, "<><> time_step %d ended.\n", step);
    }
    return 0;
}

int run_split(split_state& sp, mesh_model& model) {
    sp.clock = phase_timer();
    std::fill(std::begin(model.m_types), std::end(model.m_types), 0);
    if (!sp.source && Fparam.ucd_inp[0] != '\0') {
        if (read_ucd_inp_file(sp.inp, model) != 0)
            return fail255("read_ucd_inp_file error.\n");
    }
    log_message(LOG_INFO, "|||| read multi ucd binary data start.\n");
    geometry_facts found;
    if (read_mixed_mesh(sp, model, found) != 0)
        return fail255(sp.source ? "read_vtk_geom error.\n" : "read_ucd_ascii_geom error.\n");
    // The range against the input, before the steps' arrays and files.
    const int steps_rc = sp.source                   ? sp.source->check_steps()
                         : Fparam.ucd_inp[0] != '\0' ? check_ucd_inp_steps(sp.inp)
                                                     : check_ucdbin_steps(ucdbin_param_step_path);
    if (steps_rc != 0 ||
        check_type_files_free(sp, model) != 0)
        return 255;
    // No element gives no type and so no pass: nothing would be written and
    // the run would still end as converted.
    if (model.m_nelements == 0) {
        log_message(LOG_ERROR, "the mesh holds no elements, so there is no element type to convert it by.\n");
        return 255;
    }
    log_message(LOG_INFO, "|||| read multi ucd binary data end.\n");
    if (found.ids_to_search && connect_sort(model) != 0)
        return fail255("connect_sort error.\n");
    sp.seconds[0] = sp.clock.elapsed();
    type_layout lay;
    if (collect_types(model, lay, found.mixed_types) != 0)
        return 255;
    sp.seconds[1] = sp.clock.elapsed() - sp.seconds[0];
    if (prepare_values(model) != 0)
        return 255;
    sp.seconds[2] = sp.clock.elapsed() - sp.seconds[0] - sp.seconds[1];
    if (write_steps(sp, model, lay) != 0)
        return 255;
    if (!sp.kept.steps.empty())
        sp.kept.type_nodes = std::move(lay.node_list);
    const double* t = sp.seconds;
    log_message(LOG_INFO,
                "|||| seconds of the split: read %.3f, types %.3f, values setup %.3f, steps read %.3f, files %.3f\n",
                t[0], t[1], t[2], t[3], t[4]);
    return 0;
}

// Lists the per-type files the split has written that are still there.
void report_left_files(const split_state& sp) {
    std::string names;
    int64_t count = 0;
    char name[k_text_len];
    struct stat st;
    for (int64_t s = Fparam.start_step; s <= sp.last_step; ++s)
        for (int t = 0; t < k_codes; ++t) {
            if (!sp.written[t] || type_file_path(sp, name, sizeof name, t, s) != 0 || stat(name, &st) != 0 ||
                type_file_path(sp, name, sizeof name, t, s, true) != 0)
                continue;
            if (++count <= k_listed_names)
                names += std::string(count > 1 ? ", " : "") + name;
        }
    if (count > k_listed_names)
        names += ", ...";
    if (count > 0)
        log_message(LOG_ERROR, "%s holds %lld per-type step file(s) of the split: %s\n", Fparam.out_dir,
                    static_cast<long long>(count), names.c_str());
}

// Removes the per-type files the split has written that are still there.
void remove_left_files(const split_state& sp) {
    char name[k_text_len];
    struct stat st;
    int64_t count = 0;
    for (int64_t s = Fparam.start_step; s <= sp.last_step; ++s)
        for (int t = 0; t < k_codes; ++t) {
            if (sp.written[t] && type_file_path(sp, name, sizeof name, t, s) == 0 && stat(name, &st) == 0 &&
                remove_output(name) == 0)
                ++count;
        }
    if (count > 0)
        log_message(LOG_INFO, "removed %lld per-type step file(s) of the split from %s\n",
                    static_cast<long long>(count), Fparam.out_dir);
}

// The split; with keep, the geometry stays in memory for the passes.
int split_types(split_state& sp, mesh_model& model, bool keep) {
    std::fill(std::begin(sp.written), std::end(sp.written), false);
    sp.keep = keep;
    sp.kept = kept_mesh();
    sp.wrote_any = false;
    // The passes put "TT-" in front of out_prefix; the result must fit.
    if (std::strlen(Fparam.out_prefix) + 3 >= static_cast<size_t>(k_text_len)) {
        log_message(LOG_ERROR, "out_prefix %s leaves no room for the element type in front of it.\n",
                    Fparam.out_prefix);
        return 255;
    }
    std::memcpy(sp.prefix, Fparam.out_prefix, k_text_len);
    const int rc = run_split(sp, model);
    // The passes read only the per-type files.
    close_ucd_inp_file(sp.inp);
    free_model(model);
    reset_model(model);
    return rc;
}

int prepare(reader_state& state, mesh_model& model) {
    split_state& sp = static_cast<split_state&>(state);
    if (split_types(sp, model, Fparam.temp_delete != 0) != 0)
        return log_failure("split_element_types error.\n");
    return 0;
}

// The element-type selection: the next type with elements, whose per-type
// series the pass reads and whose output goes under the prefix "TT-" of its
// files.
bool select_pass(reader_state& state, mesh_model& model, int& pass, std::string& out_prefix) {
    split_state& sp = static_cast<split_state&>(state);
    while (pass < k_codes && model.m_types[pass] == 0) {
        progress_clear();
        std::printf(" m_types[%d]:%d\n", pass, 0);
        ++pass;
    }
    std::fflush(stdout);
    if (pass >= k_codes) {
        sp.type = -1;
        return false;
    }
    sp.type = pass;
    // The split made sure the prefix fits.
    char prefix[k_text_len];
    make_path(prefix, sizeof prefix, "%02d-%s", pass, sp.prefix);
    out_prefix = prefix;
    return true;
}

// The series of the running pass: its type's per-type files.
ucdbin_step_path pass_files(const split_state& sp) {
    return [&sp](char* path, size_t size, int step) { return type_file_path(sp, path, size, sp.type, step); };
}

// The files of the steps the split did not keep exist, as the binary
// reader checks a series before its pass.
int check_type_files(const split_state& sp) {
    return check_step_files_from(pass_files(sp),
                                 Fparam.start_step + static_cast<int64_t>(sp.kept.steps.size()));
}

// A type no pass carries (points, lines) is refused naming the mesh's own
// file, not the per-type file the split made of it, whether the pass reads
// from memory or from that file; then the binary reader's usual line.
int refuse_unconverted_type(const split_state& sp, const mesh_model& model) {
    char input[k_text_len];
    const std::string named = sp.source ? sp.source->mesh_file() : std::string();
    const int rc = !named.empty()             ? make_path(input, sizeof input, "%s", named.c_str())
                   : Fparam.ucd_inp[0] != '\0' ? input_path(input, sizeof input, Fparam.in_dir, "%s", Fparam.ucd_inp)
                                               : ucdbin_param_step_path(input, sizeof input,
                                                                        static_cast<int>(Fparam.start_step));
    if (rc == 0)
        log_message(LOG_ERROR,
                    "%s: the mesh holds %d element%s of type code %d; the codes converted are 2 to 7, 9 to 11 and "
                    "14.\n",
                    input, model.m_types[sp.type], model.m_types[sp.type] == 1 ? "" : "s", sp.type);
    log_message(LOG_ERROR, "Unkown element type : %d\n", sp.type);
    return log_failure("read_ucdbin_geom error.\n");
}

// From the split's memory (as the binary reader's entry logs and checks),
// or from the type's first step file.
int read_type_geometry(reader_state& state, mesh_model& model) {
    split_state& sp = static_cast<split_state&>(state);
    if (sp.type >= 0 && sp.type < k_codes && !ucdbin_accepts_type(sp.type))
        return refuse_unconverted_type(sp, model);
    if (!sp.keep || sp.type < 0)
        // One type per file, its nodes numbered by the split.
        return read_ucdbin_series(model, sp.facts, ucdbin_request(), pass_files(sp));
    log_message(LOG_INFO, "|||| Fparam.ucd_inp : %s, m_multi_element : %d\n", Fparam.ucd_inp,
                static_cast<int>(model.m_multi_element));
    log_message(LOG_INFO, "||   read ucd binary data start.\n");
    if (take_kept_type(model, sp.kept, sp.type) != 0)
        return log_failure("read_ucdbin_geom error.\n");
    if (check_type_files(sp) != 0)
        return 1;
    log_message(LOG_INFO, "||   read ucd binary data end.\n");
    return 0;
}

// A step the split kept: the type's nodes' values gathered from the mesh's,
// which go once the last pass has taken them.
int take_kept_step(split_state& sp, mesh_model& model, int step, int64_t s) {
    kept_mesh& kept = sp.kept;
    kept_step& k = kept.steps[s];
    const int t = sp.type;
    const int64_t n = model.m_nnodes;
    const int64_t nk = model.m_nkinds;
    const int64_t first = kept.first_node[t];
    const int64_t mesh_nodes = nk > 0 ? static_cast<int64_t>(k.values.size()) / nk : 0;
    if (k.passes_left <= 0 || first < 0 ||
        (nk > 0 && (first + n > static_cast<int64_t>(kept.type_nodes.size()) ||
                    static_cast<int64_t>(k.values.size()) != mesh_nodes * nk))) {
        log_message(LOG_ERROR, "element type %d: the split kept no values of step %d for its %lld nodes.\n", t,
                    step, static_cast<long long>(n));
        return 1;
    }
    log_message(LOG_INFO, "|||+ values            : step %d, element type %d, kept by the split\n", step, t);
    std::memcpy(model.m_title, k.title, sizeof model.m_title);
    model.m_step_time = k.step_time;
    const int32_t* nodes = kept.type_nodes.data() + first;
    const float* from = k.values.data();
    bool bad = false;
    const int rc = put_ucdbin_values(model, step, [&](float* to) {
        if (nk == 0)
            return;
        std::vector<char> bad_chunk(static_cast<size_t>(chunk_count(n)), 0);
        for_chunks(n, [&](int64_t c, int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                const int64_t node = nodes[i];
                if (node < 0 || node >= mesh_nodes) {
                    bad_chunk[static_cast<size_t>(c)] = 1;
                    continue;
                }
                std::memcpy(to + nk * i, from + nk * node, 4 * static_cast<size_t>(nk));
            }
        });
        bad = std::find(bad_chunk.begin(), bad_chunk.end(), 1) != bad_chunk.end();
    });
    if (rc != 0 || bad) {
        if (bad)
            log_message(LOG_ERROR, "element type %d: a node of step %d lies outside the mesh's %lld nodes.\n", t,
                        step, static_cast<long long>(mesh_nodes));
        return log_failure("read_ucdbin_data error.\n");
    }
    if (--k.passes_left == 0)
        k = kept_step();
    return 0;
}

// The step's file is not read again once its values are in: with
// temp_delete it goes at once. One that is already gone is no error.
int read_type_step(reader_state& state, mesh_model& model, int step) {
    split_state& sp = static_cast<split_state&>(state);
    const int64_t s = static_cast<int64_t>(step) - Fparam.start_step;
    if (sp.keep && sp.type >= 0 && s >= 0 && s < static_cast<int64_t>(sp.kept.steps.size()))
        return take_kept_step(sp, model, step, s);
    if (sp.keep) {
        if (read_ucdbin_values(model, step, pass_files(sp)) != 0)
            return log_failure("read_ucdbin_data error.\n");
    } else if (read_ucdbin_series_step(model, step, pass_files(sp)) != 0) {
        return 1;
    }
    char path[k_text_len];
    if (Fparam.temp_delete && sp.type >= 0 && type_file_path(sp, path, sizeof path, sp.type, step) == 0)
        remove_output(path);
    return 0;
}

// Whatever ended the conversion: the control file is closed and files the
// split wrote that temp_delete should have removed are named.
void finish(reader_state& state) {
    split_state& sp = static_cast<split_state&>(state);
    close_ucd_inp_file(sp.inp);
    if (!Fparam.temp_delete || !sp.wrote_any)
        return;
    // An interrupted run removes what it would have removed; after any other
    // failure the files are named, as they may show what went wrong.
    if (interrupt_signal() != 0)
        remove_left_files(sp);
    else
        report_left_files(sp);
}

std::unique_ptr<reader_state> make_state() {
    auto sp = std::make_unique<split_state>();
    sp->kept_steps = g_kept_steps;
    return sp;
}

// The steps the split's source holds.
int source_steps_held(reader_state& state, int64_t& n) {
    split_state& sp = static_cast<split_state&>(state);
    n = -1;
    return sp.source && sp.source->steps_held(n) != 0 ? 1 : 0;
}

}  // namespace

split_kept_steps_scope::split_kept_steps_scope(int64_t most) : saved_(g_kept_steps) {
    g_kept_steps = most;
}

split_kept_steps_scope::~split_kept_steps_scope() {
    g_kept_steps = saved_;
}

int split_element_types(mesh_model& model) {
    // A split of its own is a run of its own.
    forget_inputs();
    split_state sp;
    return split_types(sp, model, false);
}

std::unique_ptr<reader_state> make_split_state(std::unique_ptr<split_source> source) {
    auto sp = std::make_unique<split_state>();
    sp->kept_steps = g_kept_steps;
    sp->source = std::move(source);
    return sp;
}

input_reader split_input_with(std::unique_ptr<reader_state> (*make)()) {
    input_reader r = make_input_reader(read_type_geometry, read_type_step);
    r.steps_held = source_steps_held;
    r.make_state = make;
    r.finish = finish;
    r.prepare = prepare;
    r.select_pass = select_pass;
    return r;
}

const input_reader ucd_split_input = split_input_with(make_state);
