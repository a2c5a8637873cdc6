// The combined output modes (file_type 1 and 2) in the MPI build: every
// process writes its sub-volumes into the shared files by position. At 1, 2,
// 3, 4 and 8 processes the files are those the plain build recorded in
// tests/golden/identity.txt (or, for the cases it does not hold, those of one
// process), even over an earlier run's longer files; a failure on one process
// ends every process with status 1 and leaves no index. Built only with
// FILTER_MPI.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

const std::string k_golden = std::string(FILTER_SOURCE_DIR) + "/tests/golden/identity.txt";
const std::string k_examples = std::string(FILTER_SOURCE_DIR) + "/examples";

// Open MPI refuses root without these, and more processes than cores without
// --oversubscribe; the timeout turns a hang into a failure.
std::string launch(int processes) {
    return "OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OMP_NUM_THREADS=2 timeout 120 " +
           std::string(FILTER_MPIEXEC) + " --oversubscribe " + FILTER_MPIEXEC_NUMPROC_FLAG + " " +
           std::to_string(processes) + " ";
}

struct combined_case {
    std::string name;    // of the identity table, or empty: compared with one process
    std::string params;  // without out_dir
};

std::vector<combined_case> cases(const std::string& gen) {
    const std::string ex_ascii = "in_dir = " + k_examples + "/ucd_ascii\nucd_inp = cube.inp\nout_prefix = cube\n"
                                                           "start_step = 1\nend_step = 3\n";
    const std::string ex_plot3d = "in_dir = " + k_examples + "/plot3d\nplot3d_config_file = plot3d.cfg\n"
                                                            "out_prefix = plot3d\nstart_step = 1\nend_step = 2\n";
    auto series = [&](const std::string& dir, int steps, int n_layer) {
        return "in_dir = " + gen + "/" + dir + "\nin_prefix = case_\nin_suffix = .dat\nformat = %05d\n" +
               "start_step = 1\nend_step = " + std::to_string(steps) + "\nout_prefix = case\nn_layer = " +
               std::to_string(n_layer) + "\n";
    };
    const std::string steps7 = series("bin_steps", 7, 2);
    return {
        // The identity table's combined cases.
        {"combined_groups_example_ucd_ascii", ex_ascii + "n_layer = 1\nfile_type = 1\nfile_number = 3\n"},
        {"combined_groups_component0", ex_ascii + "n_layer = 1\nfile_type = 1\nfile_number = 3\ncomponent = 0\n"},
        {"combined_groups_one_per_subvolume", series("bin_markers", 3, 1) + "file_type = 1\n"},
        {"combined_groups_more_than_subvolumes", series("bin_bare", 2, 1) + "file_type = 1\nfile_number = 10\n"},
        {"combined_single_gen_binary_markers", series("bin_markers", 3, 2) + "file_type = 2\n"},
        {"combined_single_component1", ex_ascii + "n_layer = 1\nfile_type = 2\ncomponent = 1\n"},
        {"combined_single_gen_stl_binary", "in_dir = " + gen + "/stl_bin\nstl_bin_file = bench.stl\nout_prefix = "
                                           "bench\nn_layer = 2\nstart_step = 1\nend_step = 1\nfile_type = 2\n"},
        {"example_plot3d_groups", ex_plot3d + "n_layer = 1\nfile_type = 1\nfile_number = 3\n"},
        {"example_plot3d_single", ex_plot3d + "n_layer = 1\nfile_type = 2\n"},
        // Groups that cross the processes' ranges, written by steps, by
        // sub-volumes and by both; one sub-volume for many processes.
        {"", steps7 + "file_type = 1\nfile_number = 5\n"},
        {"", steps7 + "file_type = 1\nfile_number = 5\nmpi_step_div = 1\n"},
        {"", steps7 + "file_type = 1\nfile_number = 70\nmpi_step_div = 2\nmpi_volume_div = 2\n"},
        {"", steps7 + "file_type = 2\nmpi_step_div = 1\n"},
        {"", steps7 + "file_type = 2\nmpi_step_div = 2\nmpi_volume_div = 2\n"},
        {"", series("bin_steps", 3, 0) + "file_type = 1\nfile_number = 2\n"},
        {"", series("bin_steps", 3, 0) + "file_type = 2\n"},
        // Cell values averaged onto nodes that other processes hold.
        {"", series("bin_cells", 3, 2) + "file_type = 1\nfile_number = 3\n"},
        {"", series("bin_cells", 3, 2) + "file_type = 2\n"},
    };
}

class mpi_combined : public test_dir {};

// Each run but the first finds the files of the run before replaced by
// longer random bytes: every byte must be written again and the files cut.
TEST_F(mpi_combined, combined_files_by_1_2_3_4_and_8_processes_match_one_process) {
    const std::string gen = path + "/gen";
    ASSERT_EQ(run_command("mkdir -p '" + gen + "/bin_steps' '" + gen + "/bin_markers' '" + gen + "/bin_bare' '" + gen + "/bin_cells' '" + gen +
                          "/stl_bin' && " + FILTER_GEN_UCD_BINARY + " '" + gen + "/bin_steps' 2000 7 --markers && " +
                          FILTER_GEN_UCD_BINARY + " '" + gen + "/bin_markers' 3000 3 --markers && " +
                          FILTER_GEN_UCD_BINARY + " '" + gen + "/bin_bare' 2000 2 && " + FILTER_GEN_UCD_BINARY + " '" +
                          gen + "/bin_cells' 2500 3 --cell-data --markers && " + FILTER_GEN_STL + " '" + gen +
                          "/stl_bin' 5000 >/dev/null"),
              0);
    const std::map<std::string, std::string> golden = read_golden(read_file(k_golden));
    int index = 0;
    for (const combined_case& c : cases(gen)) {
        const std::string name = c.name.empty() ? "case" + std::to_string(index) : c.name;
        const std::string out = path + "/out_" + std::to_string(index++);
        const std::string params = out + ".txt";
        run_command("mkdir -p '" + out + "'");
        write_text(params, c.params + "out_dir = " + out + "\n");
        std::string want;
        if (!c.name.empty()) {
            const auto it = golden.find(c.name);
            ASSERT_NE(it, golden.end()) << c.name << " has no recorded output";
            want = it->second;
        }
        for (int processes : {1, 2, 3, 4, 8}) {
            run_command("cd '" + out + "' && for f in *; do [ -f \"$f\" ] && head -c $(( $(wc -c < \"$f\") + 77 )) "
                        "/dev/urandom > \"$f\"; done");
            std::remove(file("log.0000").c_str());
            const int status = run_command("cd '" + path + "' && " + launch(processes) + FILTER_EXE + " '" + params +
                                           "' >/dev/null 2>&1");
            const std::string got = describe_output(name, status, out);
            if (want.empty())
                want = got;
            EXPECT_EQ(got, want) << name << " (" << c.params << ") by " << processes << " processes";
            // A UCD binary series is held in shares, in the combined modes too.
            if (processes > 1) {
                EXPECT_EQ(read_file(file("log.0000")).find(" #### process 0 holds ") != std::string::npos,
                          c.params.find("in_prefix") != std::string::npos)
                    << name << " by " << processes << " processes";
            }
        }
        EXPECT_EQ(want.rfind(name + " 0\n", 0), 0u) << want;
        run_command("rm -rf '" + out + "'");
    }
}

// One process can not write a file only it writes (a group file in the
// geometry phase), or every process a step's value file, which all of them
// write when they hold the mesh in shares. Every process ends with status 1,
// the error files of those that failed name the file, and no index is left.
TEST_F(mpi_combined, a_file_one_process_can_not_write_ends_every_process) {
    const std::string gen = path + "/gen";
    ASSERT_EQ(run_command("mkdir -p '" + gen + "' && " + FILTER_GEN_UCD_BINARY + " '" + gen + "' 2000 4 >/dev/null"),
              0);
    const std::string series = "in_dir = " + gen + "\nin_prefix = case_\nin_suffix = .dat\nformat = %05d\n"
                               "start_step = 1\nend_step = 4\nout_prefix = case\nn_layer = 1\n";
    struct failure {
        std::string params;
        std::string blocked;  // a folder in the place of this file
        bool everywhere;      // every process writes it, not only process 2
    };
    // Three processes; the last sub-volume is process 2's.
    const failure failures[] = {
        {series + "file_type = 1\n", "case_0000008_0000008.dat", false},
        {series + "file_type = 2\n", "case_00004_value.dat", true},
    };
    int index = 0;
    for (const failure& f : failures) {
        const std::string run = path + "/run" + std::to_string(index++);
        ASSERT_EQ(run_command("mkdir -p '" + run + "/out/" + f.blocked + "'"), 0);
        write_text(run + "/params.txt", f.params + "out_dir = " + run + "/out\n");
        setenv("FILTER_ERRFILE", (run + "/err").c_str(), 1);
        setenv("FILTER_LOGFILE", (run + "/log").c_str(), 1);
        const int wrapped = run_command(
            "cd '" + run + "' && " + launch(3) + "sh -c '\"$0\" \"$1\"; echo $? > status.$OMPI_COMM_WORLD_RANK' " +
            FILTER_EXE + " params.txt >/dev/null 2>&1");
        EXPECT_EQ(wrapped, 0) << f.blocked << ": the run did not end (124 is the timeout)";
        for (int p = 0; p < 3; ++p)
            EXPECT_EQ(read_file(run + "/status." + std::to_string(p)), "1\n") << f.blocked << ", process " << p;
        const std::string cause = "can not open " + run + "/out/" + f.blocked + ".\n";
        EXPECT_NE(read_file(run + "/err.0002").find(cause), std::string::npos) << f.blocked;
        EXPECT_NE(read_file(run + "/err.0000").find(f.everywhere ? cause
                                                                 : " process 2 failed; its error file holds the cause.\n"),
                  std::string::npos)
            << f.blocked;
        EXPECT_FALSE(file_exists(run + "/out/case.sdx")) << f.blocked;
    }
}

}  // namespace
