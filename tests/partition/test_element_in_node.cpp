/*
 * Checks the inverse of the connectivity: for each node, the elements that have it as a corner.
 * set_element_in_node reads the corners from the element types, from one common element size or
 * from grid origins, and fills a count and a start per node and one joined list. A small mesh is
 * compared with lists written out by hand, spoiled meshes with their exact error text, and large
 * random or regular meshes with a plain reference built here. The large ones run with several
 * thread counts, which must not change the result.
 */
#include "filter/partition/filter_element_in_node.h"

#include "filter/core/filter_parallel.h"
#include "filter/core/filter_param.h"
#include "tests/support/test_support.h"

#include <algorithm>
#include <random>
#include <string>

#include <omp.h>

namespace {

class ElementInNode : public test_dir {};

model_array<int32_t> slice(const model_array<int32_t>& v, int64_t begin, int64_t n) {
    return model_array<int32_t>(v.begin() + begin, v.begin() + begin + n);
}

// The caller sizes these two arrays, one entry per node, so m_nnodes must be set first. The joined
// list m_elem_in_node is left to set_element_in_node.
void allocate_lists(mesh_model& m) {
    m.m_elem_in_node_count.assign(m.m_nnodes, 0);
    m.m_elem_in_node_start.assign(m.m_nnodes, 0);
}

TEST_F(ElementInNode, ListsOfTriangles) {
    mesh_model m;
    m.m_nnodes = 7;
    m.m_nelements = 8;
    // Triangles; node 5 (0-based) is a corner of elements 2 and 7 only, and
    // element 4 names node 0 twice.
    m.m_elemtypes.assign(8, 2);
    m.m_connections = {1, 2, 3, 2, 3, 4, 6, 1, 2, 3, 4, 5, 1, 1, 2, 4, 5, 7, 7, 1, 2, 3, 6, 7};
    allocate_lists(m);
    ASSERT_EQ(set_element_in_node(m), 0);
    // Each corner counts, also a repeated one: node 1 is in elements 1, 3, 5 and 7 but twice in 5,
    // which makes 5 entries. The starts are the running sum of the counts, and the last, 21 + 3,
    // reaches the 24 corners.
    EXPECT_EQ(m.m_elem_in_node_count, (model_array<int32_t>{5, 5, 4, 3, 2, 2, 3}));
    EXPECT_EQ(m.m_elem_in_node_start, (model_array<int32_t>{0, 5, 10, 14, 17, 19, 21}));
    // Positions count nodes from 0, but the stored element numbers count from 1, so elements 2 and
    // 7 appear as 3 and 8.
    EXPECT_EQ(slice(m.m_elem_in_node, 19, 2), (model_array<int32_t>{3, 8}));
    EXPECT_EQ(slice(m.m_elem_in_node, 0, 5), (model_array<int32_t>{1, 3, 5, 5, 7}));
    EXPECT_EQ(m.m_elem_in_node.size(), 24u);

    // Position 4 is the second corner of element 2, and 8 is one more than the number of nodes.
    m.m_connections[4] = 8;
    EXPECT_EQ(set_element_in_node(m), 255);
    EXPECT_EQ(err_text(), " element 2 refers to node 8, outside 1 to 7.\n");
}

TEST_F(ElementInNode, FaultsNameTheFirstBadElement) {
    struct fault_case {
        const char* what;
        // Changes one aspect of an intact mesh of three triangles over four nodes; a lambda
        // without captures converts to this pointer.
        void (*spoil)(mesh_model&);
        std::string error;
    };
    const fault_case cases[] = {
        {"unknown type", [](mesh_model& m) { m.m_elemtypes[2] = 15; }, " element 3 has the unknown type 15.\n"},
        {"short connectivity", [](mesh_model& m) { m.m_connections.resize(7); },
         " connectivity ends inside element 3.\n"},
        {"short lists", [](mesh_model& m) { m.m_elem_in_node_start.resize(3); },
         " m_elem_in_node_count and m_elem_in_node_start need 4 entries.\n"},
        {"untyped, no element size",
         [](mesh_model& m) {
             m.m_elemtypes.clear();
             // Without types the corner count comes from m_elemcoms, so a negative size has to be
             // caught at the first element.
             m.m_elemcoms = -1;
         },
         " connectivity ends inside element 1.\n"},
        {"cell outside the grid", [](mesh_model& m) {
             m.m_form.grid = m.m_form.planar = true;
             m.m_form.dims[0] = m.m_form.dims[1] = 2;
             m.m_nelements = 1;
             // A grid of 2 x 2 points has one cell, with origin 1. Origin 2 gives the corners 2,
             // 3, 5 and 4, and 5 is beyond the four nodes.
             m.m_elem_origin = {2};
         }, " element 1 refers to node 5, outside 1 to 4.\n"},
        {"grid without origins",
         [](mesh_model& m) {
             m.m_form.grid = m.m_form.planar = true;
             m.m_form.dims[0] = 2;
         },
         " m_elem_origin holds fewer entries than the 3 cells.\n"},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.what);
        set_default_param();
        // Three triangles.
        mesh_model m;
        m.m_nnodes = 4;
        m.m_nelements = 3;
        m.m_elemtypes.assign(3, 2);
        m.m_connections = {1, 2, 3, 2, 3, 4, 3, 4, 1};
        // Must come before spoil, because one case shortens an array that is allocated here.
        allocate_lists(m);
        c.spoil(m);
        EXPECT_EQ(set_element_in_node(m), 255);
        EXPECT_EQ(err_text(), c.error);
        run_command("rm -f '" + file("err.0000") + "'");
    }
}

enum class shape { typed, mixed, untyped, grid_2d, grid_3d, ordered };

// Corners of element e as 1-based node numbers, plainly.
model_array<int64_t> corners_of_element(const mesh_model& m, int64_t e, int64_t& off) {
    // For listed elements off is the position of the first corner and moves on by the corner
    // count, so the caller starts at 0 and visits the elements in order. Grid cells ignore it and
    // are computed from their origin: with d1 = 300, origin 1 gives 1, 2, 302 and 301.
    model_array<int64_t> c;
    if (m.m_form.grid) {
        // A plane of 0 also marks a planar grid, whose cells have four corners instead of eight.
        const int64_t d1 = m.m_form.dims[0], plane = m.m_form.planar ? 0 : d1 * m.m_form.dims[1];
        const int64_t o = m.m_elem_origin[e];
        c = {o, o + 1, o + d1 + 1, o + d1};
        if (plane)
            c.insert(c.end(), {o + plane, o + plane + 1, o + plane + d1 + 1, o + plane + d1});
        return c;
    }
    const int64_t count = m.m_elemtypes.empty() ? m.m_elemcoms : nodes_per_element[m.m_elemtypes[e]];
    for (int64_t j = 0; j < count; ++j)
        c.push_back(m.m_connections[off + j]);
    off += count;
    return c;
}

void large_mesh(mesh_model& m, std::mt19937& rng, shape kind, bool local) {
    if (kind == shape::grid_2d || kind == shape::grid_3d) {
        const int64_t d1 = 300, d2 = kind == shape::grid_2d ? 250 : 20, d3 = kind == shape::grid_2d ? 1 : 15;
        m.m_form.grid = true;
        m.m_form.planar = kind == shape::grid_2d;
        m.m_form.dims[0] = d1;
        m.m_form.dims[1] = d2;
        m.m_form.dims[2] = d3;
        m.m_nnodes = d1 * d2 * d3;
        // A planar grid has one layer of cells although d3 - 1 is 0.
        const int64_t ci = kind == shape::grid_2d ? 1 : d3 - 1;
        for (int64_t i = 0; i < ci; ++i)
            for (int64_t j = 0; j + 1 < d2; ++j)
                for (int64_t k = 0; k + 1 < d1; ++k)
                    m.m_elem_origin.push_back(static_cast<int32_t>(k + d1 * (j + d2 * i) + 1));
        m.m_nelements = static_cast<int64_t>(m.m_elem_origin.size());
        // The grid's cells, whatever types they were given.
        m.m_elemtypes.assign(m.m_nelements, 7);
        return;
    }
    if (kind == shape::ordered) {
        // Triangles numbered along the nodes, as meshes are, some naming a
        // node twice, and one chunk of them anywhere: each thread's range of
        // nodes is reached by a few chunks, some only in part.
        m.m_nnodes = 200000;
        // The extra 123 elements leave the last chunk only partly filled.
        m.m_nelements = 6 * k_chunk + 123;
        m.m_elemtypes.assign(m.m_nelements, 2);
        std::uniform_int_distribution<int32_t> any(1, static_cast<int32_t>(m.m_nnodes));
        for (int64_t e = 0; e < m.m_nelements; ++e) {
            // Multiplying before dividing spreads the elements evenly over the nodes. The base is
            // at most m_nnodes - 4, so base + 4 is still a valid node number.
            const int32_t base = static_cast<int32_t>(e * (m.m_nnodes - 4) / m.m_nelements + 1);
            if (e / k_chunk == 2)
                m.m_connections.insert(m.m_connections.end(), {any(rng), any(rng), any(rng)});
            else
                m.m_connections.insert(m.m_connections.end(),
                                       {base, base + 1 + static_cast<int32_t>(rng() % 3), e % 1000 ? base + 4 : base});
        }
        m.m_connectsize = static_cast<int64_t>(m.m_connections.size());
        return;
    }
    m.m_form.mixed = kind == shape::mixed;
    m.m_nnodes = std::uniform_int_distribution<int64_t>(70000, 200000)(rng);
    // Type 7 has eight corners too, so the mesh stays readable when its types are cleared for the
    // untyped case.
    m.m_elemcoms = 8;
    random_elements(m, rng, 140000, kind == shape::mixed ? k_mixed_types : 7, local);  // more than two fixed chunks
    // Untyped: the one element size of the mesh.
    if (kind == shape::untyped)
        m.m_elemtypes.clear();
}

// Meshes of every shape with enough nodes for the lists to be built in parts
// or at once, against a plain counting sort.
TEST_F(ElementInNode, ListsMatchReferenceOnLargeMeshes) {
    struct mesh_case {
        shape kind;
        bool local;
    };
    const mesh_case cases[] = {{shape::typed, true},  {shape::mixed, true},    {shape::untyped, false},
                               {shape::mixed, false}, {shape::grid_2d, false}, {shape::grid_3d, false},
                               {shape::ordered, true}};
    // One generator serves all cases in turn, so adding or moving a case changes the random meshes
    // after it.
    std::mt19937 rng(7);
    for (const mesh_case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        set_default_param();
        mesh_model m;
        large_mesh(m, rng, c.kind, c.local);
        const int64_t nnodes = m.m_nnodes;
        model_array<int32_t> want_count(nnodes, 0);
        model_array<model_array<int32_t>> lists(nnodes);
        int64_t off = 0;
        for (int64_t e = 0; e < m.m_nelements; ++e) {
            for (int64_t q : corners_of_element(m, e, off)) {
                ++want_count[q - 1];
                // Elements are visited in ascending order, so each list comes out sorted, with a
                // repeated corner as two equal neighbours.
                lists[q - 1].push_back(static_cast<int32_t>(e + 1));
            }
        }
        model_array<int32_t> want_start(nnodes, 0);
        model_array<int32_t> want_list;
        for (int64_t g = 0; g < nnodes; ++g) {
            // Taken before the node's own elements are appended. A node without elements gets the
            // same start as the next node.
            want_start[g] = static_cast<int32_t>(want_list.size());
            want_list.insert(want_list.end(), lists[g].begin(), lists[g].end());
        }
        // The lists are built by node ranges, one per thread, or (when the
        // ranges would each walk most elements) at once with sorted lists:
        // the same lists either way and for every thread count.
        const int saved = omp_get_max_threads();
        for (int threads : {1, 2, 3, 4, 7}) {
            SCOPED_TRACE(threads);
            omp_set_num_threads(threads);
            m.m_elem_in_node_count.assign(nnodes, 3);  // not cleared: counted afresh
            m.m_elem_in_node_start.assign(nnodes, 0);
            // Emptied so that the list compared below is the one this run built, not that of the
            // previous thread count.
            m.m_elem_in_node.clear();
            const int rc = set_element_in_node(m);
            // Restored before the assertion, which leaves the test on failure and would otherwise
            // pass the changed thread count on to later tests.
            omp_set_num_threads(saved);
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(m.m_elem_in_node_count, want_count);
            EXPECT_EQ(m.m_elem_in_node_start, want_start);
            EXPECT_EQ(m.m_elem_in_node, want_list);
        }
    }
}

}  // namespace
