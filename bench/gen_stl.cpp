// Writes an STL surface for timing the converter: a bumpy torus of about
// NFACETS triangles, binary by default, and a parameter file beside it.
//
//   gen_stl DIR NFACETS [--ascii]
//
// DIR/bench.stl, DIR/params.txt (n_layer 3, one step, output in DIR/out).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct vec3 {
    float x, y, z;
};

// Surface point at grid position (i, j) of an nu x nv grid wrapped both ways.
vec3 torus_point(int64_t i, int64_t j, int64_t nu, int64_t nv) {
    const double pi = 3.14159265358979323846;
    double u = 2.0 * pi * static_cast<double>(i % nu) / static_cast<double>(nu);
    double v = 2.0 * pi * static_cast<double>(j % nv) / static_cast<double>(nv);
    double r = 0.35 + 0.04 * std::sin(5.0 * u) * std::cos(3.0 * v);
    double ring = 1.0 + r * std::cos(v);
    return {static_cast<float>(ring * std::cos(u)), static_cast<float>(ring * std::sin(u)),
            static_cast<float>(r * std::sin(v))};
}

vec3 normal_of(const vec3& a, const vec3& b, const vec3& c) {
    float ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
    float vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
    vec3 n{uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
    float len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    if (len > 0.0f)
        n = {n.x / len, n.y / len, n.z / len};
    return n;
}

// The two triangles of grid cell (i, j), outward facing.
void cell_facets(int64_t i, int64_t j, int64_t nu, int64_t nv, vec3 out[2][3]) {
    vec3 p00 = torus_point(i, j, nu, nv), p10 = torus_point(i + 1, j, nu, nv);
    vec3 p01 = torus_point(i, j + 1, nu, nv), p11 = torus_point(i + 1, j + 1, nu, nv);
    out[0][0] = p00, out[0][1] = p10, out[0][2] = p11;
    out[1][0] = p00, out[1][1] = p11, out[1][2] = p01;
}

bool write_binary(std::FILE* fp, int64_t nu, int64_t nv) {
    char header[80];
    std::memset(header, ' ', sizeof(header));
    std::memcpy(header, "gen_stl bumpy torus", 19);
    uint32_t count = static_cast<uint32_t>(2 * nu * nv);
    if (std::fwrite(header, 1, 80, fp) != 80 || std::fwrite(&count, 4, 1, fp) != 1)
        return false;
    std::vector<unsigned char> row(static_cast<size_t>(2 * nv * 50));
    for (int64_t i = 0; i < nu; ++i) {
        unsigned char* p = row.data();
        for (int64_t j = 0; j < nv; ++j) {
            vec3 f[2][3];
            cell_facets(i, j, nu, nv, f);
            for (auto& t : f) {
                vec3 n = normal_of(t[0], t[1], t[2]);
                std::memcpy(p, &n, 12);
                std::memcpy(p + 12, t, 36);
                p[48] = p[49] = 0;
                p += 50;
            }
        }
        if (std::fwrite(row.data(), 1, row.size(), fp) != row.size())
            return false;
    }
    return true;
}

bool write_ascii(std::FILE* fp, int64_t nu, int64_t nv) {
    std::fprintf(fp, "solid bench\n");
    for (int64_t i = 0; i < nu; ++i)
        for (int64_t j = 0; j < nv; ++j) {
            vec3 f[2][3];
            cell_facets(i, j, nu, nv, f);
            for (auto& t : f) {
                vec3 n = normal_of(t[0], t[1], t[2]);
                std::fprintf(fp, "  facet normal %.6e %.6e %.6e\n    outer loop\n", n.x, n.y, n.z);
                for (const vec3& c : t)
                    std::fprintf(fp, "      vertex %.9g %.9g %.9g\n", c.x, c.y, c.z);
                std::fprintf(fp, "    endloop\n  endfacet\n");
            }
        }
    std::fprintf(fp, "endsolid bench\n");
    return std::ferror(fp) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The only way to learn what the generator writes, so it answers on
    // standard output and succeeds.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%s", "usage: gen_stl DIR NFACETS [--ascii]\n"
    "\n"
    "Writes a bumpy torus of about NFACETS triangles into DIR (made when missing):\n"
    "  DIR/bench.stl    the surface, binary STL (ASCII STL with --ascii)\n"
    "  DIR/params.txt   a parameter file that converts it (n_layer 3, one step) into DIR/out:\n"
    "                   trov_filter DIR/params.txt\n");
        return 0;
    }
    bool ascii = argc == 4 && std::strcmp(argv[3], "--ascii") == 0;
    char* tail = nullptr;
    long long want = argc >= 3 ? std::strtoll(argv[2], &tail, 10) : 0;
    if ((argc != 3 && !ascii) || !tail || *tail != '\0' || want < 1 || want > 700000000) {
        std::fprintf(stderr, "usage: %s DIR NFACETS [--ascii]\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "%s: can not create %s: %s\n", argv[0], dir.c_str(), std::strerror(errno));
        return 1;
    }

    // A torus grid of nu x nv cells, two triangles each, nu about 3 x nv.
    int64_t nv = std::max<int64_t>(3, std::llround(std::sqrt(static_cast<double>(want) / 6.0)));
    int64_t nu = std::max<int64_t>(3, std::llround(static_cast<double>(want) / (2.0 * static_cast<double>(nv))));

    std::string stl = dir + "/bench.stl";
    std::FILE* fp = std::fopen(stl.c_str(), ascii ? "w" : "wb");
    if (!fp) {
        std::fprintf(stderr, "%s: can not write %s\n", argv[0], stl.c_str());
        return 1;
    }
    bool ok = ascii ? write_ascii(fp, nu, nv) : write_binary(fp, nu, nv);
    if (std::fclose(fp) != 0 || !ok) {
        std::fprintf(stderr, "%s: can not write %s\n", argv[0], stl.c_str());
        return 1;
    }

    std::string params = dir + "/params.txt";
    fp = std::fopen(params.c_str(), "w");
    if (!fp) {
        std::fprintf(stderr, "%s: can not write %s\n", argv[0], params.c_str());
        return 1;
    }
    std::fprintf(fp,
                 "in_dir = %s\n%s = bench.stl\nout_dir = %s/out\nout_prefix = bench\n"
                 "n_layer = 3\nstart_step = 1\nend_step = 1\n",
                 dir.c_str(), ascii ? "stl_ascii_file" : "stl_bin_file", dir.c_str());
    if (std::fclose(fp) != 0) {
        std::fprintf(stderr, "%s: can not write %s\n", argv[0], params.c_str());
        return 1;
    }
    std::printf("%s: %lld facets (%s)\n", stl.c_str(), static_cast<long long>(2 * nu * nv), ascii ? "ascii" : "binary");
    return 0;
}
