// STL surfaces, ASCII and binary, turned into a triangle mesh whose facets own
// their three nodes each (vertices are not merged).
//
// Binary file, little-endian:
//   80 bytes   header text (may begin with "solid"; it means nothing)
//   uint32     facet count N
//   N x 50 bytes: normal (3 float32, skipped), three corners (9 float32),
//                 attribute byte count (uint16, skipped)
//
// ASCII file, one keyword per line, in any letter case and after any leading
// blanks:
//   solid NAME
//     facet normal NX NY NZ
//       outer loop
//         vertex X Y Z      (three times)
//       endloop
//     endfacet
//   endsolid NAME
// Empty lines and lines starting with '#' are skipped between facets.
#include "filter/unstructured/filter_stl.h"

#include <omp.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <limits>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_parallel.h"
#include "filter/core/filter_param.h"
#include "filter/input/filter_text_numbers.h"
#include "filter/input/filter_text_reader.h"
#include "filter/input/filter_record_reader.h"
#include "filter/input/filter_step_range.h"
#include "filter/unstructured/filter_stl_ascii.h"
#include "filter/unstructured/filter_stl_text.h"

namespace {

// Node numbers are 32-bit: three nodes per facet must stay below 2^31.
constexpr int64_t k_max_facets = INT32_MAX / 3;
constexpr int64_t k_binary_head = 84;
constexpr int64_t k_binary_facet = 50;
// Bounds of an empty box, before any corner.
constexpr float k_inf = std::numeric_limits<float>::infinity();

int clamp_int(int64_t v) { return static_cast<int>(std::min<int64_t>(v, INT_MAX)); }

// ---------------------------------------------------------------------------
// ASCII

// Printable excerpt of a line for messages.
std::string excerpt(const char* begin, const char* end) {
    std::string s;
    for (const char* p = begin; p != end && s.size() < 80; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        s += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    if (end - begin > 80)
        s += "...";
    return s;
}

bool counts_as_facet(const char* begin, const char* end) {
    const char* rest = nullptr;
    return classify_stl_line(begin, end, rest) == stl_keyword::facet_normal;
}

// Text never holds NUL bytes; binary facets nearly always do.
bool has_nul(const char* begin, const char* end) {
    return std::memchr(begin, '\0', static_cast<size_t>(end - begin)) != nullptr;
}

int report_binary(const char* path, int64_t line) {
    log_message(LOG_ERROR,
                "STL ASCII input file %s, line %" PRId64
                ": binary content (NUL bytes): is it a "
                "binary STL file?\n",
                path, line);
    return 255;
}

int ascii_failure(int64_t v) {
    log_message(LOG_ERROR, "ERROR: The stl_ascii_read function did not execute correctly:%i   .\n", clamp_int(v));
    return 255;
}

// The lines of one facet after its "facet normal" line, up to its endfacet:
// its three vertices go to corners[0..9). 0 or 255 after a message.
int read_facet(text_stream& in, int64_t facet_line, float* corners) {
    const char* path = in.path();
    text_line line;
    int corners_read = 0;
    for (;;) {
        const int got = in.read_line(line);
        if (got == 255)
            return 255;
        if (got == 0) {
            if (in.failed())
                log_message(LOG_ERROR, "can not read %s.\n", path);
            // The file and line first: they are the cause the terminal shows.
            log_message(LOG_ERROR, "STL ASCII input file %s: the facet of line %" PRId64 " has no endfacet.\n", path,
                        facet_line);
            log_message(LOG_ERROR, "Unexpected end of file\n");
            return 255;
        }
        if (has_nul(line.begin, line.end))
            return report_binary(path, line.number);
        const char* rest = nullptr;
        switch (classify_stl_line(line.begin, line.end, rest)) {
            case stl_keyword::vertex: {
                if (corners_read == 3) {
                    log_message(LOG_ERROR,
                                "STL ASCII input file %s, line %" PRId64 ": the facet of line %" PRId64
                                " has more than 3 vertices.\n",
                                path, line.number, facet_line);
                    return 255;
                }
                float* corner = corners + 3 * corners_read;
                const char* p = rest;
                for (int k = 0; k < 3; ++k) {
                    if (line.cut || !parse_stl_coordinate(p, line.end, corner[k]) || !std::isfinite(corner[k])) {
                        std::string text = excerpt(line.begin, line.end);
                        log_message(LOG_ERROR,
                                    "STL ASCII input file %s, line %" PRId64
                                    ": vertex without three finite coordinates: '%s'.\n",
                                    path, line.number, text.c_str());
                        return 255;
                    }
                }
                ++corners_read;
                break;
            }
            case stl_keyword::endfacet:
                if (corners_read < 3) {
                    log_message(LOG_ERROR,
                                "STL ASCII input file %s, line %" PRId64 ": the facet of line %" PRId64
                                " has %d vertices, not 3.\n",
                                path, line.number, facet_line, corners_read);
                    return 255;
                }
                return 0;
            case stl_keyword::endsolid:
                log_message(LOG_ERROR,
                            "STL ASCII input file %s, line %" PRId64
                            ": endsolid inside the facet of "
                            "line %" PRId64 ".\n",
                            path, line.number, facet_line);
                log_message(LOG_ERROR, "Unexpected 'endsolid'\n");
                return 255;
            case stl_keyword::facet_normal:
                // Going on would merge two facets into one.
                log_message(LOG_ERROR,
                            "STL ASCII input file %s, line %" PRId64 ": the facet of line %" PRId64
                            " has no endfacet.\n",
                            path, line.number, facet_line);
                return 255;
            default:
                break;  // outer loop, endloop and unknown lines inside a facet
        }
    }
}

// Reads the facets into model.m_coords (room for the facets counted);
// sets v to the number of coordinate values stored. 0 or 255.
int read_ascii_facets(mesh_model& model, text_stream& in, int64_t& v) {
    const char* path = in.path();
    text_line line;
    bool after_endsolid = false;
    const int64_t room = static_cast<int64_t>(model.m_coords.size());
    v = 0;

    int got = 0;
    while ((got = in.read_line(line)) == 1) {
        if (has_nul(line.begin, line.end))
            return report_binary(path, line.number);
        const char* rest = nullptr;
        stl_keyword kw = classify_stl_line(line.begin, line.end, rest);
        if (line.number == 1 && kw == stl_keyword::none && line.end - line.begin >= 3 &&
            std::memcmp(line.begin, "\xEF\xBB\xBF", 3) == 0)
            kw = classify_stl_line(line.begin + 3, line.end, rest);  // UTF-8 byte order mark

        if (kw == stl_keyword::endsolid) {
            after_endsolid = true;  // a further solid may follow
            continue;
        }
        if (kw == stl_keyword::vertex) {
            log_message(LOG_ERROR, "STL ASCII input file %s, line %" PRId64 ": vertex outside a facet.\n", path,
                        line.number);
            return 255;
        }
        if (kw == stl_keyword::none) {
            if (rest == line.end || *rest == '#')
                continue;
            if (after_endsolid) {
                log_message(LOG_INFO,
                            "STL ASCII input file %s: text after endsolid from line %" PRId64 " is ignored.\n", path,
                            line.number);
                break;
            }
            std::string text = excerpt(line.begin, line.end);
            log_message(LOG_INFO, " Bad STL command in facet  %s.\n", text.c_str());
            log_message(LOG_ERROR, "STL ASCII input file %s, line %" PRId64 ": not an STL keyword: '%s'.\n", path,
                        line.number, text.c_str());
            return 255;
        }
        if (kw != stl_keyword::facet_normal)
            continue;  // solid, outer loop, endloop, endfacet

        // One facet: its vertices up to endfacet. The normal is not kept.
        if (v + 9 > room) {
            log_message(LOG_ERROR,
                        "STL ASCII input file %s, line %" PRId64
                        ": more facets than counted before "
                        "(file changed while read?).\n",
                        path, line.number);
            return 255;
        }
        if (read_facet(in, line.number, &model.m_coords[static_cast<size_t>(v)]) != 0)
            return 255;
        v += 9;
    }
    if (got == 255)
        return 255;
    if (in.failed()) {
        log_message(LOG_ERROR, "can not read %s.\n", path);
        return 255;
    }
    return 0;
}

}  // namespace

int stl_ascii_read_geom(mesh_model& model) {
    model.m_nelements = 0;
    release(model.m_coords);
    char path[k_text_len];
    if (input_path(path, sizeof(path), Fparam.in_dir, "%s", Fparam.geom_file) != 0)
        return ascii_failure(0);
    // Well-formed text is read by all threads; anything else goes to the line
    // reader, which words every fault and every note.
    if (!stl_ascii_fast_read(path, model.m_coords, k_max_facets))
        return stl_ascii_read_lines(model);
    const int64_t count = static_cast<int64_t>(model.m_coords.size()) / 9;
    log_message(LOG_INFO, "Preliminary facet Count :%i   .\n", static_cast<int>(count));
    log_message(LOG_INFO, "Extracted %i facets %i .\n", static_cast<int>(count), static_cast<int>(count));
    model.m_nelements = count;
    return 0;
}

int stl_ascii_read_lines(mesh_model& model) {
    model.m_nelements = 0;
    release(model.m_coords);
    char path[k_text_len];
    if (input_path(path, sizeof(path), Fparam.in_dir, "%s", Fparam.geom_file) != 0)
        return ascii_failure(0);
    text_stream in;
    in.set_line_cut(k_stl_line_cut);
    in.set_quiet_errors(true);
    if (!in.open(path)) {
        log_message(LOG_ERROR, "ERROR: Can't open the STL ASCII input file: %s\n", path);
        return ascii_failure(0);
    }

    // Count the facets first, so the coordinates are allocated once.
    int64_t count = 0;
    text_line line;
    int got = 0;
    while ((got = in.read_line(line)) == 1)
        if (counts_as_facet(line.begin, line.end))
            ++count;
    if (got == 255)
        return ascii_failure(0);
    if (in.failed()) {
        log_message(LOG_ERROR, "can not read %s.\n", path);
        return ascii_failure(0);
    }
    if (count > k_max_facets) {
        log_message(LOG_ERROR,
                    "STL ASCII input file %s: %" PRId64 " facets, more than the %" PRId64
                    " this converter can number.\n",
                    path, count, k_max_facets);
        return ascii_failure(0);
    }
    if (!try_allocate(model.m_coords, 9 * count)) {
        log_message(LOG_ERROR,
                    "ERROR: Allocating memory for the coordinates array size in function "
                    "stl_ascii_read_geom %i\n",
                    clamp_int(36 * count));
        return ascii_failure(0);
    }
    in.seek(0, 0);
    log_message(LOG_INFO, "Preliminary facet Count :%i   .\n", static_cast<int>(count));

    int64_t v = 0;
    if (read_ascii_facets(model, in, v) != 0) {
        release(model.m_coords);
        return ascii_failure(v);
    }
    log_message(LOG_INFO, "Extracted %i facets %i .\n", static_cast<int>(v / 9), static_cast<int>(count));
    // Facets after an ignored tail are counted but not read.
    model.m_coords.resize(static_cast<size_t>(v));
    model.m_nelements = v / 9;
    return 0;
}

int stl_bin_read_geom(mesh_model& model) {
    model.m_nelements = 0;
    release(model.m_coords);
    char path[k_text_len];
    if (input_path(path, sizeof(path), Fparam.in_dir, "%s", Fparam.geom_file) != 0)
        return 255;
    unique_file fp(open_input(path, "rb"));
    if (!fp) {
        log_message(LOG_ERROR, "Can't STL Binary input: %s\n", path);
        return 255;
    }
    const int64_t size = file_size(fp.get());
    // Whole facets in reads of 2^18; the messages are this reader's own.
    record_reader rd(fp.get(), path, size, false, int64_t{1} << 18);
    rd.set_piece_bytes(k_binary_facet << 18);
    rd.set_quiet(true);
    // A text file has no NUL or control byte but line ends and tabs in its
    // first 84 bytes; a binary header with its facet count almost always has.
    const auto looks_text = [](const unsigned char* bytes, int64_t n) {
        bool text = n > 0;
        for (int64_t i = 0; i < n; ++i) {
            const unsigned char c = bytes[i];
            text = text && ((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\r' || c == '\t');
        }
        return text;
    };
    unsigned char head[k_binary_head];
    if (size < k_binary_head || rd.record(head, k_binary_head, "the header") != 0) {
        // A short text file (a mesh of another kind, say) is said to be one.
        int64_t n = 0;
        if (size > 0 && size < k_binary_head && std::fseek(fp.get(), 0, SEEK_SET) == 0)
            n = static_cast<int64_t>(std::fread(head, 1, static_cast<size_t>(size), fp.get()));
        const bool text = n == size && looks_text(head, n);
        log_message(LOG_ERROR,
                    "STL binary input file %s: %" PRId64
                    " bytes, shorter than the 84 bytes of "
                    "header and facet count%s.\n",
                    path, size, text ? " (it is text: is it a text file, not a binary STL?)" : "");
        return 255;
    }
    char header[81];
    std::memcpy(header, head, 80);
    header[80] = '\0';
    const bool text = looks_text(head, k_binary_head);
    for (char* p = header; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20)
            *p = ' ';  // keep the log record on one line
    uint32_t announced = 0;
    std::memcpy(&announced, head + 80, 4);
    log_message(LOG_INFO, "Header : %s\n", header);
    log_message(LOG_INFO, "Number of facets : %i \n", static_cast<int>(std::min<uint32_t>(announced, INT_MAX)));

    // An ASCII file read as binary shows up as an absurd facet count.
    const char* hint = strncasecmp(header, "solid", 5) == 0
                           ? " (the header starts with \"solid\": is it an ASCII STL file?)"
                           : text ? " (its first bytes are text: is it a text file, not a binary STL?)" : "";
    const int64_t count = announced;
    if (count > k_max_facets) {
        log_message(LOG_ERROR,
                    "STL binary input file %s: %" PRId64 " facets, more than the %" PRId64
                    " this converter can number%s.\n",
                    path, count, k_max_facets, hint);
        return 255;
    }
    const int64_t needed = k_binary_head + k_binary_facet * count;
    if (size < needed) {
        log_message(LOG_ERROR,
                    "STL binary input file %s: %" PRId64 " facets announced need %" PRId64
                    " bytes, the file has %" PRId64 "%s.\n",
                    path, count, needed, size, hint);
        return 255;
    }
    if (!try_allocate(model.m_coords, 9 * count)) {
        log_message(LOG_ERROR, "Error, allocating memory for the coordinates array size %i\n", clamp_int(36 * count));
        return 255;
    }

    // Whole facets read by several threads at once; each picks the corners
    // out of its own pieces. The first facet with a non-finite corner is kept.
    // Each thread also takes the box of its pieces while they are fresh, so
    // the surface's box needs no pass of its own over the coordinates: the
    // threads hold runs of pieces in file order, and their boxes are joined
    // in that order, as one pass would meet the corners.
    float* coords = model.m_coords.data();
    std::atomic<int64_t> first_bad{count};
    struct alignas(64) thread_box {
        float lo[3] = {k_inf, k_inf, k_inf};
        float hi[3] = {-k_inf, -k_inf, -k_inf};
    };
    std::vector<thread_box> boxes;
    if (!try_alloc([&] { boxes.resize(static_cast<size_t>(std::max(1, omp_get_max_threads()))); })) {
        log_message(LOG_ERROR, "can not allocate memory(stl facets).\n");
        return 255;
    }
    const int rc = rd.records_parallel(count, k_binary_facet, "facets", "stl facets",
                                       [&](const unsigned char* src, int64_t, int64_t done, int64_t n) {
                                           float* chunk = coords + 9 * done;
                                           thread_box& b = boxes[static_cast<size_t>(omp_get_thread_num())];
                                           for (int64_t i = 0; i < n; ++i) {
                                               float* c = chunk + 9 * i;
                                               std::memcpy(c, src + k_binary_facet * i + 12, 36);
                                               for (int k = 0; k < 9; ++k) {
                                                   if (!std::isfinite(c[k])) {
                                                       lower_to(first_bad, done + i);
                                                       break;
                                                   }
                                               }
                                               for (int k = 0; k < 9; ++k) {
                                                   const int a = k % 3;
                                                   if (c[k] < b.lo[a])
                                                       b.lo[a] = c[k];
                                                   if (c[k] > b.hi[a])
                                                       b.hi[a] = c[k];
                                               }
                                           }
                                       });
    if (rc != 0) {
        if (rd.failed())
            log_message(LOG_ERROR, "can not read %s.\n", path);
        release(model.m_coords);
        return 255;
    }
    if (first_bad.load() < count) {
        log_message(LOG_ERROR,
                    "STL binary input file %s: facet %" PRId64
                    " has a coordinate that is not a finite "
                    "number.\n",
                    path, first_bad.load() + 1);
        release(model.m_coords);
        return 255;
    }
    if (size > needed)
        log_message(LOG_INFO, "STL binary input file %s: %" PRId64 " bytes after the last facet are ignored.\n", path,
                    size - needed);
    model.m_nelements = count;
    for (int a = 0; a < 3; ++a) {
        float l = k_inf, h = -k_inf;
        for (const thread_box& b : boxes) {
            if (b.lo[a] < l)
                l = b.lo[a];
            if (b.hi[a] > h)
                h = b.hi[a];
        }
        // No facets: no extent, as find_bounding_box gives it.
        model.min[a] = l <= h ? l : 0.0f;
        model.max[a] = l <= h ? h : 0.0f;
    }
    return 0;
}

namespace {

// setup_stl_geom, the bounding box taken from the coordinates unless the
// reader took it already.
int setup_surface(mesh_model& model, bool box_known) {
    const int64_t nfacets = model.m_nelements;
    if (static_cast<int64_t>(model.m_coords.size()) != 9 * nfacets) {
        log_message(LOG_ERROR, "setup_stl_geom: coordinates of %" PRId64 " facets expected, %zu values present.\n",
                    nfacets, model.m_coords.size());
        return 255;
    }
    model.m_nelements = nfacets;
    model.m_nnodes = 3 * nfacets;
    model.m_connectsize = 3 * nfacets;
    model.m_element_type = 2;
    model.m_elemcoms = 3;
    // One constant value column, filled by the time-step loop.
    model.m_nkinds = 1;
    if (allocate(model.m_nullflag, 1, "m_nullflag") != 0 || allocate(model.m_nulldata, 1, "m_nulldata") != 0)
        return 255;

    log_message(LOG_INFO, "Try to allocate %i (m_ids).\n", static_cast<int>(3 * nfacets));
    if (!try_allocate(model.m_ids, model.m_nnodes)) {
        log_message(LOG_ERROR, "can not allocate memory for m_ids in function setup_stl_geom .\n");
        return 255;
    }

    if (allocate(model.m_elemids, nfacets, "m_elemids") != 0 ||
        allocate(model.m_materials, nfacets, "m_materials") != 0 ||
        allocate(model.m_elemtypes, nfacets, "m_elemtypes") != 0)
        return 255;
    if (!try_allocate(model.m_connections, 3 * nfacets)) {
        log_message(LOG_ERROR, "Can not allocate memory for m_connections in function setup_stl_geom.\n");
        return 255;
    }

    // Each facet writes its own element and its three node ids and corners.
    int32_t* ids = model.m_ids.data();
    int32_t* elemids = model.m_elemids.data();
    int8_t* types = model.m_elemtypes.data();
    int32_t* conn = model.m_connections.data();
    for_chunks(nfacets, [&](int64_t, int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            elemids[i] = static_cast<int32_t>(i);
            types[i] = 2;
            for (int64_t c = 3 * i; c < 3 * i + 3; ++c) {
                ids[c] = static_cast<int32_t>(c + 1);
                conn[c] = static_cast<int32_t>(c + 1);
            }
        }
    });
    // The readers refused coordinates that are not finite.
    if (!box_known)
        find_bounding_box(model.m_coords.data(), model.m_nnodes, model.min, model.max);
    // m_materials stays 0: STL has no materials.

    model.m_types[2] = static_cast<int32_t>(nfacets);
    log_message(LOG_INFO, "NUMBER OF FACETS: %i\n", static_cast<int>(nfacets));
    // The ids are 1..n in order by construction, one element type: the
    // facts' defaults.

    log_message(LOG_INFO, "|||| max -> %8.2f, %8.2f, %8.2f\n", model.max[0], model.max[1], model.max[2]);
    log_message(LOG_INFO, "|||| min -> %8.2f, %8.2f, %8.2f\n", model.min[0], model.min[1], model.min[2]);
    log_element_counts(model);
    return 0;
}

}  // namespace

int setup_stl_geom(mesh_model& model) {
    return setup_surface(model, false);
}

namespace {

// The surface read, given its triangle mesh description; box_known when the
// reader took its bounding box.
int finish_geometry(mesh_model& model, bool box_known) {
    log_message(LOG_INFO, "INPUT IS STL.\n");
    char path[k_text_len];
    if (input_path(path, sizeof path, Fparam.in_dir, "%s", Fparam.geom_file) != 0 ||
        check_constant_steps(path) != 0)
        return 1;
    // The reader has written its own message.
    return setup_surface(model, box_known) == 0 ? 0 : 1;
}

int read_ascii_geometry(mesh_model& model) {
    log_message(LOG_INFO, "INPUT IS STL ASCII.\n");
    if (stl_ascii_read_geom(model) != 0)
        return log_failure("stl_ascii_read_geom error in filter_convert .\n");
    return finish_geometry(model, false);
}

int read_binary_geometry(mesh_model& model) {
    log_message(LOG_INFO, "INPUT IS STL BINARY.\n");
    if (stl_bin_read_geom(model) != 0)
        return log_failure("stl_bin_read_geom error in filter_convert .\n");
    return finish_geometry(model, true);
}

// A surface has no values: every step gets the one constant column.
int read_step(mesh_model& model, int /*step*/) {
    log_message(LOG_INFO, "ENTER STL BRANCH.\n");
    // The smallest normal float (bit pattern 0x00800000) marks "no value".
    const float marker = std::numeric_limits<float>::min();
    if (static_cast<int64_t>(model.m_values.size()) < model.m_nnodes)
        return log_failure("the value array of the STL surface is missing.\n");
    float* values = model.m_values.data();
    const int64_t n = model.m_nnodes;
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i)
        values[i] = marker;
    return 0;
}

}  // namespace

namespace {

input_reader make_stl_input(int (*read_geometry)(reader_state&, mesh_model&)) {
    input_reader r = make_input_reader(read_geometry, without_state<read_step>);
    r.one_element_type = true;
    return r;
}

}  // namespace

const input_reader stl_ascii_input = make_stl_input(without_state<read_ascii_geometry>);
const input_reader stl_binary_input = make_stl_input(without_state<read_binary_geometry>);
