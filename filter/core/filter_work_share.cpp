// The split of a conversion's steps and sub-volumes over its processes.
// Pure arithmetic: every process computes every share the same way, so no
// process has to tell another what it does.
#include "filter/core/filter_work_share.h"

#include <algorithm>

#include "filter/core/filter_log.h"

namespace {

// The largest divisor of n that is at most limit (at least 1).
int32_t largest_divisor_up_to(int32_t n, int64_t limit) {
    // The limit is clamped to 1..n in 64 bits before the cast, so a huge step count can't
    // overflow. For n = 12 and limit 5 the loop rejects 5 and returns 4.
    for (int32_t d = static_cast<int32_t>(std::min<int64_t>(n, std::max<int64_t>(limit, 1))); d > 1; --d) {
        if (n % d == 0)
            return d;
    }
    return 1;
}

}  // namespace

// Ten items in four parts give base 2 and longer 2: the pieces start at 0, 3, 6 and 8 and hold 3,
// 3, 2 and 2 items.
subvolume_range even_piece(int64_t n, int64_t parts, int64_t part) {
    if (n <= 0 || parts <= 0 || part < 0 || part >= parts)
        return {0, 0};
    const int64_t base = n / parts;
    const int64_t longer = n % parts;
    return {part * base + std::min(part, longer), base + (part < longer ? 1 : 0)};
}

work_share plan_work_share(int32_t numpe, int32_t mype, int64_t nsteps, int64_t nvolumes, int32_t step_div,
                           int32_t volume_div) {
    work_share w;
    if (numpe < 1)
        numpe = 1;
    // 0 means that no requested division fits; the fallback and the divisions_ignored flag both
    // depend on it.
    int32_t groups = 0;
    if (step_div > 0 && volume_div > 0) {
        // Multiplied in 64 bits, since two large settings could overflow 32.
        if (static_cast<int64_t>(step_div) * volume_div == numpe)
            groups = step_div;
    } else if (step_div > 0) {
        if (numpe % step_div == 0)
            groups = step_div;
    } else if (volume_div > 0) {
        if (numpe % volume_div == 0)
            groups = numpe / volume_div;
    }
    w.divisions_ignored = groups == 0 && (step_div > 0 || volume_div > 0);
    if (groups == 0)
        groups = largest_divisor_up_to(numpe, nsteps);
    w.step_groups = groups;
    // Exact, because every way of choosing groups yields a divisor of numpe.
    w.volume_parts = numpe / groups;

    // With 6 processes, 4 steps, 5 sub-volumes and no divisions given, there are 3 groups of 2
    // parts. Process 3 is then group 1, part 1: it gets one step at offset 2, sub-volumes 3 and 4
    // (0-based) in that step, and the geometry of sub-volume 3.
    const subvolume_range steps = even_piece(nsteps, w.step_groups, mype / w.volume_parts);
    w.step_first = steps.first;
    w.step_count = steps.count;
    w.volumes = even_piece(nvolumes, w.volume_parts, mype % w.volume_parts);
    w.geometry = even_piece(nvolumes, numpe, mype);
    return w;
}

void log_work_share(const work_share& w, int32_t numpe, int32_t mype, int64_t start_step, int32_t step_div,
                    int32_t volume_div) {
    if (w.divisions_ignored)
        log_message(LOG_INFO, "#### mpi_step_div %d and mpi_volume_div %d do not divide %d processes: split chosen "
                              "from the steps.\n",
                    step_div, volume_div, numpe);
    log_message(LOG_INFO, "#### processes %d: %d step groups x %d sub-volume parts (%s)\n", numpe, w.step_groups,
                w.volume_parts,
                w.volume_parts == 1 ? "steps split" : w.step_groups == 1 ? "sub-volumes split" : "both split");
    // Happens when there are more step groups than steps, as a given mpi_step_div allows; the last
    // step printed below would then come before the first.
    if (w.step_count == 0) {
        log_message(LOG_INFO, "#### process %d: no steps, geometry of sub-volumes %lld to %lld\n", mype,
                    static_cast<long long>(w.geometry.first + 1),
                    static_cast<long long>(w.geometry.first + w.geometry.count));
        return;
    }
    // Both ends are inclusive: first 3 and count 2 print as sub-volumes 4 to 5.
    log_message(LOG_INFO, "#### process %d: steps %lld to %lld, sub-volumes %lld to %lld, geometry %lld to %lld\n",
                mype, static_cast<long long>(start_step + w.step_first),
                static_cast<long long>(start_step + w.step_first + w.step_count - 1),
                static_cast<long long>(w.volumes.first + 1), static_cast<long long>(w.volumes.first + w.volumes.count),
                static_cast<long long>(w.geometry.first + 1),
                static_cast<long long>(w.geometry.first + w.geometry.count));
}
