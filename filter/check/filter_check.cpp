// The output inspector. Every file the index file implies must be there with
// the size its counts give; every connectivity entry must name a node of its
// sub-volume, every node must be used by an element, and every value must lie
// within the range the index gives for its step and column. The first
// problems are listed; the rest are counted.
#include "filter/check/filter_check.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "filter/check/filter_output_reader.h"
#include "filter/check/filter_vtk.h"
#include "filter/core/filter_file.h"
#include "filter/core/filter_xml.h"

namespace {

constexpr size_t k_shown_problems = 20;
constexpr size_t k_shown_strays = 5;
// An index whose counts promise far more files than the folder holds would
// otherwise keep the check busy for billions of missing names.
constexpr int64_t k_max_problems = 10000;

const char* const k_type_names[] = {"points",
                                    "lines",
                                    "triangles",
                                    "quadrilaterals",
                                    "tetrahedra",
                                    "pyramids",
                                    "prisms",
                                    "hexahedra",
                                    "quadratic lines",
                                    "quadratic triangles",
                                    "quadratic quadrilaterals",
                                    "quadratic tetrahedra",
                                    "quadratic pyramids",
                                    "quadratic prisms",
                                    "quadratic hexahedra"};

struct problems {
    std::vector<std::string> shown;
    int64_t count = 0;
    void add(const std::string& what) {
        if (shown.size() < k_shown_problems)
            shown.push_back(what);
        ++count;
    }
    bool enough() const { return count >= k_max_problems; }
};

struct tally {
    int64_t files = 0;
    int64_t bytes = 0;
};

// Counts a file that must be there with the given size.
bool expect_size(const std::string& path, int64_t want, tally& t, problems& p) {
    const int64_t size = size_of_file(path);
    if (size < 0) {
        p.add(path + ": missing");
        return false;
    }
    ++t.files;
    t.bytes += size;
    if (size != want) {
        p.add(path + ": " + std::to_string(size) + " bytes, the index file's counts give " + std::to_string(want));
        return false;
    }
    return true;
}

// The text of an attribute of a descriptor (name="..."), after from.
std::string attribute(const std::string& text, const char* name, size_t from = 0) {
    const std::string key = std::string(name) + "=\"";
    const size_t at = text.find(key, from);
    if (at == std::string::npos)
        return "(none)";
    const size_t begin = at + key.size();
    const size_t end = text.find('"', begin);
    return end == std::string::npos ? "(none)" : text.substr(begin, end - begin);
}

std::string read_text(const std::string& path) {
    std::string text;
    std::FILE* fp = open_input(path.c_str(), "rb");
    if (!fp)
        return text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0 && text.size() < (1u << 20))
        text.append(buf, n);
    std::fclose(fp);
    return text;
}

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A descriptor names its sub-volume's counts and files.
bool check_descriptor(const output_set& set, int64_t m, int step, tally& t, problems& p) {
    const std::string path = descriptor_file(set, m, step);
    const int64_t size = size_of_file(path);
    if (size < 0) {
        p.add(path + ": missing");
        return false;
    }
    ++t.files;
    t.bytes += size;
    const std::string text = read_text(path);
    const size_t i = static_cast<size_t>(m);
    struct expected {
        const char* what;
        std::string got;
        std::string want;
    };
    const size_t value_at = text.find("<Value");
    const size_t coord_at = text.find("<Coord");
    const size_t connect_at = text.find("<Connection");
    const expected items[] = {
        {"nnodes", attribute(text, "nnodes"), std::to_string(set.index.nodes[i])},
        {"ncells", attribute(text, "ncells"), std::to_string(set.index.elems[i])},
        {"value file", value_at == std::string::npos ? "(none)" : attribute(text, "file", value_at),
         xml_escaped(base_name(value_file(set, m, step)))},
        {"coordinate file", coord_at == std::string::npos ? "(none)" : attribute(text, "file", coord_at),
         xml_escaped(base_name(coord_file(set, m)))},
        {"connectivity file", connect_at == std::string::npos ? "(none)" : attribute(text, "file", connect_at),
         xml_escaped(base_name(connect_file(set, m)))},
    };
    bool ok = true;
    const std::string veclen = attribute(text, "veclen");
    const std::string want_veclen = std::to_string(set.veclen);
    if (veclen != want_veclen) {
        // Every descriptor holds the columns of the first.
        p.add(path + ": descriptor says veclen " + veclen + ", " +
              (set.veclen == set.index.nkinds
                   ? "the index file gives " + want_veclen + " columns"
                   : base_name(descriptor_file(set, 0, set.index.start_step)) + " says " + want_veclen));
        ok = false;
    }
    for (const expected& e : items) {
        if (e.got != e.want) {
            p.add(path + ": " + e.what + " " + e.got + ", the index file gives " + e.want);
            ok = false;
        }
    }
    return ok;
}

// Every file has the size of its counts. Sets readable[m] for the
// sub-volumes whose files can be read.
void check_files(const output_set& set, std::vector<char>& readable, tally& t, problems& p) {
    const sdx_index& x = set.index;
    readable.assign(static_cast<size_t>(x.nvolumes), 1);
    if (x.mode == 0) {
        for (int64_t m = 0; m < x.nvolumes && !p.enough(); ++m) {
            const size_t i = static_cast<size_t>(m);
            const int64_t nodes = x.nodes[i];
            bool ok = expect_size(coord_file(set, m), 12 * nodes, t, p);
            ok = expect_size(connect_file(set, m), 4 * int64_t{x.elems[i]} * set.corners, t, p) && ok;
            for (int64_t step = x.start_step; step <= x.end_step && !p.enough(); ++step) {
                ok = check_descriptor(set, m, static_cast<int>(step), t, p) && ok;
                ok = expect_size(value_file(set, m, static_cast<int>(step)), 4 * nodes * set.veclen, t, p) && ok;
            }
            readable[i] = ok;
        }
        return;
    }
    if (x.mode == 1) {
        for (int64_t g = 0; g < group_count(set) && !p.enough(); ++g) {
            const std::string path = group_file(set, g);
            bool ok = expect_size(path, group_bytes(set, g), t, p);
            std::vector<int32_t> head(2, 0);
            std::FILE* fp = ok ? open_input(path.c_str(), "rb") : nullptr;
            if (fp) {
                ok = std::fread(head.data(), 4, 2, fp) == 2;
                std::fclose(fp);
            }
            const int64_t first = set.group_first[static_cast<size_t>(g)];
            const int64_t last = set.group_first[static_cast<size_t>(g) + 1] - 1;
            if (ok && (head[0] != first || head[1] != last)) {
                p.add(path + ": holds sub-volumes " + std::to_string(head[0]) + " to " + std::to_string(head[1]) +
                      ", the index file gives " + std::to_string(first) + " to " + std::to_string(last));
                ok = false;
            }
            for (int64_t m = first; m <= last; ++m)
                readable[static_cast<size_t>(m)] = ok;
        }
        return;
    }
    int64_t nodes = set.node_at.back(), conns = set.conn_at.back();
    bool ok = expect_size(coord_file(set, 0), 12 * nodes, t, p);
    ok = expect_size(connect_file(set, 0), 4 * conns, t, p) && ok;
    for (int64_t step = x.start_step; step <= x.end_step && !p.enough(); ++step)
        ok = expect_size(value_file(set, 0, static_cast<int>(step)), 4 * x.nkinds * nodes, t, p) && ok;
    readable.assign(readable.size(), ok);
}

bool within(float v, float lo, float hi) {
    const float tol_lo = 1e-5f * (1.0f + std::fabs(lo));
    const float tol_hi = 1e-5f * (1.0f + std::fabs(hi));
    return v >= lo - tol_lo && v <= hi + tol_hi;
}

// Connectivity entries name nodes of the sub-volume, and every node is used.
void check_geometry(const output_set& set, int64_t m, const std::vector<float>& coords,
                    const std::vector<int32_t>& connect, problems& p) {
    const int64_t nodes = set.index.nodes[static_cast<size_t>(m)];
    std::vector<char> used(static_cast<size_t>(nodes), 0);
    const std::string where = "sub-volume " + std::to_string(m);
    for (size_t k = 0; k < connect.size(); ++k) {
        const int32_t c = connect[k];
        if (c < 0 || c >= nodes) {
            p.add(where + ": connectivity entry " + std::to_string(k) + " (element " +
                  std::to_string(k / static_cast<size_t>(std::max(set.corners, 1))) + ") is " + std::to_string(c) +
                  ", not a node of its " + std::to_string(nodes));
            return;
        }
        used[static_cast<size_t>(c)] = 1;
    }
    const auto unused = std::find(used.begin(), used.end(), 0);
    if (unused != used.end())
        p.add(where + ": node " + std::to_string(unused - used.begin()) + " is used by none of its elements");
    // Within the bounding box, or, for a grid cut on its indices, within the
    // sub-volume's own extent.
    const float* box = set.index.box;
    const float* own = set.index.extents.data() + 6 * m;
    for (size_t k = 0; k < coords.size(); ++k) {
        const size_t axis = k % 3;
        if (!within(coords[k], box[axis], box[axis + 3]) && !within(coords[k], own[axis], own[axis + 3])) {
            p.add(where + ": node " + std::to_string(k / 3) + " lies outside the bounding box of the index file");
            return;
        }
    }
}

// The value range seen in the files, per step and column.
struct seen_ranges {
    std::vector<float> lo, hi;
    void reset(size_t n) {
        lo.assign(n, std::numeric_limits<float>::max());
        hi.assign(n, std::numeric_limits<float>::lowest());
    }
    void add(size_t i, float v) {
        lo[i] = std::min(lo[i], v);
        hi[i] = std::max(hi[i], v);
    }
};

// Adds one sub-volume's values of step index s; false when one is not a number.
bool add_values(const output_set& set, int64_t s, int64_t nodes, const std::vector<float>& values, bool node_major,
                seen_ranges& seen) {
    const int64_t columns = set.veclen;
    for (int64_t c = 0; c < columns; ++c) {
        const size_t i = static_cast<size_t>(s * columns + c);
        for (int64_t n = 0; n < nodes; ++n) {
            const float v = node_major ? values[static_cast<size_t>(n * columns + c)]
                                       : values[static_cast<size_t>(c * nodes + n)];
            if (std::isnan(v))
                return false;
            seen.add(i, v);
        }
    }
    return true;
}

// The values of the files lie within the index file's ranges. When the files
// hold one component, their columns are held against all columns' range.
void compare_ranges(const output_set& set, const seen_ranges& seen, bool per_column, problems& p) {
    const sdx_index& x = set.index;
    for (int64_t s = 0; s < x.nsteps(); ++s) {
        float all_lo = std::numeric_limits<float>::max(), all_hi = std::numeric_limits<float>::lowest();
        for (int64_t k = 0; k < x.nkinds; ++k) {
            all_lo = std::min(all_lo, x.ranges[static_cast<size_t>(2 * (s * x.nkinds + k))]);
            all_hi = std::max(all_hi, x.ranges[static_cast<size_t>(2 * (s * x.nkinds + k) + 1)]);
        }
        for (int64_t c = 0; c < set.veclen; ++c) {
            const size_t i = static_cast<size_t>(s * set.veclen + c);
            if (seen.lo[i] > seen.hi[i])
                continue;  // no sub-volume has nodes
            float lo = all_lo, hi = all_hi;
            if (per_column) {
                lo = x.ranges[static_cast<size_t>(2 * (s * x.nkinds + c))];
                hi = x.ranges[static_cast<size_t>(2 * (s * x.nkinds + c) + 1)];
            }
            if (!within(seen.lo[i], lo, hi) || !within(seen.hi[i], lo, hi)) {
                char line[256];
                std::snprintf(line, sizeof line,
                              "step %lld column %lld: values %g to %g, the index file gives %g to %g",
                              static_cast<long long>(x.start_step + s), static_cast<long long>(c),
                              static_cast<double>(seen.lo[i]), static_cast<double>(seen.hi[i]), static_cast<double>(lo),
                              static_cast<double>(hi));
                p.add(line);
            }
        }
    }
}

void check_contents(const output_set& set, const std::vector<char>& readable, problems& p) {
    const sdx_index& x = set.index;
    // Every column written node after node (a component number beyond the
    // last) looks like every column written column after column; the values
    // are read both ways, and either may fit the index.
    const bool either = !set.node_major && set.veclen > 1;
    seen_ranges seen, seen_node_major;
    seen.reset(static_cast<size_t>(x.nsteps() * set.veclen));
    if (either)
        seen_node_major.reset(static_cast<size_t>(x.nsteps() * set.veclen));
    std::vector<float> coords, values;
    std::vector<int32_t> connect;
    std::string error;
    int64_t elems = 0;
    for (int64_t m = 0; m < x.nvolumes && !p.enough(); ++m) {
        elems += x.elems[static_cast<size_t>(m)];
        if (!readable[static_cast<size_t>(m)])
            continue;
        if (read_geometry(set, m, coords, connect, error) != 0) {
            p.add(error);
            continue;
        }
        check_geometry(set, m, coords, connect, p);
        for (int64_t s = 0; s < x.nsteps(); ++s) {
            if (read_values(set, m, static_cast<int>(x.start_step + s), values, error) != 0) {
                p.add(error);
                break;
            }
            const int64_t nodes = x.nodes[static_cast<size_t>(m)];
            if (either)
                add_values(set, s, nodes, values, true, seen_node_major);
            if (!add_values(set, s, nodes, values, set.node_major, seen))
                p.add(value_file(set, m, static_cast<int>(x.start_step + s)) + ": holds a value that is not a number");
        }
    }
    if (elems != x.nelements)
        p.add("the sub-volumes hold " + std::to_string(elems) + " elements, the mesh " + std::to_string(x.nelements));
    problems outside;
    compare_ranges(set, seen, !set.node_major, outside);
    if (outside.count > 0 && either) {
        problems node_major;
        compare_ranges(set, seen_node_major, true, node_major);
        if (node_major.count == 0)
            return;
    }
    for (const std::string& line : outside.shown)
        p.add(line);
    p.count += outside.count - static_cast<int64_t>(outside.shown.size());
}

void print_counts(const char* what, const std::vector<int32_t>& counts) {
    int64_t lo = std::numeric_limits<int64_t>::max(), hi = 0, sum = 0;
    for (int32_t c : counts) {
        lo = std::min<int64_t>(lo, c);
        hi = std::max<int64_t>(hi, c);
        sum += c;
    }
    std::printf("  %-10s %12lld %14.2f %12lld\n", what, static_cast<long long>(lo),
                static_cast<double>(sum) / static_cast<double>(counts.size()), static_cast<long long>(hi));
}

void print_summary(const output_set& set, const tally& t) {
    const sdx_index& x = set.index;
    const char* type = x.element_type >= 0 && x.element_type < 15 ? k_type_names[x.element_type] : "unknown";
    const int64_t empty = std::count(x.nodes.begin(), x.nodes.end(), 0);
    std::printf("index file   %s/%s.sdx\n", set.dir.c_str(), set.prefix.c_str());
    std::printf("mesh         %d nodes, %d elements (%s), %d value columns\n", x.nnodes, x.nelements, type, x.nkinds);
    std::printf("steps        %d to %d (%lld)\n", x.start_step, x.end_step, static_cast<long long>(x.nsteps()));
    std::printf(
        "output       file_type %d, %d sub-volumes (%lld without nodes), %d value columns per file, "
        "%lld files of %lld bytes\n",
        x.mode, x.nvolumes, static_cast<long long>(empty), set.veclen, static_cast<long long>(t.files),
        static_cast<long long>(t.bytes));
    std::printf("per sub-volume        min           mean          max\n");
    print_counts("elements", x.elems);
    print_counts("nodes", x.nodes);
    std::printf("value ranges over all steps\n  column          minimum          maximum\n");
    for (int64_t k = 0; k < x.nkinds; ++k) {
        float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
        for (int64_t s = 0; s < x.nsteps(); ++s) {
            lo = std::min(lo, x.ranges[static_cast<size_t>(2 * (s * x.nkinds + k))]);
            hi = std::max(hi, x.ranges[static_cast<size_t>(2 * (s * x.nkinds + k) + 1)]);
        }
        std::printf("  %6lld %16.8g %16.8g\n", static_cast<long long>(k), static_cast<double>(lo),
                    static_cast<double>(hi));
    }
}

// The names in a folder, sorted; false when it can not be read.
bool list_folder(const std::string& dir, std::vector<std::string>& names) {
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    while (const dirent* e = readdir(d))
        names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return true;
}

// A per-type index of a mixed conversion: "TT-<prefix>.sdx".
bool is_type_index(const std::string& name, const std::string& prefix) {
    return name.size() == prefix.size() + 7 && std::isdigit(static_cast<unsigned char>(name[0])) &&
           std::isdigit(static_cast<unsigned char>(name[1])) && name[2] == '-' &&
           name.compare(3, prefix.size(), prefix) == 0 && name.compare(name.size() - 4, 4, ".sdx") == 0;
}

// The output prefix a file name was written with: "<prefix>_" or
// "TT-<prefix>_", followed by a number or the combined geometry's name. Other
// names (another prefix that begins with this one) are not the prefix's.
bool of_prefix(const std::string& name, const std::string& prefix, std::string& with) {
    auto starts = [&name, &prefix](size_t at) {
        return name.size() > at + prefix.size() + 1 && name.compare(at, prefix.size(), prefix) == 0 &&
               name[at + prefix.size()] == '_';
    };
    size_t at = 0;
    if (!starts(0)) {
        if (name.size() < 3 || !std::isdigit(static_cast<unsigned char>(name[0])) ||
            !std::isdigit(static_cast<unsigned char>(name[1])) || name[2] != '-' || !starts(3))
            return false;
        at = 3;
    }
    const std::string rest = name.substr(at + prefix.size() + 1);
    if (!std::isdigit(static_cast<unsigned char>(rest[0])) && rest != "coord.dat" && rest != "connect.dat")
        return false;
    with = name.substr(0, at + prefix.size());
    return true;
}

// The numbers a file name holds after its prefix ("00003_0000001_..."), at most three.
std::vector<int64_t> name_numbers(const std::string& rest) {
    std::vector<int64_t> numbers;
    size_t at = 0;
    while (numbers.size() < 3 && at < rest.size() && std::isdigit(static_cast<unsigned char>(rest[at]))) {
        int64_t n = 0;
        size_t digits = 0;
        for (; at < rest.size() && std::isdigit(static_cast<unsigned char>(rest[at])) && digits < 12; ++at, ++digits)
            n = 10 * n + (rest[at] - '0');
        numbers.push_back(n);
        if (at >= rest.size() || rest[at] != '_')
            break;
        ++at;
    }
    return numbers;
}

// Whether a file of the set's prefix is one its index implies.
bool belongs(const output_set& set, const std::string& name) {
    const sdx_index& x = set.index;
    const std::vector<int64_t> n = name_numbers(name.substr(set.prefix.size() + 1));
    auto step_of = [&x](int64_t t) { return t >= x.start_step && t <= x.end_step; };
    auto volume_of = [&x](int64_t v) { return v >= 1 && v <= x.nvolumes; };
    if (x.mode == 2) {
        if (name == base_name(coord_file(set, 0)) || name == base_name(connect_file(set, 0)))
            return true;
        return !n.empty() && step_of(n[0]) && name == base_name(value_file(set, 0, static_cast<int>(n[0])));
    }
    if (x.mode == 1)
        return n.size() >= 2 && n[0] >= 1 && n[0] <= group_count(set) && name == base_name(group_file(set, n[0] - 1));
    if (n.size() >= 2 && volume_of(n[0]) &&
        (name == base_name(coord_file(set, n[0] - 1)) || name == base_name(connect_file(set, n[0] - 1))))
        return true;
    if (n.size() < 3 || !step_of(n[0]) || !volume_of(n[1]))
        return false;
    const int t = static_cast<int>(n[0]);
    return name == base_name(descriptor_file(set, n[1] - 1, t)) || name == base_name(value_file(set, n[1] - 1, t));
}

// Files of the prefix that no checked index implies, as an earlier run with
// other settings leaves them. They do not make the output inconsistent.
void note_strays(const std::vector<std::string>& names, const std::string& prefix,
                 const std::vector<output_set>& sets) {
    std::vector<const std::string*> strays;
    for (const std::string& name : names) {
        std::string with;
        if (!of_prefix(name, prefix, with))
            continue;
        const auto set = std::find_if(sets.begin(), sets.end(), [&with](const output_set& s) { return s.prefix == with; });
        if (set == sets.end() || !belongs(*set, name))
            strays.push_back(&name);
    }
    if (strays.empty())
        return;
    std::printf("note: %zu file%s of the prefix %s belong%s to no index (left by an earlier run?); not a problem:",
                strays.size(), strays.size() == 1 ? "" : "s", prefix.c_str(), strays.size() == 1 ? "s" : "");
    for (size_t i = 0; i < strays.size() && i < k_shown_strays; ++i)
        std::printf("%s %s", i == 0 ? "" : ",", strays[i]->c_str());
    if (strays.size() > k_shown_strays)
        std::printf(" and %zu more", strays.size() - k_shown_strays);
    std::printf("\n");
}

// Checks one index and its files, prints the summary and the problems.
// Returns the verdict when they are not consistent, or an empty text; set is
// the opened output, or empty.
std::string check_index(const std::string& dir, const std::string& prefix, output_set& set) {
    std::string error;
    if (open_output(dir, prefix, set, error) != 0) {
        set = output_set();
        return "inconsistent: " + error;
    }
    std::vector<char> readable;
    tally t;
    problems p;
    t.files = 1;
    t.bytes = size_of_file(set.dir + "/" + set.prefix + ".sdx");
    check_files(set, readable, t, p);
    check_contents(set, readable, p);
    print_summary(set, t);
    for (const std::string& line : p.shown)
        std::printf("problem: %s\n", line.c_str());
    if (p.enough())
        std::printf("the check stopped after %lld problems\n", static_cast<long long>(p.count));
    if (p.count == 0)
        return std::string();
    return "inconsistent: " + std::to_string(p.count) + (p.count == 1 ? " problem" : " problems") +
           (p.count > static_cast<int64_t>(p.shown.size()) ? " (the first are shown)" : "");
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s --check OUTDIR PREFIX [--vtk FILE.vtm [--step N]]\n", program);
    return 255;
}

}  // namespace

bool is_check_command(int argc, char** argv) { return argc >= 2 && std::strcmp(argv[1], "--check") == 0; }

int run_check(int argc, char** argv) {
    if (argc < 4)
        return usage(argv[0]);
    const char* vtm = nullptr;
    const char* step_text = nullptr;
    for (int a = 4; a < argc; a += 2) {
        if (a + 1 >= argc)
            return usage(argv[0]);
        if (std::strcmp(argv[a], "--vtk") == 0)
            vtm = argv[a + 1];
        else if (std::strcmp(argv[a], "--step") == 0)
            step_text = argv[a + 1];
        else
            return usage(argv[0]);
    }
    const std::string dir = argv[2], prefix = argv[3];
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::printf("inconsistent: %s: %s\n", stat(dir.c_str(), &st) != 0 ? "no such folder" : "not a folder",
                    dir.c_str());
        return 1;
    }
    std::vector<std::string> names;
    list_folder(dir, names);
    // A mixed-type conversion writes one index per element type.
    std::vector<std::string> prefixes;
    if (size_of_file(dir + "/" + prefix + ".sdx") < 0)
        for (const std::string& name : names)
            if (is_type_index(name, prefix))
                prefixes.push_back(name.substr(0, name.size() - 4));
    const bool per_type = !prefixes.empty();
    if (!per_type)
        prefixes.push_back(prefix);
    std::vector<output_set> sets(prefixes.size());
    if (!per_type) {
        const std::string verdict = check_index(dir, prefix, sets[0]);
        note_strays(names, prefix, sets);
        std::printf("%s\n", verdict.empty() ? "consistent" : verdict.c_str());
        if (!verdict.empty())
            return 1;
    } else {
        std::vector<std::string> bad;
        for (size_t i = 0; i < prefixes.size(); ++i) {
            if (i > 0)
                std::printf("\n");
            const std::string verdict = check_index(dir, prefixes[i], sets[i]);
            std::printf("%s\n", verdict.empty() ? "consistent" : verdict.c_str());
            if (!verdict.empty())
                bad.push_back(prefixes[i]);
        }
        std::printf("\n");
        note_strays(names, prefix, sets);
        if (!bad.empty()) {
            std::printf("inconsistent: %zu of %zu per-type indexes (%s)\n", bad.size(), prefixes.size(),
                        joined(bad).c_str());
            return 1;
        }
        std::printf("consistent: %zu per-type index%s (%s)\n", prefixes.size(), prefixes.size() == 1 ? "" : "es",
                    joined(prefixes).c_str());
        if (!vtm)
            return 0;
        std::fprintf(stderr, "trov_filter: --vtk writes the sub-volumes of one index; give one of %s as PREFIX\n",
                     joined(prefixes).c_str());
        return 255;
    }
    const output_set& set = sets[0];
    std::string error;
    if (!vtm)
        return 0;
    char* end = nullptr;
    const long step = step_text ? std::strtol(step_text, &end, 10) : set.index.start_step;
    if (step_text && (*end != '\0' || step < set.index.start_step || step > set.index.end_step)) {
        std::fprintf(stderr, "trov_filter: --step %s is not a step of %d to %d\n", step_text, set.index.start_step,
                     set.index.end_step);
        return 255;
    }
    if (write_vtk_multiblock(set, static_cast<int>(step), vtm, error) != 0) {
        std::fprintf(stderr, "trov_filter: %s\n", error.c_str());
        return 1;
    }
    std::printf("wrote %s (step %ld)\n", vtm, step);
    return 0;
}
