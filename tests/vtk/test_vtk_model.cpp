#include "filter/vtk/filter_vtk_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "filter/input/filter_element_values.h"
#include "tests/support/test_support.h"

namespace {

class VtkModel : public test_dir {};

// A large mesh of vertices, tetrahedra at cells 3 and ncells - 2, over
// `ncells` points: the cells are checked and mapped in chunks and slabs on
// every thread, so a fault in a late chunk must not hide an earlier one.
vtk_dataset vertices(int64_t ncells) {
    vtk_dataset ds;
    ds.npoints = ncells;
    ds.ncells = ncells;
    ds.points.assign(static_cast<size_t>(3 * ncells), 0.5f);
    ds.cell_types.assign(static_cast<size_t>(ncells), 1);
    ds.offsets.resize(static_cast<size_t>(ncells + 1));
    for (int64_t c = 0, at = 0; c <= ncells; ++c) {
        ds.offsets[static_cast<size_t>(c)] = at;
        at += (c == 3 || c == ncells - 2) ? 4 : 1;
    }
    for (const int64_t c : {int64_t{3}, ncells - 2})
        ds.cell_types[static_cast<size_t>(c)] = 10;
    for (int64_t c = 0; c < ncells; ++c)
        for (int64_t i = ds.offsets[static_cast<size_t>(c)]; i < ds.offsets[static_cast<size_t>(c + 1)]; ++i)
            ds.connectivity.push_back((c + i) % ncells);
    return ds;
}

// One slab of a million cells and more: the first faulty cell is reported
// whichever thread meets it; a good mesh keeps every corner past the first
// slab.
TEST_F(VtkModel, LargeMeshesReportTheirFirstFaultyCell) {
    const int64_t n = (int64_t{1} << 20) + 70000;
    {
        vtk_dataset ds = vertices(n);
        mesh_model model;
        geometry_facts facts;
        ASSERT_EQ(vtk_geometry_to_model("big.vtu", ds, model, facts, true, true), 0) << err_text();
        ASSERT_EQ(model.m_connectsize, n + 6);
        EXPECT_EQ(model.m_types[0], n - 2);
        EXPECT_EQ(model.m_types[4], 2);
        EXPECT_TRUE(facts.mixed_types);
        EXPECT_EQ(model.m_connections[3], 7);  // cell 3, corner 0: point 6
        EXPECT_EQ(model.m_connections[static_cast<size_t>(n + 5)], static_cast<int32_t>((2 * n + 4) % n + 1));
        EXPECT_EQ(model.m_ids[static_cast<size_t>(n - 1)], n);
        EXPECT_EQ(model.m_elemids[static_cast<size_t>(n - 1)], n);
    }
    const struct {
        int64_t first, second;  // the faulty cells
        int what;               // 0: unknown type, 1: wrong point count, 2: point out of range
        std::string message;
    } cases[] = {
        {70000, 200000, 0, "big.vtu: cell 70000 is a cell (VTK cell type 99) of 1 points"},
        {140000, 20, 0, "big.vtu: cell 20 is a cell (VTK cell type 99)"},
        {66000, 900000, 1, "big.vtu: cell 66000, a line, has 1 points; it needs 2."},
        {n - 5, (int64_t{1} << 20) + 10, 2, "big.vtu: cell 1048586 names point -1;"},
        {(int64_t{1} << 20) - 1, n - 1, 2, "big.vtu: cell 1048575 names point -1;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::remove(file("err.0000").c_str());
        vtk_dataset ds = vertices(n);
        for (const int64_t at : {c.first, c.second}) {
            if (c.what == 0)
                ds.cell_types[static_cast<size_t>(at)] = 99;
            else if (c.what == 1)
                ds.cell_types[static_cast<size_t>(at)] = 3;
            else
                ds.connectivity[static_cast<size_t>(ds.offsets[static_cast<size_t>(at)])] = -1;
        }
        mesh_model model;
        geometry_facts facts;
        EXPECT_EQ(vtk_geometry_to_model("big.vtu", ds, model, facts, true, true), 255);
        EXPECT_NE(err_text().find(c.message), std::string::npos) << err_text();
    }
}

// Four nodes, three cells whose element-in-node lists name cell 2 twice at
// node 3; a point array of 2 components, then cell arrays of 3 components
// (a null-flagged column among them) and of 1 (not stored on cell 2).
struct values_case {
    mesh_model model;
    vtk_dataset ds;
    std::vector<std::vector<uint8_t>> present;

    values_case() {
        model.m_nnodes = 4;
        model.m_nelements = 3;
        model.m_nnodekinds = 2;
        model.m_nelemkinds = 4;
        model.m_nkinds = 6;
        model.m_value_min.assign(12, 0.0f);
        model.m_value_max.assign(12, 0.0f);
        model.m_nullflag.assign(6, 0);
        model.m_nulldata.assign(6, 0.0f);
        model.m_nullflag[3] = 1;  // the second component of the first cell array
        model.m_nulldata[3] = -9.0f;
        model.m_elem_in_node_count.assign({1, 2, 3, 0});
        model.m_elem_in_node_start.assign({0, 1, 3, 6});
        model.m_elem_in_node.assign({1, 1, 3, 2, 2, 3});
        ds.npoints = 4;
        ds.ncells = 3;
        ds.point_data.resize(1);
        ds.point_data[0].ncomponents = 2;
        ds.point_data[0].values.assign({1, 2, 3, 4, 5, 6, 7, 8});
        ds.cell_data.resize(2);
        ds.cell_data[0].ncomponents = 3;
        ds.cell_data[0].values.assign({0.1f, 10, 100, 0.2f, -9, 200, 0.7f, 30, 300});
        ds.cell_data[1].values.assign({5, 6, 9});
        present = {{}, {1, 0, 1}};
    }
};

// The arrays averaged one by one give, bit for bit, what the averaging of a
// whole table gives, and leave memory as they are used.
TEST_F(VtkModel, CellArraysAveragedOneByOneAsAWholeTable) {
    values_case v;
    mesh_model want = v.model;
    want.m_values.assign(24, 0.0f);
    const std::vector<float> table = {0.1f, 10, 100, 5, 0.2f, -9, 200, 6, 0.7f, 30, 300, 9};
    const std::vector<uint8_t> stored = {1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1};
    ASSERT_EQ(average_element_values(want, table.data(), "read_vtk_data", stored.data()), 0);
    for (int n = 0; n < 4; ++n)
        for (int c = 0; c < 2; ++c)
            want.m_values[static_cast<size_t>(n * 6 + c)] = static_cast<float>(n * 2 + c + 1);

    ASSERT_EQ(vtk_values_to_model("m.vtu", v.ds, v.model, 1, &v.present), 0) << err_text();
    EXPECT_EQ(std::vector<float>(v.model.m_values.begin(), v.model.m_values.end()),
              std::vector<float>(want.m_values.begin(), want.m_values.end()));
    EXPECT_EQ(v.model.m_values[12 + 5], 9.0f);   // node 3, the 1-component array: cell 2 left out twice
    EXPECT_EQ(v.model.m_values[12 + 3], 30.0f);  // node 3, the null column: cell 2's nulls left out
    EXPECT_EQ(v.model.m_values[18 + 3], -9.0f);  // node 4: no cell, the null value
    EXPECT_EQ(v.model.m_value_max[6 + 0], 7.0f);
    EXPECT_EQ(v.model.m_value_min[0], 0.0f);  // step 0 untouched
    for (const auto* list : {&v.ds.point_data, &v.ds.cell_data})
        for (const vtk_array& a : *list)
            EXPECT_EQ(a.values.capacity(), 0u) << a.name;
}

// A step that does not fit names what is wrong and leaves the values alone.
TEST_F(VtkModel, StepValuesThatDoNotFitAreRefused) {
    const struct {
        int fault;
        std::string message;
    } cases[] = {
        {0, "m.vtu: point array  holds 7 values for 4 points."},
        {1, "m.vtu: cell array  holds 4 values for 3 cells."},
        {2, "m.vtu: cell array  is marked stored for 2 of 3 cells."},
        {3, "m.vtu: 2 cell arrays, but where 1 of them are stored."},
        {4, "read_vtk_data: the element-in-node lists do not match the mesh."},
        {5, "read_vtk_data: the element-in-node lists do not match the mesh."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::remove(file("err.0000").c_str());
        values_case v;
        if (c.fault == 0)
            v.ds.point_data[0].values.pop_back();
        else if (c.fault == 1)
            v.ds.cell_data[1].values.push_back(1);
        else if (c.fault == 2)
            v.present[1].pop_back();
        else if (c.fault == 3)
            v.present.pop_back();
        else if (c.fault == 4)
            v.model.m_elem_in_node[4] = 4;  // a cell beyond the mesh
        else
            v.model.m_elem_in_node_count[2] = 9;  // past the lists' end
        EXPECT_EQ(vtk_values_to_model("m.vtu", v.ds, v.model, 0, &v.present), 255);
        EXPECT_NE(err_text().find(c.message), std::string::npos) << err_text();
    }
}

}  // namespace
