#include "filter/partition/filter_partition.h"

#include "filter/core/filter_model.h"
#include "filter/core/filter_param.h"
#include "tests/support/test_support.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <string>
#include <vector>

namespace {

class Partition : public test_dir {};

// A grid of d1 x d2 x d3 points at their indices, the model's box its index
// box; returns the grid's form.
mesh_form index_grid(mesh_model& m, int64_t d1, int64_t d2, int64_t d3) {
    mesh_form form;
    form.grid = true;
    form.dims[0] = d1;
    form.dims[1] = d2;
    form.dims[2] = d3;
    m.m_nnodes = d1 * d2 * d3;
    m.m_nelements = (d1 - 1) * (d2 - 1) * (d3 - 1);
    m.m_elemcoms = 8;
    m.m_element_type = 7;
    for (int64_t k = 0; k < d3; ++k)
        for (int64_t j = 0; j < d2; ++j)
            for (int64_t i = 0; i < d1; ++i) {
                m.m_coords.push_back(static_cast<float>(i));
                m.m_coords.push_back(static_cast<float>(j));
                m.m_coords.push_back(static_cast<float>(k));
            }
    m.m_elem_origin.assign(static_cast<size_t>(m.m_nelements), 0);
    const int64_t dims[3] = {d1, d2, d3};
    for (int a = 0; a < 3; ++a) {
        m.min[a] = 0.0f;
        m.max[a] = static_cast<float>(dims[a] - 1);
    }
    return form;
}

// Moves every node far into negative space, mirrored: real coordinates
// that have nothing to do with the grid's indices.
void move_to_negative(mesh_model& m) {
    for (float& c : m.m_coords)
        c = -100.0f - c;
}

// A grid cut on its indices is cut as its points at their indices would be,
// whatever its coordinates, and its leaves take the box of their own nodes.
TEST_F(Partition, GridsCutOnIndicesKeepTheirOwnCoordinates) {
    mesh_model by_coords;
    const mesh_form form = index_grid(by_coords, 5, 4, 3);
    by_coords.m_nvolumes = 8;
    ASSERT_EQ(partition_mesh(by_coords, 1, view_of_coords(by_coords, form)), 0) << err_text();

    mesh_model m;
    index_grid(m, 5, 4, 3);
    m.m_nvolumes = 8;
    locate_view view = view_of_coords(m, form);
    view.on_indices = true;
    move_to_negative(m);
    ASSERT_EQ(partition_mesh(m, 1, view), 0) << err_text();
    EXPECT_EQ(m.m_elem_origin[0], 1);
    EXPECT_EQ(m.m_elems_per_subvolume, by_coords.m_elems_per_subvolume);
    EXPECT_EQ(m.m_subvolume_elems, by_coords.m_subvolume_elems);
    EXPECT_EQ(m.m_nodes_per_subvolume, by_coords.m_nodes_per_subvolume);
    EXPECT_EQ(m.m_subvolume_nodes, by_coords.m_subvolume_nodes);

    // The leaves now take the box of their own nodes, all negative.
    ASSERT_EQ(set_extents_from_nodes(m), 0) << err_text();
    int64_t offset = 0;
    for (int64_t s = 0; s < 8; ++s) {
        SCOPED_TRACE(s);
        const octree_node& leaf = m.m_tree[static_cast<size_t>(subvolume_leaf(m, s))];
        const int64_t count = m.m_nodes_per_subvolume[static_cast<size_t>(s)];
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
                const float v = m.m_coords[static_cast<size_t>(3 * m.m_subvolume_nodes[offset + k] + a)];
                lo = k == 0 ? v : std::min(lo, v);
                hi = k == 0 ? v : std::max(hi, v);
            }
            EXPECT_EQ(leaf.min[a], lo);
            EXPECT_EQ(leaf.max[a], hi);
            EXPECT_LT(leaf.max[a], -99.0f);
        }
        offset += count;
    }
}

// A leaf's box is that of its nodes with the values that are not finite
// left out, as the mesh's own box is taken: an axis with none finite has no
// extent. A node list that names no node is refused.
TEST_F(Partition, LeafBoxesLeaveOutValuesThatAreNotFinite) {
    mesh_model m;
    const mesh_form form = index_grid(m, 5, 4, 3);
    m.m_nvolumes = 8;
    ASSERT_EQ(partition_mesh(m, 1, view_of_coords(m, form)), 0) << err_text();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Sub-volume 0: one node's x is NaN, another's y infinite, and a -0.0
    // beside a 0.0; the first sub-volume with nodes beyond it loses every z.
    const int32_t* nodes = m.m_subvolume_nodes.data();
    m.m_coords[static_cast<size_t>(3 * nodes[1])] = nan;
    m.m_coords[static_cast<size_t>(3 * nodes[2] + 1)] = -inf;
    m.m_coords[static_cast<size_t>(3 * nodes[0] + 2)] = -0.0f;
    int64_t offset = m.m_nodes_per_subvolume[0];
    int64_t later = 1;
    while (m.m_nodes_per_subvolume[static_cast<size_t>(later)] == 0)
        offset += m.m_nodes_per_subvolume[static_cast<size_t>(later++)];
    for (int64_t k = 0; k < m.m_nodes_per_subvolume[static_cast<size_t>(later)]; ++k)
        m.m_coords[static_cast<size_t>(3 * nodes[offset + k] + 2)] = k % 2 ? inf : nan;
    ASSERT_EQ(set_extents_from_nodes(m), 0) << err_text();
    offset = 0;
    for (int64_t s = 0; s < 8; ++s) {
        SCOPED_TRACE(s);
        const int64_t count = m.m_nodes_per_subvolume[static_cast<size_t>(s)];
        if (count == 0)
            continue;
        std::vector<float> copy;
        for (int64_t k = 0; k < count; ++k)
            for (int a = 0; a < 3; ++a)
                copy.push_back(m.m_coords[static_cast<size_t>(3 * nodes[offset + k] + a)]);
        float lo[3], hi[3];
        find_bounding_box(copy.data(), count, lo, hi);
        const octree_node& leaf = m.m_tree[static_cast<size_t>(subvolume_leaf(m, s))];
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(std::memcmp(&leaf.min[a], &lo[a], sizeof(float)), 0) << a;
            EXPECT_EQ(std::memcmp(&leaf.max[a], &hi[a], sizeof(float)), 0) << a;
        }
        if (s == later) {
            EXPECT_EQ(leaf.min[2], 0.0f);
            EXPECT_EQ(leaf.max[2], 0.0f);
        }
        offset += count;
    }
    EXPECT_TRUE(std::signbit(m.m_tree[static_cast<size_t>(subvolume_leaf(m, 0))].min[2]));

    m.m_subvolume_nodes[static_cast<size_t>(offset - 1)] = static_cast<int32_t>(m.m_nnodes);
    EXPECT_EQ(set_extents_from_nodes(m), 1);
    EXPECT_NE(err_text().find(" lists a node outside the 60 nodes.\n"), std::string::npos) << err_text();
}

// Node lists longer than the 2 MB that makes them mappings of their own,
// outgrowing their first storage (the seams list nodes twice): every
// sub-volume lists exactly the nodes of its hexahedra, ascending, numbered
// 1 to n, on one thread and on several.
TEST_F(Partition, LargeNodeListsGrowIntact) {
    const int threads = omp_get_max_threads();
    const int64_t d1 = 90, d2 = 80, d3 = 80;
    for (int t : {1, 4}) {
        SCOPED_TRACE(testing::Message() << t << " threads");
        omp_set_num_threads(t);
        set_default_param();
        mesh_model m;
        mesh_form form = index_grid(m, d1, d2, d3);
        form.grid = false;
        for (int64_t k = 0; k + 1 < d3; ++k)
            for (int64_t j = 0; j + 1 < d2; ++j)
                for (int64_t i = 0; i + 1 < d1; ++i) {
                    const int32_t o = static_cast<int32_t>(1 + i + d1 * (j + d2 * k));
                    const int32_t r = static_cast<int32_t>(d1), p = static_cast<int32_t>(d1 * d2);
                    m.m_connections.insert(m.m_connections.end(),
                                           {o, o + 1, o + 1 + r, o + r, o + p, o + 1 + p, o + 1 + r + p, o + r + p});
                }
        m.m_connectsize = static_cast<int64_t>(m.m_connections.size());
        m.m_elem_origin.clear();
        m.m_nvolumes = 8;
        Fparam.n_layer = 1;
        ASSERT_EQ(partition_mesh(m, 1, view_of_coords(m, form)), 0) << err_text();
        ASSERT_GT(m.prov_len, m.m_nnodes);
        int64_t at = 0, elems_at = 0, wrong = 0;
        std::vector<int32_t> want;
        for (int64_t s = 0; s < 8; ++s) {
            want.clear();
            for (int64_t i = 0; i < m.m_elems_per_subvolume[static_cast<size_t>(s)]; ++i) {
                const int64_t e = m.m_subvolume_elems[static_cast<size_t>(elems_at + i)];
                for (int64_t c = 0; c < 8; ++c)
                    want.push_back(m.m_connections[static_cast<size_t>(8 * e + c)] - 1);
            }
            std::sort(want.begin(), want.end());
            want.erase(std::unique(want.begin(), want.end()), want.end());
            const int64_t n = m.m_nodes_per_subvolume[static_cast<size_t>(s)];
            ASSERT_EQ(n, static_cast<int64_t>(want.size()));
            for (int64_t k = 0; k < n; ++k) {
                wrong += m.m_subvolume_nodes[static_cast<size_t>(at + k)] != want[static_cast<size_t>(k)];
                wrong += m.m_subvolume_trans[static_cast<size_t>(at + k)] != k + 1;
            }
            at += n;
            elems_at += m.m_elems_per_subvolume[static_cast<size_t>(s)];
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(at, m.prov_len);
    }
    omp_set_num_threads(threads);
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
        mesh_form form = index_grid(m, 6, 5, 4);
        if (!grid) {
            form.grid = false;
            for (int64_t k = 0; k < 3; ++k)
                for (int64_t j = 0; j < 4; ++j)
                    for (int64_t i = 0; i < 5; ++i) {
                        const int32_t o = static_cast<int32_t>(1 + i + 6 * (j + 5 * k));
                        m.m_connections.insert(m.m_connections.end(),
                                               {o, o + 1, o + 7, o + 6, o + 30, o + 31, o + 37, o + 36});
                    }
            m.m_connectsize = static_cast<int64_t>(m.m_connections.size());
            m.m_elem_origin.clear();
        }
        m.m_nvolumes = 1 << (3 * n_layer);
        Fparam.n_layer = n_layer;
        ASSERT_EQ(partition_mesh(m, n_layer, view_of_coords(m, form)), 0) << err_text();
        // The writers read the mesh in the form it was cut as.
        EXPECT_EQ(m.m_form.grid, grid);
        EXPECT_EQ(m.m_form.dims[0], 6);
        EXPECT_TRUE(m.m_octree.empty());
        EXPECT_TRUE(m.m_subvolume_elemlist.empty());
        // Each sub-volume's elements: ascending, and exactly those whose
        // first node is among the sub-volume's nodes and in its box.
        ASSERT_EQ(static_cast<int64_t>(m.m_subvolume_elems.size()), m.m_nelements);
        model_array<int32_t> seen(static_cast<size_t>(m.m_nelements), 0);
        int64_t at = 0;
        for (int64_t s = 0; s < m.m_nvolumes; ++s) {
            const int64_t n = m.m_elems_per_subvolume[static_cast<size_t>(s)];
            const octree_node& leaf = m.m_tree[static_cast<size_t>(subvolume_leaf(m, s))];
            for (int64_t i = 0; i < n; ++i) {
                const int32_t e = m.m_subvolume_elems[static_cast<size_t>(at + i)];
                ASSERT_TRUE(e >= 0 && e < m.m_nelements);
                if (i > 0) {
                    EXPECT_LT(m.m_subvolume_elems[static_cast<size_t>(at + i - 1)], e);
                }
                ++seen[static_cast<size_t>(e)];
                const int64_t g = grid ? m.m_elem_origin[static_cast<size_t>(e)] - 1
                                       : m.m_connections[static_cast<size_t>(8 * e)] - 1;
                for (int a = 0; a < 3; ++a) {
                    EXPECT_GE(m.m_coords[static_cast<size_t>(3 * g + a)], leaf.min[a]);
                    EXPECT_LE(m.m_coords[static_cast<size_t>(3 * g + a)], leaf.max[a]);
                }
            }
            at += n;
        }
        EXPECT_EQ(seen, model_array<int32_t>(static_cast<size_t>(m.m_nelements), 1));
    }
}

// Hexahedra of grid blocks, one after another, the points of a block from
// node_base on: d1 x d2 x d3 points at (x0 + i, j, k), first index fastest.
void add_block(mesh_model& m, std::vector<index_block>& blocks, int64_t d1, int64_t d2, int64_t d3, float x0) {
    index_block b;
    b.node_base = m.m_nnodes;
    b.cell_base = m.m_nelements;
    b.dims[0] = d1;
    b.dims[1] = d2;
    b.dims[2] = d3;
    blocks.push_back(b);
    for (int64_t k = 0; k < d3; ++k)
        for (int64_t j = 0; j < d2; ++j)
            for (int64_t i = 0; i < d1; ++i)
                m.m_coords.insert(m.m_coords.end(),
                                  {x0 + static_cast<float>(i), static_cast<float>(j), static_cast<float>(k)});
    const int64_t plane = d1 * d2;
    for (int64_t k = 0; k + 1 < d3; ++k)
        for (int64_t j = 0; j + 1 < d2; ++j)
            for (int64_t i = 0; i + 1 < d1; ++i) {
                const int32_t o = static_cast<int32_t>(b.node_base + 1 + i + d1 * (j + d2 * k));
                const int32_t d = static_cast<int32_t>(d1), p = static_cast<int32_t>(plane);
                m.m_connections.insert(m.m_connections.end(),
                                       {o, o + 1, o + d + 1, o + d, o + p, o + p + 1, o + p + d + 1, o + p + d});
            }
    m.m_nnodes += d1 * d2 * d3;
    m.m_nelements += (d1 - 1) * (d2 - 1) * (d3 - 1);
    m.m_connectsize = static_cast<int64_t>(m.m_connections.size());
}

// Blocks cut each on its own indices: every block's cells spread over the
// sub-volumes as in the octree over that block's index box, though the
// blocks stand apart and the octree cuts a unit cube.
TEST_F(Partition, IndexBlocksAreCutEachInItsOwnIndexBox) {
    mesh_model m;
    m.m_elemcoms = 8;
    m.m_element_type = 7;
    std::vector<index_block> blocks;
    add_block(m, blocks, 5, 3, 3, 0.0f);
    add_block(m, blocks, 3, 2, 1, 50.0f);  // no cells
    add_block(m, blocks, 3, 5, 4, 100.0f);
    locate_view view;
    for (int a = 0; a < 3; ++a)
        view.max[a] = 1.0f;
    view.on_indices = true;
    view.blocks = blocks;
    m.m_nvolumes = 8;
    ASSERT_EQ(partition_mesh(m, 1, view), 0) << err_text();
    EXPECT_EQ(m.m_tree[0].max[0], 1.0f);

    // Each cell's expected sub-volume: its first corner's octant in its
    // block's index box.
    model_array<int32_t> expected_count(8, 0);
    for (const index_block& b : blocks) {
        const int64_t c1 = b.dims[0] - 1, c2 = b.dims[1] - 1, c3 = b.dims[2] - 1;
        for (int64_t k = 0; k < c3; ++k)
            for (int64_t j = 0; j < c2; ++j)
                for (int64_t i = 0; i < c1; ++i) {
                    const int hx = 2 * i > c1 ? 1 : 0, hy = 2 * j > c2 ? 1 : 0, hz = 2 * k > c3 ? 1 : 0;
                    static constexpr int k_slot[8] = {0, 1, 3, 2, 7, 6, 4, 5};
                    ++expected_count[static_cast<size_t>(k_slot[hx | hy << 1 | hz << 2])];
                }
    }
    EXPECT_EQ(m.m_elems_per_subvolume, expected_count);
}

TEST_F(Partition, IndexBlocksThatMissElementsAreRefused) {
    mesh_model m;
    m.m_elemcoms = 8;
    m.m_element_type = 7;
    std::vector<index_block> blocks;
    add_block(m, blocks, 3, 3, 3, 0.0f);
    add_block(m, blocks, 3, 3, 3, 10.0f);
    locate_view view;
    view.on_indices = true;
    view.blocks = {blocks[0]};
    m.m_nvolumes = 1;
    EXPECT_EQ(partition_mesh(m, 0, view), 1);
    EXPECT_EQ(err_text(), " the blocks hold 8 cells, the mesh 16 elements.\n distribution_unstructure error.\n");
    EXPECT_TRUE(m.m_nodes_per_subvolume.empty());
}

}  // namespace
