// A UCD binary series held in shares over the processes (layout of the
// records at the top of filter_ucd_binary.cpp). Reads go by position into
// each process's share; everything a process needs from another travels in
// all-to-all exchanges of bounded rounds.
#include "filter/mpi/filter_mpi_ucd_share.h"

#include "filter/core/filter_param.h"

#ifndef FILTER_MPI

bool ucd_shares_wanted(int32_t) {
    return false;
}
int ucd_share_read(ucd_share&, mesh_model&) {
    return 2;
}
int ucd_share_partition(ucd_share&, mesh_model&, mesh_model&, int64_t) {
    return 1;
}
int ucd_share_step(ucd_share&, mesh_model&, mesh_model&, int, int&) {
    return 1;
}
int64_t ucd_share_round_bytes() {
    return 0;
}
int64_t ucd_share_rounds() {
    return 0;
}

#else

#include <mpi.h>
#include <parallel/algorithm>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_mpi.h"
#include "filter/core/filter_parallel.h"
#include "filter/core/filter_work_share.h"
#include "filter/input/filter_record_reader.h"
#include "filter/partition/filter_octree.h"
#include "filter/partition/filter_partition.h"
#include "filter/unstructured/filter_ucd_binary.h"
#include "filter/unstructured/filter_ucd_binary_sections.h"

namespace {

// Small against a share of a large mesh, large against the latency of a round.
constexpr int64_t k_default_round_bytes = int64_t{2} << 20;
// One positioned read takes at most this many bytes.
constexpr int64_t k_read_piece = int64_t{1} << 20;

int64_t g_rounds = 0;

int nprocs() {
    return mpi_size();
}
int me() {
    return mpi_rank();
}

// A file descriptor closed on leaving.
struct input_fd {
    int fd = -1;
    explicit input_fd(const char* path) : fd(open_input_fd(path)) {}
    ~input_fd() {
        if (fd >= 0)
            ::close(fd);
    }
    input_fd(const input_fd&) = delete;
    input_fd& operator=(const input_fd&) = delete;
};

int read_bytes(int fd, const char* path, void* dst, int64_t n, int64_t at, const char* what) {
    if (n > 0 && !read_at(fd, static_cast<char*>(dst), n, at)) {
        log_message(LOG_ERROR, "%s: can not read %s at byte %lld.\n", path, what, static_cast<long long>(at));
        return 255;
    }
    return 0;
}

// v holding n entries: kept when it does, else allocated afresh (the
// caller sets every entry). Buffers of every step stay, rather than being
// mapped and faulted in again at each. 0 or 255.
template <typename T>
int keep_size(model_array<T>& v, int64_t n, const char* what) {
    return static_cast<int64_t>(v.size()) == n ? 0 : allocate(v, n, what);
}

// Buffer `which` of the reads and exchanges, at least n bytes. 0 or 255.
int scratch(int which, int64_t n, model_array<unsigned char>*& buf, const char* what) {
    static model_array<unsigned char> buffers[3];
    buf = &buffers[which];
    return static_cast<int64_t>(buf->size()) >= n ? 0 : allocate(*buf, n, what);
}

// count records of `stride` bytes from byte `at`, handed over in pieces:
// use(bytes, first, n) with record i at bytes + i * stride. Of the last
// record only its first `each` bytes are read: what follows it (a framing
// marker) may be the file's end.
template <typename F>
int read_records(int fd, const char* path, int64_t at, int64_t stride, int64_t each, int64_t count, const char* what,
                 F&& use) {
    if (count <= 0)
        return 0;
    const int64_t per = std::max<int64_t>(1, k_read_piece / stride);
    model_array<unsigned char>* buf = nullptr;
    if (scratch(0, std::min(per, count) * stride, buf, what) != 0)
        return 255;
    for (int64_t first = 0; first < count; first += per) {
        const int64_t n = std::min(per, count - first);
        if (read_bytes(fd, path, buf->data(), (n - 1) * stride + each, at + first * stride, what) != 0)
            return 255;
        use(buf->data(), first, n);
    }
    return 0;
}

// The holder of item g of n items shared out by even_piece.
int holder_of(int64_t g, int64_t n, int parts) {
    const int64_t base = n / parts;
    const int64_t longer = n % parts;
    if (g < longer * (base + 1))
        return static_cast<int>(g / (base + 1));
    return static_cast<int>(longer + (g - longer * (base + 1)) / base);
}

// Collective: 1 on every process when any passed a failure, after
// mpi_agree's messages; k_other_failed counts as none.
// What a process returns when it failed only because another did: the
// agreement then names the one that did.
constexpr int k_other_failed = 254;

int agree(int rc) {
    return mpi_agree(rc == k_other_failed ? 0 : rc);
}

// Whether any process passes a failure; the one that failed has said why.
// 0, rc on a process that failed, k_other_failed on the others.
int any_failed(int rc, const char* what) {
    int failed = rc != 0 ? 1 : 0;
    if (MPI_Allreduce(MPI_IN_PLACE, &failed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD) != MPI_SUCCESS) {
        log_message(LOG_ERROR, "MPI_Allreduce before the %s failed.\n", what);
        return 255;
    }
    return failed == 0 ? 0 : rc != 0 ? rc : k_other_failed;
}

// Sends out[d] (items of `width` entries) to process d and gives in[s]
// what process s sent, in its order. The exchange goes in rounds, each
// carrying at most the round budget over all destinations, so no buffer
// grows with the mesh. A process that failed before (rc != 0) still comes
// here, so that none waits for it: then every process returns 255. 0, or
// 255 after the message.
template <typename T>
int exchange(const std::vector<model_array<T> >& out, int64_t width, std::vector<model_array<T> >& in, const char* what,
             int rc = 0) {
    const int R = nprocs();
    if (static_cast<int>(in.size()) != R)
        in.assign(static_cast<size_t>(R), model_array<T>());
    // Items of no entries carry nothing (a step of no columns).
    if (rc == 0 && static_cast<int>(out.size()) != R) {
        log_message(LOG_ERROR, "the %s are for %d processes, not %d.\n", what, static_cast<int>(out.size()), R);
        rc = 255;
    }
    if (const int before = any_failed(rc, what); before != 0)
        return before;
    if (width <= 0)
        return 0;
    std::vector<int64_t> send_items(static_cast<size_t>(R)), recv_items(static_cast<size_t>(R));
    int64_t longest = 0;
    for (int d = 0; d < R; ++d) {
        send_items[static_cast<size_t>(d)] = static_cast<int64_t>(out[static_cast<size_t>(d)].size()) / width;
        longest = std::max(longest, send_items[static_cast<size_t>(d)]);
    }
    if (MPI_Alltoall(send_items.data(), 1, MPI_INT64_T, recv_items.data(), 1, MPI_INT64_T, MPI_COMM_WORLD) !=
        MPI_SUCCESS) {
        log_message(LOG_ERROR, "MPI_Alltoall of the %s counts failed.\n", what);
        return 255;
    }
    int64_t longest_in = 0;
    int failed = 0;
    for (int s = 0; s < R && failed == 0; ++s) {
        longest_in = std::max(longest_in, recv_items[static_cast<size_t>(s)]);
        failed = keep_size(in[static_cast<size_t>(s)], recv_items[static_cast<size_t>(s)] * width, what);
    }
    const int64_t item_bytes = width * static_cast<int64_t>(sizeof(T));
    const int64_t cap = std::max<int64_t>(1, ucd_share_round_bytes() / (item_bytes * R));
    model_array<unsigned char>*sbuf = nullptr, *rbuf = nullptr;
    if (failed == 0 && (scratch(1, std::min(longest, cap) * R * item_bytes, sbuf, what) != 0 ||
                        scratch(2, std::min(longest_in, cap) * R * item_bytes, rbuf, what) != 0))
        failed = 255;
    // The rounds, and whether every process has its buffers.
    int64_t agreed[2] = {(longest + cap - 1) / cap, failed != 0 ? 1 : 0};
    if (MPI_Allreduce(MPI_IN_PLACE, agreed, 2, MPI_INT64_T, MPI_MAX, MPI_COMM_WORLD) != MPI_SUCCESS) {
        log_message(LOG_ERROR, "MPI_Allreduce of the %s rounds failed.\n", what);
        return 255;
    }
    if (agreed[1] != 0)
        return failed != 0 ? failed : k_other_failed;
    const int64_t rounds = agreed[0];
    g_rounds += rounds;
    std::vector<int> scount(static_cast<size_t>(R)), sdispl(static_cast<size_t>(R)), rcount(static_cast<size_t>(R)),
        rdispl(static_cast<size_t>(R));
    for (int64_t r = 0; r < rounds; ++r) {
        const int64_t from = r * cap;
        int64_t spos = 0, rpos = 0;
        for (int d = 0; d < R; ++d) {
            const size_t i = static_cast<size_t>(d);
            const int64_t ns = std::max<int64_t>(0, std::min(cap, send_items[i] - from));
            const int64_t nr = std::max<int64_t>(0, std::min(cap, recv_items[i] - from));
            if (ns > 0)
                std::memcpy(sbuf->data() + spos, out[i].data() + from * width, static_cast<size_t>(ns * item_bytes));
            scount[i] = static_cast<int>(ns * item_bytes);
            sdispl[i] = static_cast<int>(spos);
            rcount[i] = static_cast<int>(nr * item_bytes);
            rdispl[i] = static_cast<int>(rpos);
            spos += ns * item_bytes;
            rpos += nr * item_bytes;
        }
        if (MPI_Alltoallv(sbuf->data(), scount.data(), sdispl.data(), MPI_BYTE, rbuf->data(), rcount.data(),
                          rdispl.data(), MPI_BYTE, MPI_COMM_WORLD) != MPI_SUCCESS) {
            log_message(LOG_ERROR, "MPI_Alltoallv of the %s failed.\n", what);
            return 255;
        }
        for (int s = 0; s < R; ++s) {
            const size_t i = static_cast<size_t>(s);
            if (rcount[i] > 0)
                std::memcpy(in[i].data() + from * width, rbuf->data() + rdispl[i], static_cast<size_t>(rcount[i]));
        }
    }
    return 0;
}

// Records 1 to 5 of a step file: keyword, version, title, step number, time.
int read_head(record_reader& rd, mesh_model& model) {
    char keyword[7];
    float version = 0.0f;
    int32_t step_no = 0;
    return rd.record(keyword, 7, "record keyword") != 0 || rd.value(version, "record version") != 0 ||
                   rd.record(model.m_title, 70, "record title") != 0 || rd.value(step_no, "record step_no") != 0 ||
                   rd.value(model.m_step_time, "record step_time") != 0
               ? 255
               : 0;
}

int64_t node_bytes(int64_t n, int32_t desctype, int64_t fr) {
    return desctype == 1 ? n * (16 + fr) : 4 * (4 * n + fr);
}

// The layout of the first step file up to the connectivity, and the first
// element's type. 0, 255 after the message, or 2 when the type is none
// the shares take.
int read_layout(ucd_share& sh, mesh_model& index, std::FILE* fp, record_reader& rd, int& type) {
    if (read_head(rd, index) != 0)
        return 255;
    int32_t nnodes = 0, nelements = 0;
    if (rd.value(nnodes, "record nnodes") != 0 || rd.value(sh.desctype, "record desc_type") != 0)
        return 255;
    if (nnodes < 1) {
        log_message(LOG_ERROR, "%s: record nnodes holds %d; a mesh needs at least one node.\n", sh.path.c_str(),
                    nnodes);
        return 255;
    }
    const int64_t fr = rd.framing();
    if ((sh.desctype == 1 ? rd.need(nnodes, 16, "node records") : rd.need(4, 4 * int64_t{nnodes}, "node arrays")) != 0)
        return 255;
    sh.node_at = rd.offset();
    if (rd.skip(node_bytes(nnodes, sh.desctype, fr), "node records") != 0 ||
        rd.value(nelements, "record nelements") != 0)
        return 255;
    if (nelements < 1) {
        log_message(LOG_ERROR, "%s: record nelements holds %d; a mesh needs at least one element.\n", sh.path.c_str(),
                    nelements);
        return 255;
    }
    if (rd.need_bytes(9 * int64_t{nelements} + 3 * fr, "element records") != 0)
        return 255;
    sh.elem_at = rd.offset();
    sh.nnodes = nnodes;
    sh.nelements = nelements;
    sh.framing = fr;
    unsigned char t = 0;
    if (read_bytes(fileno(fp), sh.path.c_str(), &t, 1, sh.elem_at + 2 * (4 * sh.nelements + fr) + fr / 2,
                   "element types") != 0)
        return 255;
    type = t;
    return ucdbin_accepts_type(type) ? 0 : 2;
}

// Checks this process's share of the element types against the first; 1
// when one differs (the mesh is read whole, and refused or split as ever).
int share_types_differ(const ucd_share& sh, int fd, int type, int& differ) {
    const int64_t fr = sh.framing;
    differ = 0;
    return read_records(fd, sh.path.c_str(), sh.elem_at + 2 * (4 * sh.nelements + fr) + fr / 2 + sh.elements.first, 1,
                        1, sh.elements.count, "element types", [&](const unsigned char* p, int64_t, int64_t n) {
                            for (int64_t i = 0; i < n; ++i)
                                if (p[i] != type)
                                    differ = 1;
                        });
}

// This process's node share: ids (which must be the node numbers) and
// coordinates. out_of_place: an id is not its node's number.
int read_node_share(ucd_share& sh, int fd, int& out_of_place) {
    const int64_t n = sh.nodes.count, g0 = sh.nodes.first, fr = sh.framing;
    const char* path = sh.path.c_str();
    out_of_place = 0;
    if (allocate(sh.share_xyz, 3 * n, "coords") != 0)
        return 255;
    float* xyz = sh.share_xyz.data();
    if (sh.desctype == 1) {
        return read_records(fd, path, sh.node_at + fr / 2 + g0 * (16 + fr), 16 + fr, 16, n, "node records",
                            [&](const unsigned char* p, int64_t first, int64_t count) {
                                for (int64_t i = 0; i < count; ++i) {
                                    int32_t id;
                                    std::memcpy(&id, p + i * (16 + fr), 4);
                                    if (id != g0 + first + i + 1)
                                        out_of_place = 1;
                                    std::memcpy(xyz + 3 * (first + i), p + i * (16 + fr) + 4, 12);
                                }
                            });
    }
    const int64_t array = 4 * sh.nnodes + fr;
    int rc = read_records(fd, path, sh.node_at + fr / 2 + 4 * g0, 4, 4, n, "node ids",
                          [&](const unsigned char* p, int64_t first, int64_t count) {
                              for (int64_t i = 0; i < count; ++i) {
                                  int32_t id;
                                  std::memcpy(&id, p + 4 * i, 4);
                                  if (id != g0 + first + i + 1)
                                      out_of_place = 1;
                              }
                          });
    for (int axis = 0; axis < 3 && rc == 0; ++axis) {
        rc = read_records(fd, path, sh.node_at + (axis + 1) * array + fr / 2 + 4 * g0, 4, 4, n, "coordinates",
                          [&](const unsigned char* p, int64_t first, int64_t count) {
                              for (int64_t i = 0; i < count; ++i)
                                  std::memcpy(xyz + 3 * (first + i) + axis, p + 4 * i, 4);
                          });
    }
    return rc;
}

// The mesh's box from every share's, taken in process order with the
// single scan's rule (a tie keeps the earlier node), so it is the box one
// process finds. 0 or 255.
int share_box(ucd_share& sh, mesh_model& index) {
    float mine[7] = {};
    const int64_t bad = find_bounding_box(sh.share_xyz.data(), sh.nodes.count, mine + 1, mine + 4);
    mine[0] = sh.nodes.count > 0 ? 1.0f : 0.0f;
    // The first node of the mesh whose coordinate is not finite.
    int64_t first_bad = bad >= 0 ? sh.nodes.first + bad : std::numeric_limits<int64_t>::max();
    if (MPI_Allreduce(MPI_IN_PLACE, &first_bad, 1, MPI_INT64_T, MPI_MIN, MPI_COMM_WORLD) != MPI_SUCCESS) {
        log_message(LOG_ERROR, "MPI_Allreduce of the bounding box failed.\n");
        return 255;
    }
    if (first_bad != std::numeric_limits<int64_t>::max()) {
        if (bad < 0 || sh.nodes.first + bad != first_bad)
            return k_other_failed;
        log_message(LOG_ERROR, "%s: node %lld (id %lld) has a coordinate that is not a finite number.\n",
                    sh.path.c_str(), static_cast<long long>(first_bad + 1), static_cast<long long>(first_bad + 1));
        return 255;
    }
    std::vector<float> all(static_cast<size_t>(7 * nprocs()));
    if (MPI_Allgather(mine, 7, MPI_FLOAT, all.data(), 7, MPI_FLOAT, MPI_COMM_WORLD) != MPI_SUCCESS) {
        log_message(LOG_ERROR, "MPI_Allgather of the bounding box failed.\n");
        return 255;
    }
    bool any = false;
    for (int r = 0; r < nprocs(); ++r) {
        const float* b = &all[static_cast<size_t>(7 * r)];
        if (b[0] == 0.0f)
            continue;
        for (int a = 0; a < 3; ++a) {
            if (!any || b[1 + a] < index.min[a])
                index.min[a] = b[1 + a];
            if (!any || b[4 + a] > index.max[a])
                index.max[a] = b[4 + a];
        }
        any = true;
    }
    return 0;
}

// Where a step file's values lie.
struct step_layout {
    int32_t node_datatype = 0;  // 0: no node components
    int32_t elem_datatype = 0;  // 0: no element components
    int64_t nodes_at = 0;       // the first node value
    int64_t elems_at = 0;       // the first element value
    int64_t framing = 0;
};

// Both sections of a step file up to their values, from the start of the
// file: the geometry records of a full file stepped over (their counts
// must be the first step's), the headers stored into `index`.
int find_step_values(const ucd_share& sh, mesh_model& index, std::FILE* fp, const char* path, int step,
                     step_layout& at) {
    int64_t size = 0;
    int32_t first = 0;
    if (fseeko(fp, 0, SEEK_SET) != 0) {
        log_message(LOG_ERROR, "%s: can not seek to the start.\n", path);
        return 255;
    }
    if (probe_record_file(fp, path, "the keyword record", size, first) != 0)
        return 255;
    const int8_t headfoot = first == 7 ? 1 : 0;
    record_reader rd(fp, path, size, headfoot != 0, std::max<int64_t>(1, Fparam.blocksize));
    at.framing = rd.framing();
    if (read_head(rd, index) != 0)
        return 255;
    const bool full = step == Fparam.start_step || size == index.m_filesize || headfoot != index.m_headfoot;
    const bool mesh_file = step == Fparam.start_step && size == index.m_filesize && headfoot == index.m_headfoot &&
                           index.m_values_offset >= rd.offset();
    if (mesh_file) {
        if (rd.skip(index.m_values_offset - rd.offset(), "geometry records") != 0)
            return 255;
    } else if (full) {
        int32_t nnodes = 0, desctype = 0, nelements = 0;
        if (rd.value(nnodes, "record nnodes") != 0 || rd.value(desctype, "record desc_type") != 0)
            return 255;
        if (nnodes != sh.nnodes) {
            log_message(LOG_ERROR, "%s: step %d holds %d nodes; the first step has %lld.\n", path, step, nnodes,
                        static_cast<long long>(sh.nnodes));
            return 255;
        }
        if ((desctype == 1 ? rd.need(nnodes, 16, "node records") : rd.need(4, 4 * int64_t{nnodes}, "node arrays")) !=
                0 ||
            rd.skip(node_bytes(nnodes, desctype, rd.framing()), "node records") != 0 ||
            rd.value(nelements, "record nelements") != 0)
            return 255;
        if (nelements != sh.nelements) {
            log_message(LOG_ERROR, "%s: step %d holds %d elements; the first step has %lld.\n", path, step, nelements,
                        static_cast<long long>(sh.nelements));
            return 255;
        }
        if (rd.skip(9 * sh.nelements + 4 * index.m_connectsize + 4 * rd.framing(), "element records") != 0)
            return 255;
    }
    if (read_section_head(rd, index, path, step, true, at.node_datatype) != 0)
        return 255;
    at.nodes_at = rd.offset();
    if (skip_section_values(rd, index, at.node_datatype, true) != 0 ||
        read_section_head(rd, index, path, step, false, at.elem_datatype) != 0)
        return 255;
    at.elems_at = rd.offset();
    return skip_section_values(rd, index, at.elem_datatype, false);
}

}  // namespace

int64_t ucd_share_round_bytes() {
    static const int64_t bytes = [] {
        const char* v = std::getenv("FILTER_MPI_ROUND_BYTES");
        const long long n = v ? std::atoll(v) : 0;
        // Displacements of one round are int.
        return n > 0 ? std::min<int64_t>(std::max<int64_t>(n, 1024), int64_t{1} << 30) : k_default_round_bytes;
    }();
    return bytes;
}

int64_t ucd_share_rounds() {
    return g_rounds;
}

bool ucd_shares_wanted(int32_t numpe) {
    return numpe > 1 && Fparam.file_type >= 0 && Fparam.file_type <= 2 && Fparam.mult_element_type == 0 && Fparam.nodesearch == 0;
}

int ucd_share_read(ucd_share& sh, mesh_model& index) {
    char path[k_text_len];
    int rc = ucdbin_param_step_path(path, sizeof(path), static_cast<int>(Fparam.start_step));
    unique_file fp(rc == 0 ? open_input(path, "rb") : nullptr);
    if (rc == 0 && !fp) {
        log_message(LOG_ERROR, "can not open %s .\n", path);
        rc = 255;
    }
    if (rc == 0 && Fparam.blocksize < 1) {
        log_message(LOG_ERROR, "%s: blocksize %lld is not at least 1.\n", path,
                    static_cast<long long>(Fparam.blocksize));
        rc = 255;
    }
    int32_t first = 0;
    int type = 0;
    if (rc == 0) {
        sh.path = path;
        rc = probe_record_file(fp.get(), path, "the keyword record", sh.size, first);
    }
    // Anything the shares do not take is left to the whole read, which
    // refuses it or reads it as ever.
    int whole = 0;
    record_reader rd(fp.get(), path, sh.size, first == 7, std::max<int64_t>(1, Fparam.blocksize));
    if (rc == 0) {
        rc = read_layout(sh, index, fp.get(), rd, type);
        if (rc == 2) {
            whole = 1;
            rc = 0;
        }
    }
    if (agree(rc) != 0)
        return 1;
    if (whole)
        return 2;
    const int R = nprocs();
    sh.nodes = even_piece(sh.nnodes, R, me());
    sh.elements = even_piece(sh.nelements, R, me());
    sh.coms = nodes_per_element[type];
    int differ = 0;
    rc = share_types_differ(sh, fileno(fp.get()), type, differ);
    int out_of_place = 0;
    if (rc == 0)
        rc = read_node_share(sh, fileno(fp.get()), out_of_place);
    int flags[2] = {differ, out_of_place};
    if (agree(rc) != 0)
        return 1;
    if (MPI_Allreduce(MPI_IN_PLACE, flags, 2, MPI_INT, MPI_MAX, MPI_COMM_WORLD) != MPI_SUCCESS)
        return agree(255);
    if (flags[0] || flags[1])
        return 2;

    // The connectivity and the component sections.
    const int64_t fr = sh.framing;
    rc = rd.skip(2 * (4 * sh.nelements + fr) + sh.nelements + fr, "element records");
    if (rc == 0)
        rc = rd.need(1, 4 * sh.nelements * sh.coms, "connectivity");
    if (rc == 0)
        rc = rd.skip(4 * sh.nelements * sh.coms + fr, "connectivity");
    if (rc == 0) {
        sh.values_at = rd.offset();
        index.m_nnodes = sh.nnodes;
        index.m_nelements = sh.nelements;
        rc = read_component_description(rd, index, path);
    }
    if (agree(rc) != 0)
        return 1;
    index.m_headfoot = fr != 0 ? 1 : 0;
    index.m_desctype = sh.desctype;
    index.m_filesize = sh.size;
    index.m_values_offset = sh.values_at;
    index.m_element_type = static_cast<int8_t>(type);
    index.m_elemcoms = static_cast<int32_t>(sh.coms);
    index.m_connectsize = sh.nelements * sh.coms;
    index.m_types[type] += static_cast<int32_t>(sh.nelements);
    rc = check_ucdbin_steps();
    // Sparse values name their nodes or elements anywhere in the section:
    // such a series is read whole.
    step_layout at;
    if (rc == 0)
        rc = find_step_values(sh, index, fp.get(), path, static_cast<int>(Fparam.start_step), at);
    if (agree(rc) != 0)
        return 1;
    if (at.node_datatype > 2 || at.elem_datatype > 2)
        return 2;
    return agree(share_box(sh, index)) != 0 ? 1 : 0;
}

namespace {

// This process's share of the connectivity, checked against the node count.
int read_conn_share(const ucd_share& sh, int fd, model_array<int32_t>& conn) {
    const int64_t fr = sh.framing, coms = sh.coms;
    const char* path = sh.path.c_str();
    const int64_t conn_at = sh.elem_at + 2 * (4 * sh.nelements + fr) + sh.nelements + fr + fr / 2;
    if (allocate(conn, sh.elements.count * coms, "connections") != 0)
        return 255;
    int32_t* c = conn.data();
    int rc = read_records(fd, path, conn_at + 4 * coms * sh.elements.first, 4 * coms, 4 * coms, sh.elements.count,
                          "connectivity", [&](const unsigned char* p, int64_t first, int64_t n) {
                              std::memcpy(c + first * coms, p, static_cast<size_t>(4 * coms * n));
                          });
    if (rc != 0)
        return rc;
    const int64_t total = sh.elements.count * coms;
    for (int64_t i = 0; i < total; ++i) {
        if (c[i] < 1 || c[i] > sh.nnodes) {
            const int64_t e = sh.elements.first + i / coms;
            int32_t id = 0;
            read_bytes(fd, path, &id, 4, sh.elem_at + fr / 2 + 4 * e, "element ids");
            log_message(LOG_ERROR, "%s: element %lld (id %d) refers to node id %d, which no node carries.\n", path,
                        static_cast<long long>(e + 1), id, c[i]);
            return 255;
        }
    }
    return 0;
}

// The coordinates of the nodes process s asked for (0-based numbers of the
// mesh, in this process's share) into reply; with renumber, the request
// becomes the nodes' places in the share. 0 or 255.
int serve_coords(const ucd_share& sh, int s, model_array<int32_t>& q, bool renumber, model_array<float>& reply) {
    if (allocate(reply, 3 * static_cast<int64_t>(q.size()), "node coordinates") != 0)
        return 255;
    for (size_t i = 0; i < q.size(); ++i) {
        const int64_t k = static_cast<int64_t>(q[i]) - sh.nodes.first;
        if (k < 0 || k >= sh.nodes.count) {
            log_message(LOG_ERROR, "process %d asked for node %lld, outside this process's share.\n", s,
                        static_cast<long long>(q[i]) + 1);
            return 255;
        }
        if (renumber)
            q[i] = static_cast<int32_t>(k);
        std::memcpy(&reply[3 * i], &sh.share_xyz[static_cast<size_t>(3 * k)], 12);
    }
    return 0;
}

// The coordinates of nodes[i] (0-based, any holder) into xyz[3 i].
int fetch_coords(const ucd_share& sh, const int32_t* nodes, int64_t n, float* xyz) {
    const int R = nprocs();
    std::vector<model_array<int32_t> > ask(static_cast<size_t>(R)), asked;
    std::vector<int64_t> count(static_cast<size_t>(R));
    for (int64_t i = 0; i < n; ++i)
        ++count[static_cast<size_t>(holder_of(nodes[i], sh.nnodes, R))];
    int rc = 0;
    for (int d = 0; d < R && rc == 0; ++d)
        rc = allocate(ask[static_cast<size_t>(d)], count[static_cast<size_t>(d)], "node requests");
    if (rc == 0) {
        std::fill(count.begin(), count.end(), 0);
        for (int64_t i = 0; i < n; ++i) {
            const size_t d = static_cast<size_t>(holder_of(nodes[i], sh.nnodes, R));
            ask[d][static_cast<size_t>(count[d]++)] = nodes[i];
        }
    }
    if ((rc = exchange(ask, 1, asked, "node requests", rc)) != 0)
        return rc;
    std::vector<model_array<float> > reply(static_cast<size_t>(R)), got;
    for (int s = 0; s < R && rc == 0; ++s)
        rc = serve_coords(sh, s, asked[static_cast<size_t>(s)], false, reply[static_cast<size_t>(s)]);
    release(asked);
    if ((rc = exchange(reply, 3, got, "node coordinates", rc)) != 0)
        return rc;
    std::fill(count.begin(), count.end(), 0);
    for (int64_t i = 0; i < n; ++i) {
        const size_t d = static_cast<size_t>(holder_of(nodes[i], sh.nnodes, R));
        std::memcpy(xyz + 3 * i, &got[d][static_cast<size_t>(3 * count[d]++)], 12);
    }
    return 0;
}

// Tells every holder which of its nodes the corners of this share's
// elements are, in mesh order, and keeps the connectivity for the steps.
int route_corners(ucd_share& sh, model_array<int32_t>& conn) {
    const int R = nprocs();
    std::vector<model_array<int32_t> > out(static_cast<size_t>(R)), in;
    sh.corners_to.assign(static_cast<size_t>(R), 0);
    for (int32_t q : conn)
        ++sh.corners_to[static_cast<size_t>(holder_of(q - 1, sh.nnodes, R))];
    int rc = 0;
    for (int d = 0; d < R && rc == 0; ++d)
        rc = allocate(out[static_cast<size_t>(d)], sh.corners_to[static_cast<size_t>(d)], "element corners");
    if (rc == 0) {
        std::vector<int64_t> at(static_cast<size_t>(R));
        for (int32_t q : conn) {
            const size_t d = static_cast<size_t>(holder_of(q - 1, sh.nnodes, R));
            out[d][static_cast<size_t>(at[d]++)] = q - 1;
        }
    }
    if ((rc = exchange(out, 1, in, "element corners", rc)) != 0)
        return rc;
    for (int s = 0; s < R; ++s)
        for (int32_t& q : in[static_cast<size_t>(s)]) {
            const int64_t k = static_cast<int64_t>(q) - sh.nodes.first;
            if (k < 0 || k >= sh.nodes.count) {
                log_message(LOG_ERROR, "process %d sent a corner at node %lld, outside this process's share.\n", s,
                            static_cast<long long>(q) + 1);
                return 255;
            }
            q = static_cast<int32_t>(k);
        }
    sh.corners_from.swap(in);
    sh.conn.swap(conn);
    return 0;
}

// Contiguous ranges of sub-volumes of about equal element counts: owner o
// takes bounds[o] .. bounds[o + 1] - 1.
std::vector<int64_t> deal(const model_array<int64_t>& counts, int R) {
    const int64_t V = static_cast<int64_t>(counts.size());
    int64_t total = 0;
    for (int64_t c : counts)
        total += c;
    std::vector<int64_t> bounds(static_cast<size_t>(R) + 1, V);
    bounds[0] = 0;
    int64_t running = 0, s = 0;
    for (int o = 1; o < R; ++o) {
        // The first sub-volume whose elements before it reach o / R of all.
        while (s < V && running * R < o * total)
            running += counts[static_cast<size_t>(s++)];
        bounds[static_cast<size_t>(o)] = s;
    }
    return bounds;
}

int owner_of(const std::vector<int64_t>& bounds, int64_t s) {
    return static_cast<int>(std::upper_bound(bounds.begin(), bounds.end() - 1, s) - bounds.begin()) - 1;
}

// The distinct nodes of conn (1-based numbers of the mesh) into used,
// ascending and 0-based, and conn renumbered to their 1-based places in it.
// Nodes that span little more than they are many are marked in a bit table
// and numbered by counting bits; others are sorted.
int number_nodes(int32_t* conn, int64_t n, model_array<int32_t>& used) {
    if (n == 0)
        return 0;
    int32_t lo = conn[0], hi = conn[0];
#pragma omp parallel for schedule(static) reduction(min : lo) reduction(max : hi)
    for (int64_t i = 0; i < n; ++i) {
        lo = std::min(lo, conn[i]);
        hi = std::max(hi, conn[i]);
    }
    const int64_t span = static_cast<int64_t>(hi) - lo + 1;
    if (span <= 32 * n) {
        const int64_t words = (span + 63) / 64;
        model_array<uint64_t> bits;
        model_array<int64_t> before;  // set bits in the words before
        if (allocate(bits, words, "m_subvolume_nodes") != 0 || allocate(before, words + 1, "m_subvolume_nodes") != 0)
            return 255;
        for (int64_t i = 0; i < n; ++i) {
            const int64_t k = conn[i] - lo;
            bits[static_cast<size_t>(k >> 6)] |= uint64_t{1} << (k & 63);
        }
        for (int64_t w = 0; w < words; ++w)
            before[static_cast<size_t>(w + 1)] =
                before[static_cast<size_t>(w)] + __builtin_popcountll(bits[static_cast<size_t>(w)]);
        if (allocate(used, before[static_cast<size_t>(words)], "m_subvolume_nodes") != 0)
            return 255;
#pragma omp parallel for schedule(static)
        for (int64_t w = 0; w < words; ++w) {
            int64_t at = before[static_cast<size_t>(w)];
            for (uint64_t b = bits[static_cast<size_t>(w)]; b != 0; b &= b - 1)
                used[static_cast<size_t>(at++)] = static_cast<int32_t>(lo - 1 + 64 * w + __builtin_ctzll(b));
        }
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < n; ++i) {
            const int64_t k = conn[i] - lo;
            const uint64_t below = bits[static_cast<size_t>(k >> 6)] & ((uint64_t{1} << (k & 63)) - 1);
            conn[i] = static_cast<int32_t>(before[static_cast<size_t>(k >> 6)] + __builtin_popcountll(below) + 1);
        }
        return 0;
    }
    if (allocate(used, n, "m_subvolume_nodes") != 0)
        return 255;
    std::copy(conn, conn + n, used.begin());
    // The threads sort it together: on one thread this sort would be most of
    // the geometry phase.
    __gnu_parallel::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    for (int32_t& q : used)
        q -= 1;
    const int32_t* nodes = used.data();
    const int64_t nn = static_cast<int64_t>(used.size());
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i)
        conn[i] = static_cast<int32_t>(std::lower_bound(nodes, nodes + nn, conn[i] - 1) - nodes) + 1;
    return 0;
}

// The elements of this process's sub-volumes (in mesh order) and the
// sorted nodes they use, with their coordinates, as the local model.
int build_local(ucd_share& sh, const mesh_model& index, mesh_model& local, std::vector<model_array<int32_t> >& elems) {
    const int R = nprocs();
    const int64_t coms = sh.coms;
    int64_t ne = 0;
    for (const model_array<int32_t>& e : elems)
        ne += static_cast<int64_t>(e.size()) / coms;
    model_array<int32_t> used;
    // A process that fails here still joins the exchanges below.
    int rc = allocate(local.m_connections, ne * coms, "connections");
    int64_t at = 0;
    for (model_array<int32_t>& e : elems) {
        const int64_t len = static_cast<int64_t>(e.size());
        if (rc == 0) {
            int32_t* to = local.m_connections.data() + at;
            const int32_t* from = e.data();
            for_chunks(len, [&](int64_t, int64_t begin, int64_t end) { std::copy(from + begin, from + end, to + begin); });
        }
        at += len;
        release(e);
    }
    // The connectivity stays in node numbers of the mesh until renumbered.
    // 0-based numbers of the mesh, ascending: the local numbering keeps
    // their order, so every sub-volume numbers its nodes as one process does.
    const int64_t nconn = rc == 0 ? ne * coms : 0;
    if (rc == 0)
        rc = number_nodes(local.m_connections.data(), nconn, used);
    const int64_t nn = static_cast<int64_t>(used.size());
    const int32_t* nodes = used.data();

    // The nodes each holder serves: a contiguous run of the sorted list.
    std::vector<model_array<int32_t> > ask(static_cast<size_t>(R)), asked;
    int64_t from = 0;
    for (int h = 0; h < R && rc == 0; ++h) {
        const subvolume_range piece = even_piece(sh.nnodes, R, h);
        const int64_t to = std::lower_bound(nodes + from, nodes + nn, piece.first + piece.count) - nodes;
        rc = allocate(ask[static_cast<size_t>(h)], to - from, "node requests");
        sh.asked.push_back(to - from);
        if (rc == 0)
            std::copy(nodes + from, nodes + to, ask[static_cast<size_t>(h)].begin());
        from = to;
    }
    if ((rc = exchange(ask, 1, asked, "node requests", rc)) != 0)
        return rc;
    release(ask);
    std::vector<model_array<float> > reply(static_cast<size_t>(R)), got;
    sh.served.assign(static_cast<size_t>(R), model_array<int32_t>());
    for (int s = 0; s < R && rc == 0; ++s) {
        model_array<int32_t>& q = asked[static_cast<size_t>(s)];
        rc = serve_coords(sh, s, q, true, reply[static_cast<size_t>(s)]);
        sh.served[static_cast<size_t>(s)].swap(q);
    }
    if ((rc = exchange(reply, 3, got, "node coordinates", rc)) != 0)
        return rc;
    release(reply);
    release(sh.share_xyz);
    if (allocate(local.m_coords, 3 * nn, "coords") != 0)
        return 255;
    at = 0;
    for (const model_array<float>& g : got) {
        std::copy(g.begin(), g.end(), local.m_coords.begin() + at);
        at += static_cast<int64_t>(g.size());
    }
    if (at != 3 * nn) {
        log_message(LOG_ERROR, "the holders sent %lld coordinates for %lld nodes.\n", static_cast<long long>(at),
                    static_cast<long long>(nn));
        return 255;
    }

    // The rest of the local model: the whole mesh's settings and box, its
    // own counts.
    static_cast<model_run_settings&>(local) = static_cast<const model_run_settings&>(index);
    local.m_nnodes = nn;
    local.m_nelements = ne;
    local.m_connectsize = ne * coms;
    local.m_elemcoms = index.m_elemcoms;
    local.m_element_type = index.m_element_type;
    if (allocate(local.m_elemtypes, ne, "elemtypes") != 0)
        return 255;
    std::fill(local.m_elemtypes.begin(), local.m_elemtypes.end(), index.m_element_type);
    local.m_ids.clear();
    return 0;
}

// The counters and the component description of `from`, and its box.
void copy_description(const mesh_model& from, mesh_model& to) {
    to.m_nnodecomponents = from.m_nnodecomponents;
    to.m_nnodekinds = from.m_nnodekinds;
    to.m_nelemcomponents = from.m_nelemcomponents;
    to.m_nelemkinds = from.m_nelemkinds;
    to.m_ncomponents = from.m_ncomponents;
    to.m_nkinds = from.m_nkinds;
    to.m_datatype = from.m_datatype;
    to.m_desctype = from.m_desctype;
    to.m_headfoot = from.m_headfoot;
    to.m_filesize = from.m_filesize;
    to.m_values_offset = from.m_values_offset;
    to.m_step_time = from.m_step_time;
    to.m_nsteps = from.m_nsteps;
    to.m_nvolumes = from.m_nvolumes;
    to.numpe = from.numpe;
    to.mype = from.mype;
    std::copy(from.min, from.min + 3, to.min);
    std::copy(from.max, from.max + 3, to.max);
    to.m_name = from.m_name;
    to.m_unit = from.m_unit;
    to.m_veclen = from.m_veclen;
    to.m_nullflag = from.m_nullflag;
    to.m_nulldata = from.m_nulldata;
}

}  // namespace

int ucd_share_partition(ucd_share& sh, mesh_model& index, mesh_model& local, int64_t n_layer) {
    const int R = nprocs();
    const int64_t V = index.m_nvolumes;
    const int64_t coms = sh.coms;
    // The leaf of every element of this share, from its first node.
    model_array<int32_t> conn, first, leaf;
    model_array<float> xyz;
    leaf_locator loc;
    int rc = create_tree_struct(n_layer, index.min, index.max, index.m_tree_size, index.m_tree);
    if (rc == 0 && (index.m_tree_size < V || static_cast<int64_t>(index.m_tree.size()) != index.m_tree_size)) {
        log_message(LOG_ERROR, "create_tree_struct error.\n");
        rc = 255;
    }
    if (rc == 0)
        rc = make_leaf_locator(index.m_tree, n_layer, loc);
    input_fd fd(sh.path.c_str());
    if (rc == 0 && fd.fd < 0) {
        log_message(LOG_ERROR, "can not open %s .\n", sh.path.c_str());
        rc = 255;
    }
    if (rc == 0)
        rc = read_conn_share(sh, fd.fd, conn);
    const int64_t n = sh.elements.count;
    if (rc == 0 && (allocate(first, n, "m_octree") != 0 || allocate(xyz, 3 * n, "coords") != 0))
        rc = 255;
    if (rc == 0)
        for (int64_t e = 0; e < n; ++e)
            first[static_cast<size_t>(e)] = conn[static_cast<size_t>(e * coms)] - 1;
    if (agree(rc) != 0)
        return 1;
    rc = fetch_coords(sh, first.data(), n, xyz.data());
    release(first);
    model_array<int64_t> counts;
    const int64_t base = index.m_tree_size - V;
    if (rc == 0 && (allocate(leaf, n, "m_octree") != 0 || allocate(counts, V, "m_elems_per_subvolume") != 0))
        rc = 255;
    if (rc == 0) {
#pragma omp parallel for schedule(static)
        for (int64_t e = 0; e < n; ++e)
            leaf[static_cast<size_t>(e)] =
                loc.locate(xyz[static_cast<size_t>(3 * e)], xyz[static_cast<size_t>(3 * e + 1)],
                           xyz[static_cast<size_t>(3 * e + 2)]) -
                static_cast<int32_t>(base);
        for (int64_t e = 0; e < n; ++e) {
            const int32_t s = leaf[static_cast<size_t>(e)];
            if (s < 0 || s >= V) {
                log_message(LOG_ERROR, "element %lld located to octree node %lld, which is no sub-volume.\n",
                            static_cast<long long>(sh.elements.first + e + 1), static_cast<long long>(s + base));
                rc = 255;
                break;
            }
            ++counts[static_cast<size_t>(s)];
        }
    }
    release(xyz);
    if (agree(rc) != 0)
        return 1;
    if (MPI_Allreduce(MPI_IN_PLACE, counts.data(), static_cast<int>(V), MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD) !=
        MPI_SUCCESS) {
        log_message(LOG_ERROR, "MPI_Allreduce of the sub-volume element counts failed.\n");
        return agree(255);
    }
    const std::vector<int64_t> bounds = deal(counts, R);
    release(counts);
    sh.owned = {bounds[static_cast<size_t>(me())],
                bounds[static_cast<size_t>(me()) + 1] - bounds[static_cast<size_t>(me())]};
    log_message(LOG_INFO, "#### process %d: sub-volumes %lld to %lld of the mesh's shares\n", me(),
                static_cast<long long>(sh.owned.first + 1), static_cast<long long>(sh.owned.first + sh.owned.count));

    // Every element to its sub-volume's owner, in mesh order.
    // Counted and copied by fixed chunks of elements, each chunk's elements
    // after the earlier chunks', so every list keeps the mesh order.
    std::vector<model_array<int32_t> > out(static_cast<size_t>(R)), in;
    const int64_t nchunks = chunk_count(n);
    std::vector<int64_t> place(static_cast<size_t>(nchunks * R));
    for_chunks(n, [&](int64_t c, int64_t begin, int64_t end) {
        int64_t* at = place.data() + c * R;
        for (int64_t e = begin; e < end; ++e) {
            const int32_t d = owner_of(bounds, leaf[static_cast<size_t>(e)]);
            leaf[static_cast<size_t>(e)] = d;
            ++at[d];
        }
    });
    for (int d = 0; d < R && rc == 0; ++d) {
        int64_t total = 0;
        for (int64_t c = 0; c < nchunks; ++c) {
            const int64_t k = place[static_cast<size_t>(c * R + d)];
            place[static_cast<size_t>(c * R + d)] = total;
            total += k;
        }
        rc = allocate(out[static_cast<size_t>(d)], total * coms, "element routes");
    }
    if (rc == 0) {
        for_chunks(n, [&](int64_t c, int64_t begin, int64_t end) {
            int64_t* at = place.data() + c * R;
            for (int64_t e = begin; e < end; ++e) {
                const size_t d = static_cast<size_t>(leaf[static_cast<size_t>(e)]);
                std::memcpy(out[d].data() + at[d]++ * coms, conn.data() + e * coms, static_cast<size_t>(4 * coms));
            }
        });
    }
    release(leaf);
    if (agree(rc) != 0)
        return 1;
    rc = exchange(out, coms, in, "element routes");
    release(out);
    // Element values go to the holders of their corners at every step.
    if (rc == 0 && index.m_nelemcomponents > 0)
        rc = route_corners(sh, conn);
    release(conn);
    if (agree(rc) != 0)
        return 1;
    rc = build_local(sh, index, local, in);
    if (agree(rc) != 0)
        return 1;

    // The local model is cut by the same tree; its elements fall into this
    // process's sub-volumes only.
    copy_description(index, local);
    local.m_whole = &index;
    int64_t layers = n_layer;
    if (local.m_nelements > 0) {
        rc = partition_mesh(local, layers, view_of_coords(local)) != 0 ? 255 : 0;
    } else {
        local.m_tree = index.m_tree;
        local.m_tree_size = index.m_tree_size;
        if (allocate(local.m_nodes_per_subvolume, V, "m_nodes_per_subvolume") != 0 ||
            allocate(local.m_elems_per_subvolume, V, "m_elems_per_subvolume") != 0 ||
            allocate(local.m_conns_per_subvolume, V, "m_conns_per_subvolume") != 0)
            rc = 255;
    }
    if (agree(rc) != 0)
        return 1;
    index.m_form = local.m_form;
    // Each sub-volume's counts come from its one owner.
    if (allocate(index.m_nodes_per_subvolume, V, "m_nodes_per_subvolume") != 0 ||
        allocate(index.m_elems_per_subvolume, V, "m_elems_per_subvolume") != 0 ||
        allocate(index.m_conns_per_subvolume, V, "m_conns_per_subvolume") != 0)
        rc = 255;
    if (agree(rc) != 0)
        return 1;
    const int vi = static_cast<int>(V);
    if (MPI_Allreduce(local.m_nodes_per_subvolume.data(), index.m_nodes_per_subvolume.data(), vi, MPI_INT32_T, MPI_SUM,
                      MPI_COMM_WORLD) != MPI_SUCCESS ||
        MPI_Allreduce(local.m_elems_per_subvolume.data(), index.m_elems_per_subvolume.data(), vi, MPI_INT32_T, MPI_SUM,
                      MPI_COMM_WORLD) != MPI_SUCCESS ||
        MPI_Allreduce(local.m_conns_per_subvolume.data(), index.m_conns_per_subvolume.data(), vi, MPI_INT32_T, MPI_SUM,
                      MPI_COMM_WORLD) != MPI_SUCCESS) {
        log_message(LOG_ERROR, "MPI_Allreduce of the sub-volume counts failed.\n");
        return agree(255);
    }
    log_message(LOG_INFO, "#### process %d holds %lld of %lld elements and %lld of %lld nodes\n", me(),
                static_cast<long long>(local.m_nelements), static_cast<long long>(index.m_nelements),
                static_cast<long long>(local.m_nnodes), static_cast<long long>(index.m_nnodes));
    return 0;
}

namespace {

// The value range of each column over the n nodes of `values`: the single
// scan's rules (NaN and a flagged column's null value take no part; a tie
// keeps the earlier value). got: a column had a value.
void share_ranges(const float* values, int64_t n, int64_t nk, const int32_t* flag, const float* null, float* lo,
                  float* hi, float* got) {
    for (int64_t j = 0; j < nk; ++j) {
        float l = std::numeric_limits<float>::infinity();
        float h = -std::numeric_limits<float>::infinity();
        for (int64_t i = 0; i < n; ++i) {
            const float v = values[i * nk + j];
            if (std::isnan(v) || (flag[j] != 0 && v == null[j]))
                continue;
            if (v < l)
                l = v;
            if (v > h)
                h = v;
        }
        lo[j] = l;
        hi[j] = h;
        got[j] = l <= h ? 1.0f : 0.0f;
    }
}

// count entities from `first` of the n of a section (k columns) into dst
// (stride floats per entity), from the section's first value at `at`.
int read_share_columns(int fd, const char* path, int32_t datatype, int64_t at, int64_t fr, int64_t n, int64_t first,
                       int64_t count, int64_t k, float* dst, int64_t stride, const char* what) {
    if (datatype == 1) {
        return read_records(fd, path, at + fr / 2 + first * (4 * k + fr), 4 * k + fr, 4 * k, count, what,
                            [&](const unsigned char* p, int64_t from, int64_t m) {
                                for (int64_t i = 0; i < m; ++i)
                                    std::memcpy(dst + (from + i) * stride, p + i * (4 * k + fr),
                                                static_cast<size_t>(4 * k));
                            });
    }
    if (datatype == 2) {
        for (int64_t col = 0; col < k; ++col) {
            const int rc = read_records(fd, path, at + col * (4 * n + fr) + fr / 2 + 4 * first, 4, 4, count, what,
                                        [&](const unsigned char* p, int64_t from, int64_t m) {
                                            for (int64_t i = 0; i < m; ++i)
                                                std::memcpy(dst + (from + i) * stride + col, p + 4 * i, 4);
                                        });
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

// The element columns of this process's nodes: every element row goes once
// per corner to the corner's holder, in mesh order, so each node sums its
// elements in ascending order as the single reader does (in double,
// rounded once; null values take no part; none: the null value). A process
// that failed before (rc) still joins the exchange. 0 or 255.
int average_onto_share(const ucd_share& sh, const mesh_model& index, const model_array<float>& rows, float* mine,
                       int64_t nk, int64_t base, int rc) {
    const int R = nprocs();
    const int64_t ek = index.m_nelemkinds, coms = sh.coms;
    std::vector<model_array<float> > out(static_cast<size_t>(R)), got;
    std::vector<int64_t> nout(static_cast<size_t>(R));
    for (int d = 0; d < R && rc == 0; ++d)
        rc = allocate(out[static_cast<size_t>(d)], sh.corners_to[static_cast<size_t>(d)] * ek, "element values");
    if (rc == 0) {
        for (int64_t e = 0; e < sh.elements.count; ++e)
            for (int64_t c = 0; c < coms; ++c) {
                const size_t d =
                    static_cast<size_t>(holder_of(sh.conn[static_cast<size_t>(e * coms + c)] - 1, sh.nnodes, R));
                std::memcpy(out[d].data() + nout[d] * ek, rows.data() + e * ek, static_cast<size_t>(4 * ek));
                ++nout[d];
            }
    }
    if ((rc = exchange(out, ek, got, "element values", rc)) != 0)
        return rc;
    release(out);
    const int64_t n = sh.nodes.count;
    model_array<double> sum;
    model_array<int64_t> used;
    if (allocate(sum, n * ek, "element values") != 0 || allocate(used, n * ek, "element values") != 0)
        return 255;
    const int32_t* flag = index.m_nullflag.data() + base;
    const float* null = index.m_nulldata.data() + base;
    for (int s = 0; s < R; ++s) {
        const model_array<int32_t>& node = sh.corners_from[static_cast<size_t>(s)];
        const model_array<float>& v = got[static_cast<size_t>(s)];
        if (static_cast<int64_t>(v.size()) != static_cast<int64_t>(node.size()) * ek) {
            log_message(LOG_ERROR, "process %d sent %lld element values for %lld corners.\n", s,
                        static_cast<long long>(v.size()), static_cast<long long>(node.size()));
            return 255;
        }
        for (size_t i = 0; i < node.size(); ++i)
            for (int64_t k = 0; k < ek; ++k) {
                const float x = v[i * static_cast<size_t>(ek) + static_cast<size_t>(k)];
                if (flag[k] != 0 && x == null[k])
                    continue;
                const size_t at = static_cast<size_t>(node[i] * ek + k);
                sum[at] += x;
                ++used[at];
            }
    }
    for (int64_t g = 0; g < n; ++g)
        for (int64_t k = 0; k < ek; ++k) {
            const size_t at = static_cast<size_t>(g * ek + k);
            mine[g * nk + base + k] =
                used[at] > 0 ? static_cast<float>(sum[at] / static_cast<double>(used[at])) : null[k];
        }
    return 0;
}

// The values of the nodes every owner asked for, in rounds as exchange()
// sends, packed from this share's rows and unpacked into the owner's
// values (nn nodes) where they go, with no copy of either side: both sides
// know the counts from the routing of the nodes. 0, 255 after the message,
// or k_other_failed.
int send_values(const ucd_share& sh, const float* mine, int64_t nk, float* values, int64_t nn, int rc) {
    const int R = nprocs();
    if (rc == 0 && (static_cast<int>(sh.served.size()) != R || static_cast<int>(sh.asked.size()) != R)) {
        log_message(LOG_ERROR, "the nodes of the values are not routed for %d processes.\n", R);
        rc = 255;
    }
    int64_t total = 0, longest = 0;
    for (int p = 0; rc == 0 && p < R; ++p) {
        total += sh.asked[static_cast<size_t>(p)];
        longest = std::max(longest, static_cast<int64_t>(sh.served[static_cast<size_t>(p)].size()));
    }
    if (rc == 0 && total != nn) {
        log_message(LOG_ERROR, "the holders serve %lld of this process's %lld nodes.\n", static_cast<long long>(total),
                    static_cast<long long>(nn));
        rc = 255;
    }
    const int64_t item_bytes = 4 * nk;
    const int64_t cap = nk > 0 ? std::max<int64_t>(1, ucd_share_round_bytes() / (item_bytes * R)) : 1;
    model_array<unsigned char>*sbuf = nullptr, *rbuf = nullptr;
    if (rc == 0 && nk > 0 &&
        (scratch(1, std::min(longest, cap) * R * item_bytes, sbuf, "values") != 0 ||
         scratch(2, cap * R * item_bytes, rbuf, "values") != 0))
        rc = 255;
    int64_t agreed[2] = {nk > 0 ? (longest + cap - 1) / cap : 0, rc != 0 ? 1 : 0};
    if (MPI_Allreduce(MPI_IN_PLACE, agreed, 2, MPI_INT64_T, MPI_MAX, MPI_COMM_WORLD) != MPI_SUCCESS) {
        log_message(LOG_ERROR, "MPI_Allreduce of the values rounds failed.\n");
        return 255;
    }
    if (agreed[1] != 0)
        return rc != 0 ? rc : k_other_failed;
    g_rounds += agreed[0];
    std::vector<int> scount(static_cast<size_t>(R)), sdispl(static_cast<size_t>(R)), rcount(static_cast<size_t>(R)),
        rdispl(static_cast<size_t>(R));
    std::vector<int64_t> base(static_cast<size_t>(R) + 1);
    for (int p = 0; p < R; ++p)
        base[static_cast<size_t>(p) + 1] = base[static_cast<size_t>(p)] + sh.asked[static_cast<size_t>(p)];
    for (int64_t r = 0; r < agreed[0]; ++r) {
        const int64_t from = r * cap;
        int64_t spos = 0, rpos = 0;
        for (int d = 0; d < R; ++d) {
            const size_t i = static_cast<size_t>(d);
            const model_array<int32_t>& q = sh.served[i];
            const int64_t ns = std::max<int64_t>(0, std::min(cap, static_cast<int64_t>(q.size()) - from));
            const int64_t nr = std::max<int64_t>(0, std::min(cap, sh.asked[i] - from));
            for (int64_t k = 0; k < ns; ++k)
                std::memcpy(sbuf->data() + spos + k * item_bytes, mine + static_cast<int64_t>(q[from + k]) * nk,
                            static_cast<size_t>(item_bytes));
            scount[i] = static_cast<int>(ns * item_bytes);
            sdispl[i] = static_cast<int>(spos);
            rcount[i] = static_cast<int>(nr * item_bytes);
            rdispl[i] = static_cast<int>(rpos);
            spos += ns * item_bytes;
            rpos += nr * item_bytes;
        }
        if (MPI_Alltoallv(sbuf->data(), scount.data(), sdispl.data(), MPI_BYTE, rbuf->data(), rcount.data(),
                          rdispl.data(), MPI_BYTE, MPI_COMM_WORLD) != MPI_SUCCESS) {
            log_message(LOG_ERROR, "MPI_Alltoallv of the values failed.\n");
            return 255;
        }
        for (int p = 0; p < R; ++p) {
            const size_t i = static_cast<size_t>(p);
            if (rcount[i] > 0)
                std::memcpy(values + (base[i] + from) * nk, rbuf->data() + rdispl[i], static_cast<size_t>(rcount[i]));
        }
    }
    return 0;
}

}  // namespace

int ucd_share_step(ucd_share& sh, mesh_model& index, mesh_model& local, int step, int& carried) {
    const int R = nprocs();
    const int64_t nk = index.m_nkinds;
    const int64_t s = static_cast<int64_t>(step) - Fparam.start_step;
    char path[k_text_len] = "";
    // A process that failed since the last agreement reads nothing, but
    // joins the exchanges up to it.
    int rc = carried != 0 ? carried : ucdbin_param_step_path(path, sizeof(path), step);
    unique_file fp(rc == 0 ? open_input(path, "rb") : nullptr);
    if (rc == 0 && !fp) {
        log_message(LOG_ERROR, "can not open %s.\n", path);
        rc = 255;
    }
    step_layout where;
    if (rc == 0)
        rc = find_step_values(sh, index, fp.get(), path, step, where);
    if (rc == 0 && (where.node_datatype > 2 || where.elem_datatype > 2)) {
        log_message(LOG_ERROR,
                    "%s: step %d holds sparse values (datatype %d); processes that share the mesh read datatypes 1 "
                    "and 2 (the first step's file decides).\n",
                    path, step, std::max(where.node_datatype, where.elem_datatype));
        rc = 255;
    }
    // This process's share of the values, node-major; the element columns
    // follow the node columns.
    model_array<float>& mine = sh.step_values;
    const int64_t n = sh.nodes.count, g0 = sh.nodes.first;
    const int64_t base = index.m_nnodekinds, ek = index.m_nelemkinds;
    const int fd = fp ? fileno(fp.get()) : -1;
    if (rc == 0)
        rc = keep_size(mine, n * nk, "values");
    if (rc == 0)
        rc = read_share_columns(fd, path, where.node_datatype, where.nodes_at, where.framing, sh.nnodes, g0, n, base,
                                mine.data(), nk, "node values");
    // Element values: this process's elements by position, each row sent
    // to the holders of its corners and averaged there.
    if (ek > 0) {
        model_array<float> rows;
        if (rc == 0)
            rc = allocate(rows, sh.elements.count * ek, "values");
        if (rc == 0)
            rc = read_share_columns(fd, path, where.elem_datatype, where.elems_at, where.framing, sh.nelements,
                                    sh.elements.first, sh.elements.count, ek, rows.data(), ek, "element values");
        rc = average_onto_share(sh, index, rows, mine.data(), nk, base, rc);
    }
    // The ranges of the share, to process 0, which takes them in process
    // order as one scan over all nodes would.
    std::vector<float> part(static_cast<size_t>(3 * nk));
    if (rc == 0)
        share_ranges(mine.data(), n, nk, index.m_nullflag.data(), index.m_nulldata.data(), part.data(),
                     part.data() + nk, part.data() + 2 * nk);
    if (agree(rc) != 0)
        return 1;
    std::vector<float> parts(me() == 0 ? static_cast<size_t>(3 * nk * R) : 0);
    if (MPI_Gather(part.data(), static_cast<int>(3 * nk), MPI_FLOAT, parts.data(), static_cast<int>(3 * nk), MPI_FLOAT,
                   0, MPI_COMM_WORLD) != MPI_SUCCESS) {
        log_message(LOG_ERROR, "MPI_Gather of the value ranges of step %d failed.\n", step);
        return agree(255);
    }
    if (me() == 0) {
        if (static_cast<int64_t>(index.m_value_min.size()) < (s + 1) * nk ||
            static_cast<int64_t>(index.m_value_max.size()) < (s + 1) * nk ||
            static_cast<int64_t>(index.mt_nullflag.size()) < (s + 1) * nk ||
            static_cast<int64_t>(index.mt_nulldata.size()) < (s + 1) * nk) {
            log_message(LOG_ERROR, "the value range arrays are not prepared for step %d.\n", step);
            rc = 255;
        }
        for (int64_t j = 0; j < nk && rc == 0; ++j) {
            bool any = false;
            float l = 0.0f, h = 0.0f;
            for (int r = 0; r < R; ++r) {
                const float* p = &parts[static_cast<size_t>(3 * nk * r)];
                if (p[2 * nk + j] == 0.0f)
                    continue;
                if (!any || p[j] < l)
                    l = p[j];
                if (!any || p[nk + j] > h)
                    h = p[nk + j];
                any = true;
            }
            if (!any) {
                if (index.m_nullflag[static_cast<size_t>(j)] != 0) {
                    l = 3.4028235e38f;
                    h = 1.1754944e-38f;
                } else {
                    l = h = std::numeric_limits<float>::quiet_NaN();
                }
            }
            const size_t at = static_cast<size_t>(s * nk + j);
            index.m_value_min[at] = l;
            index.m_value_max[at] = h;
            index.mt_nullflag[at] = index.m_nullflag[static_cast<size_t>(j)];
            index.mt_nulldata[at] = index.m_nulldata[static_cast<size_t>(j)];
        }
    }

    // The values each owner asked for, straight into its values, in its
    // nodes' order.
    if (rc == 0 && static_cast<int64_t>(local.m_values.size()) != local.m_nnodes * nk)
        rc = allocate(local.m_values, local.m_nnodes * nk, "values");
    rc = send_values(sh, mine.data(), nk, local.m_values.data(), local.m_nnodes, rc);
    if (rc != 0)
        return agree(rc) != 0 ? 1 : 0;
    // The step's headers name the columns of this step's descriptors.
    local.m_name = index.m_name;
    local.m_unit = index.m_unit;
    local.m_nullflag = index.m_nullflag;
    local.m_nulldata = index.m_nulldata;
    local.m_step_time = index.m_step_time;
    std::memcpy(local.m_title, index.m_title, sizeof local.m_title);
    carried = rc;
    return 0;
}

#endif
