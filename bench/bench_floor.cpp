// The floor of a conversion on this machine: the time to read its input
// bytes and to create the same tree of output files, with the same sizes,
// from memory. A conversion can not beat it; the benchmark reports every
// conversion as a ratio to it, measured in the same run.
//
//   bench_floor [--repeat N] [--no-sync] [--match REGEX] OUTDIR INPUT...
//
// OUTDIR is a finished output folder; it is only read. The copies are made in
// OUTDIR.floor beside it and removed again. Reading is timed with the page
// cache warm (every input is read once first). Both parts are the best over
// N runs (default 3) at each of 1, 2, 4, ... threads up to the core count;
// writing, which can take long for many files, runs once at each count and
// N - 1 more times at the fastest. Before each write run the previous copy
// is removed and, unless --no-sync, the dirty pages of the machine are
// written back (not timed), as before each timed conversion. With --match only
// the files whose name (an extended regular expression) matches are written:
// the floor of one part of a conversion, such as its step files. Prints one
// line on standard output:
//   read_s=<s> read_threads=<n> write_s=<s> write_threads=<n> floor_s=<s>
//   in_bytes=<n> out_bytes=<n> files=<n>
// and the time of every thread count on standard error.
#include <fcntl.h>
#include <ftw.h>
#include <omp.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr int64_t k_piece = int64_t{4} << 20;        // bytes of one read
constexpr int64_t k_zero_max = int64_t{64} << 20;    // largest single write

struct out_file {
    std::string path;  // relative to the output folder
    int64_t size;
};

struct out_tree {
    std::vector<std::string> dirs;  // relative, parents first
    std::vector<out_file> files;
    int64_t bytes = 0;
};

out_tree* g_tree = nullptr;
size_t g_root_len = 0;
const regex_t* g_match = nullptr;

int collect(const char* path, const struct stat* st, int type, struct FTW*) {
    std::string rel = std::string(path).substr(std::min(std::strlen(path), g_root_len));
    if (type == FTW_D) {
        if (!rel.empty())
            g_tree->dirs.push_back(rel);
    } else if (type == FTW_F) {
        const char* name = std::strrchr(path, '/');
        if (g_match && regexec(g_match, name ? name + 1 : path, 0, nullptr, 0) != 0)
            return 0;
        g_tree->files.push_back({rel, static_cast<int64_t>(st->st_size)});
        g_tree->bytes += st->st_size;
    }
    return 0;
}

int remove_one(const char* path, const struct stat*, int type, struct FTW*) {
    return type == FTW_DP ? rmdir(path) : unlink(path);
}

// Removes a copy made by write_tree, the files with the given threads.
void remove_copy(const out_tree& tree, const std::string& root, int threads) {
    const int64_t n = static_cast<int64_t>(tree.files.size());
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int64_t i = 0; i < n; ++i)
        unlink((root + tree.files[static_cast<size_t>(i)].path).c_str());
    for (auto d = tree.dirs.rbegin(); d != tree.dirs.rend(); ++d)
        rmdir((root + *d).c_str());
    rmdir(root.c_str());
}

bool remove_tree(const std::string& root) {
    struct stat st;
    if (lstat(root.c_str(), &st) != 0)
        return true;
    return nftw(root.c_str(), remove_one, 64, FTW_DEPTH | FTW_PHYS) == 0;
}

double seconds_since(bench_clock::time_point t) {
    return std::chrono::duration<double>(bench_clock::now() - t).count();
}

struct piece {
    int file;
    int64_t offset, size;
};

// Reads every piece once with the given threads into their buffers (one
// per thread, made before the clock starts); false on a read error.
bool read_pieces(const std::vector<int>& fds, const std::vector<piece>& pieces, int threads,
                 std::vector<std::vector<char>>& buffers) {
    bool failed = false;
    const int64_t n = static_cast<int64_t>(pieces.size());
#pragma omp parallel for schedule(static) num_threads(threads) reduction(|| : failed)
    for (int64_t p = 0; p < n; ++p) {
        const piece& q = pieces[static_cast<size_t>(p)];
        char* buf = buffers[static_cast<size_t>(omp_get_thread_num())].data();
        if (pread(fds[static_cast<size_t>(q.file)], buf, static_cast<size_t>(q.size), q.offset) != q.size)
            failed = true;
    }
    return !failed;
}

// Creates the tree under root from the zero buffer with the given threads.
bool write_tree(const out_tree& tree, const std::string& root, const std::vector<char>& zero, int threads) {
    if (mkdir(root.c_str(), 0777) != 0)
        return false;
    for (const std::string& d : tree.dirs)
        if (mkdir((root + d).c_str(), 0777) != 0)
            return false;
    bool failed = false;
    const int64_t n = static_cast<int64_t>(tree.files.size());
#pragma omp parallel for schedule(static) num_threads(threads) reduction(|| : failed)
    for (int64_t i = 0; i < n; ++i) {
        const out_file& f = tree.files[static_cast<size_t>(i)];
        int fd = open((root + f.path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            failed = true;
            continue;
        }
        for (int64_t left = f.size; left > 0;) {
            ssize_t w = write(fd, zero.data(), static_cast<size_t>(std::min(left, k_zero_max)));
            if (w <= 0) {
                failed = true;
                break;
            }
            left -= w;
        }
        if (close(fd) != 0)
            failed = true;
    }
    return !failed;
}

std::vector<int> thread_counts() {
    const int cores = omp_get_num_procs();
    std::vector<int> t;
    for (int n = 1; n < cores; n *= 2)
        t.push_back(n);
    t.push_back(cores);
    return t;
}

int usage() {
    std::fprintf(stderr, "usage: bench_floor [--repeat N] [--no-sync] [--match REGEX] OUTDIR INPUT...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 3;
    bool sync_first = true;
    const char* match = nullptr;
    int a = 1;
    for (; a < argc && argv[a][0] == '-'; ++a) {
        if (std::strcmp(argv[a], "--repeat") == 0 && a + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++a]));
        else if (std::strcmp(argv[a], "--no-sync") == 0)
            sync_first = false;
        else if (std::strcmp(argv[a], "--match") == 0 && a + 1 < argc)
            match = argv[++a];
        else
            return usage();
    }
    if (argc - a < 2)
        return usage();
    std::string out = argv[a];
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();

    // The inputs, cut into pieces of one read each.
    std::vector<int> fds;
    std::vector<piece> pieces;
    int64_t in_bytes = 0;
    for (int i = a + 1; i < argc; ++i) {
        int fd = open(argv[i], O_RDONLY);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            std::fprintf(stderr, "bench_floor: can not read %s\n", argv[i]);
            return 1;
        }
        fds.push_back(fd);
        for (int64_t off = 0; off < st.st_size; off += k_piece)
            pieces.push_back({static_cast<int>(fds.size() - 1), off, std::min(k_piece, st.st_size - off)});
        in_bytes += st.st_size;
    }

    regex_t match_re;
    if (match) {
        if (regcomp(&match_re, match, REG_EXTENDED | REG_NOSUB) != 0) {
            std::fprintf(stderr, "bench_floor: bad --match expression %s\n", match);
            return 2;
        }
        g_match = &match_re;
    }
    out_tree tree;
    g_tree = &tree;
    g_root_len = out.size();
    if (nftw(out.c_str(), collect, 64, FTW_PHYS) != 0 || tree.files.empty()) {
        std::fprintf(stderr, "bench_floor: no output files under %s\n", out.c_str());
        return 1;
    }
    // Names in order, as the converter writes its sub-volumes.
    // nftw lists every folder before what it holds.
    std::sort(tree.files.begin(), tree.files.end(),
              [](const out_file& x, const out_file& y) { return x.path < y.path; });
    int64_t largest = 0;
    for (const out_file& f : tree.files)
        largest = std::max(largest, f.size);
    std::vector<char> zero(static_cast<size_t>(std::max<int64_t>(1, std::min(largest, k_zero_max))), 0);

    std::vector<std::vector<char>> buffers(static_cast<size_t>(omp_get_num_procs()),
                                           std::vector<char>(static_cast<size_t>(k_piece), 1));
    if (!read_pieces(fds, pieces, 1, buffers)) {
        std::fprintf(stderr, "bench_floor: read failed\n");
        return 1;
    }
    const std::string copy = out + ".floor";
    if (!remove_tree(copy)) {
        std::fprintf(stderr, "bench_floor: can not remove %s\n", copy.c_str());
        return 1;
    }
    // One timed write of the whole tree; a negative result on failure.
    auto write_once = [&](int threads) {
        if (sync_first)
            sync();
        bench_clock::time_point t0 = bench_clock::now();
        bool ok = write_tree(tree, copy, zero, threads);
        double w = seconds_since(t0);
        remove_copy(tree, copy, omp_get_num_procs());
        return ok ? w : -1.0;
    };
    double best_read = 1e30, best_write = 1e30;
    int read_threads = 1, write_threads = 1;
    for (int threads : thread_counts()) {
        double r = 1e30;
        for (int k = 0; k < repeat; ++k) {
            bench_clock::time_point t0 = bench_clock::now();
            if (!read_pieces(fds, pieces, threads, buffers)) {
                std::fprintf(stderr, "bench_floor: read failed\n");
                return 1;
            }
            r = std::min(r, seconds_since(t0));
        }
        double w = write_once(threads);
        if (w < 0) {
            std::fprintf(stderr, "bench_floor: can not write under %s\n", copy.c_str());
            return 1;
        }
        std::fprintf(stderr, "threads %2d: read %.4f s, write %.4f s\n", threads, r, w);
        if (r < best_read) {
            best_read = r;
            read_threads = threads;
        }
        if (w < best_write) {
            best_write = w;
            write_threads = threads;
        }
    }
    for (int k = 1; k < repeat; ++k) {
        double w = write_once(write_threads);
        if (w < 0) {
            std::fprintf(stderr, "bench_floor: can not write under %s\n", copy.c_str());
            return 1;
        }
        std::fprintf(stderr, "threads %2d: write %.4f s\n", write_threads, w);
        best_write = std::min(best_write, w);
    }
    remove_tree(copy);
    for (int fd : fds)
        close(fd);
    if (match)
        regfree(&match_re);
    std::printf("read_s=%.4f read_threads=%d write_s=%.4f write_threads=%d floor_s=%.4f in_bytes=%lld "
                "out_bytes=%lld files=%lld\n",
                best_read, read_threads, best_write, write_threads, best_read + best_write,
                static_cast<long long>(in_bytes), static_cast<long long>(tree.bytes),
                static_cast<long long>(tree.files.size()));
    return 0;
}
