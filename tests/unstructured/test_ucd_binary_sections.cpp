#include "filter/unstructured/filter_ucd_binary_sections.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "filter/core/filter_file.h"
#include "filter/core/filter_param.h"
#include "filter/input/filter_record_reader.h"
#include "tests/support/test_support.h"

namespace {

class UcdBinarySections : public test_dir {};

void put_header(record_writer& w, const char* name, int32_t veclen) {
    char b[32] = {};
    std::memcpy(b, name, std::strlen(name));
    w.begin().raw(b, 32).i32(veclen).end();
}

// Sparse sections of a mesh of 4 nodes and two triangles (1 2 3) and
// (2 3 4) that share the element id 5.
//   nodes, datatype 3: node 2 listed twice (the later values stay), node 4 not at all
//   elements, datatype 4: id 5, which names the first of the two triangles
model_array<uint8_t> sparse_sections(bool framed) {
    record_writer w(framed);
    w.begin().i32(1).end().begin().i32(3).end();
    put_header(w, "pressure", 2);
    w.begin().i32(4).end();
    w.begin().i32(2).f32(1.0f).f32(2.0f).end();
    w.begin().i32(1).f32(3.0f).f32(4.0f).end();
    w.begin().i32(2).f32(5.0f).f32(6.0f).end();
    w.begin().i32(3).f32(7.0f).f32(8.0f).end();
    w.begin().i32(1).end().begin().i32(4).end();
    put_header(w, "stress", 1);
    w.begin().i32(1).end();
    w.begin().i32(5).end();
    w.begin().f32(9.0f).end();
    return w.bytes();
}

mesh_model two_triangles() {
    mesh_model m;
    m.m_nnodes = 4;
    m.m_nelements = 2;
    m.m_elemids = {5, 5};
    // Nodes 1 and 4 lie in one triangle each, nodes 2 and 3 in both.
    m.m_elem_in_node_count = {1, 2, 2, 1};
    m.m_elem_in_node_start = {0, 1, 3, 5};
    m.m_elem_in_node = {1, 1, 2, 1, 2, 2};
    return m;
}

TEST_F(UcdBinarySections, SparseSectionsDescribeThenFill) {
    for (bool framed : {false, true}) {
        SCOPED_TRACE(framed);
        const std::string p = file("sections.dat");
        const model_array<uint8_t> bytes = sparse_sections(framed);
        write_bytes(p, bytes);
        mesh_model m = two_triangles();
        {
            unique_file fp(std::fopen(p.c_str(), "rb"));
            record_reader rd(fp.get(), p.c_str(), static_cast<int64_t>(bytes.size()), framed, 2);
            ASSERT_EQ(read_component_description(rd, m, p.c_str()), 0) << err_text();
            EXPECT_EQ(rd.offset(), static_cast<int64_t>(bytes.size()));
        }
        EXPECT_EQ(m.m_nnodecomponents, 1);
        EXPECT_EQ(m.m_nnodekinds, 2);
        EXPECT_EQ(m.m_nelemkinds, 1);
        EXPECT_EQ(m.m_nkinds, 3);
        EXPECT_EQ(m.m_veclen, (model_array<int32_t>{2, 1}));
        EXPECT_EQ(m.m_nullflag, (model_array<int32_t>{1, 1, 1}));
        EXPECT_EQ(m.m_datatype, 4);

        m.m_values.assign(4 * 3, 0.0f);
        m.m_value_min.assign(3, 0.0f);
        m.m_value_max.assign(3, 0.0f);
        m.mt_nullflag.assign(3, 0);
        m.mt_nulldata.assign(3, 0.0f);
        unique_file fp(std::fopen(p.c_str(), "rb"));
        record_reader rd(fp.get(), p.c_str(), static_cast<int64_t>(bytes.size()), framed, 2);
        ASSERT_EQ(read_component_values(rd, m, p.c_str(), 1, 0), 0) << err_text();
        const float null = -1.0e8f;
        EXPECT_EQ(m.m_values, (model_array<float>{3.0f, 4.0f, 9.0f,     // node 1: only in the first triangle
                                                  5.0f, 6.0f, 9.0f,     // node 2: its later values
                                                  7.0f, 8.0f, 9.0f,     //
                                                  null, null, null}));  // node 4: only in the second
        EXPECT_EQ(m.m_value_min, (model_array<float>{3.0f, 4.0f, 9.0f}));
        EXPECT_EQ(m.m_value_max, (model_array<float>{7.0f, 8.0f, 9.0f}));
    }
}

}  // namespace

// The ranges of every column width, over more nodes than one chunk, against
// a plain scan in node order: NaN and a flagged column's null value take no
// part, a column with no value gets the empty range, and of equal bounds
// (-0 and +0) the one met first stays.
TEST(StepValueRanges, EveryColumnWidthMatchesAScanInNodeOrder) {
    const int64_t n = 150001;
    for (int32_t nk : {1, 3, 4, 8, 9, 12}) {
        SCOPED_TRACE(nk);
        mesh_model m;
        m.m_nnodes = n;
        m.m_nkinds = nk;
        m.m_values.assign(static_cast<size_t>(n * nk), 0.0f);
        m.m_nullflag.assign(static_cast<size_t>(nk), 0);
        m.m_nulldata.assign(static_cast<size_t>(nk), 5.0f);
        for (int32_t j = 0; j < nk; ++j)
            m.m_nullflag[j] = j % 2;
        uint32_t r = 12345;
        for (int64_t i = 0; i < n; ++i)
            for (int32_t j = 0; j < nk; ++j) {
                r = r * 1664525u + 1013904223u;
                float v = static_cast<float>(static_cast<int32_t>(r >> 20) - 2048) / 64.0f;
                if (r % 97 == 0)
                    v = NAN;
                else if (r % 89 == 0)
                    v = 5.0f;
                else if (r % 7 == 0)
                    v = (r & 8) ? 0.0f : -0.0f;
                // Column 2 is null or NaN throughout.
                if (j == 2)
                    v = (i % 2) ? 5.0f : NAN;
                m.m_values[static_cast<size_t>(i * nk + j)] = v;
            }
        // Ties of -0 and +0: a column of zeros, +0 first and -0 after.
        if (nk > 3)
            for (int64_t i = 0; i < n; ++i)
                m.m_values[static_cast<size_t>(i * nk + 3)] = i == 0 ? 0.0f : -0.0f;
        const int64_t steps = 2, s = 1;
        m.m_value_min.assign(static_cast<size_t>(steps * nk), 0.0f);
        m.m_value_max.assign(static_cast<size_t>(steps * nk), 0.0f);
        m.mt_nullflag.assign(static_cast<size_t>(steps * nk), 0);
        m.mt_nulldata.assign(static_cast<size_t>(steps * nk), 0.0f);
        set_step_value_ranges(m, s);
        for (int32_t j = 0; j < nk; ++j) {
            SCOPED_TRACE(j);
            bool any = false;
            float lo = 0.0f, hi = 0.0f;
            for (int64_t i = 0; i < n; ++i) {
                const float v = m.m_values[static_cast<size_t>(i * nk + j)];
                if (std::isnan(v) || (m.m_nullflag[j] != 0 && v == m.m_nulldata[j]))
                    continue;
                if (!any) {
                    any = true;
                    lo = hi = v;
                }
                if (v < lo)
                    lo = v;
                if (v > hi)
                    hi = v;
            }
            const float got_lo = m.m_value_min[s * nk + j], got_hi = m.m_value_max[s * nk + j];
            if (!any && m.m_nullflag[j] != 0) {
                EXPECT_EQ(got_lo, 3.4028235e38f);
                EXPECT_EQ(got_hi, 1.1754944e-38f);
            } else if (!any) {
                EXPECT_TRUE(std::isnan(got_lo) && std::isnan(got_hi));
            } else {
                EXPECT_EQ(std::memcmp(&got_lo, &lo, 4), 0) << got_lo << " " << lo;
                EXPECT_EQ(std::memcmp(&got_hi, &hi, 4), 0) << got_hi << " " << hi;
            }
            EXPECT_EQ(m.mt_nullflag[s * nk + j], m.m_nullflag[j]);
            EXPECT_EQ(m.m_value_min[j], 0.0f);
        }
    }
}
