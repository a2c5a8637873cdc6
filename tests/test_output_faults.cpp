// A full disk or a file that cannot be written at any point of the output
// (the geometry, any step, the index file) ends the conversion with exit
// status 1 and a message naming the path; never a crash, never a success.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

class OutputFaults : public test_dir {
protected:
    // Converts the UCD ASCII example (8 sub-volumes, 3 steps) into out with
    // the given file_type; returns the exit status.
    int convert(const std::string& out, int file_type) {
        write_text(file("params.txt"), std::string("in_dir = ") + FILTER_SOURCE_DIR +
                                           "/examples/ucd_ascii\nucd_inp = cube.inp\nout_dir = " + out +
                                           "\nout_prefix = cube\nstart_step = 1\nend_step = 3\nn_layer = 1\n"
                                           "file_type = " + std::to_string(file_type) + "\nfile_number = 3\n");
        return run_command("cd '" + path + "' && " + before + "exec '" + FILTER_EXE +
                           "' params.txt > /dev/null 2> stderr.txt");
    }
    // Shell commands run just before the program, in the shell whose process
    // it becomes: "$$" is the program's process number.
    std::string before;
};

// Each point of the sub-volume output, made to fail by a link to /dev/full
// (every write fails) or by a folder in the way (the open fails).
TEST_F(OutputFaults, EveryPointOfTheOutputFailsNamingItsPath) {
    struct fault {
        const char* what;
        const char* name;  // in the output folder
        bool full;         // a link to /dev/full; else a folder
    };
    const fault faults[] = {
        {"coordinates of the first sub-volume", "cube_0000001_0000008_coord.dat", true},
        {"connectivity of sub-volume 5", "cube_0000005_0000008_connect.dat", false},
        {"descriptor of step 1", "cube_00001_0000003_0000008.kvsml", true},
        {"values of step 2", "cube_00002_0000008_0000008_value.dat", true},
        {"values of the last step", "cube_00003_0000001_0000008_value.dat", false},
        // The index is written under a temporary name (with the process
        // number) and named by its own name.
        {"index file", "cube.sdx.part.$$", true},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.what);
        const std::string out = file("out");
        ASSERT_EQ(run_command("rm -rf '" + out + "' '" + file("err.0000") + "' && mkdir -p '" + out + "'"), 0);
        const std::string target = out + "/" + f.name;
        std::string quoted = "'" + target + "'";
        const size_t pid = quoted.find("$$");
        if (pid != std::string::npos)
            quoted.replace(pid, 2, "'$$'");
        before = (f.full ? "ln -s /dev/full " : "mkdir ") + quoted + " && ";
        EXPECT_EQ(convert(out, 0), 1);
        before.clear();
        std::string named = target;
        const size_t part = named.find(".part");
        if (part != std::string::npos)
            named.resize(part);
        const std::string message = std::string(f.full ? " can not write " : " can not open ") + named;
        EXPECT_NE(err_text().find(message), std::string::npos) << err_text();
        EXPECT_NE(read_file(file("stderr.txt")).find(file("err.0000")), std::string::npos);
    }
}

// A small file system, in every output mode: the run is refused before its
// first file when the free space is known to be short, or fails at the write
// that fills it. Needs the right to mount; skipped without it.
TEST_F(OutputFaults, FullFileSystemFailsNamingAPath) {
    const std::string out = file("small");
    ASSERT_EQ(run_command("mkdir -p '" + out + "'"), 0);
    if (mount("tmpfs", out.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    struct unmount_at_end {
        std::string dir;
        ~unmount_at_end() { umount(dir.c_str()); }
    } unmount{out};
    for (int file_type : {0, 1, 2}) {
        SCOPED_TRACE(file_type);
        run_command("rm -rf '" + out + "'/* '" + file("err.0000") + "'");
        EXPECT_EQ(convert(out, file_type), 1);
        const std::string err = err_text();
        EXPECT_TRUE(err.find(" can not write " + out + "/") != std::string::npos ||
                    err.find(" can not open " + out + "/") != std::string::npos ||
                    err.find(" out_dir " + out + " has room for ") != std::string::npos)
            << err;
    }
}

}  // namespace
