#include "filter/unstructured/filter_split_nodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "filter/core/filter_parallel.h"

namespace {

// The type's nodes and local numbers as a plain sort gives them.
void expect_as_sorted(const std::vector<int32_t>& corners, int64_t nnodes) {
    std::vector<int32_t> want(corners.begin(), corners.end());
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());

    type_nodes nodes;
    int64_t bad = 0;
    ASSERT_EQ(collect_type_nodes(corners.data(), static_cast<int64_t>(corners.size()), nnodes, nodes, bad), 0);
    EXPECT_EQ(bad, -1);
    ASSERT_EQ(nodes.count, static_cast<int64_t>(want.size()));
    std::vector<int32_t> list(want.size(), -1);
    list_type_nodes(nodes, nnodes, list.data());
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(list[i], want[i] - 1) << i;
    std::vector<int32_t> numbered = corners;
    number_type_corners(nodes, numbered.data(), static_cast<int64_t>(numbered.size()));
    for (size_t i = 0; i < corners.size(); ++i) {
        const auto at = std::lower_bound(want.begin(), want.end(), corners[i]) - want.begin();
        ASSERT_EQ(numbered[i], at + 1) << i;
    }
}

// Corners near each other (a numbered mesh), spread over every node, on a
// node count that is no multiple of 64, over many chunks and within one.
TEST(SplitNodes, ListsAndNumbersAsASortWould) {
    std::mt19937 rng(7);
    struct row {
        const char* what;
        int64_t corners, nnodes;
        bool local;
    };
    const row rows[] = {
        {"one corner", 1, 1, true},
        {"one chunk, spread", 1000, 70, false},
        {"many chunks, local", 5 * k_chunk + 17, 300001, true},
        {"many chunks, spread", 3 * k_chunk + 5, 2 * k_chunk + 63, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<int32_t> corners(static_cast<size_t>(r.corners));
        for (int64_t i = 0; i < r.corners; ++i) {
            const int64_t centre = r.local ? i * r.nnodes / r.corners : 0;
            const int64_t width = r.local ? 40 : r.nnodes;
            const int64_t q = centre + static_cast<int64_t>(rng() % static_cast<uint32_t>(width));
            corners[static_cast<size_t>(i)] = static_cast<int32_t>(std::min(q, r.nnodes - 1) + 1);
        }
        // The last node and the first are in, once at least.
        corners.front() = 1;
        corners.back() = static_cast<int32_t>(r.nnodes);
        expect_as_sorted(corners, r.nnodes);
    }
}

TEST(SplitNodes, NoCornersGiveNoNodes) {
    type_nodes nodes;
    int64_t bad = 0;
    ASSERT_EQ(collect_type_nodes(nullptr, 0, 100, nodes, bad), 0);
    EXPECT_EQ(bad, -1);
    EXPECT_EQ(nodes.count, 0);
}

// The first corner outside 1..nnodes is named, in whichever chunk it lies.
TEST(SplitNodes, CornerThatNamesNoNodeIsFound) {
    for (int32_t wrong : {0, -3, 101}) {
        for (int64_t at : {int64_t{5}, 2 * k_chunk + 1}) {
            SCOPED_TRACE(std::to_string(wrong) + " at " + std::to_string(at));
            std::vector<int32_t> corners(static_cast<size_t>(3 * k_chunk), 50);
            corners[static_cast<size_t>(at)] = wrong;
            corners[static_cast<size_t>(at) + 7] = wrong;
            type_nodes nodes;
            int64_t bad = -1;
            ASSERT_EQ(collect_type_nodes(corners.data(), static_cast<int64_t>(corners.size()), 100, nodes, bad), 0);
            EXPECT_EQ(bad, at);
        }
    }
}

}  // namespace
