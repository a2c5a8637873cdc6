// The MPI build under mpiexec: datasets of every input kind converted by 1,
// 2, 3, 4 and 8 processes give exactly the files
// the plain build recorded in tests/golden/identity.txt and one summary line
// on standard error, and a failure on one process ends every process with
// status 1 and one line on standard error. Built only with FILTER_MPI.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
    bool shared = false;     // the processes hold the mesh in shares
};

const char* const k_volumes_split = "1 step groups x 4 sub-volume parts (sub-volumes split)";

std::vector<mpi_case> cases(const std::string& gen) {
    const std::string ex_ascii = "in_dir = " + k_examples + "/ucd_ascii\nucd_inp = cube.inp\nout_prefix = cube\n"
                                                           "start_step = 1\nend_step = 3\n";
    const std::string ex_binary = "in_dir = " + k_examples +
                                  "/ucd_binary\nin_prefix = case_\nin_suffix = .dat\nformat = %05d\n"
                                  "start_step = 1\nend_step = 3\nout_prefix = case\n";
    const std::string steps7 = "in_dir = " + gen + "/bin_steps\nin_prefix = case_\nin_suffix = .dat\n"
                               "format = %05d\nstart_step = 1\nend_step = 7\nout_prefix = case\nn_layer = 2\n";
    auto series = [&](const std::string& dir, int steps, int n_layer) {
        return "in_dir = " + gen + "/" + dir + "\nin_prefix = case_\nin_suffix = .dat\nformat = %05d\n" +
               "start_step = 1\nend_step = " + std::to_string(steps) + "\nout_prefix = case\nn_layer = " +
               std::to_string(n_layer) + "\n";
    };
    return {
        {"example_ucd_ascii", ex_ascii + "n_layer = 1\n", "2 step groups x 2 sub-volume parts (both split)"},
        {"example_ucd_binary", ex_binary + "n_layer = 1\n", k_volumes_split, true},
        {"example_ucd_binary_layer3", ex_binary + "n_layer = 3\n", k_volumes_split, true},
        {"gen_binary_markers", series("bin_markers", 3, 2), k_volumes_split, true},
        {"gen_binary_bare", series("bin_bare", 2, 1), k_volumes_split, true},
        // Ids out of place: read whole, steps and sub-volumes split as ever.
        {"gen_binary_shuffled", series("bin_shuffled", 2, 2), "2 step groups x 2 sub-volume parts (both split)"},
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
        {"gen_stl_binary",
         "in_dir = " + gen + "/stl_bin\nstl_bin_file = bench.stl\nout_prefix = bench\n"
                             "n_layer = 2\nstart_step = 1\nend_step = 1\n",
         k_volumes_split},
        {"gen_field_text",
         "in_dir = " + gen + "/field_text\nfield_file = field.fld\nout_prefix = field\nstart_step = 1\n"
                             "end_step = 3\nn_layer = 2\n",
         "2 step groups x 2 sub-volume parts (both split)"},
        // Held in shares, every process converts every step for its own
        // sub-volumes, whatever the divisions ask.
        {"gen_binary_steps7", steps7, k_volumes_split, true},
        {"gen_binary_steps7", steps7 + "mpi_step_div = 2\nmpi_volume_div = 2\n", k_volumes_split, true},
        // Read whole: sub-volumes split within each step, and both at once.
        {"gen_binary_steps7", steps7 + "nodesearch = 1\n", "4 step groups x 1 sub-volume parts (steps split)"},
        {"gen_binary_steps7", steps7 + "nodesearch = 1\nmpi_step_div = 1\n",
         "1 step groups x 4 sub-volume parts (sub-volumes split)"},
        {"gen_binary_steps7", steps7 + "nodesearch = 1\nmpi_step_div = 2\nmpi_volume_div = 2\n",
         "2 step groups x 2 sub-volume parts (both split)"},
        {"example_ucd_ascii", ex_ascii + "n_layer = 1\nmpi_step_div = 1\n",
         "1 step groups x 4 sub-volume parts (sub-volumes split)"},
    };
}

class mpi_run : public test_dir {};

TEST_F(mpi_run, datasets_converted_by_1_to_8_processes_match_the_plain_build) {
    const std::string gen = path + "/gen";
    const std::string bin = std::string(FILTER_GEN_UCD_BINARY) + " '" + gen;
    // As the identity test makes them.
    ASSERT_EQ(run_command("mkdir -p '" + gen + "/ascii' && " + bin + "/bin_steps' 2000 7 --markers >/dev/null && " +
                          bin + "/bin_markers' 3000 3 --markers >/dev/null && " + bin + "/bin_bare' 2000 2 >/dev/null && " +
                          bin + "/bin_shuffled' 3000 2 --shuffle --markers >/dev/null && " + FILTER_GEN_UCD_ASCII +
                          " '" + gen + "/ascii' 4000 2 >/dev/null && mkdir -p '" + gen + "/stl_bin' '" + gen + "/field_text' && " +
                          FILTER_GEN_STL + " '" + gen + "/stl_bin' 5000 >/dev/null && " + FILTER_GEN_FIELD + " '" +
                          gen + "/field_text' irregular 40 30 20 3 2 --text >/dev/null"),
              0);
    const std::map<std::string, std::string> golden = read_golden(read_file(k_golden));
    int index = 0;
    for (const mpi_case& c : cases(gen)) {
        const auto want = golden.find(c.name);
        ASSERT_NE(want, golden.end()) << c.name << " has no recorded output";
        for (int processes : {1, 2, 3, 4, 8}) {
            const std::string out = path + "/out_" + std::to_string(index) + "_" + std::to_string(processes);
            const std::string params = out + ".txt";
            run_command("mkdir -p '" + out + "'");
            write_text(params, c.params + "out_dir = " + out + "\n");
            std::remove(file("log.0000").c_str());
            // Exchanges of a few items a round, for runs of many rounds.
            const std::string rounds = processes == 2 || processes == 8 ? "FILTER_MPI_ROUND_BYTES=1024 " : "";
            const int status = run_command("cd '" + path + "' && " + rounds + launch(processes) + FILTER_EXE + " '" +
                                           params + "' >/dev/null 2>stderr.txt");
            EXPECT_EQ(describe_output(c.name, status, out), want->second)
                << c.name << " (" << c.params << ") by " << processes << " processes";
            // The run's summary, once, whatever the number of processes.
            const std::string said = read_file(file("stderr.txt"));
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
            EXPECT_EQ(said.rfind("trov_filter: ", 0), 0u) << said;
            const std::string log = read_file(file("log.0000"));
            if (processes == 4) {
                EXPECT_NE(log.find(" #### processes 4: " + c.split_of_4 + "\n"), std::string::npos)
                    << c.name << " (" << c.params << ")";
            }
            if (processes > 1) {
                EXPECT_EQ(log.find(" #### process 0 holds ") != std::string::npos, c.shared) << c.name;
                EXPECT_EQ(log.find(" #### the input is read whole by every process\n") != std::string::npos,
                          !c.shared)
                    << c.name;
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
    // Three processes: read whole, steps 1-2, 3 and 4; held in shares, the
    // last sub-volume is the last process's.
    const failure failures[] = {
        // The step file is there (every process checks that up front) but cut
        // short; read whole (nodesearch), only the process of that step
        // reads it.
        {"step cut short", series + "nodesearch = 1\n",
         "mv '" + gen + "/case_00004.dat' '" + gen + "/whole.dat' && head -c 100 '" + gen + "/whole.dat' > '" + gen +
             "/case_00004.dat'",
         "case_00004.dat"},
        {"geometry file", series, "mv '" + gen + "/whole.dat' '" + gen + "/case_00004.dat' && mkdir case_0000008_0000008_coord.dat",
         "case_0000008_0000008_coord.dat"},
        // Held in shares: the failed write of step 3 is agreed on at step 4.
        {"value file", series, "mkdir case_00003_0000008_0000008_value.dat", "case_00003_0000008_0000008_value.dat"},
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

// A small AVS UCD binary series of hexahedra in the forms the generator does
// not write: node arrays (desc_type 0) and node values column after column
// (datatype 2), bare or framed, and an element component (bare: datatype 2,
// framed: 1). Step 2 repeats the geometry, step 3 holds values only. The
// value ranges meet a node no element uses (the largest pressure), a NaN,
// null values (-1) and a 0.0 before a -0.0; the element means meet null
// values.
class ucd_writer {
public:
    explicit ucd_writer(bool framed) : framed_(framed) {}
    void record(const void* p, size_t n) {
        if (framed_)
            raw(static_cast<int32_t>(n));
        bytes_.append(static_cast<const char*>(p), n);
        if (framed_)
            raw(static_cast<int32_t>(n));
    }
    template <typename T>
    void value(T v) { record(&v, sizeof v); }
    template <typename T>
    void array(const std::vector<T>& v) { record(v.data(), v.size() * sizeof(T)); }
    const std::string& bytes() const { return bytes_; }

private:
    void raw(int32_t v) { bytes_.append(reinterpret_cast<const char*>(&v), 4); }
    bool framed_;
    std::string bytes_;
};

void write_node_array_series(const std::string& dir, bool framed) {
    const int nx = 5, ny = 4, nz = 4;
    const int grid = nx * ny * nz, nnodes = grid + 1;
    const int nelements = (nx - 1) * (ny - 1) * (nz - 1);
    auto node = [&](int i, int j, int k) { return 1 + i + nx * (j + ny * k); };
    for (int step = 1; step <= 3; ++step) {
        ucd_writer w(framed);
        char title[70] = "node arrays";
        w.record("AVS UCD", 7);
        w.value(1.0f);
        w.record(title, 70);
        w.value<int32_t>(step);
        w.value(static_cast<float>(step));
        if (step != 3) {
            std::vector<int32_t> ids(nnodes);
            std::vector<float> x(nnodes), y(nnodes), z(nnodes);
            for (int n = 0; n < nnodes; ++n) {
                ids[n] = n + 1;
                x[n] = n < grid ? static_cast<float>(n % nx) : 2.5f;
                y[n] = n < grid ? static_cast<float>((n / nx) % ny) * 1.5f : 1.5f;
                z[n] = n < grid ? static_cast<float>(n / (nx * ny)) * 0.5f : 0.75f;
            }
            w.value<int32_t>(nnodes);
            w.value<int32_t>(0);
            w.array(ids);
            w.array(x);
            w.array(y);
            w.array(z);
            std::vector<int32_t> elemids, materials, conn;
            for (int k = 0; k + 1 < nz; ++k)
                for (int j = 0; j + 1 < ny; ++j)
                    for (int i = 0; i + 1 < nx; ++i) {
                        elemids.push_back(static_cast<int32_t>(10 * (elemids.size() + 1)));
                        materials.push_back(1);
                        for (int c : {node(i, j, k), node(i + 1, j, k), node(i + 1, j + 1, k), node(i, j + 1, k),
                                      node(i, j, k + 1), node(i + 1, j, k + 1), node(i + 1, j + 1, k + 1),
                                      node(i, j + 1, k + 1)})
                            conn.push_back(c);
                    }
            w.value<int32_t>(nelements);
            w.array(elemids);
            w.array(materials);
            w.array(std::vector<char>(nelements, 7));
            w.array(conn);
        }
        // pressure (null -1) and velocity (2 columns).
        w.value<int32_t>(2);
        w.value<int32_t>(2);
        for (int c = 0; c < 2; ++c) {
            char h[44] = {};
            std::snprintf(h, 16, "%s", c == 0 ? "pressure" : "velocity");
            std::snprintf(h + 16, 16, "%s", c == 0 ? "Pa" : "m/s");
            const int32_t veclen = c == 0 ? 1 : 2, flag = c == 0 ? 1 : 0;
            const float null = c == 0 ? -1.0f : 0.0f;
            std::memcpy(h + 32, &veclen, 4);
            std::memcpy(h + 36, &flag, 4);
            std::memcpy(h + 40, &null, 4);
            w.record(h, 44);
        }
        for (int col = 0; col < 3; ++col) {
            std::vector<float> v(nnodes);
            for (int n = 0; n < nnodes; ++n)
                v[n] = col == 0 ? static_cast<float>((n * 7) % 11) * step - 3.0f : (col - 1.5f) * n * 0.25f * step;
            if (col == 0) {
                for (int n = 0; n < grid; ++n)
                    v[n] = std::max(v[n], 0.5f);
                v[4] = -1.0f;       // null: no part of the range
                v[grid] = 1000.0f;  // the node no element uses
                v[9] = 0.0f;
                v[60] = -0.0f;
            } else {
                v[7] = std::nanf("");
            }
            w.array(v);
        }
        // density (null -1), one value per element.
        std::vector<float> density(nelements);
        for (int e = 0; e < nelements; ++e)
            density[e] = e % 5 == 2 ? -1.0f : 0.1f * static_cast<float>((e * 13) % 17) + 0.01f * step;
        char h[44] = "density";
        const int32_t one = 1;
        const float null = -1.0f;
        std::memcpy(h + 32, &one, 4);
        std::memcpy(h + 36, &one, 4);
        std::memcpy(h + 40, &null, 4);
        w.value<int32_t>(1);
        w.value<int32_t>(framed ? 1 : 2);
        w.record(h, 44);
        if (framed) {
            for (float d : density)
                w.value(d);
        } else {
            w.array(density);
        }
        char name[32];
        std::snprintf(name, sizeof name, "/case_%05d.dat", step);
        write_text(dir + name, w.bytes());
    }
}

// Node arrays and column values, bare and framed, and the generator's
// records with a cell component: every count of processes holding the
// series in shares writes what one process writes.
TEST_F(mpi_run, series_with_node_arrays_columns_and_cell_values_held_in_shares_convert_as_by_one_process) {
    for (const char* form : {"bare", "framed", "cells"}) {
        const std::string dir = path + "/" + form;
        run_command("mkdir -p '" + dir + "'");
        if (std::string(form) == "cells")
            ASSERT_EQ(run_command(std::string(FILTER_GEN_UCD_BINARY) + " '" + dir +
                                  "' 3000 3 --cell-data --markers >/dev/null"),
                      0);
        else
            write_node_array_series(dir, std::string(form) == "framed");
        const std::string params = "in_dir = " + dir + "\nin_prefix = case_\nin_suffix = .dat\nformat = %05d\n"
                                   "start_step = 1\nend_step = 3\nout_prefix = case\nn_layer = 1\n";
        std::string want;
        for (int processes : {1, 2, 3, 4}) {
            const std::string out = dir + "/out" + std::to_string(processes);
            run_command("mkdir -p '" + out + "'");
            write_text(out + ".txt", params + "out_dir = " + out + "\n");
            std::remove(file("log.0000").c_str());
            const std::string rounds = processes == 3 ? "FILTER_MPI_ROUND_BYTES=1024 " : "";
            const int status = run_command("cd '" + path + "' && " + rounds + launch(processes) + FILTER_EXE + " '" +
                                           out + ".txt' >/dev/null 2>&1");
            const std::string got = describe_output("case", status, out);
            if (processes == 1) {
                ASSERT_EQ(status, 0) << read_file(file("err.0000"));
                want = got;
                continue;
            }
            EXPECT_EQ(got, want) << form << " by " << processes << " processes";
            EXPECT_NE(read_file(file("log.0000")).find(" #### process 0 holds "), std::string::npos);
        }
    }
}

// Four processes, each allowed (RLIMIT_DATA, which Open MPI starts under)
// two thirds of the mesh's arrays, convert it as one process does; one
// process under the same limit can not.
TEST_F(mpi_run, four_processes_each_capped_below_the_whole_mesh_convert_it_alike) {
    const std::string gen = path + "/gen";
    ASSERT_EQ(run_command("mkdir -p '" + gen + "' && " + FILTER_GEN_UCD_BINARY + " '" + gen +
                          "' 4000000 2 > '" + path + "/gen.txt'"),
              0);
    // "<dir>: <E> hexahedra (...), <N> nodes, 2 steps"
    const std::string said = read_file(path + "/gen.txt");
    long long elements = 0, nodes = 0;
    const size_t colon = said.rfind(": ");
    ASSERT_NE(colon, std::string::npos) << said;
    const size_t paren = said.find("), ", colon);
    ASSERT_NE(paren, std::string::npos) << said;
    ASSERT_EQ(std::sscanf(said.c_str() + colon + 2, "%lld", &elements), 1) << said;
    ASSERT_EQ(std::sscanf(said.c_str() + paren + 3, "%lld", &nodes), 1) << said;
    // Coordinates, ids and four value columns per node; id, material, type
    // and eight corners per element.
    const long long arrays = nodes * (12 + 4 + 16) + elements * (4 + 4 + 1 + 32);
    const long long cap_kb = arrays * 2 / 3 / 1024;
    const std::string params = "in_dir = " + gen + "\nin_prefix = case_\nin_suffix = .dat\nformat = %05d\n"
                               "start_step = 1\nend_step = 2\nout_prefix = case\nn_layer = 2\n";
    auto convert = [&](const std::string& name, int processes, bool capped) {
        const std::string out = path + "/" + name;
        run_command("mkdir -p '" + out + "'");
        write_text(out + ".txt", params + "out_dir = " + out + "\n");
        const std::string limit = capped ? "ulimit -d " + std::to_string(cap_kb) + " && " : "";
        return run_command("cd '" + path + "' && " + launch(processes) + "sh -c '" + limit + "exec \"$0\" \"$1\"' " +
                           FILTER_EXE + " '" + out + ".txt' >/dev/null 2>&1");
    };
    const int whole = convert("whole", 1, false);
    ASSERT_EQ(whole, 0);
    const std::string want = describe_output("case", 0, path + "/whole");
    run_command("rm -rf '" + path + "/whole'");
    EXPECT_NE(convert("one_capped", 1, true), 0) << "the limit of " << cap_kb << " kB holds the whole mesh";
    run_command("rm -rf '" + path + "/one_capped'");
    const int shared = convert("four_capped", 4, true);
    EXPECT_EQ(shared, 0) << read_file(file("err.0000"));
    EXPECT_EQ(describe_output("case", shared, path + "/four_capped"), want);
    EXPECT_NE(read_file(file("log.0000")).find(" #### process 0 holds "), std::string::npos);
}

// A first step file that is wrong where one process's share lies (the last
// element, the last node, the connectivity cut short): held in shares by
// three processes, the run ends with status 1 and the cause one process
// reads the whole file for.
TEST_F(mpi_run, a_series_wrong_in_one_share_fails_with_the_cause_of_the_whole_read) {
    const std::string gen = path + "/gen";
    ASSERT_EQ(run_command("mkdir -p '" + gen + "' && " + FILTER_GEN_UCD_BINARY + " '" + gen + "' 2000 2 >/dev/null"),
              0);
    const std::string whole = read_file(gen + "/case_00001.dat");
    // Bare records: head 89 bytes, nnodes, desc_type, 16-byte node records,
    // nelements, ids, materials, types, 8 corners per element.
    int32_t nnodes = 0, nelements = 0;
    std::memcpy(&nnodes, whole.data() + 89, 4);
    const size_t elems_at = 97 + 16 * static_cast<size_t>(nnodes);
    std::memcpy(&nelements, whole.data() + elems_at, 4);
    const size_t conn_at = elems_at + 4 + 9 * static_cast<size_t>(nelements);
    auto patched = [&](size_t at, const void* bytes) {
        std::string b = whole;
        std::memcpy(&b[at], bytes, 4);
        return b;
    };
    const int32_t beyond = nnodes + 5;
    const float nan = std::nanf("");
    struct wrong {
        const char* what;
        std::string bytes;
        std::string cause;
    };
    const wrong cases[] = {
        {"last element names no node", patched(conn_at + 32 * static_cast<size_t>(nelements - 1), &beyond),
         "refers to node id " + std::to_string(beyond) + ", which no node carries"},
        {"last node not finite", patched(elems_at - 12, &nan), "has a coordinate that is not a finite number"},
        {"connectivity cut short", whole.substr(0, conn_at + 100), "file too short for connectivity"},
    };
    const std::string params = "in_dir = " + gen + "\nin_prefix = case_\nin_suffix = .dat\nformat = %05d\n"
                               "start_step = 1\nend_step = 2\nout_prefix = case\nn_layer = 1\n";
    int index = 0;
    for (const wrong& w : cases) {
        write_text(gen + "/case_00001.dat", w.bytes);
        std::string said[2];
        for (int processes : {1, 3}) {
            const std::string out = path + "/out" + std::to_string(index++);
            run_command("mkdir -p '" + out + "'");
            write_text(out + ".txt", params + "out_dir = " + out + "\n");
            EXPECT_EQ(run_command("cd '" + path + "' && " + launch(processes) + FILTER_EXE + " '" + out +
                                  ".txt' >/dev/null 2>stderr.txt"),
                      1)
                << w.what << " by " << processes << " processes";
            // "trov_filter: conversion failed: <cause>; see <error file>"
            const std::string line = read_file(file("stderr.txt"));
            EXPECT_NE(line.find(w.cause), std::string::npos) << w.what << ": " << line;
            said[processes == 1 ? 0 : 1] = line.substr(0, line.rfind("; see "));
        }
        EXPECT_EQ(said[1], said[0]) << w.what;
    }
}

}  // namespace
