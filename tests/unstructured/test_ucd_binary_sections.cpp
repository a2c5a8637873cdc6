#include "filter/unstructured/filter_ucd_binary_sections.h"

#include <gtest/gtest.h>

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
