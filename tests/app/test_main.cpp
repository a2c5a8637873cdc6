// Runs the built program as a process and checks its exit status and streams.
#include <cstdio>
#include <string>

#include "tests/support/test_support.h"

namespace {

class Main : public test_dir {
protected:
    // Runs the program in the test directory with the given argument text;
    // the log and error file variables are inherited.
    int run(const std::string& args) {
        return run_command("cd '" + path + "' && '" FILTER_EXE "' " + args + " >'" + file("stdout") +
                           "' 2>'" + file("stderr") + "'");
    }
    int run_param(const std::string& text) {
        write_text(file("p.txt"), text);
        return run("p.txt");
    }
    std::string out() const { return read_file(file("stdout")); }
    std::string errout() const { return read_file(file("stderr")); }
};

TEST_F(Main, WrongArgumentCountPrintsUsage) {
    for (const char* args : {"", "a.txt b.txt"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run(args), 255);
        EXPECT_EQ(errout(), "usage:" FILTER_EXE " [paramfile].\n");
        EXPECT_EQ(out(), "");
        EXPECT_FALSE(file_exists(file("log.0000")));
        EXPECT_FALSE(file_exists(file("err.0000")));
    }
}

TEST_F(Main, HelpAndVersion) {
    for (const char* args : {"--help", "-h"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run(args), 0);
        EXPECT_EQ(out().rfind("usage:" FILTER_EXE " [paramfile].\n", 0), 0u) << out();
        EXPECT_NE(out().find("n_layer"), std::string::npos);
        EXPECT_EQ(errout(), "");
    }
    EXPECT_EQ(run("--version"), 0);
    EXPECT_EQ(out(), "trov_filter " FILTER_VERSION "\n");
    EXPECT_FALSE(file_exists(file("log.0000")));
}

TEST_F(Main, ParameterFileErrorsExitWithMinusOne) {
    EXPECT_EQ(run_param("start_step = 10\nend_step = 9\n"), 255);
    EXPECT_EQ(err_text(), " The laege and small relation is wrong.\n read_filter_param error.\n");
    EXPECT_EQ(log_text().find(" #### Little endian\n"), std::string::npos);

    EXPECT_EQ(errout(), "trov_filter: error in parameter file p.txt: The laege and small relation is wrong. (see " +
                            file("err.0000") + ")\n");

    std::remove(file("err.0000").c_str());
    EXPECT_EQ(run("missing.txt"), 255);
    EXPECT_EQ(out(), "can not open missing.txt .\n");
    EXPECT_EQ(err_text(), " read_filter_param error.\n");
    EXPECT_EQ(errout(), "trov_filter: error in parameter file missing.txt: can not open missing.txt . (see " +
                            file("err.0000") + ")\n");

    // A file that names no input fails here, not on a file name made of defaults.
    std::remove(file("err.0000").c_str());
    EXPECT_EQ(run_param("out_dir = .\nstart_step = 1\nend_step = 1\n"), 255);
    EXPECT_NE(errout().find("no input is named"), std::string::npos) << errout();
    EXPECT_NE(err_text().find(" read_filter_param error.\n"), std::string::npos);
}

TEST_F(Main, EndlessParameterLineFailsWithoutTakingMemory) {
    // A file of NULs with no line end, and one whose second line never ends:
    // refused on the line, with the file's name, never an abort.
    const std::string nuls(size_t(3) << 20, '\0');
    for (const std::string& text : {nuls, "out_dir = .\n# " + nuls}) {
        write_text(file("p.txt"), text);
        EXPECT_EQ(run("p.txt"), 255);
        const long line = text[0] == '\0' ? 1 : 2;
        EXPECT_NE(errout().find("p.txt: line " + std::to_string(line) + " is longer than 1048576 bytes"),
                  std::string::npos)
            << errout();
        EXPECT_NE(err_text().find(" read_filter_param error.\n"), std::string::npos);
        std::remove(file("err.0000").c_str());
    }
    // A device that never ends is refused, not read until memory runs out.
    EXPECT_EQ(run("/dev/zero"), 255);
    EXPECT_NE(errout().find("/dev/zero"), std::string::npos) << errout();
}

TEST_F(Main, VtkInputAbortsWithExitOne) {
    for (const char* line : {"vtk_file = a.vtk\n", "vtk_in_prefix = a\n", "vtk_in_suffix = .vtk\n"}) {
        SCOPED_TRACE(line);
        std::remove(file("err.0000").c_str());
        std::remove(file("log.0000").c_str());
        EXPECT_EQ(run_param(line), 1);
        EXPECT_EQ(err_text(),
                  "  ##!! Error: VTK Not enabled in this build\n. !!## | Aborting at line 76 in "
                  "filter/filter_main.\n");
        EXPECT_EQ(errout(), "trov_filter: aborted: VTK Not enabled in this build; see " + file("err.0000") + "\n");
        const std::string log = log_text();
        EXPECT_NE(log.find(" NEW:param->input_format     : 5\n"), std::string::npos);
        const std::string last = " #### Little endian\n";
        EXPECT_TRUE(log.size() >= last.size() && log.compare(log.size() - last.size(), last.size(), last) == 0)
            << log;
    }
}

TEST_F(Main, Plot3dInputWithoutItsConfigurationFailsWithExitOne) {
    EXPECT_EQ(run_param("plot3d_config_file = a.cfg\n"), 1);
    const std::string err = err_text();
    EXPECT_EQ(err.rfind(" can not open PLOT3D config: ", 0), 0u) << err;
    EXPECT_NE(err.find("a.cfg .\n  ##!! Error: Cannot open config file.. !!## | Aborting at line "), std::string::npos)
        << err;
    EXPECT_NE(err.find(" in filter/filter_io_plot3d/filter_io_plot3d_config.\n"), std::string::npos) << err;
    EXPECT_EQ(errout(), "trov_filter: conversion failed: can not open PLOT3D config: ./a.cfg; see " +
                            file("err.0000") + "\n");
}

TEST_F(Main, FailedConversionExitsWithOne) {
    EXPECT_EQ(run_param("ucd_inp = missing.inp\n"), 1);
    EXPECT_NE(err_text(), "");
    EXPECT_EQ(errout(), "trov_filter: conversion failed: Can't open file : ./missing.inp; see " + file("err.0000") +
                            "\n");
}

}  // namespace
