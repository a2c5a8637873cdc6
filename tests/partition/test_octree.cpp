/*
 * Checks the octree that cuts a box in half along x, y and z at each level, and the two ways to
 * find the leaf of a point. create_tree_struct stores the nodes level by level in one array: the
 * root is 0, the children of node q are 8q + 1 to 8q + 8, and the leaves are the last 8^n_layer
 * entries. locate_leaf walks down that tree, while make_leaf_locator prepares a per-axis search
 * from it that must agree with the walk. Both take the layer count the tree was built with.
 */
#include "filter/partition/filter_octree.h"

#include "tests/support/test_support.h"

#include <cmath>
#include <limits>
#include <random>

namespace {

class Octree : public test_dir {};

// With a box from 0 to 2 the cuts fall on 1, then 0.5 and 1.5, which a float holds exactly, so
// bounds can be compared with EXPECT_EQ.
const float k_lo[3] = {0.0f, 0.0f, 0.0f};
const float k_hi[3] = {2.0f, 2.0f, 2.0f};

// Sub-volume of a point in a tree of n_layer levels.
int64_t subvolume_of(const model_array<octree_node>& tree, int64_t n_layer, float x, float y, float z) {
    int64_t leaves = 1;
    for (int64_t i = 0; i < n_layer; ++i)
        leaves *= 8;
    // Subtracts the index of the first leaf: with two layers that is 73 - 64 = 9, so leaf 22 is
    // sub-volume 13.
    return locate_leaf(tree, n_layer, x, y, z) - (static_cast<int64_t>(tree.size()) - leaves);
}

TEST_F(Octree, SizesFollowLayerCount) {
    // Sums of powers of eight, such as 1 + 8 + 64 = 73 for two layers. Negative layer counts give
    // the root alone, like 0.
    const int64_t k_sizes[] = {1, 9, 73, 585, 4681};
    for (int64_t n_layer = -2; n_layer <= 4; ++n_layer) {
        SCOPED_TRACE(n_layer);
        model_array<octree_node> tree;
        int64_t size = -1;
        ASSERT_EQ(create_tree_struct(n_layer, k_lo, k_hi, size, tree), 0);
        int64_t want = k_sizes[n_layer < 0 ? 0 : n_layer];
        EXPECT_EQ(size, want);
        EXPECT_EQ(static_cast<int64_t>(tree.size()), want);
    }
}

TEST_F(Octree, LayerZeroIsRootAlone) {
    model_array<octree_node> tree;
    int64_t size = 0;
    ASSERT_EQ(create_tree_struct(0, k_lo, k_hi, size, tree), 0);
    ASSERT_EQ(size, 1);
    EXPECT_EQ(tree[0].parent, -1);
    EXPECT_EQ(tree[0].nchildren, 0);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(tree[0].min[a], k_lo[a]);
        EXPECT_EQ(tree[0].max[a], k_hi[a]);
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // With no level to descend the coordinates are not compared, so points outside and even NaN
    // end at the root.
    EXPECT_EQ(locate_leaf(tree, 0, 1.5f, 1.5f, 1.5f), 0);
    EXPECT_EQ(locate_leaf(tree, 0, -9.0f, 99.0f, nan), 0);
}

TEST_F(Octree, LinksAndSlotHalves) {
    model_array<octree_node> tree;
    int64_t size = 0;
    ASSERT_EQ(create_tree_struct(2, k_lo, k_hi, size, tree), 0);
    ASSERT_EQ(size, 73);
    // Nodes 0 to 8 are the inner ones; the last of them, node 8, has the children 65 to 72, which
    // end the array.
    for (int64_t q = 0; q < 9; ++q) {
        EXPECT_EQ(tree[q].nchildren, 8);
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(tree[q].children[k], 8 * q + 1 + k);
            EXPECT_EQ(tree[8 * q + 1 + k].parent, q);
        }
    }
    for (int64_t q = 9; q < 73; ++q)
        EXPECT_EQ(tree[q].nchildren, 0);

    // Upper half per axis for each slot.
    const int k_upper[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                               {0, 1, 1}, {1, 1, 1}, {1, 0, 1}, {0, 0, 1}};
    // Slots are not a binary count of the axes: 0 to 3 go round the lower z half, and 4 to 7 go
    // back round the upper one. Slot 5 is upper on all three axes, slot 2 on x and y only.
    for (int k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        const octree_node& c = tree[1 + k];
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(c.min[a], k_upper[k][a] ? 1.0f : 0.0f);
            EXPECT_EQ(c.max[a], k_upper[k][a] ? 2.0f : 1.0f);
        }
    }
    // Slots 0 and 7 differ only in z.
    EXPECT_EQ(tree[1].min[0], tree[8].min[0]);
    EXPECT_EQ(tree[1].min[1], tree[8].min[1]);
    EXPECT_NE(tree[1].min[2], tree[8].min[2]);

    // Sub-volume 13 = digits 1, 5: slot 5 of slot 1 of the root, node 22.
    const octree_node& n22 = tree[22];
    // Node 22 is 8 * 2 + 1 + 5, so its parent is 2, and its sub-volume is 1 * 8 + 5 = 13.
    EXPECT_EQ(n22.parent, 2);
    float cx = 0.5f * (n22.min[0] + n22.max[0]);
    float cy = 0.5f * (n22.min[1] + n22.max[1]);
    float cz = 0.5f * (n22.min[2] + n22.max[2]);
    EXPECT_EQ(locate_leaf(tree, 2, cx, cy, cz), 22);
    EXPECT_EQ(subvolume_of(tree, 2, cx, cy, cz), 13);
}

TEST_F(Octree, MidpointGoesLow) {
    model_array<octree_node> tree;
    int64_t size = 0;
    ASSERT_EQ(create_tree_struct(1, k_lo, k_hi, size, tree), 0);
    // The next float after the cut at 1, the smallest value that belongs to the upper half.
    const float above = std::nextafter(1.0f, 2.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct point_case {
        float x, y, z;
        int32_t leaf;
    };
    // Only a coordinate strictly above the cut goes up, so a point on the cut goes low, and so
    // does NaN, which is above nothing. The leaf is 1 + slot: (nan, above, nan) is upper in y
    // alone, which is slot 3 and leaf 4.
    const point_case k_cases[] = {
        {1.0f, 1.0f, 1.0f, 1},     {above, 1.0f, 1.0f, 2},    {above, above, 1.0f, 3},
        {1.0f, above, 1.0f, 4},    {1.0f, above, above, 5},   {above, above, above, 6},
        {above, 1.0f, above, 7},   {1.0f, 1.0f, above, 8},    {nan, nan, nan, 1},
        {nan, above, nan, 4},      {-5.0f, -5.0f, -5.0f, 1},  {5.0f, 5.0f, 5.0f, 6},
        {-5.0f, 5.0f, 5.0f, 5},
    };
    for (const point_case& c : k_cases) {
        SCOPED_TRACE(testing::Message() << c.x << " " << c.y << " " << c.z);
        EXPECT_EQ(locate_leaf(tree, 1, c.x, c.y, c.z), c.leaf);
    }
}

TEST_F(Octree, OutsidePointsTakeNearBoundaryLeaf) {
    model_array<octree_node> tree;
    int64_t size = 0;
    ASSERT_EQ(create_tree_struct(2, k_lo, k_hi, size, tree), 0);
    // A point outside the box falls on the same side at both levels, so its slot digit repeats:
    // upper on all axes is slot 5 twice, 5 * 8 + 5 = 45.
    EXPECT_EQ(subvolume_of(tree, 2, -1.0f, -1.0f, -1.0f), 0);
    EXPECT_EQ(subvolume_of(tree, 2, 9.0f, 9.0f, 9.0f), 5 * 8 + 5);
    EXPECT_EQ(subvolume_of(tree, 2, -9.0f, 9.0f, 9.0f), 4 * 8 + 4);
    EXPECT_EQ(subvolume_of(tree, 2, 9.0f, -9.0f, -9.0f), 1 * 8 + 1);
}

TEST_F(Octree, FlatBoxUsesLowerZOnly) {
    // Both z bounds are 3, so the z cut is 3 too and a point at z = 3 is never above it.
    const float lo[3] = {0.0f, 0.0f, 3.0f};
    const float hi[3] = {1.0f, 1.0f, 3.0f};
    model_array<octree_node> tree;
    int64_t size = 0;
    ASSERT_EQ(create_tree_struct(2, lo, hi, size, tree), 0);
    model_array<int> hits(64, 0);
    for (int j = 0; j <= 20; ++j)
        for (int k = 0; k <= 20; ++k)
            ++hits[subvolume_of(tree, 2, k / 20.0f, j / 20.0f, 3.0f)];
    for (int m = 0; m < 64; ++m) {
        // Slots 0 to 3 are the lower z half, so both base-8 digits must be below 4. That leaves 16
        // of the 64 sub-volumes, and the 21 x 21 points reach them all.
        bool low_digits = (m / 8) < 4 && (m % 8) < 4;
        EXPECT_EQ(hits[m] > 0, low_digits) << "sub-volume " << m;
    }
}

// Every located leaf's stored box holds the point, at every depth.
TEST_F(Octree, LocatedLeafBoxHoldsPoint) {
    // Uneven bounds of very different size, so that midpoints get rounded and the stored boxes
    // must still agree with the descent.
    const float lo[3] = {-1.3f, 0.7f, 1e-3f};
    const float hi[3] = {2.9f, 0.71f, 5e4f};
    std::mt19937 rng(7);
    for (int64_t n_layer = 1; n_layer <= 3; ++n_layer) {
        model_array<octree_node> tree;
        int64_t size = 0;
        ASSERT_EQ(create_tree_struct(n_layer, lo, hi, size, tree), 0);
        // Gets the leaf count back from the tree size: (73 * 7 + 1) / 8 = 64.
        int64_t leaves = (size * 7 + 1) / 8;
        for (int i = 0; i < 2000; ++i) {
            float p[3];
            for (int a = 0; a < 3; ++a)
                p[a] = std::uniform_real_distribution<float>(lo[a], hi[a])(rng);
            int32_t leaf = locate_leaf(tree, n_layer, p[0], p[1], p[2]);
            ASSERT_GE(leaf, size - leaves);
            ASSERT_LT(leaf, size);
            for (int a = 0; a < 3; ++a) {
                // Both bounds are inclusive, because a point on a cut lies in the lower box, whose
                // max is that cut.
                EXPECT_LE(tree[leaf].min[a], p[a]);
                EXPECT_GE(tree[leaf].max[a], p[a]);
            }
        }
    }
}

// The per-axis locator finds the same leaf as the walk, for points on cuts,
// outside the box, NaN, and for flat and overflowing boxes.
TEST_F(Octree, LocatorMatchesWalk) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct box_case {
        float lo[3], hi[3];
    };
    // An ordinary box, one flat in z, and one whose x bounds add up to more than a float can hold.
    const box_case k_boxes[] = {{{0, 0, 0}, {2, 2, 2}},
                                {{-1.3f, 0.7f, 3.0f}, {2.9f, 0.71f, 3.0f}},
                                {{2e38f, -3e38f, 1e-30f}, {3e38f, 3e38f, 2e-30f}}};
    std::mt19937 rng(11);
    for (const box_case& b : k_boxes) {
        for (int64_t n_layer = 0; n_layer <= 4; ++n_layer) {
            SCOPED_TRACE(testing::Message() << "n_layer " << n_layer << " lo.x " << b.lo[0]);
            model_array<octree_node> tree;
            int64_t size = 0;
            ASSERT_EQ(create_tree_struct(n_layer, b.lo, b.hi, size, tree), 0);
            leaf_locator loc;
            ASSERT_EQ(make_leaf_locator(tree, n_layer, loc), 0);
            // Candidate coordinates per axis: every stored bound, its
            // neighbours, outside values and NaN.
            model_array<float> values[3];
            for (int a = 0; a < 3; ++a) {
                for (const octree_node& node : tree)
                    for (float v : {node.min[a], node.max[a]})
                        values[a].insert(values[a].end(),
                                         {v, std::nextafter(v, -INFINITY), std::nextafter(v, INFINITY)});
                // Near 2e38 subtracting 1 changes nothing in a float, so the infinities are what
                // surely lies outside there.
                values[a].insert(values[a].end(), {nan, -INFINITY, INFINITY, b.lo[a] - 1.0f, b.hi[a] + 1.0f});
            }
            // Draws each axis on its own. At four layers an axis has 4681 * 6 + 5 = 28091
            // candidates, too many to try in all combinations.
            for (int i = 0; i < 3000; ++i) {
                float p[3];
                for (int a = 0; a < 3; ++a)
                    p[a] = values[a][std::uniform_int_distribution<size_t>(0, values[a].size() - 1)(rng)];
                ASSERT_EQ(loc.locate(p[0], p[1], p[2]), locate_leaf(tree, n_layer, p[0], p[1], p[2]))
                    << p[0] << " " << p[1] << " " << p[2];
            }
        }
    }
    model_array<octree_node> tree;
    int64_t size = 0;
    ASSERT_EQ(create_tree_struct(2, k_lo, k_hi, size, tree), 0);
    leaf_locator loc;
    // Three levels need 585 nodes and this tree has 73, so the locator is refused.
    EXPECT_EQ(make_leaf_locator(tree, 3, loc), 255);
    EXPECT_EQ(err_text(), " octree of 73 nodes has no 3 levels.\n");
}

// The midpoint's sum is a float: two huge bounds overflow to infinity.
TEST_F(Octree, MidpointSumRoundsToFloat) {
    const float lo[3] = {2e38f, 0.0f, 0.0f};
    const float hi[3] = {3e38f, 1.0f, 1.0f};
    model_array<octree_node> tree;
    int64_t size = 0;
    ASSERT_EQ(create_tree_struct(1, lo, hi, size, tree), 0);
    // Node 1 is the lower half in x, so its max is the cut. 2e38 + 3e38 passes the float limit of
    // about 3.4e38, and halving infinity leaves infinity.
    EXPECT_TRUE(std::isinf(tree[1].max[0]));
    EXPECT_EQ(tree[1].max[1], 0.5f);
}

TEST_F(Octree, TooManyLayersIsAllocationFailure) {
    // 11 layers would take 9817068105 nodes, more than a 32-bit index can number; for 40 and 1000
    // layers the node count does not even fit in 64 bits.
    for (int64_t n_layer : {11, 40, 1000}) {
        SCOPED_TRACE(n_layer);
        // Starts with three nodes and a size of 5, so the checks below show that a failure empties
        // both.
        model_array<octree_node> tree(3);
        int64_t size = 5;
        EXPECT_EQ(create_tree_struct(n_layer, k_lo, k_hi, size, tree), 255);
        EXPECT_TRUE(tree.empty());
        EXPECT_EQ(size, 0);
    }
    const std::string line = " can not allocate memory(tree).\n";
    EXPECT_EQ(err_text(), line + line + line);
}

}  // namespace
