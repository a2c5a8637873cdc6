// A VTK dataset onto the mesh model. The model keeps each element's AVS UCD
// corner order, so a VTK cell's points are put in that order here; the
// table was derived from VTK's cell definitions and the UCD element
// pictures, and checked against VTK's own UCD reader (vtkAVSucdReader), which
// maps every linear UCD type but the pyramid point for point: the UCD
// pyramid lists its apex first, VTK's last. VTK's pixel and voxel number
// their corners row by row and become a quadrilateral and a hexahedron in
// the usual order. The quadratic cells list their corners, then their
// mid-edge points edge by edge, in both formats alike. A quadratic pyramid
// or prism has no type the output can write and is refused, as are the
// polygonal cells of more than four points.
#include "filter/vtk/filter_vtk_model.h"

#include "filter/core/filter_log.h"
#include "filter/core/filter_parallel.h"
#include "filter/core/filter_param.h"
#include "filter/input/filter_element_values.h"
#include "filter/input/filter_text_numbers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int64_t k_int32_max = std::numeric_limits<int32_t>::max();

const int8_t k_identity[20] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
const int8_t k_pyramid[5] = {4, 0, 1, 2, 3};
const int8_t k_pixel[4] = {0, 1, 3, 2};
const int8_t k_voxel[8] = {0, 1, 3, 2, 4, 5, 7, 6};

struct cell_entry {
    int vtk;
    int code;
    const int8_t* corners;
};

const cell_entry k_cells[] = {
    {1, 0, k_identity},    // vertex
    {2, 0, k_identity},    // poly-vertex of one point
    {3, 1, k_identity},    // line
    {4, 1, k_identity},    // poly-line of two points
    {5, 2, k_identity},    // triangle
    {7, -2, k_identity},   // polygon: by its point count
    {8, 3, k_pixel},       // pixel
    {9, 3, k_identity},    // quad
    {10, 4, k_identity},   // tetra
    {11, 7, k_voxel},      // voxel
    {12, 7, k_identity},   // hexahedron
    {13, 6, k_identity},   // wedge
    {14, 5, k_pyramid},    // pyramid
    {21, 8, k_identity},   // quadratic edge
    {22, 9, k_identity},   // quadratic triangle
    {23, 10, k_identity},  // quadratic quad
    {24, 11, k_identity},  // quadratic tetra
    {25, 14, k_identity},  // quadratic hexahedron
};

const char* vtk_type_name(int t) {
    static const struct {
        int type;
        const char* name;
    } k_names[] = {{1, "vertex"},
                   {2, "poly-vertex"},
                   {3, "line"},
                   {4, "poly-line"},
                   {5, "triangle"},
                   {6, "triangle strip"},
                   {7, "polygon"},
                   {8, "pixel"},
                   {9, "quad"},
                   {10, "tetra"},
                   {11, "voxel"},
                   {12, "hexahedron"},
                   {13, "wedge"},
                   {14, "pyramid"},
                   {15, "pentagonal prism"},
                   {16, "hexagonal prism"},
                   {21, "quadratic edge"},
                   {22, "quadratic triangle"},
                   {23, "quadratic quad"},
                   {24, "quadratic tetra"},
                   {25, "quadratic hexahedron"},
                   {26, "quadratic wedge"},
                   {27, "quadratic pyramid"},
                   {28, "biquadratic quad"},
                   {29, "triquadratic hexahedron"},
                   {42, "polyhedron"}};
    for (const auto& n : k_names)
        if (n.type == t)
            return n.name;
    return "cell";
}

const char* const k_code_names[k_ntypes] = {"point", "line", "tri",   "quad", "tet",  "pyr",    "prism", "hex",
                                            "line2", "tri2", "quad2", "tet2", "pyr2", "prism2", "hex2"};

// The code of cell c with n points; -1 when the model has none for it.
int code_of(int type, int64_t n, const int8_t** corners) {
    const int code = vtk_cell_code(type, corners);
    // Poly-vertices and poly-lines of one vertex or one segment only.
    if ((type == 2 && n != 1) || (type == 4 && n != 2))
        return -1;
    if (code == -2)
        return n == 3 ? 2 : (n == 4 ? 3 : -1);
    return code;
}

// A structured grid's cells: the axes that span it, their strides, and the
// cells along each.
struct grid_cells {
    int axes[3] = {0, 0, 0};
    int naxes = 0;
    int64_t stride[3] = {1, 1, 1};
    int64_t count[3] = {1, 1, 1};  // cells along x, y, z (1 on an axis not spanned)
    int code = 0;

    explicit grid_cells(const int64_t (&dims)[3]) {
        stride[1] = dims[0];
        stride[2] = dims[0] * dims[1];
        for (int a = 0; a < 3; ++a) {
            if (dims[a] > 1) {
                axes[naxes++] = a;
                count[a] = dims[a] - 1;
            }
        }
        static const int k_codes[4] = {0, 1, 3, 7};
        code = k_codes[naxes];
    }
};

// Points of a structured kind without stored points.
// A structured kind's dimensions against its points and axes: 0, or 255
// after a message naming path.
int check_grid(const char* path, const vtk_dataset& ds) {
    if (ds.kind == vtk_kind::unstructured_grid || ds.kind == vtk_kind::polydata)
        return 0;
    bool ok = ds.dims[0] >= 1 && ds.dims[1] >= 1 && ds.dims[2] >= 1 && ds.dims[0] <= k_int32_max &&
              ds.dims[1] <= k_int32_max && ds.dims[2] <= k_int32_max && ds.dims[0] * ds.dims[1] <= k_int32_max &&
              ds.dims[0] * ds.dims[1] * ds.dims[2] == ds.npoints;
    for (int a = 0; ok && a < 3 && ds.kind == vtk_kind::rectilinear_grid; ++a)
        ok = static_cast<int64_t>(ds.axis[a].size()) == ds.dims[a];
    if (!ok) {
        log_message(LOG_ERROR,
                    "%s: the grid's dimensions %lld x %lld x %lld do not match its %lld points or its axes.\n", path,
                    static_cast<long long>(ds.dims[0]), static_cast<long long>(ds.dims[1]),
                    static_cast<long long>(ds.dims[2]), static_cast<long long>(ds.npoints));
        return 255;
    }
    return 0;
}

// Entries [from, to) of v, which are read no more, leave memory: the whole
// pages among them of an array that is a mapping of its own. The entries
// read as zero afterwards; v is released soon after.
template <typename T>
void give_back(model_array<T>& v, int64_t from, int64_t to) {
    if (!model_allocator<T>::mapped(v.capacity()) || to <= from)
        return;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t lo = (reinterpret_cast<uintptr_t>(v.data() + from) + page - 1) / page * page;
    const uintptr_t hi = reinterpret_cast<uintptr_t>(v.data() + to) / page * page;
    if (page > 0 && hi > lo)
        madvise(reinterpret_cast<void*>(lo), static_cast<size_t>(hi - lo), MADV_DONTNEED);
}

// 1, 2, ... n into v, on every thread (the threads fault its pages in).
void number_from_one(model_array<int32_t>& v) {
    int32_t* p = v.data();
    const int64_t n = static_cast<int64_t>(v.size());
#pragma omp parallel for schedule(static) if (n > k_parallel_min)
    for (int64_t i = 0; i < n; ++i)
        p[i] = static_cast<int32_t>(i + 1);
}

int grid_points(const vtk_dataset& ds, model_array<float>& xyz) {
    const int64_t n = ds.npoints;
    if (allocate(xyz, 3 * n, "coords") != 0)
        return 255;
    const int64_t nx = ds.dims[0], ny = ds.dims[1];
    float* p = xyz.data();
#pragma omp parallel for schedule(static) if (n > k_parallel_min)
    for (int64_t q = 0; q < n; ++q) {
        const int64_t ijk[3] = {q % nx, (q / nx) % ny, q / (nx * ny)};
        for (int a = 0; a < 3; ++a) {
            if (ds.kind == vtk_kind::rectilinear_grid)
                p[3 * q + a] = ds.axis[a][static_cast<size_t>(ijk[a])];
            else
                p[3 * q + a] = static_cast<float>(ds.origin[a] + static_cast<double>(ijk[a]) * ds.spacing[a]);
        }
    }
    return 0;
}

bool has_points(const vtk_dataset& ds) {
    return ds.kind != vtk_kind::image_data && ds.kind != vtk_kind::rectilinear_grid;
}

int set_nodes(const char* path, vtk_dataset& ds, mesh_model& model) {
    if (ds.npoints < 1 || ds.npoints > k_int32_max) {
        log_message(LOG_ERROR, "%s: the dataset has %lld points; a mesh needs 1 to %lld.\n", path,
                    static_cast<long long>(ds.npoints), static_cast<long long>(k_int32_max));
        return 255;
    }
    if (check_grid(path, ds) != 0)
        return 255;
    // Points made from the dimensions are bounded by nothing in the file but
    // the arrays on them: without any, a few bytes could ask for any grid.
    if (!has_points(ds) && ds.point_data.empty() && ds.cell_data.empty()) {
        log_message(LOG_ERROR, "%s: the grid of %lld points carries no point or cell data: nothing to convert.\n", path,
                    static_cast<long long>(ds.npoints));
        return 255;
    }
    model.m_nnodes = ds.npoints;
    if (has_points(ds)) {
        if (static_cast<int64_t>(ds.points.size()) != 3 * ds.npoints) {
            log_message(LOG_ERROR, "%s: the dataset holds %lld coordinates for %lld points.\n", path,
                        static_cast<long long>(ds.points.size()), static_cast<long long>(ds.npoints));
            return 255;
        }
        model.m_coords = std::move(ds.points);
        release(ds.points);
    } else if (grid_points(ds, model.m_coords) != 0) {
        return 255;
    }
    if (allocate_untouched(model.m_ids, model.m_nnodes, "ids") != 0)
        return 255;
    number_from_one(model.m_ids);
    float lo[3], hi[3];
    const int64_t bad = find_bounding_box(model.m_coords.data(), model.m_nnodes, lo, hi);
    if (bad >= 0) {
        log_message(LOG_ERROR, "%s: point %lld has a coordinate that is not a finite number.\n", path,
                    static_cast<long long>(bad));
        return 255;
    }
    std::copy(lo, lo + 3, model.min);
    std::copy(hi, hi + 3, model.max);
    log_message(LOG_INFO, "|||| max -> %8.2f, %8.2f, %8.2f\n", static_cast<double>(model.max[0]),
                static_cast<double>(model.max[1]), static_cast<double>(model.max[2]));
    log_message(LOG_INFO, "|||| min -> %8.2f, %8.2f, %8.2f\n", static_cast<double>(model.min[0]),
                static_cast<double>(model.min[1]), static_cast<double>(model.min[2]));
    return 0;
}

// The cells of an unstructured grid or polydata as elements.
int set_cells(const char* path, vtk_dataset& ds, mesh_model& model) {
    const int64_t ncells = ds.ncells;
    if (static_cast<int64_t>(ds.offsets.size()) != ncells + 1 || static_cast<int64_t>(ds.cell_types.size()) != ncells ||
        ds.offsets[0] != 0 || ds.offsets[static_cast<size_t>(ncells)] != static_cast<int64_t>(ds.connectivity.size())) {
        log_message(LOG_ERROR, "%s: the cell lists do not match the %lld cells.\n", path,
                    static_cast<long long>(ncells));
        return 255;
    }
    // Every cell is checked on all threads; the first bad one in the file's
    // order is the one reported, with the message a cell-by-cell walk gives.
    const uint8_t* types = ds.cell_types.data();
    const int64_t* offsets = ds.offsets.data();
    std::atomic<int64_t> bad_cell{ncells};
    for_chunks(ncells, [&](int64_t, int64_t begin, int64_t end) {
        for (int64_t c = begin; c < end; ++c) {
            const int64_t n = offsets[c + 1] - offsets[c];
            const int code = code_of(types[c], n, nullptr);
            if (code < 0 || n != nodes_per_element[code]) {
                lower_to(bad_cell, c);
                return;
            }
        }
    });
    if (bad_cell.load() < ncells) {
        const int64_t c = bad_cell.load();
        const int type = types[c];
        const int64_t n = offsets[c + 1] - offsets[c];
        const int code = code_of(type, n, nullptr);
        if (code < 0)
            log_message(LOG_ERROR,
                        "%s: cell %lld is a %s (VTK cell type %d) of %lld points, which the output has "
                        "no element type for.\n",
                        path, static_cast<long long>(c), vtk_type_name(type), type, static_cast<long long>(n));
        else
            log_message(LOG_ERROR, "%s: cell %lld, a %s, has %lld points; it needs %d.\n", path,
                        static_cast<long long>(c), vtk_type_name(type), static_cast<long long>(n),
                        nodes_per_element[code]);
        return 255;
    }
    // Each cell's points are its own: they go to the place its offset gives.
    const int64_t connectsize = offsets[ncells];
    if (connectsize > k_int32_max) {
        log_message(LOG_ERROR, "%s: the cells have %lld corners; at most %lld are supported.\n", path,
                    static_cast<long long>(connectsize), static_cast<long long>(k_int32_max));
        return 255;
    }
    if (allocate_untouched(model.m_elemtypes, ncells, "elemtypes") != 0 ||
        allocate_untouched(model.m_connections, connectsize, "connections") != 0)
        return 255;
    const int64_t npoints = model.m_nnodes;
    const int64_t* conn = ds.connectivity.data();
    int8_t* codes = model.m_elemtypes.data();
    int32_t* to = model.m_connections.data();
    std::atomic<int64_t> bad_point{ncells};
    // In slabs of cells, one after another: the 64-bit lists a slab has been
    // read from go back at once, so that they and the elements' lists are
    // never resident whole at the same time.
    constexpr int64_t k_slab = int64_t{1} << 20;
    for (int64_t slab = 0; slab < ncells && bad_point.load() == ncells; slab += k_slab) {
        const int64_t slab_end = std::min(ncells, slab + k_slab);
        for_chunks(slab_end - slab, [&](int64_t, int64_t begin, int64_t end) {
            for (int64_t c = slab + begin; c < slab + end; ++c) {
                const int64_t first = offsets[c];
                const int64_t n = offsets[c + 1] - first;
                const int8_t* corners = nullptr;
                codes[c] = static_cast<int8_t>(code_of(types[c], n, &corners));
                for (int64_t j = 0; j < n; ++j) {
                    const int64_t p = conn[first + corners[j]];
                    if (p < 0 || p >= npoints) {
                        lower_to(bad_point, c);
                        return;
                    }
                    to[first + j] = static_cast<int32_t>(p + 1);
                }
            }
        });
        if (bad_point.load() == ncells)
            give_back(ds.connectivity, offsets[slab], offsets[slab_end]);
    }
    if (bad_point.load() < ncells) {
        const int64_t c = bad_point.load();
        const int8_t* corners = nullptr;
        const int64_t first = offsets[c];
        code_of(types[c], offsets[c + 1] - first, &corners);
        for (int64_t j = 0; j < offsets[c + 1] - first; ++j) {
            const int64_t p = conn[first + corners[j]];
            if (p < 0 || p >= npoints) {
                log_message(LOG_ERROR, "%s: cell %lld names point %lld; the dataset has points 0 to %lld.\n", path,
                            static_cast<long long>(c), static_cast<long long>(p), static_cast<long long>(npoints - 1));
                break;
            }
        }
        return 255;
    }
    model.m_connectsize = connectsize;
    release(ds.connectivity);
    release(ds.offsets);
    release(ds.cell_types);
    return 0;
}

// A structured grid's cells as elements, in VTK's cell order.
int set_grid_cells(const char* path, const vtk_dataset& ds, mesh_model& model) {
    const grid_cells g(ds.dims);
    const int64_t ncells = g.count[0] * g.count[1] * g.count[2];
    const int each = nodes_per_element[g.code];
    if (ncells != ds.ncells || ncells * each > k_int32_max) {
        log_message(LOG_ERROR, "%s: the grid's %lld cells are more than the output can hold.\n", path,
                    static_cast<long long>(ncells));
        return 255;
    }
    if (allocate(model.m_elemtypes, ncells, "elemtypes") != 0 ||
        allocate(model.m_connections, ncells * each, "connections") != 0)
        return 255;
    std::fill(model.m_elemtypes.begin(), model.m_elemtypes.end(), static_cast<int8_t>(g.code));
    const int64_t sa = g.naxes > 0 ? g.stride[g.axes[0]] : 0;
    const int64_t sb = g.naxes > 1 ? g.stride[g.axes[1]] : 0;
    const int64_t sc = g.naxes > 2 ? g.stride[g.axes[2]] : 0;
    // Corners as VTK's hexahedron (and quad, line) orders them.
    const int64_t hex[8] = {0, sa, sa + sb, sb, sc, sc + sa, sc + sa + sb, sc + sb};
    const int64_t quad[4] = {0, sa, sa + sb, sb};
    const int64_t line[2] = {0, sa};
    const int64_t point[1] = {0};
    const int64_t* off = g.naxes == 3 ? hex : (g.naxes == 2 ? quad : (g.naxes == 1 ? line : point));
    int32_t* conn = model.m_connections.data();
#pragma omp parallel for schedule(static) if (ncells > k_parallel_min)
    for (int64_t c = 0; c < ncells; ++c) {
        const int64_t i = c % g.count[0], j = (c / g.count[0]) % g.count[1], k = c / (g.count[0] * g.count[1]);
        const int64_t o = i + j * g.stride[1] + k * g.stride[2];
        for (int q = 0; q < each; ++q)
            conn[c * each + q] = static_cast<int32_t>(o + off[q] + 1);
    }
    model.m_connectsize = ncells * each;
    return 0;
}

// A grid of two or three spanned axes as the field reader leaves one: the
// cells implicit in the dimensions (the distribution gives each its first
// corner), the dimensions in the parameters the partition and the writers
// read. A grid one point thick keeps its two spanned axes, whose point
// numbering is VTK's too.
int set_grid(const char* path, const vtk_dataset& ds, mesh_model& model, geometry_facts& facts) {
    const grid_cells g(ds.dims);
    const int64_t ncells = g.count[0] * g.count[1] * g.count[2];
    if (ncells != ds.ncells) {
        log_message(LOG_ERROR, "%s: the grid has %lld cells, its dimensions %lld.\n", path,
                    static_cast<long long>(ds.ncells), static_cast<long long>(ncells));
        return 255;
    }
    const bool planar = g.naxes == 2;
    facts.grid_planar = planar;
    facts.grid_dims[0] = ds.dims[g.axes[0]];
    facts.grid_dims[1] = ds.dims[g.axes[1]];
    facts.grid_dims[2] = planar ? 1 : ds.dims[g.axes[2]];
    model.m_elemcoms = planar ? 4 : 8;
    model.m_element_type = static_cast<int8_t>(planar ? 3 : 7);
    model.m_connectsize = model.m_elemcoms * ncells;
    model.m_desctype = 1;
    model.m_datatype = 1;
    if (allocate_populated(model.m_elem_origin, ncells, "connections") != 0)
        return 255;
    facts.grid = true;
    facts.extents_from_nodes = true;
    log_message(LOG_INFO, "|||| grid              : %lld x %lld x %lld\n", static_cast<long long>(facts.grid_dims[0]),
                static_cast<long long>(facts.grid_dims[1]), static_cast<long long>(facts.grid_dims[2]));
    return 0;
}

// The means of one cell array's nc components onto the nodes, into the
// element columns col .. col + nc - 1, read from the array as it lies rather
// than from a table of every cell column (the same arithmetic, so the same
// bytes). With stored, a cell whose byte is 0 holds no value and adds
// nothing.
int average_cell_array(mesh_model& model, const float* v, int64_t nc, int64_t col, const uint8_t* stored) {
    return average_element_columns(model, v, nc, col, nc, "read_vtk_data", stored, false);
}

}  // namespace

bool vtk_cut_on_indices(const vtk_dataset& ds) {
    return ds.kind == vtk_kind::structured_grid && grid_cells(ds.dims).naxes == 3;
}

int vtk_cell_code(int vtk_type, const int8_t** corner_of) {
    // Looked up for every cell: a table by type number.
    static const std::array<const cell_entry*, 256> k_by_type = [] {
        std::array<const cell_entry*, 256> t{};
        for (const cell_entry& e : k_cells)
            t[static_cast<size_t>(e.vtk)] = &e;
        return t;
    }();
    const cell_entry* e = vtk_type >= 0 && vtk_type < 256 ? k_by_type[static_cast<size_t>(vtk_type)] : nullptr;
    if (e == nullptr)
        return -1;
    if (corner_of)
        *corner_of = e->corners;
    return e->code;
}

int vtk_geometry_to_model(const char* path, vtk_dataset& ds, mesh_model& model, geometry_facts& facts,
                          bool mixed_allowed, bool as_grid) {
    log_message(LOG_INFO, "|||| m_nnodes          : %10lld\n", static_cast<long long>(ds.npoints));
    log_message(LOG_INFO, "|||| m_nelements       : %10lld\n", static_cast<long long>(ds.ncells));
    if (ds.ncells < 1 || ds.ncells > k_int32_max) {
        log_message(LOG_ERROR, "%s: the dataset has %lld cells; a mesh needs 1 to %lld.\n", path,
                    static_cast<long long>(ds.ncells), static_cast<long long>(k_int32_max));
        return 255;
    }
    const bool grid = ds.kind != vtk_kind::unstructured_grid && ds.kind != vtk_kind::polydata;
    if (set_nodes(path, ds, model) != 0)
        return 255;
    model.m_nelements = ds.ncells;
    facts.ids_to_search = false;
    if (grid && as_grid && grid_cells(ds.dims).naxes >= 2)
        return set_grid(path, ds, model, facts);
    if ((grid ? set_grid_cells(path, ds, model) : set_cells(path, ds, model)) != 0)
        return 255;
    if (allocate_untouched(model.m_elemids, model.m_nelements, "elemids") != 0 ||
        allocate(model.m_materials, model.m_nelements, "materials") != 0)
        return 255;
    number_from_one(model.m_elemids);

    // Counted per chunk, then summed in chunk order.
    const int8_t* codes = model.m_elemtypes.data();
    std::vector<std::array<int64_t, k_ntypes>> per_chunk(static_cast<size_t>(chunk_count(model.m_nelements)));
    for_chunks(model.m_nelements, [&](int64_t k, int64_t begin, int64_t end) {
        std::array<int64_t, k_ntypes>& mine = per_chunk[static_cast<size_t>(k)];
        mine.fill(0);
        for (int64_t e = begin; e < end; ++e)
            ++mine[static_cast<size_t>(codes[e])];
    });
    int64_t counts[k_ntypes] = {};
    for (const auto& mine : per_chunk)
        for (int t = 0; t < k_ntypes; ++t)
            counts[t] += mine[static_cast<size_t>(t)];
    int kinds = 0;
    std::string present;
    for (int t = 0; t < k_ntypes; ++t) {
        model.m_types[t] += static_cast<int32_t>(counts[t]);
        if (counts[t] > 0)
            present += (kinds++ ? ", " : "") + std::string(k_code_names[t]);
    }
    model.m_element_type = model.m_elemtypes[0];
    model.m_elemcoms = nodes_per_element[model.m_element_type];
    facts.ids_to_search = false;
    facts.mixed_types = kinds > 1;
    log_element_counts(model);
    if (kinds > 1 && !mixed_allowed) {
        log_message(LOG_ERROR,
                    "%s: the mesh mixes element types (%s); set multi_element_type = 1 in the parameter file.\n", path,
                    present.c_str());
        return 255;
    }
    return 0;
}

int vtk_components_to_model(const char* path, const vtk_dataset& ds, mesh_model& model) {
    const size_t ncomp = ds.point_data.size() + ds.cell_data.size();
    int64_t nodekinds = 0, elemkinds = 0;
    for (const auto* list : {&ds.point_data, &ds.cell_data})
        for (const vtk_array& a : *list)
            if (a.ncomponents < 1) {
                log_message(LOG_ERROR, "%s: array %s has %d components.\n", path, a.name.c_str(), a.ncomponents);
                return 255;
            }
    for (const vtk_array& a : ds.point_data)
        nodekinds += a.ncomponents;
    for (const vtk_array& a : ds.cell_data)
        elemkinds += a.ncomponents;
    if (nodekinds + elemkinds > k_int32_max) {
        log_message(LOG_ERROR, "%s: the arrays hold %lld value columns.\n", path,
                    static_cast<long long>(nodekinds + elemkinds));
        return 255;
    }
    model.m_nnodecomponents = static_cast<int32_t>(ds.point_data.size());
    model.m_nelemcomponents = static_cast<int32_t>(ds.cell_data.size());
    model.m_nnodekinds = static_cast<int32_t>(nodekinds);
    model.m_nelemkinds = static_cast<int32_t>(elemkinds);
    model.m_ncomponents = static_cast<int32_t>(ncomp);
    model.m_nkinds = static_cast<int32_t>(nodekinds + elemkinds);
    if (ncomp == 0)
        return 0;
    if (allocate_component_description(model, static_cast<int64_t>(ncomp), model.m_nkinds) != 0)
        return 255;
    size_t k = 0;
    for (const auto* list : {&ds.point_data, &ds.cell_data}) {
        for (const vtk_array& a : *list) {
            text16 name{};
            std::memcpy(name.data(), a.name.data(), std::min<size_t>(a.name.size(), 15));
            model.m_name[k] = name;
            model.m_veclen[k] = a.ncomponents;
            log_message(LOG_INFO, "|||| component %zu : %s (%d)\n", k + 1, a.name.c_str(), a.ncomponents);
            ++k;
        }
    }
    return 0;
}

int vtk_check_step(const char* first, const char* path, const vtk_dataset& ds, const mesh_model& model) {
    if (check_grid(path, ds) != 0)
        return 255;
    if (ds.npoints != model.m_nnodes || ds.ncells != model.m_nelements) {
        log_message(LOG_ERROR, "%s holds %lld points and %lld cells, but %s holds %lld points and %lld cells.\n", path,
                    static_cast<long long>(ds.npoints), static_cast<long long>(ds.ncells), first,
                    static_cast<long long>(model.m_nnodes), static_cast<long long>(model.m_nelements));
        return 255;
    }
    const size_t np = ds.point_data.size();
    bool same = static_cast<int64_t>(np) == model.m_nnodecomponents &&
                static_cast<int64_t>(ds.cell_data.size()) == model.m_nelemcomponents;
    for (size_t k = 0; same && k < np + ds.cell_data.size(); ++k) {
        const vtk_array& a = k < np ? ds.point_data[k] : ds.cell_data[k - np];
        same = k < model.m_veclen.size() && a.ncomponents == model.m_veclen[k];
    }
    if (!same) {
        log_message(LOG_ERROR,
                    "%s holds %zu point and %zu cell arrays of other sizes than the %d and %d arrays of %s.\n", path,
                    np, ds.cell_data.size(), model.m_nnodecomponents, model.m_nelemcomponents, first);
        return 255;
    }
    return 0;
}

bool vtk_points_moved(const vtk_dataset& ds, const mesh_model& model) {
    if (static_cast<int64_t>(model.m_coords.size()) != 3 * ds.npoints)
        return false;
    if (has_points(ds))
        return static_cast<int64_t>(ds.points.size()) == 3 * ds.npoints &&
               std::memcmp(ds.points.data(), model.m_coords.data(), ds.points.size() * sizeof(float)) != 0;
    model_array<float> xyz;
    if (grid_points(ds, xyz) != 0)
        return false;
    return std::memcmp(xyz.data(), model.m_coords.data(), xyz.size() * sizeof(float)) != 0;
}

int vtk_values_to_model(const char* path, vtk_dataset& ds, mesh_model& model, int64_t s,
                        const std::vector<std::vector<uint8_t>>* cell_present) {
    const int64_t nnodes = model.m_nnodes;
    const int64_t ncells = model.m_nelements;
    const int64_t nk = model.m_nkinds;
    if (s < 0 || static_cast<int64_t>(model.m_value_min.size()) < (s + 1) * nk ||
        static_cast<int64_t>(model.m_value_max.size()) < (s + 1) * nk) {
        log_message(LOG_ERROR, "%s: the value range arrays are not prepared for this step.\n", path);
        return 255;
    }
    if (cell_present && cell_present->size() != ds.cell_data.size()) {
        log_message(LOG_ERROR, "%s: %zu cell arrays, but where %zu of them are stored.\n", path, ds.cell_data.size(),
                    cell_present->size());
        return 255;
    }
    // Every array's size first: a step that fails leaves the values as
    // they were.
    for (const auto* list : {&ds.point_data, &ds.cell_data}) {
        const bool points = list == &ds.point_data;
        const int64_t tuples = points ? nnodes : ncells;
        for (const vtk_array& a : *list) {
            if (!a.taken && static_cast<int64_t>(a.values.size()) != tuples * a.ncomponents) {
                log_message(LOG_ERROR, "%s: %s array %s holds %lld values for %lld %s.\n", path,
                            points ? "point" : "cell", a.name.c_str(), static_cast<long long>(a.values.size()),
                            static_cast<long long>(tuples), points ? "points" : "cells");
                return 255;
            }
        }
    }
    if (cell_present) {
        for (size_t k = 0; k < cell_present->size(); ++k) {
            const std::vector<uint8_t>& where = (*cell_present)[k];
            if (!where.empty() && static_cast<int64_t>(where.size()) != ncells) {
                log_message(LOG_ERROR, "%s: cell array %s is marked stored for %zu of %lld cells.\n", path,
                            ds.cell_data[k].name.c_str(), where.size(), static_cast<long long>(ncells));
                return 255;
            }
        }
    }
    if (static_cast<int64_t>(model.m_values.size()) != nnodes * nk &&
        allocate(model.m_values, nnodes * nk, "values") != 0)
        return 255;
    float* values = model.m_values.data();
    // Each array leaves memory once its columns are filled: the step's
    // arrays and the values never stand whole side by side.
    int64_t col = 0;
    for (vtk_array& a : ds.point_data) {
        const int64_t nc = a.ncomponents;
        if (a.taken) {
            col += nc;
            continue;
        }
        const float* v = a.values.data();
#pragma omp parallel for schedule(static) if (nnodes > k_parallel_min)
        for (int64_t n = 0; n < nnodes; ++n)
            for (int64_t c = 0; c < nc; ++c)
                values[n * nk + col + c] = v[n * nc + c];
        col += nc;
        release(a.values);
    }
    // Cell arrays are averaged where they lie, one after another, each with
    // its own cells' stored marks: no table of every cell column is made.
    int64_t ecol = 0;
    for (size_t k = 0; k < ds.cell_data.size(); ++k) {
        vtk_array& a = ds.cell_data[k];
        if (a.taken) {
            ecol += a.ncomponents;
            continue;
        }
        const std::vector<uint8_t>* where = cell_present ? &(*cell_present)[k] : nullptr;
        const uint8_t* stored = where && !where->empty() ? where->data() : nullptr;
        if (average_cell_array(model, a.values.data(), a.ncomponents, ecol, stored) != 0)
            return 255;
        ecol += a.ncomponents;
        release(a.values);
    }
    if (nnodes > 0 && nk > 0)
        column_ranges(values, nnodes, static_cast<int32_t>(nk), static_cast<int32_t>(nk),
                      model.m_value_min.data() + s * nk, model.m_value_max.data() + s * nk);
    return 0;
}

int vtk_step_sink::take(bool points, size_t k, int64_t tuples, vtk_array& a) {
    return points ? take_array(true, k, tuples, a, nullptr) : take_cells(k, tuples, a, nullptr);
}

int vtk_step_sink::take_cells(size_t k, int64_t tuples, vtk_array& a, const uint8_t* stored) {
    return take_array(false, k, tuples, a, stored);
}

int vtk_step_sink::take_array(bool points, size_t k, int64_t tuples, vtk_array& a, const uint8_t* stored) {
    mesh_model& m = model_;
    const int64_t group = points ? m.m_nnodecomponents : m.m_nelemcomponents;
    const size_t first = points ? 0 : static_cast<size_t>(m.m_nnodecomponents);
    if (tuples != (points ? m.m_nnodes : m.m_nelements) || static_cast<int64_t>(k) >= group ||
        first + k >= m.m_veclen.size() || a.ncomponents != m.m_veclen[first + k] ||
        static_cast<int64_t>(a.values.size()) != tuples * a.ncomponents)
        return 0;
    const int64_t nnodes = m.m_nnodes;
    const int64_t nk = m.m_nkinds;
    if (static_cast<int64_t>(m.m_values.size()) != nnodes * nk && allocate(m.m_values, nnodes * nk, "values") != 0)
        return 255;
    // Columns of the arrays before it in its group.
    int64_t col = 0;
    for (size_t j = 0; j < k; ++j)
        col += m.m_veclen[first + j];
    const int64_t nc = a.ncomponents;
    if (!points)
        return average_cell_array(m, a.values.data(), nc, col, stored) != 0 ? 255 : 1;
    float* values = m.m_values.data();
    const float* v = a.values.data();
#pragma omp parallel for schedule(static) if (nnodes > k_parallel_min)
    for (int64_t n = 0; n < nnodes; ++n)
        for (int64_t c = 0; c < nc; ++c)
            values[n * nk + col + c] = v[n * nc + c];
    return 1;
}

bool vtk_step_sink::take_points(const model_array<float>& xyz) {
    if (xyz.size() != model_.m_coords.size())
        return false;
    moved_ = moved_ || std::memcmp(xyz.data(), model_.m_coords.data(), xyz.size() * sizeof(float)) != 0;
    return true;
}
