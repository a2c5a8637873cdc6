#include "filter/exodus/filter_netcdf_api.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

using NetcdfApi = test_dir;

// A library that is missing, and one without the functions: each refusal
// names the file, the library and the loader's own reason.
TEST_F(NetcdfApi, ALibraryThatCanNotBeLoadedIsNamedWithTheLoadersReason) {
    const struct {
        const char* library;
        const char* reason;
    } cases[] = {
        {"libtrov_filter_no_such_library.so.7", "cannot open shared object file"},
        {"libz.so.1", "undefined symbol: nc_open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        netcdf_api api;
        EXPECT_EQ(load_netcdf_api(c.library, "in/m.e", api), 255);
        EXPECT_EQ(api.open, nullptr);
        const std::string err = err_text();
        EXPECT_NE(err.find(std::string("in/m.e: Exodus II input needs the netCDF library ") + c.library +
                           ", which can not be loaded: "),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    }
}

// The program loads the library for an Exodus input alone: every shipped
// example converts, and the loader's log names libnetcdf for the Exodus
// one only (also not for --version). The Exodus conversion is the run-time
// load the program makes, not the tests' linked copy.
TEST_F(NetcdfApi, OnlyAnExodusInputLoadsTheLibrary) {
    ASSERT_EQ(run_command("ln -s '" FILTER_SOURCE_DIR "/examples' '" + file("examples") + "'"), 0);
    const struct {
        const char* name;
        const char* args;
        bool loads;
    } runs[] = {
        {"version", "--version", false},
        {"ucd_ascii", "examples/ucd_ascii/params.txt", false},
        {"ucd_binary", "examples/ucd_binary/params.txt", false},
        {"stl", "examples/stl/params.txt", false},
        {"field", "examples/field/params.txt", false},
        {"plot3d", "examples/plot3d/params.txt", false},
        {"vtk", "examples/vtk/params.txt", false},
        {"exodus", "examples/exodus/params.txt", true},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.name);
        const std::string ld = file(std::string("ld_") + r.name);
        ASSERT_EQ(run_command("cd '" + path + "' && LD_DEBUG=files LD_DEBUG_OUTPUT='" + ld + "' '" + FILTER_EXE + "' " +
                              r.args + " > out.txt 2>&1"),
                  0)
            << read_file(file("out.txt")) << err_text();
        // One log per process: the program starts itself once more.
        ASSERT_EQ(run_command("cat '" + ld + "'.* > '" + ld + "'"), 0);
        const std::string log = read_file(ld);
        ASSERT_NE(log.find("file=libgomp.so"), std::string::npos) << "no loader log";
        EXPECT_EQ(log.find("file=libnetcdf.so") != std::string::npos, r.loads) << log;
        EXPECT_EQ(log.find("file=libhdf5") != std::string::npos, r.loads);
    }
    EXPECT_TRUE(file_exists(file("out/exodus/07-blocks.sdx")));
}

}  // namespace
