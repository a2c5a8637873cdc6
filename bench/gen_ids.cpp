// Writes an AVS UCD ASCII mesh (old single-step form) of N nodes in N / 3
// triangles whose node ids are either scattered or chosen against the id
// index's hash, for the id benchmark:
//
//   gen_ids DIR N spread|run     DIR/ids.inp and DIR/params.txt
//
// "spread": N distinct random positive ids; "run": the first N ids whose
// home slots lie in one short window, so a hashed table would be one probe
// run. Both in increasing order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/adversarial_ids.h"

int main(int argc, char** argv) {
    // The only way to learn what the generator writes, so it answers on
    // standard output and succeeds.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%s", "usage: gen_ids DIR N spread|run\n"
    "\n"
    "Writes an AVS UCD ASCII mesh (old single-step form) of N nodes in N / 3 triangles\n"
    "into DIR (which must exist), for the id benchmark:\n"
    "  DIR/ids.inp      the mesh; its node ids are N distinct random positive ids\n"
    "                   (spread), or the first N ids whose hashed slots lie in one\n"
    "                   short window (run); both in increasing order\n"
    "  DIR/params.txt   a parameter file that converts it (n_layer 2, one step) into DIR/out:\n"
    "                   trov_filter DIR/params.txt\n");
        return 0;
    }
    if (argc != 4 || (std::strcmp(argv[3], "spread") != 0 && std::strcmp(argv[3], "run") != 0)) {
        std::fprintf(stderr, "usage: gen_ids DIR N spread|run\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int64_t n = std::atoll(argv[2]) / 3 * 3;
    std::vector<int32_t> ids;
    if (std::strcmp(argv[3], "run") == 0) {
        // A window of 64 slots holds about 4096 * 64 positive ids at the
        // table size of 2^19 slots; wider for larger n.
        uint64_t window = 64;
        while (static_cast<int64_t>((ids = ids_in_one_run(n, window)).size()) < n)
            window *= 2;
    } else {
        std::mt19937 rng(11);
        std::set<int32_t> seen;
        while (static_cast<int64_t>(seen.size()) < n)
            seen.insert(static_cast<int32_t>(rng() & 0x7FFFFFFF) | 1);
        ids.assign(seen.begin(), seen.end());
    }
    std::FILE* f = std::fopen((dir + "/ids.inp").c_str(), "w");
    if (!f) {
        std::perror(dir.c_str());
        return 1;
    }
    std::fprintf(f, "%lld %lld 1 0 0\n", static_cast<long long>(n), static_cast<long long>(n / 3));
    for (int64_t k = 0; k < n; ++k)
        std::fprintf(f, "%d %lld %lld %lld\n", ids[k], static_cast<long long>(k % 3 + k / 3 % 100),
                     static_cast<long long>(k / 300), static_cast<long long>(k % 2));
    for (int64_t t = 0; t < n / 3; ++t)
        std::fprintf(f, "%lld 1 tri %d %d %d\n", static_cast<long long>(t + 1), ids[3 * t], ids[3 * t + 1],
                     ids[3 * t + 2]);
    std::fprintf(f, "1 1\nv, none\n");
    for (int64_t k = 0; k < n; ++k)
        std::fprintf(f, "%d %lld\n", ids[k], static_cast<long long>(k % 17));
    std::fclose(f);
    f = std::fopen((dir + "/params.txt").c_str(), "w");
    if (!f) {
        std::perror(dir.c_str());
        return 1;
    }
    std::fprintf(f, "in_dir = %s\nucd_inp = ids.inp\nout_dir = %s/out\nout_prefix = ids\nstart_step = 1\n"
                    "end_step = 1\nn_layer = 2\n", dir.c_str(), dir.c_str());
    std::fclose(f);
    return 0;
}
