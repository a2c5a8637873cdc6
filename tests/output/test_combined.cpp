#include "filter/output/filter_combined.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "filter/app/filter_convert.h"
#include "filter/core/filter_param.h"
#include "filter/partition/filter_partition.h"
#include "tests/support/test_support.h"

namespace {

constexpr int k_nvolumes = 8;
constexpr int k_nsteps = 2;
constexpr int k_nkinds = 4;  // a vector of 3, then a scalar

// Hexahedra in five of the eight octants of the box 0..10: a lattice of
// a x a x a cells over 0..2 at the origin (sub-volume 1), one of b x b x b
// cells over the unit cube at (9, 0, 0) (sub-volume 2) and one cell in each
// of sub-volumes 3, 7 and 8; sub-volumes 4, 5 and 6 stay empty. Node n
// (0-based) holds 1000 step + 10 n + column.
std::string ucd_clusters(int a = 2, int b = 1) {
    std::vector<float> coords;
    std::vector<int> cells;
    auto lattice = [&](float x0, float y0, float z0, float size, int cells_per_edge) {
        const int base = static_cast<int>(coords.size() / 3) + 1;
        const int points = cells_per_edge + 1;
        const float step = size / float(cells_per_edge);
        for (int z = 0; z < points; ++z)
            for (int y = 0; y < points; ++y)
                for (int x = 0; x < points; ++x)
                    coords.insert(coords.end(), {x0 + step * float(x), y0 + step * float(y), z0 + step * float(z)});
        auto id = [&](int x, int y, int z) { return base + x + points * (y + points * z); };
        for (int z = 0; z < cells_per_edge; ++z)
            for (int y = 0; y < cells_per_edge; ++y)
                for (int x = 0; x < cells_per_edge; ++x)
                    cells.insert(cells.end(), {id(x, y, z), id(x + 1, y, z), id(x + 1, y + 1, z), id(x, y + 1, z),
                                               id(x, y, z + 1), id(x + 1, y, z + 1), id(x + 1, y + 1, z + 1),
                                               id(x, y + 1, z + 1)});
    };
    lattice(0, 0, 0, 2, a);
    lattice(9, 0, 0, 1, b);
    lattice(9, 9, 0, 1, 1);
    lattice(9, 0, 9, 1, 1);
    lattice(0, 0, 9, 1, 1);

    std::ostringstream s;
    const size_t nnodes = coords.size() / 3;
    const size_t ncells = cells.size() / 8;
    s << "# five clusters\n" << k_nsteps << "\ndata\n";
    for (int step = 1; step <= k_nsteps; ++step) {
        s << "step" << step << "\n";
        if (step == 1) {
            s << nnodes << " " << ncells << "\n";
            for (size_t n = 0; n < nnodes; ++n)
                s << n + 1 << " " << coords[3 * n] << " " << coords[3 * n + 1] << " " << coords[3 * n + 2] << "\n";
            for (size_t e = 0; e < ncells; ++e) {
                s << e + 1 << " 1 hex";
                for (int c = 0; c < 8; ++c)
                    s << " " << cells[8 * e + static_cast<size_t>(c)];
                s << "\n";
            }
        }
        s << k_nkinds << " 0\n2 3 1\nvelocity, m/s\ntemp, K\n";
        for (size_t n = 0; n < nnodes; ++n) {
            s << n + 1;
            for (int c = 0; c < k_nkinds; ++c)
                s << " " << 1000 * step + 10 * static_cast<int>(n) + c;
            s << "\n";
        }
    }
    return s.str();
}

std::string words(const std::vector<int32_t>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), 4 * v.size());
}

class Combined : public test_dir {
protected:
    void SetUp() override {
        test_dir::SetUp();
        write_text(file("case.inp"), ucd_clusters());
    }

    // Converts the clusters into the folder out (made here) with the given
    // output settings; the result of filter_convert.
    int convert(const std::string& out, int file_type, int64_t out_num, int64_t component) {
        set_default_param();
        set_text(Fparam.in_dir, path);
        set_text(Fparam.ucd_inp, "case.inp");
        set_text(Fparam.out_dir, file(out));
        set_text(Fparam.out_prefix, "case");
        Fparam.start_step = 1;
        Fparam.end_step = k_nsteps;
        Fparam.n_layer = 1;
        Fparam.n_layer_given = 1;
        Fparam.file_type = static_cast<int8_t>(file_type);
        Fparam.out_num = out_num;
        Fparam.component = component;
        run_command("rm -rf '" + file(out) + "' && mkdir -p '" + file(out) + "'");
        mesh_model model;
        return filter_convert(model);
    }

    // A file of the file_type 0 output in folder out.
    std::string geometry_file(const std::string& out, int m, const char* kind) const {
        char name[96];
        std::snprintf(name, sizeof name, "/case_%07d_%07d_%s.dat", m + 1, k_nvolumes, kind);
        return read_file(file(out) + name);
    }
    std::string value_file(const std::string& out, int step, int m) const {
        char name[96];
        std::snprintf(name, sizeof name, "/case_%05d_%07d_%07d_value.dat", step, m + 1, k_nvolumes);
        return read_file(file(out) + name);
    }

    // A group file of sub-volumes first .. last as the file_type 0 files in
    // out0 give it: header, geometry, then the values step after step.
    std::string expected_group(const std::string& out0, int32_t first, int32_t last) const {
        std::string bytes = words({first, last});
        for (int m = first; m <= last; ++m)
            bytes += geometry_file(out0, m, "connect") + geometry_file(out0, m, "coord");
        for (int step = 1; step <= k_nsteps; ++step)
            for (int m = first; m <= last; ++m)
                bytes += value_file(out0, step, m);
        return bytes;
    }

    // The single coordinate, connectivity ("coord", "connect") or step value
    // file as the file_type 0 files in out0 (written with every column) give
    // it, with only columns kept_first .. kept_first + kept_count - 1 kept.
    std::string expected_single(const std::string& out0, const char* kind, int step = 0, int kept_first = 0,
                                int kept_count = k_nkinds) const {
        std::string bytes;
        for (int m = 0; m < k_nvolumes; ++m) {
            if (step == 0) {
                bytes += geometry_file(out0, m, kind);
                continue;
            }
            std::string block = value_file(out0, step, m);
            const size_t column = block.size() / k_nkinds;
            for (int k = 0; k < k_nkinds; ++k)
                if (k < kept_first || k >= kept_first + kept_count)
                    block.replace(static_cast<size_t>(k) * column, column, column, '\0');
            bytes += block;
        }
        return bytes;
    }

    std::string listing(const std::string& out) {
        run_command("ls '" + file(out) + "' > '" + file("ls.txt") + "'");
        return read_file(file("ls.txt"));
    }

    // The index file of a file_type 0 output with the mode and out_num words
    // a combined mode writes.
    std::string index_as(const std::string& out, int32_t mode, int32_t out_num) const {
        std::string sdx = read_file(file(out) + "/case.sdx");
        EXPECT_EQ(sdx.size(), 60u + 32u * k_nvolumes + 8u * k_nsteps * k_nkinds);
        sdx.replace(12, 8, words({mode, out_num}));
        return sdx;
    }
};

}  // namespace

TEST(OutputGroups, DealtRoundRobinAsContiguousRanges) {
    scoped_param keep;
    struct group_case {
        int32_t nvolumes;
        int64_t out_num;
        int64_t groups;
        std::vector<int32_t> first, last;
    };
    const group_case cases[] = {
        {8, 0, 8, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {8, 3, 3, {0, 3, 6}, {2, 5, 7}},
        {24, 3, 3, {0, 8, 16}, {7, 15, 23}},
        // More groups than sub-volumes: the last two are empty, last = first - 1.
        {8, 10, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 8}, {0, 1, 2, 3, 4, 5, 6, 7, 7, 7}},
        {64, 7, 7, {0, 10, 19, 28, 37, 46, 55}, {9, 18, 27, 36, 45, 54, 63}},
        {1, 1, 1, {0}, {0}},
    };
    for (const group_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nvolumes) + " sub-volumes, out_num " + std::to_string(c.out_num));
        set_default_param();
        Fparam.out_num = c.out_num;
        mesh_model model;
        model.m_nvolumes = c.nvolumes;
        output_groups groups;
        ASSERT_EQ(set_output_groups(model, groups), 0);
        EXPECT_EQ(groups.count(), c.groups);
        EXPECT_EQ(Fparam.out_num, c.out_num);  // the parameter stays as given
        EXPECT_EQ(std::vector<int32_t>(groups.first.begin(), groups.first.end()), c.first);
        EXPECT_EQ(std::vector<int32_t>(groups.last.begin(), groups.last.end()), c.last);
    }
}

TEST_F(Combined, NegativeGroupCountIsRefused) {
    Fparam.out_num = -2;
    mesh_model model;
    model.m_nvolumes = 8;
    output_groups groups;
    EXPECT_EQ(set_output_groups(model, groups), 255);
    EXPECT_EQ(err_text(), " can not allocate memory(m_vol_num).\n");
}

// Each group file is its header, the connectivity and coordinates of its
// sub-volumes, then their values step after step: the file_type 0 files of
// the same conversion, concatenated.
TEST_F(Combined, GroupFilesAreTheSubVolumeFilesInOrder) {
    struct group_case {
        int64_t out_num;
        int64_t component;
        int32_t groups;
        std::vector<int32_t> first, last;
    };
    const group_case cases[] = {
        {0, -1, 8, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {3, -1, 3, {0, 3, 6}, {2, 5, 7}},
        {10, -1, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 8}, {0, 1, 2, 3, 4, 5, 6, 7, 7, 7}},
        // A chosen component, and one beyond the last: the values node after node.
        {3, 0, 3, {0, 3, 6}, {2, 5, 7}},
        {3, 1, 3, {0, 3, 6}, {2, 5, 7}},
        {3, 5, 3, {0, 3, 6}, {2, 5, 7}},
    };
    for (const group_case& c : cases) {
        SCOPED_TRACE("out_num " + std::to_string(c.out_num) + ", component " + std::to_string(c.component));
        ASSERT_EQ(convert("out0", 0, c.out_num, c.component), 0) << err_text();
        ASSERT_EQ(convert("out1", 1, c.out_num, c.component), 0) << err_text();
        EXPECT_EQ(err_text(), "");
        std::string names;
        for (int32_t g = 0; g < c.groups; ++g) {
            char name[64];
            std::snprintf(name, sizeof name, "case_%07d_%07d.dat", g + 1, c.groups);
            names += std::string(name) + "\n";
            EXPECT_EQ(read_file(file("out1/") + name), expected_group("out0", c.first[g], c.last[g])) << name;
        }
        // Groups of empty sub-volumes, or of none, hold the header alone.
        if (c.groups == 3) {
            EXPECT_EQ(read_file(file("out1/case_0000002_0000003.dat")), words({3, 5}));
        }
        if (c.groups == 10) {
            EXPECT_EQ(read_file(file("out1/case_0000010_0000010.dat")), words({8, 7}));
            EXPECT_EQ(read_file(file("out1/case_0000004_0000010.dat")), words({3, 3}));
        }
        EXPECT_EQ(listing("out1"), "case.sdx\n" + names);
        EXPECT_EQ(read_file(file("out1/case.sdx")), index_as("out0", 1, c.groups));
    }
}

// One coordinate and one connectivity file, the file_type 0 ones
// concatenated; per step one value file of every column of every
// sub-volume, column after column, zero outside a chosen component.
TEST_F(Combined, SingleFilesAreTheSubVolumeFilesConcatenated) {
    ASSERT_EQ(convert("out0", 0, 0, -1), 0) << err_text();
    struct single_case {
        int64_t component;
        int kept_first, kept_count;  // columns that hold values
    };
    const single_case cases[] = {{-1, 0, 4}, {0, 0, 3}, {1, 3, 1}, {5, 0, 4}};
    for (const single_case& c : cases) {
        SCOPED_TRACE("component " + std::to_string(c.component));
        ASSERT_EQ(convert("out2", 2, 0, c.component), 0) << err_text();
        EXPECT_EQ(err_text(), "");
        EXPECT_EQ(read_file(file("out2/case_coord.dat")), expected_single("out0", "coord"));
        EXPECT_EQ(read_file(file("out2/case_connect.dat")), expected_single("out0", "connect"));
        for (int step = 1; step <= k_nsteps; ++step) {
            char name[64];
            std::snprintf(name, sizeof name, "out2/case_%05d_value.dat", step);
            EXPECT_EQ(read_file(file(name)), expected_single("out0", "value", step, c.kept_first, c.kept_count))
                << name;
        }
        EXPECT_EQ(listing("out2"), "case.sdx\ncase_00001_value.dat\ncase_00002_value.dat\ncase_connect.dat\n"
                                   "case_coord.dat\n");
        EXPECT_EQ(read_file(file("out2/case.sdx")), index_as("out0", 2, 0));
    }
}

// With a sub-volume or more per thread the sub-volumes are gathered side by
// side and written at their offsets from every thread at once, with fewer
// (16 threads for 8) one after another; the bytes must be the same.
TEST_F(Combined, WritesGiveTheSameBytesAtAnyThreadCount) {
    write_text(file("case.inp"), ucd_clusters(12, 16));
    ASSERT_EQ(convert("out0", 0, 0, -1), 0) << err_text();
    for (const char* threads : {"1", "2", "5", "16"}) {
        SCOPED_TRACE(std::string(threads) + " threads");
        for (int file_type : {1, 2}) {
            const std::string out = file("out" + std::to_string(file_type));
            ASSERT_EQ(run_command("rm -rf '" + out + "' && mkdir '" + out + "'"), 0);
            write_text(file("params.txt"), "in_dir = " + path + "\nucd_inp = case.inp\nout_dir = " + out +
                                               "\nout_prefix = case\nstart_step = 1\nend_step = 2\nn_layer = 1\n"
                                               "file_type = " + std::to_string(file_type) + "\nfile_number = 2\n");
            ASSERT_EQ(run_command("cd '" + path + "' && OMP_NUM_THREADS=" + threads + " '" + FILTER_EXE +
                                  "' params.txt > /dev/null 2>&1"),
                      0)
                << err_text();
        }
        EXPECT_EQ(read_file(file("out1/case_0000001_0000002.dat")), expected_group("out0", 0, 3));
        EXPECT_EQ(read_file(file("out1/case_0000002_0000002.dat")), expected_group("out0", 4, 7));
        EXPECT_EQ(read_file(file("out2/case_coord.dat")), expected_single("out0", "coord"));
        EXPECT_EQ(read_file(file("out2/case_connect.dat")), expected_single("out0", "connect"));
        EXPECT_EQ(read_file(file("out2/case_00002_value.dat")), expected_single("out0", "value", 2));
    }
    EXPECT_EQ(err_text(), "");
}

// Every failure ends the conversion with exit status 1 and its message.
TEST_F(Combined, FailingOpenOrWriteEndsTheConversionWithExitOne) {
    struct failure_case {
        const char* what;
        int file_type;
        const char* blocked;  // made a directory in the output folder
        const char* full;     // a link to /dev/full, which takes no bytes
        std::string error;    // the error file, with the output folder as "OUT"
    };
    const failure_case cases[] = {
        {"first group file", 1, "case_0000001_0000003.dat", nullptr, " can not open OUT/case_0000001_0000003.dat.\n"},
        {"second group file", 1, "case_0000002_0000003.dat", nullptr,
         " can not open OUT/case_0000002_0000003.dat.\n"},
        {"full group file", 1, nullptr, "case_0000003_0000003.dat", " can not write OUT/case_0000003_0000003.dat.\n"},
        {"coordinate file", 2, "case_coord.dat", nullptr, " can not open OUT/case_coord.dat.\n"},
        {"connectivity file", 2, "case_connect.dat", nullptr, " can not open OUT/case_connect.dat.\n"},
        {"full coordinate file", 2, nullptr, "case_coord.dat", " can not write OUT/case_coord.dat.\n"},
        {"value file of step 2", 2, "case_00002_value.dat", nullptr, " can not open OUT/case_00002_value.dat.\n"},
    };
    // At 4 threads the 8 sub-volumes are written side by side, at 16 one
    // after another; a write that fails for several of them is named once.
    for (const failure_case& c : cases) {
        for (const char* threads : {"4", "16"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + threads + " threads");
            const std::string out = file("out");
            run_command("rm -rf '" + out + "' '" + file("err.0000") + "'");
            if (c.blocked) {
                ASSERT_EQ(run_command("mkdir -p '" + out + "/" + c.blocked + "'"), 0);
            }
            if (c.full) {
                ASSERT_EQ(run_command("mkdir -p '" + out + "' && ln -s /dev/full '" + out + "/" + c.full + "'"), 0);
            }
            write_text(file("params.txt"), "in_dir = " + path + "\nucd_inp = case.inp\nout_dir = " + out +
                                               "\nout_prefix = case\nstart_step = 1\nend_step = 2\nn_layer = 1\n"
                                               "file_type = " + std::to_string(c.file_type) + "\nfile_number = 3\n");
            const std::string cmd = "cd '" + path + "' && OMP_NUM_THREADS=" + threads + " '" + FILTER_EXE +
                                    "' params.txt > /dev/null 2> stderr.txt";
            EXPECT_EQ(run_command(cmd), 1);
            std::string error = c.error;
            error.replace(error.find("OUT"), 3, out);
            EXPECT_EQ(err_text(), error);
            EXPECT_NE(read_file(file("stderr.txt")).find(file("err.0000")), std::string::npos);
        }
    }
    // The failing step leaves the first step's values, and no index: one
    // without value ranges never takes the index file's name.
    EXPECT_EQ(read_file(file("out/case_00001_value.dat")).size(), 4u * k_nkinds * 59);
    EXPECT_FALSE(file_exists(file("out/case.sdx")));
    EXPECT_FALSE(file_exists(file("out/case.sdx.part." + std::to_string(getpid()))));
}

// A group file that can not be reopened for a step ends the step.
TEST_F(Combined, GroupStepFailureNamesTheFile) {
    set_text(Fparam.out_dir, path);
    Fparam.start_step = 1;
    Fparam.end_step = 1;
    mesh_model model;
    model.m_out_prefix = "cube";
    model.m_nnodes = 8;
    model.m_nelements = 1;
    model.m_element_type = 7;
    model.m_elemcoms = 8;
    model.m_elemtypes = {7};
    model.m_connections = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int v = 0; v < 8; ++v)
        model.m_coords.insert(model.m_coords.end(), {float(v & 1), float((v >> 1) & 1), float(v >> 2)});
    model.max[0] = model.max[1] = model.max[2] = 1;
    model.m_nvolumes = 1;
    model.m_nsteps = 1;
    ASSERT_EQ(partition_mesh(model, 0), 0) << err_text();
    ASSERT_EQ(group_files_output.write_geometry(model, all_subvolumes(model)), 0) << err_text();
    EXPECT_EQ(read_file(file("cube_0000001_0000001.dat")).size(), 8u + 4u * 8 + 12u * 8);

    model.m_ncomponents = 1;
    model.m_nkinds = 1;
    model.m_veclen = {1};
    model.m_values.assign(8, 2.5f);
    ASSERT_EQ(run_command("rm '" + file("cube_0000001_0000001.dat") + "' && mkdir '" +
                          file("cube_0000001_0000001.dat") + "'"),
              0);
    EXPECT_EQ(group_files_output.write_step(model, 1, 1, all_subvolumes(model)), 1);
    EXPECT_EQ(err_text(), " can not open " + file("cube_0000001_0000001.dat") + ".\n write_value_per_vol error.\n");
}
