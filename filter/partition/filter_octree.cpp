// The sub-volume octree: a complete tree stored breadth-first, so node q's
// children are nodes 8q+1 .. 8q+8 and leaf m of the last level is node
// tree_size - 8^n_layer + m.
#include "filter/partition/filter_octree.h"

#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"

#include <cstdint>

namespace {

// Child slot halves: 1 takes the upper half of that axis. The order is not
// a plain x-y-z bit number; files and indices depend on it.
constexpr int k_slot_upper[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                    {0, 1, 1}, {1, 1, 1}, {1, 0, 1}, {0, 0, 1}};

// Slot of the child whose halves are x | y << 1 | z << 2 (1 = upper).
constexpr int k_slot_of_halves[8] = {0, 1, 3, 2, 7, 6, 4, 5};

// Midpoint with the sum rounded to float before halving: building and walking
// must agree bit for bit, or a point could fall outside its child's box.
inline float midpoint(float a, float b) {
    float s = a + b;
    float mid = s * 0.5f;
    return mid;
}

}  // namespace

int create_tree_struct(int64_t n_layer, const float min[3], const float max[3], int64_t& tree_size,
                       model_array<octree_node>& tree) {
    // Node indices are stored as 32-bit numbers, so a larger tree cannot be
    // represented: treat it as running out of memory.
    int64_t size = 1;
    int64_t p = 1;
    bool too_large = false;
    for (int64_t i = 0; i < n_layer; ++i) {
        if (p > INT32_MAX / 8 || size > INT32_MAX - p * 8) {
            too_large = true;
            break;
        }
        p *= 8;
        size += p;
    }
    release(tree);
    if (too_large) {
        tree_size = 0;
        log_message(LOG_ERROR, "can not allocate memory(tree).\n");
        return 255;
    }
    tree_size = size;
    if (allocate(tree, size, "tree") != 0) {
        tree_size = 0;
        return 255;
    }

    octree_node& root = tree[0];
    root.parent = -1;
    root.nchildren = 0;
    for (int a = 0; a < 3; ++a) {
        root.max[a] = max[a];
        root.min[a] = min[a];
    }

    // Parents in index order hand out children in slot order; this is the
    // breadth-first queue without storing it.
    int64_t next = 1;
    for (int64_t q = 0; next < size; ++q) {
        octree_node& parent = tree[q];
        parent.nchildren = 8;
        float mid[3];
        for (int a = 0; a < 3; ++a)
            mid[a] = midpoint(parent.min[a], parent.max[a]);
        for (int k = 0; k < 8; ++k, ++next) {
            octree_node& child = tree[next];
            parent.children[k] = static_cast<int32_t>(next);
            child.parent = static_cast<int32_t>(q);
            child.nchildren = 0;
            for (int a = 0; a < 3; ++a) {
                if (k_slot_upper[k][a]) {
                    child.min[a] = mid[a];
                    child.max[a] = parent.max[a];
                } else {
                    child.min[a] = parent.min[a];
                    child.max[a] = mid[a];
                }
            }
        }
    }
    return 0;
}

int32_t locate_leaf(const model_array<octree_node>& tree, int64_t n_layer, float x, float y, float z) {
    const int64_t size = static_cast<int64_t>(tree.size());
    int64_t q = 0;
    for (int64_t level = 0; level < n_layer && q < size; ++level) {
        const octree_node& node = tree[q];
        // A leaf ends the walk early rather than reading unset children.
        if (node.nchildren != 8)
            break;
        // NaN compares false and so takes the lower half, like a point on
        // the midpoint.
        int halves = (x > midpoint(node.min[0], node.max[0]) ? 1 : 0) |
                     (y > midpoint(node.min[1], node.max[1]) ? 2 : 0) |
                     (z > midpoint(node.min[2], node.max[2]) ? 4 : 0);
        int64_t child = 8 * q + 1 + k_slot_of_halves[halves];
        if (child >= size)
            break;
        q = child;
    }
    return static_cast<int32_t>(q);
}

int make_leaf_locator(const model_array<octree_node>& tree, int64_t n_layer, leaf_locator& loc) {
    int64_t size = 1;
    int64_t p = 1;
    for (int64_t i = 0; i < n_layer && size <= INT32_MAX; ++i) {
        p *= 8;
        size += p;
    }
    if (n_layer < 0 || tree.empty() || static_cast<int64_t>(tree.size()) != size) {
        log_message(LOG_ERROR, "octree of %lld nodes has no %lld levels.\n", static_cast<long long>(tree.size()),
                    static_cast<long long>(n_layer));
        return 255;
    }
    loc.n_layer = n_layer;
    // Entry i's interval is [lo[i], hi[i]]; its halves are entries 2i, 2i+1.
    const size_t count = size_t{1} << n_layer;
    model_array<float> lo(count), hi(count);
    for (int a = 0; a < 3; ++a) {
        model_array<float>& cut = loc.cut[a];
        cut.assign(count, 0.0f);
        if (count < 2)
            continue;
        lo[1] = tree[0].min[a];
        hi[1] = tree[0].max[a];
        for (size_t i = 1; i < count; ++i) {
            cut[i] = midpoint(lo[i], hi[i]);
            if (2 * i + 1 < count) {
                lo[2 * i] = lo[i];
                hi[2 * i] = cut[i];
                lo[2 * i + 1] = cut[i];
                hi[2 * i + 1] = hi[i];
            }
        }
    }
    return 0;
}
