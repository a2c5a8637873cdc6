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
    // Converts with the given parameter lines, run from the test folder.
    void convert_with(const std::string& params) {
        write_text(file("p.txt"), params);
        ASSERT_EQ(run_command("cd '" + path + "' && '" FILTER_EXE "' p.txt >/dev/null 2>&1"), 0) << err_text();
    }
    int check(const std::string& args) {
        return run_command("'" FILTER_EXE "' --check " + args + " >'" + file("stdout") + "' 2>'" + file("stderr") +
                           "'");
    }
    std::string out() const { return read_file(file("stdout")); }
    bool out_ends_with(const std::string& tail) const {
        const std::string text = out();
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }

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
        EXPECT_TRUE(out_ends_with("\nconsistent\n")) << text;
        EXPECT_EQ(text.find("note:"), std::string::npos) << text;  // every file is one of the index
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
        {"first descriptor with a veclen beyond the index's columns", "",
         [](const std::string& dir) {
             ASSERT_EQ(run_command("sed -i 's/veclen=\"5\"/veclen=\"9\"/' '" + dir +
                                   "/cube_00001_0000001_0000008.kvsml'"),
                       0);
         },
         "cube_00001_0000001_0000008.kvsml: descriptor says veclen 9, the index file gives 5 columns"},
        {"later descriptor with another veclen", "",
         [](const std::string& dir) {
             ASSERT_EQ(run_command("sed -i 's/veclen=\"5\"/veclen=\"3\"/' '" + dir +
                                   "/cube_00002_0000004_0000008.kvsml'"),
                       0);
         },
         "cube_00002_0000004_0000008.kvsml: descriptor says veclen 3, the index file gives 5 columns"},
        {"descriptor of a chosen component with another veclen", "component = 1\n",
         [](const std::string& dir) {
             ASSERT_EQ(run_command("sed -i 's/veclen=\"3\"/veclen=\"1\"/' '" + dir +
                                   "/cube_00002_0000004_0000008.kvsml'"),
                       0);
         },
         "cube_00002_0000004_0000008.kvsml: descriptor says veclen 1, cube_00001_0000001_0000008.kvsml says 3"},
        {"index without value ranges", "",
         [](const std::string& dir) {
             ASSERT_EQ(run_command("truncate -s " + std::to_string(60 + 32 * k_nvolumes) + " '" + dir + "/cube.sdx'"),
                       0);
         },
         "cube.sdx: holds no value ranges (its conversion did not finish)"},
        {"missing index", "", [](const std::string& dir) { std::remove((dir + "/cube.sdx").c_str()); },
         "cube.sdx: missing"},
        {"no folder", "", [](const std::string& dir) { ASSERT_EQ(run_command("rm -r '" + dir + "'"), 0); },
         "inconsistent: no such folder: "},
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

// A hexahedron with a prism on its top face, one step.
const char* const k_mixed_ucd =
    "# a hexahedron and a prism\n1\ndata\nstep1\n11 2\n"
    "1 0 0 0\n2 1 0 0\n3 1 1 0\n4 0 1 0\n5 0 0 1\n6 1 0 1\n7 1 1 1\n8 0 1 1\n9 0 0 2\n10 1 0 2\n11 1 1 2\n"
    "1 1 hex 1 2 3 4 5 6 7 8\n2 1 prism 5 6 7 9 10 11\n"
    "1 1\n1 1\ntemperature, K\n"
    "1 300\n2 301\n3 302\n4 303\n5 304\n6 305\n7 306\n8 307\n9 308\n10 309\n11 310\n"
    "1 1\npressure, Pa\n1 1.5\n2 2.5\n";

// A mixed conversion writes one index per element type; each is checked.
TEST_F(Check, PerTypeIndexesOfAMixedConversion) {
    write_text(file("mixed.inp"), k_mixed_ucd);
    convert_with("in_dir = .\nucd_inp = mixed.inp\nout_dir = out\nout_prefix = mix\nstart_step = 1\nend_step = 1\n"
                 "n_layer = 1\nmulti_element_type = 1\n");
    const std::string dir = file("out");
    ASSERT_EQ(check(dir + " mix"), 0) << out();
    for (const char* line : {"index file   ", "mesh         6 nodes, 1 elements (prisms), 2 value columns\n",
                             "mesh         8 nodes, 1 elements (hexahedra), 2 value columns\n"})
        EXPECT_NE(out().find(line), std::string::npos) << line << "\n" << out();
    EXPECT_LT(out().find(dir + "/06-mix.sdx\n"), out().find(dir + "/07-mix.sdx\n")) << out();
    EXPECT_EQ(out().find("note:"), std::string::npos) << out();
    EXPECT_TRUE(out_ends_with("consistent\n\nconsistent: 2 per-type indexes (06-mix, 07-mix)\n")) << out();

    // The VTK files are those of one index.
    EXPECT_EQ(check(dir + " mix --vtk " + file("v.vtm")), 255);
    EXPECT_NE(read_file(file("stderr")).find("give one of 06-mix, 07-mix as PREFIX"), std::string::npos);
    write_text(dir + "/07-mix_0000001_0000064_coord.dat", "");  // of an earlier run
    EXPECT_EQ(check(dir + " 07-mix --vtk " + file("v.vtm")), 0) << out();
    EXPECT_NE(out().find("note: 1 file of the prefix 07-mix belongs to no index (left by an earlier run?); not a "
                         "problem: 07-mix_0000001_0000064_coord.dat\n"),
              std::string::npos)
        << out();

    // One faulty index makes the folder inconsistent; the other is still checked.
    ASSERT_EQ(run_command("truncate -s -4 '" + dir + "/07-mix_00001_0000001_0000008_value.dat'"), 0);
    EXPECT_EQ(check(dir + " mix"), 1);
    EXPECT_NE(out().find("07-mix_00001_0000001_0000008_value.dat: 60 bytes, the index file's counts give 64"),
              std::string::npos)
        << out();
    EXPECT_NE(out().find("consistent\n\nindex file   " + dir + "/07-mix.sdx"), std::string::npos) << out();
    EXPECT_TRUE(out_ends_with("inconsistent: 1 of 2 per-type indexes (07-mix)\n")) << out();

    // Without the per-type indexes, the index of the prefix is missing.
    ASSERT_EQ(run_command("rm '" + dir + "/06-mix.sdx' '" + dir + "/07-mix.sdx'"), 0);
    EXPECT_EQ(check(dir + " mix"), 1);
    EXPECT_NE(out().find("inconsistent: " + dir + "/mix.sdx: missing"), std::string::npos) << out();
}

// Files of the prefix that no index implies are a note; the output the index
// describes stays consistent.
TEST_F(Check, FilesOfNoIndexAreANote) {
    const std::string dir = file("out");
    convert("ucd_ascii", "n_layer = 2\n", dir);  // 64 sub-volumes, 8 files each
    convert("ucd_ascii", "", dir);
    write_text(dir + "/07-cube_0000001_0000008_coord.dat", "");  // of a mixed run
    write_text(dir + "/cube_big_0000001_0000008_coord.dat", "");  // another prefix
    write_text(dir + "/cubes_0000001_0000008_coord.dat", "");
    EXPECT_EQ(check(dir + " cube"), 0) << out();
    const std::string note =
        "note: 513 files of the prefix cube belong to no index (left by an earlier run?); not a problem: "
        "07-cube_0000001_0000008_coord.dat, cube_0000001_0000064_connect.dat, cube_0000001_0000064_coord.dat, "
        "cube_0000002_0000064_connect.dat, cube_0000002_0000064_coord.dat and 508 more\n";
    EXPECT_TRUE(out_ends_with(note + "consistent\n")) << out();

    // Without its index, every file of the prefix is one of no index.
    std::remove((dir + "/cube.sdx").c_str());
    EXPECT_EQ(check(dir + " cube"), 1);
    EXPECT_NE(out().find("note: 577 files of the prefix cube"), std::string::npos) << out();
    EXPECT_NE(out().find("inconsistent: " + dir + "/cube.sdx: missing"), std::string::npos) << out();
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
