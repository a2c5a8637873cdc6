// Reading an output folder back. The index file gives every count; the file
// names and layouts are those the writers use:
//   file_type 0  <prefix>_V_N_coord.dat, <prefix>_V_N_connect.dat per
//                sub-volume, <prefix>_T_V_N.kvsml and <prefix>_T_V_N_value.dat
//                per step (V 1-based, N sub-volumes: 7 digits; T: 5 digits)
//   file_type 1  <prefix>_G_N.dat per group: first and last sub-volume, the
//                geometry of its sub-volumes with nodes (connectivity, then
//                coordinates), then per step their values
//   file_type 2  <prefix>_coord.dat, <prefix>_connect.dat and per step
//                <prefix>_T_value.dat, the sub-volumes one after another
// Every count is checked against the real file size before memory is taken.
#include "filter/check/filter_output_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "filter/core/filter_file.h"
#include "filter/core/filter_model.h"

namespace {

struct closer {
    void operator()(std::FILE* fp) const {
        if (fp)
            std::fclose(fp);
    }
};
using file_ptr = std::unique_ptr<std::FILE, closer>;

std::string format_name(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string format_name(const char* format, ...) {
    char buf[1200];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

// Reads count items of T at offset; the file must hold them.
template <typename T>
int read_items(const std::string& path, int64_t offset, int64_t count, std::vector<T>& out, std::string& error) {
    const int64_t size = size_of_file(path);
    if (size < 0) {
        error = path + ": missing";
        return 1;
    }
    const int64_t bytes = count * static_cast<int64_t>(sizeof(T));
    if (offset < 0 || count < 0 || offset > size || bytes > size - offset) {
        error = path + ": holds " + std::to_string(size) + " bytes, " + std::to_string(offset + bytes) + " needed";
        return 1;
    }
    out.resize(static_cast<size_t>(count));
    if (count == 0)
        return 0;
    file_ptr fp(open_input(path.c_str(), "rb"));
    if (!fp || fseeko(fp.get(), offset, SEEK_SET) != 0 ||
        std::fread(out.data(), sizeof(T), out.size(), fp.get()) != out.size()) {
        error = path + ": can not be read";
        return 1;
    }
    return 0;
}

int32_t get_i32(const std::vector<uint8_t>& b, size_t at) {
    int32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

float get_f32(const std::vector<uint8_t>& b, size_t at) {
    float v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// The vector length a descriptor announces: 0, or 1 with the cause.
int descriptor_veclen(const std::string& path, int32_t nkinds, int32_t& veclen, std::string& error) {
    file_ptr fp(open_input(path.c_str(), "rb"));
    if (!fp) {
        error = path + ": missing";
        return 1;
    }
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf - 1, fp.get());
    buf[n] = '\0';
    const char* at = std::strstr(buf, "<Value veclen=\"");
    if (!at) {
        error = path + ": descriptor names no veclen, the index file gives " + std::to_string(nkinds) + " columns";
        return 1;
    }
    const char* text = at + std::strlen("<Value veclen=\"");
    char* end = nullptr;
    const long got = std::strtol(text, &end, 10);
    // A file holds every column or those of one chosen component.
    if (end == text || *end != '"' || got < 0 || got > nkinds) {
        error = path + ": descriptor says veclen " + std::string(text, std::min<size_t>(std::strcspn(text, "\"<>\n"), 20)) +
                ", the index file gives " + std::to_string(nkinds) + " columns";
        return 1;
    }
    veclen = static_cast<int32_t>(got);
    return 0;
}

int64_t nodes_of(const output_set& set, int64_t m) { return set.index.nodes[static_cast<size_t>(m)]; }

// Connectivity entries of a sub-volume in the combined files: none without nodes.
int64_t combined_conns(const output_set& set, int64_t m) {
    return nodes_of(set, m) > 0 ? int64_t{set.index.elems[static_cast<size_t>(m)]} * set.corners : 0;
}

int lay_out(output_set& set, std::string& error) {
    const sdx_index& x = set.index;
    const int64_t nvolumes = x.nvolumes;
    set.node_at.assign(static_cast<size_t>(nvolumes) + 1, 0);
    set.conn_at.assign(static_cast<size_t>(nvolumes) + 1, 0);
    if (x.mode != 1) {
        for (int64_t m = 0; m < nvolumes; ++m) {
            set.node_at[static_cast<size_t>(m) + 1] = set.node_at[static_cast<size_t>(m)] + nodes_of(set, m);
            set.conn_at[static_cast<size_t>(m) + 1] = set.conn_at[static_cast<size_t>(m)] + combined_conns(set, m);
        }
        return 0;
    }
    // Groups: contiguous ranges, the first out_num modulo V groups one more.
    const int64_t ngroups = x.out_num;
    if (ngroups < 1 || ngroups > nvolumes + int64_t{1000000}) {
        error = "the index file gives " + std::to_string(ngroups) + " group files for " + std::to_string(nvolumes) +
                " sub-volumes";
        return 1;
    }
    set.group_of.assign(static_cast<size_t>(nvolumes), 0);
    set.group_first.assign(static_cast<size_t>(ngroups) + 1, 0);
    set.group_nodes.assign(static_cast<size_t>(ngroups), 0);
    set.group_conns.assign(static_cast<size_t>(ngroups), 0);
    int64_t m = 0;
    for (int64_t g = 0; g < ngroups; ++g) {
        set.group_first[static_cast<size_t>(g)] = m;
        const int64_t end = m + nvolumes / ngroups + (g < nvolumes % ngroups ? 1 : 0);
        int64_t nodes = 0, conns = 0;
        for (; m < end; ++m) {
            set.group_of[static_cast<size_t>(m)] = g;
            set.node_at[static_cast<size_t>(m)] = nodes;
            set.conn_at[static_cast<size_t>(m)] = conns;
            nodes += nodes_of(set, m);
            conns += combined_conns(set, m);
        }
        set.group_nodes[static_cast<size_t>(g)] = nodes;
        set.group_conns[static_cast<size_t>(g)] = conns;
    }
    set.group_first[static_cast<size_t>(ngroups)] = nvolumes;
    return 0;
}

// Group totals: nodes and connectivity entries.
void group_totals(const output_set& set, int64_t g, int64_t& nodes, int64_t& conns) {
    nodes = set.group_nodes[static_cast<size_t>(g)];
    conns = set.group_conns[static_cast<size_t>(g)];
}

// The value columns per node: from the first descriptor (mode 0), the first
// group file with nodes (mode 1), or every column (mode 2).
int find_veclen(output_set& set, std::string& error) {
    const sdx_index& x = set.index;
    set.veclen = x.nkinds;
    if (x.mode == 0) {
        if (descriptor_veclen(descriptor_file(set, 0, x.start_step), x.nkinds, set.veclen, error) != 0)
            return 1;
    } else if (x.mode == 1) {
        for (int64_t g = 0; g < group_count(set); ++g) {
            int64_t nodes = 0, conns = 0;
            group_totals(set, g, nodes, conns);
            if (nodes == 0)
                continue;
            const int64_t size = size_of_file(group_file(set, g));
            const int64_t values = size - 8 - 4 * conns - 12 * nodes;
            const int64_t per_column = 4 * nodes * x.nsteps();
            if (size < 0 || values < 0 || values % per_column != 0 || values / per_column > x.nkinds) {
                error = group_file(set, g) + ": its size fits no number of value columns";
                return 1;
            }
            set.veclen = static_cast<int32_t>(values / per_column);
            break;
        }
    }
    set.node_major = set.veclen != x.nkinds;
    return 0;
}

}  // namespace

int64_t size_of_file(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<int64_t>(st.st_size);
}

int read_sdx_index(const std::string& path, sdx_index& x, std::string& error) {
    const int64_t size = size_of_file(path);
    if (size < 0) {
        error = path + ": missing (an index file takes its name only when its conversion is complete)";
        return 1;
    }
    std::vector<uint8_t> b;
    if (size < 60) {
        error = path + ": " + std::to_string(size) + " bytes, shorter than the 60 of its header";
        return 1;
    }
    if (read_items(path, 0, size, b, error) != 0)
        return 1;
    int32_t* head[9] = {&x.nnodes, &x.nelements,  &x.element_type, &x.mode,    &x.out_num,
                        &x.nkinds, &x.start_step, &x.end_step,     &x.nvolumes};
    for (size_t i = 0; i < 9; ++i)
        *head[i] = get_i32(b, 4 * i);
    for (size_t i = 0; i < 6; ++i)
        x.box[i] = get_f32(b, 36 + 4 * i);
    if (x.nvolumes < 1 || x.nkinds < 0 || x.end_step < x.start_step || x.mode < 0 || x.mode > 2) {
        error = path + ": header of " + std::to_string(x.nvolumes) + " sub-volumes, " + std::to_string(x.nkinds) +
                " value columns, steps " + std::to_string(x.start_step) + " to " + std::to_string(x.end_step) +
                " and output mode " + std::to_string(x.mode) + " is not valid";
        return 1;
    }
    const int64_t first_part = 60 + 32 * int64_t{x.nvolumes};
    // Ranges: 8 bytes per step and column; the counts may not promise more than the file holds.
    const int64_t nsteps = x.nsteps();
    const bool fits = first_part <= size && (x.nkinds == 0 || nsteps <= (size - first_part) / 8 / x.nkinds);
    const int64_t want = fits ? first_part + 8 * nsteps * x.nkinds : -1;
    if (want != size) {
        if (size == first_part)
            error = path + ": holds no value ranges (its conversion did not finish)";
        else
            error = path + ": holds " + std::to_string(size) + " bytes; its counts give " +
                    (fits ? std::to_string(want) : std::string("more"));
        return 1;
    }
    const size_t v = static_cast<size_t>(x.nvolumes);
    x.nodes.resize(v);
    x.elems.resize(v);
    x.extents.resize(6 * v);
    x.ranges.resize(static_cast<size_t>(2 * nsteps * x.nkinds));
    for (size_t m = 0; m < v; ++m) {
        x.nodes[m] = get_i32(b, 60 + 4 * m);
        x.elems[m] = get_i32(b, 60 + 4 * v + 4 * m);
        if (x.nodes[m] < 0 || x.elems[m] < 0) {
            error = path + ": sub-volume " + std::to_string(m) + " has a negative count";
            return 1;
        }
    }
    for (size_t i = 0; i < 6 * v; ++i)
        x.extents[i] = get_f32(b, 60 + 8 * v + 4 * i);
    for (size_t i = 0; i < x.ranges.size(); ++i)
        x.ranges[i] = get_f32(b, static_cast<size_t>(first_part) + 4 * i);
    return 0;
}

int open_output(const std::string& dir, const std::string& prefix, output_set& set, std::string& error) {
    set = output_set();
    set.dir = dir;
    set.prefix = prefix;
    if (read_sdx_index(dir + "/" + prefix + ".sdx", set.index, error) != 0)
        return 1;
    const int32_t type = set.index.element_type;
    if (type < 0 || type >= k_ntypes) {
        error = dir + "/" + prefix + ".sdx: element type " + std::to_string(type) + " is not known";
        return 1;
    }
    set.corners = nodes_per_element[type];
    if (lay_out(set, error) != 0)
        return 1;
    return find_veclen(set, error);
}

std::string coord_file(const output_set& set, int64_t m) {
    if (set.index.mode == 2)
        return set.dir + "/" + set.prefix + "_coord.dat";
    return format_name("%s/%s_%07d_%07d_coord.dat", set.dir.c_str(), set.prefix.c_str(), static_cast<int>(m + 1),
                       set.index.nvolumes);
}

std::string connect_file(const output_set& set, int64_t m) {
    if (set.index.mode == 2)
        return set.dir + "/" + set.prefix + "_connect.dat";
    return format_name("%s/%s_%07d_%07d_connect.dat", set.dir.c_str(), set.prefix.c_str(), static_cast<int>(m + 1),
                       set.index.nvolumes);
}

std::string value_file(const output_set& set, int64_t m, int step) {
    if (set.index.mode == 2)
        return format_name("%s/%s_%05d_value.dat", set.dir.c_str(), set.prefix.c_str(), step);
    if (set.index.mode == 1)
        return group_file(set, set.group_of[static_cast<size_t>(m)]);
    return format_name("%s/%s_%05d_%07d_%07d_value.dat", set.dir.c_str(), set.prefix.c_str(), step,
                       static_cast<int>(m + 1), set.index.nvolumes);
}

std::string descriptor_file(const output_set& set, int64_t m, int step) {
    return format_name("%s/%s_%05d_%07d_%07d.kvsml", set.dir.c_str(), set.prefix.c_str(), step, static_cast<int>(m + 1),
                       set.index.nvolumes);
}

std::string group_file(const output_set& set, int64_t g) {
    return format_name("%s/%s_%07d_%07d.dat", set.dir.c_str(), set.prefix.c_str(), static_cast<int>(g + 1),
                       set.index.out_num);
}

int64_t group_count(const output_set& set) {
    return set.index.mode == 1 ? static_cast<int64_t>(set.group_first.size()) - 1 : 0;
}

int64_t group_bytes(const output_set& set, int64_t g) {
    int64_t nodes = 0, conns = 0;
    group_totals(set, g, nodes, conns);
    return 8 + 4 * conns + 12 * nodes + 4 * nodes * set.veclen * set.index.nsteps();
}

int read_geometry(const output_set& set, int64_t m, std::vector<float>& coords, std::vector<int32_t>& connect,
                  std::string& error) {
    const size_t i = static_cast<size_t>(m);
    const int64_t nodes = nodes_of(set, m);
    const int64_t conns = int64_t{set.index.elems[i]} * set.corners;
    if (set.index.mode == 0)
        return read_items(coord_file(set, m), 0, 3 * nodes, coords, error) ||
               read_items(connect_file(set, m), 0, conns, connect, error);
    if (nodes == 0) {
        coords.clear();
        connect.clear();
        return 0;
    }
    if (set.index.mode == 2)
        return read_items(coord_file(set, m), 12 * set.node_at[i], 3 * nodes, coords, error) ||
               read_items(connect_file(set, m), 4 * set.conn_at[i], conns, connect, error);
    // A group file: the connectivity of a sub-volume, then its coordinates.
    const std::string g = group_file(set, set.group_of[i]);
    const int64_t at = 8 + 4 * set.conn_at[i] + 12 * set.node_at[i];
    return read_items(g, at, conns, connect, error) || read_items(g, at + 4 * conns, 3 * nodes, coords, error);
}

int read_values(const output_set& set, int64_t m, int step, std::vector<float>& values, std::string& error) {
    const size_t i = static_cast<size_t>(m);
    const int64_t nodes = nodes_of(set, m);
    const int64_t count = nodes * set.veclen;
    const int64_t s = int64_t{step} - set.index.start_step;
    if (set.index.mode == 0)
        return read_items(value_file(set, m, step), 0, count, values, error);
    if (set.index.mode == 2)
        return read_items(value_file(set, m, step), 4 * set.index.nkinds * set.node_at[i], count, values, error);
    // After the group's geometry, one block of every sub-volume's values per step.
    const int64_t g = set.group_of[i];
    int64_t gnodes = 0, gconns = 0;
    group_totals(set, g, gnodes, gconns);
    const int64_t at = 8 + 4 * gconns + 12 * gnodes + 4 * set.veclen * (s * gnodes + set.node_at[i]);
    return read_items(group_file(set, g), at, count, values, error);
}
