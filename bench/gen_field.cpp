// Writes an AVS field file with raw binary files for benchmarks, tests and
// examples:
//   gen_field DIR KIND NX NY NZ NSTEPS [N_LAYER] [--text]
// KIND is irregular (x, y, z of every node interleaved in one float file,
// a warped grid), rectilinear (one float file per axis) or uniform (no
// coordinate file, extents in the field file). Two value components, each in
// one float file that holds all NSTEPS steps one after another and stays
// open from step to step. NZ 1 gives a 2-D grid. DIR/params.txt converts the
// field into DIR/out with n_layer N_LAYER (default 3). --text writes the
// value files as text, one number a line (the shortest that reads back as
// the same float).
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

// Builds a synthetic data set in one pass: main checks the arguments, makes the directory, then
// writes coordinates, values, the field description and the parameter file in that order, stopping
// at the first failure. Coordinates and values are computed from indices alone, so equal arguments
// give the same numbers. Nothing in the value files says which node a number belongs to; they
// match the coordinates only because both follow the same node order, x fastest, then y, then z.
// The layout that field_text describes (file names, skip, stride, file type) must therefore change
// together with the writers.
struct grid {
    int64_t nx = 0, ny = 0, nz = 0;
    int64_t nodes() const { return nx * ny * nz; }
};

// Buffered float output to one file.
class float_out {
public:
    // A failed open only leaves fp_ null. The caller must test ok() before the first put, because
    // flush hands fp_ straight to fwrite, and close() on a file that never opened reports success.
    explicit float_out(const std::string& path) : path_(path), fp_(std::fopen(path.c_str(), "wb")) {}
    ~float_out() { close(); }
    void put(float v) {
        // Values collect until 1 << 20 floats (4 MiB) are held; the remainder goes out in close().
        buf_.push_back(v);
        if (buf_.size() >= (1u << 20))
            flush();
    }
    bool close() {
        // A null fp_ marks the file as already closed, so the destructor can call close() again
        // after an explicit call without a second fclose, and a repeated call returns the
        // remembered result.
        if (!fp_)
            return !failed_;
        flush();
        // fclose stands left of the || so that it runs even after an earlier write error. Its own
        // result counts too, since stdio may hand over the last bytes only here.
        failed_ = std::fclose(fp_) != 0 || failed_;
        fp_ = nullptr;
        if (failed_)
            std::fprintf(stderr, "gen_field: can not write %s\n", path_.c_str());
        return !failed_;
    }
    bool ok() const { return fp_ != nullptr; }

private:
    void flush() {
        // An error is only remembered here; later puts carry on, and close() reports it once. The
        // floats go out in the machine's own byte order.
        if (!buf_.empty() && std::fwrite(buf_.data(), 4, buf_.size(), fp_) != buf_.size())
            failed_ = true;
        buf_.clear();
    }
    std::string path_;
    std::FILE* fp_;
    std::vector<float> buf_;
    bool failed_ = false;
};

// Buffered text output to one file, one number a line.
class text_out {
public:
    explicit text_out(const std::string& path) : path_(path), fp_(std::fopen(path.c_str(), "w")) {}
    ~text_out() { close(); }
    void put(float v) {
        char b[48];
        // to_chars writes no terminator and returns the position after the last digit, where the
        // newline goes. The shortest form of a float takes far fewer than 48 characters, which
        // leaves room for it.
        auto r = std::to_chars(b, b + sizeof b, v);
        *r.ptr = '\n';
        buf_.append(b, r.ptr + 1);
        if (buf_.size() >= (1u << 22))
            flush();
    }
    bool close() {
        if (!fp_)
            return !failed_;
        flush();
        failed_ = std::fclose(fp_) != 0 || failed_;
        fp_ = nullptr;
        if (failed_)
            std::fprintf(stderr, "gen_field: can not write %s\n", path_.c_str());
        return !failed_;
    }
    bool ok() const { return fp_ != nullptr; }

private:
    void flush() {
        if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), fp_) != buf_.size())
            failed_ = true;
        buf_.clear();
    }
    std::string path_;
    std::FILE* fp_;
    std::string buf_;
    bool failed_ = false;
};

// The warped grid: every node has its own coordinates.
void warped(int64_t i, int64_t j, int64_t k, float xyz[3]) {
    const double x = static_cast<double>(i), y = static_cast<double>(j), z = static_cast<double>(k);
    // Each coordinate also depends on other indices, so no axis can be described by a single list
    // of values. Node (0, 0, 0), for example, lands at (0, 0.2, 0).
    xyz[0] = static_cast<float>(x + 0.3 * std::sin(0.11 * y + 0.07 * z));
    xyz[1] = static_cast<float>(y + 0.2 * std::cos(0.13 * x) + 0.05 * z);
    xyz[2] = static_cast<float>(z * 0.8 + 0.1 * std::sin(0.05 * (x + y)));
}

float value_of(int column, int64_t n, int step) {
    // The value depends on the running node index and the step, not on the grid's shape. At node
    // 0, step 2 gives 0 + 2 = 2 in column 0 and 1 * 2 - 1 = 1 in column 1, so steps can be told
    // apart.
    const double t = static_cast<double>(n);
    return column == 0 ? static_cast<float>(std::sin(0.001 * t) * 100.0 + step)
                       : static_cast<float>(std::cos(0.0003 * t) * step - 0.5 * step);
}

// Coordinates are binary even with --text, as field_text declares them.
bool write_coordinates(const std::string& dir, const std::string& kind, const grid& g) {
    if (kind == "irregular") {
        float_out out(dir + "/xyz.dat");
        if (!out.ok())
            return false;
        // This order gives node (i, j, k) the index i + nx * (j + ny * k), the same n that
        // write_values counts. All three coordinates are written for a 2-D grid too, which keeps
        // the stride at 3.
        for (int64_t k = 0; k < g.nz; ++k)
            for (int64_t j = 0; j < g.ny; ++j)
                for (int64_t i = 0; i < g.nx; ++i) {
                    float xyz[3];
                    warped(i, j, k, xyz);
                    out.put(xyz[0]);
                    out.put(xyz[1]);
                    out.put(xyz[2]);
                }
        return out.close();
    }
    if (kind == "rectilinear") {
        const int64_t n[3] = {g.nx, g.ny, g.nz};
        for (int a = 0; a < 3; ++a) {
            float_out out(dir + "/axis" + std::to_string(a + 1) + ".dat");
            if (!out.ok())
                return false;
            for (int64_t i = 0; i < n[a]; ++i)
                out.put(static_cast<float>(i) * (1.0f + 0.25f * static_cast<float>(a)) +
                        0.01f * static_cast<float>(i * i));
            if (!out.close())
                return false;
        }
    }
    // Reached by the uniform kind with nothing written, and by rectilinear after its three axis
    // files.
    return true;
}

// Writes both value files, every step one after the other.
template <typename Out>
bool write_values(const std::string& dir, const grid& g, int nsteps) {
    for (int c = 0; c < 2; ++c) {
        Out out(dir + "/value" + std::to_string(c + 1) + ".dat");
        if (!out.ok())
            return false;
        // The file stays open across the steps, so step s begins at value (s - 1) * nodes. Steps
        // count from 1, like start_step in the parameter file.
        for (int s = 1; s <= nsteps; ++s)
            for (int64_t n = 0; n < g.nodes(); ++n)
                out.put(value_of(c, n, s));
        if (!out.close())
            return false;
    }
    return true;
}

std::string field_text(const std::string& kind, const grid& g, int nsteps, bool text) {
    // One layer in z makes the field 2-D: dim3 and the third coord line are left out, although the
    // z data are still in the files.
    const bool planar = g.nz == 1;
    std::string t = "# AVS field file\n";
    t += "nstep=" + std::to_string(nsteps) + "\n";
    t += "ndim=" + std::string(planar ? "2" : "3") + "\n";
    t += "dim1=" + std::to_string(g.nx) + "\ndim2=" + std::to_string(g.ny) + "\n";
    if (!planar)
        t += "dim3=" + std::to_string(g.nz) + "\n";
    t += "nspace=" + std::string(planar ? "2" : "3") + "\nveclen=2\ndata=float\nfield=" + kind + "\n";
    const int naxes = planar ? 2 : 3;
    if (kind == "uniform") {
        t += "min_ext=-1.0 -2.0 0.0\n";
        // A 10 x 5 x 4 grid gets the upper extents 10.0, 5.5 and 4.0.
        t += "max_ext=" + std::to_string(g.nx) + ".0 " + std::to_string(g.ny) + ".5 " + std::to_string(g.nz) + ".0\n";
    }
    for (int a = 0; a < naxes; ++a) {
        const std::string n = std::to_string(a + 1);
        // skip counts bytes and stride counts floats: y has skip 4, so the y of node n sits at
        // byte 4 + 12 * n of xyz.dat.
        if (kind == "irregular")
            t += "coord " + n + " file=xyz.dat filetype=binary skip=" + std::to_string(4 * a) + " stride=3\n";
        else if (kind == "rectilinear")
            t += "coord " + n + " file=axis" + n + ".dat filetype=binary\n";
    }
    // The same files in every step: the block after DO repeats.
    const std::string type = text ? "ascii" : "binary";
    const std::string values = "variable 1 file=value1.dat filetype=" + type + " close=0\n" +
                               "variable 2 file=value2.dat filetype=" + type + " close=0\n";
    t += values + "EOT\n";
    // The block above already serves the first step, so a single-step field needs no DO loop.
    if (nsteps > 1)
        t += "DO\n" + values + "EOT\nENDDO\n";
    return t;
}

bool write_text_file(const std::string& path, const std::string& text) {
    std::FILE* fp = std::fopen(path.c_str(), "w");
    // The fclose result is part of the test because buffered text may fail to reach the file only
    // at that point.
    if (!fp || std::fputs(text.c_str(), fp) < 0 || std::fclose(fp) != 0) {
        std::fprintf(stderr, "gen_field: can not write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The only way to learn what the generator writes, so it answers on
    // standard output and succeeds.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%s", "usage: gen_field DIR irregular|rectilinear|uniform NX NY NZ NSTEPS [N_LAYER]\n"
    "\n"
    "Writes an AVS field file of NX x NY x NZ points (NZ 1: a 2-D grid) with NSTEPS steps of two\n"
    "value components into DIR (made when missing):\n"
    "  DIR/field.fld       the field file\n"
    "  DIR/xyz.dat         irregular: x, y, z of every point (floats); rectilinear:\n"
    "                      DIR/axis1.dat to DIR/axis3.dat, one float per grid line; uniform: none\n"
    "  DIR/value1.dat, DIR/value2.dat  the values of each component, all steps one after another\n"
    "  DIR/params.txt      a parameter file that converts the field into DIR/out with n_layer\n"
    "                      N_LAYER (default 3): trov_filter DIR/params.txt\n");
        return 0;
    }
    // Argument a is stored in v[a - 3]: NX, NY, NZ, NSTEPS, then N_LAYER, whose preset 3 stays
    // when it is not given.
    long long v[5] = {0, 0, 0, 0, 3};
    // The flag is recognised only as the last argument, after the six required ones. Dropping it
    // from argc lets the count test below see 7 or 8 either way.
    const bool text = argc > 7 && std::strcmp(argv[argc - 1], "--text") == 0;
    if (text)
        --argc;
    bool ok = argc == 7 || argc == 8;
    for (int a = 3; ok && a < argc; ++a) {
        char* tail = nullptr;
        v[a - 3] = std::strtoll(argv[a], &tail, 10);
        // The whole argument must be a number; the minimum is 1, except for N_LAYER, where 0 is
        // allowed.
        ok = tail && *tail == '\0' && v[a - 3] >= (a == 7 ? 0 : 1);
    }
    const std::string kind = argc > 2 ? argv[2] : "";
    // The writers do not check the kind again, so an unknown name has to stop here. NX and NY need
    // at least 2 nodes, while NZ may be 1.
    ok = ok && (kind == "irregular" || kind == "rectilinear" || kind == "uniform") && v[0] > 1 && v[1] > 1 &&
         v[0] * v[1] * v[2] <= 2000000000LL && v[4] <= 8;
    if (!ok) {
        std::fprintf(stderr, "usage: %s DIR irregular|rectilinear|uniform NX NY NZ NSTEPS [N_LAYER] [--text]\n",
                     argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // An existing directory is accepted, and files of the same names in it are overwritten.
    // Missing parent directories are not made.
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "%s: can not create %s: %s\n", argv[0], dir.c_str(), std::strerror(errno));
        return 1;
    }
    const grid g{v[0], v[1], v[2]};
    const int nsteps = static_cast<int>(v[3]);
    if (!write_coordinates(dir, kind, g))
        return 1;
    // The writer chosen here must agree with the file type that field_text puts in the variable
    // lines, so both follow the same flag.
    if (!(text ? write_values<text_out>(dir, g, nsteps) : write_values<float_out>(dir, g, nsteps)))
        return 1;
    if (!write_text_file(dir + "/field.fld", field_text(kind, g, nsteps, text)) ||
        !write_text_file(dir + "/params.txt", "in_dir = " + dir + "\nfield_file = field.fld\nout_dir = " + dir +
                                                  "/out\nout_prefix = field\nstart_step = 1\nend_step = " +
                                                  std::to_string(nsteps) + "\nn_layer = " + std::to_string(v[4]) +
                                                  "\n"))
        return 1;
    std::printf("%s/field.fld: %s grid of %lld x %lld x %lld nodes, %d steps\n", dir.c_str(), kind.c_str(),
                static_cast<long long>(g.nx), static_cast<long long>(g.ny), static_cast<long long>(g.nz), nsteps);
    return 0;
}
