// Writes a PLOT3D multi-block dataset for benchmarks, tests and examples:
//   gen_plot3d DIR NBLOCKS NI NJ NK NSTEPS NVARS [N_LAYER] [--text]
// Block b has (NI + b) x NJ x NK points of a warped grid, the blocks side by
// side along x. Framed little-endian 64-bit files: DIR/grid.xyz, and per
// step s (1..NSTEPS) DIR/flowNNNNNN.q (five values per point) and, when NVARS
// is above 0, DIR/funcNNNNNN.f (NVARS values per point). DIR/plot3d.cfg
// describes them; DIR/params.txt converts steps 1..NSTEPS into DIR/out with
// n_layer N_LAYER (default 2). --text writes the same numbers as text, six
// a line (each real the shortest that reads back as the same double), and
// a configuration that reads them so.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct block {
    int32_t ni, nj, nk;
    int64_t points() const { return int64_t{ni} * nj * nk; }
};

// Buffered output of framed records, or of their numbers as text.
class record_out {
public:
    record_out(const std::string& path, bool text)
        : path_(path), fp_(std::fopen(path.c_str(), "wb")), text_(text) {}
    ~record_out() { close(); }
    bool ok() const { return fp_ != nullptr; }
    void marker(int64_t bytes) {
        const int32_t m = static_cast<int32_t>(bytes);
        if (!text_)
            raw(&m, 4);
    }
    void i32(int32_t v) { text_ ? number(v) : raw(&v, 4); }
    void f64(double v) { text_ ? number(v) : raw(&v, 8); }
    bool close() {
        if (!fp_)
            return !failed_;
        if (text_ && column_ % 6 != 0)
            raw("\n", 1);
        flush();
        failed_ = std::fclose(fp_) != 0 || failed_;
        fp_ = nullptr;
        if (failed_)
            std::fprintf(stderr, "gen_plot3d: can not write %s\n", path_.c_str());
        return !failed_;
    }

private:
    template <typename T>
    void number(T v) {
        char b[40];
        auto r = std::to_chars(b, b + sizeof b - 1, v);
        *r.ptr++ = ++column_ % 6 == 0 ? '\n' : ' ';
        raw(b, static_cast<size_t>(r.ptr - b));
    }
    void raw(const void* p, size_t n) {
        const char* c = static_cast<const char*>(p);
        buf_.insert(buf_.end(), c, c + n);
        if (buf_.size() >= (size_t{8} << 20))
            flush();
    }
    void flush() {
        if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), fp_) != buf_.size())
            failed_ = true;
        buf_.clear();
    }
    std::string path_;
    std::FILE* fp_;
    std::vector<char> buf_;
    bool failed_ = false;
    bool text_;
    int64_t column_ = 0;
};

// Point (i, j, k) of block b.
void point(int b, const block& bl, int64_t i, int64_t j, int64_t k, double xyz[3]) {
    const double x = b * 1.0 + static_cast<double>(i) / (bl.ni - 1 > 0 ? bl.ni - 1 : 1);
    const double y = static_cast<double>(j) / (bl.nj - 1 > 0 ? bl.nj - 1 : 1);
    const double z = static_cast<double>(k) / (bl.nk - 1 > 0 ? bl.nk - 1 : 1);
    xyz[0] = x + 0.05 * std::sin(3.0 * y);
    xyz[1] = y + 0.05 * std::sin(2.0 * z + x);
    xyz[2] = z + 0.05 * std::cos(2.0 * x);
}

double value(int var, int step, const double xyz[3]) {
    return std::sin(xyz[0] * (1 + var)) + std::cos(xyz[1] * 2.0 - step) + xyz[2] * (var + 0.5) + 0.1 * step;
}

void header_records(record_out& out, const std::vector<block>& blocks, int32_t nvars) {
    const int64_t nb = static_cast<int64_t>(blocks.size());
    out.marker(4);
    out.i32(static_cast<int32_t>(nb));
    out.marker(4);
    const int64_t per = nvars >= 0 ? 4 : 3;
    out.marker(per * 4 * nb);
    for (const block& b : blocks) {
        out.i32(b.ni);
        out.i32(b.nj);
        out.i32(b.nk);
        if (nvars >= 0)
            out.i32(nvars);
    }
    out.marker(per * 4 * nb);
}

// Writes each block's columns: column c of every point, c = 0 .. ncols-1.
template <typename F>
void columns(record_out& out, int b, const block& bl, int ncols, F&& f) {
    out.marker(int64_t{ncols} * bl.points() * 8);
    for (int c = 0; c < ncols; ++c)
        for (int64_t k = 0; k < bl.nk; ++k)
            for (int64_t j = 0; j < bl.nj; ++j)
                for (int64_t i = 0; i < bl.ni; ++i) {
                    double xyz[3];
                    point(b, bl, i, j, k, xyz);
                    out.f64(f(c, xyz));
                }
    out.marker(int64_t{ncols} * bl.points() * 8);
}

}  // namespace

int main(int argc, char** argv) {
    // The only way to learn what the generator writes, so it answers on
    // standard output and succeeds.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%s", "usage: gen_plot3d DIR NBLOCKS NI NJ NK NSTEPS NVARS [N_LAYER] [--text]\n"
    "\n"
    "Writes a PLOT3D multi-block dataset into DIR (made when missing): block b has (NI + b) x NJ x NK\n"
    "points of a warped grid, framed little-endian 64-bit files:\n"
    "  DIR/grid.xyz           the grid of every block\n"
    "  DIR/flowNNNNNN.q       per step: the solution, five values per point\n"
    "  DIR/funcNNNNNN.f       per step, when NVARS is above 0: NVARS values per point\n"
    "  DIR/plot3d.cfg         the configuration that describes them\n"
    "  DIR/params.txt         a parameter file that converts steps 1..NSTEPS (n_layer N_LAYER, default 2)\n"
    "                         into DIR/out: trov_filter DIR/params.txt\n"
    "--text: the same numbers as text, six a line, and a configuration that reads them so\n");
        return 0;
    }
    const bool text = argc > 8 && std::strcmp(argv[argc - 1], "--text") == 0;
    if (text)
        --argc;
    if (argc < 8) {
        std::fprintf(stderr, "usage: gen_plot3d DIR NBLOCKS NI NJ NK NSTEPS NVARS [N_LAYER] [--text]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int nblocks = std::atoi(argv[2]);
    const int ni = std::atoi(argv[3]), nj = std::atoi(argv[4]), nk = std::atoi(argv[5]);
    const int nsteps = std::atoi(argv[6]);
    const int nvars = std::atoi(argv[7]);
    const int n_layer = argc > 8 ? std::atoi(argv[8]) : 2;
    if (nblocks < 1 || ni < 1 || nj < 1 || nk < 1 || nsteps < 1 || nvars < 0) {
        std::fprintf(stderr, "gen_plot3d: sizes must be positive\n");
        return 2;
    }
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "gen_plot3d: can not create %s\n", dir.c_str());
        return 1;
    }
    std::vector<block> blocks;
    for (int b = 0; b < nblocks; ++b)
        blocks.push_back({ni + b, nj, nk});

    bool ok = true;
    {
        record_out g(dir + "/grid.xyz", text);
        ok = ok && g.ok();
        header_records(g, blocks, -1);
        for (int b = 0; b < nblocks; ++b)
            columns(g, b, blocks[b], 3, [](int c, const double* xyz) { return xyz[c]; });
        ok = g.close() && ok;
    }
    for (int s = 1; s <= nsteps; ++s) {
        char name[64];
        std::snprintf(name, sizeof name, "/flow%06d.q", s);
        record_out q(dir + name, text);
        ok = ok && q.ok();
        header_records(q, blocks, -1);
        for (int b = 0; b < nblocks; ++b) {
            q.marker(32);
            const double h[4] = {0.5, 2.0, 1.0e6, static_cast<double>(s)};
            for (double v : h)
                q.f64(v);
            q.marker(32);
            columns(q, b, blocks[b], 5, [s](int c, const double* xyz) { return value(c, s, xyz); });
        }
        ok = q.close() && ok;
        if (nvars == 0)
            continue;
        std::snprintf(name, sizeof name, "/func%06d.f", s);
        record_out f(dir + name, text);
        ok = ok && f.ok();
        header_records(f, blocks, nvars);
        for (int b = 0; b < nblocks; ++b)
            columns(f, b, blocks[b], nvars, [s](int c, const double* xyz) { return value(c + 5, s, xyz); });
        ok = f.close() && ok;
    }

    std::FILE* cfg = std::fopen((dir + "/plot3d.cfg").c_str(), "w");
    std::FILE* par = std::fopen((dir + "/params.txt").c_str(), "w");
    if (!cfg || !par) {
        std::fprintf(stderr, "gen_plot3d: can not write the configuration\n");
        return 1;
    }
    const char* mode = text ? "ascii" : "binary";
    std::fprintf(cfg,
                 "# %s files\n"
                 "coordinate_file_prefix=grid\ncoordinate_file_suffix=xyz\ncoordinate_read_mode=%s\n"
                 "solution_file_prefix=flow\nsolution_file_suffix=q\nsolution_read_mode=%s\n",
                 text ? "text" : "framed little-endian 64-bit", mode, mode);
    if (nvars > 0)
        std::fprintf(cfg, "function_file_prefix=func\nfunction_file_suffix=f\nfunction_read_mode=%s\n", mode);
    std::fprintf(par,
                 "in_dir = %s\nplot3d_config_file = plot3d.cfg\nstart_step = 1\nend_step = %d\nn_layer = %d\n"
                 "out_dir = %s/out\nout_prefix = plot3d\n",
                 dir.c_str(), nsteps, n_layer, dir.c_str());
    ok = std::fclose(cfg) == 0 && ok;
    ok = std::fclose(par) == 0 && ok;
    int64_t points = 0;
    for (const block& b : blocks)
        points += b.points();
    std::printf("%lld points in %d blocks, %d steps\n", static_cast<long long>(points), nblocks, nsteps);
    return ok ? 0 : 1;
}
