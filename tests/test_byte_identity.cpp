// Converts a table of datasets (the shipped examples, generated series, the
// real sample files) at 1 and 4 threads and compares every output file's size
// and checksum, and the exit status, with tests/golden/identity.txt, which was
// recorded from an earlier build. A change of the output shows up here.
//
// FILTER_GOLDEN_WRITE=1 writes the file instead of comparing (only when an
// output change is intended and said so in the commit).
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// The paths are joined from macros that the build has to define. This file lies in the source
// tree, so write mode replaces it there and not in the scratch folder.
const std::string k_golden = std::string(FILTER_SOURCE_DIR) + "/tests/golden/identity.txt";
const std::string k_examples = std::string(FILTER_SOURCE_DIR) + "/examples";
// This data may be absent: list_dir returns no names for a folder it cannot open, and the files
// named one by one are tested with file_exists, so their cases drop out instead of failing.
const std::string k_external = std::string(FILTER_SHARED_DIR) + "/data/external";

// One conversion: the parameter lines other than out_dir. Inputs are named by
// absolute paths, outputs go to a folder of their own.
struct identity_case {
    // Key into the recorded table. It must hold no blank, since read_golden cuts the header at the
    // first one, and it must be unique, since two blocks of one name would be joined and then
    // match neither case.
    std::string name;
    // Has to end with a newline: out_dir is appended straight after it and would otherwise run
    // into the last value.
    std::string params;
};

// Datasets the generators write once per test run.
struct generated {
    // Created before the command runs.
    std::string dir;
    std::string command;
};

// Only lists the commands; the test runs them. The folder names under root are repeated in
// cases(), so a rename has to be made in both places. The arguments determine the input behind the
// recorded checksums, so changing one generally means recording again.
std::vector<generated> generated_sets(const std::string& root) {
    return {
        {root + "/bin_markers", std::string(FILTER_GEN_UCD_BINARY) + " " + root + "/bin_markers 3000 3 --markers"},
        {root + "/bin_bare", std::string(FILTER_GEN_UCD_BINARY) + " " + root + "/bin_bare 2000 2"},
        {root + "/bin_shuffled",
         std::string(FILTER_GEN_UCD_BINARY) + " " + root + "/bin_shuffled 3000 2 --shuffle --markers"},
        {root + "/ascii", std::string(FILTER_GEN_UCD_ASCII) + " " + root + "/ascii 4000 2"},
        {root + "/stl_bin", std::string(FILTER_GEN_STL) + " " + root + "/stl_bin 5000"},
        {root + "/stl_ascii", std::string(FILTER_GEN_STL) + " " + root + "/stl_ascii 700 --ascii"},
        {root + "/bin_mixed",
         std::string(FILTER_GEN_UCD_BINARY) + " " + root + "/bin_mixed 2500 2 --mixed --cell-data --markers"},
        {root + "/ascii_mixed", std::string(FILTER_GEN_UCD_ASCII) + " " + root + "/ascii_mixed 3000 2 --mixed"},
        {root + "/field_irregular", std::string(FILTER_GEN_FIELD) + " " + root + "/field_irregular irregular 30 20 12 3 2"},
        {root + "/field_uniform", std::string(FILTER_GEN_FIELD) + " " + root + "/field_uniform uniform 25 20 10 2 1"},
        {root + "/field_rectilinear",
         std::string(FILTER_GEN_FIELD) + " " + root + "/field_rectilinear rectilinear 20 15 10 2 2"},
        {root + "/field_planar", std::string(FILTER_GEN_FIELD) + " " + root + "/field_planar irregular 40 30 1 2 1"},
        {root + "/bin_steps", std::string(FILTER_GEN_UCD_BINARY) + " " + root + "/bin_steps 2000 7 --markers"},
        {root + "/field_text", std::string(FILTER_GEN_FIELD) + " " + root + "/field_text irregular 40 30 20 3 2 --text"},
    };
}

// gen is the same root that generated_sets receives, and its datasets must exist before a case is
// converted. The length of the list depends on which external files are on disk. A case in the
// list needs a recorded block, while a recorded block without a case is simply never looked up.
std::vector<identity_case> cases(const std::string& gen) {
    // Leaves n_layer out so that each case can append its own; the average case gives
    // element_average instead.
    const std::string ex_ascii = "in_dir = " + k_examples + "/ucd_ascii\nucd_inp = cube.inp\nout_prefix = cube\n"
                                                           "start_step = 1\nend_step = 3\n";
    const std::string ex_binary = "in_dir = " + k_examples +
                                  "/ucd_binary\nin_prefix = case_\nin_suffix = .dat\nformat = %05d\n"
                                  "start_step = 1\nend_step = 3\nout_prefix = case\n";
    // Parameters for a numbered binary series: series("bin_markers", 3, 2) reads gen/bin_markers
    // with end_step = 3 and n_layer = 2. The %05d is plain text here, passed on to the converter
    // and not expanded by this code.
    auto series = [&](const std::string& dir, int steps, int n_layer) {
        return "in_dir = " + gen + "/" + dir + "\nin_prefix = case_\nin_suffix = .dat\nformat = %05d\n" +
               "start_step = 1\nend_step = " + std::to_string(steps) + "\nout_prefix = case\nn_layer = " +
               std::to_string(n_layer) + "\n";
    };
    // Cases that share an input differ in few settings, often a single one, so a mismatch in just
    // one of them points to that setting.
    std::vector<identity_case> list = {
        {"example_ucd_ascii", ex_ascii + "n_layer = 1\n"},
        {"example_ucd_ascii_layer2", ex_ascii + "n_layer = 2\n"},
        {"example_ucd_ascii_component0", ex_ascii + "n_layer = 1\ncomponent = 0\n"},
        {"example_ucd_ascii_component1", ex_ascii + "n_layer = 1\ncomponent = 1\n"},
        {"example_ucd_ascii_component_beyond", ex_ascii + "n_layer = 1\ncomponent = 9\n"},
        {"example_ucd_ascii_average", ex_ascii + "element_average = 300\n"},
        {"example_ucd_binary", ex_binary + "n_layer = 1\n"},
        {"example_ucd_binary_layer3", ex_binary + "n_layer = 3\n"},
        {"example_stl", "in_dir = " + k_examples + "/stl\nstl_ascii_file = torus.stl\nn_layer = 1\n"
                        "out_prefix = torus\nstart_step = 1\nend_step = 1\n"},
        {"gen_binary_markers", series("bin_markers", 3, 2)},
        {"gen_binary_bare", series("bin_bare", 2, 1)},
        {"gen_binary_shuffled", series("bin_shuffled", 2, 2)},
        {"gen_binary_shuffled_layer0", series("bin_shuffled", 1, 0)},
        {"gen_ascii", "in_dir = " + gen + "/ascii\nucd_inp = bench.inp\nout_prefix = bench\nstart_step = 1\n"
                      "end_step = 2\nn_layer = 2\n"},
        {"gen_stl_binary", "in_dir = " + gen + "/stl_bin\nstl_bin_file = bench.stl\nout_prefix = bench\n"
                           "n_layer = 2\nstart_step = 1\nend_step = 1\n"},
        {"gen_stl_ascii", "in_dir = " + gen + "/stl_ascii\nstl_ascii_file = bench.stl\nout_prefix = bench\n"
                          "n_layer = 1\nstart_step = 1\nend_step = 2\n"},
    };
    // A file added to this folder becomes a case by itself and then needs a recorded block.
    // list_dir sorts, so the order of cases, and of a newly written table, stays stable.
    for (const std::string& f : list_dir(k_external + "/ucd"))
        list.push_back({"external_ucd_" + f, "in_dir = " + k_external + "/ucd\nucd_inp = " + f +
                                                 "\nout_prefix = out\nstart_step = 1\nend_step = 1\nn_layer = 1\n"});
    for (const std::string& f : list_dir(k_external + "/stl")) {
        // The file name alone picks the parameter, not the content: a name containing lower-case
        // "ascii" is passed as stl_ascii_file, any other as stl_bin_file.
        const bool ascii = f.find("ascii") != std::string::npos;
        list.push_back({"external_stl_" + f, "in_dir = " + k_external + "/stl\n" +
                                                 (ascii ? "stl_ascii_file = " : "stl_bin_file = ") + f +
                                                 "\nout_prefix = out\nstart_step = 1\nend_step = 1\nn_layer = 1\n"});
    }
    // Meshes that mix element types, one pass per type; with temp_delete 0
    // the per-type step files of the split stay and are compared too.
    const std::string mixed = "multi_element_type = 1\n";
    // series() ends its text with a newline, so further settings can be added directly.
    list.push_back({"gen_binary_mixed", series("bin_mixed", 2, 1) + mixed});
    list.push_back({"gen_binary_mixed_kept", series("bin_mixed", 2, 1) + mixed + "temp_delete = 0\n"});
    list.push_back({"gen_ascii_mixed", "in_dir = " + gen + "/ascii_mixed\nucd_inp = bench.inp\nout_prefix = bench\n"
                                       "start_step = 1\nend_step = 2\nn_layer = 1\n" + mixed});
    list.push_back({"gen_ascii_mixed_kept", "in_dir = " + gen + "/ascii_mixed\nucd_inp = bench.inp\n"
                                            "out_prefix = bench\nstart_step = 1\nend_step = 2\nn_layer = 1\n" +
                                                mixed + "temp_delete = 0\n"});
    // The loop over the ucd folder already converts these files without multi_element_type. The
    // separate name prefix keeps the two results under different keys.
    for (const char* f : {"cellsnd.ascii.inp", "lagrit_hybrid_input03.inp", "lagrit_out_prism_outside_faces.inp"})
        if (file_exists(k_external + "/ucd/" + f))
            list.push_back({std::string("external_mixed_ucd_") + f,
                            "in_dir = " + k_external + "/ucd\nucd_inp = " + f +
                                "\nout_prefix = out\nstart_step = 1\nend_step = 1\nn_layer = 1\n" + mixed});
    // The combined output modes, recorded after the cases above.
    const std::vector<identity_case> combined = {
        {"combined_groups_example_ucd_ascii", ex_ascii + "n_layer = 1\nfile_type = 1\nfile_number = 3\n"},
        {"combined_groups_component0", ex_ascii + "n_layer = 1\nfile_type = 1\nfile_number = 3\ncomponent = 0\n"},
        {"combined_groups_one_per_subvolume", series("bin_markers", 3, 1) + "file_type = 1\n"},
        {"combined_groups_more_than_subvolumes", series("bin_bare", 2, 1) + "file_type = 1\nfile_number = 10\n"},
        {"combined_single_gen_binary_markers", series("bin_markers", 3, 2) + "file_type = 2\n"},
        {"combined_single_component1", ex_ascii + "n_layer = 1\nfile_type = 2\ncomponent = 1\n"},
        {"combined_single_gen_stl_binary", "in_dir = " + gen + "/stl_bin\nstl_bin_file = bench.stl\nout_prefix = bench\n"
                                           "n_layer = 2\nstart_step = 1\nend_step = 1\nfile_type = 2\n"},
    };
    // With n_layer = 1 the box has 8 subvolumes, so the group cases cover a file_number below that
    // (3), one above it (10) and one left unset. Order matters only for the written table, as
    // comparison looks cases up by name.
    list.insert(list.end(), combined.begin(), combined.end());
    // Field files, recorded after the combined modes.
    const std::string ex_field = "in_dir = " + k_examples + "/field\nfield_file = field.fld\nout_prefix = field\n"
                                                           "start_step = 1\nend_step = 3\n";
    // Counterpart of series() for field data: a single field_file takes the place of the prefix,
    // suffix and format lines, and the steps still run from 1 to the given count.
    auto field = [&](const std::string& dir, int steps, int n_layer) {
        return "in_dir = " + gen + "/" + dir + "\nfield_file = field.fld\nout_prefix = field\nstart_step = 1\n" +
               "end_step = " + std::to_string(steps) + "\nn_layer = " + std::to_string(n_layer) + "\n";
    };
    list.push_back({"example_field", ex_field + "n_layer = 1\n"});
    list.push_back({"example_field_layer2", ex_field + "n_layer = 2\n"});
    list.push_back({"gen_field_irregular", field("field_irregular", 3, 2)});
    list.push_back({"gen_field_uniform", field("field_uniform", 2, 1)});
    list.push_back({"gen_field_rectilinear", field("field_rectilinear", 2, 2)});
    list.push_back({"gen_field_planar", field("field_planar", 2, 1)});
    // Only this one file is taken from the fld folder; others there are not picked up, unlike in
    // the ucd and stl folders.
    if (file_exists(k_external + "/fld/1stp_protein.maps.fld"))
        list.push_back({"external_fld_1stp_protein", "in_dir = " + k_external +
                                                         "/fld\nfield_file = 1stp_protein.maps.fld\nout_prefix = out\n"
                                                         "start_step = 1\nend_step = 1\nn_layer = 1\n"});
    // PLOT3D, recorded after the field files.
    const std::string ex_plot3d = "in_dir = " + k_examples + "/plot3d\nplot3d_config_file = plot3d.cfg\n"
                                                            "out_prefix = plot3d\nstart_step = 1\nend_step = 2\n";
    // One configuration run four ways: the plain split, a deeper split with one component, and the
    // two combined output modes.
    list.push_back({"example_plot3d", ex_plot3d + "n_layer = 1\n"});
    list.push_back({"example_plot3d_layer2_component0", ex_plot3d + "n_layer = 2\ncomponent = 0\n"});
    list.push_back({"example_plot3d_groups", ex_plot3d + "n_layer = 1\nfile_type = 1\nfile_number = 3\n"});
    list.push_back({"example_plot3d_single", ex_plot3d + "n_layer = 1\nfile_type = 2\n"});
    // A longer series, which several processes share out by steps.
    list.push_back({"gen_binary_steps7", series("bin_steps", 7, 2)});
    // Text values of enough nodes for the parallel read, recorded after the rest.
    list.push_back({"gen_field_text", field("field_text", 3, 2)});
    return list;
}

// "case status" then one "  name size checksum" line per output file.
std::string convert_and_describe(const std::string& dir, const identity_case& c, int threads) {
    // The thread count is part of the folder name but not of the described text, which lets the
    // caller compare two runs as plain strings.
    const std::string out = dir + "/out_" + c.name + "_" + std::to_string(threads);
    // Both runs of a case share this file and the second overwrites it, so they have to run one
    // after the other.
    const std::string params = dir + "/params_" + c.name + ".txt";
    // The description covers whatever the folder holds, so a leftover file would be counted as
    // output.
    run_command("rm -rf '" + out + "' && mkdir -p '" + out + "'");
    write_text(params, c.params + "out_dir = " + out + "\n");
    // The variable is set for this one process only. Running from the scratch folder keeps files
    // written to relative paths out of the caller's directory. A non-zero status is not a test
    // failure here: it goes into the description and has to match the recorded one.
    const int status = run_command("cd '" + dir + "' && OMP_NUM_THREADS=" + std::to_string(threads) + " " +
                                   FILTER_EXE + " '" + params + "' >/dev/null 2>&1");
    // Must come before the removal below, because it reads the output files.
    const std::string described = describe_output(c.name, status, out);
    run_command("rm -rf '" + out + "'");
    return described;
}

class byte_identity : public test_dir {};

// Generates the inputs, then converts each case twice and compares the two runs with each other.
// After that the single-thread result is either checked against the table or collected for a new
// one.
TEST_F(byte_identity, every_dataset_converts_to_the_recorded_files_at_1_and_4_threads) {
    const std::string gen = path + "/gen";
    // A failed generator stops the test at once, since the cases built on its data would have
    // nothing valid to convert.
    for (const generated& g : generated_sets(gen))
        ASSERT_EQ(run_command("mkdir -p '" + g.dir + "' && " + g.command + " >/dev/null"), 0) << g.command;

    // Being set is what counts, not the value: FILTER_GOLDEN_WRITE=0 also selects writing.
    const bool write = std::getenv("FILTER_GOLDEN_WRITE") != nullptr;
    const std::map<std::string, std::string> golden = read_golden(read_file(k_golden));
    // A missing table reads as an empty map. That is an error when comparing but acceptable when
    // writing, where the table may not exist yet.
    if (!write) {
        ASSERT_FALSE(golden.empty()) << k_golden << " is missing";
    }
    // The leading # makes read_golden skip this line when the table is read back.
    std::string recorded = "# case exit-status, then: output file, size, FNV-1a 64 checksum\n";
    for (const identity_case& c : cases(gen)) {
        const std::string one = convert_and_describe(path, c, 1);
        const std::string four = convert_and_describe(path, c, 4);
        // Checked in both modes. It does not end the test, so one run reports every case whose
        // output varies with the threads.
        EXPECT_EQ(one, four) << c.name << ": output depends on the thread count";
        if (write) {
            recorded += one;
            continue;
        }
        auto it = golden.find(c.name);
        // Ends the test at the first case without a block, because the iterator must not be
        // dereferenced below.
        ASSERT_NE(it, golden.end()) << c.name << " has no recorded output";
        // The block is rebuilt from the table's own lines, each with its newline, so it can equal
        // the description character for character. A mismatch lets the remaining cases run.
        EXPECT_EQ(it->second, one) << c.name << ": output differs from the recorded one";
    }
    // The table is replaced once, after the loop, so a run stopped by a failed generator leaves
    // the old one in place.
    if (write)
        write_text(k_golden, recorded);
}

}  // namespace
