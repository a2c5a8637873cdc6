/*
 * Books sleeps of known length to phases of a timer and reads the seconds back, first from the
 * timer itself and then from the log lines made of it. The sleeps give lower bounds only, set a
 * millisecond short; phases without a lap must be exactly zero.
 */
#include "filter/core/filter_timing.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/test_support.h"

namespace {

using Timing = test_dir;

TEST(PhaseTimer, LapsAddUpPerPhaseAndStayWithinTheElapsedTime) {
    phase_timer timer;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double first = timer.lap(k_phase_read);
    // Closes the interval right after the first lap, so the next sleep counts from here and the
    // second read lap holds that sleep alone.
    timer.lap(k_phase_partition);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double second = timer.lap(k_phase_read);
    EXPECT_GE(first, 0.019);
    EXPECT_GE(second, 0.009);
    EXPECT_DOUBLE_EQ(timer.seconds(k_phase_read), first + second);
    EXPECT_GE(timer.seconds(k_phase_partition), 0.0);
    EXPECT_EQ(timer.seconds(k_phase_index), 0.0);
    double sum = 0;
    for (int p = 0; p < k_phase_count; ++p)
        sum += timer.seconds(static_cast<timed_phase>(p));
    // The laps do not overlap and elapsed() is taken after the last one, so their sum can not
    // exceed it.
    EXPECT_GE(timer.elapsed(), sum);
}

TEST_F(Timing, LinesNameEveryPhaseWithItsSeconds) {
    phase_timer timer;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    timer.lap(k_phase_geometry);
    log_step_seconds(7, 0.25, 1.5);
    log_pass_seconds(timer, 3);
    log_prepare_seconds(12.0);
    const std::string log = log_text();
    EXPECT_EQ(log.find(" |||| seconds of step 7: read 0.250, write 1.500\n"), 0u) << log;
    EXPECT_NE(log.find("\n |||| seconds of input preparation: 12.000\n"), std::string::npos) << log;

    double v[9] = {};
    long long steps = 0;
    int threads = 0;
    const size_t at = log.find(" |||| seconds: ");
    ASSERT_NE(at, std::string::npos) << log;
    ASSERT_EQ(std::sscanf(log.c_str() + at,
                          " |||| seconds: read %lf, node search %lf, partition %lf, geometry write %lf, "
                          "step setup %lf, %lld steps read %lf write %lf, index %lf, pass %lf, threads %d",
                          &v[0], &v[1], &v[2], &v[3], &v[4], &steps, &v[5], &v[6], &v[7], &v[8], &threads),
              11)
        << log;
    EXPECT_GE(v[3], 0.014);
    // The 0.25 and 1.5 of step 7 are printed but not added to the timer, so the step totals v[5]
    // and v[6] are zero as well.
    EXPECT_EQ(v[0] + v[1] + v[2] + v[4] + v[5] + v[6] + v[7], 0.0);
    EXPECT_GE(v[8], v[3]);
    EXPECT_EQ(steps, 3);
    EXPECT_GE(threads, 1);
}

}  // namespace
