// Writes an AVS UCD ASCII multi-step dataset: a lattice of hexahedra with a
// scalar and a 3-vector on the nodes and a scalar on the cells.
//
//   gen_ucd_ascii DIR NCELLS NSTEPS [--mixed|--old]
//                                     benchmark input: DIR/bench.inp (every
//                                     step repeats the geometry, full float
//                                     precision) and DIR/params.txt; --mixed
//                                     cuts every grid cell whose i + j is a
//                                     multiple of 3 into two prisms (half the
//                                     cells hexahedra, half prisms, about
//                                     NCELLS in all) and sets
//                                     multi_element_type; --old writes the
//                                     old single-step form (one header line
//                                     with every count, no step labels;
//                                     NSTEPS must be 1)
//   gen_ucd_ascii --example DIR       the small example dataset: DIR/cube.inp
//                                     (geometry in the first step only, four
//                                     decimals) and DIR/params.txt with paths
//                                     relative to the repository root
//
// Rows are formatted with std::to_chars in parallel blocks and written in
// order, so the files do not depend on the number of threads.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct lattice {
    int64_t nx, ny, nz;  // cells per axis
    int64_t px() const { return nx + 1; }
    int64_t py() const { return ny + 1; }
    int64_t pz() const { return nz + 1; }
    int64_t nnodes() const { return px() * py() * pz(); }
    int64_t ncells() const { return nx * ny * nz; }
    int64_t node(int64_t i, int64_t j, int64_t k) const { return 1 + i + px() * (j + py() * k); }
};

// A cut grid cell is listed as two prisms, one after the other.
struct cell_row {
    int64_t cell;  // grid cell
    int8_t part;   // -1 the whole hexahedron, 0 or 1 a prism
};

struct options {
    bool example = false;
    bool mixed = false;
    bool old_form = false;
    std::vector<cell_row> rows;  // mixed only
    const char* dir = nullptr;
    lattice grid{1, 1, 1};
    int nsteps = 1;
    const char* name = "bench";
    const char* cycle = "data_geom";
    double spacing = 1.0;
};

// A line under construction.
class row_writer {
public:
    explicit row_writer(std::string& out, bool example) : out_(out), example_(example) {}
    row_writer& i(int64_t v) {
        char b[24];
        auto r = std::to_chars(b, b + sizeof b, v);
        sep();
        out_.append(b, r.ptr);
        return *this;
    }
    row_writer& f(float v) {
        char b[48];
        // Four decimals keep the example small; the benchmark writes the
        // shortest text that reads back as the same float.
        auto r = example_ ? std::to_chars(b, b + sizeof b, static_cast<double>(v), std::chars_format::fixed, 4)
                          : std::to_chars(b, b + sizeof b, v);
        sep();
        out_.append(b, r.ptr);
        return *this;
    }
    row_writer& s(const char* text) {
        sep();
        out_.append(text);
        return *this;
    }
    void end() {
        out_.push_back('\n');
        first_ = true;
    }

private:
    void sep() {
        if (!first_)
            out_.push_back(' ');
        first_ = false;
    }
    std::string& out_;
    bool example_;
    bool first_ = true;
};

// Formats rows 0..n-1 with row(w, r) in parallel blocks and writes them.
template <typename Row>
bool write_rows(std::FILE* fp, int64_t n, bool example, Row&& row) {
    constexpr int64_t k_rows = 32768;
    constexpr int64_t k_group = 64;  // blocks formatted at a time
    std::vector<std::string> parts(k_group);
    for (int64_t g = 0; g * k_rows * k_group < n; ++g) {
        const int64_t first = g * k_rows * k_group;
        const int64_t nblocks = std::min<int64_t>(k_group, (n - first + k_rows - 1) / k_rows);
#pragma omp parallel for schedule(static)
        for (int64_t b = 0; b < nblocks; ++b) {
            std::string& s = parts[static_cast<size_t>(b)];
            s.clear();
            row_writer w(s, example);
            const int64_t begin = first + b * k_rows;
            const int64_t end = std::min(n, begin + k_rows);
            for (int64_t r = begin; r < end; ++r)
                row(w, r);
        }
        for (int64_t b = 0; b < nblocks; ++b) {
            const std::string& s = parts[static_cast<size_t>(b)];
            if (std::fwrite(s.data(), 1, s.size(), fp) != s.size())
                return false;
        }
    }
    return true;
}

bool write_text(std::FILE* fp, const std::string& s) {
    return std::fwrite(s.data(), 1, s.size(), fp) == s.size();
}

// Node position of node number r (0-based).
void position(const options& o, int64_t r, float xyz[3]) {
    const lattice& g = o.grid;
    const int64_t i = r % g.px();
    const int64_t j = (r / g.px()) % g.py();
    const int64_t k = r / (g.px() * g.py());
    xyz[0] = static_cast<float>(static_cast<double>(i) * o.spacing);
    xyz[1] = static_cast<float>(static_cast<double>(j) * o.spacing);
    xyz[2] = static_cast<float>(static_cast<double>(k) * o.spacing);
}

int64_t cell_count(const options& o) {
    return o.mixed ? static_cast<int64_t>(o.rows.size()) : o.grid.ncells();
}

// The cells of the mixed form, in mesh order.
void list_mixed_cells(options& o) {
    const lattice& g = o.grid;
    for (int64_t k = 0; k < g.nz; ++k)
        for (int64_t j = 0; j < g.ny; ++j)
            for (int64_t i = 0; i < g.nx; ++i) {
                const int64_t c = i + g.nx * (j + g.ny * k);
                if ((i + j) % 3 != 0) {
                    o.rows.push_back({c, -1});
                    continue;
                }
                o.rows.push_back({c, 0});
                o.rows.push_back({c, 1});
            }
}

bool write_geometry(std::FILE* fp, const options& o) {
    const lattice& g = o.grid;
    std::string head;
    row_writer header(head, o.example);
    header.i(g.nnodes()).i(cell_count(o));
    // The old form's header also holds the data counts of its one step.
    if (o.old_form)
        header.i(4).i(1).i(0);
    header.end();
    if (!write_text(fp, head))
        return false;
    bool ok = write_rows(fp, g.nnodes(), o.example, [&](row_writer& w, int64_t r) {
        float p[3];
        position(o, r, p);
        w.i(r + 1).f(p[0]).f(p[1]).f(p[2]).end();
    });
    return ok && write_rows(fp, cell_count(o), o.example, [&](row_writer& w, int64_t r) {
        const int64_t c = o.mixed ? o.rows[static_cast<size_t>(r)].cell : r;
        const int part = o.mixed ? o.rows[static_cast<size_t>(r)].part : -1;
        const int64_t i = c % g.nx;
        const int64_t j = (c / g.nx) % g.ny;
        const int64_t k = c / (g.nx * g.ny);
        const int64_t n[8] = {g.node(i, j, k),         g.node(i + 1, j, k),     g.node(i + 1, j + 1, k),
                              g.node(i, j + 1, k),     g.node(i, j, k + 1),     g.node(i + 1, j, k + 1),
                              g.node(i + 1, j + 1, k + 1), g.node(i, j + 1, k + 1)};
        static const int k_corners[3][8] = {{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 4, 5, 6}, {0, 2, 3, 4, 6, 7}};
        w.i(r + 1).i(1 + k * 3 / g.nz).s(part < 0 ? "hex" : "prism");
        for (int q = 0; q < (part < 0 ? 8 : 6); ++q)
            w.i(n[k_corners[part + 1][q]]);
        w.end();
    });
}

bool write_data(std::FILE* fp, const options& o, int step) {
    const lattice& g = o.grid;
    const float t = 0.25f * static_cast<float>(step);
    const float size = static_cast<float>(static_cast<double>(std::max({g.nx, g.ny, g.nz})) * o.spacing);
    // The old form has no data header line: its counts are in the header.
    const char* node_head = "4 1\n2 1 3\ntemperature, K\nvelocity, m/s\n";
    if (!write_text(fp, o.old_form ? node_head + 4 : node_head))
        return false;
    bool ok = write_rows(fp, g.nnodes(), o.example, [&](row_writer& w, int64_t r) {
        float p[3];
        position(o, r, p);
        const float x = p[0] / size;
        const float y = p[1] / size;
        const float z = p[2] / size;
        const float temperature = 300.0f + 50.0f * std::sin(6.0f * x + t) * std::cos(4.0f * y) + 20.0f * z;
        w.i(r + 1).f(temperature).f(-(y - 0.5f)).f(x - 0.5f).f(0.1f * t * z).end();
    });
    ok = ok && write_text(fp, "1 1\npressure, Pa\n");
    return ok && write_rows(fp, cell_count(o), o.example, [&](row_writer& w, int64_t r) {
        const int64_t c = o.mixed ? o.rows[static_cast<size_t>(r)].cell : r;
        const float x = (static_cast<float>(c % g.nx) + 0.5f) / static_cast<float>(g.nx);
        const float y = (static_cast<float>((c / g.nx) % g.ny) + 0.5f) / static_cast<float>(g.ny);
        w.i(r + 1).f(1.0e5f + 500.0f * std::cos(3.0f * x - t) * y).end();
    });
}

bool write_dataset(const options& o, const std::string& path) {
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) {
        std::fprintf(stderr, "gen_ucd_ascii: can not create %s\n", path.c_str());
        return false;
    }
    static char buffer[1 << 20];
    std::setvbuf(fp, buffer, _IOFBF, sizeof buffer);
    const bool repeat = std::strcmp(o.cycle, "data_geom") == 0;
    std::string head = "# AVS UCD multi-step ASCII dataset written by gen_ucd_ascii: " +
                       std::to_string(cell_count(o)) + (o.mixed ? " hexahedra and prisms, " : " hexahedra, ") +
                       std::to_string(o.nsteps) + " steps\n" +
                       std::to_string(o.nsteps) + "\n" + o.cycle + "\n";
    if (o.old_form)
        head = "# AVS UCD ASCII dataset of the old single-step form written by gen_ucd_ascii\n";
    bool ok = write_text(fp, head);
    if (o.old_form && ok) {
        ok = write_geometry(fp, o) && write_data(fp, o, 1);
        ok = (std::fclose(fp) == 0) && ok;
        if (!ok)
            std::fprintf(stderr, "gen_ucd_ascii: can not write %s\n", path.c_str());
        return ok;
    }
    for (int s = 1; ok && s <= o.nsteps; ++s) {
        ok = write_text(fp, "step" + std::to_string(s) + "\n");
        if (ok && (repeat || s == 1))
            ok = write_geometry(fp, o);
        ok = ok && write_data(fp, o, s);
    }
    ok = (std::fclose(fp) == 0) && ok;
    if (!ok)
        std::fprintf(stderr, "gen_ucd_ascii: can not write %s\n", path.c_str());
    return ok;
}

bool write_params(const options& o) {
    const std::string path = std::string(o.dir) + "/params.txt";
    std::FILE* fp = std::fopen(path.c_str(), "w");
    if (!fp) {
        std::fprintf(stderr, "gen_ucd_ascii: can not create %s\n", path.c_str());
        return false;
    }
    if (o.example)
        std::fprintf(fp,
                     "# The AVS UCD ASCII example; paths are relative to the repository root.\n"
                     "in_dir = examples/ucd_ascii\nucd_inp = %s.inp\nout_dir = out/ucd_ascii\nout_prefix = %s\n"
                     "start_step = 1\nend_step = %d\nn_layer = 1\n",
                     o.name, o.name, o.nsteps);
    else
        std::fprintf(fp,
                     "in_dir = %s\nucd_inp = %s.inp\nout_dir = %s/out\nout_prefix = %s\nstart_step = 1\n"
                     "end_step = %d\nn_layer = 3\n%s",
                     o.dir, o.name, o.dir, o.name, o.nsteps, o.mixed ? "multi_element_type = 1\n" : "");
    return std::fclose(fp) == 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: gen_ucd_ascii DIR NCELLS NSTEPS [--mixed|--old]\n"
                 "       gen_ucd_ascii --example DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The only way to learn what the generator writes, so it answers on
    // standard output and succeeds.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%s", "usage: gen_ucd_ascii DIR NCELLS NSTEPS [--mixed]\n"
    "       gen_ucd_ascii --example DIR\n"
    "\n"
    "Writes an AVS UCD ASCII dataset of about NCELLS hexahedra and NSTEPS steps, with a scalar and\n"
    "a 3-vector on the nodes and a scalar on the cells, into DIR:\n"
    "  DIR/bench.inp    the control file, every step with its geometry (--example: DIR/cube.inp,\n"
    "                   3 steps of a 16 x 14 x 12 lattice, geometry in the first step only)\n"
    "  DIR/params.txt   a parameter file that converts it: trov_filter DIR/params.txt\n"
    "--mixed cuts a third of the cells into two prisms each and sets multi_element_type.\n");
        return 0;
    }
    options o;
    if (argc == 3 && std::strcmp(argv[1], "--example") == 0) {
        o.example = true;
        o.dir = argv[2];
        o.grid = {16, 14, 12};
        o.nsteps = 3;
        o.name = "cube";
        o.cycle = "data";
        o.spacing = 0.125;
    } else if (argc == 4 ||
               (argc == 5 && (std::strcmp(argv[4], "--mixed") == 0 || std::strcmp(argv[4], "--old") == 0))) {
        o.dir = argv[1];
        o.mixed = argc == 5 && std::strcmp(argv[4], "--mixed") == 0;
        o.old_form = argc == 5 && !o.mixed;
        const long long ncells = std::atoll(argv[2]);
        o.nsteps = std::atoi(argv[3]);
        if (ncells < 1 || o.nsteps < 1 || (o.old_form && o.nsteps != 1))
            return usage();
        // Mixed, a third of the grid cells give two prisms each.
        const double cells = o.mixed ? 0.75 * static_cast<double>(ncells) : static_cast<double>(ncells);
        const int64_t n = std::max<int64_t>(1, std::llround(std::cbrt(cells)));
        o.grid = {n, n, std::max<int64_t>(1, std::llround(cells / static_cast<double>(n * n)))};
        o.spacing = 1.0 / static_cast<double>(n);
        if (o.mixed)
            list_mixed_cells(o);
    } else {
        return usage();
    }
    if (!write_dataset(o, std::string(o.dir) + "/" + o.name + ".inp") || !write_params(o))
        return 1;
    std::printf("%s/%s.inp: %lld nodes, %lld %s, %d steps\n", o.dir, o.name, static_cast<long long>(o.grid.nnodes()),
                static_cast<long long>(cell_count(o)), o.mixed ? "hexahedra and prisms" : "hexahedra", o.nsteps);
    return 0;
}
