#include "filter/structured/filter_struct_grid.h"

#include "filter/core/filter_model.h"
#include "filter/core/filter_param.h"
#include "filter/partition/filter_partition.h"
#include "tests/support/test_support.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

class StructGrid : public test_dir {
protected:
    mesh_model model;
    // The reader's state as a conversion makes it, made again by load.
    std::unique_ptr<field_state> state = std::make_unique<field_state>();

    void TearDown() override {
        state.reset();  // closes the value files kept open
        pass.reset();
        test_dir::TearDown();
    }
    // The state of a conversion by the entry, made as the driver makes it.
    std::unique_ptr<reader_state> pass;
    reader_state& new_pass() {
        pass = field_input.make_state();
        return *pass;
    }
    // A new conversion of the field file read: no value file open, no step read.
    void restart() {
        auto fresh = std::make_unique<field_state>();
        fresh->files = state->files;
        state = std::move(fresh);
    }

    // Parses the field file and allocates what the driver would for steps
    // start_step .. end_step.
    void load(const std::string& fld) {
        write_text(file("f.fld"), fld);
        std::snprintf(Fparam.in_dir, k_text_len, "%s", path.c_str());
        std::snprintf(Fparam.field_file, k_text_len, "f.fld");
        model = mesh_model();
        state = std::make_unique<field_state>();
        ASSERT_EQ(read_filter_fld(model, state->files), 0) << err_text();
        model.m_nsteps = static_cast<int32_t>(Fparam.end_step - Fparam.start_step + 1);
        model.m_coords.assign(static_cast<size_t>(3 * model.m_nnodes), -1.0f);
        model.m_values.assign(static_cast<size_t>(model.m_nnodes * model.m_nkinds), -1.0f);
        model.m_value_min.assign(static_cast<size_t>(model.m_nsteps * model.m_nkinds), 0.0f);
        model.m_value_max.assign(static_cast<size_t>(model.m_nsteps * model.m_nkinds), 0.0f);
    }
    std::vector<float> node(int64_t n) const {
        return {model.m_coords[3 * n], model.m_coords[3 * n + 1], model.m_coords[3 * n + 2]};
    }
    std::vector<float> column(int j) const {
        std::vector<float> c;
        for (int64_t n = 0; n < model.m_nnodes; ++n)
            c.push_back(model.m_values[n * model.m_nkinds + j]);
        return c;
    }
    void clear_err() { std::remove(file("err.0000").c_str()); }
};

using floats = std::vector<float>;

// Ends in a newline so that coord, variable and extent lines can be appended; tests of other data
// types find data=float in the result and replace its 10 characters.
std::string grid(int ndim, int d1, int d2, int d3, const char* field, int nspace = 3, int veclen = 1) {
    return "ndim=" + std::to_string(ndim) + "\ndim1=" + std::to_string(d1) + "\ndim2=" + std::to_string(d2) +
           "\ndim3=" + std::to_string(d3) + "\nnspace=" + std::to_string(nspace) + "\nveclen=" +
           std::to_string(veclen) + "\ndata=float\nfield=" + field + "\n";
}

// Raw elements of a named data type.
void put(record_writer& w, const std::string& type, double v) {
    if (type == "byte")
        w.i8(static_cast<int8_t>(v));
    else if (type == "short") {
        const int16_t s = static_cast<int16_t>(v);
        w.raw(&s, 2);
    } else if (type == "integer")
        w.i32(static_cast<int32_t>(v));
    else if (type == "float")
        w.f32(static_cast<float>(v));
    else
        w.f64(v);
}

TEST_F(StructGrid, UniformGridsSpanTheirExtents) {
    // No extents: the axes span their indices.
    load(grid(3, 3, 2, 2, "uniform"));
    ASSERT_EQ(read_struct_geom(*state, model), 0) << err_text();
    EXPECT_EQ(node(4), (floats{1, 1, 0}));
    EXPECT_EQ(node(11), (floats{2, 1, 1}));
    EXPECT_EQ(Fparam.max_ext[0], 2.0f);
    EXPECT_EQ(Fparam.max_ext[1], 1.0f);
    EXPECT_EQ(Fparam.max_ext[2], 1.0f);
    EXPECT_EQ(log_text().find("read geom data"), std::string::npos);  // nothing read

    load(grid(2, 3, 2, 1, "uniform"));
    ASSERT_EQ(read_struct_geom(*state, model), 0) << err_text();
    EXPECT_EQ(node(5), (floats{2, 1, 0}));
    EXPECT_EQ(Fparam.max_ext[2], 0.0f);

    // Given extents; an axis of one point stands at its minimum.
    load(grid(3, 3, 1, 2, "uniform") + "min_ext=1 2 3\nmax_ext=5 9 7\n");
    ASSERT_EQ(read_struct_geom(*state, model), 0) << err_text();
    EXPECT_EQ(node(0), (floats{1, 2, 3}));
    EXPECT_EQ(node(1), (floats{3, 2, 3}));
    EXPECT_EQ(node(5), (floats{5, 2, 7}));
}

TEST_F(StructGrid, UniformGridWithoutExtentsTakesThemFromItsCoordinateEntries) {
    // As AutoDock writes them: the minimum and maximum of each axis.
    write_text(file("maps.xyz"), "6.234 15.234\n-2.092 6.158\n-17.537 -5.537\n");
    record_writer w;
    for (float v : {0.5f, 2.5f, -1.0f, 3.0f, 10.0f, 20.0f})
        w.f32(v);
    w.save(file("ext.bin"));
    struct ext_case {
        std::string lines;
        floats lo, hi;
    };
    const ext_case cases[] = {
        {"coord 1 file=maps.xyz filetype=ascii offset=0\ncoord 2 file=maps.xyz filetype=ascii offset=2\n"
         "coord 3 file=maps.xyz filetype=ascii offset=4\n",
         {6.234f, -2.092f, -17.537f},
         {15.234f, 6.158f, -5.537f}},
        {"coord 1 file=ext.bin filetype=binary skip=0\ncoord 2 file=ext.bin filetype=binary skip=8\n"
         "coord 3 file=ext.bin filetype=binary skip=16\n",
         {0.5f, -1.0f, 10.0f},
         {2.5f, 3.0f, 20.0f}},
    };
    for (const ext_case& c : cases) {
        SCOPED_TRACE(c.lines);
        load(grid(3, 3, 3, 3, "uniform") + c.lines);
        ASSERT_EQ(read_struct_geom(*state, model), 0) << err_text();
        EXPECT_EQ(node(0), c.lo);
        for (int a = 0; a < 3; ++a)
            EXPECT_FLOAT_EQ(node(26)[static_cast<size_t>(a)], c.hi[static_cast<size_t>(a)]);
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(Fparam.min_ext[a], c.lo[static_cast<size_t>(a)]);
            EXPECT_EQ(Fparam.max_ext[a], c.hi[static_cast<size_t>(a)]);
        }
    }
}

TEST_F(StructGrid, RectilinearGridIsTheProductOfItsAxes) {
    write_text(file("x.txt"), "0 1.5 2 4\n");
    write_text(file("y.txt"), "# y\n-1\n0\n1\n");
    write_text(file("z.txt"), "10 20\n");
    load(grid(3, 4, 3, 2, "rectilinear") + "coord 1 file=x.txt filetype=ascii\n"
                                          "coord 2 file=y.txt filetype=ascii skip=1\n"
                                          "coord 3 file=z.txt filetype=ascii\n");
    ASSERT_EQ(read_struct_geom(*state, model), 0) << err_text();
    const floats x = {0, 1.5f, 2, 4}, y = {-1, 0, 1}, z = {10, 20};
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(node(i + 4 * (j + 3 * k)), (floats{x[i], y[j], z[k]}));
    EXPECT_EQ(floats(model.min, model.min + 3), (floats{0, -1, 10}));
    EXPECT_EQ(floats(model.max, model.max + 3), (floats{4, 1, 20}));
    EXPECT_NE(log_text().find(" |||| read geom data start.\n   max ->     4.00,     1.00,    20.00\n"
                              "   min ->     0.00,    -1.00,    10.00\n |||| read geom data end.\n"),
              std::string::npos)
        << log_text();
}

TEST_F(StructGrid, TextEntriesSkipLinesPassOverAnOffsetAndTakeEveryStrideth) {
    // The first line goes, then two numbers, then every third number is kept.
    write_text(file("c.txt"), "header 1 2 3\n9 9 0 8 8 1\n8 8 2 8\n8 3 8 8 4 8 8 5 8 8 6 8 8 7 8 8 rest\n");
    load(grid(3, 2, 2, 2, "irregular", 1) + "coord 1 file=c.txt filetype=ascii skip=1 offset=2 stride=3\n");
    ASSERT_EQ(read_struct_geom(*state, model), 0) << err_text();
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ(model.m_coords[3 * n], static_cast<float>(n)) << n;
    EXPECT_EQ(model.m_coords[1], -1.0f);  // no second component: left alone
}

TEST_F(StructGrid, IrregularBinaryCoordinatesInEveryDataType) {
    // 2 x 2 x 2 nodes; x, y, z of node n are n, -n, 2n.
    auto coords_of = [](int n) { return floats{static_cast<float>(n), static_cast<float>(-n), 2.0f * n}; };
    for (const std::string type : {"byte", "short", "integer", "float", "double"}) {
        SCOPED_TRACE(type);
        record_writer w;
        for (int n = 0; n < 8; ++n)
            for (float v : coords_of(n))
                put(w, type, v);
        w.save(file("xyz.bin"));
        const int size = type == "byte" ? 1 : type == "short" ? 2 : type == "double" ? 8 : 4;
        std::string lines;
        for (int a = 0; a < 3; ++a)
            lines += "coord " + std::to_string(a + 1) + " file=xyz.bin filetype=binary skip=" +
                     std::to_string(a * size) + " stride=3\n";
        std::string fld = grid(3, 2, 2, 2, "irregular") + lines;
        fld.replace(fld.find("data=float"), 10, "data=" + type);
        load(fld);
        ASSERT_EQ(read_struct_geom(*state, model), 0) << err_text();
        for (int n = 0; n < 8; ++n)
            EXPECT_EQ(node(n), coords_of(n)) << n;
        EXPECT_EQ(floats(model.max, model.max + 3), (floats{7, 0, 14}));
    }
    // One file per component, with a header to skip.
    for (int a = 0; a < 3; ++a) {
        record_writer w;
        w.text("head", 12);
        for (int n = 0; n < 8; ++n)
            w.f32(coords_of(n)[static_cast<size_t>(a)]);
        w.save(file("c" + std::to_string(a) + ".bin"));
    }
    load(grid(3, 2, 2, 2, "irregular") + "coord 1 file=c0.bin filetype=binary skip=12\n"
                                        "coord 2 file=c1.bin filetype=binary skip=12\n"
                                        "coord 3 file=c2.bin filetype=binary skip=12\n");
    ASSERT_EQ(read_struct_geom(*state, model), 0) << err_text();
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ(node(n), coords_of(n)) << n;
}

TEST_F(StructGrid, PlanarIrregularGridHasZeroHeight) {
    record_writer w;
    for (int n = 0; n < 6; ++n)
        w.f32(static_cast<float>(n)).f32(static_cast<float>(10 + n));
    w.save(file("xy.bin"));
    load(grid(2, 3, 2, 1, "irregular", 2) + "coord 1 file=xy.bin filetype=binary stride=2\n"
                                           "coord 2 file=xy.bin filetype=binary skip=4 stride=2\n");
    model.m_coords.assign(model.m_coords.size(), 0.0f);  // as the driver leaves them
    ASSERT_EQ(read_struct_geom(*state, model), 0) << err_text();
    EXPECT_EQ(node(5), (floats{5, 15, 0}));
    EXPECT_EQ(model.max[2], 0.0f);
}

TEST_F(StructGrid, ShortOrUntypedCoordinateFilesAreErrors) {
    record_writer w;
    for (int n = 0; n < 20; ++n)
        w.f32(1.0f);
    w.save(file("xyz.bin"));
    write_text(file("x.txt"), "1 2 3\n");
    struct bad_case {
        std::string fld;
        std::string message;
    };
    const std::string bin = "coord 1 file=xyz.bin filetype=binary stride=3\n";
    const bad_case cases[] = {
        {grid(3, 2, 2, 2, "irregular", 1) + bin,
         file("xyz.bin") + ": coord 1: 7 values found from byte 0, 8 needed.\n"},
        {grid(3, 2, 2, 2, "irregular", 1) + "coord 1 file=x.txt filetype=ascii\n",
         file("x.txt") + ": coord 1: 3 numbers found, 8 needed.\n"},
        {grid(3, 2, 2, 2, "irregular", 1) + "coord 1 file=x.txt filetype=ascii skip=2\n",
         file("x.txt") + ": the file ends after 1 of the 2 lines to skip.\n can not open " + file("x.txt") + ".\n"},
        {grid(3, 2, 2, 2, "irregular", 1) + "coord 1 file=none.bin filetype=binary\n",
         "can not open " + file("none.bin") + ".\n"},
        {[&] {
             std::string f = grid(3, 2, 2, 2, "irregular", 1) + bin;
             return f.replace(f.find("data=float"), 10, "data=real");
         }(),
         file("xyz.bin") + ": data=real is none of byte, short, integer, float and double.\n"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.fld);
        clear_err();
        load(c.fld);
        EXPECT_EQ(read_struct_geom(*state, model), 255);
        EXPECT_EQ(err_text(), " " + c.message + " filter_binary error.\n");
    }
}

TEST_F(StructGrid, BlockGeometryFile) {
    auto block_file = [&](int nodes) {
        record_writer w;
        const char title[80] = "the title";  // NUL-padded
        w.text("", 160).raw(title, 80).text("", 240).i32(0).text("", 160);
        w.i32(3).i32(2).i32(1);  // the block holds 6 of the grid's 8 nodes
        for (int a = 0; a < 3; ++a)
            for (int n = 0; n < nodes; ++n)
                w.f32(static_cast<float>(a == 1 ? -n : n + 100 * a));
        w.save(file("g.bin"));
    };
    block_file(8);
    std::snprintf(Fparam.geom_file, k_text_len, "g.bin");
    load(grid(3, 2, 2, 2, "irregular"));
    model.m_ids.assign(8, 0);
    ASSERT_EQ(read_struct_geom(*state, model), 0) << err_text();
    EXPECT_STREQ(model.m_title, "the title");
    EXPECT_EQ(node(7), (floats{7, -7, 207}));
    EXPECT_EQ(model.m_ids[7], 8);
    // The box covers the block's own nodes.
    EXPECT_EQ(floats(model.min, model.min + 3), (floats{0, -5, 200}));
    EXPECT_EQ(floats(model.max, model.max + 3), (floats{5, 0, 205}));

    block_file(7);
    clear_err();
    EXPECT_EQ(read_struct_geom(*state, model), 255);
    EXPECT_EQ(err_text(), " " + file("g.bin") + ": z: 5 values found from byte 720, 8 needed.\n filter_binary error.\n");
}

// One binary file holding three steps of 4 nodes, each after a 16-byte
// record; step s holds 10 s + n at node n.
void three_step_file(const std::string& path) {
    record_writer w;
    for (int s = 0; s < 3; ++s) {
        w.text("step", 16);
        for (int n = 0; n < 4; ++n)
            w.f32(static_cast<float>(10 * s + n));
    }
    w.save(path);
}

TEST_F(StructGrid, ValueFilesKeptOpenContinueFromStepToStep) {
    three_step_file(file("v.dat"));
    const std::string entry = "variable 1 file=v.dat filetype=binary skip=16 close=0\nEOT\n";
    Fparam.start_step = 3;
    Fparam.end_step = 5;
    load(grid(3, 2, 2, 1, "uniform") + "nstep=3\n" + entry + entry + entry);
    for (int r = 0; r < 3; ++r) {
        ASSERT_EQ(read_variables_per_step(*state, model, r), 0) << err_text();
        EXPECT_EQ(column(0), (floats{10.0f * r, 10.0f * r + 1, 10.0f * r + 2, 10.0f * r + 3})) << r;
        EXPECT_EQ(model.m_value_min[r], 10.0f * r);
        EXPECT_EQ(model.m_value_max[r], 10.0f * r + 3);
    }
    // A first call at a later step reads past the steps before it.
    restart();
    ASSERT_EQ(read_variables_per_step(*state, model, 2), 0) << err_text();
    EXPECT_EQ(column(0), (floats{20, 21, 22, 23}));
    // No entry for a fourth step.
    EXPECT_EQ(read_variables_per_step(*state, model, 3), 255);
    EXPECT_EQ(err_text(), " " + file("f.fld") + " describes 3 steps: step 6 (relative step 3) has no files there.\n");
}

TEST_F(StructGrid, TextValueFilesKeptOpenAndClosed) {
    // Each step: a line to skip, two numbers to pass over, then every third.
    write_text(file("v.txt"), "step 1\n9 9 1 0 0 2 0 0\n3 0 0 4 0 0 dropped\nstep 2\n9 9 5 0 0 6 0 0 7 0 0 8\n");
    write_text(file("w1.txt"), "1\n2\n3\n4\n");
    write_text(file("w2.txt"), "-1 -2 -3 -4\n");
    Fparam.end_step = 1;
    load(grid(3, 2, 2, 1, "uniform", 3, 2) + "nstep=2\n"
         "variable 1 file=v.txt filetype=ascii skip=1 offset=2 stride=3 close=0\nvariable 2 file=w1.txt filetype=ascii\n"
         "EOT\nvariable 1 file=v.txt filetype=ascii skip=1 offset=2 stride=3 close=0\n"
         "variable 2 file=w2.txt filetype=ascii\nEOT\n");
    ASSERT_EQ(read_variables_per_step(*state, model, 0), 0) << err_text();
    EXPECT_EQ(column(0), (floats{1, 2, 3, 4}));
    EXPECT_EQ(column(1), (floats{1, 2, 3, 4}));
    ASSERT_EQ(read_variables_per_step(*state, model, 1), 0) << err_text();
    EXPECT_EQ(column(0), (floats{5, 6, 7, 8}));
    EXPECT_EQ(column(1), (floats{-1, -2, -3, -4}));
    EXPECT_EQ(model.m_value_min[2], 5.0f);
    EXPECT_EQ(model.m_value_max[3], -1.0f);
}

TEST_F(StructGrid, BinaryValuesInEveryDataType) {
    for (const std::string type : {"byte", "short", "integer", "float", "double"}) {
        SCOPED_TRACE(type);
        for (int j = 0; j < 2; ++j) {
            record_writer w;
            for (int n = 0; n < 6; ++n)
                put(w, type, (j == 0 ? 1 : -1) * (n + 1) * 3);
            w.save(file("v" + std::to_string(j) + ".bin"));
        }
        std::string fld = grid(2, 3, 2, 1, "uniform", 2, 2) + "variable 1 file=v0.bin filetype=binary\n"
                                                             "variable 2 file=v1.bin filetype=binary\n";
        fld.replace(fld.find("data=float"), 10, "data=" + type);
        load(fld);
        ASSERT_EQ(read_variables_per_step(*state, model, 0), 0) << err_text();
        EXPECT_EQ(column(0), (floats{3, 6, 9, 12, 15, 18}));
        EXPECT_EQ(column(1), (floats{-3, -6, -9, -12, -15, -18}));
        EXPECT_EQ(model.m_value_min[0], 3.0f);
        EXPECT_EQ(model.m_value_max[0], 18.0f);
        EXPECT_EQ(model.m_value_min[1], -18.0f);
        EXPECT_EQ(model.m_value_max[1], -3.0f);
    }
}

TEST_F(StructGrid, ShortValueFilesAreErrors) {
    record_writer w;
    for (int n = 0; n < 10; ++n)
        w.f32(1.0f);
    w.save(file("v.bin"));
    load(grid(3, 3, 2, 2, "uniform") + "variable 1 file=v.bin filetype=binary\n");
    EXPECT_EQ(read_variables_per_step(*state, model, 0), 255);
    EXPECT_EQ(err_text(), " " + file("v.bin") + ": 10 values found from byte 0, 12 needed.\n read error 10 != 12 .\n");

    clear_err();
    write_text(file("v.txt"), "1 2 3\n4\n");
    load(grid(3, 3, 2, 2, "uniform") + "variable 1 file=v.txt filetype=ascii\n");
    EXPECT_EQ(read_variables_per_step(*state, model, 0), 255);
    EXPECT_EQ(err_text(), " " + file("v.txt") + ": values: 4 numbers found, 12 needed.\n");
}

TEST_F(StructGrid, PrefixedValueFiles) {
    auto prefixed = [&](int step, int count) {
        record_writer w;
        w.text("", 160).i32(0).text("", 80);
        for (int n = 0; n < count; ++n)
            w.f32(static_cast<float>(step * 100 - n));
        char name[64];
        std::snprintf(name, sizeof name, "p_%05d.dat", step);
        w.save(file(name));
    };
    std::snprintf(Fparam.in_prefix, k_text_len, "p_");
    std::snprintf(Fparam.in_suffix, k_text_len, ".dat");
    Fparam.start_step = 1;
    Fparam.end_step = 2;
    prefixed(2, 12);
    load(grid(3, 3, 2, 2, "uniform"));
    ASSERT_EQ(read_prefixed_values(*state, model, 2), 0) << err_text();
    EXPECT_EQ(model.m_values[0], 200.0f);
    EXPECT_EQ(model.m_values[11], 189.0f);
    EXPECT_EQ(model.m_value_min[1], 189.0f);
    EXPECT_EQ(model.m_value_max[1], 200.0f);

    prefixed(1, 10);
    EXPECT_EQ(read_prefixed_values(*state, model, 1), 255);
    EXPECT_EQ(err_text(), " " + file("p_00001.dat") +
                              ": 10 values found after the 244-byte header, 12 needed.\n read error 10 != 12 .\n");
}

}  // namespace

namespace {

TEST_F(StructGrid, EntryReadsIrregularGridsAtOnceAndCutsThemOnTheirIndices) {
    record_writer w;
    for (int n = 0; n < 12; ++n)
        w.f32(0.5f * n).f32(-1.0f * n).f32(3.0f);
    w.save(file("xyz.bin"));
    w.save(file("v.bin"));  // a value per node, the grid's 12 nodes at most
    const std::string coords = "coord 1 file=xyz.bin filetype=binary skip=0 stride=3\n"
                               "coord 2 file=xyz.bin filetype=binary skip=4 stride=3\n"
                               "coord 3 file=xyz.bin filetype=binary skip=8 stride=3\n"
                               "variable 1 file=v.bin filetype=binary\n";
    write_text(file("f.fld"), grid(3, 3, 2, 2, "irregular") + coords);
    std::snprintf(Fparam.in_dir, k_text_len, "%s", path.c_str());
    std::snprintf(Fparam.field_file, k_text_len, "f.fld");
    // The requests of the parameter file stay as given; the reader reports
    // a grid of one cell type whose nodes need no search.
    Fparam.nodesearch = 1;
    Fparam.mult_element_type = 1;
    reader_state& found = new_pass();
    ASSERT_EQ(field_input.read_geometry(found, model), 0) << err_text();
    EXPECT_EQ(Fparam.nodesearch, 1);
    EXPECT_EQ(Fparam.mult_element_type, 1);
    EXPECT_TRUE(found.facts.grid);
    EXPECT_FALSE(found.facts.mixed_types);
    EXPECT_FALSE(found.facts.ids_to_search);
    EXPECT_EQ(model.m_ids.size(), 12u);
    EXPECT_EQ(model.m_elem_origin.size(), 2u);
    EXPECT_EQ(std::string(model.m_name[0].data(), 16), "VARIABLES       ");
    EXPECT_EQ(node(11), (floats{5.5f, -11, 3}));
    EXPECT_EQ(floats(model.min, model.min + 3), (floats{0, -11, 3}));
    ASSERT_TRUE(field_input.locate);
    EXPECT_TRUE(field_input.extents_from_nodes);
    locate_view view = view_of_coords(model);
    ASSERT_EQ(field_input.locate(*pass, model, view), 0) << err_text();
    EXPECT_TRUE(view.on_indices);
    EXPECT_EQ(floats(view.min, view.min + 3), (floats{0, 0, 0}));
    EXPECT_EQ(floats(view.max, view.max + 3), (floats{2, 1, 1}));

    // A planar or rectilinear grid is read at once; without extents in the
    // file the box is that of its coordinates, with them it is theirs.
    model = mesh_model();
    write_text(file("f.fld"), grid(2, 3, 4, 1, "irregular") + coords);
    ASSERT_EQ(field_input.read_geometry(new_pass(), model), 0) << err_text();
    EXPECT_EQ(node(11), (floats{5.5f, -11, 3}));
    EXPECT_EQ(floats(model.max, model.max + 3), (floats{5.5f, 0, 3}));
    model = mesh_model();
    write_text(file("f.fld"), grid(2, 3, 4, 1, "irregular") + coords + "min_ext=-1 -20 0\nmax_ext=10 10 5\n");
    ASSERT_EQ(field_input.read_geometry(new_pass(), model), 0) << err_text();
    EXPECT_EQ(floats(model.max, model.max + 3), (floats{10, 10, 5}));
    view = view_of_coords(model);
    EXPECT_EQ(field_input.locate(*pass, model, view), 0);  // a planar grid is cut in its box
    EXPECT_FALSE(view.on_indices);
    EXPECT_EQ(floats(view.max, view.max + 3), (floats{10, 10, 5}));

    clear_err();
    std::snprintf(Fparam.field_file, k_text_len, "none.fld");
    EXPECT_EQ(field_input.read_geometry(new_pass(), model), 1);
    EXPECT_EQ(err_text(), " Can't open file : " + file("none.fld") + "\n read_filter_fld error.\n");
}

}  // namespace

namespace {

// Raw files cut at every length fail with a message, except whole ones.
TEST_F(StructGrid, TruncatedRawFilesFail) {
    record_writer g;
    g.text("", 644).i32(2).i32(2).i32(2);
    for (int i = 0; i < 24; ++i)
        g.f32(static_cast<float>(i));
    record_writer p;
    p.text("", 244);
    for (int i = 0; i < 8; ++i)
        p.f32(static_cast<float>(i));
    std::snprintf(Fparam.geom_file, k_text_len, "g.bin");
    std::snprintf(Fparam.in_prefix, k_text_len, "p_");
    const model_array<uint8_t>& geom = g.bytes();
    const model_array<uint8_t>& prefixed = p.bytes();
    load(grid(3, 2, 2, 2, "irregular") + "variable 1 file=xyz.bin filetype=binary skip=3\n");
    for (size_t len = 0; len <= geom.size(); ++len) {
        write_bytes(file("g.bin"), model_array<uint8_t>(geom.begin(), geom.begin() + static_cast<std::ptrdiff_t>(len)));
        EXPECT_EQ(read_struct_geom(*state, model), len == geom.size() ? 0 : 255) << len;
    }
    for (size_t len = 0; len <= prefixed.size(); ++len) {
        write_bytes(file("p_00000"),
                    model_array<uint8_t>(prefixed.begin(), prefixed.begin() + static_cast<std::ptrdiff_t>(len)));
        EXPECT_EQ(read_prefixed_values(*state, model, 0), len == prefixed.size() ? 0 : 255) << len;
    }
    for (size_t len = 0; len <= 35; ++len) {
        write_bytes(file("xyz.bin"), model_array<uint8_t>(len, 1));
        restart();
        EXPECT_EQ(read_variables_per_step(*state, model, 0), len == 35 ? 0 : 255) << len;
    }
}

}  // namespace

namespace {

// A grid's size comes from its dims; before anything is made for its nodes,
// the first step's value files must have room for them (a uniform grid has
// no other file). 1000^3 nodes from a 4-byte file allocated 22 GB before.
TEST_F(StructGrid, FirstStepValueFilesMustHoldTheGrid) {
    write_text(file("v.bin"), "abcd");
    write_text(file("v.txt"), "1 2 3 4 5 6 7\n");
    write_text(file("p_1.dat"), std::string(244 + 4 * 7, '\0'));
    struct row {
        const char* what;
        int d1, d2, d3;
        const char* variable;  // the variable line; empty: prefixed files p_<step>.dat
        const char* message;   // empty: the geometry is read
    };
    const row rows[] = {
        {"binary, one value", 1, 1, 1, "variable 1 file=v.bin filetype=binary\n", ""},
        {"binary, a billion values", 1000, 1000, 1000, "variable 1 file=v.bin filetype=binary\n",
         "v.bin: its 4 bytes cannot hold a number for each of the grid's 1000000000 nodes (4000000000 bytes needed).\n"},
        {"binary, past a skip", 1, 1, 1, "variable 1 file=v.bin filetype=binary skip=2\n",
         "v.bin: its 4 bytes cannot hold a number for each of the grid's 1 nodes (6 bytes needed).\n"},
        {"text, seven numbers", 7, 1, 1, "variable 1 file=v.txt filetype=ascii\n", ""},
        {"text, eight", 2, 2, 2, "variable 1 file=v.txt filetype=ascii\n",
         "v.txt: its 14 bytes cannot hold a number for each of the grid's 8 nodes (at least 15 bytes needed).\n"},
        {"missing file", 2, 2, 2, "variable 1 file=none.bin filetype=binary\n", "can not open "},
        {"no variable line", 1000, 1000, 1000, "variable 1 filetype=binary\n",
         "f.fld: no variable line names a file for the values of the grid's 1000000000 nodes.\n"},
        {"binary of no data type", 1000, 1000, 1000, "data=foo\nvariable 1 file=v.bin filetype=binary\n",
         "f.fld line 11: data=foo is none of byte, short, integer, float and double, so the binary file "},
        {"text, every third of seven", 3, 1, 1, "variable 1 file=v.txt filetype=ascii stride=3\n", ""},
        {"text, every third after one", 3, 1, 1, "variable 1 file=v.txt filetype=ascii offset=1 stride=3\n",
         "v.txt: its 14 bytes cannot hold a number for each of the grid's 3 nodes (at least 15 bytes needed).\n"},
        {"prefixed, seven", 7, 1, 1, "", ""},
        {"prefixed, eight", 2, 2, 2, "", "p_1.dat: its 272 bytes cannot hold a number for each of the grid's 8 nodes (276 bytes needed).\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        run_command("rm -f '" + file("err.0000") + "'");
        model = mesh_model();
        set_default_param();
        std::snprintf(Fparam.in_dir, k_text_len, "%s", path.c_str());
        std::snprintf(Fparam.field_file, k_text_len, "f.fld");
        Fparam.start_step = Fparam.end_step = 1;
        if (r.variable[0] == '\0') {
            std::snprintf(Fparam.in_prefix, k_text_len, "p_");
            std::snprintf(Fparam.format, k_text_len, "%%d");
            std::snprintf(Fparam.in_suffix, k_text_len, ".dat");
        }
        write_text(file("f.fld"), grid(3, r.d1, r.d2, r.d3, "uniform") + "min_ext=0 0 0\nmax_ext=1 1 1\n" +
                                      r.variable);
        const int rc = field_input.read_geometry(new_pass(), model);
        if (r.message[0] == '\0') {
            EXPECT_EQ(rc, 0) << err_text();
        } else {
            EXPECT_EQ(rc, 1);
            EXPECT_NE(err_text().find(r.message), std::string::npos) << err_text();
            EXPECT_TRUE(model.m_coords.empty());
        }
        pass.reset();
    }
    // An irregular grid's coordinate files too, every stride-th number.
    run_command("rm -f '" + file("err.0000") + "'");
    model = mesh_model();
    set_default_param();
    std::snprintf(Fparam.in_dir, k_text_len, "%s", path.c_str());
    std::snprintf(Fparam.field_file, k_text_len, "f.fld");
    write_text(file("xyz.bin"), std::string(12 * 8 - 8, '\0'));
    write_text(file("f.fld"), grid(3, 2, 2, 2, "irregular") + "coord 1 file=xyz.bin filetype=binary stride=3\n"
                                  "coord 2 file=xyz.bin filetype=binary skip=4 stride=3\n"
                                  "coord 3 file=xyz.bin filetype=binary skip=8 stride=3\n");
    EXPECT_EQ(field_input.read_geometry(new_pass(), model), 1);
    EXPECT_NE(err_text().find("xyz.bin: its 88 bytes cannot hold a number for each of the grid's 8 nodes (92 bytes needed).\n"),
              std::string::npos)
        << err_text();
    pass.reset();
    // A rectilinear grid's axis files, a number per point of their axis.
    run_command("rm -f '" + file("err.0000") + "'");
    model = mesh_model();
    write_text(file("x.bin"), std::string(8, '\0'));
    write_text(file("f.fld"), grid(3, 333333333, 2, 2, "rectilinear") + "coord 1 file=x.bin filetype=binary\n"
                                  "coord 2 file=x.bin filetype=binary\ncoord 3 file=x.bin filetype=binary\n");
    EXPECT_EQ(field_input.read_geometry(new_pass(), model), 1);
    EXPECT_NE(err_text().find("x.bin: its 8 bytes cannot hold a number for each of the grid's 333333333 points (1333333332 bytes needed).\n"),
              std::string::npos)
        << err_text();
    EXPECT_TRUE(model.m_coords.empty());
    pass.reset();
}

}  // namespace

namespace {

// Every step of start_step..end_step names a file for each value column
// (or reads on in one kept open), and the files hold the steps read from
// them: checked before the grid is made, however many steps the field file
// declares.
TEST_F(StructGrid, EveryStepToConvertHasItsValueFiles) {
    record_writer w;
    for (int i = 0; i < 24; ++i)
        w.f32(static_cast<float>(i));
    const model_array<uint8_t>& bytes = w.bytes();
    auto first = [&](size_t n) { return model_array<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)); };
    write_bytes(file("one.bin"), first(32));    // one step of the 2 x 2 x 2 grid
    write_bytes(file("three.bin"), first(96));  // three
    write_bytes(file("half.bin"), first(16));
    write_text(file("v.txt"), "1 2 3 4 5 6 7 8\n1 2 3 4 5 6 7 8\n");
    record_writer axis;
    for (int i = 0; i < 200; ++i)
        axis.f32(static_cast<float>(i));
    axis.save(file("axis.bin"));
    const std::string g = grid(3, 2, 2, 2, "uniform");
    const std::string g2 = grid(3, 2, 2, 2, "uniform", 3, 2);
    const std::string one = "variable 1 file=one.bin filetype=binary\nEOT\n";
    const std::string kept = "variable 1 file=three.bin filetype=binary close=0\nEOT\n";
    const std::string kept_do = kept + "DO\n" + kept + "ENDDO\n";
    const std::string text_do = "variable 1 file=v.txt filetype=ascii close=0\nEOT\nDO\n"
                                "variable 1 file=v.txt filetype=ascii close=0\nEOT\nENDDO\n";
    struct step_case {
        const char* what;
        std::string fld;
        int64_t start, end;
        std::string message;  // after the folder; empty: the geometry is read
    };
    const step_case cases[] = {
        {"a step without an entry", g + "nstep=2\n" + one, 1, 2,
         "f.fld declares 2 steps, but from step 1 on it names the value files of only 1: step 2 has no file for "
         "variable 1.\n"},
        {"ten million steps declared, three held", g + "nstep=10000000\n" + one + one + one, 1, 10000000,
         "f.fld declares 10000000 steps, but from step 1 on it names the value files of only 3: step 4 has no file "
         "for variable 1.\n"},
        {"the steps converted are held", g + "nstep=10000000\n" + one + one + one, 1, 3, ""},
        {"steps count from start_step", g + "nstep=10000000\n" + one + one + one, 7, 9, ""},
        {"one step too many from start_step", g + "nstep=10000000\n" + one + one + one, 7, 10,
         "f.fld declares 10000000 steps, but from step 7 on it names the value files of only 3: step 10 has no "
         "file for variable 1.\n"},
        {"a second column without a file", g2 + "nstep=2\nvariable 1 file=one.bin\nvariable 2 file=one.bin\nEOT\n" + one,
         1, 2,
         "f.fld declares 2 steps, but from step 1 on it names the value files of only 1: step 2 has no file for "
         "variable 2.\n"},
        {"a rectilinear grid without values",
         grid(3, 200, 200, 200, "rectilinear") + "coord 1 file=axis.bin filetype=binary\n"
                                                 "coord 2 file=axis.bin filetype=binary\n"
                                                 "coord 3 file=axis.bin filetype=binary\n",
         1, 1,
         "f.fld declares 1 step, but from step 1 on it names the value files of only 0: step 1 has no file for "
         "variable 1.\n"},
        {"a file kept open reads on", g + "nstep=2\n" + kept + "EOT\n", 1, 2, ""},
        {"a DO block in a file kept open", g + "nstep=3\n" + kept_do, 1, 3, ""},
        {"a DO block past its file", g + "nstep=4\n" + kept_do, 1, 4,
         "three.bin: its 96 bytes cannot hold the values of step 4, which need 128 bytes from the start of the file "
         "(" + file("f.fld") + " declares 4 steps).\n"},
        {"the largest step count past its file", g + "nstep=2147483647\n" + kept_do, 1, 2147483647,
         "three.bin: its 96 bytes cannot hold the values of step 4, which need 128 bytes from the start of the file "
         "(" + file("f.fld") + " declares 2147483647 steps).\n"},
        {"a DO block that reads its file again", g + "nstep=1000000000\n" + one + "DO\n" + one + "ENDDO\n", 1,
         1000000000, ""},
        {"a later step's file too short", g + "nstep=2\n" + one + "variable 1 file=half.bin filetype=binary\nEOT\n", 1,
         2,
         "half.bin: its 16 bytes cannot hold the values of step 2, which need 32 bytes from the start of the file "
         "(" + file("f.fld") + " declares 2 steps).\n"},
        {"a text file kept open", g + "nstep=3\n" + text_do, 1, 2, ""},
        {"a text file kept open past its end", g + "nstep=3\n" + text_do, 1, 3,
         "v.txt: its 32 bytes cannot hold the values of step 3, which need at least 47 bytes from the start of the "
         "file (" + file("f.fld") + " declares 3 steps).\n"},
        {"binary and text in one open file", g + "nstep=2\n" + kept + "variable 1 filetype=ascii\nEOT\n", 1, 2,
         "three.bin is open as binary data; the next step reads it as text data.\n"},
    };
    for (const step_case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_err();
        model = mesh_model();
        set_default_param();
        std::snprintf(Fparam.in_dir, k_text_len, "%s", path.c_str());
        std::snprintf(Fparam.field_file, k_text_len, "f.fld");
        Fparam.start_step = c.start;
        Fparam.end_step = c.end;
        write_text(file("f.fld"), c.fld);
        const int rc = field_input.read_geometry(new_pass(), model);
        if (c.message.empty()) {
            EXPECT_EQ(rc, 0) << err_text();
        } else {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(err_text(), " " + path + "/" + c.message);
            EXPECT_TRUE(model.m_coords.empty());
        }
        pass.reset();
    }
}

// A uniform axis whose coordinate entry runs downwards keeps its points as
// the entry gives them, in a box ordered from its minimum to its maximum.
TEST_F(StructGrid, UniformAxisRunningDownwardsHasAnOrderedBox) {
    write_text(file("ext.txt"), "0 1\n0.2 0.198\n0 1\n");
    write_bytes(file("v.bin"), model_array<uint8_t>(32, 0));
    write_text(file("f.fld"), grid(3, 2, 2, 2, "uniform") +
                                  "coord 1 file=ext.txt filetype=ascii offset=0\n"
                                  "coord 2 file=ext.txt filetype=ascii offset=2\n"
                                  "coord 3 file=ext.txt filetype=ascii offset=4\n"
                                  "variable 1 file=v.bin filetype=binary\n");
    std::snprintf(Fparam.in_dir, k_text_len, "%s", path.c_str());
    std::snprintf(Fparam.field_file, k_text_len, "f.fld");
    ASSERT_EQ(field_input.read_geometry(new_pass(), model), 0) << err_text();
    EXPECT_EQ(node(0), (floats{0, 0.2f, 0}));
    EXPECT_EQ(node(2), (floats{0, 0.198f, 0}));
    EXPECT_EQ(floats(model.min, model.min + 3), (floats{0, 0.198f, 0}));
    EXPECT_EQ(floats(model.max, model.max + 3), (floats{1, 0.2f, 1}));
    pass.reset();
}

}  // namespace

namespace {

TEST_F(StructGrid, SetEtcDescribesGrid) {
    struct etc_case {
        int8_t avsucd;
        int64_t veclen;
        int32_t ncomponents, nkinds, want_veclen;
    };
    const etc_case k_cases[] = {{1, 1, 1, 1, 1}, {0, 1, 2, 2, 1}, {1, 3, 3, 3, 1}, {0, 3, 1, 3, 3}};
    for (const etc_case& c : k_cases) {
        SCOPED_TRACE(testing::Message() << c.veclen << " " << c.ncomponents << " " << c.nkinds);
        Fparam.avsucd = c.avsucd;
        Fparam.veclen = c.veclen;
        mesh_model m;
        m.m_nelements = 3;
        m.m_elemtypes.assign(3, 2);
        m.m_materials.assign(3, 9);
        m.m_ncomponents = c.ncomponents;
        m.m_nkinds = c.nkinds;
        text16 junk;
        junk.fill('\0');
        m.m_name.assign(c.ncomponents, junk);
        m.m_unit.assign(c.ncomponents, junk);
        m.m_veclen.assign(c.ncomponents, 0);
        m.m_nullflag.assign(c.nkinds, 5);
        m.m_nulldata.assign(c.nkinds, 5.0f);
        ASSERT_EQ(set_etc(m), 0);
        EXPECT_EQ(m.m_elemtypes, model_array<int8_t>(3, c.avsucd ? 7 : 2));
        EXPECT_EQ(m.m_materials, model_array<int32_t>(3, c.avsucd ? 1 : 9));
        for (int32_t n = 0; n < c.ncomponents; ++n) {
            EXPECT_EQ(std::string(m.m_name[n].data(), 16), "VARIABLES       ");
            EXPECT_EQ(std::string(m.m_unit[n].data(), 16), "variables       ");
            EXPECT_EQ(m.m_veclen[n], c.want_veclen);
        }
        EXPECT_EQ(m.m_nullflag, model_array<int32_t>(c.nkinds, 0));
        EXPECT_EQ(m.m_nulldata, model_array<float>(c.nkinds, 0.0f));
    }
}

TEST_F(StructGrid, SetEtcMissingArraysIsError) {
    mesh_model m;
    m.m_ncomponents = 2;
    m.m_nkinds = 2;
    m.m_name.resize(2);
    m.m_unit.resize(2);
    m.m_veclen.resize(2);
    m.m_nullflag.resize(1);
    m.m_nulldata.resize(2);
    EXPECT_EQ(set_etc(m), 255);
    EXPECT_EQ(err_text(), " description of 2 components and 2 columns is missing.\n");
}

}  // namespace
