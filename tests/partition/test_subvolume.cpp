/*
 * Builds small, random and large meshes, distributes their elements over the leaves of an octree,
 * and checks the lists of nodes and elements then collected per sub-volume. A test fills a
 * mesh_model, calls prepare_partition and distribute, and then collects, because collection reads
 * the tree and the counts those steps leave in the model. Expected values are written by hand,
 * computed by reference_run with plain scans, or taken from a serial loop that the parallel
 * collect_subvolumes has to match. The OpenMP thread count is process-wide state, so tests that
 * change it put the old value back.
 */
#include "filter/partition/filter_subvolume.h"

#include "filter/partition/filter_distribute.h"
#include "filter/partition/filter_octree.h"
#include "filter/core/filter_param.h"
#include "tests/support/test_support.h"

#include <algorithm>
#include <random>
#include <string>

#include <omp.h>

namespace {

// Adds nothing to test_dir but a suite name. The tests reach err_text() and log_text() through it,
// and pass *this to collect_with so that a helper outside the class can read the error text too.
class Subvolume : public test_dir {};

// ---- Driver steps around the collection ----


int distribute(mesh_model& m) {
    // The mesh form picks the routine, and the depth comes from the global Fparam, so the
    // parameters must be in place before this call. The unstructured routine is also told whether
    // element sizes vary.
    return m.m_form.grid ? distribution_structure(m, Fparam.n_layer, m.m_form)
                         : distribution_unstructure(m, Fparam.n_layer, m.m_form.mixed);
}

// Result of one serial collection. The counts per sub-volume stay in the mesh; this holds what the
// mesh does not keep, such as how the list length developed.
struct collected {
    int rc = 0;
    // Running totals. Before a sub-volume is collected they are also the offsets at which its
    // nodes and elements begin in the shared lists.
    int64_t rank_nodes = 0;
    int64_t rank_elems = 0;
    model_array<int64_t> prov_len;  // after each sub-volume
    int moves = 0;                   // times the node list moved to new storage
};

// Allocations and the per-sub-volume loop, as the driver runs them.
collected collect(mesh_model& m) {
    // Expects a distributed mesh. The arrays are sized first, then the sub-volumes are collected
    // in order, since the offset of one is the sum of the counts before it. On an error the loop
    // stops, and the totals cover the sub-volumes finished so far.
    collected c;
    const int64_t nvol = m.m_nvolumes;
    // The total has to be taken now, from the distribution's counts, because the loop below
    // overwrites m_elems_per_subvolume as it goes.
    m.prov_len_e = 0;
    for (int64_t s = 0; s < nvol; ++s)
        m.prov_len_e += m.m_elems_per_subvolume[s];
    m.m_conns_per_subvolume.assign(nvol, 0);
    m.m_nodes_per_subvolume.assign(nvol, 0);
    // The node count is a first guess at the list length. A node used from several sub-volumes is
    // listed once in each, so the lists can outgrow it, and count_in_subvolume then raises
    // prov_len.
    m.prov_len = m.m_nnodes;
    m.m_subvolume_nodes.assign(m.prov_len, 0);
    m.m_subvolume_trans.assign(m.prov_len, 0);
    // Mixed meshes get no element list here. A test that wants one filled assigns it before
    // calling this function, as the random mesh test does.
    if (!m.m_form.mixed)
        m.m_subvolume_elems.assign(m.prov_len_e, 0);
    m.m_nodes_trans.assign(m.m_nnodes, 0);
    // Flags must be clear when a sub-volume starts, or a node marked earlier would not be counted
    // again. Several tests therefore check that they are back to zero at the end.
    m.m_nodeflag.assign(m.m_nnodes, 0);
    for (int64_t s = 0; s < nvol; ++s) {
        int64_t ne = 0, nn = 0, nc = 0;
        // The leaves are the last nvol entries of the tree. With 9 tree entries and 8 sub-volumes,
        // sub-volume 1 is leaf 9 - 8 + 1 = 2.
        int32_t leaf = static_cast<int32_t>(m.m_tree_size - nvol + s);
        // Remembered so that a changed data pointer after the call shows that the list was moved
        // to new storage.
        const int32_t* storage = m.m_subvolume_nodes.data();
        c.rc = count_in_subvolume(m, leaf, ne, nn, nc, m.prov_len, c.rank_nodes, c.rank_elems);
        if (c.rc != 0)
            return c;
        c.moves += m.m_subvolume_nodes.data() != storage;
        m.m_elems_per_subvolume[s] = static_cast<int32_t>(ne);
        m.m_nodes_per_subvolume[s] = static_cast<int32_t>(nn);
        m.m_conns_per_subvolume[s] = static_cast<int32_t>(nc);
        // Added after the call, not before it: the call just made needed the old totals as its
        // write offsets.
        c.rank_nodes += nn;
        c.rank_elems += ne;
        c.prov_len.push_back(m.prov_len);
    }
    return c;
}

// The driver's shrink after the loop.
int shrink(mesh_model& m, int64_t rank_nodes) {
    // Cuts the lists when they hold fewer nodes than they have room for. A rank with no nodes
    // keeps its initial length, and a length that already fits is left alone, so realloc_work is
    // not asked for zero entries or for an unchanged size.
    if (rank_nodes > 0 && rank_nodes < m.prov_len) {
        if (realloc_work(m, static_cast<uint64_t>(rank_nodes)) != 0)
            return 255;
        m.prov_len = rank_nodes;
    }
    return 0;
}

// Copies n entries from begin. There is no range check, so the caller must make sure that begin +
// n does not pass the end of v.
model_array<int32_t> slice(const model_array<int32_t>& v, int64_t begin, int64_t n) {
    return model_array<int32_t>(v.begin() + begin, v.begin() + begin + n);
}

// ---- Reference: the distribution and collection as plainly described ----

struct reference {
    // Leaf number of each element as an index into the whole tree, so the first sub-volume's
    // elements do not carry 0 unless the tree is a single leaf.
    model_array<int32_t> octree;
    model_array<int32_t> elems_per, nodes_per, conns_per;
    model_array<int32_t> nodes, trans, elems;
    model_array<int64_t> prov_len;  // after each sub-volume
};

// Works out the expected result from the mesh and its tree alone, without reading the lists or
// counts the tested code produced. It first assigns elements to leaves by one node of each, then
// collects nodes by scanning every flag per sub-volume: slow, but easy to check by eye.
reference reference_run(const mesh_model& in) {
    reference r;
    const int64_t nvol = in.m_nvolumes;
    // Index of the first leaf. Subtracting it turns a leaf number into a sub-volume number.
    const int64_t base = in.m_tree_size - nvol;
    const int64_t n_layer = Fparam.n_layer;
    const mesh_form& form = in.m_form;
    const bool mixed = form.mixed;
    const bool grid = form.grid;
    const int64_t d1 = form.dims[0], d2 = form.dims[1];
    model_array<int32_t> origin;
    // Zero means not located yet. A node whose leaf really is 0 is merely located again.
    model_array<int32_t> node_leaf(in.m_nnodes, 0);
    auto leaf_of_node = [&](int64_t g, bool cached) {
        if (cached && node_leaf[g] != 0)
            return node_leaf[g];
        const float* p = &in.m_coords[3 * g];
        int32_t leaf = locate_leaf(in.m_tree, n_layer, p[0], p[1], p[2]);
        node_leaf[g] = leaf;
        return leaf;
    };
    // Locating nodes in element order.
    model_array<int64_t> locating;
    if (grid) {
        // Number of cell layers: a planar grid has one, although its third dimension is a single
        // point; otherwise there is one layer fewer than points.
        int64_t ci = form.planar ? 1 : form.dims[2] - 1;
        for (int64_t i = 0; i < ci; ++i)
            for (int64_t j = 0; j + 1 < d2; ++j)
                for (int64_t k = 0; k + 1 < d1; ++k) {
                    // A cell is placed by its lowest-numbered corner, with k running fastest. For
                    // d1 = 3, d2 = 3 and i = 0, j = 1, k = 1 this is 1 + 3 * (1 + 0) = 4, kept as
                    // origin 5 because origins count from 1.
                    locating.push_back(k + d1 * (j + d2 * i));
                    origin.push_back(static_cast<int32_t>(locating.back() + 1));
                }
    } else {
        // Running start of the current element in a mixed mesh's connectivity, where elements
        // differ in length. In a single-type mesh the start is e * m_elemcoms instead, and
        // m_elemtypes may be empty.
        int64_t off = 0;
        for (int64_t e = 0; e < in.m_nelements; ++e) {
            // An element belongs to the sub-volume of its first node, even if its other nodes lie
            // elsewhere. This is how one node comes to be needed by several sub-volumes.
            locating.push_back(in.m_connections[mixed ? off : e * in.m_elemcoms] - 1);
            off += nodes_per_element[in.m_elemtypes.empty() ? 0 : in.m_elemtypes[e]];
        }
    }
    const bool cached = !grid && !mixed;
    r.elems_per.assign(nvol, 0);
    r.octree.assign(in.m_nelements, 0);
    for (size_t e = 0; e < locating.size(); ++e) {
        int32_t leaf = leaf_of_node(locating[e], cached);
        // The octree entry keeps the leaf's number in the tree, while the count is indexed by
        // sub-volume, hence the subtraction of base.
        r.octree[e] = leaf;
        ++r.elems_per[leaf - base];
    }
    // Elements are appended in ascending order, so each sub-volume's list ascends, and the
    // expected m_subvolume_elems depends on that order.
    model_array<model_array<int32_t>> lists(nvol);
    for (size_t e = 0; e < locating.size(); ++e)
        lists[leaf_of_node(locating[e], cached) - base].push_back(static_cast<int32_t>(e));

    // Collection with a scan of every flag per sub-volume.
    int64_t prov = in.m_nnodes;
    // Both lists start at the node count and grow like the tested ones, so that the recorded
    // lengths can be compared after each sub-volume.
    r.nodes.assign(prov, 0);
    r.trans.assign(prov, 0);
    model_array<int8_t> flag(in.m_nnodes, 0);
    int64_t node_off = 0;
    for (int64_t s = 0; s < nvol; ++s) {
        int64_t ne = 0, nn = 0, nc = 0;
        // Counts a node at its first use in the sub-volume and ignores repeats. nc, in contrast,
        // counts connectivity entries with repeats: two hexahedra sharing a face give nn = 12 and
        // nc = 16.
        auto mark = [&](int64_t g) {
            if (!flag[g]) {
                flag[g] = 1;
                ++nn;
            }
        };
        // A mixed mesh is walked from its start for each sub-volume, because an element's offset
        // is known only by adding up the lengths before it. The other shapes compute the offset
        // directly and can use the lists.
        if (mixed) {
            int64_t off = 0;
            for (int64_t e = 0; e < in.m_nelements; ++e) {
                int64_t npe = nodes_per_element[in.m_elemtypes[e]];
                if (r.octree[e] == base + s) {
                    ++ne;
                    for (int64_t j = 0; j < npe; ++j)
                        mark(in.m_connections[off + j] - 1);
                    nc += npe;
                    r.elems.push_back(static_cast<int32_t>(e));
                }
                off += npe;
            }
        } else {
            for (int32_t e : lists[s]) {
                r.elems.push_back(e);
                ++ne;
                if (grid) {
                    int64_t g0 = origin[e] - 1;
                    // The corners run around the cell. For d1 = 3 and g0 = 0 they are 0, 1, 4, 3;
                    // in a volume grid the opposite face is the same four numbers plus d1 * d2.
                    int64_t corners[4] = {g0, g0 + 1, g0 + d1 + 1, g0 + d1};
                    for (int64_t g : corners)
                        mark(g);
                    nc += 4;
                    if (!form.planar) {
                        for (int64_t g : corners)
                            mark(g + d1 * d2);
                        nc += 4;
                    }
                } else {
                    for (int64_t j = 0; j < in.m_elemcoms; ++j)
                        mark(in.m_connections[e * in.m_elemcoms + j] - 1);
                    nc += in.m_elemcoms;
                }
            }
        }
        // The length grows to exactly what is needed and never drops, so empty sub-volumes repeat
        // the last value.
        if (node_off + nn > prov) {
            prov = node_off + nn;
            r.nodes.resize(prov);
            r.trans.resize(prov);
        }
        int64_t i = 0;
        // Going through the nodes in ascending order sorts the list without a sort. trans holds
        // the node's position within its own sub-volume, counted from 1, and so restarts at 1 in
        // the next one. Clearing the flag here readies it for that sub-volume.
        for (int64_t g = 0; g < in.m_nnodes; ++g) {
            if (flag[g]) {
                r.nodes[node_off + i] = static_cast<int32_t>(g);
                r.trans[node_off + i] = static_cast<int32_t>(i + 1);
                flag[g] = 0;
                ++i;
            }
        }
        r.nodes_per.push_back(static_cast<int32_t>(nn));
        r.conns_per.push_back(static_cast<int32_t>(nc));
        r.prov_len.push_back(prov);
        node_off += nn;
    }
    // Drops the unused tail, so the lists compare equal to a slice of rank_nodes entries.
    r.nodes.resize(node_off);
    r.trans.resize(node_off);
    return r;
}

// ---- Random meshes ----

enum class mesh_kind { single_type, mixed_type, grid_2d, grid_3d };

// A grid of d1 x d2 x d3 points (d3 = 1 when planar), jittered so that
// cells cross the cutting planes.
void grid_mesh(mesh_model& m, std::mt19937& rng, bool planar, int64_t d1, int64_t d2, int64_t d3) {
    // Points are stored with k fastest, then j, then i, which is the numbering reference_run
    // relies on. Shifts of at most 0.3 are less than half the spacing of 1, so neighbouring points
    // keep their order along an axis.
    m.m_form.grid = true;
    m.m_form.planar = planar;
    m.m_form.dims[0] = d1;
    m.m_form.dims[1] = d2;
    m.m_form.dims[2] = d3;
    m.m_nnodes = d1 * d2 * d3;
    m.m_coords.clear();
    std::uniform_real_distribution<float> jitter(-0.3f, 0.3f);
    for (int64_t i = 0; i < d3; ++i)
        for (int64_t j = 0; j < d2; ++j)
            for (int64_t k = 0; k < d1; ++k) {
                m.m_coords.push_back(static_cast<float>(k) + jitter(rng));
                m.m_coords.push_back(static_cast<float>(j) + jitter(rng));
                m.m_coords.push_back(planar ? 0.0f : static_cast<float>(i) + jitter(rng));
            }
    // The box is derived from the dimensions and the jitter range, not from the points. With d1 =
    // 7 it reaches from -0.3 to 6.3 in x. A planar grid gets a box of no thickness at z = 0, where
    // its points lie.
    for (int a = 0; a < 3; ++a) {
        m.min[a] = -0.3f;
        m.max[a] = 0.3f;
    }
    m.max[0] += static_cast<float>(d1 - 1);
    m.max[1] += static_cast<float>(d2 - 1);
    m.max[2] = planar ? 0.0f : m.max[2] + static_cast<float>(d3 - 1);
    if (planar)
        m.min[2] = 0.0f;
    m.m_nelements = (d1 - 1) * (d2 - 1) * (planar ? 1 : d3 - 1);
    m.m_elem_origin.assign(m.m_nelements, 0);
}

// Draws a mesh of the given kind. The result depends on the state of rng, so adding or removing a
// draw changes the meshes that follow in the same test. trial_nodes is an upper limit for
// unstructured meshes and has no effect on grids.
void random_mesh(mesh_model& m, std::mt19937& rng, mesh_kind kind, bool local, int64_t trial_nodes) {
    m.m_form = mesh_form();
    m.m_form.mixed = kind == mesh_kind::mixed_type;
    if (kind == mesh_kind::grid_2d || kind == mesh_kind::grid_3d) {
        std::uniform_int_distribution<int64_t> dim(2, 7);
        // These draws stand in a declaration because that fixes their order. The order in which
        // function arguments are evaluated is unspecified, so two draws in one call could give
        // different meshes with different compilers.
        const int64_t d1 = dim(rng), d2 = dim(rng);
        grid_mesh(m, rng, kind == mesh_kind::grid_2d, d1, d2, kind == mesh_kind::grid_2d ? 1 : dim(rng));
        return;
    }
    lattice_nodes(m, rng, std::uniform_int_distribution<int64_t>(5, trial_nodes)(rng));
    // The range starts at 0, so a mesh without elements can turn up as well; its rank then has no
    // nodes at all.
    const int64_t nelements = std::uniform_int_distribution<int64_t>(0, trial_nodes < 1000 ? 150 : 3000)(rng);
    const int32_t coms = std::uniform_int_distribution<int>(0, 1)(rng) ? 8 : 4;
    m.m_elemcoms = coms;
    // In a single-type mesh the type must agree with m_elemcoms: type 7 has 8 nodes and type 4 has
    // 4.
    random_elements(m, rng, nelements, kind == mesh_kind::mixed_type ? k_mixed_types : (coms == 8 ? 7 : 4), local);
}

// ---- Tests ----

// Two hexahedra sharing a face; node numbers deliberately out of order.
void two_hexes(mesh_model& m) {
    // The elements have nodes 7, 1, 2 and 8 in common, so there are 16 connectivity entries but 8
    // + 8 - 4 = 12 different nodes. Types and counts are consistent for a single-type mesh.
    m.m_nnodes = 12;
    m.m_coords.assign(36, 0.25f);  // all in sub-volume 0
    m.m_elemcoms = 8;
    m.m_nelements = 2;
    m.m_connections = {12, 3, 7, 1, 5, 9, 2, 8, 7, 1, 11, 4, 2, 8, 6, 10};
    m.m_elemtypes = {7, 7};
    for (int a = 0; a < 3; ++a) {
        m.min[a] = 0.0f;
        m.max[a] = 1.0f;
    }
}

// Nodes given in scrambled order must come out ascending, with the four shared ones listed once.
// The seven empty sub-volumes contribute zeros and no entries.
TEST_F(Subvolume, TwoHexesSharingAFace) {
    mesh_model m;
    two_hexes(m);
    prepare_partition(m, 1);
    ASSERT_EQ(distribute(m), 0);
    collected c = collect(m);
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(m.m_elems_per_subvolume, (model_array<int32_t>{2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m.m_nodes_per_subvolume, (model_array<int32_t>{12, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m.m_conns_per_subvolume, (model_array<int32_t>{16, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m.m_subvolume_nodes, (model_array<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(m.m_subvolume_trans, (model_array<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(m.m_subvolume_elems, (model_array<int32_t>{0, 1}));
    EXPECT_EQ(c.rank_nodes, 12);
    EXPECT_EQ(m.m_nodeflag, model_array<int8_t>(12, 0));

    // Takes a node count and an offset into the lists, and fills m_nodes_trans so that a global
    // node number leads to its local one. Node 12 is entry 11 of the list with trans value 12,
    // hence 11 once counted from 0.
    ASSERT_EQ(set_node_in_subvolume(m, 12, 0), 0);
    // A writer's 0-based local index of connectivity entry q.
    EXPECT_EQ(m.m_nodes_trans[12 - 1] - 1, 11);
    EXPECT_EQ(m.m_nodes_trans[3 - 1] - 1, 2);
}

// Node 3 is used from sub-volume 0 and from sub-volume 1; sub-volumes 2 to 7
// stay empty and share their offsets with the next.
TEST_F(Subvolume, SharedNodeIsListedInBoth) {
    mesh_model m;
    m.m_nnodes = 6;
    // The box runs from 0 to 2, so the first cut is at x = 1. The first element begins with node 5
    // at x = 1.7 and goes to sub-volume 1; the second begins with node 1 at x = 0.2 and goes to
    // sub-volume 0. Node 4 is used by neither.
    m.m_coords = {0.2f, 0.2f, 0.2f, 0.3f, 0.3f, 0.3f, 1.0f, 0.2f, 0.2f,
                  1.8f, 0.2f, 0.2f, 1.7f, 0.3f, 0.3f, 1.6f, 0.4f, 0.4f};
    for (int a = 0; a < 3; ++a) {
        m.min[a] = 0.0f;
        m.max[a] = 2.0f;
    }
    m.m_elemcoms = 3;
    m.m_nelements = 2;
    m.m_connections = {5, 6, 3, 1, 2, 3};
    prepare_partition(m, 1);
    ASSERT_EQ(distribute(m), 0);
    collected c = collect(m);
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(m.m_nodes_per_subvolume, (model_array<int32_t>{3, 3, 0, 0, 0, 0, 0, 0}));
    // Sub-volume 0 takes the first three places and sub-volume 1 the next three. Node 3, index 2
    // from 0, appears in both; index 3 is absent because no element uses node 4.
    EXPECT_EQ(m.m_subvolume_nodes, (model_array<int32_t>{0, 1, 2, 2, 4, 5}));
    EXPECT_EQ(m.m_subvolume_trans, (model_array<int32_t>{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(m.m_subvolume_elems, (model_array<int32_t>{1, 0}));
    EXPECT_EQ(c.rank_nodes, 6);
    EXPECT_EQ(c.rank_elems, 2);

    // Three nodes from offset 3 select sub-volume 1. Index 2 now maps to local number 1, although
    // in sub-volume 0 the same node has local number 3.
    ASSERT_EQ(set_node_in_subvolume(m, 3, 3), 0);
    EXPECT_EQ(m.m_nodes_trans[2], 1);
    EXPECT_EQ(m.m_nodes_trans[4], 2);
    EXPECT_EQ(m.m_nodes_trans[5], 3);
}

// The smallest volume grid: one cell, whose eight corners are the whole mesh. Its origin is the
// corner at zero, so the cell falls into sub-volume 0 even though the other corners reach across
// the cuts.
TEST_F(Subvolume, OneStructuredCell) {
    mesh_model m;
    m.m_form.grid = true;
    m.m_form.dims[0] = m.m_form.dims[1] = m.m_form.dims[2] = 2;
    m.m_nnodes = 8;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k)
                m.m_coords.insert(m.m_coords.end(), {float(k), float(j), float(i)});
    m.max[0] = m.max[1] = m.max[2] = 1.0f;
    m.m_nelements = 1;
    m.m_elem_origin.assign(1, 0);
    prepare_partition(m, 1);
    ASSERT_EQ(distribute(m), 0);
    collected c = collect(m);
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(m.m_nodes_per_subvolume[0], 8);
    EXPECT_EQ(m.m_conns_per_subvolume[0], 8);
    EXPECT_EQ(m.m_subvolume_nodes, (model_array<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(m.m_subvolume_trans, (model_array<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// Scattered connectivity makes the lists outgrow m_nnodes; local
// connectivity leaves them shorter, and the driver cuts them to size.
TEST_F(Subvolume, NodeListsGrowAndShrink) {
    mesh_model m;
    m.m_nnodes = 4;
    // The nodes lie in four different octants, and the four elements below each start at another
    // node. Four sub-volumes thus hold one element each, and every one of these elements uses all
    // four nodes.
    m.m_coords = {0.2f, 0.2f, 0.2f, 1.5f, 0.2f, 0.2f, 1.5f, 1.5f, 0.2f, 0.2f, 1.5f, 0.2f};
    for (int a = 0; a < 3; ++a) {
        m.min[a] = 0.0f;
        m.max[a] = 2.0f;
    }
    m.m_elemcoms = 4;
    m.m_nelements = 4;
    m.m_connections = {1, 2, 3, 4, 2, 3, 4, 1, 3, 4, 1, 2, 4, 1, 2, 3};
    prepare_partition(m, 1);
    ASSERT_EQ(distribute(m), 0);
    collected c = collect(m);
    ASSERT_EQ(c.rc, 0);
    // Each of the first four sub-volumes adds four nodes, so the length goes 4, 8, 12, 16. The
    // last four are empty and leave it there. All 16 places are in use, so the shrink below
    // changes nothing.
    EXPECT_EQ(c.prov_len, (model_array<int64_t>{4, 8, 12, 16, 16, 16, 16, 16}));
    EXPECT_EQ(m.prov_len, 16);
    EXPECT_EQ(m.m_subvolume_nodes.size(), 16u);
    ASSERT_EQ(shrink(m, c.rank_nodes), 0);
    EXPECT_EQ(m.prov_len, 16);

    // Only the first element: 4 of 4 entries, no growth, no shrink.
    mesh_model small;
    // Reuses the two-element mesh with its second element cut off. The twelve nodes remain, but
    // only eight of them are still referred to.
    two_hexes(small);
    small.m_nelements = 1;
    small.m_connections.resize(8);
    prepare_partition(small, 0);
    ASSERT_EQ(distribute(small), 0);
    c = collect(small);
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.prov_len, (model_array<int64_t>{12}));
    ASSERT_EQ(shrink(small, c.rank_nodes), 0);
    // The lists began with one place per node, twelve, and eight were filled, so the driver's
    // shrink brings both down to 8.
    EXPECT_EQ(small.prov_len, 8);
    EXPECT_EQ(small.m_subvolume_nodes, (model_array<int32_t>{0, 1, 2, 4, 6, 7, 8, 11}));
    EXPECT_EQ(small.m_subvolume_trans, (model_array<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// Lists that outgrow m_nnodes many times over grow one sub-volume at a time,
// but must move to new storage only a few times, not once per sub-volume.
TEST_F(Subvolume, GrowingListsMoveRarely) {
    std::mt19937 rng(5);
    mesh_model m;
    // With 60 nodes at most 60 sub-volumes can hold elements, each listing at most 60 nodes, so
    // the lists stay within 3600 entries. Doubling from 60 passes that in six steps (120, 240,
    // 480, 960, 1920, 3840), which fits the limit of eight moves tested below.
    lattice_nodes(m, rng, 60);
    m.m_nelements = 2000;
    m.m_elemcoms = 8;
    m.m_connections.resize(8 * 2000);
    for (int32_t& q : m.m_connections)
        q = std::uniform_int_distribution<int32_t>(1, 60)(rng);
    prepare_partition(m, 3);
    ASSERT_EQ(distribute(m), 0);
    collected c = collect(m);
    ASSERT_EQ(c.rc, 0);
    // Makes sure the mesh really causes much growth; otherwise the limit on moves would hold
    // without proving anything.
    ASSERT_GT(c.rank_nodes, 40 * m.m_nnodes);
    // Spare room shows in the capacity only. prov_len remains the exact number of entries needed.
    EXPECT_EQ(m.prov_len, c.rank_nodes);
    EXPECT_LE(c.moves, 8);
}

// A few nodes far apart in a large mesh: ascending all the same.
TEST_F(Subvolume, FarApartNodesAscend) {
    mesh_model m;
    m.m_nnodes = 300000;
    // All nodes share one point and the depth is 0, so the single sub-volume takes all three
    // elements. Only the connectivity decides which nodes are listed.
    m.m_coords.assign(3 * m.m_nnodes, 0.5f);
    m.max[0] = m.max[1] = m.max[2] = 1.0f;
    m.m_elemcoms = 2;
    m.m_nelements = 3;
    m.m_connections = {299999, 7, 150001, 300000, 1, 64};
    prepare_partition(m, 0);
    ASSERT_EQ(distribute(m), 0);
    collected c = collect(m);
    ASSERT_EQ(c.rc, 0);
    // Six of 300000 nodes are used, from both ends and the middle. Numbers given from 1, such as
    // 64 and 300000, appear from 0 as 63 and 299999.
    EXPECT_EQ(slice(m.m_subvolume_nodes, 0, 6), (model_array<int32_t>{0, 6, 63, 150000, 299998, 299999}));
    EXPECT_EQ(slice(m.m_subvolume_trans, 0, 6), (model_array<int32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(m.m_nodeflag, model_array<int8_t>(m.m_nnodes, 0));
}

// Growing keeps the old entries and shrinking keeps the first ones, in both lists alike.
TEST_F(Subvolume, ReallocWorkKeepsContents) {
    mesh_model m;
    m.m_subvolume_nodes = {4, 5, 6};
    m.m_subvolume_trans = {1, 2, 3};
    ASSERT_EQ(realloc_work(m, 5), 0);
    EXPECT_EQ(slice(m.m_subvolume_nodes, 0, 3), (model_array<int32_t>{4, 5, 6}));
    EXPECT_EQ(m.m_subvolume_trans.size(), 5u);
    ASSERT_EQ(realloc_work(m, 2), 0);
    EXPECT_EQ(m.m_subvolume_nodes, (model_array<int32_t>{4, 5}));
    EXPECT_EQ(m.m_subvolume_trans, (model_array<int32_t>{1, 2}));

    // A request that cannot be met returns 255 with a message and must leave the list as it was,
    // so the caller still holds its data.
    EXPECT_EQ(realloc_work(m, UINT64_MAX), 255);
    EXPECT_EQ(err_text(), " can not allocate memory(m_subvolume_nodes).\n");
    EXPECT_EQ(m.m_subvolume_nodes, (model_array<int32_t>{4, 5}));
}

// Lists as long as a large mesh's move to storage of their own in one
// piece: growing keeps every entry, zeros the new ones and doubles the room;
// shrinking keeps the first entries in exactly their room.
TEST_F(Subvolume, ReallocWorkMovesLargeListsWhole) {
    mesh_model m;
    const int64_t n = 700000;  // more than one 2 MB unit
    for (model_array<int32_t>* v : {&m.m_subvolume_nodes, &m.m_subvolume_trans}) {
        v->assign(n, 0);
        // The trans entries are one higher than the node entries at the same index, so a list
        // copied into the wrong one would be noticed. Entry 1 is 3 in the nodes and 4 in the trans
        // list.
        for (int64_t i = 0; i < n; ++i)
            (*v)[static_cast<size_t>(i)] = static_cast<int32_t>(3 * i + (v == &m.m_subvolume_trans));
    }
    // Both lists were assigned the same length, so the capacity of one serves as the expected base
    // for both.
    const size_t room = m.m_subvolume_nodes.capacity();
    ASSERT_EQ(realloc_work(m, n + 1000), 0);
    for (model_array<int32_t>* v : {&m.m_subvolume_nodes, &m.m_subvolume_trans}) {
        SCOPED_TRACE(v == &m.m_subvolume_trans);
        EXPECT_EQ(v->size(), static_cast<size_t>(n + 1000));
        EXPECT_EQ(v->capacity(), 2 * room);
        // Mismatches are counted and checked once, so a broken copy gives one failure instead of
        // hundreds of thousands.
        int64_t wrong = 0;
        for (int64_t i = 0; i < n + 1000; ++i)
            wrong += (*v)[static_cast<size_t>(i)] != (i < n ? 3 * i + (v == &m.m_subvolume_trans) : 0);
        EXPECT_EQ(wrong, 0);
    }
    // The new length is 699995, so the last entry is index 699994, which is n - 6: 2099982 in the
    // nodes and one more in the trans list.
    ASSERT_EQ(realloc_work(m, n - 5), 0);
    for (model_array<int32_t>* v : {&m.m_subvolume_nodes, &m.m_subvolume_trans}) {
        EXPECT_EQ(v->size(), static_cast<size_t>(n - 5));
        EXPECT_EQ(v->capacity(), static_cast<size_t>(n - 5));
        EXPECT_EQ(v->back(), 3 * (n - 6) + (v == &m.m_subvolume_trans));
        EXPECT_EQ((*v)[1], 3 + (v == &m.m_subvolume_trans));
    }
}

TEST_F(Subvolume, MixedTypesFillElementListWhenAllocated) {
    mesh_model m;
    m.m_form.mixed = true;
    m.m_nnodes = 5;
    m.m_coords = {0.2f, 0.2f, 0.2f, 1.5f, 0.2f, 0.2f, 0.3f, 0.3f, 0.3f, 1.6f, 0.3f, 0.3f, 0.4f, 0.4f, 0.4f};
    for (int a = 0; a < 3; ++a) {
        m.min[a] = 0.0f;
        m.max[a] = 2.0f;
    }
    m.m_nelements = 4;
    m.m_elemtypes = {2, 1, 4, 0};
    // Split by type this reads 5 3 1, then 2 4, then 3 2 1 5, then 1. Node 2 lies beyond the cut
    // at x = 1, so the second element alone goes to sub-volume 1, giving 3 + 4 + 1 = 8
    // connectivity entries in sub-volume 0 and 2 in sub-volume 1.
    m.m_connections = {5, 3, 1, 2, 4, 3, 2, 1, 5, 1};
    prepare_partition(m, 1);
    ASSERT_EQ(distribute(m), 0);
    collected c = collect(m);
    ASSERT_EQ(c.rc, 0);
    EXPECT_TRUE(m.m_subvolume_elems.empty());
    EXPECT_EQ(m.m_elems_per_subvolume, (model_array<int32_t>{3, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m.m_conns_per_subvolume, (model_array<int32_t>{8, 2, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(slice(m.m_subvolume_nodes, 0, c.rank_nodes), (model_array<int32_t>{0, 1, 2, 4, 1, 3}));

    // Now the element list exists, filled with -1 to show which places are written. Leaf 2 is
    // collected before leaf 1 on purpose: the place of an element follows from the offset passed
    // in, here 3, and not from the order of the calls.
    m.m_subvolume_elems.assign(4, -1);
    int64_t ne = 0, nn = 0, nc = 0;
    ASSERT_EQ(count_in_subvolume(m, 2, ne, nn, nc, m.prov_len, 5, 3), 0);
    EXPECT_EQ(m.m_subvolume_elems, (model_array<int32_t>{-1, -1, -1, 1}));
    ASSERT_EQ(count_in_subvolume(m, 1, ne, nn, nc, m.prov_len, 0, 0), 0);
    EXPECT_EQ(m.m_subvolume_elems, (model_array<int32_t>{0, 2, 3, 1}));
}

TEST_F(Subvolume, BadNodeInCollectionIsError) {
    mesh_model m;
    two_hexes(m);
    prepare_partition(m, 0);
    ASSERT_EQ(distribute(m), 0);
    // Entry 13 is a later corner of the second element, whose entries start at 8. The sub-volume
    // was chosen by the first corner, so the element is still collected and the bad number is met
    // there.
    m.m_connections[13] = 13;  // after the distribution checked it
    collected c = collect(m);
    EXPECT_EQ(c.rc, 255);
    EXPECT_EQ(err_text(), " element 2 refers to node 13, outside 1 to 12.\n");
    // The flags must be cleared on the error path as well, since nodes had been marked before the
    // bad one was met.
    EXPECT_EQ(m.m_nodeflag, model_array<int8_t>(12, 0));

    int64_t ne = 0, nn = 0, nc = 0;
    EXPECT_EQ(count_in_subvolume(m, 1, ne, nn, nc, m.prov_len, 0, 0), 255);
    // Five entries from offset 10 would end at 15, past the twelve places of the lists, so the
    // call is refused.
    EXPECT_EQ(set_node_in_subvolume(m, 5, 10), 255);
}

// count_in_elements groups by element type instead of by sub-volume. The caller passes the offset
// and moves it on after each type, so the types' node lists stand one behind another.
TEST_F(Subvolume, CountInElementsByType) {
    mesh_model m;
    m.m_form.mixed = true;
    m.m_nnodes = 6;
    m.m_nelements = 4;
    m.m_elemtypes = {4, 2, 4, 2};
    m.m_connections = {1, 2, 3, 4, 6, 5, 4, 6, 3, 1, 5, 2, 4, 6};
    m.m_nodeflag.assign(6, 0);
    // Whole-number division makes this 6 / 16 * 2 = 0, so the lists start empty and the first
    // nodes found must already make them grow.
    m.prov_len = m.m_nnodes / 16 * 2;
    m.m_subvolume_nodes.assign(m.prov_len, 0);
    m.m_subvolume_trans.assign(m.prov_len, 0);
    int64_t ne = 0, nn = 0, nc = 0, off = 0;
    ASSERT_EQ(count_in_elements(m, 0, ne, nn, nc, off), 0);
    EXPECT_EQ(ne + nn + nc, 0);
    // The two elements of type 4 are 1 2 3 4 and 6 3 1 5: eight entries and six different nodes.
    // The elements in between must still be stepped over to reach the second one.
    ASSERT_EQ(count_in_elements(m, 4, ne, nn, nc, off), 0);
    EXPECT_EQ(ne, 2);
    EXPECT_EQ(nn, 6);
    EXPECT_EQ(nc, 8);
    EXPECT_EQ(m.prov_len, 6);
    off += nn;
    // The counts are set afresh by each call, not added up. Type 2 has 6 5 4 and 2 4 6, which are
    // four different nodes, and from offset 6 they need a length of 10.
    ASSERT_EQ(count_in_elements(m, 2, ne, nn, nc, off), 0);
    EXPECT_EQ(nn, 4);
    EXPECT_EQ(m.prov_len, 10);
    EXPECT_EQ(m.m_subvolume_nodes, (model_array<int32_t>{0, 1, 2, 3, 4, 5, 1, 3, 4, 5}));
    EXPECT_EQ(m.m_subvolume_trans, (model_array<int32_t>{1, 2, 3, 4, 5, 6, 1, 2, 3, 4}));
    // Each call logs one block, also the first one, which found no element of its type.
    EXPECT_EQ(log_text(),
              " ||<> elem_id      .:     0\n"
              " ||<> node_num     .:     0\n"
              " ||<> nodes    / all nodes    :         0 /         6\n"
              " ||<> elements / all elements :         0 /         4\n"
              " ||<> subconnnum              :         0      \n"
              " ||<> elem_id      .:     4\n"
              " ||<> node_num     .:     6\n"
              " ||<> nodes    / all nodes    :         6 /         6\n"
              " ||<> elements / all elements :         2 /         4\n"
              " ||<> subconnnum              :         8      \n"
              " ||<> elem_id      .:     2\n"
              " ||<> node_num     .:     4\n"
              " ||<> nodes    / all nodes    :         4 /         6\n"
              " ||<> elements / all elements :         2 /         4\n"
              " ||<> subconnnum              :         6      \n");
}

// The fast collection against the plain algorithm on random meshes.
TEST_F(Subvolume, MatchesReferenceOnRandomMeshes) {
    // A fixed seed, so a failing combination named in the trace comes up again on the next run.
    std::mt19937 rng(2024);
    const mesh_kind k_kinds[] = {mesh_kind::single_type, mesh_kind::mixed_type, mesh_kind::grid_2d,
                                 mesh_kind::grid_3d};
    for (mesh_kind kind : k_kinds) {
        for (int64_t n_layer = 0; n_layer <= 3; ++n_layer) {
            for (int trial = 0; trial < 4; ++trial) {
                SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << " n_layer " << n_layer
                                                << " trial " << trial);
                set_default_param();
                mesh_model m;
                // Odd trials use local connectivity and even ones scattered; the first two stay
                // small and the last two may have up to 20000 nodes.
                random_mesh(m, rng, kind, trial % 2 == 1, trial < 2 ? 120 : 20000);
                prepare_partition(m, n_layer);
                ASSERT_EQ(distribute(m), 0);
                reference r = reference_run(m);
                EXPECT_EQ(m.m_octree, r.octree);
                EXPECT_EQ(m.m_elems_per_subvolume, r.elems_per);
                // Assigned here because collect leaves a mixed mesh's element list alone. With
                // room for all elements it must come out equal to the reference list, with no -1
                // left over.
                if (m.m_form.mixed)
                    m.m_subvolume_elems.assign(m.m_nelements, -1);
                collected c = collect(m);
                ASSERT_EQ(c.rc, 0);
                EXPECT_EQ(c.prov_len, r.prov_len);
                EXPECT_EQ(m.m_nodes_per_subvolume, r.nodes_per);
                EXPECT_EQ(m.m_conns_per_subvolume, r.conns_per);
                EXPECT_EQ(m.m_elems_per_subvolume, r.elems_per);
                EXPECT_EQ(slice(m.m_subvolume_nodes, 0, c.rank_nodes), r.nodes);
                EXPECT_EQ(slice(m.m_subvolume_trans, 0, c.rank_nodes), r.trans);
                EXPECT_EQ(m.m_subvolume_elems, r.elems);
                EXPECT_EQ(m.m_nodeflag, model_array<int8_t>(m.m_nnodes, 0));
                ASSERT_EQ(shrink(m, c.rank_nodes), 0);
                // A mesh without elements has no nodes to list, and the shrink then keeps the
                // initial length.
                EXPECT_EQ(m.prov_len, c.rank_nodes > 0 ? c.rank_nodes : m.m_nnodes);
                EXPECT_EQ(static_cast<int64_t>(m.m_subvolume_nodes.size()), m.prov_len);
            }
        }
    }
}

// count_in_elements against walking every element per type.
TEST_F(Subvolume, CountInElementsMatchesReference) {
    // Compares the totals and the node lists of count_in_elements with a plain walk per type, over
    // meshes small enough that the walk costs little.
    std::mt19937 rng(99);
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE(trial);
        set_default_param();
        mesh_model m;
        random_mesh(m, rng, mesh_kind::mixed_type, trial % 2 == 1, 300);
        m.m_nodeflag.assign(m.m_nnodes, 0);
        m.prov_len = m.m_nnodes / 16 * 2;
        m.m_subvolume_nodes.assign(m.prov_len, 0);
        m.m_subvolume_trans.assign(m.prov_len, 0);
        model_array<int32_t> want_nodes;
        int64_t want_prov = m.prov_len;
        int64_t off = 0;
        // Goes through types 0 to 15 whether they occur or not, since a type without elements must
        // give zeros and leave the lists unchanged.
        for (int t = 0; t < 16; ++t) {
            model_array<int8_t> flag(m.m_nnodes, 0);
            int64_t conn_off = 0, ne = 0, nc = 0;
            for (int64_t e = 0; e < m.m_nelements; ++e) {
                int npe = nodes_per_element[m.m_elemtypes[e]];
                if (m.m_elemtypes[e] == t) {
                    ++ne;
                    nc += npe;
                    for (int j = 0; j < npe; ++j)
                        flag[m.m_connections[conn_off + j] - 1] = 1;
                }
                conn_off += npe;
            }
            int64_t nn_want = 0;
            for (int64_t g = 0; g < m.m_nnodes; ++g)
                if (flag[g]) {
                    want_nodes.push_back(static_cast<int32_t>(g));
                    ++nn_want;
                }
            // The expected length rises only if this type's nodes do not fit behind those of
            // earlier types. With 300 nodes it starts at 300 / 16 * 2 = 36.
            if (off + nn_want > want_prov)
                want_prov = off + nn_want;
            int64_t got_e = 0, got_n = 0, got_c = 0;
            ASSERT_EQ(count_in_elements(m, t, got_e, got_n, got_c, off), 0);
            EXPECT_EQ(got_e, ne);
            EXPECT_EQ(got_n, nn_want);
            EXPECT_EQ(got_c, nc);
            EXPECT_EQ(m.prov_len, want_prov);
            off += got_n;
        }
        EXPECT_EQ(slice(m.m_subvolume_nodes, 0, off), want_nodes);
    }
}

// ---- Parallel collection against the one-at-a-time loop ----

struct collection {
    // Snapshot of one run, so a serial and a parallel run can be compared after their meshes are
    // gone. nvol and initial are kept because the expected list length depends on them.
    int rc = 0;
    int64_t nvol = 0, initial = 0;
    int64_t rank_nodes = 0, rank_elems = 0, prov_len = 0;
    size_t capacity = 0;  // follows from every resize and reserve of the node lists
    model_array<int32_t> elems_per, nodes_per, conns_per, nodes, trans, elems;
    std::string errors;
};

// The driver's allocations, with node lists of `initial` entries and
// element lists of `elems` entries (all of them when negative), then either
// the per-sub-volume loop or collect_subvolumes.
collection collect_with(const mesh_model& in, int64_t initial, bool parallel, const test_dir& dir,
                        int64_t elems = -1) {
    // Works on a copy, so each run starts from the same distributed mesh and cannot see what an
    // earlier run wrote.
    mesh_model m = in;
    const int64_t nvol = m.m_nvolumes;
    m.prov_len_e = 0;
    for (int64_t s = 0; s < nvol; ++s)
        m.prov_len_e += m.m_elems_per_subvolume[s];
    m.m_conns_per_subvolume.assign(nvol, 0);
    m.m_nodes_per_subvolume.assign(nvol, 0);
    m.prov_len = initial;
    m.m_subvolume_nodes.assign(initial, 0);
    m.m_subvolume_trans.assign(initial, 0);
    // Filled with -1, so places that one method writes and the other leaves alone show up as a
    // difference.
    m.m_subvolume_elems.assign(elems < 0 ? m.prov_len_e : elems, -1);
    m.m_nodeflag.assign(m.m_nnodes, 0);
    // The error text builds up over a test, so its state before the run is noted and cut off
    // afterwards. What remains is what this run reported.
    const std::string before = dir.err_text();
    collection c;
    if (parallel) {
        c.rc = collect_subvolumes(m, c.rank_nodes, c.rank_elems);
    } else {
        for (int64_t s = 0; s < nvol && c.rc == 0; ++s) {
            int64_t ne = 0, nn = 0, nc = 0;
            int32_t leaf = static_cast<int32_t>(m.m_tree_size - nvol + s);
            c.rc = count_in_subvolume(m, leaf, ne, nn, nc, m.prov_len, c.rank_nodes, c.rank_elems);
            if (c.rc != 0)
                break;
            m.m_elems_per_subvolume[s] = static_cast<int32_t>(ne);
            m.m_nodes_per_subvolume[s] = static_cast<int32_t>(nn);
            m.m_conns_per_subvolume[s] = static_cast<int32_t>(nc);
            c.rank_nodes += nn;
            c.rank_elems += ne;
        }
    }
    c.errors = dir.err_text().substr(before.size());
    c.nvol = nvol;
    c.initial = initial;
    c.prov_len = m.prov_len;
    c.capacity = m.m_subvolume_nodes.capacity();
    // After an error the lists stay empty in the snapshot, which leaves the return code, the
    // message and the totals up to the error for comparison.
    if (c.rc == 0) {
        c.elems_per = m.m_elems_per_subvolume;
        c.nodes_per = m.m_nodes_per_subvolume;
        c.conns_per = m.m_conns_per_subvolume;
        c.nodes = slice(m.m_subvolume_nodes, 0, c.rank_nodes);
        c.trans = slice(m.m_subvolume_trans, 0, c.rank_nodes);
        c.elems = m.m_subvolume_elems;
        EXPECT_EQ(static_cast<int64_t>(m.m_subvolume_nodes.size()), m.prov_len);
        EXPECT_EQ(static_cast<int64_t>(m.m_subvolume_trans.size()), m.prov_len);
    }
    return c;
}

// a is the parallel collection, b the loop. One sub-volume grows its node
// lists as the loop does; more are counted first, so lists too short are
// made once at the sub-volumes' total, with no room to spare.
void expect_same(const collection& a, const collection& b) {
    // The return code, messages and totals must agree in success and failure alike. The length and
    // capacity of the node lists follow different rules depending on the number of sub-volumes.
    EXPECT_EQ(a.rc, b.rc);
    EXPECT_EQ(a.errors, b.errors);
    EXPECT_EQ(a.rank_nodes, b.rank_nodes);
    EXPECT_EQ(a.rank_elems, b.rank_elems);
    if (a.nvol == 1) {
        EXPECT_EQ(a.prov_len, b.prov_len);
        EXPECT_EQ(a.capacity, b.capacity);
    } else if (a.rc == 0) {
        // For example, lists starting at 4285 entries with 35000 nodes to hold must end at 35000,
        // while lists starting at 30000 with 20000 nodes stay at 30000. In both cases the capacity
        // equals the length.
        EXPECT_EQ(a.prov_len, std::max(a.initial, a.rank_nodes));
        EXPECT_EQ(a.capacity, static_cast<size_t>(a.prov_len));
    }
    EXPECT_EQ(a.elems_per, b.elems_per);
    EXPECT_EQ(a.nodes_per, b.nodes_per);
    EXPECT_EQ(a.conns_per, b.conns_per);
    EXPECT_EQ(a.nodes, b.nodes);
    EXPECT_EQ(a.trans, b.trans);
    EXPECT_EQ(a.elems, b.elems);
}

// A mesh big enough for the parallel collection: elements of nearby nodes
// (a large sub-volume's nodes lie close) or of any nodes, or grid cells.
void large_mesh(mesh_model& m, std::mt19937& rng, mesh_kind kind, bool local) {
    // The sizes are fixed, and tests rely on them: the unstructured meshes have 30000 nodes and
    // 12000 elements, numbers that appear in expected messages. The planar grid has 299 * 249 =
    // 74451 cells, the volume grid 39 * 29 * 24 = 27144.
    set_default_param();
    m.m_form = mesh_form();
    m.m_form.mixed = kind == mesh_kind::mixed_type;
    if (kind == mesh_kind::grid_2d) {
        grid_mesh(m, rng, true, 300, 250, 1);
        return;
    }
    if (kind == mesh_kind::grid_3d) {
        grid_mesh(m, rng, false, 40, 30, 25);
        return;
    }
    lattice_nodes(m, rng, 30000);
    m.m_elemcoms = 8;
    random_elements(m, rng, 12000, kind == mesh_kind::mixed_type ? k_mixed_types : 7, local);
}

// Same lists and counts as the loop (node list sizes as expect_same says), on
// one thread and on four, from node lists of the node count or shorter, for
// every shape of mesh: small meshes (collected on one thread) and large ones.
TEST_F(Subvolume, ParallelCollectionMatchesLoop) {
    struct shape_case {
        mesh_kind kind;
        int trials;  // the first half small, the rest large
    };
    const shape_case cases[] = {{mesh_kind::single_type, 8},
                                {mesh_kind::mixed_type, 4},
                                {mesh_kind::grid_2d, 4},
                                {mesh_kind::grid_3d, 4}};
    std::mt19937 rng(7);
    // Noted so that the setting can be restored; omp_set_num_threads stays in force for later
    // tests in the same process.
    const int threads = omp_get_max_threads();
    for (const shape_case& sc : cases) {
        for (int trial = 0; trial < sc.trials; ++trial) {
            // Of eight trials, 0 and 1 have up to 120 nodes, 2 and 3 up to 20000, and 4 to 7 are
            // large. Small meshes run through depths 0 to 4, large ones through 0, 2 and 4 to save
            // time.
            const bool large = trial >= sc.trials / 2;
            for (int64_t n_layer = 0; n_layer <= 4; n_layer += large ? 2 : 1) {
                SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(sc.kind) << " trial " << trial
                                                << " n_layer " << n_layer);
                set_default_param();
                mesh_model m;
                if (large)
                    large_mesh(m, rng, sc.kind, trial % 2 == 1);
                else
                    random_mesh(m, rng, sc.kind, trial % 2 == 1, trial < sc.trials / 4 ? 120 : 20000);
                prepare_partition(m, n_layer);
                ASSERT_EQ(distribute(m), 0);
                // A mixed-type mesh may also come without room for all its
                // element lists: those that fit are written.
                model_array<int64_t> room = {m.m_nelements};
                if (sc.kind == mesh_kind::mixed_type)
                    room.push_back(m.m_nelements / 3);
                for (int64_t elems : room) {
                    for (int64_t initial : {m.m_nnodes, m.m_nnodes / 7}) {
                        // One serial run serves as the yardstick for both thread counts, since it
                        // starts from the same mesh and the same list lengths.
                        collection loop = collect_with(m, initial, false, *this, elems);
                        ASSERT_EQ(loop.rc, 0);
                        for (int t : {1, 4}) {
                            SCOPED_TRACE(testing::Message() << t << " threads, lists of " << initial << " and "
                                                            << elems);
                            omp_set_num_threads(t);
                            expect_same(collect_with(m, initial, true, *this, elems), loop);
                        }
                        omp_set_num_threads(threads);
                    }
                }
            }
        }
    }
}

// Triangles of three nodes of their own each, as an STL surface gives them,
// heaped into a corner of the box so that a few sub-volumes hold nearly all:
// the parallel collection lists the same nodes as the loop, also when one
// triangle's corners fall and when two triangles share a node, in which
// case the corners are no longer the nodes.
TEST_F(Subvolume, SurfaceOfSeparateTrianglesMatchesLoop) {
    std::mt19937 rng(17);
    const int threads = omp_get_max_threads();
    const int64_t nfacets = 12000;
    for (const char* variant : {"separate", "falling corners", "shared node"}) {
        SCOPED_TRACE(variant);
        set_default_param();
        mesh_model m;
        m.m_form = mesh_form();
        m.m_nnodes = 3 * nfacets;
        m.m_nelements = nfacets;
        m.m_elemcoms = 3;
        m.m_coords.resize(static_cast<size_t>(9 * nfacets));
        // The box is 4 wide, so its parts are 2 wide at depth 1 and 1 wide at depth 2. Points
        // below 0.7 fall into the first sub-volume at either depth, which gathers nine facets in
        // ten there.
        std::uniform_real_distribution<float> corner(0.0f, 0.7f), anywhere(0.0f, 4.0f);
        for (int64_t c = 0; c < 3 * nfacets; ++c) {
            // One facet in ten lies anywhere, the rest in a corner.
            const bool far = (c / 3) % 10 == 0;
            for (int a = 0; a < 3; ++a)
                m.m_coords[static_cast<size_t>(3 * c + a)] = far ? anywhere(rng) : corner(rng);
        }
        for (int a = 0; a < 3; ++a) {
            m.min[a] = 0.0f;
            m.max[a] = 4.0f;
        }
        m.m_connections.resize(static_cast<size_t>(3 * nfacets));
        // Corner c uses node c + 1, so the connectivity simply counts upward and no node occurs
        // twice. The two variants below each break one of these properties.
        for (int64_t c = 0; c < 3 * nfacets; ++c)
            m.m_connections[static_cast<size_t>(c)] = static_cast<int32_t>(c + 1);
        m.m_elemtypes.assign(nfacets, 2);
        // Facet 501 now reads 1504, 1506, 1505. The nodes are the same, but they no longer ascend,
        // so taking the corners over as the node list would leave it unsorted.
        if (std::string(variant) == "falling corners")
            std::swap(m.m_connections[3 * 501 + 1], m.m_connections[3 * 501 + 2]);
        // The last corner of facet 701 becomes node 2074, the first of facet 691, and node 2106 is
        // left unused. Both facets lie in the crowded corner, so their sub-volume has one node
        // fewer than it has corners.
        if (std::string(variant) == "shared node")
            m.m_connections[3 * 701 + 2] = m.m_connections[3 * 691];
        for (int64_t n_layer : {1, 2}) {
            SCOPED_TRACE(n_layer);
            // The partition is built again for each depth, and the distribution must follow it,
            // since its counts and element lists belong to one particular tree.
            prepare_partition(m, n_layer);
            ASSERT_EQ(distribute(m), 0);
            collection loop = collect_with(m, m.m_nnodes, false, *this);
            ASSERT_EQ(loop.rc, 0);
            for (int t : {1, 4, 7}) {
                SCOPED_TRACE(t);
                omp_set_num_threads(t);
                expect_same(collect_with(m, m.m_nnodes, true, *this), loop);
            }
            omp_set_num_threads(threads);
        }
    }
}

// A bad node number is reported for the first bad element in sub-volume
// order, whatever the thread count, with what was collected before it.
TEST_F(Subvolume, ParallelCollectionReportsFirstBadElement) {
    std::mt19937 rng(11);
    const int threads = omp_get_max_threads();
    mesh_model m;
    large_mesh(m, rng, mesh_kind::single_type, false);
    prepare_partition(m, 2);
    ASSERT_EQ(distribute(m), 0);
    // Corrupt a later corner (the distribution used the first) of elements
    // in two sub-volumes, the later sub-volume's element lower in number.
    const model_array<int64_t>& start = m.m_subvolume_elemlist_start;
    int64_t first_s = -1, last_s = -1;
    for (int64_t s = 0; s < m.m_nvolumes; ++s)
        if (start[s + 1] > start[s]) {
            if (first_s < 0)
                first_s = s;
            last_s = s;
        }
    // The test needs two different sub-volumes with elements; with one alone there would be no
    // order between the faults to check.
    ASSERT_LT(first_s, last_s);
    // Taken from the middle of the first filled sub-volume, so good elements are collected before
    // the fault. A list from 0 to 10, for instance, gives index 5.
    const int32_t late = m.m_subvolume_elemlist[start[first_s + 0] + (start[first_s + 1] - start[first_s]) / 2];
    const int32_t early = m.m_subvolume_elemlist[start[last_s]];
    // One fault is below the valid node numbers and the other just above them. The expected
    // message names node 0, which shows that the earlier sub-volume's fault won.
    m.m_connections[8 * late + 5] = 0;
    m.m_connections[8 * early + 3] = static_cast<int32_t>(m.m_nnodes + 1);
    collection loop = collect_with(m, m.m_nnodes / 5, false, *this);
    EXPECT_EQ(loop.rc, 255);
    EXPECT_EQ(loop.errors, " element " + std::to_string(late + 1) + " refers to node 0, outside 1 to 30000.\n");
    for (int t : {1, 4}) {
        SCOPED_TRACE(t);
        omp_set_num_threads(t);
        expect_same(collect_with(m, m.m_nnodes / 5, true, *this), loop);
    }
    omp_set_num_threads(threads);

    // A sub-volume's element list naming no element.
    m.m_connections[8 * late + 5] = 1;
    m.m_connections[8 * early + 3] = 1;
    // List entries count from 0, so the value 12000 is one past the last element and is reported
    // as element 12001.
    m.m_subvolume_elemlist[start[last_s]] = static_cast<int32_t>(m.m_nelements);
    loop = collect_with(m, m.m_nnodes, false, *this);
    EXPECT_EQ(loop.rc, 255);
    EXPECT_NE(loop.errors.find("names element 12001 of 12000"), std::string::npos) << loop.errors;
    omp_set_num_threads(4);
    expect_same(collect_with(m, m.m_nnodes, true, *this), loop);
    omp_set_num_threads(threads);
}

// The same for grid cells and mixed types: a cell whose corners leave the
// grid, a corner that names no node.
TEST_F(Subvolume, ParallelCollectionReportsFaultsOfEveryShape) {
    std::mt19937 rng(13);
    const int threads = omp_get_max_threads();
    for (mesh_kind kind : {mesh_kind::grid_2d, mesh_kind::grid_3d, mesh_kind::mixed_type}) {
        SCOPED_TRACE(static_cast<int>(kind));
        mesh_model m;
        large_mesh(m, rng, kind, true);
        prepare_partition(m, 2);
        ASSERT_EQ(distribute(m), 0);
        // The first element of the last sub-volume that has any.
        const model_array<int64_t>& start = m.m_subvolume_elemlist_start;
        int64_t last_s = m.m_nvolumes - 1;
        // Stops at the last sub-volume that has elements. It has no lower bound, so it depends on
        // the mesh having at least one element.
        while (start[last_s + 1] == start[last_s])
            --last_s;
        const int32_t e = m.m_subvolume_elemlist[start[last_s]];
        std::string error;
        if (kind == mesh_kind::mixed_type) {
            // Elements start at varying places, so the last corner is the element's offset plus
            // its node count minus one: an element of three nodes starting at 40 has it at 42.
            m.m_connections[m.m_conn_offset[e] + nodes_per_element[m.m_elemtypes[e]] - 1] = 0;
            error = " element " + std::to_string(e + 1) + " refers to node 0, outside 1 to 30000.\n";
        } else {
            // With an origin this high, the neighbouring corners at +1 and at +d1 lie past the
            // last node. The change comes after the distribution, so the cell keeps its place in
            // the list.
            m.m_elem_origin[e] = static_cast<int32_t>(m.m_nnodes);
            error = " cell " + std::to_string(e + 1) + " has corners outside the " + std::to_string(m.m_nnodes) +
                    " nodes.\n";
        }
        collection loop = collect_with(m, m.m_nnodes / 3, false, *this);
        EXPECT_EQ(loop.rc, 255);
        EXPECT_EQ(loop.errors, error);
        for (int t : {1, 4}) {
            SCOPED_TRACE(t);
            omp_set_num_threads(t);
            expect_same(collect_with(m, m.m_nnodes / 3, true, *this), loop);
        }
        omp_set_num_threads(threads);
    }
}

}  // namespace

namespace {

// One or a few sub-volumes larger than a thread's share are collected by the
// whole team: the same lists as the loop for any team size (pieces of the
// node range that do not fall on whole words), and a bad corner in the last
// piece of the last sub-volume is still the one reported.
TEST_F(Subvolume, FewLargeSubvolumesMatchLoopOnAnyTeam) {
    std::mt19937 rng(23);
    const int threads = omp_get_max_threads();
    for (mesh_kind kind : {mesh_kind::single_type, mesh_kind::mixed_type}) {
        // Depth 0 gives one sub-volume that holds the entire mesh, and depth 1 gives eight, so
        // there are few sub-volumes to share out among the threads.
        for (int64_t n_layer : {0, 1}) {
            for (bool bad : {false, true}) {
                SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << " n_layer " << n_layer
                                                << (bad ? " bad corner" : ""));
                mesh_model m;
                large_mesh(m, rng, kind, true);
                prepare_partition(m, n_layer);
                ASSERT_EQ(distribute(m), 0);
                if (bad) {
                    const model_array<int64_t>& start = m.m_subvolume_elemlist_start;
                    // The last entry of the whole element list, so nearly all the collecting has
                    // been done before the fault is met in order.
                    const int32_t e = m.m_subvolume_elemlist[start[m.m_nvolumes] - 1];
                    // Start of the element's corners. Single-type elements have a fixed length of
                    // 8, so element 11999 starts at 95992. The product is taken in 64 bits, as the
                    // index is.
                    const int64_t at = kind == mesh_kind::mixed_type ? m.m_conn_offset[e] : 8 * int64_t{e};
                    m.m_connections[at + 1] = static_cast<int32_t>(m.m_nnodes + 1);
                }
                collection loop = collect_with(m, m.m_nnodes, false, *this);
                // Checks the yardstick itself first: if the planted fault went unnoticed by the
                // loop, agreement with the parallel run would say nothing about error handling.
                ASSERT_EQ(loop.rc, bad ? 255 : 0);
                // Includes team sizes that are not powers of two, so the work is divided in
                // different ways while the result must stay the same.
                for (int t : {2, 3, 5, 8}) {
                    SCOPED_TRACE(testing::Message() << t << " threads");
                    omp_set_num_threads(t);
                    expect_same(collect_with(m, m.m_nnodes, true, *this), loop);
                }
                omp_set_num_threads(threads);
            }
        }
    }
}

}  // namespace
