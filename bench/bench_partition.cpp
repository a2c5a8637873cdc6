// Times the partitioning of a hexahedral lattice mesh (held as an
// unstructured single-type mesh) by the conversion's own partition entry,
// partition_mesh (octree, element distribution, sub-volume collection), for
// n_layer 0 to 5.
//
// usage: bench_partition [-r repeats] [cells ...]
//        (default 5 repeats of 1000000 2000000 4000000 8000000 cells)
//
// Columns: seconds is the whole entry; dist_s runs up to the log line that
// opens the collection (octree, distribution, the collection's lists),
// collect_s from there to the line that closes it; both are read from
// outside, through a pipe that stands in for the log file. trans_s times
// set_node_in_subvolume for every sub-volume after the entry.
//
// Each row is the best of the repeats (the machine may be shared; runs
// after the first reuse memory that earlier runs gave back). Each
// mesh size and n_layer runs in a child process of its own, so that the peak
// memory it reports (ru_maxrss) is that of one mesh and one n_layer.
#include "filter/core/filter_model.h"
#include "filter/core/filter_param.h"
#include "filter/partition/filter_partition.h"
#include "filter/partition/filter_subvolume.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct lattice {
    int64_t nx, ny, nz;
};

// Near-cubic cell counts per axis for about `cells` cells.
lattice lattice_for(int64_t cells) {
    int64_t n = std::max<int64_t>(1, static_cast<int64_t>(std::llround(std::cbrt(static_cast<double>(cells)))));
    int64_t nz = std::max<int64_t>(1, static_cast<int64_t>(std::llround(static_cast<double>(cells) / double(n * n))));
    return {n, n, nz};
}

void build_mesh(mesh_model& m, const lattice& l) {
    const int64_t px = l.nx + 1, py = l.ny + 1, pz = l.nz + 1;
    m.m_nnodes = px * py * pz;
    m.m_nelements = l.nx * l.ny * l.nz;
    m.m_elemcoms = 8;
    m.m_element_type = 7;
    m.m_connectsize = 8 * m.m_nelements;
    m.m_coords.resize(3 * m.m_nnodes);
    m.m_connections.resize(m.m_connectsize);
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < pz; ++i)
        for (int64_t j = 0; j < py; ++j)
            for (int64_t k = 0; k < px; ++k) {
                int64_t g = k + px * (j + py * i);
                m.m_coords[3 * g] = static_cast<float>(k);
                m.m_coords[3 * g + 1] = static_cast<float>(j);
                m.m_coords[3 * g + 2] = static_cast<float>(i);
            }
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < l.nz; ++i)
        for (int64_t j = 0; j < l.ny; ++j)
            for (int64_t k = 0; k < l.nx; ++k) {
                int64_t e = k + l.nx * (j + l.ny * i);
                int32_t g = static_cast<int32_t>(k + px * (j + py * i) + 1);
                int32_t up = static_cast<int32_t>(px * py);
                int32_t* c = &m.m_connections[8 * e];
                c[0] = g;
                c[1] = g + 1;
                c[2] = g + 1 + static_cast<int32_t>(px);
                c[3] = g + static_cast<int32_t>(px);
                for (int q = 0; q < 4; ++q)
                    c[4 + q] = c[q] + up;
            }
    m.min[0] = m.min[1] = m.min[2] = 0.0f;
    m.max[0] = static_cast<float>(l.nx);
    m.max[1] = static_cast<float>(l.ny);
    m.max[2] = static_cast<float>(l.nz);
}

double seconds(clock_type::time_point from, clock_type::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// When the log lines that open and close the collection arrive: the log
// file is a pipe read by a thread of its own, which notes the time of each.
class log_clock {
public:
    ~log_clock() {
        if (fd_ >= 0) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                quit_ = true;
            }
            // Wakes the reader, which then sees quit_.
            (void)!::write(fd_, "\n", 1);
            reader_.join();
            ::close(fd_);
        }
    }

    // Makes the pipe at path and starts reading it; false on failure.
    bool open(const std::string& path) {
        ::unlink(path.c_str());
        if (::mkfifo(path.c_str(), 0600) != 0)
            return false;
        // Read and write, so neither side waits for the other to open it.
        fd_ = ::open(path.c_str(), O_RDWR);
        if (fd_ < 0)
            return false;
        reader_ = std::thread([this] { read_lines(); });
        return true;
    }

    // Forgets the lines seen so far.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        opened_ = closed_ = false;
    }

    // Waits (a second at most) for the closing line; false when it did not come.
    bool wait(clock_type::time_point& opened, clock_type::time_point& closed) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!seen_.wait_for(lock, std::chrono::seconds(1), [this] { return closed_; }) || !opened_)
            return false;
        opened = opened_at_;
        closed = closed_at_;
        return true;
    }

private:
    void read_lines() {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            const clock_type::time_point now = clock_type::now();
            std::lock_guard<std::mutex> lock(mutex_);
            if (n <= 0 || quit_)
                return;
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                const std::string line = pending.substr(0, end);
                if (line.find("set sub-volume informations start.") != std::string::npos) {
                    opened_ = true;
                    opened_at_ = now;
                } else if (line.find("set sub-volume informations end.") != std::string::npos) {
                    closed_ = true;
                    closed_at_ = now;
                    seen_.notify_all();
                }
            }
        }
    }

    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable seen_;
    bool quit_ = false;
    bool opened_ = false;
    bool closed_ = false;
    clock_type::time_point opened_at_, closed_at_;
};

// Releases what a partition made, keeping the mesh.
void release_partition(mesh_model& m) {
    release(m.m_tree);
    release(m.m_octree);
    release(m.m_elems_per_subvolume);
    release(m.m_subvolume_elemlist);
    release(m.m_subvolume_elemlist_start);
    release(m.m_nodes_per_subvolume);
    release(m.m_conns_per_subvolume);
    release(m.m_subvolume_nodes);
    release(m.m_subvolume_trans);
    release(m.m_subvolume_elems);
    release(m.m_nodes_trans);
    release(m.m_nodeflag);
}

// One partition: the entry, its phases as the log shows them, then the
// node translation of every sub-volume. Returns 0, or 1 after a message.
int run_once(mesh_model& m, int64_t n_layer, log_clock& clock, double& total, double phase[3]) {
    release_partition(m);
    clock.reset();
    const clock_type::time_point t0 = clock_type::now();
    const int rc = partition_mesh(m, n_layer);
    const clock_type::time_point t1 = clock_type::now();
    clock_type::time_point opened, closed;
    if (rc != 0 || !clock.wait(opened, closed)) {
        std::fprintf(stderr, "bench_partition: partition_mesh failed for %lld cells, n_layer %lld\n",
                     static_cast<long long>(m.m_nelements), static_cast<long long>(n_layer));
        return 1;
    }
    total = seconds(t0, t1);
    phase[0] = seconds(t0, opened);
    phase[1] = seconds(opened, closed);

    const clock_type::time_point t2 = clock_type::now();
    if (allocate(m.m_nodes_trans, m.m_nnodes, "m_nodes_trans") != 0)
        return 1;
    int64_t node_offset = 0;
    for (int64_t s = 0; s < m.m_nvolumes; ++s) {
        const int64_t nn = m.m_nodes_per_subvolume[s];
        if (set_node_in_subvolume(m, static_cast<uint64_t>(nn), static_cast<uint64_t>(node_offset)) != 0)
            return 1;
        node_offset += nn;
    }
    phase[2] = seconds(t2, clock_type::now());
    return 0;
}

// One measurement, run in a child process: the best of `repeats` runs on
// one mesh, printed as one table row. Log and error files go to dir.
int measure(int64_t cells, int64_t n_layer, int repeats, const std::string& dir) {
    set_default_param();
    Fparam.n_layer = n_layer;
    const std::string log = dir + "/bench.log";
    const std::string err = dir + "/bench.err";
    setenv("FILTER_LOGFILE", log.c_str(), 1);
    setenv("FILTER_ERRFILE", err.c_str(), 1);
    log_clock clock;
    if (!clock.open(log + ".0000")) {
        std::perror("bench_partition: log pipe");
        return 1;
    }
    mesh_model m;
    build_mesh(m, lattice_for(cells));
    m.m_nvolumes = 1 << (3 * n_layer);
    double best = -1.0;
    double best_phase[3] = {0.0, 0.0, 0.0};
    for (int r = 0; r < repeats; ++r) {
        double total = 0.0;
        double phase[3] = {0.0, 0.0, 0.0};
        if (run_once(m, n_layer, clock, total, phase) != 0) {
            const std::string cat = "cat '" + err + ".0000' >&2 2>/dev/null";
            (void)!std::system(cat.c_str());
            return 1;
        }
        if (best < 0.0 || total < best) {
            best = total;
            std::copy(phase, phase + 3, best_phase);
        }
    }
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%10lld %10lld %7lld %9.3f %10.2f %9.1f %9.3f %9.3f %9.3f\n", static_cast<long long>(m.m_nelements),
                static_cast<long long>(m.m_nnodes), static_cast<long long>(n_layer), best,
                static_cast<double>(m.m_nelements) / best / 1e6, static_cast<double>(usage.ru_maxrss) / 1024.0,
                best_phase[0], best_phase[1], best_phase[2]);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int64_t> sizes;
    int repeats = 5;
    for (int i = 1; i < argc; ++i) {
        const bool option = std::string(argv[i]) == "-r" && i + 1 < argc;
        char* end = nullptr;
        long long v = std::strtoll(argv[option ? i + 1 : i], &end, 10);
        if (!end || *end != '\0' || v < 1) {
            std::fprintf(stderr, "usage: %s [-r repeats] [cells ...]\n", argv[0]);
            return 1;
        }
        if (option) {
            repeats = static_cast<int>(std::min(v, 100LL));
            ++i;
        } else {
            sizes.push_back(v);
        }
    }
    if (sizes.empty())
        sizes = {1000000, 2000000, 4000000, 8000000};

    char dir_template[] = "/tmp/bench_partition_XXXXXX";
    if (!mkdtemp(dir_template)) {
        std::perror("bench_partition: mkdtemp");
        return 1;
    }
    const std::string dir = dir_template;
    std::printf("%10s %10s %7s %9s %10s %9s %9s %9s %9s\n", "cells", "nodes", "n_layer", "seconds", "Mcells/s",
                "peak_MB", "dist_s", "collect_s", "trans_s");
    std::fflush(stdout);
    int failures = 0;
    for (int64_t cells : sizes) {
        for (int64_t n_layer = 0; n_layer <= 5; ++n_layer) {
            // The parent never starts a thread team, so each child starts
            // its own.
            pid_t pid = fork();
            if (pid < 0) {
                std::perror("fork");
                return 1;
            }
            if (pid == 0)
                _exit(measure(cells, n_layer, repeats, dir));
            int status = 0;
            if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                ++failures;
        }
    }
    for (const char* name : {"/bench.log.0000", "/bench.err.0000"})
        ::unlink((dir + name).c_str());
    ::rmdir(dir.c_str());
    return failures == 0 ? 0 : 1;
}
