#include "filter/input/filter_id_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/adversarial_ids.h"
#include "tests/support/test_support.h"

namespace {

class IdIndex : public test_dir {};

using rule = id_index::repeated;

// find() of every id in `lookups`, after building over `ids`.
std::vector<int32_t> find_all(const std::vector<int32_t>& ids, rule r, const std::vector<int32_t>& lookups) {
    id_index index;
    EXPECT_EQ(index.build(ids.data(), static_cast<int64_t>(ids.size()), r, "test ids"), 0);
    std::vector<int32_t> got;
    for (int32_t id : lookups)
        got.push_back(index.find(id));
    return got;
}

TEST_F(IdIndex, PositionsOfIds) {
    struct id_case {
        const char* name;
        std::vector<int32_t> ids;
        rule r;
        std::vector<int32_t> lookups;
        std::vector<int32_t> expected;
    };
    const id_case k_cases[] = {
        {"dense in order", {1, 2, 3}, rule::first_wins, {1, 2, 3, 0, 4}, {1, 2, 3, 0, 0}},
        {"dense shuffled", {5, 3, 9, 4}, rule::first_wins, {9, 5, 3, 4, 6, 2, 10}, {3, 1, 2, 4, 0, 0, 0}},
        {"dense negative", {-3, 0, -7, 2}, rule::last_wins, {-7, -3, 0, 2, -8, -1, 3}, {3, 1, 2, 4, 0, 0, 0}},
        {"dense repeated, first", {7, 8, 7, 9, 8}, rule::first_wins, {7, 8, 9}, {1, 2, 4}},
        {"dense repeated, last", {7, 8, 7, 9, 8}, rule::last_wins, {7, 8, 9}, {3, 5, 4}},
        {"scattered", {1000000, -5000000, 30, 2000000000}, rule::first_wins,
         {30, 1000000, 2000000000, -5000000, 31, 0, -30, 1000001}, {3, 1, 4, 2, 0, 0, 0, 0}},
        {"extremes", {INT32_MAX, INT32_MIN, -1, 0}, rule::first_wins,
         {INT32_MIN, INT32_MAX, 0, -1, 1, INT32_MIN + 1, INT32_MAX - 1}, {2, 1, 4, 3, 0, 0, 0}},
        {"extremes repeated, first", {INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX}, rule::first_wins,
         {INT32_MIN, INT32_MAX}, {1, 2}},
        {"extremes repeated, last", {INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX}, rule::last_wins,
         {INT32_MIN, INT32_MAX}, {3, 4}},
        {"one id", {INT32_MIN}, rule::last_wins, {INT32_MIN, INT32_MAX, 0}, {1, 0, 0}},
        {"no ids", {}, rule::first_wins, {0, 1, INT32_MIN}, {0, 0, 0}},
    };
    for (const id_case& c : k_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_all(c.ids, c.r, c.lookups), c.expected);
    }
    id_index never_built;
    EXPECT_EQ(never_built.find(0), 0);
    EXPECT_EQ(never_built.find(INT32_MIN), 0);
    EXPECT_EQ(err_text(), "");
}

// Many ids with repeats, compact (a direct table, filled in parallel parts)
// and scattered (hashed, long probe runs included): every id and many absent
// ones must agree with a plain map filled in order.
TEST_F(IdIndex, MatchesOrderedMapOnLargeInputs) {
    std::mt19937 rng(2024);
    const int64_t n = 200000;
    struct layout {
        const char* name;
        int64_t spread;   // ids are multiples of it, offset by base
        int32_t base;
    };
    const layout k_layouts[] = {
        {"compact", 1, -1000},
        {"strided", 1024, INT32_MIN + 7},
        {"wide", 10007, -1000000000},
    };
    for (const layout& l : k_layouts) {
        std::vector<int32_t> ids(n);
        for (int64_t i = 0; i < n; ++i)
            ids[i] = static_cast<int32_t>(l.base + l.spread * static_cast<int64_t>(rng() % (n * 3 / 4)));
        for (rule r : {rule::first_wins, rule::last_wins}) {
            SCOPED_TRACE(testing::Message() << l.name << (r == rule::first_wins ? " first" : " last"));
            std::map<int32_t, int32_t> want;
            for (int64_t i = 0; i < n; ++i) {
                if (r == rule::last_wins || want.count(ids[i]) == 0)
                    want[ids[i]] = static_cast<int32_t>(i + 1);
            }
            id_index index;
            ASSERT_EQ(index.build(ids.data(), n, r, "test ids"), 0);
            int64_t wrong = 0;
            for (int64_t k = -2; k < n * 3 / 4 + 2; ++k) {
                const int32_t id = static_cast<int32_t>(l.base + l.spread * k);
                auto it = want.find(id);
                if (index.find(id) != (it == want.end() ? 0 : it->second))
                    ++wrong;
                if (l.spread > 1 && index.find(id + 1) != 0)
                    ++wrong;
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

// Ids chosen against the hash (one probe run of every id, or short inserts
// lined up into one run) get the sorted form, whose cost they cannot choose;
// scattered ids of no such choice keep the hash table. Either way every id
// and absent ones are found as a plain map says. (Times are in the id
// benchmark, as a ratio to scattered ids.)
TEST_F(IdIndex, IdsChosenAgainstTheHashCannotChooseTheCost) {
    std::mt19937 rng(7);
    const int64_t n = 5000;
    std::vector<int32_t> scattered(n);
    for (int32_t& id : scattered)
        id = static_cast<int32_t>(rng());
    struct id_set {
        const char* name;
        std::vector<int32_t> ids;
        id_index::layout want;
    };
    const id_set sets[] = {
        {"one run", ids_in_one_run(n, 4), id_index::layout::sorted},
        {"lined up", ids_lined_up(n, 2 * id_index::k_max_run), id_index::layout::sorted},
        {"scattered", scattered, id_index::layout::hashed},
    };
    for (const id_set& s : sets) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(static_cast<int64_t>(s.ids.size()), n);
        for (rule r : {rule::first_wins, rule::last_wins}) {
            // Repeats: the second half again, so the rule matters.
            std::vector<int32_t> ids = s.ids;
            ids.insert(ids.end(), s.ids.begin() + n / 2, s.ids.end());
            std::map<int32_t, int32_t> want;
            for (size_t i = 0; i < ids.size(); ++i)
                if (r == rule::last_wins || want.count(ids[i]) == 0)
                    want[ids[i]] = static_cast<int32_t>(i + 1);
            id_index index;
            ASSERT_EQ(index.build(ids.data(), static_cast<int64_t>(ids.size()), r, "test ids"), 0);
            EXPECT_EQ(index.kind(), s.want);
            int64_t wrong = 0;
            for (const auto& [id, number] : want) {
                wrong += index.find(id) != number;
                if (want.count(id + 1) == 0)
                    wrong += index.find(id + 1) != 0;
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

// Building again replaces the earlier ids, whichever layout each took.
TEST_F(IdIndex, RebuildForgetsEarlierIds) {
    const std::vector<int32_t> scattered = {5, 2000000000, -2000000000};
    const std::vector<int32_t> dense = {3, 4, 5};
    id_index index;
    ASSERT_EQ(index.build(scattered.data(), 3, rule::first_wins, "test ids"), 0);
    EXPECT_EQ(index.find(2000000000), 2);
    ASSERT_EQ(index.build(dense.data(), 3, rule::first_wins, "test ids"), 0);
    EXPECT_EQ(index.find(2000000000), 0);
    EXPECT_EQ(index.find(5), 3);
    ASSERT_EQ(index.build(scattered.data(), 3, rule::first_wins, "test ids"), 0);
    EXPECT_EQ(index.find(4), 0);
    EXPECT_EQ(index.find(5), 1);
    ASSERT_EQ(index.build(dense.data(), 0, rule::first_wins, "test ids"), 0);
    EXPECT_EQ(index.find(5), 0);
}

}  // namespace
