/*
 * Checks partition_mesh, which spreads the nodes and elements of a mesh over the leaves of an
 * octree, and set_extents_from_nodes, which then shrinks the leaves to their own nodes. The
 * distribution works on the coordinates as given; after it a hook may replace them, and the node
 * lists are collected last. The results are packed runs, one per sub-volume in order, with lengths
 * in m_nodes_per_subvolume and m_elems_per_subvolume, so the tests walk them with a running
 * offset. The tests set m_nvolumes to 8^n_layer and fill Fparam before the call.
 */
#include "filter/partition/filter_partition.h"

#include "filter/core/filter_model.h"
#include "filter/core/filter_param.h"
#include "tests/support/test_support.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

class Partition : public test_dir {};

// A grid of d1 x d2 x d3 points at their indices, as the field reader leaves
// an irregular grid before the distribution.
void index_grid(mesh_model& m, int64_t d1, int64_t d2, int64_t d3) {
    Fparam.struct_grid = 1;
    Fparam.ndim = 3;
    Fparam.dim1 = d1;
    Fparam.dim2 = d2;
    Fparam.dim3 = d3;
    m.m_nnodes = d1 * d2 * d3;
    m.m_nelements = (d1 - 1) * (d2 - 1) * (d3 - 1);
    m.m_elemcoms = 8;
    m.m_element_type = 7;
    for (int64_t k = 0; k < d3; ++k)
        for (int64_t j = 0; j < d2; ++j)
            for (int64_t i = 0; i < d1; ++i) {
                // x runs fastest, so the point (i, j, k) is node i + d1 * (j + d2 * k), counted
                // from 0.
                m.m_coords.push_back(static_cast<float>(i));
                m.m_coords.push_back(static_cast<float>(j));
                m.m_coords.push_back(static_cast<float>(k));
            }
    // Only the size counts here: the zeros are no valid origins, and partitioning writes the
    // 1-based ones.
    m.m_elem_origin.assign(static_cast<size_t>(m.m_nelements), 0);
    const int64_t dims[3] = {d1, d2, d3};
    for (int a = 0; a < 3; ++a) {
        m.min[a] = 0.0f;
        m.max[a] = static_cast<float>(dims[a] - 1);
    }
}

// Moves every node far into negative space: what the hook's real
// coordinates may do.
int move_to_negative(mesh_model& m) {
    // In the 5 x 4 x 3 grid x runs from 0 to 4 and becomes -100 to -104, so every moved coordinate
    // is -100 or less.
    for (float& c : m.m_coords)
        c = -100.0f - c;
    return 0;
}

TEST_F(Partition, GridsAreCutOnTheirCellsAndTheHookRunsBeforeTheCollection) {
    mesh_model m;
    index_grid(m, 5, 4, 3);
    m.m_nvolumes = 8;
    Fparam.n_layer = 1;
    ASSERT_EQ(partition_mesh(m, 1, move_to_negative), 0) << err_text();
    // The origin of the first cell is node 1, which replaces the zero left by index_grid.
    EXPECT_EQ(m.m_elem_origin[0], 1);
    int64_t cells = 0;
    for (int32_t c : m.m_elems_per_subvolume)
        cells += c;
    EXPECT_EQ(cells, m.m_nelements);

    // The leaves now take the box of their own nodes, all negative.
    ASSERT_EQ(set_extents_from_nodes(m), 0) << err_text();
    int64_t offset = 0;
    for (int64_t s = 0; s < 8; ++s) {
        SCOPED_TRACE(s);
        const octree_node& leaf = m.m_tree[static_cast<size_t>(subvolume_leaf(m, s))];
        const int64_t count = m.m_nodes_per_subvolume[static_cast<size_t>(s)];
        // An empty leaf ends with min far above max, so its box means nothing and its node count
        // has to be looked at first.
        if (count == 0) {
            for (int a = 0; a < 3; ++a) {
                EXPECT_EQ(leaf.min[a], 3.4028235e38f);
                EXPECT_EQ(leaf.max[a], 1.1754944e-38f);
            }
            continue;
        }
        for (int a = 0; a < 3; ++a) {
            float lo = 0.0f, hi = 0.0f;
            for (int64_t k = 0; k < count; ++k) {
                // m_subvolume_nodes holds 0-based node numbers, with three coordinates for each
                // node.
                const float v = m.m_coords[static_cast<size_t>(3 * m.m_subvolume_nodes[offset + k] + a)];
                // Starts from the first node and not from 0: with all coordinates negative, a
                // maximum begun at 0 would stay there.
                lo = k == 0 ? v : std::min(lo, v);
                hi = k == 0 ? v : std::max(hi, v);
            }
            EXPECT_EQ(leaf.min[a], lo);
            EXPECT_EQ(leaf.max[a], hi);
            // Shows that the box follows the moved nodes: the bounds from before the hook were 0
            // or more.
            EXPECT_LT(leaf.max[a], -99.0f);
        }
        offset += count;
    }
}

// The element lists go out as the distribution made them, for one
// sub-volume (collected with the node flags) and for several, of a grid and
// of hexahedra listed plainly over the same points; the leaves are gone.
TEST_F(Partition, ElementListsAreTheDistributionsOwn) {
    for (bool grid : {true, false})
    for (int64_t n_layer : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << (grid ? "grid" : "hexahedra") << " n_layer " << n_layer);
        set_default_param();
        mesh_model m;
        index_grid(m, 6, 5, 4);
        if (!grid) {
            // Turns the same points into a plain mesh, with the 5 * 4 * 3 = 60 cells written out
            // as hexahedra.
            Fparam.struct_grid = 0;
            for (int64_t k = 0; k < 3; ++k)
                for (int64_t j = 0; j < 4; ++j)
                    for (int64_t i = 0; i < 5; ++i) {
                        const int32_t o = static_cast<int32_t>(1 + i + 6 * (j + 5 * k));
                        // A row has 6 nodes and a plane 30, so the first cell is 1, 2, 8, 7 and,
                        // one plane up, 31, 32, 38, 37.
                        m.m_connections.insert(m.m_connections.end(),
                                               {o, o + 1, o + 7, o + 6, o + 30, o + 31, o + 37, o + 36});
                    }
            m.m_connectsize = static_cast<int64_t>(m.m_connections.size());
            m.m_elem_origin.clear();
        }
        // Eight sub-volumes per level: 1, 8 and 64.
        m.m_nvolumes = 1 << (3 * n_layer);
        Fparam.n_layer = n_layer;
        ASSERT_EQ(partition_mesh(m, n_layer, nullptr), 0) << err_text();
        EXPECT_TRUE(m.m_octree.empty());
        EXPECT_TRUE(m.m_subvolume_elemlist.empty());
        // Each sub-volume's elements: ascending, and exactly those whose
        // first node is among the sub-volume's nodes and in its box.
        ASSERT_EQ(static_cast<int64_t>(m.m_subvolume_elems.size()), m.m_nelements);
        // Counts how often each element is listed. All ones at the end means none is lost and none
        // is in two sub-volumes.
        model_array<int32_t> seen(static_cast<size_t>(m.m_nelements), 0);
        int64_t at = 0;
        for (int64_t s = 0; s < m.m_nvolumes; ++s) {
            const int64_t n = m.m_elems_per_subvolume[static_cast<size_t>(s)];
            const octree_node& leaf = m.m_tree[static_cast<size_t>(subvolume_leaf(m, s))];
            for (int64_t i = 0; i < n; ++i) {
                const int32_t e = m.m_subvolume_elems[static_cast<size_t>(at + i)];
                // Must stop the test here, since e is used as an index below. These element
                // numbers start at 0.
                ASSERT_TRUE(e >= 0 && e < m.m_nelements);
                if (i > 0) {
                    EXPECT_LT(m.m_subvolume_elems[static_cast<size_t>(at + i - 1)], e);
                }
                ++seen[static_cast<size_t>(e)];
                // The first node of a cell is its origin, that of a hexahedron its first of eight
                // corners; both are 1-based, hence the - 1.
                const int64_t g = grid ? m.m_elem_origin[static_cast<size_t>(e)] - 1
                                       : m.m_connections[static_cast<size_t>(8 * e)] - 1;
                for (int a = 0; a < 3; ++a) {
                    // Inclusive on both sides, because grid points can lie exactly on a cut or on
                    // the outer box.
                    EXPECT_GE(m.m_coords[static_cast<size_t>(3 * g + a)], leaf.min[a]);
                    EXPECT_LE(m.m_coords[static_cast<size_t>(3 * g + a)], leaf.max[a]);
                }
            }
            at += n;
        }
        EXPECT_EQ(seen, model_array<int32_t>(static_cast<size_t>(m.m_nelements), 1));
    }
}

TEST_F(Partition, AFailingHookStopsThePartition) {
    mesh_model m;
    index_grid(m, 3, 3, 3);
    m.m_nvolumes = 1;
    Fparam.n_layer = 0;
    // The hook's own return value comes back unchanged, and the empty node counts show that the
    // collection after it did not run.
    EXPECT_EQ(partition_mesh(m, 0, [](mesh_model&) { return 1; }), 1);
    EXPECT_TRUE(m.m_nodes_per_subvolume.empty());
}

}  // namespace
