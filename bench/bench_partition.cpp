// Times the partitioning of a hexahedral lattice mesh (held as an
// unstructured single-type mesh): octree, element distribution and
// sub-volume collection, with the allocations and calls of the conversion
// driver, for n_layer 0 to 5.
//
// usage: bench_partition [-r repeats] [cells ...]
//        (default 5 repeats of 1000000 2000000 4000000 8000000 cells)
//
// Each row is the best of the repeats (the machine may be shared; runs
// after the first reuse memory that earlier runs gave back). Each
// mesh size and n_layer runs in a child process of its own, so that the peak
// memory it reports (ru_maxrss) is that of one mesh and one n_layer.
#include "filter/partition/filter_distribute.h"
#include "filter/core/filter_file.h"
#include "filter/core/filter_model.h"
#include "filter/partition/filter_octree.h"
#include "filter/core/filter_param.h"
#include "filter/partition/filter_subvolume.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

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

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The driver's partitioning steps; returns 0 or the failing step's number.
int partition(mesh_model& m, int64_t n_layer, double phase[3]) {
    auto t0 = std::chrono::steady_clock::now();
    Fparam.n_layer = n_layer;
    m.m_nvolumes = 1 << (3 * n_layer);
    const int64_t nvol = m.m_nvolumes;
    if (create_tree_struct(n_layer, m.min, m.max, m.m_tree_size, m.m_tree) != 0)
        return 1;
    if (allocate(m.m_octree, m.m_nelements, "m_octree") != 0 || allocate(m.m_node_leaf, m.m_nnodes, "m_octree") != 0 ||
        allocate(m.m_elems_per_subvolume, nvol, "m_elems_per_subvolume") != 0)
        return 2;
    if (distribution_unstructure(m) != 0)
        return 3;
    release(m.m_node_leaf);
    m.prov_len_e = 0;
    for (int64_t s = 0; s < nvol; ++s)
        m.prov_len_e += m.m_elems_per_subvolume[s];
    phase[0] = seconds_since(t0);

    auto t1 = std::chrono::steady_clock::now();
    m.prov_len = m.m_nnodes;
    if (allocate(m.m_conns_per_subvolume, nvol, "m_nodes_per_subvolume") != 0 ||
        allocate(m.m_nodes_per_subvolume, nvol, "m_nodes_per_subvolume") != 0 ||
        allocate(m.m_subvolume_nodes, m.prov_len, "m_subvolume_trans") != 0 ||
        allocate(m.m_subvolume_trans, m.prov_len, "m_subvolume_trans") != 0 ||
        allocate(m.m_subvolume_elems, m.prov_len_e, "m_subvolume_elems") != 0 ||
        allocate(m.m_nodes_trans, m.m_nnodes, "m_nodes_trans & m_nodeflag") != 0 ||
        allocate(m.m_nodeflag, m.m_nnodes, "m_nodes_trans & m_nodeflag") != 0)
        return 4;
    int64_t rank_nodes = 0, rank_elems = 0;
    if (collect_subvolumes(m, rank_nodes, rank_elems) != 0)
        return 5;
    release(m.m_nodeflag);
    release(m.m_subvolume_elemlist);
    release(m.m_subvolume_elemlist_start);
    if (rank_nodes > 0 && rank_nodes < m.prov_len) {
        if (realloc_work(m, static_cast<uint64_t>(rank_nodes)) != 0)
            return 6;
        m.prov_len = rank_nodes;
    }
    phase[1] = seconds_since(t1);

    auto t2 = std::chrono::steady_clock::now();
    int64_t node_offset = 0;
    for (int64_t s = 0; s < nvol; ++s) {
        int64_t nn = m.m_nodes_per_subvolume[s];
        if (set_node_in_subvolume(m, static_cast<uint64_t>(nn), static_cast<uint64_t>(node_offset)) != 0)
            return 7;
        node_offset += nn;
    }
    phase[2] = seconds_since(t2);
    return 0;
}

// Releases what partition() made, keeping the mesh.
void release_partition(mesh_model& m) {
    release(m.m_tree);
    release(m.m_octree);
    release(m.m_node_leaf);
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

// One measurement, run in a child process: the best of `repeats` runs on
// one mesh, printed as one table row.
int measure(int64_t cells, int64_t n_layer, int repeats) {
    set_default_param();
    mesh_model m;
    build_mesh(m, lattice_for(cells));
    double best = -1.0;
    double best_phase[3] = {0.0, 0.0, 0.0};
    for (int r = 0; r < repeats; ++r) {
        release_partition(m);
        double phase[3] = {0.0, 0.0, 0.0};
        auto t0 = std::chrono::steady_clock::now();
        int rc = partition(m, n_layer, phase);
        double total = seconds_since(t0);
        if (rc != 0) {
            std::fprintf(stderr, "bench_partition: step %d failed for %lld cells, n_layer %lld\n", rc,
                         static_cast<long long>(m.m_nelements), static_cast<long long>(n_layer));
            return 1;
        }
        if (best < 0.0 || total < best) {
            best = total;
            for (int i = 0; i < 3; ++i)
                best_phase[i] = phase[i];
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
                _exit(measure(cells, n_layer, repeats));
            int status = 0;
            if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
