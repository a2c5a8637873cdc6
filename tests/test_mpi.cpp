// The MPI build under mpiexec: datasets converted by 1, 3 and 4 processes
// give exactly the files the plain build recorded in tests/golden/identity.txt
// and one summary line on standard error, and a failure on one process ends every process with status 1 and one line
// on standard error. Built only with FILTER_MPI.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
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

// A case of the identity table (same name, same parameters, same generated
// input), and parameter lines that only steer the processes.
struct mpi_case {
    std::string name;
    std::string params;
    std::string split_of_4;  // the split four processes log
};

std::vector<mpi_case> cases(const std::string& gen) {
    const std::string ex_ascii = "in_dir = " + k_examples + "/ucd_ascii\nucd_inp = cube.inp\nout_prefix = cube\n"
                                                           "start_step = 1\nend_step = 3\n";
    const std::string ex_binary = "in_dir = " + k_examples +
                                  "/ucd_binary\nin_prefix = case_\nin_suffix = .dat\nformat = %05d\n"
                                  "start_step = 1\nend_step = 3\nout_prefix = case\n";
    const std::string steps7 = "in_dir = " + gen + "/bin_steps\nin_prefix = case_\nin_suffix = .dat\n"
                               "format = %05d\nstart_step = 1\nend_step = 7\nout_prefix = case\nn_layer = 2\n";
    return {
        {"example_ucd_ascii", ex_ascii + "n_layer = 1\n", "2 step groups x 2 sub-volume parts (both split)"},
        {"example_ucd_binary_layer3", ex_binary + "n_layer = 3\n", "2 step groups x 2 sub-volume parts (both split)"},
        {"example_stl",
         "in_dir = " + k_examples + "/stl\nstl_ascii_file = torus.stl\nn_layer = 1\n"
                                    "out_prefix = torus\nstart_step = 1\nend_step = 1\n",
         "1 step groups x 4 sub-volume parts (sub-volumes split)"},
        {"example_field",
         "in_dir = " + k_examples + "/field\nfield_file = field.fld\nout_prefix = field\n"
                                    "start_step = 1\nend_step = 3\nn_layer = 1\n",
         "2 step groups x 2 sub-volume parts (both split)"},
        {"example_plot3d",
         "in_dir = " + k_examples + "/plot3d\nplot3d_config_file = plot3d.cfg\nout_prefix = plot3d\n"
                                    "start_step = 1\nend_step = 2\nn_layer = 1\n",
         "2 step groups x 2 sub-volume parts (both split)"},
        {"gen_ascii",
         "in_dir = " + gen + "/ascii\nucd_inp = bench.inp\nout_prefix = bench\nstart_step = 1\n"
                             "end_step = 2\nn_layer = 2\n",
         "2 step groups x 2 sub-volume parts (both split)"},
        {"gen_binary_steps7", steps7, "4 step groups x 1 sub-volume parts (steps split)"},
        // Sub-volumes split within each step, and both at once.
        {"gen_binary_steps7", steps7 + "mpi_step_div = 1\n", "1 step groups x 4 sub-volume parts (sub-volumes split)"},
        {"gen_binary_steps7", steps7 + "mpi_step_div = 2\nmpi_volume_div = 2\n",
         "2 step groups x 2 sub-volume parts (both split)"},
        {"example_ucd_ascii", ex_ascii + "n_layer = 1\nmpi_step_div = 1\n",
         "1 step groups x 4 sub-volume parts (sub-volumes split)"},
    };
}

class mpi_run : public test_dir {};

TEST_F(mpi_run, datasets_converted_by_1_3_and_4_processes_match_the_plain_build) {
    const std::string gen = path + "/gen";
    ASSERT_EQ(run_command("mkdir -p '" + gen + "/bin_steps' '" + gen + "/ascii' && " + FILTER_GEN_UCD_BINARY + " '" +
                          gen + "/bin_steps' 2000 7 --markers >/dev/null && " + FILTER_GEN_UCD_ASCII + " '" + gen +
                          "/ascii' 4000 2 >/dev/null"),
              0);
    const std::map<std::string, std::string> golden = read_golden(read_file(k_golden));
    int index = 0;
    for (const mpi_case& c : cases(gen)) {
        const auto want = golden.find(c.name);
        ASSERT_NE(want, golden.end()) << c.name << " has no recorded output";
        for (int processes : {1, 3, 4}) {
            const std::string out = path + "/out_" + std::to_string(index) + "_" + std::to_string(processes);
            const std::string params = out + ".txt";
            run_command("mkdir -p '" + out + "'");
            write_text(params, c.params + "out_dir = " + out + "\n");
            std::remove(file("log.0000").c_str());
            const int status = run_command("cd '" + path + "' && " + launch(processes) + FILTER_EXE + " '" + params +
                                           "' >/dev/null 2>stderr.txt");
            EXPECT_EQ(describe_output(c.name, status, out), want->second)
                << c.name << " (" << c.params << ") by " << processes << " processes";
            // The run's summary, once, whatever the number of processes.
            const std::string said = read_file(file("stderr.txt"));
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
            EXPECT_EQ(said.rfind("trov_filter: ", 0), 0u) << said;
            if (processes == 4) {
                EXPECT_NE(read_file(file("log.0000")).find(" #### processes 4: " + c.split_of_4 + "\n"),
                          std::string::npos)
                    << c.name << " (" << c.params << ")";
            }
            run_command("rm -rf '" + out + "'");
        }
        ++index;
    }
}

// One process fails: in the step loop (a step file only it reads is missing)
// or in the geometry phase (a geometry file only it writes can not be
// created). Every process ends with status 1; process 0 names the error file
// of the one that failed, in one line.
TEST_F(mpi_run, a_failure_on_one_process_ends_every_process_with_status_1) {
    const std::string gen = path + "/gen";
    ASSERT_EQ(run_command("mkdir -p '" + gen + "' && " + FILTER_GEN_UCD_BINARY + " '" + gen + "' 2000 4 >/dev/null"),
              0);
    struct failure {
        const char* what;
        std::string params;
        std::string prepare;  // shell command run in the output folder first
        std::string cause;    // in the error file of process 2
    };
    const std::string series = "in_dir = " + gen + "\nin_prefix = case_\nin_suffix = .dat\nformat = %05d\n"
                               "start_step = 1\nend_step = 4\nout_prefix = case\nn_layer = 1\n";
    // Three processes: steps 1-2, 3 and 4; geometry of sub-volumes 1-3, 4-6 and 7-8.
    const failure failures[] = {
        // The step file is there (every process checks that up front) but cut short.
        {"step cut short", series,
         "mv '" + gen + "/case_00004.dat' '" + gen + "/whole.dat' && head -c 100 '" + gen + "/whole.dat' > '" + gen +
             "/case_00004.dat'",
         "case_00004.dat"},
        {"geometry file", series, "mv '" + gen + "/whole.dat' '" + gen + "/case_00004.dat' && mkdir case_0000008_0000008_coord.dat",
         "case_0000008_0000008_coord.dat"},
    };
    int index = 0;
    for (const failure& f : failures) {
        const std::string run = path + "/run" + std::to_string(index++);
        ASSERT_EQ(run_command("mkdir -p '" + run + "/out' && cd '" + run + "/out' && " + f.prepare), 0) << f.what;
        write_text(run + "/params.txt", f.params + "out_dir = " + run + "/out\n");
        setenv("FILTER_ERRFILE", (run + "/err").c_str(), 1);
        setenv("FILTER_LOGFILE", (run + "/log").c_str(), 1);
        // Each process records its own exit status.
        const int wrapped = run_command(
            "cd '" + run + "' && " + launch(3) + "sh -c '\"$0\" \"$1\"; echo $? > status.$OMPI_COMM_WORLD_RANK' " +
            FILTER_EXE + " params.txt >/dev/null 2>stderr.txt");
        EXPECT_EQ(wrapped, 0) << f.what << ": the run did not end (124 is the timeout)";
        for (int p = 0; p < 3; ++p)
            EXPECT_EQ(read_file(run + "/status." + std::to_string(p)), "1\n") << f.what << ", process " << p;
        // Process 0 alone speaks: what the run left, then the cause that
        // process 2 wrote first and its error file.
        const std::string said = read_file(run + "/stderr.txt");
        const std::string note = "trov_filter: the output in " + run +
                                 "/out is incomplete: the files of this run (case_*) stay; the index " + run +
                                 "/out/case.sdx was not written\ntrov_filter: conversion failed: ";
        const std::string tail = "; see " + run + "/err.0002\n";
        EXPECT_EQ(said.rfind(note, 0), 0u) << f.what << ": " << said;
        EXPECT_TRUE(said.size() > note.size() + tail.size() &&
                    said.compare(said.size() - tail.size(), tail.size(), tail) == 0)
            << f.what << ": " << said;
        EXPECT_NE(said.find(f.cause, note.size()), std::string::npos) << f.what << ": " << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << f.what << ": " << said;
        EXPECT_NE(read_file(run + "/err.0002").find(f.cause), std::string::npos) << f.what;
        for (int p : {0, 1})
            EXPECT_NE(read_file(run + "/err.000" + std::to_string(p))
                          .find(" process 2 failed; its error file holds the cause.\n"),
                      std::string::npos)
                << f.what << ", process " << p;
        // No index file is left that looks complete.
        EXPECT_EQ(read_file(run + "/out/case.sdx").size() > 60 + 32 * 8, false) << f.what;
        // mpiexec itself reports the failure.
        EXPECT_EQ(run_command("cd '" + run + "' && " + launch(3) + FILTER_EXE + " params.txt >/dev/null 2>&1"), 1)
            << f.what;
    }
}

// A parameter file that one process can not read ends them all, before
// any of them converts.
TEST_F(mpi_run, a_parameter_file_one_process_can_not_read_ends_every_process) {
    write_text(file("params.txt"), "in_dir = " + k_examples + "/ucd_binary\nin_prefix = case_\nin_suffix = .dat\n"
                                   "start_step = 1\nend_step = 3\nout_prefix = case\nout_dir = " + file("out") + "\n");
    const int wrapped = run_command(
        "cd '" + path + "' && mkdir out && " + launch(3) +
        "sh -c 'p=params.txt; [ $OMPI_COMM_WORLD_RANK = 1 ] && p=missing.txt; \"$0\" $p; "
        "echo $? > status.$OMPI_COMM_WORLD_RANK' " + FILTER_EXE + " >/dev/null 2>&1");
    EXPECT_EQ(wrapped, 0) << "the run did not end (124 is the timeout)";
    for (int p = 0; p < 3; ++p)
        EXPECT_EQ(read_file(file("status." + std::to_string(p))), "255\n") << "process " << p;
    EXPECT_EQ(without_run_lines(read_file(file("err.0001"))),
              " missing.txt: can not open it: No such file or directory.\n read_filter_param error.\n");
    EXPECT_EQ(without_run_lines(read_file(file("err.0000"))), " process 1 failed; its error file holds the cause.\n");
    EXPECT_TRUE(list_dir(file("out")).empty());
}

// Another run holds the output prefix: process 0 is refused before any
// process writes, and every process stops with status 1. Once the lock is
// free, the run converts and leaves no lock file.
TEST_F(mpi_run, a_prefix_held_by_another_run_stops_every_process_before_it_writes) {
    const std::string out = file("out");
    const std::string lock = out + "/case.sdx.lock";
    run_command("mkdir -p '" + out + "'");
    write_text(file("params.txt"), "in_dir = " + k_examples + "/ucd_binary\nin_prefix = case_\nin_suffix = .dat\n"
                                   "start_step = 1\nend_step = 3\nout_prefix = case\nn_layer = 1\nout_dir = " +
                                       out + "\n");
    const std::string owner = std::to_string(getpid());
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(write(fd, (owner + "\n").data(), owner.size() + 1), static_cast<ssize_t>(owner.size() + 1));
    const int wrapped = run_command(
        "cd '" + path + "' && " + launch(3) + "sh -c '\"$0\" \"$1\"; echo $? > status.$OMPI_COMM_WORLD_RANK' " +
        FILTER_EXE + " params.txt >/dev/null 2>stderr.txt");
    EXPECT_EQ(wrapped, 0) << "the run did not end (124 is the timeout)";
    for (int p = 0; p < 3; ++p)
        EXPECT_EQ(read_file(file("status." + std::to_string(p))), "1\n") << "process " << p;
    const std::string cause = lock + ": out_prefix case is being written by the run of process " + owner +
                              "; one run at a time writes an output prefix";
    EXPECT_EQ(read_file(file("stderr.txt")),
              "trov_filter: conversion failed: " + cause + "; see " + file("err.0000") + "\n");
    EXPECT_EQ(err_text(), " " + cause + ".\n");
    for (int p : {1, 2})
        EXPECT_EQ(without_run_lines(read_file(file("err.000" + std::to_string(p)))),
                  " process 0 failed; its error file holds the cause.\n");
    EXPECT_EQ(list_dir(out), std::vector<std::string>{"case.sdx.lock"});
    EXPECT_EQ(read_file(lock), owner + "\n");

    close(fd);
    EXPECT_EQ(run_command("cd '" + path + "' && " + launch(3) + FILTER_EXE + " params.txt >/dev/null 2>&1"), 0);
    const std::vector<std::string> names = list_dir(out);
    EXPECT_EQ(std::count(names.begin(), names.end(), "case.sdx"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "case.sdx.lock"), 0);
}

// The combined files and the per-type passes are refused by more than one
// process, with one line each, and converted by one.
TEST_F(mpi_run, mixed_meshes_need_one_process) {
    const std::string ex_ascii = "in_dir = " + k_examples + "/ucd_ascii\nucd_inp = cube.inp\nout_prefix = cube\n"
                                                           "start_step = 1\nend_step = 3\nn_layer = 1\n";
    struct refusal {
        std::string params;
        std::string message;
    };
    const refusal refusals[] = {
        {ex_ascii + "multi_element_type = 1\n",
         " multi_element_type meshes are converted by one process only; run it with one process.\n"},
    };
    int index = 0;
    for (const refusal& r : refusals) {
        const std::string run = path + "/run" + std::to_string(index++);
        run_command("mkdir -p '" + run + "/out'");
        write_text(run + "/params.txt", r.params + "out_dir = " + run + "/out\n");
        setenv("FILTER_ERRFILE", (run + "/err").c_str(), 1);
        setenv("FILTER_LOGFILE", (run + "/log").c_str(), 1);
        EXPECT_EQ(run_command("cd '" + run + "' && " + launch(2) + FILTER_EXE + " params.txt >/dev/null 2>&1"), 1);
        EXPECT_EQ(without_run_lines(read_file(run + "/err.0000")), r.message);
        EXPECT_EQ(without_run_lines(read_file(run + "/err.0001")), r.message);
        EXPECT_TRUE(list_dir(run + "/out").empty());
        EXPECT_EQ(run_command("cd '" + run + "' && " + launch(1) + FILTER_EXE + " params.txt >/dev/null 2>&1"), 0);
    }
}

}  // namespace
