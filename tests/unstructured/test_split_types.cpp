#include "filter/unstructured/filter_split_types.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "filter/app/filter_convert.h"
#include "filter/core/filter_model.h"
#include "filter/core/filter_param.h"
#include "filter/unstructured/filter_ucd_binary.h"
#include "tests/support/test_support.h"

namespace {

struct cell {
    int32_t id;
    int32_t material;
    int type;
    std::vector<int32_t> corners;  // node numbers, 1-based
};

// A mixed mesh with a 3-vector on the nodes and a scalar on the cells.
struct mixed_mesh {
    std::vector<float> xyz;
    std::vector<cell> cells;
    size_t nodes() const { return xyz.size() / 3; }
};

float velocity(size_t node, int axis, int step) {
    const float n = static_cast<float>(node + 1);
    return axis == 0 ? n + 0.25f * static_cast<float>(step) : axis == 1 ? -2.0f * n : 0.5f * static_cast<float>(step);
}
float press(size_t e, int step) { return 100.0f * static_cast<float>(e + 1) + static_cast<float>(step); }

// Two tetrahedra and a hexahedron, in the mesh order tet, hex, tet; the
// tetrahedra share nodes 2, 3 and 6 with the hexahedron.
mixed_mesh part_example() {
    mixed_mesh m;
    m.xyz = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 2, 0, 0.5f, 2, 1, 1};
    m.cells = {{11, 5, 4, {2, 3, 6, 9}}, {12, 6, 7, {1, 2, 3, 4, 5, 6, 7, 8}}, {13, 7, 4, {3, 6, 9, 10}}};
    return m;
}

// A lattice of n^3 hexahedra in which every third cell is a tetrahedron on
// four of its corners, for files larger than the stream buffers.
mixed_mesh lattice(int n) {
    mixed_mesh m;
    auto node = [&](int i, int j, int k) { return 1 + i + (n + 1) * (j + (n + 1) * k); };
    for (int k = 0; k <= n; ++k)
        for (int j = 0; j <= n; ++j)
            for (int i = 0; i <= n; ++i)
                m.xyz.insert(m.xyz.end(), {static_cast<float>(i), static_cast<float>(j), static_cast<float>(k)});
    int id = 1;
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i, ++id) {
                const int a = node(i, j, k), b = node(i + 1, j, k), c = node(i + 1, j + 1, k), d = node(i, j + 1, k);
                const int e = node(i, j, k + 1), f = node(i + 1, j, k + 1), g = node(i + 1, j + 1, k + 1),
                          h = node(i, j + 1, k + 1);
                if (id % 3 == 0)
                    m.cells.push_back({id, 1, 4, {a, b, d, e}});
                else
                    m.cells.push_back({id, 2, 7, {a, b, c, d, e, f, g, h}});
            }
    return m;
}

std::string number(float f) {
    char b[32];
    std::snprintf(b, sizeof b, "%.9g", static_cast<double>(f));
    return b;
}

// Control file, cycle "data": geometry in the first step only.
void write_ascii(const std::string& path, const mixed_mesh& m, int nsteps) {
    static const char* const k_names[] = {"pt", "line", "tri", "quad", "tet", "pyr", "prism", "hex"};
    std::ostringstream o;
    o << "# mixed\n" << nsteps << "\ndata\n";
    for (int s = 1; s <= nsteps; ++s) {
        o << "step" << s << "\n";
        if (s == 1) {
            o << m.nodes() << " " << m.cells.size() << "\n";
            for (size_t n = 0; n < m.nodes(); ++n)
                o << n + 1 << " " << number(m.xyz[3 * n]) << " " << number(m.xyz[3 * n + 1]) << " "
                  << number(m.xyz[3 * n + 2]) << "\n";
            for (const cell& c : m.cells) {
                o << c.id << " " << c.material << " " << k_names[c.type];
                for (int32_t q : c.corners)
                    o << " " << q;
                o << "\n";
            }
        }
        o << "3 1\n1 3\nvelocity, m/s\n";
        for (size_t n = 0; n < m.nodes(); ++n)
            o << n + 1 << " " << number(velocity(n, 0, s)) << " " << number(velocity(n, 1, s)) << " "
              << number(velocity(n, 2, s)) << "\n";
        o << "1 1\npress, Pa\n";
        for (size_t e = 0; e < m.cells.size(); ++e)
            o << m.cells[e].id << " " << number(press(e, s)) << "\n";
    }
    write_text(path, o.str());
}

void put_header(record_writer& w, const char* name, const char* unit, int32_t veclen, int32_t flag, float null) {
    char b[32] = {};
    std::memcpy(b, name, std::strlen(name));
    std::memcpy(b + 16, unit, std::strlen(unit));
    w.begin().raw(b, 32).i32(veclen).i32(flag).f32(null).end();
}

// Framed binary series: a full first step, data-only later steps. The cell
// scalar is null-flagged with null value -7.5.
void write_binary(const std::string& dir, const mixed_mesh& m, int nsteps) {
    for (int s = 1; s <= nsteps; ++s) {
        record_writer w(true);
        std::string title(70, '\0');
        title.replace(0, 12, "mixed binary");
        w.begin().raw("AVS UCD", 7).end().begin().f32(1.0f).end().begin().raw(title.data(), 70).end();
        w.begin().i32(s).end().begin().f32(0.5f * static_cast<float>(s)).end();
        if (s == 1) {
            w.begin().i32(static_cast<int32_t>(m.nodes())).end().begin().i32(1).end();
            for (size_t n = 0; n < m.nodes(); ++n)
                w.begin().i32(static_cast<int32_t>(n + 1)).raw(&m.xyz[3 * n], 12).end();
            w.begin().i32(static_cast<int32_t>(m.cells.size())).end();
            w.begin();
            for (const cell& c : m.cells)
                w.i32(c.id);
            w.end().begin();
            for (const cell& c : m.cells)
                w.i32(c.material);
            w.end().begin();
            for (const cell& c : m.cells)
                w.i8(static_cast<int8_t>(c.type));
            w.end().begin();
            for (const cell& c : m.cells)
                for (int32_t q : c.corners)
                    w.i32(q);
            w.end();
        }
        w.begin().i32(1).end().begin().i32(1).end();
        put_header(w, "velocity", "m/s", 3, 0, 0.0f);
        for (size_t n = 0; n < m.nodes(); ++n)
            w.begin().f32(velocity(n, 0, s)).f32(velocity(n, 1, s)).f32(velocity(n, 2, s)).end();
        w.begin().i32(1).end().begin().i32(1).end();
        put_header(w, "press", "Pa", 1, 1, -7.5f);
        for (size_t e = 0; e < m.cells.size(); ++e)
            w.begin().f32(press(e, s)).end();
        char name[32];
        std::snprintf(name, sizeof name, "/mix_%05d.dat", s);
        w.save(dir + name);
    }
}

// A per-type step file as written: bare records, parsed back.
struct type_file {
    std::string keyword;
    float version = 0;
    std::string title;
    int32_t step = 0;
    float time = 0;
    int32_t nnodes = 0, desctype = 0, nelems = 0, ncomp = 0, datatype = 0, nelemcomp = -1;
    std::vector<int32_t> ids, elemids, materials, conn;
    std::vector<float> xyz, values;
    std::vector<uint8_t> types;
    struct header {
        std::string name, unit;
        int32_t veclen, flag;
        float null;
    };
    std::vector<header> headers;
};

class byte_cursor {
public:
    explicit byte_cursor(const std::string& b) : b_(b) {}
    template <typename T>
    T get() {
        T v{};
        if (at_ + sizeof v <= b_.size())
            std::memcpy(&v, b_.data() + at_, sizeof v);
        at_ += sizeof v;
        return v;
    }
    std::string text(size_t n) {
        std::string s = at_ + n <= b_.size() ? b_.substr(at_, n) : std::string();
        at_ += n;
        return s.substr(0, s.find('\0'));
    }
    bool at_end() const { return at_ == b_.size(); }

private:
    const std::string& b_;
    size_t at_ = 0;
};

// Parses the file; corners is the type's node count per element. A file
// without geometry (values_of >= 0) holds the values of that many nodes.
type_file parse_type_file(const std::string& bytes, int corners, int32_t values_of = -1) {
    type_file f;
    byte_cursor c(bytes);
    f.keyword = c.text(7);
    f.version = c.get<float>();
    f.title = c.text(70);
    f.step = c.get<int32_t>();
    f.time = c.get<float>();
    if (values_of >= 0) {
        f.nnodes = values_of;
        f.desctype = 1;
        corners = 0;
    } else {
        f.nnodes = c.get<int32_t>();
        f.desctype = c.get<int32_t>();
        for (int32_t i = 0; i < f.nnodes && i < 1000000; ++i) {
            f.ids.push_back(c.get<int32_t>());
            for (int a = 0; a < 3; ++a)
                f.xyz.push_back(c.get<float>());
        }
        f.nelems = c.get<int32_t>();
    }
    for (int32_t e = 0; e < f.nelems && e < 1000000; ++e)
        f.elemids.push_back(c.get<int32_t>());
    for (int32_t e = 0; e < f.nelems && e < 1000000; ++e)
        f.materials.push_back(c.get<int32_t>());
    for (int32_t e = 0; e < f.nelems && e < 1000000; ++e)
        f.types.push_back(c.get<uint8_t>());
    for (int64_t i = 0; i < static_cast<int64_t>(f.nelems) * corners && i < 20000000; ++i)
        f.conn.push_back(c.get<int32_t>());
    f.ncomp = c.get<int32_t>();
    int64_t kinds = 0;
    if (f.ncomp > 0) {
        f.datatype = c.get<int32_t>();
        for (int32_t j = 0; j < f.ncomp && j < 100; ++j) {
            type_file::header h;
            h.name = c.text(16);
            h.unit = c.text(16);
            h.veclen = c.get<int32_t>();
            h.flag = c.get<int32_t>();
            h.null = c.get<float>();
            kinds += h.veclen;
            f.headers.push_back(h);
        }
        for (int64_t i = 0; i < f.nnodes * kinds && i < 20000000; ++i)
            f.values.push_back(c.get<float>());
    }
    f.nelemcomp = c.get<int32_t>();
    EXPECT_TRUE(c.at_end()) << "bytes after the last record";
    return f;
}

// The cell scalar averaged onto node n (1-based) over every cell of the mesh.
float averaged_press(const mixed_mesh& m, int32_t n, int step) {
    double sum = 0;
    int count = 0;
    for (size_t e = 0; e < m.cells.size(); ++e)
        for (int32_t q : m.cells[e].corners)
            if (q == n) {
                sum += press(e, step);
                ++count;
            }
    return static_cast<float>(sum / count);
}

// Checks a per-type file against the mesh: the type's nodes ascending with
// local numbers, its cells in mesh order, all four values of every node.
// Without geometry, only the values are there to check.
void expect_type_file(const type_file& f, const mixed_mesh& m, int type, int step, bool geometry = true) {
    std::vector<int32_t> nodes;
    std::vector<const cell*> cells;
    for (const cell& c : m.cells)
        if (c.type == type) {
            cells.push_back(&c);
            nodes.insert(nodes.end(), c.corners.begin(), c.corners.end());
        }
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    std::map<int32_t, int32_t> local;
    for (size_t i = 0; i < nodes.size(); ++i)
        local[nodes[i]] = static_cast<int32_t>(i + 1);

    EXPECT_EQ(f.keyword, "AVS UCD");
    EXPECT_EQ(f.version, 1.0f);
    EXPECT_EQ(f.step, step);
    EXPECT_EQ(f.desctype, 1);
    ASSERT_EQ(f.nnodes, static_cast<int32_t>(nodes.size()));
    ASSERT_EQ(f.nelems, geometry ? static_cast<int32_t>(cells.size()) : 0);
    for (size_t i = 0; i < nodes.size() && geometry; ++i) {
        EXPECT_EQ(f.ids[i], static_cast<int32_t>(i + 1));
        for (int a = 0; a < 3; ++a)
            EXPECT_EQ(f.xyz[3 * i + a], m.xyz[3 * (nodes[i] - 1) + a]) << "node " << nodes[i];
    }
    std::vector<int32_t> conn;
    for (size_t e = 0; e < cells.size() && geometry; ++e) {
        EXPECT_EQ(f.elemids[e], static_cast<int32_t>(e + 1));
        EXPECT_EQ(f.materials[e], cells[e]->material);
        EXPECT_EQ(f.types[e], type);
        for (int32_t q : cells[e]->corners)
            conn.push_back(local[q]);
    }
    EXPECT_EQ(f.conn, conn);
    ASSERT_EQ(f.ncomp, 2);
    EXPECT_EQ(f.datatype, 1);
    EXPECT_EQ(f.headers[0].name, "velocity");
    EXPECT_EQ(f.headers[0].veclen, 3);
    EXPECT_EQ(f.headers[1].name, "press");
    EXPECT_EQ(f.headers[1].unit.find("Pa"), f.headers[1].unit.find_first_not_of(' '));
    EXPECT_EQ(f.headers[1].veclen, 1);
    ASSERT_EQ(f.values.size(), 4 * nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        for (int a = 0; a < 3; ++a)
            EXPECT_EQ(f.values[4 * i + a], velocity(static_cast<size_t>(nodes[i] - 1), a, step));
        EXPECT_FLOAT_EQ(f.values[4 * i + 3], averaged_press(m, nodes[i], step)) << "node " << nodes[i];
    }
    EXPECT_EQ(f.nelemcomp, 0);
}

enum class input_form { ascii, binary };

class SplitTypes : public test_dir {
protected:
    void SetUp() override {
        test_dir::SetUp();
        out = file("out");
        ASSERT_EQ(run_command("mkdir -p '" + out + "'"), 0);
        set_params();
    }

    // An empty output folder and error file, and the parameters of SetUp: for
    // each case of a table.
    void start_case() {
        run_command("rm -rf '" + out + "'/* '" + file("err.0000") + "' '" + file("log.0000") + "'");
        set_params();
        // A fresh model, as a new run has (the ASCII reader sets no title).
        model = mesh_model();
    }

    void set_params() {
        set_default_param();
        set_text(Fparam.in_dir, path);
        set_text(Fparam.out_dir, out);
        set_text(Fparam.out_prefix, "case");
        set_text(Fparam.in_suffix, ".inp");
        Fparam.start_step = 1;
        Fparam.end_step = 2;
        Fparam.mult_element_type = 1;
        Fparam.n_layer = 1;
        Fparam.n_layer_given = 1;
    }

    // Writes the mesh in the form and points the parameters at it.
    void use_input(input_form form, const mixed_mesh& m, int nsteps = 2) {
        if (form == input_form::ascii) {
            write_ascii(file("mix.inp"), m, nsteps);
            set_text(Fparam.ucd_inp, "mix.inp");
        } else {
            write_binary(path, m, nsteps);
            set_text(Fparam.in_prefix, "mix_");
            set_text(Fparam.in_suffix, ".dat");
        }
    }

    std::string type_file_name(int type, int step) const {
        char name[32];
        std::snprintf(name, sizeof name, "/%02d-case%05d", type, step);
        return out + name + Fparam.in_suffix;
    }

    // Per-type step files in out.
    std::vector<std::string> left_files() const {
        std::vector<std::string> names;
        const std::string list = file("list.txt");
        run_command("ls '" + out + "' | grep -E '^[0-9][0-9]-case[0-9]+' | grep -v '_' > '" + list + "'");
        std::istringstream in(read_file(list));
        for (std::string line; std::getline(in, line);)
            names.push_back(line);
        return names;
    }

    std::string out;
    mesh_model model;
};

// The example of two tetrahedra and a hexahedron over two steps, read from
// either form: four files, 04- and 07- for each step, and no file for the
// types in between, whose empty node lists still take part in the offsets.
// Files that temp_delete removes behind the passes carry the geometry in the
// first step only; kept ones carry it in every step.
TEST_F(SplitTypes, WritesOneFilePerTypeAndStepWithLocalNumbers) {
    const mixed_mesh m = part_example();
    struct row {
        input_form form;
        int8_t temp_delete;
    };
    for (row r : {row{input_form::ascii, 0}, row{input_form::binary, 0}, row{input_form::ascii, 1},
                  row{input_form::binary, 1}}) {
        const input_form form = r.form;
        SCOPED_TRACE(std::string(form == input_form::ascii ? "ascii" : "binary") + " temp_delete " +
                     std::to_string(r.temp_delete));
        start_case();
        Fparam.temp_delete = r.temp_delete;
        use_input(form, m);
        ASSERT_EQ(split_element_types(model), 0) << err_text();
        EXPECT_EQ(err_text(), "");
        EXPECT_EQ(model.m_nnodes, 0);
        EXPECT_TRUE(model.m_coords.empty());
        EXPECT_EQ(model.m_types[4], 2);
        EXPECT_EQ(model.m_types[7], 1);
        EXPECT_EQ(left_files().size(), 4u);

        const bool binary = form == input_form::binary;
        for (int step = 1; step <= 2; ++step) {
            SCOPED_TRACE(step);
            const std::string hex_bytes = read_file(type_file_name(7, step));
            // The keyword record is 7 bytes, so a marker test sees "AVS ".
            ASSERT_GT(hex_bytes.size(), 4u);
            EXPECT_EQ(hex_bytes.substr(0, 4), "AVS ");
            const bool geometry = step == 1 || r.temp_delete == 0;
            const type_file hex = parse_type_file(hex_bytes, 8, geometry ? -1 : 8);
            expect_type_file(hex, m, 7, step, geometry);
            const type_file tet = parse_type_file(read_file(type_file_name(4, step)), 4, geometry ? -1 : 5);
            expect_type_file(tet, m, 4, step, geometry);
            if (geometry) {
                EXPECT_EQ(hex.nelems, 1);
                EXPECT_EQ(hex.nnodes, 8);
                EXPECT_EQ(hex.elemids, std::vector<int32_t>{1});
                EXPECT_EQ(hex.conn, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
                EXPECT_EQ(tet.conn, (std::vector<int32_t>{1, 2, 3, 4, 2, 3, 4, 5}));
                EXPECT_EQ(tet.materials, (std::vector<int32_t>{5, 7}));
                // Node 6 is local node 6 of the hexahedron and local node 3 of the tetrahedra.
                EXPECT_EQ(hex.xyz[3 * 5], 1.0f);
                EXPECT_EQ(tet.xyz[3 * 2], 1.0f);
                EXPECT_EQ(hex.xyz[3 * 5 + 2], 1.0f);
                EXPECT_EQ(tet.xyz[3 * 2 + 2], 1.0f);
            }
            EXPECT_EQ(hex.values[4 * 5 + 3], tet.values[4 * 2 + 3]);
            EXPECT_FLOAT_EQ(hex.values[4 * 5 + 3], (100.0f + 200.0f + 300.0f) / 3.0f + step);
            // The cell component becomes a node component with its null flag and value.
            EXPECT_EQ(hex.headers[1].flag, binary ? 1 : 0);
            EXPECT_EQ(hex.headers[1].null, binary ? -7.5f : 0.0f);
            EXPECT_EQ(hex.headers[0].flag, 0);
            EXPECT_EQ(hex.title, binary ? "mixed binary" : "");
            EXPECT_EQ(hex.time, binary ? 0.5f * step : 0.0f);
        }
        for (int t : {0, 1, 2, 3, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15})
            EXPECT_FALSE(file_exists(type_file_name(t, 1))) << t;

        // Read back through the binary reader, as a type pass reads it.
        mesh_model back;
        std::memcpy(Fparam.in_dir, Fparam.out_dir, k_text_len);
        set_text(Fparam.in_prefix, "07-case");
        ASSERT_EQ(read_ucdbin_geom(back), 0) << err_text();
        EXPECT_EQ(back.m_headfoot, 0);
        EXPECT_EQ(back.m_nnodes, 8);
        EXPECT_EQ(back.m_nelements, 1);
        EXPECT_EQ(back.m_element_type, 7);
        EXPECT_EQ(back.m_nnodecomponents, 2);
        EXPECT_EQ(back.m_nelemcomponents, 0);
        EXPECT_EQ(back.m_nkinds, 4);
        EXPECT_EQ(back.m_nullflag[3], binary ? 1 : 0);
    }
}

// Larger files cross the write buffer and the stream's own buffer.
TEST_F(SplitTypes, LargeMeshFilesHoldEveryRecord) {
    const mixed_mesh m = lattice(12);
    use_input(input_form::binary, m, 1);
    Fparam.end_step = 1;
    ASSERT_EQ(split_element_types(model), 0) << err_text();
    expect_type_file(parse_type_file(read_file(type_file_name(7, 1)), 8), m, 7, 1);
    expect_type_file(parse_type_file(read_file(type_file_name(4, 1)), 4), m, 4, 1);
}

// The whole conversion: one pass per type, outputs under 04- and 07-, every
// per-type file gone with temp_delete and kept without it.
TEST_F(SplitTypes, ConvertsEachTypeInItsOwnPass) {
    struct row {
        input_form form;
        int8_t temp_delete;
    };
    for (row r : {row{input_form::ascii, 1}, row{input_form::binary, 1}, row{input_form::ascii, 0}}) {
        SCOPED_TRACE(std::string(r.form == input_form::ascii ? "ascii" : "binary") + " temp_delete " +
                     std::to_string(r.temp_delete));
        start_case();
        use_input(r.form, part_example());
        Fparam.temp_delete = r.temp_delete;
        ASSERT_EQ(filter_convert(model), 0) << err_text();
        EXPECT_EQ(err_text(), "");
        EXPECT_EQ(left_files().size(), r.temp_delete ? 0u : 4u);
        struct want {
            const char* sdx;
            int32_t nodes, elements;
        };
        for (want w : {want{"04-case.sdx", 5, 2}, want{"07-case.sdx", 8, 1}}) {
            const std::string sdx = read_file(out + "/" + w.sdx);
            ASSERT_GE(sdx.size(), 24u) << w.sdx;
            int32_t head[6];
            std::memcpy(head, sdx.data(), sizeof head);
            EXPECT_EQ(head[0], w.nodes) << w.sdx;
            EXPECT_EQ(head[1], w.elements) << w.sdx;
            EXPECT_EQ(head[5], 4) << w.sdx;  // value columns
        }
        EXPECT_TRUE(file_exists(out + "/07-case_00002_0000001_0000008_value.dat"));
        EXPECT_FALSE(file_exists(out + "/case.sdx"));
        // The parameters the passes changed are back.
        EXPECT_STREQ(Fparam.out_prefix, "case");
        if (r.temp_delete)
            continue;
        // A type pass gives what the kept files give as an ordinary binary series.
        const std::string again = file("again");
        ASSERT_EQ(run_command("rm -rf '" + again + "' && mkdir '" + again + "'"), 0);
        for (const char* prefix : {"04-case", "07-case"}) {
            set_params();
            set_text(Fparam.in_dir, out);
            set_text(Fparam.in_prefix, prefix);
            set_text(Fparam.out_dir, again);
            set_text(Fparam.out_prefix, prefix);
            Fparam.mult_element_type = 0;
            ASSERT_EQ(filter_convert(model), 0) << err_text();
        }
        EXPECT_EQ(run_command("cd '" + out + "' && for f in $(ls | grep -v 'inp$'); do cmp -s \"$f\" '" + again +
                              "'/\"$f\" || exit 1; done; test $(ls '" + again +
                              "' | wc -l) -eq $(ls | grep -vc 'inp$')"),
                  0);
    }
}

// A failed split fails the conversion before any pass, names its per-type
// files that remain, and a mesh read without the key keeps its message.
TEST_F(SplitTypes, FailedSplitRunsNoPassAndNamesWhatRemains) {
    const split_kept_steps_scope through_files(0);  // every step through its files
    use_input(input_form::binary, part_example());
    // Step 2's file is there but holds nothing: the split fails at it.
    ASSERT_EQ(truncate(file("mix_00002.dat").c_str(), 0), 0);
    EXPECT_EQ(filter_convert(model), 1);
    const std::string err = err_text();
    EXPECT_NE(err.find(" read_ucdbin_data error.\n split_element_types error.\n"), std::string::npos) << err;
    EXPECT_FALSE(file_exists(out + "/04-case.sdx"));
    EXPECT_FALSE(file_exists(out + "/07-case.sdx"));
    EXPECT_NE(err.find(" " + out + " holds 2 per-type step file(s) of the split: 04-case00001.dat, 07-case00001.dat\n"),
              std::string::npos)
        << err;
}

// A mesh without elements has no type to convert by: an error, not a run
// that writes nothing and succeeds. (A binary file refuses it itself.)
TEST_F(SplitTypes, MeshWithoutElementsIsAnError) {
    mixed_mesh m = part_example();
    m.cells.clear();
    use_input(input_form::ascii, m);
    EXPECT_EQ(filter_convert(model), 1);
    EXPECT_NE(err_text().find(" the mesh holds no elements, so there is no element type to convert it by.\n"
                              " split_element_types error.\n"),
              std::string::npos)
        << err_text();
}

// A step file that is missing is found before the split writes anything.
TEST_F(SplitTypes, MissingStepFileFailsBeforeTheSplit) {
    use_input(input_form::binary, part_example());
    ASSERT_EQ(std::remove(file("mix_00002.dat").c_str()), 0);
    EXPECT_EQ(filter_convert(model), 1);
    EXPECT_NE(err_text().find(file("mix_00002.dat") + ": the file of step 2 does not exist (start_step 1, end_step 2).\n"),
              std::string::npos)
        << err_text();
    EXPECT_TRUE(left_files().empty());
}

TEST_F(SplitTypes, MixedMeshWithoutTheKeyKeepsItsMessage) {
    for (input_form form : {input_form::ascii, input_form::binary}) {
        SCOPED_TRACE(form == input_form::ascii ? "ascii" : "binary");
        start_case();
        use_input(form, part_example());
        Fparam.mult_element_type = 0;
        EXPECT_EQ(filter_convert(model), 1);
        EXPECT_NE(err_text().find("mixes element types"), std::string::npos) << err_text();
        EXPECT_NE(err_text().find("multi_element_type = 1"), std::string::npos) << err_text();
        EXPECT_TRUE(left_files().empty());
    }
}

// A per-type file that cannot be created, or whose bytes do not reach the
// disk (at the close for a small file, at a write for a large one), is an
// error that names it, reported once.
TEST_F(SplitTypes, UnwritablePerTypeFileIsAnErrorNamingIt) {
    const split_kept_steps_scope through_files(0);  // every step through its files
    struct row {
        const char* what;
        int lattice;  // 0: the small example
        int type;
        const char* make;     // the command, then the path
        const char* message;  // the message, then the path
    };
    const row rows[] = {
        {"folder in the way", 0, 4, "mkdir", "can not open "},
        {"FIFO in the way", 0, 4, "mkfifo", "can not open "},
        {"full disk at the close", 0, 7, "ln -s /dev/full", "can not write "},
        {"full disk at a write", 12, 7, "ln -s /dev/full", "can not write "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        start_case();
        use_input(input_form::binary, r.lattice ? lattice(r.lattice) : part_example(), 1);
        Fparam.end_step = 1;
        const std::string target = type_file_name(r.type, 1);
        ASSERT_EQ(run_command(std::string(r.make) + " '" + target + "'"), 0);
        EXPECT_EQ(filter_convert(model), 1);
        const std::string err = err_text();
        const std::string message = r.message + target + ".\n";
        EXPECT_EQ(count_of(err, message), 1u) << err;
        EXPECT_NE(err.find(message + " write_ucdbin error.\n split_element_types error.\n"),
                  std::string::npos)
            << err;
        EXPECT_FALSE(file_exists(out + "/04-case.sdx"));
    }
}

// A hexahedron and a prism on its +x face.
mixed_mesh hex_and_prism() {
    mixed_mesh m;
    m.xyz = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 2, 0, 0, 2, 0, 1};
    m.cells = {{1, 1, 7, {1, 2, 3, 4, 5, 6, 7, 8}}, {2, 2, 6, {2, 9, 3, 6, 10, 7}}};
    return m;
}

// A series "07-case" read from the folder the split writes "07-case" files
// of out_prefix "case" to: the per-type names are the input's own step
// files (in the same folder, or as links to them in another). The run is
// refused before anything is written, and the input keeps every byte.
TEST_F(SplitTypes, PerTypeNamesThatAreInputsAreRefused) {
    const std::string data = file("data");
    struct row {
        const char* what;
        int8_t temp_delete;
        bool linked;  // out_dir another folder, holding a link to step 3
    };
    const row rows[] = {{"same folder, temp_delete", 1, false},
                        {"same folder, files kept", 0, false},
                        {"a link in out_dir", 1, true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        start_case();
        ASSERT_EQ(run_command("rm -rf '" + data + "' && mkdir '" + data + "'"), 0);
        write_binary(data, hex_and_prism(), 6);
        ASSERT_EQ(run_command("cd '" + data + "' && for s in 1 2 3 4 5 6; do mv mix_0000$s.dat 07-case0000$s.dat; done"),
                  0);
        std::map<std::string, std::string> before;
        for (const std::string& name : list_dir(data))
            before[name] = read_file(data + "/" + name);
        ASSERT_EQ(before.size(), 6u);
        set_text(Fparam.in_dir, data);
        set_text(Fparam.out_dir, r.linked ? out : data);
        set_text(Fparam.in_prefix, "07-case");
        set_text(Fparam.in_suffix, ".dat");
        Fparam.end_step = 6;
        Fparam.temp_delete = r.temp_delete;
        std::string clash = data + "/07-case00001.dat";
        std::string input = clash;
        if (r.linked) {
            clash = out + "/07-case00003.dat";
            input = data + "/07-case00003.dat";
            ASSERT_EQ(run_command("ln '" + input + "' '" + clash + "'"), 0);
        }
        EXPECT_EQ(filter_convert(model), 1);
        const std::string err = err_text();
        EXPECT_NE(err.find(" " + clash + ", the split's per-type step file of element type 7 and step " +
                           (r.linked ? "3" : "1") + ", is the input " + input +
                           "; choose an out_dir or out_prefix that names no input.\n split_element_types error.\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("per-type step file(s) of the split"), std::string::npos) << err;
        std::map<std::string, std::string> after;
        for (const std::string& name : list_dir(data))
            after[name] = read_file(data + "/" + name);
        EXPECT_TRUE(after == before);
        EXPECT_EQ(list_dir(out), r.linked ? std::vector<std::string>{"07-case00003.dat"} : std::vector<std::string>{});
    }
}

// A pass that fails leaves the files of the types and steps not yet
// converted, and the error file names them; the earlier pass's are gone.
TEST_F(SplitTypes, FailedPassNamesThePerTypeFilesLeft) {
    const split_kept_steps_scope through_files(0);  // every step through its files
    use_input(input_form::ascii, part_example());
    Fparam.n_layer = 0;
    ASSERT_EQ(run_command("mkdir '" + out + "/07-case_0000001_0000001_coord.dat'"), 0);
    EXPECT_EQ(filter_convert(model), 1);
    const std::string err = err_text();
    EXPECT_TRUE(file_exists(out + "/04-case.sdx"));
    EXPECT_FALSE(file_exists(type_file_name(4, 1)));
    EXPECT_FALSE(file_exists(type_file_name(4, 2)));
    EXPECT_NE(err.find(" " + out + " holds 2 per-type step file(s) of the split: 07-case00001.inp, 07-case00002.inp\n"),
              std::string::npos)
        << err;
}

// A pass that fails after its index was begun removes that index (of its
// own prefix), and the earlier pass's complete index stays.
TEST_F(SplitTypes, FailedPassRemovesItsStagedIndex) {
    use_input(input_form::ascii, part_example());
    Fparam.n_layer = 0;
    ASSERT_EQ(run_command("mkdir '" + out + "/07-case_00001_0000001_0000001_value.dat'"), 0);
    EXPECT_EQ(filter_convert(model), 1);
    EXPECT_TRUE(file_exists(out + "/04-case.sdx"));
    EXPECT_FALSE(file_exists(out + "/07-case.sdx"));
    EXPECT_FALSE(file_exists(out + "/07-case.sdx.part." + std::to_string(getpid()))) << err_text();
    EXPECT_NE(err_text().find("07-case_00001_0000001_0000001_value.dat"), std::string::npos) << err_text();
}

// The passes name their sources and their outputs' prefix without changing
// the parameters: after a conversion, and after one whose second pass
// fails, the folders and prefixes are the ones given.
TEST_F(SplitTypes, PassesLeaveTheFoldersAndPrefixesAsGiven) {
    for (input_form form : {input_form::ascii, input_form::binary})
    for (bool fails : {false, true}) {
        SCOPED_TRACE(std::string(form == input_form::ascii ? "ascii" : "binary") + (fails ? ", failing" : ""));
        start_case();
        use_input(form, part_example());
        Fparam.n_layer = 0;
        if (fails) {
            ASSERT_EQ(run_command("mkdir '" + out + "/07-case_0000001_0000001_coord.dat'"), 0);
        }
        const std::string in_dir = Fparam.in_dir, in_prefix = Fparam.in_prefix, out_prefix = Fparam.out_prefix;
        EXPECT_EQ(filter_convert(model), fails ? 1 : 0) << err_text();
        EXPECT_TRUE(file_exists(out + "/04-case.sdx"));
        EXPECT_EQ(file_exists(out + "/07-case.sdx"), !fails);
        EXPECT_EQ(Fparam.in_dir, in_dir);
        EXPECT_EQ(Fparam.in_prefix, in_prefix);
        EXPECT_EQ(Fparam.out_prefix, out_prefix);
    }
}

// With temp_delete the passes take the geometry from the split in memory,
// and the values of every step, of the first step only or of none; without
// it they read both from the kept files: the outputs are the same.
TEST_F(SplitTypes, GeometryInMemoryAndFromFilesGiveTheSameOutputs) {
    const std::string kept = file("kept");
    for (int64_t kept_steps : {-1, 3, 1, 0})
    for (input_form form : {input_form::ascii, input_form::binary}) {
        SCOPED_TRACE(std::string(form == input_form::ascii ? "ascii" : "binary") + " steps kept " +
                     std::to_string(kept_steps));
        start_case();
        const split_kept_steps_scope kept_bound(kept_steps);
        use_input(form, lattice(5), 3);
        Fparam.end_step = 3;
        ASSERT_EQ(filter_convert(model), 0) << err_text();
        EXPECT_TRUE(left_files().empty());

        ASSERT_EQ(run_command("rm -rf '" + kept + "' && mkdir '" + kept + "'"), 0);
        set_params();
        use_input(form, lattice(5), 3);
        Fparam.end_step = 3;
        set_text(Fparam.out_dir, kept);
        Fparam.temp_delete = 0;
        ASSERT_EQ(filter_convert(model), 0) << err_text();
        EXPECT_EQ(err_text(), "");
        // Every output of the first run, and nothing else but the kept step
        // files (compared here, not by a process per file).
        const std::vector<std::string> made = list_dir(out);
        EXPECT_GT(made.size(), 10u);
        for (const std::string& f : made) {
            EXPECT_TRUE(file_exists(kept + "/" + f)) << f;
            EXPECT_TRUE(read_file(kept + "/" + f) == read_file(out + "/" + f)) << f;
        }
        const std::regex step_file("0[47]-case0000[123]\\..*");
        const std::vector<std::string> kept_names = list_dir(kept);
        EXPECT_EQ(std::count_if(kept_names.begin(), kept_names.end(),
                                [&](const std::string& f) { return !std::regex_match(f, step_file); }),
                  static_cast<std::ptrdiff_t>(made.size()));
    }
}

// The steps the split keeps in memory have no per-type files: a folder in
// the way of their names is no matter, while a step beyond the bound goes
// through its file and fails at it.
TEST_F(SplitTypes, KeptStepsWriteNoPerTypeFiles) {
    for (int64_t kept_steps : {2, 1}) {
        SCOPED_TRACE(kept_steps);
        start_case();
        const split_kept_steps_scope kept_bound(kept_steps);
        use_input(input_form::binary, part_example());
        ASSERT_EQ(run_command("mkdir '" + type_file_name(7, 1) + "' '" + type_file_name(4, 2) + "'"), 0);
        if (kept_steps == 2) {
            EXPECT_EQ(filter_convert(model), 0) << err_text();
            EXPECT_TRUE(file_exists(out + "/04-case.sdx"));
            EXPECT_TRUE(file_exists(out + "/07-case.sdx"));
        } else {
            EXPECT_EQ(filter_convert(model), 1);
            EXPECT_NE(err_text().find("can not open " + type_file_name(4, 2) + ".\n"), std::string::npos)
                << err_text();
        }
    }
}

// A pass that fails after the split leaves its per-type files, and with
// temp_delete they carry values only, the first step's too: the geometry
// went to the passes in memory.
// By default the split keeps steps only in the memory it gave back before
// them: a mesh whose kept coordinates take more than its connectivity and
// materials did keeps none, so its first step goes through its file (and
// fails at the folder in the way), and the log says so.
TEST_F(SplitTypes, DefaultBoundKeepsNoStepBeyondTheMemoryGivenBack) {
    start_case();
    use_input(input_form::binary, part_example());
    ASSERT_EQ(run_command("mkdir '" + type_file_name(4, 1) + "'"), 0);
    EXPECT_EQ(filter_convert(model), 1);
    EXPECT_NE(err_text().find("can not open " + type_file_name(4, 1) + ".\n"), std::string::npos) << err_text();
    EXPECT_NE(log_text().find("steps kept in memory: at most 0,"), std::string::npos);
}

TEST_F(SplitTypes, TemporaryFilesCarryValuesOnly) {
    const split_kept_steps_scope through_files(0);  // every step through its files
    use_input(input_form::binary, part_example());
    Fparam.n_layer = 0;
    ASSERT_EQ(run_command("mkdir '" + out + "/07-case_0000001_0000001_coord.dat'"), 0);
    EXPECT_EQ(filter_convert(model), 1);
    for (int step = 1; step <= 2; ++step) {
        SCOPED_TRACE(step);
        const std::string bytes = read_file(type_file_name(7, step));
        ASSERT_GT(bytes.size(), 4u);
        expect_type_file(parse_type_file(bytes, 8, 8), part_example(), 7, step, false);
    }
}

// A type that no pass can carry (lines) fails its pass with the binary
// reader's message whether the pass reads its geometry from memory or from
// the kept file.
TEST_F(SplitTypes, TypeNoPassCarriesFailsAlikeFromMemory) {
    mixed_mesh m = part_example();
    m.cells.push_back({14, 8, 1, {1, 10}});
    for (int8_t temp_delete : {1, 0}) {
        SCOPED_TRACE(temp_delete);
        start_case();
        use_input(input_form::ascii, m);
        Fparam.temp_delete = temp_delete;
        EXPECT_EQ(filter_convert(model), 1);
        EXPECT_NE(err_text().find(" Unkown element type : 1\n read_ucdbin_geom error.\n"), std::string::npos)
            << err_text();
        // The mesh's own file comes first, not the per-type file made of it.
        EXPECT_EQ(err_text().rfind(" " + file("mix.inp") + ": the mesh holds 1 element of type code 1; ", 0), 0u)
            << err_text();
        EXPECT_FALSE(file_exists(out + "/01-case.sdx"));
    }
}

// The mixed sample meshes of the shared data convert one type at a time.
TEST_F(SplitTypes, SharedMixedMeshesConvert) {
    const std::string dir = std::string(FILTER_SHARED_DIR) + "/data/external/ucd";
    struct want {
        const char* file;
        int type_a, elems_a, type_b, elems_b, kinds;
    };
    const want list[] = {{"cellsnd.ascii.inp", 2, 8, 3, 4, 3},
                         {"lagrit_hybrid_input03.inp", 4, 1, 7, 1, 0},
                         {"lagrit_out_prism_outside_faces.inp", 2, 400, 3, 80, 14}};
    if (!file_exists(dir + "/" + list[0].file))
        GTEST_SKIP() << "no shared data at " << dir;
    for (const want& w : list) {
        SCOPED_TRACE(w.file);
        start_case();
        set_text(Fparam.in_dir, dir);
        set_text(Fparam.ucd_inp, w.file);
        set_text(Fparam.out_prefix, "out");
        Fparam.end_step = 1;
        ASSERT_EQ(filter_convert(model), 0) << err_text();
        EXPECT_EQ(err_text(), "");
        for (auto [type, elems] : {std::pair<int, int>{w.type_a, w.elems_a}, {w.type_b, w.elems_b}}) {
            char name[32];
            std::snprintf(name, sizeof name, "/%02d-out.sdx", type);
            const std::string sdx = read_file(out + name);
            ASSERT_GE(sdx.size(), 24u) << name;
            int32_t head[6];
            std::memcpy(head, sdx.data(), sizeof head);
            EXPECT_EQ(head[1], elems) << name;
            EXPECT_EQ(head[5], w.kinds) << name;
        }
        EXPECT_EQ(run_command("ls '" + out + "' | grep -q 'inp$'"), 1) << "a per-type step file is left";
    }
}

}  // namespace
