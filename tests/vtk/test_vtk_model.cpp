#include "filter/vtk/filter_vtk_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

}  // namespace
