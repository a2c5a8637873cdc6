#include "filter/input/filter_step_range.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "filter/core/filter_param.h"
#include "tests/support/test_support.h"

namespace {

class StepRange : public test_dir {
protected:
    // An example's parameters with the step keys replaced and the output in
    // the test folder; runs the program on them and returns its status.
    int run_example(const std::string& example, const std::string& steps) {
        std::istringstream in(read_file(std::string(FILTER_SOURCE_DIR) + "/examples/" + example + "/params.txt"));
        std::string params;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("start_step", 0) != 0 && line.rfind("end_step", 0) != 0 && line.rfind("out_dir", 0) != 0)
                params += line + "\n";
        out = file("out");
        EXPECT_EQ(run_command("rm -rf '" + out + "' && mkdir -p '" + out + "'"), 0);
        write_text(file("params.txt"), params + steps + "out_dir = " + out + "\n");
        return run_command(std::string("cd '") + FILTER_SOURCE_DIR + "' && '" + FILTER_EXE + "' '" +
                           file("params.txt") + "' > '" + file("stdout.txt") + "' 2>&1");
    }
    bool output_empty() const { return run_command("test -z \"$(ls -A '" + out + "')\"") == 0; }
    std::string out;
};

// Ranges far beyond what the input holds, or that do not fit 32 bits, are
// refused before anything proportional to them is allocated and before any
// output; the largest child stays small (it allocated GBs before).
TEST_F(StepRange, RangesBeyondTheInputAreRefusedUpFront) {
    struct row {
        const char* example;
        const char* steps;
        const char* message;  // found in the error file
        int rc = 1;
    };
    const row rows[] = {
        {"ucd_ascii", "start_step = 1\nend_step = 2147483647\n",
         "examples/ucd_ascii/cube.inp holds 3 steps; start_step 1 and end_step 2147483647 ask for 2147483647.\n"},
        {"ucd_ascii", "start_step = 1\nend_step = 4\n",
         "examples/ucd_ascii/cube.inp holds 3 steps; start_step 1 and end_step 4 ask for 4.\n"},
        {"ucd_binary", "start_step = 1\nend_step = 100000000\n",
         "examples/ucd_binary/case_00004.dat: the file of step 4 does not exist (start_step 1, end_step 100000000).\n"},
        {"stl", "start_step = 1\nend_step = 2147483647\n",
         "examples/stl/torus.stl has one geometry and no values; start_step 1 and end_step 2147483647 ask for "
         "2147483647 copies of it, more than 4194304.\n"},
        {"field", "start_step = 1\nend_step = 100000000\n",
         "examples/field/field.fld holds 3 steps; start_step 1 and end_step 100000000 ask for 100000000.\n"},
        // 2^32 steps wrapped to 0 in 32 bits; 2^31 + 1 to a negative count.
        {"stl", "start_step = -2147483648\nend_step = 2147483647\n",
         "start_step -2147483648 and end_step 2147483647 give no valid range of steps.\n"},
        {"stl", "start_step = -2\nend_step = 2147483647\n",
         "start_step -2 and end_step 2147483647 give no valid range of steps.\n"},
        // The parameter file's own check (its status is that of every
        // parameter error).
        {"ucd_ascii", "start_step = 1\nend_step = 2147483648\n", "the value of end_step does not fit a 32-bit number.\n",
         255},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.example) + ": " + r.steps);
        const size_t before = err_text().size();
        EXPECT_EQ(run_example(r.example, r.steps), r.rc) << read_file(file("stdout.txt"));
        EXPECT_NE(err_text().find(r.message, before), std::string::npos) << err_text();
        EXPECT_TRUE(output_empty());
    }
    rusage use{};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &use), 0);
    EXPECT_LT(use.ru_maxrss, 512 * 1024) << "KB";
}

// The ranges that fit still convert: the last step the input holds, and a
// surface repeated up to the limit's order of magnitude is not refused.
TEST_F(StepRange, RangesTheInputHoldsConvert) {
    EXPECT_EQ(run_example("ucd_binary", "start_step = 1\nend_step = 2\n"), 0) << err_text();
    EXPECT_EQ(run_example("field", "start_step = 7\nend_step = 9\n"), 0) << err_text();
    EXPECT_EQ(run_example("ucd_ascii", "start_step = 1\nend_step = 3\n"), 0) << err_text();
    EXPECT_EQ(run_example("stl", "start_step = 5\nend_step = 7\n"), 0) << err_text();
}

// Field values from a file per step (in_prefix): every step's file is
// there before anything is written, else the first missing one is named.
TEST_F(StepRange, PrefixedFieldValuesNeedEveryStepFile) {
    write_text(file("f.fld"), "ndim=3\ndim1=2\ndim2=2\ndim3=2\nnspace=3\nveclen=1\ndata=float\nfield=uniform\n"
                              "min_ext=0 0 0\nmax_ext=1 1 1\n");
    for (int s = 1; s <= 2; ++s)
        write_text(file("p_" + std::to_string(s) + ".dat"), std::string(244 + 8 * 4, '\0'));
    out = file("out");
    auto run = [&](int end) {
        EXPECT_EQ(run_command("rm -rf '" + out + "' && mkdir -p '" + out + "'"), 0);
        write_text(file("params.txt"), "in_dir = " + path + "\nfield_file = f.fld\nin_prefix = p_\nformat = %d\n"
                                       "in_suffix = .dat\nout_dir = " + out + "\nout_prefix = f\nstart_step = 1\n"
                                       "end_step = " + std::to_string(end) + "\nn_layer = 1\n");
        return run_command("cd '" + path + "' && '" + FILTER_EXE + "' params.txt > /dev/null 2>&1");
    };
    EXPECT_EQ(run(2), 0) << err_text();
    EXPECT_EQ(run(1000000), 1);
    EXPECT_NE(err_text().find(file("p_3.dat") + ": the file of step 3 does not exist (start_step 1, end_step 1000000).\n"),
              std::string::npos)
        << err_text();
    EXPECT_TRUE(output_empty());
}

TEST_F(StepRange, CountsInSixtyFourBits) {
    struct row {
        int64_t start, end, count;
    };
    const row rows[] = {{0, 0, 1},
                        {-5, 5, 11},
                        {1, 2147483647, 2147483647},
                        {0, 2147483647, 0},
                        {-2147483648LL, 2147483647, 0},
                        {-2147483648LL, -2, 2147483647},
                        {3, 2, 0},
                        {-2147483649LL, 0, 0}};
    for (const row& r : rows) {
        Fparam.start_step = r.start;
        Fparam.end_step = r.end;
        EXPECT_EQ(requested_steps(), r.count) << r.start << ".." << r.end;
    }
}

}  // namespace
