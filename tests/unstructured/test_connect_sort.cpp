#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "filter/unstructured/filter_connect_sort.h"
#include "filter/core/filter_model.h"
#include "tests/support/test_support.h"

namespace {

class ConnectSort : public test_dir {};

// A triangle mesh with the given node ids and connectivity (ids).
mesh_model triangles(const model_array<int32_t>& ids, const model_array<int32_t>& conn) {
    mesh_model m;
    m.m_nnodes = static_cast<int64_t>(ids.size());
    m.m_ids = ids;
    m.m_coords.assign(3 * ids.size(), 0.0f);
    m.m_nelements = static_cast<int64_t>(conn.size() / 3);
    m.m_elemcoms = 3;
    m.m_element_type = 2;
    m.m_elemtypes.assign(conn.size() / 3, 2);
    for (int64_t e = 0; e < m.m_nelements; ++e)
        m.m_elemids.push_back(static_cast<int32_t>(100 + e));
    m.m_connections = conn;
    m.m_connectsize = static_cast<int64_t>(conn.size());
    return m;
}

TEST_F(ConnectSort, IdsBecomeNodeNumbers) {
    struct id_case {
        model_array<int32_t> ids, conn, expected;
    };
    const id_case k_cases[] = {
        {{5, 3, 9}, {9, 5, 3}, {3, 1, 2}},
        {{10, 20, 30}, {30, 10, 20}, {3, 1, 2}},
        // Repeated id: the first node carrying it wins.
        {{7, 8, 7, 9}, {7, 8, 7, 9, 7, 8}, {1, 2, 1, 4, 1, 2}},
        // Negative and extreme ids are ids like any other.
        {{-1, INT32_MAX, INT32_MIN, 0}, {0, INT32_MIN, -1, INT32_MAX, 0, -1}, {4, 3, 1, 2, 4, 1}},
    };
    for (const id_case& c : k_cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ids));
        mesh_model m = triangles(c.ids, c.conn);
        ASSERT_EQ(connect_sort(m), 0);
        EXPECT_EQ(m.m_connections, c.expected);
    }
    EXPECT_EQ(err_text(), "");
}

TEST_F(ConnectSort, MatchesFirstMatchScanOnLargeMesh) {
    // Strided ids with duplicates, shuffled: the table must agree with a
    // first-match linear scan everywhere.
    std::mt19937 rng(12345);
    const int n = 20000;
    model_array<int32_t> ids(n);
    for (int i = 0; i < n; ++i)
        ids[i] = (i % 7 == 3 ? (i - 1) : i) * 4096;  // every 7th repeats its predecessor
    std::shuffle(ids.begin(), ids.end(), rng);
    model_array<int32_t> conn(3 * 15000);
    for (int32_t& c : conn)
        c = ids[rng() % n];
    mesh_model m = triangles(ids, conn);
    ASSERT_EQ(connect_sort(m), 0);
    for (size_t i = 0; i < conn.size(); i += 97) {
        size_t r = 0;
        while (ids[r] != conn[i])
            ++r;
        ASSERT_EQ(m.m_connections[i], static_cast<int32_t>(r + 1)) << "entry " << i;
    }
    for (size_t i = 0; i < conn.size(); ++i)
        ASSERT_EQ(ids[m.m_connections[i] - 1], conn[i]);

    // Of several unknown ids, the first in the connectivity is reported,
    // whichever thread meets it.
    conn[40000] = 7;
    conn[30001] = 5;
    mesh_model bad = triangles(ids, conn);
    EXPECT_EQ(connect_sort(bad), 255);
    EXPECT_EQ(err_text(), " connect_sort: cell 10001 (id 10100) refers to node id 5, which no node carries.\n");
}

TEST_F(ConnectSort, UnknownIdNamesCellAndId) {
    mesh_model m = triangles({5, 3, 9}, {9, 5, 3, 3, 42, 5});
    EXPECT_EQ(connect_sort(m), 255);
    EXPECT_EQ(err_text(), " connect_sort: cell 2 (id 101) refers to node id 42, which no node carries.\n");
}

TEST_F(ConnectSort, UnknownIdInMixedMeshFindsCellByType) {
    // A line (2 corners), a triangle (3), a quad (4): entry 7 lies in the quad.
    mesh_model m = triangles({1, 2, 3, 4, 6}, {});
    m.m_nelements = 3;
    m.m_elemtypes = {1, 2, 3};
    m.m_elemids = {11, 12, 13};
    m.m_elemcoms = 2;  // of the first element: no use for locating
    m.m_connections = {1, 2, 1, 2, 3, 1, 2, 5, 4};
    m.m_connectsize = 9;
    EXPECT_EQ(connect_sort(m), 255);
    EXPECT_EQ(err_text(), " connect_sort: cell 3 (id 13) refers to node id 5, which no node carries.\n");
}

TEST_F(ConnectSort, NothingToDoOrInconsistentModel) {
    mesh_model empty = triangles({5, 3, 9}, {});
    empty.m_connections = {9, 9, 9};  // beyond m_connectsize 0: left alone
    EXPECT_EQ(connect_sort(empty), 0);
    EXPECT_EQ(empty.m_connections, (model_array<int32_t>{9, 9, 9}));

    // Room beyond m_connectsize (as the ASCII reader leaves it) is dropped.
    mesh_model roomy = triangles({5, 3, 9}, {9, 5, 3, 0, 0, 0});
    roomy.m_connectsize = 3;
    EXPECT_EQ(connect_sort(roomy), 0);
    EXPECT_EQ(roomy.m_connections, (model_array<int32_t>{3, 1, 2}));
    EXPECT_EQ(err_text(), "");

    mesh_model short_conn = triangles({5, 3, 9}, {9, 5, 3});
    short_conn.m_connectsize = 6;
    EXPECT_EQ(connect_sort(short_conn), 255);
    mesh_model no_ids = triangles({5, 3, 9}, {9, 5, 3});
    no_ids.m_ids.clear();
    EXPECT_EQ(connect_sort(no_ids), 255);
    EXPECT_EQ(err_text(),
              " connect_sort: 6 connectivity entries expected, 3 present.\n"
              " connect_sort: node ids of 3 nodes expected, 0 present.\n");
}

}  // namespace
