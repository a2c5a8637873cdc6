// Writes an AVS UCD binary series for benchmarks and examples:
//   gen_ucd_binary DIR NCELLS NSTEPS [--shuffle] [--markers] [--mixed] [--cell-data] [--id-stride P]
// About NCELLS hexahedra on a regular grid, node components pressure (1) and
// velocity (3) in datatype 1, nodes as desc_type 1 records. Step 1 is a full
// file, later steps hold values only. DIR/params.txt converts the series into
// DIR/out with n_layer 3. --shuffle gives the nodes a random permutation of
// ids (the connectivity names ids); --markers frames every record with 4-byte
// length markers. --mixed cuts every grid cell whose i + j is a multiple of 3
// into two prisms (half the cells hexahedra, half prisms, in mesh order
// interleaved; the grid is chosen for about NCELLS cells in all) and sets
// multi_element_type in DIR/params.txt; --cell-data adds a cell component
// density (1). --id-stride P numbers the nodes 1, 1 + P, 1 + 2P, ... (the
// ids that all fell into one bucket of a hash table of P buckets).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

// Buffered record output, bare or framed.
class record_out {
public:
    // The writer borrows fp and has no destructor that flushes, so the caller must call flush()
    // before it closes the file, or the tail still in buf_ is lost.
    record_out(std::FILE* fp, bool markers) : fp_(fp), markers_(markers) {}

    // Starts a record of n payload bytes.
    void begin(int64_t n) {
        // The marker is the payload length as a signed 32-bit number, so a framed record has to
        // stay below 2^31 bytes. Without markers begin and end write nothing and the records
        // simply follow each other.
        if (markers_)
            i32(static_cast<int32_t>(n));
    }
    // Takes the same n as begin(). Nothing compares n with the bytes written in between, so each
    // caller has to keep both lengths and the payload in step by hand.
    void end(int64_t n) {
        if (markers_)
            i32(static_cast<int32_t>(n));
    }
    // Bytes are appended as they lie in memory, so numbers come out in the byte order of the
    // machine. The buffer goes out once it reaches 8 MiB; a failed write here is not returned but
    // kept in failed_.
    void raw(const void* p, size_t n) {
        const char* c = static_cast<const char*>(p);
        buf_.insert(buf_.end(), c, c + n);
        if (buf_.size() >= (8u << 20))
            flush();
    }
    void i32(int32_t v) { raw(&v, 4); }
    void f32(float v) { raw(&v, 4); }
    void record_i32(int32_t v) {
        begin(4);
        i32(v);
        end(4);
    }
    void record_f32(float v) {
        begin(4);
        f32(v);
        end(4);
    }
    // A failure is sticky: once a write falls short, every later call returns false too, so
    // checking the last flush is enough. The buffer is emptied even then, which keeps memory
    // bounded while the caller carries on.
    bool flush() {
        if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), fp_) != buf_.size())
            failed_ = true;
        buf_.clear();
        return !failed_;
    }
    bool failed() const { return failed_; }

private:
    std::FILE* fp_;
    bool markers_;
    bool failed_ = false;
    std::vector<char> buf_;
};

// The three sizes count cells and have no defaults; they must be set before any method is called.
struct grid {
    int64_t nx, ny, nz;
    bool mixed = false;
    // Each axis has one node more than cells, so 2 x 2 x 2 cells have 27 nodes.
    int64_t nodes() const { return (nx + 1) * (ny + 1) * (nz + 1); }
    int64_t cells() const { return nx * ny * nz; }
    // Zero-based index with i running fastest, then j, then k. With nx = ny = 2, node (1, 2, 1) is
    // 1 + 3 * (2 + 3 * 1) = 16. node_xyz undoes this formula, so the two must change together.
    int64_t node(int64_t i, int64_t j, int64_t k) const { return i + (nx + 1) * (j + (ny + 1) * k); }
    // With mixed, the grid cell becomes two prisms.
    bool split(int64_t i, int64_t j) const { return mixed && (i + j) % 3 == 0; }
    // split() does not depend on k, so one layer is counted and multiplied by nz. A mixed layer of
    // 3 x 3 cells has three cut cells, (0,0), (2,1) and (1,2), and so 6 + 3 * 2 = 12 elements.
    int64_t elements() const {
        int64_t n = 0;
        for (int64_t j = 0; j < ny; ++j)
            for (int64_t i = 0; i < nx; ++i)
                n += split(i, j) ? 2 : 1;
        return n * nz;
    }
};

// Calls put(type, corners, count, cell) for every element in mesh order,
// cell being the grid cell it lies in.
template <typename F>
void for_each_element(const grid& g, F&& put) {
    // write_step runs this loop once for each per-element record, and a reader can match those
    // records only by position, so the order has to be the same on every call.
    for (int64_t k = 0; k < g.nz; ++k)
        for (int64_t j = 0; j < g.ny; ++j)
            for (int64_t i = 0; i < g.nx; ++i) {
                // Corners 0 to 3 go round the lower face and 4 to 7 round the upper one, corner q
                // + 4 lying above corner q.
                const int64_t c[8] = {g.node(i, j, k),         g.node(i + 1, j, k),     g.node(i + 1, j + 1, k),
                                      g.node(i, j + 1, k),     g.node(i, j, k + 1),     g.node(i + 1, j, k + 1),
                                      g.node(i + 1, j + 1, k + 1), g.node(i, j + 1, k + 1)};
                // Both prisms of a cut cell get this same number.
                const int64_t cell = i + g.nx * (j + g.ny * k);
                if (!g.split(i, j)) {
                    put(7, c, 8, cell);
                    continue;
                }
                // The cut runs along the diagonal from corner 0 to corner 2 and its copy above, so
                // both prisms share the face 0, 2, 6, 4. The side faces stay whole quadrilaterals,
                // and since the choice of cut cells is the same in every layer, cells stacked on
                // each other also meet face to face.
                const int64_t p0[6] = {c[0], c[1], c[2], c[4], c[5], c[6]};
                const int64_t p1[6] = {c[0], c[2], c[3], c[4], c[6], c[7]};
                put(6, p0, 6, cell);
                put(6, p1, 6, cell);
            }
}

// Takes the zero-based index of grid::node, not a node id. With nx = ny = 2, n = 16 gives i = 16 %
// 3 = 1, j = 5 % 3 = 2 and k = 16 / 9 = 1.
void node_xyz(const grid& g, int64_t n, float xyz[3]) {
    // One spacing for all three axes keeps the cells cubes; the longest axis spans 0 to 1 and the
    // others end earlier.
    const double h = 1.0 / static_cast<double>(std::max(g.nx, std::max(g.ny, g.nz)));
    const int64_t i = n % (g.nx + 1);
    const int64_t j = (n / (g.nx + 1)) % (g.ny + 1);
    const int64_t k = n / ((g.nx + 1) * (g.ny + 1));
    xyz[0] = static_cast<float>(i * h);
    xyz[1] = static_cast<float>(j * h);
    xyz[2] = static_cast<float>(k * h);
}

// ids holds one id per grid node, indexed by the node's grid index. The geometry is written only
// when full is set; a file without it relies on its values standing in the node and element order
// of the full file.
bool write_step(const std::string& path, const grid& g, int step, bool full, bool markers, bool cell_data,
                const std::vector<int32_t>& ids) {
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) {
        std::fprintf(stderr, "gen_ucd_binary: can not create %s\n", path.c_str());
        return false;
    }
    record_out w(fp, markers);
    w.begin(7);
    w.raw("AVS UCD", 7);
    w.end(7);
    w.record_f32(1.0f);
    // Zero-filled because all 70 bytes are written: whatever follows the text has to be defined,
    // and snprintf cuts a longer text at 69 characters.
    char title[70] = {};
    std::snprintf(title, sizeof(title), "gen_ucd_binary %lld hexahedra", static_cast<long long>(g.cells()));
    w.begin(70);
    w.raw(title, 70);
    w.end(70);
    w.record_i32(step);
    w.record_f32(0.1f * static_cast<float>(step));
    const int64_t nn = g.nodes();
    const int64_t ne = g.elements();
    if (full) {
        w.record_i32(static_cast<int32_t>(nn));
        w.record_i32(1);
        for (int64_t n = 0; n < nn; ++n) {
            float xyz[3];
            node_xyz(g, n, xyz);
            // 4 bytes of id and 3 * 4 bytes of coordinates.
            w.begin(16);
            // The id changes with the options while the position comes from n alone, so a shuffle
            // renames the nodes without moving them.
            w.i32(ids[n]);
            w.raw(xyz, 12);
            w.end(16);
        }
        w.record_i32(static_cast<int32_t>(ne));
        // From here on one record holds the whole mesh, not one element, so its length grows with
        // ne.
        w.begin(4 * ne);
        for (int64_t e = 0; e < ne; ++e)
            w.i32(static_cast<int32_t>(e + 1));
        w.end(4 * ne);
        w.begin(4 * ne);
        for (int64_t e = 0; e < ne; ++e)
            w.i32(static_cast<int32_t>(1 + e % 3));
        w.end(4 * ne);
        w.begin(ne);
        for_each_element(g, [&](char type, const int64_t*, int, int64_t) { w.raw(&type, 1); });
        w.end(ne);
        // The length marker stands in front of the payload, so the corners are counted in a pass
        // of their own: 8 for a whole cell, 2 * 6 = 12 for a cut one.
        int64_t corners = 0;
        for_each_element(g, [&](char, const int64_t*, int n, int64_t) { corners += n; });
        w.begin(4 * corners);
        // Corners arrive as grid indices and are translated through the same ids as the node
        // records; otherwise the elements would name other nodes.
        for_each_element(g, [&](char, const int64_t* c, int n, int64_t) {
            for (int q = 0; q < n; ++q)
                w.i32(ids[c[q]]);
        });
        w.end(4 * corners);
    }
    // Node components: pressure and velocity, one record of 4 values per node.
    w.record_i32(2);
    w.record_i32(1);
    const struct {
        const char* name;
        const char* unit;
        int32_t veclen;
    } comps[2] = {{"pressure", "Pa", 1}, {"velocity", "m/s", 3}};
    for (const auto& c : comps) {
        // Fixed fields of 16 bytes padded with zeros. The min keeps the copy inside the field; a
        // name of 16 characters would fill it without a terminator.
        char name[16] = {}, unit[16] = {};
        std::memcpy(name, c.name, std::min(sizeof(name), std::strlen(c.name)));
        std::memcpy(unit, c.unit, std::min(sizeof(unit), std::strlen(c.unit)));
        // 16 + 16 bytes of text and three 4-byte numbers make 44.
        w.begin(44);
        w.raw(name, 16);
        w.raw(unit, 16);
        w.i32(c.veclen);
        w.i32(0);
        w.f32(0.0f);
        w.end(44);
    }
    const double t = 0.1 * step;
    // No id is written here, so the n-th record belongs to the n-th node record of the full file.
    for (int64_t n = 0; n < nn; ++n) {
        float xyz[3];
        node_xyz(g, n, xyz);
        const double x = xyz[0], y = xyz[1], z = xyz[2];
        // The first value is the pressure. The velocity turns about the axis x = y = 0.5, faster
        // with each step, and rises with z: in step 1, where t = 0.1, the point (1, 0.5, 0) gets
        // 0.5 * 1.1 = 0.55 along y and nothing along x or z.
        const float v[4] = {static_cast<float>(std::sin(3.0 * x + t) * std::cos(2.0 * y) + z),
                            static_cast<float>(-(y - 0.5) * (1.0 + t)), static_cast<float>((x - 0.5) * (1.0 + t)),
                            static_cast<float>(0.1 * z * t)};
        w.begin(16);
        w.raw(v, 16);
        w.end(16);
    }
    if (!cell_data) {
        w.record_i32(0);  // no element components
    } else {
        // One cell component, density, one record per element.
        w.record_i32(1);
        w.record_i32(1);
        // The same 44-byte layout as the node components, built in one block: name at 0, unit at
        // 16, vector length at 32, and the last 8 bytes left zero.
        char header[44] = {};
        std::memcpy(header, "density", 7);
        std::memcpy(header + 16, "kg/m3", 5);
        const int32_t veclen = 1;
        std::memcpy(header + 32, &veclen, 4);
        w.begin(44);
        w.raw(header, 44);
        w.end(44);
        const double h = 1.0 / static_cast<double>(std::max(g.nx, std::max(g.ny, g.nz)));
        // type takes part as a number, so in the same column of cells a hexahedron (7) lies 0.01
        // above a prism (6), which makes mixed-up elements visible. The two prisms of one cell get
        // equal values.
        for_each_element(g, [&](char type, const int64_t*, int, int64_t cell) {
            const double x = static_cast<double>(cell % g.nx) * h;
            const float v = static_cast<float>(1.0 + 0.5 * std::cos(4.0 * x - t) + 0.01 * type);
            w.begin(4);
            w.f32(v);
            w.end(4);
        });
    }
    // The flush must come before the close. fclose stands first in the next condition so that the
    // file is closed even after a failed write, and its own result counts because stdio may still
    // hold data until then.
    bool ok = w.flush();
    ok = std::fclose(fp) == 0 && ok;
    if (!ok)
        std::fprintf(stderr, "gen_ucd_binary: can not write %s\n", path.c_str());
    return ok;
}

int usage() {
    std::fprintf(stderr,
                 "usage: gen_ucd_binary DIR NCELLS NSTEPS [--shuffle] [--markers] [--mixed] [--cell-data] "
                 "[--id-stride P]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The only way to learn what the generator writes, so it answers on
    // standard output and succeeds.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%s", "usage: gen_ucd_binary DIR NCELLS NSTEPS [--shuffle] [--markers] [--mixed] [--cell-data]\n"
    "\n"
    "Writes an AVS UCD binary series of about NCELLS hexahedra into DIR (made when missing):\n"
    "  DIR/case_00001.dat ... one file per step (the first with the geometry), node components\n"
    "                   pressure (1) and velocity (3)\n"
    "  DIR/params.txt   a parameter file that converts the series into DIR/out with n_layer 3:\n"
    "                   trov_filter DIR/params.txt\n"
    "--shuffle gives the nodes random ids, --markers frames every record with length markers,\n"
    "--mixed cuts a third of the cells into two prisms each, --cell-data adds a cell component.\n");
        return 0;
    }
    if (argc < 4)
        return usage();
    const std::string dir = argv[1];
    char* end = nullptr;
    const long long ncells = std::strtoll(argv[2], &end, 10);
    // Trailing characters as in 10k are refused by the end pointer; an empty argument parses as 0
    // and is refused by the lower bound.
    if (*end != '\0' || ncells < 1)
        return usage();
    const long nsteps = std::strtol(argv[3], &end, 10);
    // 99999 is the largest step that fits the five digits of the file names and of the format in
    // params.txt.
    if (*end != '\0' || nsteps < 1 || nsteps > 99999)
        return usage();
    bool shuffle = false, markers = false, mixed = false, cell_data = false;
    long long stride = 1;
    for (int i = 4; i < argc; ++i) {
        // As the last argument, without a number after it, the option matches no branch and ends
        // in the usage text.
        if (std::strcmp(argv[i], "--id-stride") == 0 && i + 1 < argc) {
            stride = std::strtoll(argv[++i], &end, 10);
            if (*end != '\0' || stride < 1)
                return usage();
        } else if (std::strcmp(argv[i], "--shuffle") == 0)
            shuffle = true;
        else if (std::strcmp(argv[i], "--markers") == 0)
            markers = true;
        else if (std::strcmp(argv[i], "--mixed") == 0)
            mixed = true;
        else if (std::strcmp(argv[i], "--cell-data") == 0)
            cell_data = true;
        else
            return usage();
    }
    // A near-cubic grid: nx = ny about the cube root, nz makes up the count.
    // Mixed, a third of the grid cells give two prisms each.
    const double cells = mixed ? 0.75 * static_cast<double>(ncells) : static_cast<double>(ncells);
    grid g;
    g.mixed = mixed;
    // NCELLS 1000 gives 10 x 10 x 10. Mixed, it gives 750 grid cells: the cube root 9.09 rounds to
    // 9, nz is 750 / 81 rounded, also 9, and each layer has 81 + 27 elements, 972 in all. The
    // lower bound of 1 keeps the divisor and the grid from becoming zero.
    g.nx = g.ny = std::max<int64_t>(1, std::llround(std::cbrt(cells)));
    g.nz = std::max<int64_t>(1, std::llround(cells / static_cast<double>(g.nx * g.ny)));
    // The node bound keeps the ids within int32_t. The factor 32 is what a whole cell adds to the
    // connectivity record, 8 corners of 4 bytes.
    if (g.nodes() > 2147483647 || 32 * g.cells() > 2147483647) {
        std::fprintf(stderr, "gen_ucd_binary: %lld cells do not fit 32-bit records\n", ncells);
        return 1;
    }
    // An existing folder is accepted, and files of the same names in it are overwritten. Only the
    // last level of the path is created.
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "gen_ucd_binary: can not create %s\n", dir.c_str());
        return 1;
    }
    std::vector<int32_t> ids(static_cast<size_t>(g.nodes()));
    std::iota(ids.begin(), ids.end(), 1);
    if (stride > 1) {
        // Compared in floating point because the product could overflow 64-bit integers for a
        // large stride.
        if (static_cast<double>(stride) * static_cast<double>(g.nodes()) > 2147483646.0) {
            std::fprintf(stderr, "gen_ucd_binary: ids of stride %lld do not fit 32 bits\n", stride);
            return 1;
        }
        for (size_t k = 0; k < ids.size(); ++k)
            ids[k] = static_cast<int32_t>(1 + stride * static_cast<long long>(k));
    }
    // Comes after the stride so that both options combine: the strided ids are kept and only dealt
    // out in another order. The fixed seed makes repeated runs give the same ids.
    if (shuffle) {
        std::mt19937 rng(20240611);
        std::shuffle(ids.begin(), ids.end(), rng);
    }
    for (long s = 1; s <= nsteps; ++s) {
        char name[64];
        std::snprintf(name, sizeof(name), "/case_%05ld.dat", s);
        if (!write_step(dir + name, g, static_cast<int>(s), s == 1, markers, cell_data, ids))
            return 1;
    }
    const std::string params = dir + "/params.txt";
    std::FILE* fp = std::fopen(params.c_str(), "w");
    if (!fp) {
        std::fprintf(stderr, "gen_ucd_binary: can not create %s\n", params.c_str());
        return 1;
    }
    // The doubled percent sign leaves %05d in the file, matching the names written above. DIR is
    // copied as it was given, so a relative path stays relative in the parameter file.
    std::fprintf(fp,
                 "in_dir = %s\nin_prefix = case_\nin_suffix = .dat\nformat = %%05d\nstart_step = 1\nend_step = %ld\n"
                 "n_layer = 3\nout_dir = %s/out\nout_prefix = case\n%s",
                 dir.c_str(), nsteps, dir.c_str(), mixed ? "multi_element_type = 1\n" : "");
    if (std::fclose(fp) != 0) {
        std::fprintf(stderr, "gen_ucd_binary: can not write %s\n", params.c_str());
        return 1;
    }
    if (mixed)
        std::printf("%s: %lld cells, hexahedra and prisms (grid %lld x %lld x %lld), %lld nodes, %ld steps%s%s%s\n",
                    dir.c_str(), static_cast<long long>(g.elements()), static_cast<long long>(g.nx),
                    static_cast<long long>(g.ny), static_cast<long long>(g.nz), static_cast<long long>(g.nodes()),
                    nsteps, shuffle ? ", shuffled ids" : "", markers ? ", record markers" : "",
                    cell_data ? ", cell data" : "");
    else
        std::printf("%s: %lld hexahedra (%lld x %lld x %lld), %lld nodes, %ld steps%s%s%s\n", dir.c_str(),
                    static_cast<long long>(g.cells()), static_cast<long long>(g.nx), static_cast<long long>(g.ny),
                    static_cast<long long>(g.nz), static_cast<long long>(g.nodes()), nsteps,
                    shuffle ? ", shuffled ids" : "", markers ? ", record markers" : "", cell_data ? ", cell data" : "");
    return 0;
}
