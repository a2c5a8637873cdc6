/*
 * Checks how Exodus element blocks become VTK cells, from the name lookup up to the values of a
 * time step. The lookup test calls find_exodus_cell directly; the others write a fixture to disk,
 * read it back with read_exodus_file and pass the mesh to exodus_to_dataset. That conversion has
 * to come before exodus_step_to_dataset, which adds a step's arrays to the same dataset and still
 * needs the mesh for its names and block sizes. Calls return 0 on success and 255 on refusal, and
 * the refusal's text is compared as well.
 */
#include "filter/exodus/filter_exodus_cells.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_exodus.h"
#include "tests/support/test_support.h"

namespace {

using ExodusCells = test_dir;

// The spelling is matched without regard to case, and the node count settles what a bare name
// leaves open: "HEX" with 8 nodes is type 12, "hex" with 20 nodes is type 25. A number within the
// name has to agree with the count, so "HEX8" with 20 nodes is refused instead of being taken as a
// 20-node hexahedron.
TEST(ExodusCellNames, WritersSpellingsAndRefusals) {
    struct name_case {
        const char* name;
        int64_t nodes;
        int vtk_type;  // 0: refused
        // Compared only for refused names; accepted ones leave it empty.
        const char* why;
    };
    // The refusals are of three kinds: a known shape whose node count has no cell type (HEX27), a
    // name at odds with its count (HEX8 with 20), and a topology that is not known at all, the
    // empty name included.
    const name_case k_cases[] = {
        {"HEX", 8, 12, ""},
        {"hex8", 8, 12, ""},
        {"Hexahedron", 8, 12, ""},
        {"HEX20", 20, 25, ""},
        {"hex", 20, 25, ""},
        {"TETRA", 4, 10, ""},
        {"tetra4", 4, 10, ""},
        {"TET4", 4, 10, ""},
        {"TETRA10", 10, 24, ""},
        {"WEDGE", 6, 13, ""},
        {"wedge6", 6, 13, ""},
        {"WEDGE15", 15, 26, ""},
        {"PYRAMID", 5, 14, ""},
        {"PYRAMID5", 5, 14, ""},
        {"pyramid13", 13, 27, ""},
        {"TRI", 3, 5, ""},
        {"TRI3", 3, 5, ""},
        {"triangle", 3, 5, ""},
        {"TRI6", 6, 22, ""},
        {"SHELL3", 3, 5, ""},
        {"QUAD", 4, 9, ""},
        {"QUAD4", 4, 9, ""},
        {"QUAD8", 8, 23, ""},
        {"SHELL4", 4, 9, ""},
        {"SHELL", 4, 9, ""},
        {"SHELL8", 8, 23, ""},
        {"BAR2", 2, 3, ""},
        {"BEAM2", 2, 3, ""},
        {"TRUSS", 2, 3, ""},
        {"BEAM", 2, 3, ""},
        {"BAR", 3, 21, ""},
        {"EDGE2", 2, 3, ""},
        {"SPHERE", 1, 1, ""},
        {"circle", 1, 1, ""},
        {"HEX27", 27, 0, "\"HEX27\" elements of 27 nodes have no cell type in this converter"},
        {"TETRA14", 14, 0, "\"TETRA14\" elements of 14 nodes have no cell type in this converter"},
        {"QUAD9", 9, 0, "\"QUAD9\" elements of 9 nodes have no cell type in this converter"},
        {"HEX8", 20, 0, "the topology \"HEX8\" does not fit its 20 nodes per element"},
        {"BEX_QUAD", 18, 0, "the topology \"BEX_QUAD\" is not one this converter takes"},
        {"NFACED", 8, 0, "the topology \"NFACED\" is not one this converter takes"},
        {"", 8, 0, "the topology \"\" is not one this converter takes"},
    };
    for (const name_case& c : k_cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.nodes));
        exodus_cell cell;
        std::string why;
        if (c.vtk_type == 0) {
            // The reason comes back without file or block; exodus_to_dataset puts those in front,
            // as the last test of these shows.
            EXPECT_EQ(find_exodus_cell(c.name, c.nodes, cell, why), 255);
            EXPECT_EQ(why, c.why);
        } else {
            ASSERT_EQ(find_exodus_cell(c.name, c.nodes, cell, why), 0) << why;
            EXPECT_EQ(cell.vtk_type, c.vtk_type);
            EXPECT_EQ(cell.nnodes, c.nodes);
        }
    }
}

// One element of every type, each in its block with its own nodes: the
// corners at distinct points, every mid-edge node at the middle of the
// edge Exodus puts it on. In the dataset, each VTK mid-edge point must be
// the middle of the edge VTK puts it on, and the corners keep their order.
using edge_list = std::vector<std::pair<int, int>>;
struct type_case {
    const char* topology;
    int corners;
    int vtk_type;
    edge_list exodus_edges;  // of mid-edge nodes corners, corners + 1, ...
    // Entry k belongs to connectivity position corners + k, and both ends are corner numbers
    // within the element, counted from 0.
    edge_list vtk_edges;
};

// The two edge lists differ for WEDGE15 and HEX20 alone: Exodus puts the upright edges before
// those of the top face, VTK after them. The middle of edge 0-4 of a HEX20 is thus node 8 + 4 = 12
// in Exodus and 8 + 8 = 16 in VTK. A conversion that merely copied the nodes would pass for the
// other types and fail for these two.
const type_case k_types[] = {
    {"SPHERE", 1, 1, {}, {}},
    {"BAR2", 2, 3, {}, {}},
    {"TRI3", 3, 5, {}, {}},
    {"QUAD4", 4, 9, {}, {}},
    {"SHELL4", 4, 9, {}, {}},
    {"TETRA4", 4, 10, {}, {}},
    {"PYRAMID5", 5, 14, {}, {}},
    {"WEDGE6", 6, 13, {}, {}},
    {"HEX8", 8, 12, {}, {}},
    {"BAR3", 2, 21, {{0, 1}}, {{0, 1}}},
    {"TRI6", 3, 22, {{0, 1}, {1, 2}, {2, 0}}, {{0, 1}, {1, 2}, {2, 0}}},
    {"QUAD8", 4, 23, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}},
    {"TETRA10",
     4,
     24,
     {{0, 1}, {1, 2}, {2, 0}, {0, 3}, {1, 3}, {2, 3}},
     {{0, 1}, {1, 2}, {2, 0}, {0, 3}, {1, 3}, {2, 3}}},
    {"PYRAMID13",
     5,
     27,
     {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 4}, {1, 4}, {2, 4}, {3, 4}},
     {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 4}, {1, 4}, {2, 4}, {3, 4}}},
    {"WEDGE15",
     6,
     26,
     {{0, 1}, {1, 2}, {2, 0}, {0, 3}, {1, 4}, {2, 5}, {3, 4}, {4, 5}, {5, 3}},
     {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}, {0, 3}, {1, 4}, {2, 5}}},
    {"HEX20",
     8,
     25,
     {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 4}, {1, 5}, {2, 6}, {3, 7}, {4, 5}, {5, 6}, {6, 7}, {7, 4}},
     {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6}, {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}}},
};

// The mesh has one block of one element per row of k_types, in the same order, so cell c of the
// dataset can be checked against row c.
TEST_F(ExodusCells, EveryBlockTypeInVtkCornerOrder) {
    exodus_fixture f;
    f.nodal_value = exodus_nodal_value;
    f.element_value = exodus_element_value;
    std::vector<int64_t> first_node;
    for (const type_case& t : k_types) {
        const int nodes = t.corners + static_cast<int>(t.exodus_edges.size());
        // The number of nodes so far is the number, from 0, of this element's first node: 0 for
        // SPHERE, 1 for BAR2, 3 for TRI3.
        const int64_t first = static_cast<int64_t>(f.x.size());
        first_node.push_back(first);
        exodus_fixture_block b;
        b.id = static_cast<int64_t>(f.blocks.size() + 1);
        b.topology = t.topology;
        b.nodes_per_element = nodes;
        for (int c = 0; c < t.corners; ++c) {
            // Distinct corners, none the middle of two others.
            const double k = static_cast<double>(first + c);
            f.x.push_back(k);
            f.y.push_back(k * k);
            f.z.push_back(k * k * k);
        }
        // The corners have to be in the arrays already, as each mid-edge node is computed from two
        // of them.
        for (const auto& e : t.exodus_edges) {
            f.x.push_back((f.x[first + e.first] + f.x[first + e.second]) / 2);
            f.y.push_back((f.y[first + e.first] + f.y[first + e.second]) / 2);
            f.z.push_back((f.z[first + e.first] + f.z[first + e.second]) / 2);
        }
        // Exodus numbers nodes from 1, hence the + 1; the dataset is expected to number points
        // from 0.
        for (int n = 0; n < nodes; ++n)
            b.connect.push_back(first + n + 1);
        f.blocks.push_back(b);
    }
    write_exodus(file("types.e"), f);
    exodus_mesh m;
    ASSERT_EQ(read_exodus_file(file("types.e"), m), 0) << err_text();
    vtk_dataset ds;
    ASSERT_EQ(exodus_to_dataset(m, ds), 0) << err_text();
    // The loop below indexes cell_types and offsets by table row, so a wrong count has to end the
    // test here.
    ASSERT_EQ(ds.ncells, static_cast<int64_t>(std::size(k_types)));
    EXPECT_EQ(ds.npoints, static_cast<int64_t>(f.x.size()));
    ASSERT_EQ(ds.points.size(), 3 * f.x.size());
    for (size_t c = 0; c < std::size(k_types); ++c) {
        const type_case& t = k_types[c];
        SCOPED_TRACE(t.topology);
        EXPECT_EQ(ds.cell_types[c], t.vtk_type);
        // The cell's points run from offsets[c] up to offsets[c + 1]; for HEX20 that is 8 corners
        // and 12 mid-edge points.
        const int64_t* conn = ds.connectivity.data() + ds.offsets[c];
        ASSERT_EQ(ds.offsets[c + 1] - ds.offsets[c], t.corners + static_cast<int64_t>(t.vtk_edges.size()));
        for (int k = 0; k < t.corners; ++k)
            EXPECT_EQ(conn[k], first_node[c] + k);
        for (size_t k = 0; k < t.vtk_edges.size(); ++k) {
            const int64_t mid = conn[t.corners + k], a = conn[t.vtk_edges[k].first], b = conn[t.vtk_edges[k].second];
            // Equality needs no tolerance: the largest corner number is 99, and 99 cubed is
            // 970299, so even the halves need no more than 21 bits, within the 24 of a float.
            for (int axis = 0; axis < 3; ++axis)
                EXPECT_EQ(ds.points[3 * mid + axis], (ds.points[3 * a + axis] + ds.points[3 * b + axis]) / 2)
                    << "mid-edge point " << t.corners + k;
        }
    }
}

TEST_F(ExodusCells, StepDataKeepsVariablesABlockDoesNotStore) {
    write_exodus(file("m.e"), two_block_fixture());
    exodus_mesh m;
    ASSERT_EQ(read_exodus_file(file("m.e"), m), 0) << err_text();
    vtk_dataset ds;
    ASSERT_EQ(exodus_to_dataset(m, ds), 0);
    // The dataset took the mesh over; the blocks keep their sizes for the steps.
    EXPECT_TRUE(m.coords.empty());
    // The node count outlives the handover of the coordinates, three of which make up a point.
    EXPECT_EQ(ds.points.size(), 3 * static_cast<size_t>(m.nnodes));
    for (const exodus_block& b : m.blocks) {
        EXPECT_TRUE(b.connectivity.empty());
        EXPECT_GT(b.nelements, 0);
    }
    // Steps are counted from 0, so this is the second one.
    exodus_step step;
    ASSERT_EQ(read_exodus_step(m, 1, step), 0);
    exodus_presence presence;
    ASSERT_EQ(exodus_step_to_dataset(m, step, ds, presence), 0) << err_text();
    ASSERT_EQ(ds.point_data.size(), 2u);
    EXPECT_EQ(ds.point_data[1].name, "pres");
    EXPECT_EQ(ds.point_data[1].ncomponents, 1);
    EXPECT_EQ(ds.point_data[1].values[8], float(exodus_nodal_value(1, 1, 8)));
    ASSERT_EQ(ds.cell_data.size(), 2u);
    EXPECT_EQ(ds.cell_data[0].name, "stress");
    // One value per cell in block order: the hexahedron of block 10, then the tetrahedron of block
    // 20. The value function takes step, variable, block and element.
    EXPECT_EQ(ds.cell_data[0].values,
              (model_array<float>{float(exodus_element_value(1, 0, 0, 0)), float(exodus_element_value(1, 0, 1, 0))}));
    EXPECT_EQ(ds.cell_data[1].name, "damage");
    // Block 20 does not store damage, so its cell is filled with 0.
    EXPECT_EQ(ds.cell_data[1].values, (model_array<float>{float(exodus_element_value(1, 1, 0, 0)), 0.0f}));
    // One row per element variable. The 0 in the second row tells the filler of damage apart from
    // a stored value that happens to be 0.
    EXPECT_EQ(presence.present, (std::vector<std::vector<uint8_t>>{{1, 1}, {1, 0}}));

    // Every block storing every variable leaves nothing to mark.
    exodus_fixture full = two_block_fixture();
    // One row per block and one column per variable; the last entry, damage on block 20, is what
    // changes from the fixture's own table.
    full.truth = {1, 1, 1, 1};
    write_exodus(file("full.e"), full);
    exodus_mesh fm;
    ASSERT_EQ(read_exodus_file(file("full.e"), fm), 0) << err_text();
    vtk_dataset fds;
    ASSERT_EQ(exodus_to_dataset(fm, fds), 0);
    exodus_step fstep;
    ASSERT_EQ(read_exodus_step(fm, 1, fstep), 0);
    // presence still holds the rows of the earlier call, so the check that follows also shows that
    // the call empties it.
    ASSERT_EQ(exodus_step_to_dataset(fm, fstep, fds, presence), 0) << err_text();
    EXPECT_TRUE(presence.present.empty());
    ASSERT_EQ(fds.cell_data.size(), 2u);
    EXPECT_EQ(fds.cell_data[1].values,
              (model_array<float>{float(exodus_element_value(1, 1, 0, 0)), float(exodus_element_value(1, 1, 1, 0))}));

    exodus_step other;
    ASSERT_EQ(read_exodus_step(m, 0, other), 0);
    // The step now has one nodal variable where the mesh names two.
    other.nodal.pop_back();
    EXPECT_EQ(exodus_step_to_dataset(m, other, ds, presence), 255);
    EXPECT_EQ(err_text(), " " + file("m.e") + ": the step's values do not belong to this mesh.\n");
}

// Reading accepts the file and only the conversion refuses it, so the counts of such a mesh can
// still be had.
TEST_F(ExodusCells, BlockOfATypeNotTakenIsRefusedByName) {
    exodus_fixture f = two_block_fixture();
    // The table has a column per element variable, so the two are dropped together.
    f.element_names.clear();
    f.truth.clear();
    f.blocks[1].topology = "TETRA14";
    f.blocks[1].nodes_per_element = 14;
    // One element of 14 nodes. Node 9 is the last of the mesh, so the reader's range check passes
    // and the type is left as the only ground for refusal.
    f.blocks[1].connect.assign(14, 9);
    write_exodus(file("m.e"), f);
    exodus_mesh m;
    ASSERT_EQ(read_exodus_file(file("m.e"), m), 0) << err_text();
    vtk_dataset ds;
    EXPECT_EQ(exodus_to_dataset(m, ds), 255);
    EXPECT_EQ(err_text(), " " + file("m.e") +
                              ": block 20: \"TETRA14\" elements of 14 nodes have no cell type in this converter.\n");
}

}  // namespace
