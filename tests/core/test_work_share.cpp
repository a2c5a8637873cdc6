/*
 * Checks how a run is divided among processes: the steps go to groups of processes, and the
 * sub-volumes are split among the members of a group. The first test covers a single process, the
 * second the choice of groups and parts, and the third adds up the shares of all processes to show
 * that nothing is left out or done twice. The last one checks the splitting of a range into
 * contiguous pieces.
 */
#include "filter/core/filter_work_share.h"

#include <cstdint>
#include <vector>

#include "tests/support/test_support.h"

namespace {

TEST(work_share, one_process_converts_everything) {
    // The last two arguments are the requested step and sub-volume divisions; -1 leaves the choice
    // to the planner.
    const work_share w = plan_work_share(1, 0, 24, 512, -1, -1);
    EXPECT_EQ(w.step_groups, 1);
    EXPECT_EQ(w.volume_parts, 1);
    EXPECT_EQ(w.step_first, 0);
    EXPECT_EQ(w.step_count, 24);
    EXPECT_EQ(w.volumes.first, 0);
    EXPECT_EQ(w.volumes.count, 512);
    EXPECT_EQ(w.geometry.count, 512);
    EXPECT_FALSE(w.divisions_ignored);
    // Divisions that need more processes fall back to the whole.
    const work_share d = plan_work_share(1, 0, 24, 512, 4, -1);
    EXPECT_TRUE(d.divisions_ignored);
    EXPECT_EQ(d.step_count, 24);
    EXPECT_EQ(d.volumes.count, 512);
}

TEST(work_share, groups_follow_the_divisions_or_the_number_of_steps) {
    struct row {
        int32_t numpe, step_div, volume_div;
        int64_t nsteps;
        int32_t groups, parts;
        bool ignored;
    };
    // With both divisions at -1 the rows expect the largest divisor of the process count that is
    // not above the number of steps: 6 processes and 4 steps give 3 groups of 2. Divisions that do
    // not fit are dropped and the same choice is made, so the last row, with 2 steps, ends at 2
    // groups of 2.
    const row rows[] = {
        {4, -1, -1, 24, 4, 1, false},  // many steps: steps split
        {4, -1, -1, 3, 2, 2, false},   // fewer steps than processes: both
        {4, -1, -1, 1, 1, 4, false},   // one step: sub-volumes split
        {3, -1, -1, 2, 1, 3, false},   // no divisor of 3 fits 2 steps
        {6, -1, -1, 4, 3, 2, false},
        {4, -1, 4, 24, 1, 4, false},   // mpi_volume_div asks for sub-volumes
        {4, 2, -1, 24, 2, 2, false},
        {4, 2, 2, 24, 2, 2, false},
        {4, 1, 4, 24, 1, 4, false},
        {4, 3, -1, 24, 4, 1, true},    // 3 does not divide 4
        {4, 2, 3, 24, 4, 1, true},     // 2 x 3 is not 4
        {4, -1, 3, 2, 2, 2, true},
    };
    for (const row& r : rows) {
        const work_share w = plan_work_share(r.numpe, 0, r.nsteps, 64, r.step_div, r.volume_div);
        EXPECT_EQ(w.step_groups, r.groups) << r.numpe << " " << r.step_div << " " << r.volume_div << " " << r.nsteps;
        EXPECT_EQ(w.volume_parts, r.parts) << r.numpe << " " << r.step_div << " " << r.volume_div << " " << r.nsteps;
        EXPECT_EQ(w.divisions_ignored, r.ignored) << r.numpe << " " << r.step_div << " " << r.volume_div;
    }
}

// Over all processes, every (step, sub-volume) pair is converted exactly once,
// every geometry file is written exactly once, and each step group has one
// sender of its ranges.
TEST(work_share, the_shares_cover_every_step_and_sub_volume_once) {
    for (int32_t numpe : {1, 2, 3, 4, 5, 8, 12}) {
        for (int64_t nsteps : {1, 2, 3, 7, 24}) {
            for (int64_t nvolumes : {1, 8, 64}) {
                for (int32_t volume_div : {-1, 1, 2, 3}) {
                    std::vector<int> done(static_cast<size_t>(nsteps * nvolumes), 0);
                    std::vector<int> geometry(static_cast<size_t>(nvolumes), 0);
                    std::vector<int> senders(static_cast<size_t>(nsteps), 0);
                    for (int32_t p = 0; p < numpe; ++p) {
                        const work_share w = plan_work_share(numpe, p, nsteps, nvolumes, -1, volume_div);
                        // The ranges serve as indexes below, so these are assertions that leave
                        // the test before a range past the end can write outside the vectors.
                        ASSERT_EQ(w.step_groups * w.volume_parts, numpe);
                        ASSERT_GE(w.step_first, 0);
                        ASSERT_LE(w.step_first + w.step_count, nsteps);
                        ASSERT_GE(w.volumes.first, 0);
                        ASSERT_LE(w.volumes.first + w.volumes.count, nvolumes);
                        ASSERT_LE(w.geometry.first + w.geometry.count, nvolumes);
                        for (int64_t s = w.step_first; s < w.step_first + w.step_count; ++s) {
                            // The ranks of a group are consecutive and its first one is the
                            // sender: with 2 parts, ranks 0, 2 and 4 send.
                            if (p % w.volume_parts == 0)
                                ++senders[static_cast<size_t>(s)];
                            for (int64_t m = w.volumes.first; m < w.volumes.first + w.volumes.count; ++m)
                                ++done[static_cast<size_t>(s * nvolumes + m)];
                        }
                        // Geometry has its own range, counted outside the step loop: groups that
                        // convert different steps hold the same sub-volumes, yet each geometry
                        // file may be written by one process only.
                        for (int64_t m = w.geometry.first; m < w.geometry.first + w.geometry.count; ++m)
                            ++geometry[static_cast<size_t>(m)];
                    }
                    const std::string at = std::to_string(numpe) + " processes, " + std::to_string(nsteps) +
                                           " steps, " + std::to_string(nvolumes) + " sub-volumes, volume_div " +
                                           std::to_string(volume_div);
                    // Comparing with all ones catches gaps (0) as well as double work (2). Empty
                    // shares are allowed: 12 processes with one step and one sub-volume leave 11
                    // with nothing to convert.
                    EXPECT_EQ(done, std::vector<int>(done.size(), 1)) << at;
                    EXPECT_EQ(geometry, std::vector<int>(geometry.size(), 1)) << at;
                    EXPECT_EQ(senders, std::vector<int>(senders.size(), 1)) << at;
                }
            }
        }
    }
}

TEST(work_share, even_pieces_are_contiguous_and_longer_first) {
    // 10 over 4 is 2 with 2 left over, so the first two pieces take one more: 3, 3, 2, 2, starting
    // at 0, 3, 6 and 8.
    EXPECT_EQ(even_piece(10, 4, 0).first, 0);
    EXPECT_EQ(even_piece(10, 4, 0).count, 3);
    EXPECT_EQ(even_piece(10, 4, 1).first, 3);
    EXPECT_EQ(even_piece(10, 4, 2).first, 6);
    EXPECT_EQ(even_piece(10, 4, 2).count, 2);
    EXPECT_EQ(even_piece(10, 4, 3).first, 8);
    // More parts than items leaves the later parts empty: 1, 1, 0, 0.
    EXPECT_EQ(even_piece(2, 4, 3).count, 0);
    EXPECT_EQ(even_piece(5, 4, 4).count, 0);  // no such part
    EXPECT_EQ(even_piece(5, 0, 0).count, 0);
}

}  // namespace
