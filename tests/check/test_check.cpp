// The inspector run as a user runs it, on converted examples and on copies
// with one fault each.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "filter/check/filter_check.h"
#include "tests/support/test_support.h"

namespace {

// What the faults write, as static words the fixtures point to.
const int32_t k_broken = 999999;
const float k_huge = 1e30f;
const int32_t k_nvolumes = 8;

const std::string k_examples = std::string(FILTER_SOURCE_DIR) + "/examples/";

class Check : public test_dir {
protected:
    // Converts an example with extra parameter lines into out.
    void convert(const std::string& example, const std::string& extra, const std::string& out) {
        write_text(file("p.txt"),
                   read_file(k_examples + example + "/params.txt") + "\n" + extra + "\nout_dir = " + out + "\n");
        ASSERT_EQ(run_command("cd '" FILTER_SOURCE_DIR "' && '" FILTER_EXE "' '" + file("p.txt") + "' 2>/dev/null"), 0)
            << err_text();
    }
    int check(const std::string& args) {
        return run_command("'" FILTER_EXE "' --check " + args + " >'" + file("stdout") + "' 2>'" + file("stderr") +
                           "'");
    }
    std::string out() const { return read_file(file("stdout")); }

    // Overwrites 4 bytes of a file at offset.
    static void poke(const std::string& path, long offset, const void* word) {
        std::FILE* fp = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(fp, nullptr) << path;
        std::fseek(fp, offset, SEEK_SET);
        std::fwrite(word, 4, 1, fp);
        std::fclose(fp);
    }
};

TEST_F(Check, ExampleOutputsAreConsistentInEveryMode) {
    struct run {
        const char* example;
        const char* prefix;
        const char* extra;
    };
    const run runs[] = {
        {"ucd_ascii", "cube", ""},
        {"ucd_binary", "case", ""},
        {"stl", "torus", ""},
        {"field", "field", ""},
        {"ucd_ascii", "cube", "file_type = 1\nfile_number = 3\n"},
        {"ucd_ascii", "cube", "file_type = 1\nn_layer = 2\n"},
        {"field", "field", "file_type = 2\n"},
        {"ucd_ascii", "cube", "component = 1\n"},
        {"ucd_ascii", "cube", "component = 7\n"},  // beyond the last: every column, node after node
        {"ucd_binary", "case", "component = 0\nfile_type = 1\n"},
    };
    int n = 0;
    for (const run& r : runs) {
        SCOPED_TRACE(std::string(r.example) + " " + r.extra);
        const std::string dir = file("out" + std::to_string(n++));
        convert(r.example, r.extra, dir);
        EXPECT_EQ(check(dir + " " + r.prefix), 0) << out();
        const std::string text = out();
        EXPECT_NE(text.find("index file   " + dir + "/" + std::string(r.prefix) + ".sdx\n"), std::string::npos);
        EXPECT_NE(text.find("per sub-volume        min           mean          max\n"), std::string::npos) << text;
        EXPECT_TRUE(text.size() >= 11 && text.compare(text.size() - 11, 11, "consistent\n") == 0) << text;
    }
    // The README's example, in numbers.
    convert("ucd_ascii", "", file("cube"));
    ASSERT_EQ(check(file("cube") + " cube"), 0);
    EXPECT_NE(out().find("mesh         3315 nodes, 2688 elements (hexahedra), 5 value columns\n"), std::string::npos)
        << out();
    EXPECT_NE(out().find("file_type 0, 8 sub-volumes (0 without nodes), 5 value columns per file, 65 files"),
              std::string::npos)
        << out();
    EXPECT_NE(out().find("  elements            210         336.00          504\n"), std::string::npos) << out();
}

// Each fault is found, named, and makes the exit status 1.
TEST_F(Check, FaultsAreNamed) {
    struct fault {
        const char* what;
        const char* extra;  // parameter lines of the conversion
        void (*make)(const std::string& dir);
        const char* problem;  // expected in the report
    };
    const fault faults[] = {
        {"truncated value file", "",
         [](const std::string& dir) {
             ASSERT_EQ(run_command("truncate -s -4 '" + dir + "/cube_00002_0000003_0000008_value.dat'"), 0);
         },
         "cube_00002_0000003_0000008_value.dat: 8956 bytes, the index file's counts give 8960"},
        {"wrong element count in the index", "",
         [](const std::string& dir) {
             const int32_t wrong = 505;
             poke(dir + "/cube.sdx", 60 + 4 * k_nvolumes, &wrong);
         },
         "cube_0000001_0000008_connect.dat: 16128 bytes, the index file's counts give 16160"},
        {"broken connectivity entry", "",
         [](const std::string& dir) { poke(dir + "/cube_0000002_0000008_connect.dat", 4 * 9, &k_broken); },
         "problem: sub-volume 1: connectivity entry 9 (element 1) is 999999, not a node of its 576"},
        {"broken connectivity in a group file", "file_type = 1\nfile_number = 3\n",
         [](const std::string& dir) { poke(dir + "/cube_0000002_0000003.dat", 8 + 4 * 3, &k_broken); },
         "problem: sub-volume 3: connectivity entry 3 (element 0) is 999999"},
        {"truncated single value file", "file_type = 2\n",
         [](const std::string& dir) {
             ASSERT_EQ(run_command("truncate -s 100 '" + dir + "/cube_00003_value.dat'"), 0);
         },
         "cube_00003_value.dat: 100 bytes, the index file's counts give"},
        {"value outside its range", "",
         [](const std::string& dir) { poke(dir + "/cube_00001_0000005_0000008_value.dat", 0, &k_huge); },
         "problem: step 1 column 0: values 250.035 to 1e+30, the index file gives 250.035 to 364.671"},
        {"descriptor with a wrong node count", "",
         [](const std::string& dir) {
             ASSERT_EQ(run_command("sed -i 's/nnodes=\"720\"/nnodes=\"721\"/' '" + dir +
                                   "/cube_00003_0000001_0000008.kvsml'"),
                       0);
         },
         "cube_00003_0000001_0000008.kvsml: nnodes 721, the index file gives 720"},
        {"index without value ranges", "",
         [](const std::string& dir) {
             ASSERT_EQ(run_command("truncate -s " + std::to_string(60 + 32 * k_nvolumes) + " '" + dir + "/cube.sdx'"),
                       0);
         },
         "cube.sdx: holds no value ranges (its conversion did not finish)"},
        {"missing index", "", [](const std::string& dir) { std::remove((dir + "/cube.sdx").c_str()); },
         "cube.sdx: missing"},
    };
    int n = 0;
    for (const fault& f : faults) {
        SCOPED_TRACE(f.what);
        const std::string dir = file("out" + std::to_string(n++));
        convert("ucd_ascii", f.extra, dir);
        ASSERT_EQ(check(dir + " cube"), 0) << out();
        f.make(dir);
        EXPECT_EQ(check(dir + " cube"), 1);
        EXPECT_NE(out().find(f.problem), std::string::npos) << out();
        EXPECT_NE(out().find("inconsistent"), std::string::npos);
    }
}

TEST_F(Check, WrongCommandLines) {
    for (const char* args : {"", "onlydir", "dir p --vtk", "dir p --colour x"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(check(args), 255);
        EXPECT_EQ(read_file(file("stderr")).rfind("usage: " FILTER_EXE " --check OUTDIR PREFIX", 0), 0u);
    }
    convert("stl", "", file("out"));
    EXPECT_EQ(check(file("out") + " torus --vtk " + file("v.vtm") + " --step 7"), 255);
    EXPECT_NE(read_file(file("stderr")).find("--step 7 is not a step of 1 to 1"), std::string::npos);
}

// An index whose counts promise billions of files ends the check early.
TEST_F(Check, IndexPromisingMoreThanTheFolderStopsEarly) {
    // file_type 2, one sub-volume, no value columns, steps 0 to 2^31 - 1: 92 bytes.
    record_writer index;
    index.i32(0).i32(0).i32(7).i32(2).i32(0).i32(0).i32(0).i32(2147483647).i32(1);
    index.f32(0).f32(0).f32(0).f32(1).f32(1).f32(1).i32(0).i32(0);
    index.f32(0).f32(0).f32(0).f32(1).f32(1).f32(1);
    index.save(file("h.sdx"));
    EXPECT_EQ(check(path + " h"), 1);
    EXPECT_NE(out().find("the check stopped after 10000 problems\n"), std::string::npos) << out();
}

}  // namespace
