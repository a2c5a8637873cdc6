#include "filter/partition/filter_distribute.h"

#include "filter/core/filter_log.h"
#include "filter/partition/filter_octree.h"
#include "filter/core/filter_param.h"
#include "tests/support/test_support.h"

#include <cstdio>

namespace {

class Distribute : public test_dir {};

void set_box(mesh_model& m, float lo, float hi) {
    for (int a = 0; a < 3; ++a) {
        m.min[a] = lo;
        m.max[a] = hi;
    }
}

model_array<int32_t> list_of(const mesh_model& m, int s) {
    return model_array<int32_t>(m.m_subvolume_elemlist.begin() + m.m_subvolume_elemlist_start[s],
                                m.m_subvolume_elemlist.begin() + m.m_subvolume_elemlist_start[s + 1]);
}

// Tetrahedra over the nodes given as x, y, z triples.
void tetra_mesh(mesh_model& m, const model_array<float>& xyz, const model_array<int32_t>& conn) {
    m.m_coords = xyz;
    m.m_nnodes = static_cast<int64_t>(xyz.size() / 3);
    m.m_connections = conn;
    m.m_elemcoms = 4;
    m.m_element_type = 4;
    m.m_nelements = static_cast<int64_t>(conn.size() / 4);
    m.m_connectsize = static_cast<int64_t>(conn.size());
}

TEST_F(Distribute, LayerZeroListsEveryElement) {
    mesh_model m;
    set_box(m, 0.0f, 1.0f);
    tetra_mesh(m, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1},
               {1, 2, 3, 4, 5, 4, 3, 2, 2, 3, 4, 5, 4, 1, 2, 3, 3, 4, 5, 1});
    prepare_partition(m, 0);
    ASSERT_EQ(distribution_unstructure(m, Fparam.n_layer, false), 0);
    EXPECT_EQ(list_of(m, 0), (model_array<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(m.m_elems_per_subvolume[0], 5);
    EXPECT_EQ(m.m_octree, model_array<int32_t>(5, 0));
}

// Enough elements that the lists are counted and filled by every thread at
// once, also with fewer sub-volumes than threads: each list must still hold
// its elements in ascending order.
TEST_F(Distribute, ListsFilledInParallelStayAscending) {
    for (int64_t n_layer : {0, 1, 2}) {
        SCOPED_TRACE(n_layer);
        mesh_model m;
        set_box(m, 0.0f, 1.0f);
        constexpr int64_t k_nodes = 4096;
        model_array<float> xyz;
        uint32_t seed = 12345;
        for (int64_t i = 0; i < 3 * k_nodes; ++i) {
            seed = seed * 1664525u + 1013904223u;
            xyz.push_back(static_cast<float>(seed >> 8) / 16777216.0f);
        }
        model_array<int32_t> conn;
        for (int64_t e = 0; e < k_nodes; ++e)
            for (int64_t j = 0; j < 4; ++j)
                conn.push_back(static_cast<int32_t>((e * 7 + j * 13) % k_nodes + 1));
        tetra_mesh(m, xyz, conn);
        prepare_partition(m, n_layer);
        ASSERT_EQ(distribution_unstructure(m, Fparam.n_layer, false), 0);
        const int64_t base = m.m_tree_size - m.m_nvolumes;
        for (int s = 0; s < m.m_nvolumes; ++s) {
            model_array<int32_t> expect;
            for (int64_t e = 0; e < m.m_nelements; ++e)
                if (m.m_octree[e] - base == s)
                    expect.push_back(static_cast<int32_t>(e));
            EXPECT_EQ(list_of(m, s), expect) << "sub-volume " << s;
            EXPECT_EQ(m.m_elems_per_subvolume[s], static_cast<int32_t>(expect.size()));
        }
    }
}

// Box (0,0,0)-(2,2,2), one level: the cutting planes are at 1.
TEST_F(Distribute, ElementGoesWithItsFirstNode) {
    mesh_model m;
    set_box(m, 0.0f, 2.0f);
    tetra_mesh(m,
               {1.0f, 1.0f, 1.0f,  // 1: on every plane -> sub-volume 0
                2.0f, 2.0f, 2.0f,  // 2: sub-volume 5
                1.5f, 0.5f, 0.5f,  // 3: sub-volume 1
                1.5f, 1.5f, 1.5f,  // 4: sub-volume 5
                0.0f, 2.0f, 2.0f,  // 5: sub-volume 4
                0.0f, 0.0f, 0.0f,  // 6: sub-volume 0
                1.9f, 0.1f, 0.1f,  // 7: sub-volume 1
                1.2f, 0.9f, 0.9f},  // 8: sub-volume 1
               {1, 2, 4, 3,   // first node on the planes, the rest above
                3, 1, 2, 4,   // sub-volume 1
                4, 1, 3, 6,   // sub-volume 5
                1, 6, 5, 2,   // same first node as element 0
                5, 1, 2, 3,   // sub-volume 4
                6, 3, 7, 8});  // first node in sub-volume 0, the others in 1
    prepare_partition(m, 1);
    ASSERT_EQ(distribution_unstructure(m, Fparam.n_layer, false), 0);
    EXPECT_EQ(m.m_octree, (model_array<int32_t>{1, 2, 6, 1, 5, 1}));
    EXPECT_EQ(m.m_elems_per_subvolume, (model_array<int32_t>{3, 1, 0, 0, 1, 1, 0, 0}));
    EXPECT_EQ(list_of(m, 0), (model_array<int32_t>{0, 3, 5}));
    EXPECT_EQ(list_of(m, 1), (model_array<int32_t>{1}));
    EXPECT_TRUE(list_of(m, 2).empty());
    EXPECT_EQ(list_of(m, 4), (model_array<int32_t>{4}));
    EXPECT_EQ(list_of(m, 5), (model_array<int32_t>{2}));
}

TEST_F(Distribute, MixedTypesUseRunningOffset) {
    mesh_model m;
    set_box(m, 0.0f, 2.0f);
    m.m_nnodes = 4;
    m.m_coords = {0.5f, 0.5f, 0.5f, 1.5f, 0.5f, 0.5f, 1.5f, 1.5f, 0.5f, 0.5f, 0.5f, 1.5f};
    // point at node 2, triangle from node 3, line from node 4, quad from node 1, tetra from node 2
    m.m_elemtypes = {0, 2, 1, 3, 4};
    m.m_connections = {2, 3, 1, 2, 4, 1, 1, 2, 3, 4, 2, 3, 4, 1};
    m.m_nelements = 5;
    m.m_connectsize = 14;
    prepare_partition(m, 1);
    ASSERT_EQ(distribution_unstructure(m, Fparam.n_layer, true), 0);
    EXPECT_EQ(m.m_conn_offset, (model_array<int64_t>{0, 1, 4, 6, 10, 14}));
    EXPECT_EQ(m.m_octree, (model_array<int32_t>{2, 3, 8, 1, 2}));
    EXPECT_EQ(list_of(m, 0), (model_array<int32_t>{3}));
    EXPECT_EQ(list_of(m, 1), (model_array<int32_t>{0, 4}));
    EXPECT_EQ(list_of(m, 2), (model_array<int32_t>{1}));
    EXPECT_EQ(list_of(m, 7), (model_array<int32_t>{2}));
    EXPECT_EQ(m.m_elems_per_subvolume, (model_array<int32_t>{1, 2, 1, 0, 0, 0, 0, 1}));
}

struct grid_case {
    int64_t dim1, dim2, dim3;
};

// Grid points as coordinates, x fastest; returns the grid's form.
mesh_form grid_mesh(mesh_model& m, int64_t d1, int64_t d2, int64_t d3, bool planar) {
    mesh_form form;
    form.grid = true;
    form.planar = planar;
    form.dims[0] = d1;
    form.dims[1] = d2;
    form.dims[2] = d3;
    m.m_nnodes = d1 * d2 * d3;
    m.m_coords.clear();
    for (int64_t i = 0; i < d3; ++i)
        for (int64_t j = 0; j < d2; ++j)
            for (int64_t k = 0; k < d1; ++k) {
                m.m_coords.push_back(static_cast<float>(k));
                m.m_coords.push_back(static_cast<float>(j));
                m.m_coords.push_back(planar ? 0.0f : static_cast<float>(i));
            }
    m.m_nelements = planar ? (d1 - 1) * (d2 - 1) : (d1 - 1) * (d2 - 1) * (d3 - 1);
    m.m_elem_origin.assign(m.m_nelements, 0);
    return form;
}

// 3x3x3 points in (0,0,0)-(2,2,2): the cell at (1,1,1) sits on every plane
// and goes low, so all eight cells land in sub-volume 0.
TEST_F(Distribute, StructuredCellsOnPlanesGoLow) {
    mesh_model m;
    set_box(m, 0.0f, 2.0f);
    const mesh_form form = grid_mesh(m, 3, 3, 3, false);
    prepare_partition(m, 1);
    ASSERT_EQ(distribution_structure(m, Fparam.n_layer, form), 0);
    EXPECT_EQ(m.m_elems_per_subvolume[0], 8);
    EXPECT_EQ(list_of(m, 0), (model_array<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(m.m_elem_origin, (model_array<int32_t>{1, 2, 4, 5, 10, 11, 13, 14}));
}

// Cell number k + (d1-1)(j + (d2-1) i), first corner k + d1 (j + d2 i).
TEST_F(Distribute, StructuredNumbering) {
    const grid_case k_cases[] = {{4, 3, 2}, {2, 5, 3}, {3, 2, 4}};
    for (const grid_case& c : k_cases) {
        SCOPED_TRACE(testing::Message() << c.dim1 << "x" << c.dim2 << "x" << c.dim3);
        mesh_model m;
        m.min[0] = m.min[1] = m.min[2] = 0.0f;
        m.max[0] = static_cast<float>(c.dim1 - 1);
        m.max[1] = static_cast<float>(c.dim2 - 1);
        m.max[2] = static_cast<float>(c.dim3 - 1);
        const mesh_form form = grid_mesh(m, c.dim1, c.dim2, c.dim3, false);
        prepare_partition(m, 1);
        ASSERT_EQ(distribution_structure(m, Fparam.n_layer, form), 0);
        for (int64_t i = 0; i + 1 < c.dim3; ++i)
            for (int64_t j = 0; j + 1 < c.dim2; ++j)
                for (int64_t k = 0; k + 1 < c.dim1; ++k) {
                    int64_t e = k + (c.dim1 - 1) * (j + (c.dim2 - 1) * i);
                    int64_t g = k + c.dim1 * (j + c.dim2 * i);
                    EXPECT_EQ(m.m_elem_origin[e], g + 1);
                    EXPECT_EQ(m.m_octree[e], locate_leaf(m.m_tree, 1, static_cast<float>(k), static_cast<float>(j),
                                                         static_cast<float>(i)));
                }
    }
}

TEST_F(Distribute, PlanarGridUsesLowDigitsOnly) {
    mesh_model m;
    m.min[0] = m.min[1] = m.min[2] = 0.0f;
    m.max[0] = m.max[1] = 8.0f;
    m.max[2] = 0.0f;
    const mesh_form form = grid_mesh(m, 9, 9, 1, true);
    prepare_partition(m, 2);
    ASSERT_EQ(distribution_structure(m, Fparam.n_layer, form), 0);
    int64_t total = 0;
    for (int s = 0; s < 64; ++s) {
        bool low = (s / 8) < 4 && (s % 8) < 4;
        EXPECT_EQ(m.m_elems_per_subvolume[s] > 0, low) << "sub-volume " << s;
        total += m.m_elems_per_subvolume[s];
    }
    EXPECT_EQ(total, 64);
    // Cell (k, j) has first corner k + 9 j.
    EXPECT_EQ(m.m_elem_origin[8 * 3 + 5], 9 * 3 + 5 + 1);
}

TEST_F(Distribute, SinglePointLayer) {
    mesh_model m;
    set_box(m, 0.0f, 2.0f);
    const mesh_form form = grid_mesh(m, 3, 3, 1, false);
    ASSERT_EQ(m.m_nelements, 0);
    prepare_partition(m, 1);
    EXPECT_EQ(distribution_structure(m, Fparam.n_layer, form), 0);
    EXPECT_TRUE(m.m_subvolume_elemlist.empty());

    m.m_nelements = 4;  // the grid has no cells for them
    m.m_octree.assign(4, 0);
    m.m_elem_origin.assign(4, 0);
    EXPECT_EQ(distribution_structure(m, Fparam.n_layer, form), 255);
    EXPECT_NE(err_text().find("has 0 cells, not 4 elements"), std::string::npos);
}

TEST_F(Distribute, GridLargerThanNodesIsError) {
    mesh_model m;
    set_box(m, 0.0f, 2.0f);
    const mesh_form form = grid_mesh(m, 3, 3, 3, false);
    m.m_nnodes = 20;
    m.m_coords.resize(60);
    prepare_partition(m, 1);
    EXPECT_EQ(distribution_structure(m, Fparam.n_layer, form), 255);
    EXPECT_EQ(err_text(), " grid of 3 x 3 x 3 points does not fit the 20 nodes.\n");
}

TEST_F(Distribute, NodeOutOfRangeIsError) {
    struct bad_case {
        bool mixed;
        model_array<int32_t> conn;
        const char* message;
    };
    const bad_case k_cases[] = {
        {false, {1, 2, 3, 4, 0, 1, 2, 3}, " element 2 refers to node 0, outside 1 to 5.\n"},
        {false, {1, 2, 3, 4, 1, 2, 6, 3}, " element 2 refers to node 6, outside 1 to 5.\n"},
        {false, {1, 2, 3, -7, 1, 2, 6, 3}, " element 1 refers to node -7, outside 1 to 5.\n"},
        {true, {5, 4, 3, 2, 2, 3, 4, 9}, " element 2 refers to node 9, outside 1 to 5.\n"},
        {true, {5, 4, 3, 2, 2, 3, 4}, " connectivity ends inside element 2.\n"},
    };
    for (const bad_case& c : k_cases) {
        SCOPED_TRACE(c.message);
        mesh_model m;
        set_box(m, 0.0f, 1.0f);
        tetra_mesh(m, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1}, c.conn);
        m.m_nelements = 2;
        m.m_elemtypes = {4, 4};
        prepare_partition(m, 1);
        EXPECT_EQ(distribution_unstructure(m, Fparam.n_layer, c.mixed), 255);
        EXPECT_EQ(err_text(), c.message);
        close_logs();
        std::remove(file("err.0000").c_str());
    }
}

TEST_F(Distribute, TreeNotMatchingLayersIsError) {
    mesh_model m;
    set_box(m, 0.0f, 1.0f);
    tetra_mesh(m, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 2, 3, 4});
    prepare_partition(m, 1);
    Fparam.n_layer = 2;
    EXPECT_EQ(distribution_unstructure(m, Fparam.n_layer, false), 255);
    EXPECT_EQ(err_text(), " octree of 9 nodes and 8 sub-volumes does not match n_layer 2.\n");
}

}  // namespace
