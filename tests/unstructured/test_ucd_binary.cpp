/*
 * Tests read_ucdbin_geom and read_ucdbin_data by writing UCD step files into a test directory,
 * reading them back and comparing the mesh_model, the return code and the error and log text. A
 * ucd_step_file holds mesh and values in memory; bytes() serialises it and save() puts it under
 * the path that the global Fparam describes. A test reads the geometry first, then calls
 * prepare_steps, which sizes the arrays from Fparam's step range, and then reads step values.
 * Fparam and the mesh_model carry state from one read to the next, and error text stays until its
 * file is removed.
 */
#include "filter/unstructured/filter_ucd_binary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "filter/core/filter_model.h"
#include "filter/core/filter_param.h"
#include "tests/support/test_support.h"

#include <omp.h>

namespace {

// One component header of a section. name and unit each fill 16 bytes in the file, so longer text
// is cut there; veclen is the number of value columns, 3 for velocity. null_flag and null_data
// reach the file just for datatypes 1 and 2, since put_section leaves them out of sparse headers.
struct comp_header {
    std::string name;
    std::string unit;
    int32_t veclen = 1;
    int32_t null_flag = 0;
    float null_data = 0.0f;
};

// Values of one component in datatypes 3 and 4: the listed entities and
// veclen values for each.
struct sparse_values {
    // References are node numbers in the node section and element ids in the element section.
    // Value q of entry i is vals[i * veclen + q] in both sparse layouts, so refs {20, 10} with
    // veclen 2 and vals {-7, 30, 1, 10} gives element 10 the pair 1 and 10.
    model_array<int32_t> refs;
    model_array<float> vals;
};

// In-memory form of a node or element section. The datatype decides whether table or sparse is
// written, and the other one is ignored. table needs entities * kinds() floats and sparse needs
// one entry per component, because put_section indexes both without a check.
struct section_layout {
    int32_t datatype = 1;
    model_array<comp_header> comps;
    model_array<float> table;         // datatypes 1, 2: entity-major, all columns
    model_array<sparse_values> sparse;  // datatypes 3, 4: one per component
    // Counts value columns, not components: veclen 1 and 3 give 4. This is the row stride of
    // table, so changing a veclen shifts where the rows of later entities are taken from.
    int64_t kinds() const {
        int64_t k = 0;
        for (const comp_header& c : comps)
            k += c.veclen;
        return k;
    }
};

// Pads with zero bytes to the fixed field width. A text of 16 or more bytes fills the field with
// no terminator, which is why name_of bounds its length scan.
void put_text16(record_writer& w, const std::string& s) {
    char b[16] = {};
    std::memcpy(b, s.data(), std::min<size_t>(16, s.size()));
    w.raw(b, 16);
}

// One step file, written as the format lays it out. bytes() also notes the
// offsets of a few integers, so tests can spoil them.
struct ucd_step_file {
    bool markers = false;
    // Leaves out the mesh part, from the node count to the connectivity, so the node section
    // follows directly after the step time.
    bool data_only = false;
    // 1 writes one record per node with id, x, y and z; another value gives one record of ids
    // followed by one record each of x, y and z.
    int32_t desc_type = 1;
    int32_t step_no = 1;
    float step_time = 0.5f;
    std::string title = "two hexahedra";
    model_array<int32_t> ids;
    model_array<float> xyz;
    model_array<int32_t> elemids;
    model_array<int32_t> materials;
    model_array<uint8_t> types;
    model_array<int32_t> conn;
    section_layout nodes;
    section_layout elems;
    // Byte offsets by field name, filled by bytes(). Framing, desc_type and data_only move or drop
    // fields, and entries of an earlier layout are not cleared, so bytes() has to run again before
    // an offset is used after such a change.
    std::map<std::string, size_t> at;

    // Offset of the next record's payload.
    size_t here(const record_writer& w) const { return w.bytes().size() + (markers ? 4 : 0); }

    // Writes count, datatype, one header per component, then the values in the layout the datatype
    // selects. entities is the node or element count and matters just for datatypes 1 and 2; tag
    // prefixes the keys stored in at, such as "node veclen1" or "elem M0".
    void put_section(record_writer& w, const section_layout& s, size_t entities, const std::string& tag) {
        at[tag + " count"] = here(w);
        w.begin().i32(static_cast<int32_t>(s.comps.size())).end();
        // An empty section ends after its count: there is no datatype or header record, and no
        // offsets for them are noted.
        if (s.comps.empty())
            return;
        at[tag + " datatype"] = here(w);
        w.begin().i32(s.datatype).end();
        for (size_t j = 0; j < s.comps.size(); ++j) {
            const comp_header& c = s.comps[j];
            w.begin();
            put_text16(w, c.name);
            put_text16(w, c.unit);
            // The record is already open here, so the offset is the current size itself; here()
            // would count the leading marker a second time.
            at[tag + " veclen" + std::to_string(j)] = w.bytes().size();
            w.i32(c.veclen);
            if (s.datatype <= 2)
                w.i32(c.null_flag).f32(c.null_data);
            w.end();
        }
        const size_t k = static_cast<size_t>(s.kinds());
        // For 12 nodes and 4 columns, datatype 1 gives 12 records of 4 floats and datatype 2 gives
        // 4 records of 12 floats, both taken from the same entity-major table.
        if (s.datatype == 1) {
            for (size_t e = 0; e < entities; ++e) {
                w.begin();
                for (size_t c = 0; c < k; ++c)
                    w.f32(s.table[e * k + c]);
                w.end();
            }
        } else if (s.datatype == 2) {
            for (size_t c = 0; c < k; ++c) {
                w.begin();
                for (size_t e = 0; e < entities; ++e)
                    w.f32(s.table[e * k + c]);
                w.end();
            }
        } else {
            for (size_t j = 0; j < s.comps.size(); ++j) {
                const sparse_values& sp = s.sparse[j];
                const size_t v = static_cast<size_t>(s.comps[j].veclen);
                at[tag + " M" + std::to_string(j)] = here(w);
                // The count is written even when it is 0. Datatype 3 then adds nothing more, while
                // datatype 4 still writes an empty reference record and veclen empty value
                // records, which in a framed file leave markers the reader has to pass.
                w.begin().i32(static_cast<int32_t>(sp.refs.size())).end();
                if (s.datatype == 3) {
                    for (size_t i = 0; i < sp.refs.size(); ++i) {
                        w.begin().i32(sp.refs[i]);
                        for (size_t q = 0; q < v; ++q)
                            w.f32(sp.vals[i * v + q]);
                        w.end();
                    }
                } else {
                    at[tag + " refs" + std::to_string(j)] = here(w);
                    w.begin();
                    for (int32_t r : sp.refs)
                        w.i32(r);
                    w.end();
                    // Transposes vals into one record per column: refs {20, 10} with vals {-7, 30,
                    // 1, 10} and v = 2 become the records {-7, 1} and {30, 10}.
                    for (size_t q = 0; q < v; ++q) {
                        w.begin();
                        for (size_t i = 0; i < sp.refs.size(); ++i)
                            w.f32(sp.vals[i * v + q]);
                        w.end();
                    }
                }
            }
        }
    }

    // Serialises the fields in file order and refreshes the offsets on the way. The arrays must
    // agree in length: three floats in xyz per id, one entry in materials and types per element
    // id. conn is written as it stands, since its length follows from the types.
    model_array<uint8_t> bytes() {
        record_writer w(markers);
        w.begin().raw("AVS UCD", 7).end();
        w.begin().f32(1.0f).end();
        char title70[70] = {};
        std::memcpy(title70, title.data(), std::min<size_t>(70, title.size()));
        w.begin().raw(title70, 70).end();
        w.begin().i32(step_no).end();
        w.begin().f32(step_time).end();
        const size_t n = ids.size();
        if (!data_only) {
            at["nnodes"] = here(w);
            w.begin().i32(static_cast<int32_t>(n)).end();
            w.begin().i32(desc_type).end();
            if (desc_type == 1) {
                for (size_t i = 0; i < n; ++i)
                    w.begin().i32(ids[i]).f32(xyz[3 * i]).f32(xyz[3 * i + 1]).f32(xyz[3 * i + 2]).end();
            } else {
                w.begin();
                for (int32_t id : ids)
                    w.i32(id);
                w.end();
                for (int a = 0; a < 3; ++a) {
                    w.begin();
                    for (size_t i = 0; i < n; ++i)
                        w.f32(xyz[3 * i + a]);
                    w.end();
                }
            }
            at["nelements"] = here(w);
            w.begin().i32(static_cast<int32_t>(elemids.size())).end();
            w.begin();
            for (int32_t id : elemids)
                w.i32(id);
            w.end().begin();
            for (int32_t m : materials)
                w.i32(m);
            w.end();
            at["types"] = here(w);
            w.begin().raw(types.data(), types.size()).end();
            at["conn"] = here(w);
            w.begin();
            for (int32_t c : conn)
                w.i32(c);
            w.end();
        }
        // Node values come before element values in full and data-only files alike. The entity
        // counts are taken from ids and elemids, so a data-only file needs those arrays filled
        // although it does not write them.
        put_section(w, nodes, n, "node");
        put_section(w, elems, elemids.size(), "elem");
        return w.bytes();
    }
};

// Overwrites 4 bytes in host byte order through memcpy, as an offset inside the file need not be
// aligned for int32_t. At least 4 bytes must follow at, which holds for the integer offsets
// bytes() recorded for the same layout.
void patch_i32(model_array<uint8_t>& b, size_t at, int32_t v) {
    std::memcpy(&b[at], &v, 4);
}

// Node value of column k at 0-based node n in a step.
float node_value(int64_t n, int64_t k, int step) {
    // Node 5, column 1, step 2 gives 107.25. With 12 nodes and few steps the 100 per column keeps
    // columns apart, and the results are exact in float, so tests may compare with EXPECT_EQ.
    return 100.0f * static_cast<float>(k) + static_cast<float>(n) + 0.25f + static_cast<float>(step);
}

// Two hexahedra sharing a face: 12 nodes on a 3 x 2 x 2 grid, ids 1..12.
// Node components pressure (1) and velocity (3), element component stress (1)
// with 2.0 on the first and 4.0 on the second element.
ucd_step_file two_hexes(int step = 1) {
    ucd_step_file f;
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) {
                f.ids.push_back(static_cast<int32_t>(f.ids.size() + 1));
                f.xyz.insert(f.xyz.end(), {static_cast<float>(x), 2.0f * y, 3.0f * z});
            }
    // Turns a grid position into the 1-based id handed out above: node(1, 1, 1) = 1 + 3 * (1 + 2)
    // + 1 = 11. The first element gets 1 2 5 4 7 8 11 10 and the second 2 3 6 5 8 9 12 11, so they
    // share nodes 2, 5, 8 and 11.
    auto node = [](int x, int y, int z) { return x + 3 * (y + 2 * z) + 1; };
    for (int e = 0; e < 2; ++e) {
        f.conn.insert(f.conn.end(), {node(e, 0, 0), node(e + 1, 0, 0), node(e + 1, 1, 0), node(e, 1, 0),
                                     node(e, 0, 1), node(e + 1, 0, 1), node(e + 1, 1, 1), node(e, 1, 1)});
    }
    f.elemids = {10, 20};
    f.materials = {1, 2};
    f.types = {7, 7};
    f.step_no = step;
    f.step_time = 0.5f * static_cast<float>(step);
    f.nodes.comps = {{"pressure", "Pa", 1, 0, 0.0f}, {"velocity", "m/s", 3, 0, 0.0f}};
    for (int64_t n = 0; n < 12; ++n)
        for (int64_t k = 0; k < 4; ++k)
            f.nodes.table.push_back(node_value(n, k, step));
    f.elems.comps = {{"stress", "MPa", 1, 0, 0.0f}};
    f.elems.table = {2.0f, 4.0f};
    return f;
}

// Values of two_hexes in sparse form: pressure at nodes 3, 1, 12; velocity at
// node 2 only.
void make_node_section_sparse(ucd_step_file& f, int datatype, int step) {
    // Components and table stay as they are, so the headers still announce pressure and velocity.
    // References are 1-based while node_value takes 0-based nodes, hence node 3 goes with
    // node_value(2, ...). The pressure references are not sorted, so the tests cover lists in
    // arbitrary order.
    f.nodes.datatype = datatype;
    f.nodes.sparse = {{{3, 1, 12}, {node_value(2, 0, step), node_value(0, 0, step), node_value(11, 0, step)}},
                      {{2}, {node_value(1, 1, step), node_value(1, 2, step), node_value(1, 3, step)}}};
}

std::string name_of(const text16& t) {
    return std::string(t.data(), strnlen(t.data(), 16));
}

class UcdBinary : public test_dir {
protected:
    // The base SetUp runs first because path is used right after it. Prefix and suffix must agree
    // with step_path, which spells the names out as case_00001.dat and so on. A test that needs a
    // step range other than 1 to 4 has to set it before it calls prepare_steps.
    void SetUp() override {
        test_dir::SetUp();
        std::snprintf(Fparam.in_dir, sizeof(Fparam.in_dir), "%s", path.c_str());
        std::snprintf(Fparam.in_prefix, sizeof(Fparam.in_prefix), "case_");
        std::snprintf(Fparam.in_suffix, sizeof(Fparam.in_suffix), ".dat");
        Fparam.start_step = 1;
        Fparam.end_step = 4;
    }

    std::string step_path(int step) const {
        char b[32];
        std::snprintf(b, sizeof(b), "case_%05d.dat", step);
        return file(b);
    }

    void save(int step, ucd_step_file& f) { write_bytes(step_path(step), f.bytes()); }

    // What the driver provides before the steps: range arrays, value table and
    // the element-in-node lists.
    static void prepare_steps(mesh_model& m) {
        // Needs a model that read_ucdbin_geom has filled. The range and null arrays hold one row
        // of m_nkinds entries per step, at row step - start_step: step 4 of the range 3 to 5 is
        // row 1. The value table has one row per node instead.
        const int64_t nsteps = Fparam.end_step - Fparam.start_step + 1;
        m.m_nsteps = static_cast<int32_t>(nsteps);
        m.m_value_min.assign(nsteps * m.m_nkinds, 0.0f);
        m.m_value_max.assign(nsteps * m.m_nkinds, 0.0f);
        m.mt_nullflag.assign(nsteps * m.m_nkinds, 0);
        m.mt_nulldata.assign(nsteps * m.m_nkinds, 0.0f);
        m.m_values.assign(m.m_nnodes * m.m_nkinds, 0.0f);
        // Without element components there is nothing to average, so the lists stay empty. A later
        // step that brought element values would find no lists, which is one reason why such a
        // step has to be refused.
        if (m.m_nelemcomponents == 0)
            return;
        m.m_elem_in_node_count.assign(m.m_nnodes, 0);
        m.m_elem_in_node_start.assign(m.m_nnodes, 0);
        int64_t at = 0;
        // Counts the elements at each node; the connectivity holds 1-based node numbers. at walks
        // across elements of different sizes, so it ends as the total number of entries and then
        // sizes m_elem_in_node: 16 for two hexahedra.
        for (int64_t e = 0; e < m.m_nelements; ++e)
            for (int i = 0; i < nodes_per_element[m.m_elemtypes[e]]; ++i)
                ++m.m_elem_in_node_count[m.m_connections[at++] - 1];
        // Running sum of the counts. In two_hexes node 0 has one element and node 1 has two, so
        // the lists of nodes 0, 1 and 2 start at 0, 1 and 3.
        for (int64_t n = 1; n < m.m_nnodes; ++n)
            m.m_elem_in_node_start[n] = m.m_elem_in_node_start[n - 1] + m.m_elem_in_node_count[n - 1];
        m.m_elem_in_node.assign(at, 0);
        // Number of entries already placed for each node. Elements are stored as 1-based numbers
        // in rising order, so node 1 of two_hexes gets 1, 2.
        model_array<int32_t> cursor(m.m_nnodes, 0);
        at = 0;
        for (int64_t e = 0; e < m.m_nelements; ++e)
            for (int i = 0; i < nodes_per_element[m.m_elemtypes[e]]; ++i) {
                int32_t g = m.m_connections[at++] - 1;
                m.m_elem_in_node[m.m_elem_in_node_start[g] + cursor[g]++] = static_cast<int32_t>(e + 1);
            }
    }

    // A row has the node columns first and the element averages after them: in two_hexes k = 0 is
    // pressure, 1 to 3 velocity and 4 stress.
    float value(const mesh_model& m, int64_t n, int64_t k) const { return m.m_values[n * m.m_nkinds + k]; }
};

// Everything a reader fills, except what depends on the framing.
void expect_same_geometry(const mesh_model& a, const mesh_model& b) {
    // File size, framing and desc_type differ between layouts of the same mesh, so the caller
    // checks them. EXPECT in place of ASSERT lets a single run list each field that differs.
    EXPECT_EQ(a.m_nnodes, b.m_nnodes);
    EXPECT_EQ(a.m_nelements, b.m_nelements);
    EXPECT_EQ(a.m_connectsize, b.m_connectsize);
    EXPECT_EQ(a.m_element_type, b.m_element_type);
    EXPECT_EQ(a.m_elemcoms, b.m_elemcoms);
    EXPECT_EQ(a.m_coords, b.m_coords);
    EXPECT_EQ(a.m_ids, b.m_ids);
    EXPECT_EQ(a.m_elemids, b.m_elemids);
    EXPECT_EQ(a.m_materials, b.m_materials);
    EXPECT_EQ(a.m_elemtypes, b.m_elemtypes);
    EXPECT_EQ(a.m_connections, b.m_connections);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a.min[i], b.min[i]);
        EXPECT_EQ(a.max[i], b.max[i]);
    }
    EXPECT_EQ(0, std::memcmp(a.m_title, b.m_title, 70));
    EXPECT_EQ(a.m_step_time, b.m_step_time);
    EXPECT_EQ(a.m_nnodecomponents, b.m_nnodecomponents);
    EXPECT_EQ(a.m_nnodekinds, b.m_nnodekinds);
    EXPECT_EQ(a.m_nelemcomponents, b.m_nelemcomponents);
    EXPECT_EQ(a.m_nelemkinds, b.m_nelemkinds);
    EXPECT_EQ(a.m_ncomponents, b.m_ncomponents);
    EXPECT_EQ(a.m_nkinds, b.m_nkinds);
    EXPECT_EQ(a.m_datatype, b.m_datatype);
    EXPECT_EQ(a.m_name, b.m_name);
    EXPECT_EQ(a.m_unit, b.m_unit);
    EXPECT_EQ(a.m_veclen, b.m_veclen);
    EXPECT_EQ(a.m_nullflag, b.m_nullflag);
    EXPECT_EQ(a.m_nulldata, b.m_nulldata);
    for (int t = 0; t < 16; ++t)
        EXPECT_EQ(a.m_types[t], b.m_types[t]);
}

TEST_F(UcdBinary, MarkersAndBareGiveSameModel) {
    ucd_step_file f = two_hexes();
    save(1, f);
    // The bare file with desc_type 1 is checked against literal numbers and then serves as the
    // reference that the other layouts have to reproduce.
    mesh_model ref;
    ASSERT_EQ(read_ucdbin_geom(ref), 0) << err_text();
    EXPECT_EQ(ref.m_nnodes, 12);
    EXPECT_EQ(ref.m_nelements, 2);
    // 2 elements times 8 nodes. The 5 columns expected below are 1 for pressure, 3 for velocity
    // and 1 for stress.
    EXPECT_EQ(ref.m_connectsize, 16);
    EXPECT_EQ(ref.m_element_type, 7);
    EXPECT_EQ(ref.m_elemcoms, 8);
    EXPECT_EQ(ref.m_connections, f.conn);
    EXPECT_EQ(ref.m_types[7], 2);
    EXPECT_EQ(ref.m_ncomponents, 3);
    EXPECT_EQ(ref.m_nkinds, 5);
    EXPECT_EQ(ref.m_nnodekinds, 4);
    EXPECT_EQ(ref.m_nelemkinds, 1);
    EXPECT_EQ(name_of(ref.m_name[1]), "velocity");
    EXPECT_EQ(name_of(ref.m_unit[2]), "MPa");
    EXPECT_EQ(ref.m_veclen, (model_array<int32_t>{1, 3, 1}));
    EXPECT_EQ(ref.max[0], 2.0f);
    EXPECT_EQ(ref.max[1], 2.0f);
    EXPECT_EQ(ref.max[2], 3.0f);
    EXPECT_EQ(ref.m_step_time, 0.5f);
    EXPECT_EQ(std::string(ref.m_title), "two hexahedra");
    EXPECT_EQ(ref.m_headfoot, 0);
    EXPECT_EQ(ref.m_filesize, static_cast<int64_t>(f.bytes().size()));
    EXPECT_EQ(Fparam.nodesearch, 0);
    EXPECT_EQ(Fparam.mult_element_type, 0);
    const std::string log = log_text();
    EXPECT_NE(log.find(" |||| m_nnodes          :         12\n"), std::string::npos);
    EXPECT_NE(log.find(" |||| Hexa    (type 7)  :          2\n"), std::string::npos);
    EXPECT_NE(log.find(" ||||  component_name    : velocity\n"), std::string::npos);
    EXPECT_NE(log.find(" |||| max ->     2.00,     2.00,     3.00\n"), std::string::npos);

    struct variant {
        bool markers;
        int32_t desc_type;
        int64_t blocksize;
    };
    // The last three rows repeat the layouts with block sizes of 1, 5 and 3, which must give the
    // same model as 1024000. The bare layout with desc_type 1 is not listed because ref already
    // covers it.
    const variant variants[] = {{true, 1, 1024000}, {false, 2, 1024000}, {true, 2, 1024000},
                                {true, 1, 1},       {false, 2, 5},       {true, 2, 3}};
    for (const variant& v : variants) {
        SCOPED_TRACE(testing::Message() << "markers " << v.markers << " desc_type " << v.desc_type << " blocksize "
                                        << v.blocksize);
        ucd_step_file g = two_hexes();
        g.markers = v.markers;
        g.desc_type = v.desc_type;
        save(1, g);
        Fparam.blocksize = v.blocksize;
        mesh_model m;
        ASSERT_EQ(read_ucdbin_geom(m), 0) << err_text();
        expect_same_geometry(m, ref);
        EXPECT_EQ(m.m_headfoot, v.markers ? 1 : 0);
        EXPECT_EQ(m.m_desctype, v.desc_type);
        EXPECT_EQ(m.m_filesize, static_cast<int64_t>(g.bytes().size()));
    }
    // Every record of a framed file adds 8 bytes: 24 per node record with
    // desc_type 1, four array records otherwise.
    ucd_step_file bare1 = two_hexes(), framed1 = two_hexes(), bare2 = two_hexes(), framed2 = two_hexes();
    framed1.markers = framed2.markers = true;
    bare2.desc_type = framed2.desc_type = 2;
    // desc_type 1 has 12 node records where desc_type 2 has 4 array records, so framing costs 8
    // more records of 8 bytes, 64 bytes in all.
    EXPECT_EQ(framed1.bytes().size() - bare1.bytes().size(), framed2.bytes().size() - bare2.bytes().size() + 8 * 8);
}

TEST_F(UcdBinary, NodeDatatypesFillValues) {
    for (bool markers : {false, true}) {
        for (int datatype = 1; datatype <= 4; ++datatype) {
            SCOPED_TRACE(testing::Message() << "markers " << markers << " datatype " << datatype);
            // g is the full file of step 1 and supplies both the mesh and that step's values; d is
            // step 2 without a mesh. Both need the same framing, since a step framed unlike the
            // geometry file is taken as a full file.
            ucd_step_file g = two_hexes(1), d = two_hexes(2);
            g.markers = d.markers = markers;
            d.data_only = true;
            // Element columns follow the node columns in every layout.
            g.elems.datatype = d.elems.datatype = 2;
            if (datatype >= 3) {
                make_node_section_sparse(g, datatype, 1);
                make_node_section_sparse(d, datatype, 2);
            } else {
                g.nodes.datatype = d.nodes.datatype = datatype;
            }
            save(1, g);
            save(2, d);
            mesh_model m;
            ASSERT_EQ(read_ucdbin_geom(m), 0) << err_text();
            EXPECT_EQ(m.m_datatype, 2);  // the element section's
            EXPECT_EQ(m.m_nelemcomponents, 1);
            if (datatype >= 3) {
                // One entry per column, not per component. Sparse headers carry no null flag in
                // the file, so the reader itself sets 1 and the null value -100000000 for the 4
                // node columns, while stress, from a full section, keeps the 0 of its header.
                EXPECT_EQ(m.m_nullflag, (model_array<int32_t>{1, 1, 1, 1, 0}));
                EXPECT_EQ(m.m_nulldata[0], -100000000.0f);
            }
            prepare_steps(m);
            for (int step : {1, 2}) {
                SCOPED_TRACE(step);
                ASSERT_EQ(read_ucdbin_data(m, step), 0) << err_text();
                EXPECT_EQ(m.m_step_time, 0.5f * static_cast<float>(step));
                for (int64_t n = 0; n < 12; ++n) {
                    for (int64_t k = 0; k < 4; ++k) {
                        float want = node_value(n, k, step);
                        if (datatype >= 3) {
                            // The 0-based form of the lists in make_node_section_sparse: pressure
                            // nodes 3, 1 and 12 are n = 2, 0 and 11, and velocity node 2 is n = 1
                            // for its three columns.
                            bool listed = k == 0 ? (n == 2 || n == 0 || n == 11) : n == 1;
                            if (!listed)
                                want = -100000000.0f;
                        }
                        EXPECT_EQ(value(m, n, k), want) << "node " << n << " column " << k;
                    }
                }
                // Element column: shared face nodes average 2 and 4.
                EXPECT_EQ(value(m, 1, 4), 3.0f);
                EXPECT_EQ(value(m, 0, 4), 2.0f);
                EXPECT_EQ(value(m, 2, 4), 4.0f);
            }
        }
    }
}

TEST_F(UcdBinary, ElementDatatypesAverageOntoNodes) {
    for (bool markers : {false, true}) {
        for (int datatype = 1; datatype <= 4; ++datatype) {
            SCOPED_TRACE(testing::Message() << "markers " << markers << " datatype " << datatype);
            ucd_step_file f = two_hexes();
            f.markers = markers;
            // A 13th node that no element uses.
            f.ids.push_back(13);
            // The new node needs coordinates and a table row of 4 zeros as well, since bytes()
            // counts nodes by ids and would otherwise index past the end of both arrays.
            f.xyz.insert(f.xyz.end(), {0.5f, 0.5f, -1.0f});
            for (int k = 0; k < 4; ++k)
                f.nodes.table.push_back(0.0f);
            f.elems.datatype = datatype;
            // flux has the null value -7, but sparse headers have no null fields, so for datatypes
            // 3 and 4 the same -7 is an ordinary number. That is why the expectations below split
            // on sparse.
            f.elems.comps = {{"stress", "MPa", 1, 0, 0.0f}, {"flux", "W", 2, 1, -7.0f}};
            // Columns: stress, flux.0, flux.1; flux.0 of element 20 is its null value.
            f.elems.table = {2.0f, 1.0f, 10.0f, 4.0f, -7.0f, 30.0f};
            if (datatype >= 3)
                f.elems.sparse = {{{20}, {4.0f}}, {{20, 10}, {-7.0f, 30.0f, 1.0f, 10.0f}}};
            save(1, f);
            mesh_model m;
            ASSERT_EQ(read_ucdbin_geom(m), 0) << err_text();
            EXPECT_EQ(m.m_datatype, datatype);
            prepare_steps(m);
            ASSERT_EQ(read_ucdbin_data(m, 1), 0) << err_text();
            const float null_sparse = -100000000.0f;
            const bool sparse = datatype >= 3;
            // Node 0 only in element 10, node 1 shared, node 2 only in 20, node 12 in none.
            EXPECT_EQ(value(m, 0, 4), sparse ? null_sparse : 2.0f);
            // The sparse stress list leaves element 10 out, so node 1 takes element 20 alone: 4.
            // The full layouts give (2 + 4) / 2 = 3.
            EXPECT_EQ(value(m, 1, 4), sparse ? 4.0f : 3.0f);
            EXPECT_EQ(value(m, 2, 4), 4.0f);
            // A node in no element gets the column's null value where the column has one, and 0
            // otherwise: in the full layouts stress has no null flag, while flux does and gives -7
            // further down.
            EXPECT_EQ(value(m, 12, 4), sparse ? null_sparse : 0.0f);
            // flux.0: element 20's null value does not count.
            EXPECT_EQ(value(m, 0, 5), 1.0f);
            // Sparse: -7 counts, so the average is (-7 + 1) / 2 = -3. Full: -7 is null and drops
            // out, which leaves the 1 of element 10.
            EXPECT_EQ(value(m, 1, 5), sparse ? (-7.0f + 1.0f) / 2.0f : 1.0f);
            // Both sides are -7 for different reasons: in the full layouts no value is left to
            // average and the null value is stored, in the sparse ones -7 is element 20's own
            // value.
            EXPECT_EQ(value(m, 2, 5), sparse ? -7.0f : -7.0f);
            EXPECT_EQ(value(m, 12, 5), sparse ? null_sparse : -7.0f);
            EXPECT_EQ(value(m, 1, 6), 20.0f);
        }
    }
}

// The element table is kept from step to step: a later step that names
// fewer elements (sparse) or other values (full) leaves nothing of the one
// before in the averages.
TEST_F(UcdBinary, ElementValuesOfOneStepDoNotReachTheNext) {
    for (int datatype : {1, 3}) {
        SCOPED_TRACE(datatype);
        ucd_step_file f = two_hexes(1);
        f.elems.datatype = datatype;
        f.elems.comps = {{"stress", "MPa", 1, 0, 0.0f}};
        f.elems.table = {2.0f, 4.0f};
        if (datatype >= 3)
            f.elems.sparse = {{{20, 10}, {4.0f, 2.0f}}};
        save(1, f);
        ucd_step_file g = two_hexes(2);
        g.data_only = true;
        // Copying the section keeps components and datatype equal to those of step 1, so just the
        // values differ once table and sparse are replaced.
        g.elems = f.elems;
        g.elems.table = {6.0f, 8.0f};
        if (datatype >= 3)
            g.elems.sparse = {{{20}, {8.0f}}};
        save(2, g);
        mesh_model m;
        ASSERT_EQ(read_ucdbin_geom(m), 0) << err_text();
        prepare_steps(m);
        ASSERT_EQ(read_ucdbin_data(m, 1), 0) << err_text();
        EXPECT_EQ(value(m, 0, 4), 2.0f);
        ASSERT_EQ(read_ucdbin_data(m, 2), 0) << err_text();
        // Node 0 is only in element 10, node 2 only in 20, node 1 in both.
        EXPECT_EQ(value(m, 0, 4), datatype >= 3 ? -100000000.0f : 6.0f);
        // Were the 2.0 of element 10 from step 1 still in the element table, the sparse case would
        // give (2 + 8) / 2 = 5 here instead of 8.
        EXPECT_EQ(value(m, 1, 4), datatype >= 3 ? 8.0f : 7.0f);
        EXPECT_EQ(value(m, 2, 4), 8.0f);
    }
}

TEST_F(UcdBinary, NullValuesAndRanges) {
    Fparam.start_step = 3;
    Fparam.end_step = 5;
    ucd_step_file f = two_hexes(3);
    f.nodes.comps = {{"a", "", 1, 1, 9.0f}, {"b", "", 1, 1, 9.0f}, {"c", "", 1, 0, 9.0f}};
    f.nodes.table.clear();
    for (int n = 0; n < 12; ++n) {
        float a = n == 3 ? -5.0f : (n == 7 ? -2.0f : 9.0f);  // nulls apart from two negatives
        float b = 9.0f;                                      // nothing but nulls
        float c = n == 0 ? NAN : static_cast<float>(n) - 4.0f;
        f.nodes.table.insert(f.nodes.table.end(), {a, b, c});
    }
    f.elems.comps = {{"e", "", 1, 1, 0.0f}};
    f.elems.table = {0.0f, NAN};
    save(3, f);
    f.data_only = true;
    f.step_no = 4;
    save(4, f);
    mesh_model m;
    ASSERT_EQ(read_ucdbin_geom(m), 0) << err_text();
    prepare_steps(m);
    ASSERT_EQ(read_ucdbin_data(m, 4), 0) << err_text();
    // Step 4 is row 1 of the range 3 to 5, a middle row, so a wrong row index would disturb the
    // neighbours that are checked at the end.
    const int64_t s = 1 * m.m_nkinds;
    // Both values that count are negative, so a maximum that began at 0 or above and was never
    // lowered would show up here.
    EXPECT_EQ(m.m_value_min[s + 0], -5.0f);
    EXPECT_EQ(m.m_value_max[s + 0], -2.0f);
    // A column in which no value counts ends with its minimum above its maximum, which tells it
    // apart from a real range.
    EXPECT_EQ(m.m_value_min[s + 1], 3.4028235e38f);
    EXPECT_EQ(m.m_value_max[s + 1], 1.1754944e-38f);
    // NaN stays out of the range of a column without null flag.
    EXPECT_EQ(m.m_value_min[s + 2], -3.0f);
    EXPECT_EQ(m.m_value_max[s + 2], 7.0f);
    EXPECT_TRUE(std::isnan(value(m, 0, 2)));
    // A NaN element value counts in the average: nodes of element 20 get NaN.
    EXPECT_EQ(value(m, 0, 3), 0.0f);
    EXPECT_TRUE(std::isnan(value(m, 2, 3)));
    EXPECT_EQ(m.m_value_min[s + 3], 3.4028235e38f);
    // Three rows of four columns, with step 4 in the middle: flags 1, 1, 0 for a, b, c and 1 for
    // e. The null value 9 of c is recorded in the next array although its flag is 0.
    EXPECT_EQ(m.mt_nullflag, (model_array<int32_t>{0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(m.mt_nulldata, (model_array<float>{0, 0, 0, 0, 9, 9, 9, 0, 0, 0, 0, 0}));
    // Entries of other steps stay untouched.
    EXPECT_EQ(m.m_value_min[0], 0.0f);
    EXPECT_EQ(m.m_value_max[2 * m.m_nkinds], 0.0f);
}

TEST_F(UcdBinary, SparseComponentWithoutEntriesIsNull) {
    // Both sparse layouts, framed or bare, in the node section and in the
    // element section: a component of no entries reads nothing and leaves its
    // columns null.
    for (int layout = 0; layout < 8; ++layout) {
        // The three bits of layout pick the section, the framing and the datatype: 5 means the
        // element section, bare, datatype 4.
        const bool elements = layout & 1, markers = layout & 2;
        const int datatype = layout & 4 ? 4 : 3;
        {
            SCOPED_TRACE(testing::Message() << "elements " << elements << " markers " << markers << " datatype "
                                            << datatype);
            ucd_step_file f = two_hexes();
            f.markers = markers;
            section_layout& s = elements ? f.elems : f.nodes;
            if (elements)
                s.comps = {{"stress", "MPa", 1, 0, 0.0f}, {"flux", "W", 2, 0, 0.0f}};
            s.datatype = datatype;
            // One empty entry per component: the node section has pressure and velocity, and the
            // element section was given a second component above.
            s.sparse = {{{}, {}}, {{}, {}}};
            save(1, f);
            mesh_model m;
            ASSERT_EQ(read_ucdbin_geom(m), 0) << err_text();
            prepare_steps(m);
            ASSERT_EQ(read_ucdbin_data(m, 1), 0) << err_text();
            // Element columns sit behind the 4 node columns, so the columns checked are 4 to 6 for
            // the element section and 0 to 3 for the node section.
            const int64_t first = elements ? m.m_nnodekinds : 0;
            const int64_t last = elements ? m.m_nkinds : m.m_nnodekinds;
            for (int64_t n = 0; n < 12; ++n)
                for (int64_t k = first; k < last; ++k)
                    EXPECT_EQ(value(m, n, k), -100000000.0f);
            EXPECT_EQ(m.m_value_min[first], 3.4028235e38f);
            EXPECT_EQ(m.m_value_max[first], 1.1754944e-38f);
        }
    }
}

TEST_F(UcdBinary, StepFileKindDetection) {
    ucd_step_file geom = two_hexes(1);
    save(1, geom);
    mesh_model m;
    ASSERT_EQ(read_ucdbin_geom(m), 0) << err_text();
    prepare_steps(m);
    // The nnodes line in the log is the sign that a step was read as a full file. mark limits the
    // search to text added since it was taken, because the log keeps the output of earlier calls.
    auto full_read = [&](size_t mark) { return log_text().find(" |||+ nnodes", mark) != std::string::npos; };

    // The first step's file is the geometry file: its geometry is stepped
    // over, not read again, and its values are read.
    size_t mark = log_text().size();
    ASSERT_EQ(read_ucdbin_data(m, 1), 0) << err_text();
    EXPECT_FALSE(full_read(mark));
    EXPECT_NE(log_text().find(" |||+ geometry          : as read with the mesh\n", mark), std::string::npos);
    EXPECT_EQ(value(m, 5, 1), node_value(5, 1, 1));

    // A data-only file of another size and the same framing.
    ucd_step_file d = two_hexes(2);
    d.data_only = true;
    save(2, d);
    mark = log_text().size();
    ASSERT_EQ(read_ucdbin_data(m, 2), 0) << err_text();
    EXPECT_FALSE(full_read(mark));
    EXPECT_EQ(value(m, 5, 1), node_value(5, 1, 2));

    // A full file of the geometry file's size moves the nodes.
    ucd_step_file moved = two_hexes(3);
    for (float& c : moved.xyz)
        c += 10.0f;
    save(3, moved);
    mark = log_text().size();
    ASSERT_EQ(read_ucdbin_data(m, 3), 0) << err_text();
    EXPECT_TRUE(full_read(mark));
    EXPECT_EQ(m.m_coords[0], 10.0f);
    EXPECT_EQ(m.min[0], 10.0f);
    EXPECT_EQ(m.min[2], 10.0f);
    EXPECT_EQ(m.m_connections, geom.conn);

    // Framing unlike the geometry file's makes a file full; a data-only file
    // so framed cannot be read as one.
    ucd_step_file framed = two_hexes(4);
    framed.markers = true;
    framed.data_only = true;
    save(4, framed);
    mark = log_text().size();
    EXPECT_EQ(read_ucdbin_data(m, 4), 255);
    EXPECT_TRUE(full_read(mark));
    // Read as full, the file should have its node count after the step time, but a data-only file
    // has the node component count there. Pressure and velocity make that 2, hence a message about
    // 2 nodes.
    EXPECT_NE(err_text().find(step_path(4) + ": step 4 holds 2 nodes; the first step has 12.\n"),
              std::string::npos)
        << err_text();
}

TEST_F(UcdBinary, ShuffledIdsBecomeNodeNumbers) {
    struct id_case {
        model_array<int32_t> ids;
        model_array<int32_t> conn;
        model_array<int32_t> numbers;
    };
    // conn names nodes by id and numbers is the expected 1-based position: in the first case id 9
    // is third, 5 is first and 3 is second, giving 3, 1, 2.
    const id_case cases[] = {
        {{5, 3, 9}, {9, 5, 3}, {3, 1, 2}},
        {{2147483647, -4, 0}, {0, 2147483647, -4}, {3, 1, 2}},  // scattered ids
        {{7, 7, 8}, {8, 7, 7}, {3, 2, 2}},                      // repeated id: the last node wins
        {{1, 2, 3}, {3, 1, 2}, {3, 1, 2}},
    };
    for (const id_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "first id " << c.ids[0]);
        ucd_step_file f;
        f.ids = c.ids;
        f.xyz = {0, 0, 0, 1, 0, 0, 0, 1, 0};
        f.elemids = {1};
        f.materials = {1};
        f.types = {2};
        f.conn = c.conn;
        save(1, f);
        Fparam.nodesearch = 0;
        mesh_model m;
        ASSERT_EQ(read_ucdbin_geom(m), 0) << err_text();
        EXPECT_EQ(m.m_connections, c.numbers);
        EXPECT_EQ(m.m_ids, c.ids);
        // Shuffled ids make the reader search, yet the parameter itself must stay 0; the log text
        // checked after the loop is where the 1 is reported.
        EXPECT_EQ(Fparam.nodesearch, 0);
    }
    EXPECT_NE(log_text().find("      mids[         0]        : 5\n      Fparam.nodesearch : 1\n"),
              std::string::npos);
}

TEST_F(UcdBinary, RejectedElementTypes) {
    for (int code : {0, 1, 8, 12, 13, 15, 255}) {
        for (int where : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "code " << code << " at " << where);
            ucd_step_file f = two_hexes();
            f.types[where] = static_cast<uint8_t>(code);
            save(1, f);
            // Permits mixed types, so that a bad code next to a 7 is refused for the code and not
            // for the mixture.
            Fparam.mult_element_type = 1;
            // The error text is compared as a whole below, so the message of the previous pass has
            // to be gone first.
            run_command("rm -f '" + file("err.0000") + "'");
            mesh_model m;
            EXPECT_EQ(read_ucdbin_geom(m), 255);
            EXPECT_EQ(err_text(), " " + file("case_00001.dat") + ": element " + std::to_string(where + 1) + " (id " +
                                      std::to_string(f.elemids[where]) + ") has type code " + std::to_string(code) +
                                      "; the codes converted are 2 to 7, 9 to 11 and 14.\n Unkown element type : " +
                                      std::to_string(code) + "\n");
        }
    }
}

TEST_F(UcdBinary, MixedTypesNeedTheParameter) {
    ucd_step_file f;
    f.ids = {1, 2, 3, 4, 5};
    f.xyz = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 0, 0};
    f.elemids = {1, 2};
    f.materials = {1, 1};
    f.types = {2, 3};
    // The type 2 element takes the first three entries and the type 3 element the next four, which
    // makes m_connectsize 7.
    f.conn = {2, 5, 3, 1, 2, 3, 4};
    save(1, f);
    mesh_model m;
    EXPECT_EQ(read_ucdbin_geom(m), 255);
    EXPECT_NE(err_text().find("the mesh mixes element types, but the parameter file does not set "
                              "multi_element_type"),
              std::string::npos)
        << err_text();

    Fparam.mult_element_type = 1;
    mesh_model mixed;
    geometry_facts found;
    ASSERT_EQ(read_ucdbin_geom(mixed, found, ucdbin_param_request(), ucdbin_param_step_path), 0) << err_text();
    EXPECT_TRUE(found.mixed_types);
    EXPECT_FALSE(found.ids_to_search);
    // For this mixed mesh the model's single type and node count are those of the first element:
    // type 2 with 3 nodes.
    EXPECT_EQ(mixed.m_element_type, 2);
    EXPECT_EQ(mixed.m_elemcoms, 3);
    EXPECT_EQ(mixed.m_connectsize, 7);
    EXPECT_EQ(mixed.m_types[2], 1);
    EXPECT_EQ(mixed.m_types[3], 1);
    EXPECT_EQ(mixed.m_connections, f.conn);

    // A single-type mesh is found unmixed; the request stays as given.
    ucd_step_file single = two_hexes();
    save(1, single);
    mesh_model one;
    // found still holds true from the mixed mesh, so this read has to set mixed_types back to
    // false.
    ASSERT_EQ(read_ucdbin_geom(one, found, ucdbin_param_request(), ucdbin_param_step_path), 0) << err_text();
    EXPECT_FALSE(found.mixed_types);
    EXPECT_EQ(Fparam.mult_element_type, 1);
}

// Counts that the file cannot hold fail before anything is allocated (the
// sanitizer build would report a huge allocation).
TEST_F(UcdBinary, CountsBeyondTheFileFail) {
    struct spoil {
        const char* field;
        int32_t value;
        const char* message;
    };
    const int32_t huge = 2147483647;
    const spoil cases[] = {
        {"nnodes", huge, "file too short for node records"},
        {"nnodes", -3, "record nnodes holds -3"},
        {"nelements", huge, "file too short for element records"},
        {"nelements", 0, "record nelements holds 0"},
        {"node count", huge, "file too short for node component headers"},
        {"node count", -1, "record node component count is negative"},
        {"node veclen0", huge, "node component 1 (pressure) has veclen 2147483647"},
        {"node veclen1", 0, "node component 2 (velocity) has veclen 0"},
        {"elem count", huge, "file too short for element component headers"},
        {"elem veclen0", 200000, "element component 1 (stress) has veclen 200000"},
    };
    for (bool markers : {false, true}) {
        for (const spoil& c : cases) {
            SCOPED_TRACE(testing::Message() << c.field << " markers " << markers);
            ucd_step_file f = two_hexes();
            f.markers = markers;
            model_array<uint8_t> b = f.bytes();
            // bytes() ran just above with this framing, so the offset fits b. map::at throws for a
            // key that was not recorded, so a mistyped field name cannot pass unnoticed.
            patch_i32(b, f.at.at(c.field), c.value);
            write_bytes(step_path(1), b);
            mesh_model m;
            EXPECT_EQ(read_ucdbin_geom(m), 255);
            const std::string err = err_text();
            EXPECT_NE(err.find(step_path(1) + ": "), std::string::npos) << err;
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
            run_command("rm -f '" + file("err.0000") + "'");
        }
    }
    // Sparse counts M, stepped over by the geometry read and read by the step read.
    for (int datatype : {3, 4}) {
        SCOPED_TRACE(datatype);
        ucd_step_file f = two_hexes();
        make_node_section_sparse(f, datatype, 1);
        f.elems.datatype = datatype;
        f.elems.sparse = {{{10, 20}, {2.0f, 4.0f}}};
        model_array<uint8_t> good = f.bytes();
        // These are the counts of velocity and of stress. The file keeps its length, so a count of
        // 2147483647 asks for far more than the bytes that remain.
        for (const char* field : {"node M1", "elem M0"}) {
            model_array<uint8_t> b = good;
            patch_i32(b, f.at.at(field), huge);
            write_bytes(step_path(1), b);
            mesh_model m;
            EXPECT_EQ(read_ucdbin_geom(m), 255);
            EXPECT_NE(err_text().find(step_path(1) + ": file too short for "), std::string::npos) << err_text();
            // The same spoilt count in a later step.
            write_bytes(step_path(1), good);
            mesh_model g;
            ASSERT_EQ(read_ucdbin_geom(g), 0) << err_text();
            prepare_steps(g);
            // b has the same size as the geometry file, so step 2 is read as a full file and the
            // spoilt count is met behind the mesh part.
            write_bytes(step_path(2), b);
            EXPECT_EQ(read_ucdbin_data(g, 2), 255);
            EXPECT_NE(err_text().find(step_path(2) + ": file too short for "), std::string::npos) << err_text();
            run_command("rm -f '" + file("err.0000") + "'");
        }
    }
}

TEST_F(UcdBinary, BadReferencesFail) {
    struct ref_case {
        bool nodes;
        int datatype;
        int32_t ref;
        std::string message;
    };
    const model_array<ref_case> cases = {
        {true, 3, 0, "step 2, node component 2 (velocity): node number 0 is outside 1 to 12.\n"},
        {true, 3, 13, "step 2, node component 2 (velocity): node number 13 is outside 1 to 12.\n"},
        {true, 4, -1, "step 2, node component 2 (velocity): node number -1 is outside 1 to 12.\n"},
        {true, 4, 13, "step 2, node component 2 (velocity): node number 13 is outside 1 to 12.\n"},
        {false, 3, 30, "step 2, element component 1 (stress): element id 30 matches no element.\n"},
        {false, 4, 1, "step 2, element component 1 (stress): element id 1 matches no element.\n"},
    };
    for (const ref_case& c : cases) {
        SCOPED_TRACE(c.message);
        ucd_step_file f = two_hexes(1);
        make_node_section_sparse(f, 3, 1);
        f.elems.datatype = 3;
        f.elems.sparse = {{{10, 20}, {2.0f, 4.0f}}};
        save(1, f);
        mesh_model m;
        ASSERT_EQ(read_ucdbin_geom(m), 0) << err_text();
        prepare_steps(m);
        // The copy keeps step_no 1, yet the expected messages say step 2: the number comes from
        // the call and not from the file.
        ucd_step_file d = f;
        d.data_only = true;
        if (c.nodes) {
            make_node_section_sparse(d, c.datatype, 2);
            // Entry 1 is velocity, whose list has a single reference, so component 2 is spoilt
            // while pressure stays valid.
            d.nodes.sparse[1].refs[0] = c.ref;
        } else {
            d.elems.datatype = c.datatype;
            // Element references are ids to be looked up, not positions: 1 would be a valid
            // position among two elements, but the ids are 10 and 20.
            d.elems.sparse[0].refs[1] = c.ref;
        }
        save(2, d);
        run_command("rm -f '" + file("err.0000") + "'");
        EXPECT_EQ(read_ucdbin_data(m, 2), 255);
        EXPECT_EQ(err_text(), " " + step_path(2) + ": " + c.message);
    }
}

TEST_F(UcdBinary, UnknownNodeIdFails) {
    ucd_step_file f = two_hexes();
    // Entry 12 is the fifth node of the second element, after the 8 entries of the first.
    f.conn[12] = 99;
    save(1, f);
    mesh_model m;
    EXPECT_EQ(read_ucdbin_geom(m), 255);
    EXPECT_EQ(err_text(), " " + step_path(1) + ": element 2 (id 20) refers to node id 99, which no node carries.\n");

    // Ids out of place go through the id index.
    f.ids[0] = 1000;
    // No node carries id 1 any more, and the first entry of element 1 still refers to it. Both
    // elements are now at fault, and the earlier one has to be named.
    f.conn[12] = 1;
    save(1, f);
    run_command("rm -f '" + file("err.0000") + "'");
    mesh_model s;
    EXPECT_EQ(read_ucdbin_geom(s), 255);
    EXPECT_EQ(err_text(), " " + step_path(1) + ": element 1 (id 10) refers to node id 1, which no node carries.\n");
}

TEST_F(UcdBinary, BadGeometryValuesFail) {
    {
        ucd_step_file f = two_hexes();
        f.xyz[3 * 4 + 1] = INFINITY;
        save(1, f);
        mesh_model m;
        EXPECT_EQ(read_ucdbin_geom(m), 255);
        EXPECT_EQ(err_text(), " " + step_path(1) + ": node 5 (id 5) has a coordinate that is not a finite number.\n");
    }
    {
        ucd_step_file f = two_hexes();
        model_array<uint8_t> b = f.bytes();
        patch_i32(b, f.at.at("node datatype"), 5);
        write_bytes(step_path(1), b);
        run_command("rm -f '" + file("err.0000") + "'");
        mesh_model m;
        EXPECT_EQ(read_ucdbin_geom(m), 255);
        EXPECT_EQ(err_text(), " " + step_path(1) + ": record node datatype 5 is not 1 to 4.\n");
    }
}

// The nodes of a large mesh are looked at by the threads that read them:
// an id out of place far into the file still has the connectivity searched,
// the box is that of one pass over the coordinates, and of two coordinates
// that are not finite, in different pieces, the first is named.
TEST_F(UcdBinary, LargeNodeTablesAreLookedAtAsTheyAreRead) {
    const int threads = omp_get_max_threads();
    const int32_t nn = 120000;  // several pieces of node records
    ucd_step_file f;
    for (int32_t n = 0; n < nn; ++n) {
        f.ids.push_back(n + 1);
        f.xyz.insert(f.xyz.end(), {static_cast<float>(n % 97), static_cast<float>(n % 89) - 40.0f,
                                   static_cast<float>(n / 1000)});
    }
    // Two late nodes trade ids; the one element names both by id.
    std::swap(f.ids[100000], f.ids[100001]);
    // The other x values lie in 0 to 96, so the box minimum of -3 can come from this late node
    // alone.
    f.xyz[3 * 110000] = -3.0f;
    f.conn = {1, 2, 3, 4, 100001, 100002, 7, 8};
    // After the swap id 100001 belongs to node 100002 and the other way round, so the two numbers
    // appear exchanged against the ids in conn.
    const model_array<int32_t> numbers = {1, 2, 3, 4, 100002, 100001, 7, 8};
    f.elemids = {1};
    f.materials = {1};
    f.types = {7};
    f.nodes.comps.clear();
    f.elems.comps.clear();
    for (int32_t desc_type : {1, 2}) {
        // Runs with 1 and 4 threads have to agree, so neither the box nor the node named in the
        // message may depend on how the pieces were shared out.
        for (int t : {1, 4}) {
            SCOPED_TRACE(testing::Message() << "desc_type " << desc_type << ", " << t << " threads");
            omp_set_num_threads(t);
            f.desc_type = desc_type;
            save(1, f);
            mesh_model m;
            ASSERT_EQ(read_ucdbin_geom(m), 0) << err_text();
            EXPECT_EQ(m.m_connections, numbers);
            float lo[3], hi[3];
            find_bounding_box(f.xyz.data(), nn, lo, hi);
            EXPECT_EQ(std::memcmp(m.min, lo, sizeof lo), 0);
            EXPECT_EQ(std::memcmp(m.max, hi, sizeof hi), 0);
            EXPECT_EQ(m.min[0], -3.0f);

            ucd_step_file g = f;
            g.xyz[3 * 90000 + 2] = std::numeric_limits<float>::quiet_NaN();
            g.xyz[3 * 20000 + 1] = -INFINITY;
            save(1, g);
            run_command("rm -f '" + file("err.0000") + "'");
            mesh_model bad;
            EXPECT_EQ(read_ucdbin_geom(bad), 255);
            EXPECT_EQ(err_text(),
                      " " + step_path(1) + ": node 20001 (id 20001) has a coordinate that is not a finite number.\n");
        }
    }
    // The thread count is a setting of the process, so it would otherwise carry over to the tests
    // that run afterwards.
    omp_set_num_threads(threads);
}

TEST_F(UcdBinary, StepStructureMustMatch) {
    ucd_step_file f = two_hexes(1);
    f.elems.comps.clear();
    save(1, f);
    mesh_model m;
    ASSERT_EQ(read_ucdbin_geom(m), 0) << err_text();
    prepare_steps(m);

    ucd_step_file more = two_hexes(2);  // element components the geometry lacked
    more.data_only = true;
    save(2, more);
    EXPECT_EQ(read_ucdbin_data(m, 2), 255);
    EXPECT_EQ(err_text(), " " + step_path(2) + ": step 2 has 1 element components; the first step has 0.\n");

    ucd_step_file wide = two_hexes(3);
    wide.data_only = true;
    wide.elems.comps.clear();
    // kinds() drops to 3, so the rows taken from the table no longer line up with the columns.
    // That does not matter, as the header is expected to be refused.
    wide.nodes.comps[1].veclen = 2;
    save(3, wide);
    run_command("rm -f '" + file("err.0000") + "'");
    EXPECT_EQ(read_ucdbin_data(m, 3), 255);
    EXPECT_EQ(err_text(), " " + step_path(3) + ": step 3: node component 2 has veclen 2; the first step has 3.\n");
}

TEST_F(UcdBinary, MissingFilesNameTheirPath) {
    mesh_model m;
    EXPECT_EQ(read_ucdbin_geom(m), 255);
    // The geometry read and the step read word this message differently, with and without a blank
    // before the full stop, and both forms are checked here.
    EXPECT_EQ(err_text(), " can not open " + step_path(1) + " .\n");
    ucd_step_file f = two_hexes();
    save(1, f);
    ASSERT_EQ(read_ucdbin_geom(m), 0) << err_text();
    prepare_steps(m);
    run_command("rm -f '" + file("err.0000") + "'");
    EXPECT_EQ(read_ucdbin_data(m, 3), 255);
    EXPECT_EQ(err_text(), " can not open " + step_path(3) + ".\n");
}

// Cut valid files at every length: every cut fails cleanly, only the whole file reads.
TEST_F(UcdBinary, TruncatedFilesFailCleanly) {
    for (bool markers : {false, true}) {
        SCOPED_TRACE(markers);
        ucd_step_file f = two_hexes(1);
        f.markers = markers;
        // The two passes cover both node descriptions and, between the two sections, both sparse
        // layouts: framed has nodes in 3 and elements in 4, bare the reverse.
        f.desc_type = markers ? 2 : 1;
        make_node_section_sparse(f, markers ? 3 : 4, 1);
        f.elems.datatype = markers ? 4 : 3;
        f.elems.sparse = {{{20, 10}, {4.0f, 2.0f}}};
        const model_array<uint8_t> whole = f.bytes();
        // Cut in place, longest first: rewriting the file from empty each time is slow on some file systems.
        write_bytes(step_path(1), whole);
        // Starts at the full length, the one that must succeed, and ends at 0. Shrinking leaves
        // the remaining bytes as they were, whereas growing would fill with zeros, so the file is
        // written anew after the loop.
        for (size_t len = whole.size() + 1; len-- > 0;) {
            ASSERT_EQ(truncate(step_path(1).c_str(), static_cast<off_t>(len)), 0);
            mesh_model m;
            ASSERT_EQ(read_ucdbin_geom(m), len == whole.size() ? 0 : 255) << "length " << len;
        }
        write_bytes(step_path(1), whole);
        mesh_model m;
        ASSERT_EQ(read_ucdbin_geom(m), 0);
        prepare_steps(m);
        // A data-only later step, and the first step, which is always read as full.
        for (int step : {2, 1}) {
            ucd_step_file d = f;
            d.step_no = step;
            d.data_only = step != 1;
            const model_array<uint8_t> bytes = d.bytes();
            write_bytes(step_path(step), bytes);
            for (size_t len = bytes.size() + 1; len-- > 0;) {
                ASSERT_EQ(truncate(step_path(step).c_str(), static_cast<off_t>(len)), 0);
                // The same model serves both steps and their cuts, so a failed read must leave it
                // fit for the next one: step 1 has to succeed at full length after the failures of
                // step 2.
                ASSERT_EQ(read_ucdbin_data(m, step), len == bytes.size() ? 0 : 255) << "step " << step << " length "
                                                                                    << len;
            }
        }
    }
    EXPECT_NE(err_text().find("file too short for"), std::string::npos);
}

// Big enough for several reduction chunks, parallel loops and read pieces.
TEST_F(UcdBinary, LargeMeshReadsInPieces) {
    const int nx = 44, ny = 40, nz = 40;
    // 0-based node index with i running fastest: one step in j adds 45, one step in k adds 45 * 41
    // = 1845.
    auto node = [&](int i, int j, int k) { return i + (nx + 1) * (j + (ny + 1) * k); };
    ucd_step_file f;
    const int32_t nn = (nx + 1) * (ny + 1) * (nz + 1);
    // nn is 45 * 41 * 41 = 75645 and shares no factor with 7919, so the products modulo nn, plus
    // 1, give the ids 1 to nn once each; node 1 gets 7920.
    model_array<int32_t> id_of(nn);
    for (int32_t n = 0; n < nn; ++n)
        id_of[n] = static_cast<int32_t>((static_cast<int64_t>(n) * 7919) % nn) + 1;  // a permutation
    for (int k = 0; k <= nz; ++k)
        for (int j = 0; j <= ny; ++j)
            for (int i = 0; i <= nx; ++i) {
                f.ids.push_back(id_of[node(i, j, k)]);
                f.xyz.insert(f.xyz.end(), {static_cast<float>(i), static_cast<float>(j) - 20.0f, 0.5f * k});
            }
    model_array<int32_t> numbers;
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) {
                const int c[8] = {node(i, j, k),     node(i + 1, j, k),     node(i + 1, j + 1, k),
                                  node(i, j + 1, k), node(i, j, k + 1),     node(i + 1, j, k + 1),
                                  node(i + 1, j + 1, k + 1), node(i, j + 1, k + 1)};
                // f.conn holds ids, as the file needs them; numbers holds the 1-based nodes that
                // the reader must turn them into.
                for (int q : c) {
                    numbers.push_back(q + 1);
                    f.conn.push_back(id_of[q]);
                }
                f.elemids.push_back(static_cast<int32_t>(3 * f.elemids.size() + 1));  // scattered ids
                f.materials.push_back(1);
                f.types.push_back(7);
            }
    const int64_t ne = static_cast<int64_t>(f.elemids.size());
    f.nodes.comps = {{"a", "", 1, 0, 0.0f}, {"b", "", 2, 0, 0.0f}};
    for (int32_t n = 0; n < nn; ++n)
        f.nodes.table.insert(f.nodes.table.end(), {static_cast<float>(n % 1000), -1.0f * n, 0.5f});
    // Lists the elements from last to first, so values reach the right element just when the
    // reader matches ids.
    sparse_values all;
    for (int64_t e = ne - 1; e >= 0; --e) {
        all.refs.push_back(f.elemids[e]);
        all.vals.push_back(static_cast<float>(e % 7));
    }
    // Expected averages, worked out from the connectivity. A node belongs to at most 8 elements
    // with values up to 6, so the sums stay exact in float.
    model_array<float> sum(nn, 0.0f);
    model_array<int> used(nn, 0);
    for (int64_t e = 0; e < ne; ++e)
        for (int q = 0; q < 8; ++q) {
            const int32_t g = numbers[8 * e + q] - 1;
            sum[g] += static_cast<float>(e % 7);
            ++used[g];
        }
    // Every layout of the node arrays and values is read in many pieces by
    // several threads: records straight into the value table when they are
    // laid out as its rows (bare, no element columns), through buffers
    // otherwise.
    struct variant {
        bool markers;
        int32_t desc_type;
        int32_t node_datatype;
        bool elem_values;
    };
    const variant variants[] = {
        {true, 2, 2, true}, {false, 1, 1, false}, {true, 1, 1, true}, {false, 2, 1, true}, {false, 2, 2, false}};
    for (const variant& v : variants) {
        SCOPED_TRACE(testing::Message() << "markers " << v.markers << " desc_type " << v.desc_type
                                        << " node datatype " << v.node_datatype << " element values "
                                        << v.elem_values);
        f.markers = v.markers;
        f.desc_type = v.desc_type;
        f.nodes.datatype = v.node_datatype;
        f.elems.datatype = 4;
        f.elems.comps.clear();
        f.elems.sparse.clear();
        if (v.elem_values) {
            f.elems.comps = {{"e", "", 1, 0, 0.0f}};
            f.elems.sparse = {all};
        }
        save(1, f);
        Fparam.blocksize = 7000;
        mesh_model m;
        ASSERT_EQ(read_ucdbin_geom(m), 0) << err_text();
        EXPECT_EQ(m.m_connections, numbers);
        EXPECT_EQ(m.min[1], -20.0f);
        EXPECT_EQ(m.max[0], static_cast<float>(nx));
        EXPECT_EQ(m.max[2], 0.5f * nz);
        prepare_steps(m);
        ASSERT_EQ(read_ucdbin_data(m, 1), 0) << err_text();
        int64_t mismatches = 0;
        for (int32_t n = 0; n < nn; ++n) {
            mismatches += value(m, n, 0) != static_cast<float>(n % 1000);
            mismatches += value(m, n, 1) != -1.0f * n;
            mismatches += value(m, n, 2) != 0.5f;
            if (v.elem_values)
                mismatches += value(m, n, 3) != sum[n] / static_cast<float>(used[n]);
        }
        EXPECT_EQ(mismatches, 0);
        EXPECT_EQ(m.m_value_min[0], 0.0f);
        EXPECT_EQ(m.m_value_max[0], 999.0f);
        EXPECT_EQ(m.m_value_min[1], -1.0f * (nn - 1));
        EXPECT_EQ(m.m_value_max[1], 0.0f);
        if (v.elem_values) {
            // An average of 6 does occur: a corner node of the grid belongs to element index 68683
            // alone, and 68683 % 7 = 6.
            EXPECT_EQ(m.m_value_max[3], 6.0f);
        }
    }

    // An unknown id late in the connectivity is found in its own piece; with
    // another in an earlier piece, that one is named, whichever thread reads it.
    const int threads = omp_get_max_threads();
    // Ids end at nn, so nn + 5 is unknown. It stays in place for the second pass, where -4 is
    // added at element index ne / 3 = 23466 and has to be the one reported.
    f.conn[8 * (ne - 1) + 5] = nn + 5;
    for (int64_t earlier : {int64_t{-1}, ne / 3}) {
        if (earlier >= 0)
            f.conn[8 * earlier + 2] = -4;
        const int64_t e = earlier >= 0 ? earlier : ne - 1;
        const int32_t id = earlier >= 0 ? -4 : nn + 5;
        save(1, f);
        for (int t : {1, 4}) {
            SCOPED_TRACE(testing::Message() << "earlier " << earlier << ", " << t << " threads");
            omp_set_num_threads(t);
            run_command("rm -f '" + file("err.0000") + "'");
            mesh_model bad;
            EXPECT_EQ(read_ucdbin_geom(bad), 255);
            EXPECT_EQ(err_text(), " " + step_path(1) + ": element " + std::to_string(e + 1) + " (id " +
                                      std::to_string(f.elemids[e]) + ") refers to node id " + std::to_string(id) +
                                      ", which no node carries.\n");
        }
        omp_set_num_threads(threads);
    }
}

TEST_F(UcdBinary, FileSizesBeyondTwoGigabytes) {
    ucd_step_file f = two_hexes();
    save(1, f);
    // 3221225477 bytes, past the range of a signed 32-bit integer. truncate lengthens the small
    // file with zero bytes, so the reader must also accept data behind the last section.
    const int64_t big = (int64_t{3} << 30) + 5;
    ASSERT_EQ(truncate(step_path(1).c_str(), static_cast<off_t>(big)), 0);
    mesh_model m;
    ASSERT_EQ(read_ucdbin_geom(m), 0) << err_text();
    EXPECT_EQ(m.m_filesize, big);
    // A step file of exactly that size counts as full.
    ucd_step_file d = two_hexes(2);
    save(2, d);
    ASSERT_EQ(truncate(step_path(2).c_str(), static_cast<off_t>(big)), 0);
    prepare_steps(m);
    ASSERT_EQ(read_ucdbin_data(m, 2), 0) << err_text();
    EXPECT_NE(log_text().find(" |||+ f_size            : 3221225477\n"), std::string::npos);
    EXPECT_NE(log_text().find(" |||+ geom_size         :          0\n"), std::string::npos);
    run_command("rm -f '" + step_path(1) + "' '" + step_path(2) + "'");
}

TEST_F(UcdBinary, ExampleSeriesReads) {
    // Reads from the source tree in place of the test directory. The .dat suffix is still the one
    // from SetUp, and the range is cut to three steps before prepare_steps sizes its arrays.
    std::snprintf(Fparam.in_dir, sizeof(Fparam.in_dir), "%s/examples/ucd_binary", FILTER_SOURCE_DIR);
    std::snprintf(Fparam.in_prefix, sizeof(Fparam.in_prefix), "case_");
    Fparam.start_step = 1;
    Fparam.end_step = 3;
    mesh_model m;
    ASSERT_EQ(read_ucdbin_geom(m), 0) << err_text();
    EXPECT_EQ(m.m_headfoot, 1);
    EXPECT_EQ(m.m_element_type, 7);
    EXPECT_EQ(m.m_nnodecomponents, 2);
    prepare_steps(m);
    for (int step = 1; step <= 3; ++step)
        ASSERT_EQ(read_ucdbin_data(m, step), 0) << err_text();
    // Row 2 is step 3, first column. prepare_steps left both ends at 0, so a strictly smaller
    // minimum shows that the step filled its range.
    EXPECT_LT(m.m_value_min[2 * m.m_nkinds], m.m_value_max[2 * m.m_nkinds]);
}

}  // namespace
