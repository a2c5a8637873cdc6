// Process seam of the conversion. The MPI calls all sit here; the rest of the
// program sees ranks, a failure vote after each phase and one gather.
#include "filter/core/filter_mpi.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "filter/core/filter_log.h"

#ifdef FILTER_MPI
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <vector>
#endif

namespace {

int g_failed_rank = -1;
// The first cause of that process, as it told the others.
failed_cause g_failed_cause;

failed_cause own_cause() {
    return {first_error(), !log_on_stderr(LOG_ERROR)};
}

}  // namespace

int mpi_failed_rank() {
    return g_failed_rank >= 0 ? g_failed_rank : mpi_rank();
}

failed_cause mpi_failed_cause() {
    return g_failed_rank >= 0 && g_failed_rank != mpi_rank() ? g_failed_cause : own_cause();
}

double mpi_clock() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

#ifndef FILTER_MPI

void mpi_log_phase_time(const char*, double) {}
void mpi_log_peak_memory() {}

bool mpi_enabled() { return false; }
int mpi_start(int*, char***) { return 0; }
void mpi_stop() {}
int mpi_rank() { return 0; }
int mpi_size() { return 1; }

int mpi_agree(int result) {
    return result != 0 ? 1 : 0;
}

int mpi_gather_ranges(mesh_model&, const work_share&) {
    return 0;
}

#else

namespace {

bool g_started = false;
bool g_stopped = false;
int g_rank = 0;
int g_size = 1;

// A process that leaves without mpi_stop (an abort, an exit from deep
// inside) would leave the others waiting in their next collective call. Alone
// it just finishes, and ends as a plain build ends.
void abort_others() {
    if (!g_started || g_stopped)
        return;
    if (g_size == 1) {
        g_stopped = true;
        MPI_Finalize();
        return;
    }
    MPI_Abort(MPI_COMM_WORLD, 1);
}

}  // namespace

bool mpi_enabled() { return true; }

void mpi_log_phase_time(const char* phase, double start) {
    if (g_rank == 0)
        log_message(LOG_INFO, "#### %s of %d processes: %.3f s\n", phase, g_size, mpi_clock() - start);
}

void mpi_log_peak_memory() {
    struct rusage use;
    if (getrusage(RUSAGE_SELF, &use) == 0)
        log_message(LOG_INFO, "#### peak resident memory of process %d: %ld kB\n", g_rank, use.ru_maxrss);
}

int mpi_start(int* argc, char*** argv) {
    if (MPI_Init(argc, argv) != MPI_SUCCESS) {
        std::fprintf(stderr, "trov_filter: MPI could not start.\n");
        return 1;
    }
    g_started = true;
    // A failed call ends the phase through mpi_agree on every process, not
    // by the default abort.
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    MPI_Comm_rank(MPI_COMM_WORLD, &g_rank);
    MPI_Comm_size(MPI_COMM_WORLD, &g_size);
    std::atexit(abort_others);
    return 0;
}

void mpi_stop() {
    if (g_started && !g_stopped) {
        g_stopped = true;
        MPI_Finalize();
    }
}

int mpi_rank() { return g_rank; }
int mpi_size() { return g_size; }

int mpi_agree(int result) {
    int mine = result != 0 ? g_rank : std::numeric_limits<int>::max();
    int lowest = mine;
    if (g_size > 1 && MPI_Allreduce(&mine, &lowest, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD) != MPI_SUCCESS) {
        // The processes can no longer agree on anything: end them all.
        log_message(LOG_ERROR, "MPI_Allreduce of the phase results failed.\n");
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    if (lowest == std::numeric_limits<int>::max())
        return 0;
    if (g_failed_rank < 0) {
        g_failed_rank = lowest;
        // Every process is here with the same lowest: the one that failed
        // tells the others its first cause, for process 0 to print.
        char text[1024] = "";
        if (g_rank == lowest) {
            const failed_cause mine_cause = own_cause();
            std::snprintf(text, sizeof text, "%c%s", mine_cause.in_file ? '1' : '0', mine_cause.text.c_str());
        }
        if (g_size > 1 && MPI_Bcast(text, sizeof text, MPI_CHAR, lowest, MPI_COMM_WORLD) == MPI_SUCCESS) {
            text[sizeof text - 1] = '\0';
            g_failed_cause = {text[0] != '\0' ? text + 1 : "", text[0] != '0'};
        }
    }
    if (result == 0)
        log_message(LOG_ERROR, "process %d failed; its error file holds the cause.\n", lowest);
    return 1;
}

namespace {

// Gathers count entries at data + first (every process its own) into
// process 0's array, in place.
template <typename T>
int gather_in_place(T* data, MPI_Datatype type, int first, int count, const std::vector<int>& firsts,
                    const std::vector<int>& counts) {
    if (g_rank == 0)
        return MPI_Gatherv(MPI_IN_PLACE, 0, type, data, counts.data(), firsts.data(), type, 0, MPI_COMM_WORLD);
    return MPI_Gatherv(data + first, count, type, nullptr, nullptr, nullptr, type, 0, MPI_COMM_WORLD);
}

}  // namespace

int mpi_gather_ranges(mesh_model& model, const work_share& share) {
    if (g_size == 1)
        return 0;
    const int64_t nkinds = model.m_nkinds;
    const int64_t n = static_cast<int64_t>(model.m_nsteps) * nkinds;
    // Every process computes the same n, so all refuse together.
    if (n > std::numeric_limits<int>::max() || model.m_value_min.size() < static_cast<uint64_t>(n) ||
        model.m_value_max.size() < static_cast<uint64_t>(n) || model.mt_nullflag.size() < static_cast<uint64_t>(n) ||
        model.mt_nulldata.size() < static_cast<uint64_t>(n)) {
        log_message(LOG_ERROR, "the value ranges of %d steps and %d columns can not be gathered.\n",
                    model.m_nsteps, model.m_nkinds);
        return 1;
    }
    const bool sends = g_rank % share.volume_parts == 0;
    int piece[2] = {static_cast<int>(share.step_first * nkinds), sends ? static_cast<int>(share.step_count * nkinds) : 0};
    std::vector<int> pieces(g_rank == 0 ? 2 * static_cast<size_t>(g_size) : 0);
    if (MPI_Gather(piece, 2, MPI_INT, pieces.data(), 2, MPI_INT, 0, MPI_COMM_WORLD) != MPI_SUCCESS) {
        log_message(LOG_ERROR, "MPI_Gather of the value range pieces failed.\n");
        return 1;
    }
    std::vector<int> firsts, counts;
    for (size_t r = 0; 2 * r < pieces.size(); ++r) {
        const int64_t first = pieces[2 * r];
        const int64_t count = pieces[2 * r + 1];
        // Every process planned the same shares; a piece outside the arrays
        // means they did not, and nothing can be trusted.
        if (first < 0 || count < 0 || first + count > n) {
            log_message(LOG_ERROR, "process %d sends value ranges %lld to %lld of %lld.\n", static_cast<int>(r),
                        static_cast<long long>(first), static_cast<long long>(first + count - 1),
                        static_cast<long long>(n));
            MPI_Abort(MPI_COMM_WORLD, 1);
        }
        // Process 0's own piece stays where it is.
        firsts.push_back(pieces[2 * r]);
        counts.push_back(r == 0 ? 0 : pieces[2 * r + 1]);
    }
    if (gather_in_place(model.m_value_min.data(), MPI_FLOAT, piece[0], piece[1], firsts, counts) != MPI_SUCCESS ||
        gather_in_place(model.m_value_max.data(), MPI_FLOAT, piece[0], piece[1], firsts, counts) != MPI_SUCCESS ||
        gather_in_place(model.mt_nulldata.data(), MPI_FLOAT, piece[0], piece[1], firsts, counts) != MPI_SUCCESS ||
        gather_in_place(model.mt_nullflag.data(), MPI_INT32_T, piece[0], piece[1], firsts, counts) != MPI_SUCCESS) {
        log_message(LOG_ERROR, "MPI_Gatherv of the value ranges failed.\n");
        return 1;
    }
    return 0;
}

#endif
