#include "filter/output/filter_subvolume_files.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "filter/core/filter_file.h"
#include "filter/core/filter_param.h"
#include "filter/output/filter_subvolume_loop.h"
#include "filter/partition/filter_distribute.h"
#include "filter/partition/filter_subvolume.h"
#include "tests/support/test_support.h"

namespace {

// Seven nodes, three tetrahedra, two sub-volumes, laid out as the partitioning
// leaves them:
//   sub-volume 1: elements 0 and 2, nodes 0 1 2 3 5 (local 1..5)
//   sub-volume 2: element 1, nodes 2 3 4 6 (local 1..4)
// Node g sits at (g, 10 + g, 100 + g); column k of node g holds 10 g + k, with
// one vector component of length 3 and one scalar (4 columns).
class SubvolumeFiles : public test_dir {
protected:
    void SetUp() override {
        test_dir::SetUp();
        std::strcpy(Fparam.out_dir, path.c_str());
        model.m_out_prefix = "case";
        model.m_nnodes = 7;
        model.m_nelements = 3;
        model.m_element_type = 4;
        model.m_elemcoms = 4;
        for (int g = 0; g < 7; ++g)
            model.m_coords.insert(model.m_coords.end(), {float(g), float(10 + g), float(100 + g)});
        model.m_connections = {1, 2, 3, 4, 3, 5, 7, 4, 6, 2, 4, 1};
        model.m_elemtypes = {4, 4, 4};
        model.m_nvolumes = 2;
        model.m_tree_size = 3;
        model.m_octree = {1, 2, 1};
        model.m_nodes_per_subvolume = {5, 4};
        model.m_elems_per_subvolume = {2, 1};
        model.m_subvolume_nodes = {0, 1, 2, 3, 5, 2, 3, 4, 6};
        model.m_subvolume_trans = {1, 2, 3, 4, 5, 1, 2, 3, 4};
        model.m_subvolume_elems = {0, 2, 1};
        model.m_ncomponents = 2;
        model.m_nkinds = 4;
        model.m_veclen = {3, 1};
        for (int g = 0; g < 7; ++g)
            for (int k = 0; k < 4; ++k)
                model.m_values.push_back(float(10 * g + k));
    }

    int write_first() { return write_geom(model, 1, 2, 1, 2, 5, 0, 0); }

    mesh_model model;
};

const model_array<float> k_coords_1 = {0, 10, 100, 1, 11, 101, 2, 12, 102, 3, 13, 103, 5, 15, 105};
const model_array<int32_t> k_connect_1 = {0, 1, 2, 3, 4, 1, 3, 0};

}  // namespace

TEST_F(SubvolumeFiles, GeometryBytes) {
    // The second first: local numbers never carry over between sub-volumes.
    ASSERT_EQ(write_geom(model, 2, 2, 2, 1, 4, 5, 2), 0);
    ASSERT_EQ(write_first(), 0);
    // An empty sub-volume still gets both files, empty.
    ASSERT_EQ(write_geom(model, 3, 3, 0, 0, 0, 9, 3), 0);

    EXPECT_EQ(read_file(file("case_0000001_0000002_coord.dat")).size(), 60u);
    EXPECT_EQ(read_file(file("case_0000001_0000002_connect.dat")).size(), 32u);
    EXPECT_EQ(read_array<float>(file("case_0000001_0000002_coord.dat")), k_coords_1);
    EXPECT_EQ(read_array<int32_t>(file("case_0000001_0000002_connect.dat")), k_connect_1);
    EXPECT_EQ(read_array<float>(file("case_0000002_0000002_coord.dat")),
              (model_array<float>{2, 12, 102, 3, 13, 103, 4, 14, 104, 6, 16, 106}));
    EXPECT_EQ(read_array<int32_t>(file("case_0000002_0000002_connect.dat")), (model_array<int32_t>{0, 2, 3, 1}));
    EXPECT_TRUE(file_exists(file("case_0000003_0000003_coord.dat")));
    EXPECT_EQ(read_file(file("case_0000003_0000003_coord.dat")), "");
    EXPECT_EQ(read_file(file("case_0000003_0000003_connect.dat")), "");
    EXPECT_EQ(err_text(), "");
}

TEST_F(SubvolumeFiles, GridCellCorners) {
    struct grid_case {
        bool planar;
        int64_t dim1, dim2, dim3;
        int32_t origin;
        model_array<int32_t> corners;  // 0-based local indices, identity numbering
    };
    const grid_case cases[] = {
        {false, 3, 3, 3, 1, {0, 1, 4, 3, 9, 10, 13, 12}},
        {true, 3, 2, 1, 2, {1, 2, 5, 4}},
    };
    for (const grid_case& c : cases) {
        SCOPED_TRACE(c.planar);
        mesh_model grid;
        grid.m_out_prefix = "case";
        grid.m_form.grid = true;
        grid.m_form.planar = c.planar;
        grid.m_form.dims[0] = c.dim1;
        grid.m_form.dims[1] = c.dim2;
        grid.m_form.dims[2] = c.dim3;
        grid.m_nnodes = c.dim1 * c.dim2 * c.dim3;
        grid.m_nelements = 1;
        grid.m_coords.assign(3 * grid.m_nnodes, 0.0f);
        grid.m_elem_origin = {c.origin};
        grid.m_subvolume_elems = {0};
        for (int32_t g = 0; g < grid.m_nnodes; ++g) {
            grid.m_subvolume_nodes.push_back(g);
            grid.m_subvolume_trans.push_back(g + 1);
        }
        ASSERT_EQ(write_geom(grid, 1, 1, 0, 1, grid.m_nnodes, 0, 0), 0);
        EXPECT_EQ(read_array<int32_t>(file("case_0000001_0000001_connect.dat")), c.corners);
    }
}

TEST_F(SubvolumeFiles, ValueLayouts) {
    struct layout_case {
        int64_t component;
        model_array<float> values;
    };
    const layout_case cases[] = {
        // Every column, column after column.
        {-1, {0, 10, 20, 30, 50, 1, 11, 21, 31, 51, 2, 12, 22, 32, 52, 3, 13, 23, 33, 53}},
        // The vector, node after node.
        {0, {0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32, 50, 51, 52}},
        // The scalar after it.
        {1, {3, 13, 23, 33, 53}},
        // Beyond the last component: every column, node after node.
        {2, {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33, 50, 51, 52, 53}},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.component);
        Fparam.component = c.component;
        ASSERT_EQ(write_kvsml_value(model, 3, 1, 2, 5, 0), 0);
        EXPECT_EQ(read_array<float>(file("case_00003_0000001_0000002_value.dat")), c.values);
    }
    // Every column, column after column, at every width of one component.
    Fparam.component = -1;
    const int32_t nodes[] = {0, 1, 2, 3, 5};
    for (int32_t width = 1; width <= 10; ++width) {
        SCOPED_TRACE(width);
        mesh_model wide = model;
        wide.m_nkinds = width;
        wide.m_ncomponents = 1;
        wide.m_veclen = {width};
        wide.m_values.clear();
        for (int g = 0; g < 7; ++g)
            for (int k = 0; k < width; ++k)
                wide.m_values.push_back(float(10 * g + k));
        model_array<float> want;
        for (int k = 0; k < width; ++k)
            for (int32_t g : nodes)
                want.push_back(float(10 * g + k));
        ASSERT_EQ(write_kvsml_value(wide, 3, 1, 2, 5, 0), 0);
        EXPECT_EQ(read_array<float>(file("case_00003_0000001_0000002_value.dat")), want);
    }
    // A sub-volume without nodes gets an empty value file.
    ASSERT_EQ(write_kvsml_value(model, 3, 3, 3, 0, 9), 0);
    EXPECT_TRUE(file_exists(file("case_00003_0000003_0000003_value.dat")));
    EXPECT_EQ(read_file(file("case_00003_0000003_0000003_value.dat")), "");
}

TEST_F(SubvolumeFiles, BadListsAreErrorsNamingTheSubVolume) {
    struct fault_case {
        const char* what;
        void (*spoil)(mesh_model&);
        std::string error;
    };
    const fault_case cases[] = {
        {"node number 0", [](mesh_model& m) { m.m_connections[1] = 0; },
         " sub-volume 1: element index 0 names node 0, not in 1..7.\n"},
        {"node number beyond the mesh", [](mesh_model& m) { m.m_connections[9] = 8; },
         " sub-volume 1: element index 2 names node 8, not in 1..7.\n"},
        {"local number beyond the sub-volume", [](mesh_model& m) { m.m_subvolume_trans[3] = 9; },
         " sub-volume 1: node 4 of element index 0 has local index 8, not in 0..4.\n"},
        {"node of another sub-volume", [](mesh_model& m) { m.m_connections[8] = 5; },
         " sub-volume 1: node 5 of element index 2 is not in the sub-volume's node list.\n"},
        {"short local numbers", [](mesh_model& m) { m.m_subvolume_trans.resize(3); },
         " sub-volume 1: m_subvolume_trans holds 3 entries, 5 from entry 0 needed.\n"},
        {"element beyond the mesh", [](mesh_model& m) { m.m_subvolume_elems[1] = 3; },
         " sub-volume 1: element index 3 is not in 0..2.\n"},
        {"node index beyond the mesh", [](mesh_model& m) { m.m_subvolume_nodes[2] = 7; },
         " sub-volume 1: node list entry 2 is node index 7, not in 0..6.\n"},
        {"short node list", [](mesh_model& m) { m.m_subvolume_nodes.resize(4); },
         " sub-volume 1: m_subvolume_nodes holds 4 entries, 5 from entry 0 needed.\n"},
        {"short connectivity", [](mesh_model& m) { m.m_connections.resize(11); },
         " sub-volume 1: m_connections holds 11 entries, 12 from entry 0 needed.\n"},
        {"nodes per element", [](mesh_model& m) { m.m_elemcoms = 21; },
         " sub-volume 1: 21 nodes per element is not in 1..20.\n"},
    };
    const mesh_model good = model;
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.what);
        model = good;
        c.spoil(model);
        EXPECT_EQ(write_first(), 255);
        EXPECT_EQ(err_text(), c.error);
        // Nothing half-written is left behind.
        EXPECT_FALSE(file_exists(file("case_0000001_0000002_coord.dat")));
        EXPECT_FALSE(file_exists(file("case_0000001_0000002_connect.dat")));
        run_command("rm -f '" + file("err.0000") + "'");
        // The same when the sub-volumes are written together.
        model_array<int> failed(1, 0);
        write_geoms(model, 2, {0, 1}, {0, 5}, {0, 2}, failed);
        EXPECT_EQ(failed[0], 255);
        EXPECT_EQ(err_text(), c.error);
        EXPECT_FALSE(file_exists(file("case_0000001_0000002_coord.dat")));
        EXPECT_FALSE(file_exists(file("case_0000001_0000002_connect.dat")));
        run_command("rm -f '" + file("err.0000") + "'");
    }

    // A node list entry outside the mesh in a step's values.
    model = good;
    model.m_subvolume_nodes[1] = -1;
    EXPECT_EQ(write_kvsml_value(model, 3, 1, 2, 5, 0), 255);
    EXPECT_EQ(err_text(), " " + file("case_00003_0000001_0000002_value.dat") +
                              ": node list entry 1 is node index -1, not in 0..6.\n");
}

TEST_F(SubvolumeFiles, OpenAndWriteFailures) {
    std::strcpy(Fparam.out_dir, file("missing").c_str());
    EXPECT_EQ(write_first(), 255);
    EXPECT_EQ(write_kvsml_value(model, 3, 1, 2, 5, 0), 255);
    EXPECT_EQ(err_text(), " can not open " + file("missing") + "/case_0000001_0000002_coord.dat.\n" +
                              " can not open " + file("missing") + "/case_00003_0000001_0000002_value.dat.\n");
    run_command("rm -f '" + file("err.0000") + "'");

    // A full disk: a small write fails when the file is closed, a large one at once.
    for (int64_t nnodes : {int64_t(5), int64_t(20000)}) {
        SCOPED_TRACE(nnodes);
        model.m_subvolume_nodes.assign(nnodes, 1);
        unique_file fp(std::fopen("/dev/full", "wb"));
        ASSERT_TRUE(fp);
        int result = write_subvolume_values(model, fp.get(), -1, nnodes, 0, "/dev/full");
        if (result == 0)
            result = close_written(fp, "/dev/full");
        EXPECT_EQ(result, 255);
        EXPECT_EQ(err_text().substr(0, 26), " can not write /dev/full.\n");
        run_command("rm -f '" + file("err.0000") + "'");
    }
}

// A file already there is replaced by exactly the new bytes, whether it was
// longer, shorter or as long; a device is written through, not cut.
TEST_F(SubvolumeFiles, WholeFileReplacesWhatWasThere) {
    const std::string name = file("old.dat");
    struct row {
        size_t before;
        size_t now;
    };
    for (row r : {row{100000, 10}, row{10, 100000}, row{4096, 4096}, row{5000, 0}, row{0, 7}}) {
        SCOPED_TRACE(std::to_string(r.before) + " -> " + std::to_string(r.now));
        write_text(name, std::string(r.before, 'x'));
        std::string bytes(r.now, '\0');
        for (size_t i = 0; i < r.now; ++i)
            bytes[i] = static_cast<char>('a' + i % 26);
        ASSERT_EQ(write_whole_file(name.c_str(), bytes.data(), bytes.size()), 0);
        EXPECT_EQ(read_file(name), bytes);
    }
    const std::string full = file("full.dat");
    ASSERT_EQ(run_command("ln -s /dev/full '" + full + "'"), 0);
    EXPECT_EQ(write_whole_file(full.c_str(), "abc", 3), 255);
    EXPECT_EQ(err_text(), " can not write " + full + ".\n");
}

TEST_F(SubvolumeFiles, GeometryGatherMatchesWrittenFiles) {
    model_array<float> coord;
    model_array<int32_t> connect;
    auto gather = [&](int32_t leaf, int64_t nnodes, int64_t nelems, int64_t node_offset, int64_t elem_offset) {
        return gather_subvolume_geometry(model, leaf, nnodes, nelems, node_offset, elem_offset, coord, connect);
    };
    ASSERT_EQ(gather(1, 5, 2, 0, 0), 0);
    EXPECT_EQ(coord, k_coords_1);
    EXPECT_EQ(connect, k_connect_1);

    // A mixed-type mesh: the elements of m_subvolume_elems, each corner
    // from the offsets the partition builds.
    model.m_form.mixed = true;
    model.m_elemtypes = {4, 2, 4};
    model.m_connections = {1, 2, 3, 4, 3, 5, 7, 6, 2, 4, 1};
    ASSERT_EQ(gather(1, 5, 2, 0, 0), 255);
    EXPECT_EQ(err_text(), " sub-volume 1: m_conn_offset holds 0 entries, 4 from entry 0 needed.\n");
    run_command("rm -f '" + file("err.0000") + "'");
    ASSERT_EQ(build_conn_offset(model), 0);
    ASSERT_EQ(gather(1, 5, 2, 0, 0), 0);
    EXPECT_EQ(connect, k_connect_1);
    model.m_subvolume_nodes = {0, 1, 2, 3, 5, 2, 4, 6};
    model.m_subvolume_trans = {1, 2, 3, 4, 5, 1, 2, 3};
    ASSERT_EQ(gather(2, 3, 1, 5, 2), 0);
    EXPECT_EQ(connect, (model_array<int32_t>{0, 1, 2}));
    EXPECT_EQ(coord, (model_array<float>{2, 12, 102, 4, 14, 104, 6, 16, 106}));

    model.m_elemtypes[1] = 15;
    EXPECT_EQ(gather(2, 3, 1, 5, 2), 255);
    model.m_elemtypes[1] = 2;
    model.m_conn_offset[2] = 40;
    EXPECT_EQ(gather(2, 3, 1, 5, 2), 255);
    EXPECT_EQ(err_text(), " sub-volume 2: element index 1 has the unknown type 15.\n"
                          " sub-volume 2: element index 1 has connectivity entries 4 to 40, not in 0..11.\n");
}

// Every column keeps its place, and the gather replaces what the array held.
TEST_F(SubvolumeFiles, ColumnGatherKeepsColumnPositions) {
    model_array<float> columns(50, -1.0f);
    ASSERT_EQ(gather_subvolume_columns(model, -1, 5, 0, columns), 0);
    EXPECT_EQ(columns, (model_array<float>{0, 10, 20, 30, 50, 1, 11, 21, 31, 51, 2, 12, 22, 32, 52, 3, 13, 23, 33, 53}));
    // The scalar stays at column 3; the vector's columns are left at 0.
    ASSERT_EQ(gather_subvolume_columns(model, 1, 4, 5, columns), 0);
    EXPECT_EQ(columns, (model_array<float>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 23, 33, 43, 63}));
}

// The gathers into given arrays replace what the arrays held, and give what
// the files get.
TEST_F(SubvolumeFiles, GathersIntoGivenArraysReplaceTheirContents) {
    model_array<float> coords(50, -1.0f);
    model_array<int32_t> connect(3, -1);
    ASSERT_EQ(gather_subvolume_geometry(model, 1, 5, 2, 0, 0, coords, connect), 0);
    EXPECT_EQ(coords, k_coords_1);
    EXPECT_EQ(connect, k_connect_1);

    for (int64_t component : {-1, 1}) {
        SCOPED_TRACE(component);
        Fparam.component = component;
        model_array<float> values(7, -1.0f);
        ASSERT_EQ(gather_subvolume_values(model, component, 5, 0, "sub-volume 1", values), 0);
        ASSERT_EQ(write_kvsml_value(model, 1, 1, 2, 5, 0), 0);
        EXPECT_EQ(values, read_array<float>(file("case_00001_0000001_0000002_value.dat")));
    }
    EXPECT_EQ(err_text(), "");
}

namespace {

enum class shape { single, mixed, grid_2d, grid_3d };

// A mesh of the shape over a coarse lattice of points in [0, 4]^3.
void shaped_mesh(mesh_model& m, shape kind, std::mt19937& rng) {
    if (kind == shape::grid_2d || kind == shape::grid_3d) {
        const bool planar = kind == shape::grid_2d;
        const int64_t d1 = 7, d2 = 6, d3 = planar ? 1 : 5;
        m.m_form.grid = true;
        m.m_form.planar = planar;
        m.m_form.dims[0] = d1;
        m.m_form.dims[1] = d2;
        m.m_form.dims[2] = d3;
        m.m_nnodes = d1 * d2 * d3;
        for (int64_t i = 0; i < d3; ++i)
            for (int64_t j = 0; j < d2; ++j)
                for (int64_t k = 0; k < d1; ++k)
                    m.m_coords.insert(m.m_coords.end(), {k * 0.6f, j * 0.7f, planar ? 0.0f : i * 0.9f});
        m.m_nelements = (d1 - 1) * (d2 - 1) * (planar ? 1 : d3 - 1);
        m.m_elem_origin.assign(m.m_nelements, 0);
        m.m_element_type = 7;
    } else {
        m.m_form.mixed = kind == shape::mixed;
        lattice_nodes(m, rng, 300);
        m.m_elemcoms = 8;
        random_elements(m, rng, 200, kind == shape::mixed ? k_mixed_types : 7, false);
    }
    float min[3], max[3];
    ASSERT_EQ(find_bounding_box(m.m_coords.data(), m.m_nnodes, min, max), -1);
    std::copy(min, min + 3, m.min);
    std::copy(max, max + 3, m.max);
}

// The partition's steps up to the collection, grids included.
void collect(mesh_model& m, int64_t n_layer) {
    prepare_partition(m, n_layer);
    ASSERT_EQ(m.m_form.grid ? distribution_structure(m, Fparam.n_layer, m.m_form)
                            : distribution_unstructure(m, Fparam.n_layer, m.m_form.mixed),
              0);
    m.prov_len_e = m.m_nelements;
    m.prov_len = m.m_nnodes;
    m.m_nodes_per_subvolume.assign(m.m_nvolumes, 0);
    m.m_conns_per_subvolume.assign(m.m_nvolumes, 0);
    m.m_subvolume_nodes.assign(m.prov_len, 0);
    m.m_subvolume_trans.assign(m.prov_len, 0);
    m.m_subvolume_elems.assign(m.prov_len_e, 0);
    int64_t rank_nodes = 0, rank_elems = 0;
    ASSERT_EQ(collect_subvolumes(m, rank_nodes, rank_elems), 0);
}

// Corners of element e as 1-based node numbers, plainly.
model_array<int64_t> plain_corners(const mesh_model& m, int64_t e) {
    if (m.m_form.grid) {
        const int64_t o = m.m_elem_origin[e], nx = m.m_form.dims[0], nxy = nx * m.m_form.dims[1];
        if (m.m_form.planar)
            return {o, o + 1, o + nx + 1, o + nx};
        return {o, o + 1, o + nx + 1, o + nx, o + nxy, o + nxy + 1, o + nxy + nx + 1, o + nxy + nx};
    }
    int64_t off = 0;
    for (int64_t x = 0; x < e; ++x)
        off += nodes_per_element[m.m_elemtypes[x]];
    return model_array<int64_t>(m.m_connections.begin() + off,
                                m.m_connections.begin() + off + nodes_per_element[m.m_elemtypes[e]]);
}

}  // namespace

// Every sub-volume's connectivity of each shape of mesh against the corners
// numbered plainly: the elements of its list in order, each corner the
// position of its node in the sub-volume's node list. set_geom gathers the
// same entries.
// A grid's sub-volumes are blocks of cells here (its coordinates grow along
// every index), at one layer and at two.
TEST_F(SubvolumeFiles, ConnectivityOfEveryShape) {
    std::mt19937 rng(3);
    for (shape kind : {shape::single, shape::mixed, shape::grid_2d, shape::grid_3d})
    for (int64_t n_layer : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "shape " << static_cast<int>(kind) << " n_layer " << n_layer);
        set_default_param();
        std::strcpy(Fparam.out_dir, path.c_str());
        mesh_model m;
        m.m_out_prefix = "shape";
        shaped_mesh(m, kind, rng);
        collect(m, n_layer);
        std::vector<std::pair<std::string, std::string>> one_by_one;  // file name, bytes
        int64_t node_offset = 0, elem_offset = 0;
        for (int64_t s = 0; s < m.m_nvolumes; ++s) {
            SCOPED_TRACE(s);
            const int64_t nn = m.m_nodes_per_subvolume[s], ne = m.m_elems_per_subvolume[s];
            const auto nodes = m.m_subvolume_nodes.begin() + node_offset;
            // The node list: every corner of the sub-volume's elements, once, ascending.
            model_array<int32_t> used;
            for (int64_t i = 0; i < ne; ++i)
                for (int64_t q : plain_corners(m, m.m_subvolume_elems[elem_offset + i]))
                    used.push_back(static_cast<int32_t>(q - 1));
            std::sort(used.begin(), used.end());
            used.erase(std::unique(used.begin(), used.end()), used.end());
            EXPECT_EQ(model_array<int32_t>(nodes, nodes + nn), used);
            model_array<int32_t> want;
            for (int64_t i = 0; i < ne; ++i)
                for (int64_t q : plain_corners(m, m.m_subvolume_elems[elem_offset + i]))
                    want.push_back(static_cast<int32_t>(std::lower_bound(nodes, nodes + nn, q - 1) - nodes));
            EXPECT_EQ(static_cast<int64_t>(want.size()), m.m_conns_per_subvolume[s]);
            const int32_t leaf = subvolume_leaf(m, s);
            ASSERT_EQ(write_geom(m, static_cast<int>(s + 1), m.m_nvolumes, leaf, ne, nn, node_offset, elem_offset), 0);
            char name[64];
            std::snprintf(name, sizeof name, "shape_%07d_%07d_connect.dat", static_cast<int>(s + 1), m.m_nvolumes);
            EXPECT_EQ(read_array<int32_t>(file(name)), want);
            for (const char* part : {"coord", "connect"}) {
                std::snprintf(name, sizeof name, "shape_%07d_%07d_%s.dat", static_cast<int>(s + 1), m.m_nvolumes, part);
                one_by_one.push_back({name, read_file(file(name))});
            }
            model_array<float> coord;
            model_array<int32_t> connect;
            ASSERT_EQ(gather_subvolume_geometry(m, leaf, nn, ne, node_offset, elem_offset, coord, connect), 0);
            EXPECT_EQ(connect, want);
            node_offset += nn;
            elem_offset += ne;
        }
        // All sub-volumes written together: the same files (a grid's blocks
        // numbered by arithmetic, mixed types one at a time).
        run_command("rm -f " + file("shape_*"));
        model_array<int> failed(static_cast<size_t>(m.m_nvolumes), 0);
        write_geoms(m, m.m_nvolumes, {0, m.m_nvolumes}, slice_offsets(m.m_nodes_per_subvolume),
                    slice_offsets(m.m_elems_per_subvolume), failed);
        EXPECT_EQ(failed, model_array<int>(static_cast<size_t>(m.m_nvolumes), 0));
        for (const auto& f : one_by_one)
            EXPECT_TRUE(read_file(file(f.first)) == f.second) << f.first;
        EXPECT_EQ(err_text(), "");
    }
}

// A sub-volume of grid cells whose lists were spoiled after the collection
// is no block any more: the fault is named as for any mesh.
TEST_F(SubvolumeFiles, SpoiledGridBlockNamesTheFault) {
    struct fault_case {
        const char* what;
        void (*spoil)(mesh_model&);
        const char* error;
    };
    // Sub-volume 1 of the 6 x 5 x 4 cells at one layer: cells (0..2, 0..2, 0..1).
    const fault_case cases[] = {
        {"cell moved off the block", [](mesh_model& m) { m.m_elem_origin[0] = 5; },
         " sub-volume 1: node 6 of element index 0 is not in the sub-volume's node list.\n"},
        {"cell at the mesh's last node", [](mesh_model& m) { m.m_elem_origin[1] = 210; },
         " sub-volume 1: node 210 of element index 1 is not in the sub-volume's node list.\n"},
        {"local numbers out of order", [](mesh_model& m) { std::swap(m.m_subvolume_trans[0], m.m_subvolume_trans[1]); },
         ""},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.what);
        run_command("rm -f '" + file("err.0000") + "'");
        set_default_param();
        std::strcpy(Fparam.out_dir, path.c_str());
        mesh_model m;
        m.m_out_prefix = "spoiled";
        std::mt19937 rng(5);
        shaped_mesh(m, shape::grid_3d, rng);
        collect(m, 1);
        c.spoil(m);
        const int64_t nn = m.m_nodes_per_subvolume[0], ne = m.m_elems_per_subvolume[0];
        const std::string connect_file = file("spoiled_0000001_0000008_connect.dat");
        // The one-at-a-time writer, then the one of sub-volumes written
        // together (the block's cells numbered by arithmetic until one is
        // off it).
        for (bool together : {false, true}) {
            SCOPED_TRACE(together);
            run_command("rm -f '" + file("err.0000") + "' " + file("spoiled_*"));
            int rc = 0;
            if (together) {
                model_array<int> failed(1, 0);
                write_geoms(m, m.m_nvolumes, {0, 1}, slice_offsets(m.m_nodes_per_subvolume),
                            slice_offsets(m.m_elems_per_subvolume), failed);
                rc = failed[0];
            } else {
                rc = write_geom(m, 1, m.m_nvolumes, subvolume_leaf(m, 0), ne, nn, 0, 0);
            }
            EXPECT_EQ(err_text(), c.error);
            if (c.error[0] != '\0') {
                EXPECT_EQ(rc, 255);
                EXPECT_FALSE(file_exists(connect_file));
                continue;
            }
            // Local numbers taken from the list as they stand.
            ASSERT_EQ(rc, 0);
            const model_array<int32_t> connect = read_array<int32_t>(connect_file);
            ASSERT_EQ(static_cast<int64_t>(connect.size()), 8 * ne);
            EXPECT_EQ(connect[0], 1);  // node 0 now has local number 2
            EXPECT_EQ(connect[1], 0);
        }
    }
}

// The value files of a step written together, by position from many
// threads, hold the bytes of the one-file writer in every layout, with
// sub-volumes of several chunks, an empty one, one left out and one whose
// list is spoiled.
TEST_F(SubvolumeFiles, ValueFilesWrittenTogetherMatchOneByOne) {
    const int64_t n = 150000;
    mesh_model big;
    big.m_out_prefix = "case";
    big.m_nnodes = n;
    big.m_nvolumes = 4;
    big.m_ncomponents = 2;
    big.m_nkinds = 4;
    big.m_veclen = {3, 1};
    for (int64_t g = 0; g < n; ++g)
        for (int k = 0; k < 4; ++k)
            big.m_values.push_back(float(10 * g + k));
    // Sub-volume 1: the even nodes, 2: none, 3: the odd ones, 4: the first ten.
    for (int64_t g = 0; g < n; g += 2)
        big.m_subvolume_nodes.push_back(int32_t(g));
    for (int64_t g = 1; g < n; g += 2)
        big.m_subvolume_nodes.push_back(int32_t(g));
    for (int32_t g = 0; g < 10; ++g)
        big.m_subvolume_nodes.push_back(g);
    big.m_nodes_per_subvolume = {int32_t(n / 2), 0, int32_t(n / 2), 10};
    big.m_elems_per_subvolume = {0, 0, 0, 0};
    const model_array<int64_t> offsets = {0, n / 2, n / 2, n};
    const subvolume_range all = {0, 4};
    auto value_file = [&](int v) { return file("case_00002_000000" + std::to_string(v) + "_0000004_value.dat"); };

    for (int64_t component : {-1, 0, 1, 2}) {
        SCOPED_TRACE(component);
        Fparam.component = component;
        std::vector<std::string> want;
        for (int v = 1; v <= 4; ++v) {
            ASSERT_EQ(write_kvsml_value(big, 2, v, 4, big.m_nodes_per_subvolume[v - 1], offsets[v - 1]), 0);
            want.push_back(read_file(value_file(v)));
        }
        // What was there is replaced: a longer file, and a shorter one.
        write_text(value_file(1), want[0] + "more bytes");
        write_text(value_file(3), "short");
        model_array<int> failed(4, 0);
        write_kvsml_values(big, 2, 4, all, offsets, failed);
        EXPECT_EQ(failed, model_array<int>(4, 0));
        for (int v = 1; v <= 4; ++v)
            EXPECT_EQ(read_file(value_file(v)), want[static_cast<size_t>(v - 1)]) << v;
    }

    // A sub-volume marked failed is left out; a spoiled list names its file
    // and leaves none, and the others are written all the same.
    Fparam.component = -1;
    run_command("rm -f " + file("case_00002_*"));
    big.m_subvolume_nodes[static_cast<size_t>(n / 2 + 7)] = int32_t(n);
    model_array<int> failed = {0, 0, 0, 1};
    write_kvsml_values(big, 2, 4, all, offsets, failed);
    EXPECT_EQ(failed, (model_array<int>{0, 0, 1, 1}));
    EXPECT_EQ(err_text(), " " + value_file(3) + ": node list entry 7 is node index " + std::to_string(n) +
                              ", not in 0.." + std::to_string(n - 1) + ".\n");
    EXPECT_TRUE(file_exists(value_file(1)));
    EXPECT_TRUE(file_exists(value_file(2)));
    EXPECT_FALSE(file_exists(value_file(3)));
    EXPECT_FALSE(file_exists(value_file(4)));

    // A device takes the values as one stream: a full one fails.
    run_command("rm -f '" + file("err.0000") + "' " + file("case_00002_*"));
    ASSERT_EQ(run_command("ln -s /dev/full '" + value_file(2) + "' && ln -s /dev/full '" + value_file(4) + "'"), 0);
    failed.assign(4, 0);
    write_kvsml_values(big, 2, 4, all, offsets, failed);
    EXPECT_EQ(failed, (model_array<int>{0, 0, 1, 1}));
    EXPECT_EQ(err_text(), " " + value_file(3) + ": node list entry 7 is node index " + std::to_string(n) +
                              ", not in 0.." + std::to_string(n - 1) + ".\n can not write " + value_file(4) + ".\n");

    // A folder that is not there: every file fails to open.
    run_command("rm -f '" + file("err.0000") + "'");
    std::strcpy(Fparam.out_dir, file("missing").c_str());
    big.m_subvolume_nodes[static_cast<size_t>(n / 2 + 7)] = 7;
    failed.assign(4, 0);
    write_kvsml_values(big, 2, 4, {1, 2}, offsets, failed);
    EXPECT_EQ(failed, (model_array<int>{1, 1, 0, 0}));
    EXPECT_EQ(err_text(), " can not open " + file("missing") + "/case_00002_0000002_0000004_value.dat.\n" +
                              " can not open " + file("missing") + "/case_00002_0000003_0000004_value.dat.\n");
}

// Coordinate and connectivity files written together, by position from many
// threads, hold the bytes of the one-at-a-time writer, over several chunks of
// nodes and of elements, and replace what was there.
TEST_F(SubvolumeFiles, GeometryWrittenTogetherMatchesOneByOne) {
    // A row of nodes; tetrahedron e has nodes e+1 .. e+4. Sub-volume 1 holds
    // the first h elements, 2 the rest, 3 nothing.
    const int64_t n = 100000, h = 60000, nelems = n - 3;
    mesh_model big;
    big.m_out_prefix = "case";
    big.m_nnodes = n;
    big.m_nelements = nelems;
    big.m_element_type = 4;
    big.m_elemcoms = 4;
    big.m_nvolumes = 3;
    big.m_tree_size = 4;
    for (int64_t g = 0; g < n; ++g)
        big.m_coords.insert(big.m_coords.end(), {float(g), float(g) / 2, -float(g)});
    for (int64_t e = 0; e < nelems; ++e)
        for (int j = 1; j <= 4; ++j)
            big.m_connections.push_back(int32_t(e + j));
    for (int64_t e = 0; e < nelems; ++e)
        big.m_subvolume_elems.push_back(int32_t(e));
    for (int64_t g = 0; g < h + 3; ++g)
        big.m_subvolume_nodes.push_back(int32_t(g));
    for (int64_t g = h; g < n; ++g)
        big.m_subvolume_nodes.push_back(int32_t(g));
    big.m_nodes_per_subvolume = {int32_t(h + 3), int32_t(n - h), 0};
    big.m_elems_per_subvolume = {int32_t(h), int32_t(nelems - h), 0};
    for (int32_t k : big.m_nodes_per_subvolume)
        for (int32_t i = 1; i <= k; ++i)
            big.m_subvolume_trans.push_back(i);
    const model_array<int64_t> node_offsets = {0, h + 3, h + 3 + n - h};
    const model_array<int64_t> elem_offsets = {0, h, nelems};
    const char* kinds[] = {"coord", "connect"};
    auto name = [&](int v, const char* kind) {
        return file("case_000000" + std::to_string(v) + "_0000003_" + kind + ".dat");
    };
    std::vector<std::string> want;
    for (int v = 1; v <= 3; ++v) {
        const size_t i = static_cast<size_t>(v - 1);
        ASSERT_EQ(write_geom(big, v, 3, v, big.m_elems_per_subvolume[i], big.m_nodes_per_subvolume[i], node_offsets[i],
                             elem_offsets[i]),
                  0);
        for (const char* kind : kinds)
            want.push_back(read_file(name(v, kind)));
    }
    write_text(name(1, "coord"), want[0] + "more bytes");
    write_text(name(2, "connect"), "short");
    write_text(name(3, "connect"), "gone");
    model_array<int> failed(3, 0);
    write_geoms(big, 3, {0, 3}, node_offsets, elem_offsets, failed);
    EXPECT_EQ(failed, model_array<int>(3, 0));
    for (int v = 1; v <= 3; ++v)
        for (int k = 0; k < 2; ++k)
            EXPECT_EQ(read_file(name(v, kinds[k])), want[static_cast<size_t>(2 * (v - 1) + k)]) << v << kinds[k];

    // A node of sub-volume 2 missing from its list, far into its elements:
    // named as the one-at-a-time writer names it, neither file stays, and
    // sub-volume 1 is written all the same.
    run_command("rm -f " + file("case_*"));
    big.m_connections[static_cast<size_t>(4 * 90000 + 2)] = 7;
    failed.assign(2, 0);
    write_geoms(big, 3, {0, 2}, node_offsets, elem_offsets, failed);
    EXPECT_EQ(failed, (model_array<int>{0, 255}));
    EXPECT_EQ(err_text(), " sub-volume 2: node 7 of element index 90000 is not in the sub-volume's node list.\n");
    EXPECT_TRUE(file_exists(name(1, "connect")));
    EXPECT_FALSE(file_exists(name(2, "coord")));
    EXPECT_FALSE(file_exists(name(2, "connect")));
}

// A lone large sub-volume is numbered by all threads: its node list of
// over two million nodes, all but every seventh of the mesh, has gaps
// inside and across the bitmap words each thread fills, and corners spread
// over the whole list still get their places in it. A spoiled list names its
// first bad entry, found by whichever thread, and leaves no file.
TEST_F(SubvolumeFiles, LoneLargeSubVolumeNumberedByAllThreads) {
    const int64_t nmesh = 2500000, nelems = 5000;
    mesh_model big;
    big.m_out_prefix = "case";
    big.m_nnodes = nmesh;
    big.m_nelements = nelems;
    big.m_element_type = 4;
    big.m_elemcoms = 4;
    big.m_nvolumes = 1;
    big.m_tree_size = 1;
    big.m_coords.resize(static_cast<size_t>(3 * nmesh));
    for (int64_t g = 0; g < nmesh; ++g) {
        big.m_coords[static_cast<size_t>(3 * g)] = float(g);
        big.m_coords[static_cast<size_t>(3 * g + 1)] = float(g % 1000);
        big.m_coords[static_cast<size_t>(3 * g + 2)] = -float(g);
    }
    model_array<float> want_coords;
    for (int64_t g = 0; g < nmesh; ++g) {
        if (g % 7 == 3)
            continue;
        big.m_subvolume_nodes.push_back(int32_t(g));
        big.m_subvolume_trans.push_back(int32_t(big.m_subvolume_nodes.size()));
        want_coords.insert(want_coords.end(), {float(g), float(g % 1000), -float(g)});
    }
    const int64_t n = static_cast<int64_t>(big.m_subvolume_nodes.size());
    // Tetrahedron e: the nodes at list places p .. p+3, spread over the list.
    model_array<int32_t> want_connect;
    for (int64_t e = 0; e < nelems; ++e) {
        const int64_t p = e * ((n - 4) / nelems);
        for (int j = 0; j < 4; ++j) {
            big.m_connections.push_back(big.m_subvolume_nodes[static_cast<size_t>(p + j)] + 1);
            want_connect.push_back(int32_t(p + j));
        }
        big.m_subvolume_elems.push_back(int32_t(e));
    }
    big.m_nodes_per_subvolume = {int32_t(n)};
    big.m_elems_per_subvolume = {int32_t(nelems)};
    const model_array<int64_t> node_offsets = {0}, elem_offsets = {0};
    const std::string coord = file("case_0000001_0000001_coord.dat");
    const std::string connect = file("case_0000001_0000001_connect.dat");

    model_array<int> failed(1, 0);
    write_geoms(big, 1, {0, 1}, node_offsets, elem_offsets, failed);
    EXPECT_EQ(failed, model_array<int>(1, 0));
    EXPECT_TRUE(read_file(coord) ==
                std::string(reinterpret_cast<const char*>(want_coords.data()), 4 * want_coords.size()));
    EXPECT_EQ(read_file(connect),
              std::string(reinterpret_cast<const char*>(want_connect.data()), 4 * want_connect.size()));

    run_command("rm -f " + file("case_*"));
    big.m_subvolume_nodes[1500000] = int32_t(nmesh);
    big.m_subvolume_nodes[700000] = -1;
    write_geoms(big, 1, {0, 1}, node_offsets, elem_offsets, failed);
    EXPECT_EQ(failed, model_array<int>(1, 255));
    EXPECT_EQ(err_text(), " sub-volume 1: node list entry 700000 is node index -1, not in 0.." +
                              std::to_string(nmesh - 1) + ".\n");
    EXPECT_FALSE(file_exists(coord));
    EXPECT_FALSE(file_exists(connect));
}
