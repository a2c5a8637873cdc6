// AVS UCD binary step files: the geometry of the first step, and the values of
// every step.
//
// One file per step, all numbers little-endian: integers int32, reals float32,
// texts fixed-length and NUL-padded. A file is written either as bare records
// or with every record framed by two 4-byte length markers (before and after);
// a framed file starts with the integer 7, the length of the keyword record.
//
//   keyword "AVS UCD" (7 bytes) | version (real) | title (70 bytes)
//   step_no (int) | step_time (real)
//   nnodes (int) | desc_type (int)
//     desc_type 1:  nnodes records of id (int), x, y, z (reals)
//     otherwise:    ids[nnodes] | x[nnodes] | y[nnodes] | z[nnodes]
//   nelements (int) | element ids[E] | materials[E] | types[E] (one byte each)
//   connectivity: the node ids of every element's corners, element after element
//   node section:    count C | datatype (only when C > 0) | C headers | values
//   element section: count C | datatype (only when C > 0) | C headers | values
//
// A data-only step file holds the first five records and the two sections.
// Component header, datatype 1 or 2: name (16), unit (16), veclen, null_flag,
// null_data (44 bytes); datatype 3 or 4: name, unit, veclen (36 bytes), the
// null flag is then 1 and the null value -1e8.
// Values of a section of E entities and K columns:
//   1: E records of K reals            2: K records of E reals
//   3: per component: M | M records of (entity, veclen reals)
//   4: per component: M | M entities | veclen records of M reals
// An entity is a 1-based node number in the node section and an element id in
// the element section; entities not listed hold the column's null value.
#include "filter/unstructured/filter_ucd_binary.h"

#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_parallel.h"
#include "filter/core/filter_param.h"
#include "filter/input/filter_id_index.h"
#include "filter/input/filter_record_reader.h"
#include "filter/input/filter_step_range.h"
#include "filter/unstructured/filter_ucd_binary_sections.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Bounds of an empty box, before any node.
constexpr float k_inf = std::numeric_limits<float>::infinity();

// Element types a single conversion pass can carry.
bool accepted_type(int code) {
    switch (code) {
        case 2: case 3: case 4: case 5: case 6: case 7: case 9: case 10: case 11: case 14:
            return true;
        default:
            return false;
    }
}

// Element e's type code is none a pass carries: the file and the element
// first, then the usual line.
void refuse_element_type(const char* path, const mesh_model& model, int64_t e) {
    const int code = static_cast<unsigned char>(model.m_elemtypes[e]);
    const int32_t id = static_cast<uint64_t>(e) < model.m_elemids.size() ? model.m_elemids[e] : 0;
    log_message(LOG_ERROR,
                "%s: element %lld (id %d) has type code %d; the codes converted are 2 to 7, 9 to 11 and 14.\n",
                path, static_cast<long long>(e + 1), id, code);
    log_message(LOG_ERROR, "Unkown element type : %d\n", code);
}

// A step file starts with the byte count 7 or with "AVS UCD" and a binary
// version number, never with text: a text file (an AVS UCD ASCII mesh, say)
// read as records would only fail somewhere inside as "too short", so it is
// named for what it is. fp is left at the start. 0, or 255 after the message.
int refuse_text_file(std::FILE* fp, const char* path, int64_t size) {
    unsigned char head[64];
    const size_t want = static_cast<size_t>(std::min<int64_t>(size, sizeof head));
    const size_t n = std::fread(head, 1, want, fp);
    if (fseeko(fp, 0, SEEK_SET) != 0) {
        log_message(LOG_ERROR, "%s: can not seek to the start.\n", path);
        return 255;
    }
    if (n != want || n == 0)
        return 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = head[i];
        if (!((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\r' || c == '\t'))
            return 0;
    }
    size_t line = 0;
    while (line < n && line < 40 && head[line] != '\n' && head[line] != '\r')
        ++line;
    log_message(LOG_ERROR,
                "%s: it starts with the text \"%.*s\", not with the records of an AVS UCD binary step file (an AVS "
                "UCD ASCII file is named by ucd_inp).\n",
                path, static_cast<int>(line), reinterpret_cast<const char*>(head));
    return 255;
}

}  // namespace

int ucdbin_param_step_path(char* path, size_t size, int step) {
    char number[k_text_len];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The parameter reader admits only formats with one integer conversion.
    int n = std::snprintf(number, sizeof(number), Fparam.format, step);
#pragma GCC diagnostic pop
    if (n < 0 || static_cast<size_t>(n) >= sizeof(number)) {
        log_message(LOG_ERROR, "step number %d does not fit format %s.\n", step, Fparam.format);
        return 255;
    }
    return input_path(path, size, Fparam.in_dir, "%s%s%s", Fparam.in_prefix, number, Fparam.in_suffix);
}

namespace {

// Records 1 to 5: keyword, version, title, step number, step time.
int read_step_head(record_reader& rd, mesh_model& model, bool geometry) {
    char keyword[7];
    float version = 0.0f;
    int32_t step_no = 0;
    if (rd.record(keyword, 7, "record keyword") != 0 || rd.value(version, "record version") != 0 ||
        rd.record(model.m_title, 70, "record title") != 0 || rd.value(step_no, "record step_no") != 0 ||
        rd.value(model.m_step_time, "record step_time") != 0)
        return 255;
    text_copy kw(keyword, 7);
    if (geometry) {
        log_message(LOG_INFO, "|||| keyword           : %s\n", kw.s);
        log_message(LOG_INFO, "|||| version           : %10.3f\n", static_cast<double>(version));
        log_message(LOG_INFO, "|||| step_no           : %10d\n", step_no);
        log_message(LOG_INFO, "|||| step_time         : %10.3f\n", static_cast<double>(model.m_step_time));
    } else {
        log_message(LOG_INFO, "|||+ keyword           : %s\n", kw.s);
        log_message(LOG_INFO, "|||+ version           : %10.3f\n", static_cast<double>(version));
        log_message(LOG_INFO, "|||+ step_no           : %10d\n", step_no);
        log_message(LOG_INFO, "|||+ step_time         : %10.3f\n", static_cast<double>(model.m_step_time));
    }
    return 0;
}

// Fails unless the node records of desctype fit in the rest of the file.
int need_nodes(const record_reader& rd, int64_t n, int32_t desctype) {
    return desctype == 1 ? rd.need(n, 16, "node records") : rd.need(4, 4 * n, "node arrays");
}

// What one look at freshly read nodes finds: the first node whose id is not
// its number, the first with a coordinate that is not a finite number (-1:
// none), and the box of the finite coordinates.
struct alignas(64) node_scan {
    int64_t out_of_place = -1;
    int64_t bad = -1;
    float lo[3] = {k_inf, k_inf, k_inf};
    float hi[3] = {-k_inf, -k_inf, -k_inf};

    // Nodes first .. first + count - 1, after those the scan has seen.
    void look(const int32_t* ids, const float* coords, int64_t first, int64_t count) {
        for (int64_t r = first; r < first + count; ++r) {
            if (out_of_place < 0 && ids[r] != r + 1)
                out_of_place = r;
            for (int a = 0; a < 3; ++a) {
                const float v = coords[3 * r + a];
                if (!std::isfinite(v)) {
                    if (bad < 0)
                        bad = r;
                    continue;
                }
                if (v < lo[a])
                    lo[a] = v;
                if (v > hi[a])
                    hi[a] = v;
            }
        }
    }

    // The scan of later nodes joined on: the first finds and first bounds
    // met stay, as one pass in node order would keep them.
    void join(const node_scan& later) {
        if (out_of_place < 0)
            out_of_place = later.out_of_place;
        if (bad < 0)
            bad = later.bad;
        for (int a = 0; a < 3; ++a) {
            if (later.lo[a] < lo[a])
                lo[a] = later.lo[a];
            if (later.hi[a] > hi[a])
                hi[a] = later.hi[a];
        }
    }
};

// Node ids and coordinates in the layout of desctype; m_ids and m_coords hold
// m_nnodes entries. Node records are looked at by the threads that read
// them, each over runs of records in file order, while they are fresh;
// arrays, read an axis at a time, in one pass after them.
int read_nodes(record_reader& rd, mesh_model& model, int32_t desctype, node_scan& scan) {
    const int64_t n = model.m_nnodes;
    int32_t* ids = model.m_ids.data();
    float* coords = model.m_coords.data();
    scan = node_scan();
    std::vector<node_scan> parts;
    if (desctype == 1) {
        if (!try_alloc([&] { parts.resize(static_cast<size_t>(std::max(1, omp_get_max_threads()))); })) {
            log_message(LOG_ERROR, "can not allocate memory(%s).\n", "coords");
            return 255;
        }
        const int rc =
            rd.records_parallel(n, 16, "node records", "coords",
                                [&](const unsigned char* rec, int64_t stride, int64_t first, int64_t count) {
                                    for (int64_t i = 0; i < count; ++i) {
                                        const unsigned char* p = rec + i * stride;
                                        std::memcpy(ids + first + i, p, 4);
                                        std::memcpy(coords + 3 * (first + i), p + 4, 12);
                                    }
                                    parts[static_cast<size_t>(omp_get_thread_num())].look(ids, coords, first, count);
                                });
        if (rc != 0)
            return rc;
    } else {
        if (rd.need(4, 4 * n, "node arrays") != 0 || rd.array_into_parallel(ids, n, "node ids") != 0)
            return 255;
        static const char* const axis_name[3] = {"x coordinates", "y coordinates", "z coordinates"};
        for (int axis = 0; axis < 3; ++axis) {
            int rc = rd.array_parallel<float>(n, axis_name[axis], "coords",
                                              [&](const float* v, int64_t first, int64_t count) {
                                                  for (int64_t i = 0; i < count; ++i)
                                                      coords[3 * (first + i) + axis] = v[i];
                                              });
            if (rc != 0)
                return rc;
        }
        if (!try_alloc([&] { parts.resize(static_cast<size_t>(chunk_count(n))); })) {
            log_message(LOG_ERROR, "can not allocate memory(%s).\n", "coords");
            return 255;
        }
        for_chunks(n, [&](int64_t k, int64_t begin, int64_t end) {
            parts[static_cast<size_t>(k)].look(ids, coords, begin, end - begin);
        });
    }
    for (const node_scan& p : parts)
        scan.join(p);
    return 0;
}

// Bounding box over all nodes, as the scan took it. A coordinate that is not
// a finite number has no place in the octree, so it is refused here.
int set_bounding_box(mesh_model& model, const char* path, const node_scan& scan) {
    if (scan.bad >= 0) {
        log_message(LOG_ERROR, "%s: node %lld (id %d) has a coordinate that is not a finite number.\n", path,
                    static_cast<long long>(scan.bad + 1), model.m_ids[scan.bad]);
        return 255;
    }
    // An axis without a finite value has no extent.
    for (int a = 0; a < 3; ++a) {
        model.min[a] = scan.lo[a] <= scan.hi[a] ? scan.lo[a] : 0.0f;
        model.max[a] = scan.lo[a] <= scan.hi[a] ? scan.hi[a] : 0.0f;
    }
    return 0;
}

// 0-based element that holds connectivity entry i.
int64_t element_of_entry(const mesh_model& model, int64_t i) {
    if (!model.m_elemtypes.empty()) {
        int64_t offset = 0;
        for (int64_t e = 0; e < model.m_nelements; ++e) {
            offset += nodes_per_element[model.m_elemtypes[e]];
            if (i < offset)
                return e;
        }
    }
    return model.m_elemcoms > 0 ? i / model.m_elemcoms : 0;
}

// Turns connectivity entries from node ids into node numbers (when the ids are
// not 1..n in order), piece by piece as they are read, and checks that every
// entry names a node.
class conn_translator {
public:
    int prepare(const mesh_model& model, bool search) {
        search_ = search;
        nnodes_ = model.m_nnodes;
        if (!try_alloc([&] { first_bad_.assign(static_cast<size_t>(std::max(1, omp_get_max_threads())), -1); })) {
            log_message(LOG_ERROR, "can not allocate memory(%s).\n", "id table");
            return 255;
        }
        // For a repeated id the last node wins.
        return search ? index_.build(model.m_ids.data(), model.m_nnodes, id_index::repeated::last_wins, "id table")
                      : 0;
    }

    // Entries first .. first + count - 1, at conn, on the thread that read
    // them; each thread keeps the first bad entry it met.
    void translate(int32_t* conn, int64_t first, int64_t count) {
        int64_t& bad = first_bad_[static_cast<size_t>(omp_get_thread_num())];
        for (int64_t i = 0; i < count; ++i) {
            int32_t number = conn[i] >= 1 && conn[i] <= nnodes_ ? conn[i] : 0;
            if (search_)
                number = index_.find(conn[i]);
            if (number == 0) {
                if (bad < 0 || first + i < bad)
                    bad = first + i;
            } else if (search_) {
                conn[i] = number;
            }
        }
    }

    int64_t first_bad() const {
        int64_t first = -1;
        for (int64_t b : first_bad_)
            if (b >= 0 && (first < 0 || b < first))
                first = b;
        return first;
    }

private:
    bool search_ = false;
    int64_t nnodes_ = 0;
    id_index index_;
    std::vector<int64_t> first_bad_;
};

// The arrays a step needs from the driver and the geometry read.
int check_step_arrays(mesh_model& model, int step, int64_t s) {
    const int64_t nk = model.m_nkinds;
    const char* missing = nullptr;
    if (static_cast<int64_t>(model.m_veclen.size()) != model.m_ncomponents ||
        static_cast<int64_t>(model.m_nullflag.size()) != nk || static_cast<int64_t>(model.m_nulldata.size()) != nk ||
        static_cast<int64_t>(model.m_name.size()) != model.m_ncomponents ||
        static_cast<int64_t>(model.m_unit.size()) != model.m_ncomponents)
        missing = "the component description";
    else if (static_cast<int64_t>(model.m_coords.size()) != 3 * model.m_nnodes ||
             static_cast<int64_t>(model.m_ids.size()) != model.m_nnodes)
        missing = "the node arrays";
    else if (s < 0 || static_cast<int64_t>(model.m_value_min.size()) < (s + 1) * nk ||
             static_cast<int64_t>(model.m_value_max.size()) < (s + 1) * nk ||
             static_cast<int64_t>(model.mt_nullflag.size()) < (s + 1) * nk ||
             static_cast<int64_t>(model.mt_nulldata.size()) < (s + 1) * nk)
        missing = "the value range arrays";
    else if (model.m_nelemcomponents > 0 &&
             (static_cast<int64_t>(model.m_elem_in_node_count.size()) != model.m_nnodes ||
              static_cast<int64_t>(model.m_elem_in_node_start.size()) != model.m_nnodes ||
              static_cast<int64_t>(model.m_elemids.size()) != model.m_nelements))
        missing = "the element-in-node lists";
    if (!missing && model.m_nelemcomponents > 0 && model.m_nnodes > 0) {
        const int64_t last = model.m_nnodes - 1;
        if (static_cast<int64_t>(model.m_elem_in_node_start[last]) + model.m_elem_in_node_count[last] >
            static_cast<int64_t>(model.m_elem_in_node.size()))
            missing = "the element-in-node lists";
    }
    if (missing) {
        log_message(LOG_ERROR, "read_ucdbin_data: %s are not prepared for step %d.\n", missing, step);
        return 255;
    }
    if (static_cast<int64_t>(model.m_values.size()) != model.m_nnodes * nk)
        return allocate(model.m_values, model.m_nnodes * nk, "values");
    return 0;
}

int check_blocksize(const char* path) {
    if (Fparam.blocksize < 1) {
        log_message(LOG_ERROR, "%s: blocksize %lld is not at least 1.\n", path,
                    static_cast<long long>(Fparam.blocksize));
        return 255;
    }
    return 0;
}

// The element types of the mesh: counts per code, the first unknown code, and
// whether more than one type occurs.
struct type_counts {
    int64_t count[16] = {};
    int64_t first_bad = -1;
};

int scan_element_types(mesh_model& model, const char* path, bool mixed_allowed, geometry_facts& facts) {
    const int64_t n = model.m_nelements;
    const unsigned char* types = reinterpret_cast<const unsigned char*>(model.m_elemtypes.data());
    model_array<type_counts> part(chunk_count(n));
    for_chunks(n, [&](int64_t c, int64_t begin, int64_t end) {
        type_counts& p = part[c];
        for (int64_t e = begin; e < end; ++e) {
            if (!accepted_type(types[e])) {
                if (p.first_bad < 0)
                    p.first_bad = e;
                continue;
            }
            ++p.count[types[e]];
        }
    });
    type_counts all;
    for (const type_counts& p : part) {
        if (p.first_bad >= 0 && all.first_bad < 0)
            all.first_bad = p.first_bad;
        for (int t = 0; t < 16; ++t)
            all.count[t] += p.count[t];
    }
    if (all.first_bad >= 0) {
        refuse_element_type(path, model, all.first_bad);
        return 255;
    }
    int ntypes = 0;
    model.m_connectsize = 0;
    for (int t = 0; t < 16; ++t) {
        if (all.count[t] == 0)
            continue;
        ++ntypes;
        model.m_types[t] += static_cast<int32_t>(all.count[t]);
        model.m_connectsize += all.count[t] * nodes_per_element[t];
    }
    facts.mixed_types = ntypes > 1;
    log_element_counts(model);
    if (ntypes > 1 && !mixed_allowed) {
        log_message(LOG_ERROR,
                    "%s: the mesh mixes element types, but the parameter file does not set multi_element_type; "
                    "add the line multi_element_type = 1.\n",
                    path);
        return 255;
    }
    return 0;
}

// Records nnodes to the node coordinates of the first step, and the box.
// search: the ids are searched, as asked or as the nodes' ids need.
int read_geometry_nodes(record_reader& rd, mesh_model& model, const char* path, bool& search) {
    node_scan scan;
    int32_t nnodes = 0;
    if (rd.value(nnodes, "record nnodes") != 0 || rd.value(model.m_desctype, "record desc_type") != 0)
        return 255;
    log_message(LOG_INFO, "|||| m_nnodes          : %10d\n", nnodes);
    log_message(LOG_INFO, "|||| m_desctype        : %10d\n", model.m_desctype);
    if (nnodes < 1) {
        log_message(LOG_ERROR, "%s: record nnodes holds %d; a mesh needs at least one node.\n", path, nnodes);
        return 255;
    }
    if (need_nodes(rd, nnodes, model.m_desctype) != 0)
        return 255;
    model.m_nnodes = nnodes;
    if (allocate(model.m_coords, 3 * model.m_nnodes, "coords") != 0 ||
        allocate(model.m_ids, model.m_nnodes, "ids") != 0 || read_nodes(rd, model, model.m_desctype, scan) != 0)
        return 255;
    int64_t r = scan.out_of_place;
    if (r >= 0) {
        search = true;
        log_message(LOG_INFO, "     mids[%10d]        : %d\n", static_cast<int>(r), model.m_ids[r]);
        log_message(LOG_INFO, "     Fparam.nodesearch : %d\n", 1);
    }
    if (set_bounding_box(model, path, scan) != 0)
        return 255;
    log_message(LOG_INFO, "|||| max -> %8.2f, %8.2f, %8.2f\n", static_cast<double>(model.max[0]),
                static_cast<double>(model.max[1]), static_cast<double>(model.max[2]));
    log_message(LOG_INFO, "|||| min -> %8.2f, %8.2f, %8.2f\n", static_cast<double>(model.min[0]),
                static_cast<double>(model.min[1]), static_cast<double>(model.min[2]));
    return 0;
}

// Records nelements to the connectivity, which leaves here in node numbers.
int read_geometry_elements(record_reader& rd, mesh_model& model, const char* path, bool mixed_allowed, bool search,
                           geometry_facts& facts) {
    int32_t nelements = 0;
    if (rd.value(nelements, "record nelements") != 0)
        return 255;
    log_message(LOG_INFO, "|||| m_nelements       : %10d\n", nelements);
    if (nelements < 1) {
        log_message(LOG_ERROR, "%s: record nelements holds %d; a mesh needs at least one element.\n", path,
                    nelements);
        return 255;
    }
    if (rd.need_bytes(9 * static_cast<int64_t>(nelements) + 3 * rd.framing(), "element records") != 0)
        return 255;
    model.m_nelements = nelements;
    if (allocate(model.m_elemids, model.m_nelements, "elemids") != 0 ||
        rd.array_into_parallel(model.m_elemids.data(), model.m_nelements, "element ids") != 0)
        return 255;
    log_message(LOG_INFO, "|||| element id read         \n");
    if (allocate(model.m_materials, model.m_nelements, "materials") != 0 ||
        rd.array_into_parallel(model.m_materials.data(), model.m_nelements, "materials") != 0)
        return 255;
    log_message(LOG_INFO, "|||| element material read   \n");
    if (allocate(model.m_elemtypes, model.m_nelements, "elemtypes") != 0 ||
        rd.array_into_parallel(model.m_elemtypes.data(), model.m_nelements, "element types") != 0)
        return 255;
    const int first_type = static_cast<unsigned char>(model.m_elemtypes[0]);
    if (!accepted_type(first_type)) {
        refuse_element_type(path, model, 0);
        return 255;
    }
    model.m_element_type = static_cast<int8_t>(first_type);
    model.m_elemcoms = nodes_per_element[first_type];
    log_message(LOG_INFO, "|||| element_type      : %10d\n", first_type);
    log_message(LOG_INFO, "|||| m_element_type    : %10d\n", model.m_element_type);
    log_message(LOG_INFO, "|||| m_elemcoms        : %10d\n", model.m_elemcoms);
    if (scan_element_types(model, path, mixed_allowed, facts) != 0)
        return 255;
    conn_translator translator;
    if (rd.need(1, 4 * model.m_connectsize, "connectivity") != 0 ||
        allocate(model.m_connections, model.m_connectsize, "connections") != 0 ||
        translator.prepare(model, search) != 0 ||
        rd.array_into_parallel(model.m_connections.data(), model.m_connectsize, "connectivity",
                               [&](int32_t* conn, int64_t first, int64_t count) {
                                   translator.translate(conn, first, count);
                               }) != 0)
        return 255;
    if (translator.first_bad() >= 0) {
        const int64_t b = translator.first_bad();
        const int64_t e = element_of_entry(model, b);
        log_message(LOG_ERROR, "%s: element %lld (id %d) refers to node id %d, which no node carries.\n", path,
                    static_cast<long long>(e + 1), model.m_elemids[e], model.m_connections[b]);
        return 255;
    }
    // The connections leave in node numbers: nothing is left to search.
    facts.ids_to_search = false;
    return 0;
}

// The geometry records of a later step: its coordinates replace the first
// step's, its elements must match them and are stepped over.
int read_step_geometry(record_reader& rd, mesh_model& model, const char* path, int step) {
    int32_t nnodes = 0, desctype = 0, nelements = 0;
    if (rd.value(nnodes, "record nnodes") != 0 || rd.value(desctype, "record desc_type") != 0)
        return 255;
    log_message(LOG_INFO, "|||+ nnodes            : %10d\n", nnodes);
    log_message(LOG_INFO, "|||+ desc_type         : %10d\n", desctype);
    // The connectivity of the first step stays, so the nodes must too.
    if (nnodes != model.m_nnodes) {
        log_message(LOG_ERROR, "%s: step %d holds %d nodes; the first step has %lld.\n", path, step, nnodes,
                    static_cast<long long>(model.m_nnodes));
        return 255;
    }
    node_scan scan;
    if (need_nodes(rd, nnodes, desctype) != 0 || read_nodes(rd, model, desctype, scan) != 0)
        return 255;
    // The connections were translated with the first step's ids; this is
    // noted only.
    if (scan.out_of_place >= 0)
        log_message(LOG_INFO, "  Fparam.nodesearch : %d\n", 1);
    if (set_bounding_box(model, path, scan) != 0)
        return 255;
    log_message(LOG_INFO, "|||+  max -> %8.2f, %8.2f, %8.2f\n", static_cast<double>(model.max[0]),
                static_cast<double>(model.max[1]), static_cast<double>(model.max[2]));
    log_message(LOG_INFO, "|||+  min -> %8.2f, %8.2f, %8.2f\n", static_cast<double>(model.min[0]),
                static_cast<double>(model.min[1]), static_cast<double>(model.min[2]));
    if (rd.value(nelements, "record nelements") != 0)
        return 255;
    if (nelements != model.m_nelements) {
        log_message(LOG_ERROR, "%s: step %d holds %d elements; the first step has %lld.\n", path, step, nelements,
                    static_cast<long long>(model.m_nelements));
        return 255;
    }
    const int64_t elem_bytes = 9 * model.m_nelements + 4 * model.m_connectsize + 4 * rd.framing();
    return rd.skip(elem_bytes, "element records");
}

}  // namespace

ucdbin_request ucdbin_param_request() {
    ucdbin_request r;
    r.mixed_allowed = Fparam.mult_element_type != 0;
    r.search_ids = Fparam.nodesearch != 0;
    return r;
}

int read_ucdbin_geom(mesh_model& model, const ucdbin_step_path& path_of) {
    geometry_facts facts;
    return read_ucdbin_geom(model, facts, ucdbin_param_request(), path_of);
}

int read_ucdbin_geom(mesh_model& model, geometry_facts& facts, const ucdbin_request& request,
                     const ucdbin_step_path& path_of) {
    char path[k_text_len];
    if (path_of(path, sizeof(path), static_cast<int>(Fparam.start_step)) != 0)
        return 255;
    unique_file fp(open_input(path, "rb"));
    if (!fp) {
        log_message(LOG_ERROR, "can not open %s .\n", path);
        return 255;
    }
    if (check_blocksize(path) != 0)
        return 255;
    int64_t size = 0;
    int32_t first = 0;
    if (probe_record_file(fp.get(), path, "the keyword record", size, first) != 0 ||
        refuse_text_file(fp.get(), path, size) != 0)
        return 255;
    log_message(LOG_INFO, "|||| headder           : %10d\n", first);
    model.m_headfoot = first == 7 ? 1 : 0;
    log_message(LOG_INFO, "|||| filename          : %s\n", path);
    log_message(LOG_INFO, "|||| m_headfoot        : %10d\n", model.m_headfoot);
    record_reader rd(fp.get(), path, size, model.m_headfoot != 0, Fparam.blocksize);
    bool search = request.search_ids;
    if (read_step_head(rd, model, true) != 0 || read_geometry_nodes(rd, model, path, search) != 0 ||
        read_geometry_elements(rd, model, path, request.mixed_allowed, search, facts) != 0)
        return 255;
    const int64_t values_offset = rd.offset();
    if (read_component_description(rd, model, path) != 0)
        return 255;
    model.m_filesize = size;
    model.m_values_offset = values_offset;
    log_message(LOG_INFO, "|||| m_filesize        : %10ld\n", static_cast<long>(model.m_filesize));
    return 0;
}

int check_ucdbin_steps(const ucdbin_step_path& path_of) {
    return check_step_files(path_of);
}

namespace {

// One step file; with values_only it holds no geometry records, whatever
// its step and size.
int read_step_file(mesh_model& model, int step, bool values_only, const ucdbin_step_path& path_of) {
    char path[k_text_len];
    if (path_of(path, sizeof(path), step) != 0)
        return 255;
    unique_file fp(open_input(path, "rb"));
    if (!fp) {
        log_message(LOG_ERROR, "can not open %s.\n", path);
        return 255;
    }
    const int64_t s = static_cast<int64_t>(step) - Fparam.start_step;
    if (check_blocksize(path) != 0 || check_step_arrays(model, step, s) != 0)
        return 255;
    int64_t size = 0;
    int32_t first = 0;
    if (probe_record_file(fp.get(), path, "the keyword record", size, first) != 0 ||
        refuse_text_file(fp.get(), path, size) != 0)
        return 255;
    log_message(LOG_INFO, "|||+ header            : %10d\n", first);
    const int8_t headfoot = first == 7 ? 1 : 0;
    int64_t geom_size = 0;
    if (!values_only && size != model.m_filesize) {
        const int64_t tail = 9 * model.m_nelements + 4 * model.m_connectsize;
        if (!headfoot)
            geom_size = 12 + 16 * model.m_nnodes + tail;
        else if (model.m_desctype == 1)
            geom_size = 68 + 24 * model.m_nnodes + tail;
        else
            geom_size = 100 + 16 * model.m_nnodes + tail;
    }
    log_message(LOG_INFO, "|||+ filename          : %s\n", path);
    log_message(LOG_INFO, "|||+ m_headfoot        : %10d\n", model.m_headfoot);
    log_message(LOG_INFO, "|||+ headfoot          : %10d\n", headfoot);
    log_message(LOG_INFO, "|||+ f_size            : %10ld\n", static_cast<long>(size));
    log_message(LOG_INFO, "|||+ m_filesize        : %10ld\n", static_cast<long>(model.m_filesize));
    log_message(LOG_INFO, "|||+ geom_size         : %10ld\n", static_cast<long>(geom_size));
    // A file of the first step's size, or framed unlike it, holds the geometry too.
    const bool full =
        !values_only && (step == Fparam.start_step || size == model.m_filesize || headfoot != model.m_headfoot);
    record_reader rd(fp.get(), path, size, headfoot != 0, Fparam.blocksize);
    if (read_step_head(rd, model, false) != 0)
        return 255;
    // The first step's file is the one the mesh came from: its geometry is in
    // the model already and is stepped over rather than read again.
    const bool mesh_file = !values_only && step == Fparam.start_step && size == model.m_filesize &&
                           headfoot == model.m_headfoot && model.m_values_offset >= rd.offset();
    if (mesh_file) {
        log_message(LOG_INFO, "|||+ geometry          : as read with the mesh\n");
        if (rd.skip(model.m_values_offset - rd.offset(), "geometry records") != 0)
            return 255;
    } else if (full && read_step_geometry(rd, model, path, step) != 0) {
        return 255;
    }
    return read_component_values(rd, model, path, step, s);
}

}  // namespace

int put_ucdbin_values(mesh_model& model, int step, const std::function<void(float*)>& fill) {
    const int64_t s = static_cast<int64_t>(step) - Fparam.start_step;
    if (check_step_arrays(model, step, s) != 0)
        return 255;
    fill(model.m_values.data());
    set_step_value_ranges(model, s);
    return 0;
}

bool ucdbin_accepts_type(int code) {
    return accepted_type(code);
}

int read_ucdbin_data(mesh_model& model, int step, const ucdbin_step_path& path_of) {
    return read_step_file(model, step, false, path_of);
}

int read_ucdbin_values(mesh_model& model, int step, const ucdbin_step_path& path_of) {
    return read_step_file(model, step, true, path_of);
}

int read_ucdbin_series(mesh_model& model, geometry_facts& facts, const ucdbin_request& request,
                       const ucdbin_step_path& path_of) {
    log_message(LOG_INFO, "|||| Fparam.ucd_inp : %s, m_multi_element : %d\n", Fparam.ucd_inp,
                static_cast<int>(model.m_multi_element));
    log_message(LOG_INFO, "||   read ucd binary data start.\n");
    if (read_ucdbin_geom(model, facts, request, path_of) != 0)
        return log_failure("read_ucdbin_geom error.\n");
    if (check_ucdbin_steps(path_of) != 0)
        return 1;
    log_message(LOG_INFO, "||   read ucd binary data end.\n");
    return 0;
}

int read_ucdbin_series_step(mesh_model& model, int step, const ucdbin_step_path& path_of) {
    return read_ucdbin_data(model, step, path_of) == 0 ? 0 : log_failure("read_ucdbin_data error.\n");
}

namespace {

int read_geometry(reader_state& state, mesh_model& model) {
    return read_ucdbin_series(model, state.facts, ucdbin_param_request(), ucdbin_param_step_path);
}

int read_step(mesh_model& model, int step) {
    return read_ucdbin_series_step(model, step, ucdbin_param_step_path);
}

}  // namespace

const input_reader ucd_binary_input = make_input_reader(read_geometry, without_state<read_step>);
