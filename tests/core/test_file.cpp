#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "filter/core/filter_file.h"
#include "tests/support/test_support.h"

namespace {

class File : public test_dir {
   protected:
    // Registers path as an input, as a reader's open does.
    void read_as_input(const std::string& name) {
        unique_file fp(open_input(name.c_str(), "rb"));
        ASSERT_TRUE(fp) << name;
    }
};

// A file the run reads is never written over, renamed onto or removed,
// under its own name or another link to it, and keeps its bytes; the
// refusal names both.
// Input names are joined to their folder unless they are absolute.
TEST_F(File, InputPathsKeepAbsoluteNames) {
    const struct {
        const char* dir;
        const char* name;
        const char* want;
    } cases[] = {
        {".", "a.inp", "./a.inp"},
        {"data/run", "sub/a.cfg", "data/run/sub/a.cfg"},
        {"/d", "", "/d/"},
        {"plot3d", "/data/run/x.cfg", "/data/run/x.cfg"},
        {"/d", "//x", "//x"},
        {"/d", "./x", "/d/./x"},
    };
    char buf[64];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(input_path(buf, sizeof buf, c.dir, "%s", c.name), 0);
        EXPECT_STREQ(buf, c.want);
    }
    // Step files: the name is made first, then tested.
    ASSERT_EQ(input_path(buf, sizeof buf, "in", "%s%s%s", "/p/case_", "00001", ".dat"), 0);
    EXPECT_STREQ(buf, "/p/case_00001.dat");
    ASSERT_EQ(input_path(buf, sizeof buf, "in", "%s%06d.%s", "flow", 3, "q"), 0);
    EXPECT_STREQ(buf, "in/flow000003.q");
    // Too long either way: refused, never cut.
    EXPECT_EQ(input_path(buf, sizeof buf, std::string(60, 'd').c_str(), "%s", "name"), 255);
    EXPECT_EQ(input_path(buf, sizeof buf, "d", "%s", ("/" + std::string(70, 'n')).c_str()), 255);
    EXPECT_NE(err_text().find("path too long (more than 63 characters)"), std::string::npos) << err_text();
}

TEST_F(File, InputsAreNeitherWrittenRenamedOntoNorRemoved) {
    const std::string in = file("in.dat"), link = file("link.dat"), other = file("other.dat");
    write_text(in, "input bytes");
    write_text(other, "other");
    ASSERT_EQ(run_command("ln '" + in + "' '" + link + "'"), 0);
    read_as_input(in);

    EXPECT_EQ(open_output(in.c_str(), "wb"), nullptr);
    EXPECT_EQ(open_output(link.c_str(), "ab"), nullptr);
    EXPECT_LT(open_output_fd(link.c_str(), 0, true), 0);
    EXPECT_NE(rename_output(other.c_str(), link.c_str()), 0);
    EXPECT_NE(remove_output(in.c_str()), 0);
    EXPECT_EQ(read_file(in), "input bytes");
    EXPECT_EQ(read_file(other), "other");
    EXPECT_EQ(err_text(), " " + in + " is an input of this run; it is not written over.\n " + link + " is the input " +
                              in + " of this run; it is not written over.\n " + link + " is the input " + in +
                              " of this run; it is not written over.\n " + link + " is the input " + in +
                              " of this run; it is not replaced.\n " + in +
                              " is an input of this run; it is not removed.\n");

    // A new run forgets them; a sealed registry takes no new ones.
    forget_inputs();
    seal_inputs(true);
    read_as_input(in);
    seal_inputs(false);
    unique_file fp(open_output(link.c_str(), "wb"));
    EXPECT_TRUE(fp);
}

// An output replaces what was there (cut only once it passed the checks),
// or appends to it; a character device takes writes as before.
TEST_F(File, OutputsReplaceOrAppend) {
    const std::string out = file("out.dat");
    write_text(out, "a longer earlier content");
    {
        unique_file fp(open_output(out.c_str(), "wb"));
        ASSERT_TRUE(fp);
        ASSERT_EQ(write_all(fp.get(), "new", 3, out.c_str()), 0);
        ASSERT_EQ(close_written(fp, out.c_str()), 0);
    }
    EXPECT_EQ(read_file(out), "new");
    {
        unique_file fp(open_output(out.c_str(), "ab"));
        ASSERT_TRUE(fp);
        ASSERT_EQ(write_all(fp.get(), "+", 1, out.c_str()), 0);
    }
    EXPECT_EQ(read_file(out), "new+");
    unique_file null(open_output("/dev/null", "wb"));
    EXPECT_TRUE(null);
    EXPECT_EQ(err_text(), "");
}

// A new output is created as a new file: regular and empty, nothing to cut.
// What is found in place, as the first output of a run or after, takes the
// checked open: a link to an input is refused, an earlier file replaced.
TEST_F(File, NewOutputsAreCreatedAndFoundOnesChecked) {
    const std::string in = file("in.dat"), link = file("link.dat"), earlier = file("earlier.dat");
    write_text(in, "input bytes");
    write_text(earlier, "earlier bytes");
    ASSERT_EQ(run_command("ln -s '" + in + "' '" + link + "'"), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        forget_inputs();
        read_as_input(in);
        // The second round finds a file in place first.
        if (round == 1) {
            const int fd = open_output_fd(earlier.c_str(), 0, true);
            ASSERT_GE(fd, 0);
            close(fd);
            EXPECT_EQ(read_file(earlier), "");
        }
        const std::string fresh = file("new" + std::to_string(round) + ".dat");
        struct stat st;
        st.st_mode = 0;
        st.st_size = 99;
        const int fd = open_output_fd(fresh.c_str(), 0, false, &st);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        close(fd);
        EXPECT_TRUE(file_exists(fresh));
        EXPECT_LT(open_output_fd(link.c_str(), 0, true), 0);
        EXPECT_EQ(read_file(in), "input bytes");
    }
    const std::string refused = " " + link + " is the input " + in + " of this run; it is not written over.\n";
    EXPECT_EQ(err_text(), refused + refused);
}

struct special_case {
    const char* what;
    const char* example;  // the folder under examples/ copied into the test's
    const char* make;     // shell command run in the copy: makes the special file
    const char* message;  // a line of the error file
};

// A FIFO, a device or a folder in place of an input, or a FIFO at an output
// name, is refused at once with a message naming it: nothing blocks in an
// open or reads forever. The program runs under timeout, so that a hang is
// a failure and not a stuck test.
TEST_F(File, SpecialFilesAreRefusedAtOnce) {
    const special_case cases[] = {
        {"FIFO as the parameter file", "stl", "rm params.txt && mkfifo params.txt",
         "params.txt is not a regular file.\n"},
        {"FIFO as a UCD step file", "ucd_binary", "rm case_00002.dat && mkfifo case_00002.dat",
         "./case_00002.dat is not a regular file.\n"},
        {"FIFO as the first UCD step file", "ucd_binary", "rm case_00001.dat && mkfifo case_00001.dat",
         "./case_00001.dat is not a regular file.\n"},
        {"FIFO as the UCD control file", "ucd_ascii", "rm cube.inp && mkfifo cube.inp",
         "./cube.inp is not a regular file.\n"},
        {"FIFO as the STL file", "stl", "rm torus.stl && mkfifo torus.stl", "./torus.stl is not a regular file.\n"},
        {"/dev/zero as the STL ASCII file", "stl", "ln -sf /dev/zero torus.stl",
         "./torus.stl is not a regular file.\n"},
        {"folder as the STL file", "stl", "rm torus.stl && mkdir torus.stl", "./torus.stl is not a regular file.\n"},
        {"FIFO as the field file", "field", "rm field.fld && mkfifo field.fld", "./field.fld is not a regular file.\n"},
        {"FIFO as the coordinate file", "field", "rm xyz.dat && mkfifo xyz.dat", "can not open ./xyz.dat.\n"},
        {"/dev/zero as the PLOT3D configuration", "plot3d", "ln -sf /dev/zero plot3d.cfg",
         "./plot3d.cfg is not a regular file.\n"},
        {"FIFO as the PLOT3D grid", "plot3d", "rm grid.xyz && mkfifo grid.xyz", "./grid.xyz is not a regular file.\n"},
        {"FIFO at a coordinate file's name", "ucd_binary", "mkdir out && mkfifo out/case_0000001_0000008_coord.dat",
         "out/case_0000001_0000008_coord.dat is not a regular file.\n"},
    };
    for (const special_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string copy = file("copy");
        ASSERT_EQ(run_command("rm -rf '" + copy + "' '" + file("err.0000") + "' && cp -r '" + FILTER_SOURCE_DIR +
                              "/examples/" + c.example + "' '" + copy + "'"),
                  0);
        // The example's folders, made relative to the copy.
        ASSERT_EQ(run_command("cd '" + copy +
                              "' && sed -i -e 's|^in_dir = .*|in_dir = .|' -e 's|^out_dir = .*|"
                              "out_dir = out|' params.txt && " +
                              c.make),
                  0);
        const int status =
            run_command("cd '" + copy + "' && timeout 20 '" + FILTER_EXE + "' params.txt > stdout.txt 2>&1");
        EXPECT_NE(status, 124) << "killed by timeout";
        EXPECT_NE(status, 0);
        const std::string err = err_text();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

}  // namespace
