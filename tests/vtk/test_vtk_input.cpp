// VTK input through the program: the same mesh given as VTK and as AVS UCD
// converts to the same bytes, series and their faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench/vtk_xml_writer.h"
#include "tests/support/test_cells.h"
#include "tests/support/test_support.h"

namespace {

using test_cells::point;
using test_cells::with_mids;


// One cell kind: its VTK type and the reference positions of its points in
// VTK's order (VTK's cell definitions), and the UCD keyword with the
// positions of its corners in UCD's order (the AVS UCD element pictures:
// the pyramid's apex first; the other linear cells as VTK, as VTK's own UCD
// reader maps them; quadratic cells corners first, then the mid-edge
// points edge by edge).
struct cell_kind {
    int vtk_type;
    const char* ucd;
    std::vector<point> vtk;
    std::vector<point> ucd_order;
};



std::vector<cell_kind> cell_kinds() {
    const point o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0}, xy{1, 1, 0}, z{0, 0, 1}, xz{1, 0, 1}, yz{0, 1, 1}, xyz{1, 1, 1},
        apex{0.5, 0.5, 1};
    const std::vector<point> tri = {o, x, y}, quad = {o, x, xy, y}, tet = {o, x, y, z},
                             hex = {o, x, xy, y, z, xz, xyz, yz};
    std::vector<cell_kind> k;
    k.push_back({5, "tri", tri, tri});
    k.push_back({9, "quad", quad, quad});
    k.push_back({8, "quad", {o, x, y, xy}, quad});  // pixel
    k.push_back({10, "tet", tet, tet});
    k.push_back({14, "pyr", {o, x, xy, y, apex}, {apex, o, x, xy, y}});
    k.push_back({13, "prism", {o, x, y, z, xz, yz}, {o, x, y, z, xz, yz}});
    k.push_back({12, "hex", hex, hex});
    k.push_back({11, "hex", {o, x, y, xy, z, xz, yz, xyz}, hex});  // voxel
    const auto t2 = with_mids(tri, {{0, 1}, {1, 2}, {2, 0}});
    k.push_back({22, "tri2", t2, t2});
    const auto q2 = with_mids(quad, {{0, 1}, {1, 2}, {2, 3}, {3, 0}});
    k.push_back({23, "quad2", q2, q2});
    const auto tet2 = with_mids(tet, {{0, 1}, {1, 2}, {2, 0}, {0, 3}, {1, 3}, {2, 3}});
    k.push_back({24, "tet2", tet2, tet2});
    const auto h2 = with_mids(
        hex, {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6}, {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}});
    k.push_back({25, "hex2", h2, h2});
    return k;
}

// A mesh of cells, each of its own points (shifted so that no two cells
// meet), with node and cell values.
struct mesh {
    std::vector<point> nodes;
    std::vector<const cell_kind*> cells;
    std::vector<int64_t> first;  // each cell's first node
};

mesh build(const std::vector<const cell_kind*>& kinds, int copies) {
    mesh m;
    for (int c = 0; c < copies; ++c) {
        for (size_t i = 0; i < kinds.size(); ++i) {
            const cell_kind* k = kinds[i];
            m.first.push_back(static_cast<int64_t>(m.nodes.size()));
            m.cells.push_back(k);
            for (const point& p : k->vtk)
                m.nodes.push_back({p.x + 2.0 * static_cast<double>(i), p.y + 1.5 * c, p.z * 0.75 + c});
        }
    }
    return m;
}

std::string num(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

float node_value(size_t n, int k, int step) {
    return static_cast<float>(n) * 0.5f + static_cast<float>(k) - 0.25f * static_cast<float>(step);
}
float cell_value(size_t c, int step) {
    return static_cast<float>(c) * 2.0f + static_cast<float>(step);
}

// The UCD corners of a cell: the node at each UCD position.
std::vector<int64_t> ucd_corners(const mesh& m, size_t c) {
    const cell_kind& k = *m.cells[c];
    std::vector<int64_t> out;
    for (const point& want : k.ucd_order)
        for (size_t j = 0; j < k.vtk.size(); ++j)
            if (k.vtk[j].x == want.x && k.vtk[j].y == want.y && k.vtk[j].z == want.z)
                out.push_back(m.first[c] + static_cast<int64_t>(j));
    return out;
}

// The old single-step UCD form: a scalar and a 3-vector on the nodes, a
// scalar on the cells.
std::string ucd_text(const mesh& m, int step) {
    std::ostringstream s;
    s << m.nodes.size() << " " << m.cells.size() << " 4 1 0\n";
    for (size_t n = 0; n < m.nodes.size(); ++n)
        s << n + 1 << " " << num(m.nodes[n].x) << " " << num(m.nodes[n].y) << " " << num(m.nodes[n].z) << "\n";
    for (size_t c = 0; c < m.cells.size(); ++c) {
        s << c + 1 << " 1 " << m.cells[c]->ucd;
        for (int64_t q : ucd_corners(m, c))
            s << " " << q + 1;
        s << "\n";
    }
    s << "2 1 3\ntemp,\nvel,\n";
    for (size_t n = 0; n < m.nodes.size(); ++n) {
        s << n + 1;
        for (int k = 0; k < 4; ++k)
            s << " " << num(node_value(n, k, step));
        s << "\n";
    }
    s << "1 1\npres,\n";
    for (size_t c = 0; c < m.cells.size(); ++c)
        s << c + 1 << " " << num(cell_value(c, step)) << "\n";
    return s.str();
}

void put_be(std::string& out, const void* v, int n) {
    const unsigned char* b = static_cast<const unsigned char*>(v);
    for (int i = n - 1; i >= 0; --i)
        out += static_cast<char>(b[i]);
}

// The same mesh as a legacy VTK file, ASCII or BINARY; points moved by
// `shift` along x, and `drop` points fewer (a later step that differs).
std::string vtk_text(const mesh& m, int step, bool binary, double shift = 0.0, size_t drop = 0) {
    std::string s = "# vtk DataFile Version 3.0\nsame mesh\n" + std::string(binary ? "BINARY\n" : "ASCII\n") +
                    "DATASET UNSTRUCTURED_GRID\n";
    const size_t np = m.nodes.size() - drop;
    s += "POINTS " + std::to_string(np) + (binary ? " float\n" : " double\n");
    for (size_t n = 0; n < np; ++n) {
        const double xyz[3] = {m.nodes[n].x + shift, m.nodes[n].y, m.nodes[n].z};
        for (double v : xyz) {
            if (binary) {
                const float f = static_cast<float>(v);
                put_be(s, &f, 4);
            } else {
                s += num(v) + " ";
            }
        }
    }
    size_t size = 0;
    for (const cell_kind* k : m.cells)
        size += k->vtk.size() + 1;
    s += "\nCELLS " + std::to_string(m.cells.size()) + " " + std::to_string(size) + "\n";
    const auto put_int = [&](int32_t v) {
        if (binary)
            put_be(s, &v, 4);
        else
            s += std::to_string(v) + " ";
    };
    for (size_t c = 0; c < m.cells.size(); ++c) {
        put_int(static_cast<int32_t>(m.cells[c]->vtk.size()));
        for (size_t j = 0; j < m.cells[c]->vtk.size(); ++j)
            put_int(static_cast<int32_t>(m.first[c] + static_cast<int64_t>(j)));
    }
    s += "\nCELL_TYPES " + std::to_string(m.cells.size()) + "\n";
    for (const cell_kind* k : m.cells)
        put_int(k->vtk_type);
    const auto put_float = [&](float v) {
        if (binary)
            put_be(s, &v, 4);
        else
            s += num(v) + " ";
    };
    s += "\nPOINT_DATA " + std::to_string(np) + "\nSCALARS temp float 1\nLOOKUP_TABLE default\n";
    for (size_t n = 0; n < np; ++n)
        put_float(node_value(n, 0, step));
    s += "\nVECTORS vel float\n";
    for (size_t n = 0; n < np; ++n)
        for (int k = 1; k < 4; ++k)
            put_float(node_value(n, k, step));
    s += "\nCELL_DATA " + std::to_string(m.cells.size()) + "\nFIELD data 1\npres 1 " + std::to_string(m.cells.size()) +
         " float\n";
    for (size_t c = 0; c < m.cells.size(); ++c)
        put_float(cell_value(c, step));
    return s + "\n";
}

// The same mesh and values as a .vtu of appended raw data. With `two`, a
// cell array of 2 components before the scalar; with `ghost`, a ghost array flagging
// no cell; `vel` components of the vector; `drop` points fewer.
std::string vtu_text(const mesh& m, int step, bool two, bool ghost, int vel = 3, size_t drop = 0) {
    xml_form form;
    form.format = "appended";
    xml_fixture x(form);
    const size_t np = m.nodes.size() - drop, nc = m.cells.size();
    std::vector<float> temp, v, pres, pair, xyz;
    for (size_t n = 0; n < np; ++n) {
        temp.push_back(node_value(n, 0, step));
        for (int k = 1; k <= vel; ++k)
            v.push_back(node_value(n, k, step));
        for (double c : {m.nodes[n].x, m.nodes[n].y, m.nodes[n].z})
            xyz.push_back(static_cast<float>(c));
    }
    std::vector<int64_t> conn, offsets;
    std::vector<uint8_t> types;
    for (size_t c = 0; c < nc; ++c) {
        pres.push_back(cell_value(c, step));
        pair.push_back(cell_value(c, step) * 3.0f);
        pair.push_back(-cell_value(c, step) / 7.0f);
        for (size_t j = 0; j < m.cells[c]->vtk.size(); ++j)
            conn.push_back(std::min<int64_t>(m.first[c] + static_cast<int64_t>(j), static_cast<int64_t>(np) - 1));
        offsets.push_back(static_cast<int64_t>(conn.size()));
        types.push_back(static_cast<uint8_t>(m.cells[c]->vtk_type));
    }
    std::string body = "<UnstructuredGrid>\n<Piece NumberOfPoints=\"" + std::to_string(np) + "\" NumberOfCells=\"" +
                       std::to_string(nc) + "\">\n<PointData>\n" + x.array("temp", "Float32", 1, temp) +
                       x.array("vel", "Float32", vel, v) + "</PointData>\n<CellData>\n";
    // The pair first: the scalar's columns then follow two others.
    if (two)
        body += x.array("pair", "Float32", 2, pair);
    body += x.array("pres", "Float32", 1, pres);
    if (ghost)
        body += x.array("vtkGhostType", "UInt8", 1, std::vector<uint8_t>(nc, 0));
    body += "</CellData>\n<Points>\n" + x.array("Points", "Float32", 3, xyz) + "</Points>\n<Cells>\n" +
            x.array("connectivity", "Int64", 1, conn) + x.array("offsets", "Int64", 1, offsets) +
            x.array("types", "UInt8", 1, types) + "</Cells>\n</Piece>\n</UnstructuredGrid>\n";
    return x.file("UnstructuredGrid", body);
}

class VtkInput : public test_dir {
   protected:
    // Converts with the given input lines into folder `out`; the exit status.
    int convert(const std::string& keys, const std::string& out, int n_layer = 1) {
        run_command("rm -rf '" + file(out) + "' && mkdir -p '" + file(out) + "'");
        write_text(file("p.txt"), "in_dir = " + path + "\nout_dir = " + file(out) +
                                      "\nout_prefix = m\nn_layer = " + std::to_string(n_layer) + "\n" + keys);
        return run_command("cd '" + path + "' && '" + FILTER_EXE + "' p.txt > stdout.txt 2> stderr.txt");
    }
    bool same_tree(const std::string& a, const std::string& b) {
        return run_command("diff -r '" + file(a) + "' '" + file(b) + "' > /dev/null") == 0;
    }
};

// Each element type alone, then all the types of a split in one mesh:
// the VTK file and the UCD file give the same output, byte for byte.
TEST_F(VtkInput, SameMeshAsUcdAndAsVtkGivesTheSameFiles) {
    const std::vector<cell_kind> kinds = cell_kinds();
    for (const cell_kind& k : kinds) {
        SCOPED_TRACE(testing::Message() << "VTK cell type " << k.vtk_type);
        const mesh m = build({&k}, 3);
        write_text(file("m.inp"), ucd_text(m, 1));
        ASSERT_EQ(convert("ucd_inp = m.inp\nstart_step = 1\nend_step = 1\n", "ucd"), 0) << err_text();
        for (bool binary : {false, true}) {
            write_text(file("m.vtk"), vtk_text(m, 1, binary));
            ASSERT_EQ(convert("vtk_file = m.vtk\nstart_step = 1\nend_step = 1\n", "vtk"), 0) << err_text();
            EXPECT_TRUE(same_tree("ucd", "vtk")) << (binary ? "BINARY" : "ASCII");
        }
    }
    // Mixed: one pass per type, through the split.
    std::vector<const cell_kind*> mixed;
    for (const cell_kind& k : kinds)
        if (k.vtk_type == 10 || k.vtk_type == 14 || k.vtk_type == 12 || k.vtk_type == 5)
            mixed.push_back(&k);
    const mesh m = build(mixed, 2);
    write_text(file("m.inp"), ucd_text(m, 1));
    write_text(file("m.vtk"), vtk_text(m, 1, true));
    const std::string keys = "start_step = 1\nend_step = 1\nmulti_element_type = 1\n";
    ASSERT_EQ(convert("ucd_inp = m.inp\n" + keys, "ucd"), 0) << err_text();
    ASSERT_EQ(convert("vtk_file = m.vtk\n" + keys, "vtk"), 0) << err_text();
    EXPECT_TRUE(same_tree("ucd", "vtk"));
    EXPECT_TRUE(file_exists(file("vtk") + "/05-m.sdx"));
    // Without the key the mixed mesh is refused, naming it.
    EXPECT_EQ(convert("vtk_file = m.vtk\nstart_step = 1\nend_step = 1\n", "vtk"), 1);
    EXPECT_NE(err_text().find("m.vtk: the mesh mixes element types (tri, tet, pyr, hex); set multi_element_type = 1"),
              std::string::npos)
        << err_text();
}

// A series: one file per step, values of each step, the geometry of the
// first; a single file is the one step its number names.
TEST_F(VtkInput, SeriesConvertsEveryStep) {
    const std::vector<cell_kind> kinds = cell_kinds();
    const mesh m = build({&kinds[6]}, 2);
    for (int step = 3; step <= 5; ++step)
        write_text(file("s_" + std::to_string(step) + ".vtk"), vtk_text(m, step, step % 2 == 0));
    ASSERT_EQ(
        convert("vtk_in_prefix = s_\nvtk_in_suffix = .vtk\nformat = %d\nstart_step = 3\nend_step = 5\n", "out", 0), 0)
        << err_text();
    // One sub-volume: its nodes in mesh order; the first component (temp)
    // column after column.
    for (int step = 3; step <= 5; ++step) {
        char name[64];
        std::snprintf(name, sizeof name, "/m_%05d_0000001_0000001_value.dat", step);
        const model_array<float> v = read_array<float>(file("out") + name);
        ASSERT_EQ(v.size(), m.nodes.size() * 5) << name;
        for (size_t n = 0; n < m.nodes.size(); ++n)
            EXPECT_EQ(v[n], node_value(n, 0, step)) << name << " node " << n;
    }
    EXPECT_EQ(err_text(), "");

    // A single file with start_step = end_step = 7 is step 7; a range of
    // two steps asks more than it holds.
    ASSERT_EQ(convert("vtk_file = s_3.vtk\nstart_step = 7\nend_step = 7\n", "one", 0), 0) << err_text();
    EXPECT_TRUE(file_exists(file("one") + "/m_00007_0000001_0000001_value.dat"));
    EXPECT_EQ(convert("vtk_file = s_3.vtk\nstart_step = 7\nend_step = 8\n", "two", 0), 1);
    EXPECT_NE(err_text().find("s_3.vtk"), std::string::npos) << err_text();
}

// Later .vtu and legacy steps go into the values array by array as they
// are read; a .vtu step with ghost cells is read whole first: the same
// files either way. A later step that does not fit is still refused
// with what the whole step's checks say.
TEST_F(VtkInput, VtuStepsAsReadGiveTheFilesOfWholeSteps) {
    const std::vector<cell_kind> kinds = cell_kinds();
    const mesh mixed = build({&kinds[3], &kinds[6]}, 3);
    const mesh hex = build({&kinds[6]}, 3);
    const std::string keys = "format = %d\nstart_step = 1\nend_step = 3\nmulti_element_type = 1\n";
    for (int c = 0; c < 4; ++c) {
        const bool two = c % 2 == 1;
        const mesh& m = c < 2 ? hex : mixed;
        SCOPED_TRACE(std::string(two ? "two cell arrays" : "one cell array") + (c < 2 ? ", hexahedra" : ", mixed"));
        for (int step = 1; step <= 3; ++step) {
            write_text(file("a_" + std::to_string(step) + ".vtu"), vtu_text(m, step, two, false));
            write_text(file("g_" + std::to_string(step) + ".vtu"), vtu_text(m, step, two, true));
            write_text(file("l_" + std::to_string(step) + ".vtk"), vtk_text(m, step, true));
        }
        ASSERT_EQ(convert("vtk_in_prefix = a_\nvtk_in_suffix = .vtu\n" + keys, "as_read"), 0) << err_text();
        ASSERT_EQ(convert("vtk_in_prefix = g_\nvtk_in_suffix = .vtu\n" + keys, "whole"), 0) << err_text();
        EXPECT_TRUE(same_tree("as_read", "whole"));
        if (!two) {
            ASSERT_EQ(convert("vtk_in_prefix = l_\nvtk_in_suffix = .vtk\n" + keys, "legacy"), 0) << err_text();
            EXPECT_TRUE(same_tree("as_read", "legacy"));
        }
    }
    const struct {
        std::string step3;
        std::string message;
    } faults[] = {
        {vtu_text(mixed, 3, true, false, 2), "a_3.vtu holds 2 point and 2 cell arrays of other sizes than the 2 and 2"},
        {vtu_text(mixed, 3, true, false, 3, 1), "a_3.vtu holds 35 points and 6 cells, but "},
        {vtu_text(mixed, 3, false, false), "a_3.vtu holds 2 point and 1 cell arrays of other sizes than the 2 and 2"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.message);
        write_text(file("a_3.vtu"), f.step3);
        EXPECT_EQ(convert("vtk_in_prefix = a_\nvtk_in_suffix = .vtu\n" + keys, "bad"), 1);
        EXPECT_NE(err_text().find(f.message), std::string::npos) << err_text();
    }
}

// A .pvd names its steps itself: its DataSets in timestep order, numbered
// from 1 (start_step = end_step = 0: all of them), the parts of one
// timestep joined as pieces of one dataset.
TEST_F(VtkInput, PvdStepsInTimestepOrder) {
    const std::vector<cell_kind> kinds = cell_kinds();
    const mesh m = build({&kinds[6]}, 2);
    for (int step = 3; step <= 5; ++step)
        write_text(file("s_" + std::to_string(step) + ".vtk"), vtk_text(m, step, true));
    ASSERT_EQ(
        convert("vtk_in_prefix = s_\nvtk_in_suffix = .vtk\nformat = %d\nstart_step = 3\nend_step = 5\n", "series", 0),
        0)
        << err_text();
    const std::string head = "<?xml version=\"1.0\"?>\n<VTKFile type=\"Collection\" version=\"0.1\">\n<Collection>\n";
    write_text(file("c.pvd"), head + "<DataSet timestep=\"2.0\" part=\"0\" file=\"s_5.vtk\"/>\n"
                                     "<DataSet timestep=\"0.5\" part=\"0\" file=\"s_3.vtk\"/>\n"
                                     "<DataSet timestep=\"1.0\" part=\"0\" file=\"s_4.vtk\"/>\n"
                                     "</Collection>\n</VTKFile>\n");
    auto value_file = [&](const std::string& out, int step) {
        char name[64];
        std::snprintf(name, sizeof name, "/m_%05d_0000001_0000001_value.dat", step);
        return read_file(file(out) + name);
    };
    ASSERT_EQ(convert("vtk_file = c.pvd\n", "pvd", 0), 0) << err_text();
    for (int step = 1; step <= 3; ++step)
        EXPECT_EQ(value_file("pvd", step), value_file("series", step + 2)) << "step " << step;
    EXPECT_FALSE(file_exists(file("pvd") + "/m_00004_0000001_0000001_value.dat"));
    EXPECT_NE(log_text().find("timestep 0.5"), std::string::npos);

    ASSERT_EQ(convert("vtk_file = c.pvd\nstart_step = 2\nend_step = 2\n", "second", 0), 0) << err_text();
    EXPECT_EQ(value_file("second", 2), value_file("series", 4));
    EXPECT_EQ(convert("vtk_file = c.pvd\nstart_step = 2\nend_step = 4\n", "beyond", 0), 1);
    EXPECT_NE(err_text().find("c.pvd holds steps 1 to 3; start_step 2 and end_step 4"), std::string::npos)
        << err_text();

    // Two parts of one timestep are one dataset of both parts' points and cells.
    write_text(file("p.pvd"), head + "<DataSet timestep=\"0\" part=\"0\" file=\"s_3.vtk\"/>\n"
                                     "<DataSet timestep=\"0\" part=\"1\" file=\"s_3.vtk\"/>\n"
                                     "</Collection>\n</VTKFile>\n");
    ASSERT_EQ(convert("vtk_file = p.pvd\n", "parts", 0), 0) << err_text();
    const model_array<float> one = read_array<float>(file("series") + "/m_00003_0000001_0000001_value.dat");
    const model_array<float> two = read_array<float>(file("parts") + "/m_00001_0000001_0000001_value.dat");
    ASSERT_EQ(two.size(), 2 * one.size());
    // Column after column: each column holds the first part's nodes, then the second's.
    const size_t nodes = m.nodes.size();
    for (size_t k = 0; k < one.size() / nodes; ++k)
        for (size_t n = 0; n < nodes; ++n) {
            EXPECT_EQ(two[2 * nodes * k + n], one[nodes * k + n]);
            EXPECT_EQ(two[2 * nodes * k + nodes + n], one[nodes * k + n]);
        }
}

// A .pvd of a mixed mesh converted whole: the split takes all its steps.
TEST_F(VtkInput, MixedPvdConvertsEveryStepByType) {
    const std::vector<cell_kind> kinds = cell_kinds();
    const mesh m = build({&kinds[3], &kinds[6]}, 2);
    for (int step = 1; step <= 2; ++step)
        write_text(file("x_" + std::to_string(step) + ".vtk"), vtk_text(m, step, true));
    write_text(file("x.pvd"), "<?xml version=\"1.0\"?>\n<VTKFile type=\"Collection\" version=\"0.1\">\n<Collection>\n"
                              "<DataSet timestep=\"0\" file=\"x_1.vtk\"/>\n<DataSet timestep=\"1\" file=\"x_2.vtk\"/>\n"
                              "</Collection>\n</VTKFile>\n");
    ASSERT_EQ(convert("vtk_file = x.pvd\nmulti_element_type = 1\n", "out", 0), 0) << err_text();
    for (const char* type : {"04", "07"})
        for (int step = 1; step <= 2; ++step)
            EXPECT_TRUE(file_exists(file("out") + "/" + type + "-m_0000" + std::to_string(step) +
                                    "_0000001_0000001_value.dat"))
                << type << " step " << step;
    EXPECT_FALSE(file_exists(file("out") + "/07-m_00000_0000001_0000001_value.dat"));
}

TEST_F(VtkInput, LaterStepsMustMatchTheFirst) {
    const std::vector<cell_kind> kinds = cell_kinds();
    const mesh m = build({&kinds[3]}, 2);
    const std::string keys = "vtk_in_prefix = s_\nvtk_in_suffix = .vtk\nformat = %d\nstart_step = 1\nend_step = 3\n";
    // Moved points: converted on the first step's, with a warning naming
    // the first step that moved.
    write_text(file("s_1.vtk"), vtk_text(m, 1, false));
    write_text(file("s_2.vtk"), vtk_text(m, 2, false, 0.5));
    write_text(file("s_3.vtk"), vtk_text(m, 3, true, 1.0));
    ASSERT_EQ(convert(keys, "moved"), 0) << err_text();
    const std::string warned = read_file(file("stderr.txt"));
    EXPECT_NE(
        warned.find("warning: " + file("s_2.vtk") + ": the points of step 2 differ from those of " + file("s_1.vtk")),
        std::string::npos)
        << warned;
    EXPECT_EQ(count_of(warned, "differ from those"), 1u) << warned;
    write_text(file("s_2.vtk"), vtk_text(m, 2, false));
    write_text(file("s_3.vtk"), vtk_text(m, 3, true));
    ASSERT_EQ(convert(keys, "still"), 0) << err_text();
    EXPECT_EQ(count_of(read_file(file("stderr.txt")), "differ from those"), 0u);
    for (int s = 1; s <= 3; ++s) {
        char name[64];
        std::snprintf(name, sizeof name, "m_%05d_0000001_0000008_value.dat", s);
        EXPECT_EQ(read_file(file("moved") + "/" + name), read_file(file("still") + "/" + name)) << name;
    }

    // Other counts: an error naming both files and both counts.
    write_text(file("s_3.vtk"), vtk_text(m, 3, true, 0.0, 1));
    EXPECT_EQ(convert(keys, "fewer"), 1);
    EXPECT_NE(err_text().find(file("s_3.vtk") + " holds 7 points and 2 cells, but " + file("s_1.vtk") +
                              " holds 8 points and 2 cells."),
              std::string::npos)
        << err_text();
    EXPECT_EQ(run_command("ls '" + file("fewer") + "' | grep -q sdx"), 1);
}

// Cells the output has no type for are refused with the cell and its type;
// so are corners that name no point.
TEST_F(VtkInput, CellsTheOutputCannotHoldAreRefused) {
    const std::string head =
        "# vtk DataFile Version 3.0\nt\nASCII\nDATASET UNSTRUCTURED_GRID\nPOINTS 6 float\n"
        "0 0 0 1 0 0 0 1 0 0 0 1 1 1 1 2 2 2\n";
    const struct {
        std::string cells;
        const char* message;
    } cases[] = {
        {"CELLS 1 7\n6 0 1 2 3 4 5\nCELL_TYPES 1\n7\n", "cell 0 is a polygon (VTK cell type 7) of 6 points"},
        {"CELLS 1 7\n6 0 1 2 3 4 5\nCELL_TYPES 1\n15\n", "cell 0 is a pentagonal prism (VTK cell type 15)"},
        {"CELLS 1 4\n3 0 1 2\nCELL_TYPES 1\n4\n", "cell 0 is a poly-line (VTK cell type 4) of 3 points"},
        {"CELLS 1 4\n3 0 1 2\nCELL_TYPES 1\n99\n", "(VTK cell type 99) of 3 points, which the output has no element"},
        {"CELLS 1 4\n3 0 1 2\nCELL_TYPES 1\n10\n", "cell 0, a tetra, has 3 points; it needs 4"},
        {"CELLS 1 4\n3 0 1 6\nCELL_TYPES 1\n5\n", "cell 0 names point 6; the dataset has points 0 to 5"},
        {"CELLS 0 0\nCELL_TYPES 0\n", "the dataset has 0 cells"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cells);
        write_text(file("c.vtk"), head + c.cells);
        EXPECT_EQ(convert("vtk_file = c.vtk\n", "out"), 1);
        EXPECT_NE(err_text().find(file("c.vtk") + ": "), std::string::npos) << err_text();
        EXPECT_NE(err_text().find(c.message), std::string::npos) << err_text();
    }
    // An XML file that is no dataset is refused by the XML reader, naming it.
    write_text(file("c.vtu"), "<VTKFile/>\n");
    EXPECT_EQ(convert("vtk_file = c.vtu\n", "out"), 1);
    EXPECT_NE(err_text().find(file("c.vtu")), std::string::npos) << err_text();
}

}  // namespace

namespace {

void put_le_floats(const std::string& path, const std::vector<float>& v) {
    record_writer w;
    for (float f : v)
        w.f32(f);
    w.save(path);
}

// A structured dataset goes the way of the field grid of the same points:
// rectilinear and irregular (a structured grid, cut on its indices), 3-D
// and one point thick. The geometry and value files match byte for byte.
TEST_F(VtkInput, StructuredKindsConvertAsTheMatchingFieldGrid) {
    const struct {
        const char* field;
        int dims[3];
    } cases[] = {
        {"rectilinear", {4, 5, 3}}, {"irregular", {4, 5, 3}}, {"rectilinear", {6, 4, 1}}, {"irregular", {3, 7, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.field << " " << c.dims[0] << "x" << c.dims[1] << "x" << c.dims[2]);
        const int nx = c.dims[0], ny = c.dims[1], nz = c.dims[2];
        const bool planar = nz == 1;
        const bool irregular = std::string(c.field) == "irregular";
        std::vector<float> axis[3];
        for (int a = 0; a < 3; ++a)
            for (int i = 0; i < c.dims[a]; ++i)
                axis[a].push_back(planar && a == 2 ? 0.0f : static_cast<float>(i * i) * 0.5f + static_cast<float>(a));
        std::vector<float> xyz[3], values;
        for (int k = 0; k < nz; ++k)
            for (int j = 0; j < ny; ++j)
                for (int i = 0; i < nx; ++i) {
                    // An irregular grid's points are bent off the axes.
                    const float bend = irregular ? 0.125f * static_cast<float>(j * k + i) : 0.0f;
                    xyz[0].push_back(axis[0][static_cast<size_t>(i)] + bend);
                    xyz[1].push_back(axis[1][static_cast<size_t>(j)]);
                    xyz[2].push_back(planar ? 0.0f : axis[2][static_cast<size_t>(k)] - bend);
                    values.push_back(static_cast<float>(values.size()) * 0.75f - 3.0f);
                }
        const int naxes = planar ? 2 : 3;
        std::string fld = "ndim=" + std::to_string(naxes) + "\ndim1=" + std::to_string(nx) +
                          "\ndim2=" + std::to_string(ny) + (planar ? "" : "\ndim3=" + std::to_string(nz)) +
                          "\nnspace=" + std::to_string(naxes) + "\nveclen=1\ndata=float\nfield=" + c.field + "\n";
        for (int a = 0; a < naxes; ++a) {
            const std::string name = "c" + std::to_string(a) + ".bin";
            put_le_floats(file(name), irregular ? xyz[a] : axis[a]);
            fld += "coord " + std::to_string(a + 1) + " file=" + name + " filetype=binary\n";
        }
        put_le_floats(file("v.bin"), values);
        fld += "variable 1 file=v.bin filetype=binary\nEOT\n";
        write_text(file("f.fld"), fld);

        std::ostringstream vtk;
        vtk << "# vtk DataFile Version 3.0\ngrid\nASCII\n";
        const std::string dims = std::to_string(nx) + " " + std::to_string(ny) + " " + std::to_string(nz);
        if (irregular) {
            vtk << "DATASET STRUCTURED_GRID\nDIMENSIONS " << dims << "\nPOINTS " << values.size() << " float\n";
            for (size_t n = 0; n < values.size(); ++n)
                vtk << num(xyz[0][n]) << " " << num(xyz[1][n]) << " " << num(xyz[2][n]) << "\n";
        } else {
            vtk << "DATASET RECTILINEAR_GRID\nDIMENSIONS " << dims << "\n";
            const char* names[3] = {"X", "Y", "Z"};
            for (int a = 0; a < 3; ++a) {
                vtk << names[a] << "_COORDINATES " << c.dims[a] << " float\n";
                for (float v : axis[a])
                    vtk << num(v) << " ";
                vtk << "\n";
            }
        }
        vtk << "POINT_DATA " << values.size() << "\nSCALARS s float\nLOOKUP_TABLE default\n";
        for (float v : values)
            vtk << num(v) << "\n";
        write_text(file("g.vtk"), vtk.str());

        const std::string steps = "start_step = 1\nend_step = 1\n";
        ASSERT_EQ(convert("field_file = f.fld\n" + steps, "fld"), 0) << err_text();
        ASSERT_EQ(convert("vtk_file = g.vtk\n" + steps, "vtk"), 0) << err_text();
        int compared = 0;
        for (const std::string& name : list_dir(file("fld"))) {
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".dat") != 0)
                continue;
            EXPECT_EQ(read_file(file("fld/" + name)), read_file(file("vtk/" + name))) << name;
            ++compared;
        }
        EXPECT_EQ(compared, 8 * 3);
        // The same extents in the index file: each sub-volume's nodes' box.
        const std::string a = read_file(file("fld/m.sdx")), b = read_file(file("vtk/m.sdx"));
        ASSERT_GE(a.size(), 60u + 32 * 8);
        ASSERT_GE(b.size(), 60u + 32 * 8);
        EXPECT_EQ(a.substr(60 + 8 * 8, 24 * 8), b.substr(60 + 8 * 8, 24 * 8));
    }
}

}  // namespace
