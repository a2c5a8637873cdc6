#include "filter/vtk/filter_vtk_xml.h"

#include "filter/core/filter_log.h"
#include "filter/core/filter_parallel.h"
#include "filter/vtk/filter_vtk_xml_data.h"
#include "filter/vtk/filter_vtk_xml_join.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>

// VTK XML datasets, serial and parallel:
//
//   <VTKFile type="UnstructuredGrid" ...>
//     <UnstructuredGrid>
//       <Piece NumberOfPoints="n" NumberOfCells="m">
//         <PointData> DataArray ... </PointData>     n tuples each
//         <CellData> DataArray ... </CellData>       m tuples each
//         <Points> DataArray of 3 components </Points>
//         <Cells> DataArray connectivity, offsets (m end offsets), types </Cells>
//       </Piece> ...
//   PolyData: Piece NumberOfVerts/Lines/Strips/Polys with a Verts, Lines,
//     Strips and Polys element each (connectivity, offsets); its cells are
//     verts, lines, polys, strips in that order.
//   StructuredGrid WholeExtent="x0 x1 y0 y1 z0 z1": Piece Extent=".." with
//     Points; RectilinearGrid: Piece with Coordinates (3 DataArrays, x y z);
//     ImageData Origin=".." Spacing="..": Piece with data only.
//   PUnstructuredGrid, PPolyData, PStructuredGrid, PRectilinearGrid,
//     PImageData: Piece Source="file" (Extent=".." for structured ones),
//     each source a serial file of the same kind, its path relative to the
//     parallel file's folder.
//
// Unstructured pieces are joined one after another, each piece's point
// numbers offset by the points before it; structured pieces go to their
// place in the whole extent, where the points they share coincide.

namespace {

// Points of each VTK cell type: > 0 a fixed count, -1 any count, 0 no such
// type.
int cell_points(int64_t type) {
    // Types 0 to 37; there are none from 17 to 20.
    static const int k_fixed[] = {-1, 1, -1, 2, -1, 3,  -1, -1, 4,  4, 4,  8, 8,  6,  5,  10, 12, 0,  0,
                                  0,  0, 3,  6, 8,  10, 20, 15, 13, 9, 27, 6, 12, 18, 24, 7,  4,  -1, 19};
    if (type >= 0 && type < static_cast<int64_t>(sizeof k_fixed / sizeof k_fixed[0]))
        return type == 0 ? -1 : k_fixed[type];
    // Convex point set, polyhedron, parametric and higher-order cells.
    if (type == 41 || type == 42 || (type >= 51 && type <= 56) || (type >= 60 && type <= 81))
        return -1;
    return 0;
}

// Piece files of a parallel file open at once (at least one per thread).
constexpr int64_t k_open_pieces = 64;

constexpr uint8_t k_vertex = 1, k_line = 3, k_triangle = 5, k_quad = 9;

struct kind_entry {
    const char* name;
    vtk_kind kind;
    bool parallel;
};

const kind_entry k_kinds[] = {
    {"UnstructuredGrid", vtk_kind::unstructured_grid, false},
    {"PolyData", vtk_kind::polydata, false},
    {"StructuredGrid", vtk_kind::structured_grid, false},
    {"RectilinearGrid", vtk_kind::rectilinear_grid, false},
    {"ImageData", vtk_kind::image_data, false},
    {"PUnstructuredGrid", vtk_kind::unstructured_grid, true},
    {"PPolyData", vtk_kind::polydata, true},
    {"PStructuredGrid", vtk_kind::structured_grid, true},
    {"PRectilinearGrid", vtk_kind::rectilinear_grid, true},
    {"PImageData", vtk_kind::image_data, true},
};

bool structured(vtk_kind k) {
    return k == vtk_kind::structured_grid || k == vtk_kind::rectilinear_grid || k == vtk_kind::image_data;
}

// Fails unless e is a valid extent of at most 2^40 points.
int check_extent(const std::string& path, const char* attr, const int64_t* e) {
    int64_t n = 1;
    for (int a = 0; a < 3; ++a) {
        const int64_t d = e[2 * a + 1] - e[2 * a] + 1;
        if (e[2 * a] < -(int64_t{1} << 40) || e[2 * a + 1] > (int64_t{1} << 40) || d < 1 ||
            d > (int64_t{1} << 40) / n) {
            log_message(LOG_ERROR, "%s: bad %s %lld %lld %lld %lld %lld %lld.\n", path.c_str(), attr,
                        static_cast<long long>(e[0]), static_cast<long long>(e[1]), static_cast<long long>(e[2]),
                        static_cast<long long>(e[3]), static_cast<long long>(e[4]), static_cast<long long>(e[5]));
            return 255;
        }
        n *= d;
    }
    return 0;
}

int read_grid(xml_file& f, grid& g, pugi::xml_node& ds) {
    const std::string type = f.root.attribute("type").as_string();
    const kind_entry* k = nullptr;
    for (const kind_entry& e : k_kinds) {
        if (type == e.name)
            k = &e;
    }
    if (k == nullptr) {
        log_message(LOG_ERROR,
                    "%s: VTKFile type \"%s\" is not read (UnstructuredGrid, PolyData, StructuredGrid, "
                    "RectilinearGrid, ImageData or their parallel forms).\n",
                    f.path.c_str(), type.c_str());
        return 255;
    }
    g.kind = k->kind;
    g.parallel = k->parallel;
    g.type_name = k->name;
    ds = f.root.child(k->name);
    if (!ds) {
        log_message(LOG_ERROR, "%s: no <%s> element in the VTKFile of that type.\n", f.path.c_str(), k->name);
        return 255;
    }
    if (!structured(g.kind))
        return 0;
    if (attr_int64s(f, ds, "WholeExtent", 6, g.whole) != 0 || check_extent(f.path, "WholeExtent", g.whole) != 0)
        return 255;
    if (g.kind == vtk_kind::image_data) {
        const double zero[3] = {0, 0, 0}, one[3] = {1, 1, 1};
        const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        double direction[9];
        if (attr_doubles(f, ds, "Origin", 3, zero, g.origin) != 0 ||
            attr_doubles(f, ds, "Spacing", 3, one, g.spacing) != 0 ||
            attr_doubles(f, ds, "Direction", 9, identity, direction) != 0)
            return 255;
        if (!std::equal(direction, direction + 9, identity)) {
            log_message(LOG_ERROR, "%s: an ImageData with a Direction other than the axes is not read.\n",
                        f.path.c_str());
            return 255;
        }
    }
    return 0;
}

// The point or cell data of one piece. The ghost array of the cells is
// read into ghost (empty when there is none) and not kept as data. With
// sink, each array is offered to it as soon as it is read.
int read_data(const xml_file& f, pugi::xml_node section, int64_t ntuples, std::vector<vtk_array>& arrays,
              model_array<int64_t>* ghost, vtk_array_sink* sink = nullptr, bool points = false) {
    for (pugi::xml_node n = section.child("DataArray"); n; n = n.next_sibling("DataArray")) {
        data_array a;
        if (describe_array(f, n, a) != 0)
            return 255;
        if (!a.numeric) {
            log_message(LOG_INFO, "%s: %s array \"%s\" of type %s skipped.\n", f.path.c_str(), section.name(),
                        a.name.c_str(), a.type_name.c_str());
            continue;
        }
        if (a.name == "vtkGhostType") {
            if (ghost != nullptr && read_values(f, a, ntuples, *ghost) != 0)
                return 255;
            continue;
        }
        if (ntuples > std::numeric_limits<int64_t>::max() / a.ncomponents) {
            log_message(LOG_ERROR, "%s: %lld tuples of %d components can not be read.\n", array_what(f, a).c_str(),
                        static_cast<long long>(ntuples), a.ncomponents);
            return 255;
        }
        vtk_array v;
        v.name = a.name;
        v.ncomponents = a.ncomponents;
        if (read_values(f, a, ntuples * a.ncomponents, v.values) != 0)
            return 255;
        if (sink != nullptr) {
            const int taken = sink->take(points, arrays.size(), ntuples, v);
            if (taken == 255)
                return 255;
            if (taken == 1) {
                v.taken = true;
                release(v.values);
            }
        }
        arrays.push_back(std::move(v));
    }
    return 0;
}

// The first DataArray of element `what` within n, of 3 components.
int read_points(const xml_file& f, pugi::xml_node n, int64_t npoints, model_array<float>& points) {
    pugi::xml_node e = n.child("Points").child("DataArray");
    if (!e) {
        log_message(LOG_ERROR, "%s: a Piece of %lld points has no Points DataArray.\n", f.path.c_str(),
                    static_cast<long long>(npoints));
        return 255;
    }
    data_array a;
    if (describe_array(f, e, a) != 0)
        return 255;
    if (a.ncomponents != 3) {
        log_message(LOG_ERROR, "%s: Points have %d components, not 3.\n", array_what(f, a).c_str(), a.ncomponents);
        return 255;
    }
    return read_values(f, a, 3 * npoints, points);
}

// The DataArray named name among the children of n.
pugi::xml_node named_array(pugi::xml_node n, const char* name) {
    for (pugi::xml_node c = n.child("DataArray"); c; c = c.next_sibling("DataArray")) {
        if (std::strcmp(c.attribute("Name").as_string(), name) == 0)
            return c;
    }
    return pugi::xml_node();
}

int read_named(const xml_file& f, pugi::xml_node n, const char* section, const char* name, int64_t items,
               model_array<int64_t>& out) {
    pugi::xml_node e = named_array(n, name);
    if (!e) {
        log_message(LOG_ERROR, "%s: no %s DataArray in %s.\n", f.path.c_str(), name, section);
        return 255;
    }
    data_array a;
    return describe_array(f, e, a) != 0 ? 255 : read_values(f, a, items, out);
}

// Connectivity and end offsets of `count` cells (a Cells, Verts, ... element):
// offsets become count + 1 start offsets, every point number is checked.
int read_topology(const xml_file& f, pugi::xml_node n, const char* section, int64_t count, int64_t npoints,
                  model_array<int64_t>& offsets, model_array<int64_t>& connectivity) {
    if (count == 0)
        return allocate(offsets, 1, "offsets");
    model_array<int64_t> ends;
    if (read_named(f, n, section, "offsets", count, ends) != 0)
        return 255;
    if (allocate_untouched(offsets, count + 1, "offsets") != 0)
        return 255;
    // Checked and copied on every thread; the first offset out of order is
    // the one reported.
    const int64_t* e = ends.data();
    int64_t* o = offsets.data();
    o[0] = 0;
    std::atomic<int64_t> unordered{count};
    for_chunks(count, [&](int64_t, int64_t begin, int64_t end) {
        for (int64_t c = begin; c < end; ++c) {
            if (e[c] < (c == 0 ? 0 : e[c - 1])) {
                lower_to(unordered, c);
                return;
            }
            o[c + 1] = e[c];
        }
    });
    if (unordered.load() < count) {
        const int64_t c = unordered.load();
        log_message(LOG_ERROR, "%s: %s offset %lld of cell %lld is below the one before.\n", f.path.c_str(), section,
                    static_cast<long long>(e[c]), static_cast<long long>(c + 1));
        return 255;
    }
    release(ends);
    const int64_t size = offsets[count];
    // The offsets bound what the connectivity may announce; its own read
    // checks it against the file.
    if (read_named(f, n, section, "connectivity", size, connectivity) != 0)
        return 255;
    std::atomic<int64_t> bad{size};
    for_chunks(size, [&](int64_t, int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            if (connectivity[i] < 0 || connectivity[i] >= npoints) {
                lower_to(bad, i);
                break;
            }
        }
    });
    if (bad.load() < size) {
        const int64_t i = bad.load();
        log_message(LOG_ERROR, "%s: %s connectivity entry %lld is point %lld, not one of the %lld points.\n",
                    f.path.c_str(), section, static_cast<long long>(i + 1), static_cast<long long>(connectivity[i]),
                    static_cast<long long>(npoints));
        return 255;
    }
    return 0;
}

// The types of an unstructured grid's cells, each checked against its
// point count. Types stored as bytes (as VTK writes them) land in the
// dataset's own array, with no wider copy beside the connectivity.
int read_cell_types(const xml_file& f, pugi::xml_node cells, piece& p) {
    if (p.ds.ncells == 0)
        return 0;
    pugi::xml_node e = named_array(cells, "types");
    if (!e) {
        log_message(LOG_ERROR, "%s: no %s DataArray in %s.\n", f.path.c_str(), "types", "Cells");
        return 255;
    }
    data_array a;
    if (describe_array(f, e, a) != 0)
        return 255;
    const int64_t ncells = p.ds.ncells;
    model_array<int64_t> wide;
    if (a.numeric && a.type == vtk_type::uint8 && a.format != array_format::ascii) {
        if (read_bytes(f, a, ncells, p.ds.cell_types) != 0)
            return 255;
    } else if (read_values(f, a, ncells, wide) != 0 || allocate(p.ds.cell_types, ncells, "cell types") != 0) {
        return 255;
    }
    // On every thread; the first bad cell is the one reported.
    const int64_t* offsets = p.ds.offsets.data();
    uint8_t* to = p.ds.cell_types.data();
    const int64_t* from = wide.empty() ? nullptr : wide.data();
    auto type_of = [&](int64_t c) { return from ? from[c] : static_cast<int64_t>(to[c]); };
    std::atomic<int64_t> bad{ncells};
    for_chunks(ncells, [&](int64_t, int64_t begin, int64_t end) {
        for (int64_t c = begin; c < end; ++c) {
            const int64_t type = type_of(c);
            const int want = cell_points(type);
            if (want == 0 || (want > 0 && offsets[c + 1] - offsets[c] != want)) {
                lower_to(bad, c);
                return;
            }
            to[c] = static_cast<uint8_t>(type);
        }
    });
    if (bad.load() == ncells)
        return 0;
    const int64_t c = bad.load();
    const int64_t type = type_of(c);
    const int want = cell_points(type);
    if (want == 0)
        log_message(LOG_ERROR, "%s: unknown cell type %lld (cell %lld).\n", p.where.c_str(),
                    static_cast<long long>(type), static_cast<long long>(c + 1));
    else
        log_message(LOG_ERROR, "%s: cell %lld of type %lld has %lld points, not %d.\n", p.where.c_str(),
                    static_cast<long long>(c + 1), static_cast<long long>(type),
                    static_cast<long long>(offsets[c + 1] - offsets[c]), want);
    return 255;
}

// Keeps the cells whose entry in keep is nonzero, with their cell data.
void keep_cells(piece& p, const model_array<uint8_t>& keep) {
    vtk_dataset& d = p.ds;
    int64_t kept = 0;
    for (int64_t c = 0; c < d.ncells; ++c)
        kept += keep[c] != 0;
    if (kept == d.ncells)
        return;
    if (!d.cell_types.empty()) {
        int64_t k = 0, at = 0;
        for (int64_t c = 0; c < d.ncells; ++c) {
            if (!keep[c])
                continue;
            const int64_t b = d.offsets[c], e = d.offsets[c + 1];
            d.cell_types[k] = d.cell_types[c];
            d.offsets[k] = at;
            for (int64_t i = b; i < e; ++i)
                d.connectivity[at++] = d.connectivity[i];
            ++k;
        }
        d.offsets[k] = at;
        d.cell_types.resize(static_cast<size_t>(kept));
        d.offsets.resize(static_cast<size_t>(kept + 1));
        d.connectivity.resize(static_cast<size_t>(at));
    }
    for (vtk_array& a : d.cell_data) {
        const int64_t nc = a.ncomponents;
        int64_t k = 0;
        for (int64_t c = 0; c < d.ncells; ++c) {
            if (!keep[c])
                continue;
            std::copy(a.values.begin() + c * nc, a.values.begin() + (c + 1) * nc, a.values.begin() + k * nc);
            ++k;
        }
        a.values.resize(static_cast<size_t>(kept * nc));
    }
    d.ncells = kept;
}

// Drops the cells the ghost array flags as duplicates.
int drop_ghosts(piece& p, const model_array<int64_t>& ghost) {
    if (ghost.empty())
        return 0;
    model_array<uint8_t> keep;
    if (allocate(keep, p.ds.ncells, "ghost cells") != 0)
        return 255;
    for (int64_t c = 0; c < p.ds.ncells; ++c)
        keep[c] = (ghost[c] & 1) == 0;
    keep_cells(p, keep);
    return 0;
}

int read_unstructured(const xml_file& f, pugi::xml_node n, bool geometry, piece& p, vtk_array_sink* sink) {
    if (attr_int64(f, n, "NumberOfPoints", 0, p.ds.npoints) != 0 ||
        attr_int64(f, n, "NumberOfCells", 0, p.ds.ncells) != 0)
        return 255;
    if (p.ds.npoints < 0 || p.ds.ncells < 0) {
        log_message(LOG_ERROR, "%s: negative point or cell count.\n", p.where.c_str());
        return 255;
    }
    model_array<int64_t> ghost;
    if (read_data(f, n.child("PointData"), p.ds.npoints, p.ds.point_data, nullptr, sink, true) != 0 ||
        read_data(f, n.child("CellData"), p.ds.ncells, p.ds.cell_data, &ghost, sink, false) != 0)
        return 255;
    if (geometry) {
        pugi::xml_node cells = n.child("Cells");
        if (p.ds.ncells > 0 && !cells) {
            log_message(LOG_ERROR, "%s: %lld cells but no Cells element.\n", p.where.c_str(),
                        static_cast<long long>(p.ds.ncells));
            return 255;
        }
        if (read_points(f, n, p.ds.npoints, p.ds.points) != 0 ||
            read_topology(f, cells, "Cells", p.ds.ncells, p.ds.npoints, p.ds.offsets, p.ds.connectivity) != 0 ||
            read_cell_types(f, cells, p) != 0)
            return 255;
    }
    return drop_ghosts(p, ghost);
}

// PolyData cells as cells of one type each: poly-vertices as vertices,
// poly-lines as line segments, strips as triangles (every other one turned
// to keep the strip's orientation), polygons of 3 and 4 points as triangles
// and quads. source[k] is the cell that output cell k comes from.
struct poly_cells {
    model_array<uint8_t> types;
    model_array<int64_t> offsets{0};
    model_array<int64_t> connectivity;
    model_array<int64_t> source;
};

int add_section(const piece& p, const char* section, int64_t first, const model_array<int64_t>& offsets,
                const model_array<int64_t>& conn, int64_t count, poly_cells& out) {
    for (int64_t c = 0; c < count; ++c) {
        const int64_t b = offsets[c], n = offsets[c + 1] - b;
        const int64_t* q = conn.data() + b;
        auto emit = [&](uint8_t type, std::initializer_list<int64_t> corners) {
            out.types.push_back(type);
            out.connectivity.insert(out.connectivity.end(), corners);
            out.offsets.push_back(static_cast<int64_t>(out.connectivity.size()));
            out.source.push_back(first + c);
        };
        const bool no_memory = !try_alloc([&] {
            if (std::strcmp(section, "Verts") == 0) {
                for (int64_t i = 0; i < n; ++i)
                    emit(k_vertex, {q[i]});
            } else if (std::strcmp(section, "Lines") == 0) {
                for (int64_t i = 0; i + 1 < n; ++i)
                    emit(k_line, {q[i], q[i + 1]});
            } else if (std::strcmp(section, "Strips") == 0) {
                for (int64_t i = 0; i + 2 < n; ++i) {
                    if (i % 2 == 0)
                        emit(k_triangle, {q[i], q[i + 1], q[i + 2]});
                    else
                        emit(k_triangle, {q[i + 1], q[i], q[i + 2]});
                }
            } else if (n == 3) {
                emit(k_triangle, {q[0], q[1], q[2]});
            } else if (n == 4) {
                emit(k_quad, {q[0], q[1], q[2], q[3]});
            }
        });
        if (no_memory) {
            log_message(LOG_ERROR, "can not allocate memory(%s).\n", "polydata cells");
            return 255;
        }
        const int64_t least = std::strcmp(section, "Verts") == 0 ? 1 : std::strcmp(section, "Lines") == 0 ? 2 : 3;
        if (n < least || (std::strcmp(section, "Polys") == 0 && n > 4)) {
            log_message(LOG_ERROR, "%s: %s cell %lld has %lld points%s.\n", p.where.c_str(), section,
                        static_cast<long long>(c + 1), static_cast<long long>(n),
                        std::strcmp(section, "Polys") == 0 && n > 4
                            ? " (only polygons of 3 and 4 points, triangles and quads, are read)"
                            : ", too few for its kind");
            return 255;
        }
    }
    return 0;
}

int read_polydata(const xml_file& f, pugi::xml_node n, bool geometry, piece& p) {
    // VTK's own cell order, which the cell data follow.
    static const char* const k_sections[] = {"Verts", "Lines", "Polys", "Strips"};
    int64_t counts[4] = {0, 0, 0, 0};
    if (attr_int64(f, n, "NumberOfPoints", 0, p.ds.npoints) != 0 ||
        attr_int64(f, n, "NumberOfVerts", 0, counts[0]) != 0 || attr_int64(f, n, "NumberOfLines", 0, counts[1]) != 0 ||
        attr_int64(f, n, "NumberOfPolys", 0, counts[2]) != 0 || attr_int64(f, n, "NumberOfStrips", 0, counts[3]) != 0)
        return 255;
    int64_t ncells = 0;
    for (int64_t c : counts) {
        if (c < 0 || c > (int64_t{1} << 50)) {
            log_message(LOG_ERROR, "%s: bad cell count %lld.\n", p.where.c_str(), static_cast<long long>(c));
            return 255;
        }
        ncells += c;
    }
    if (p.ds.npoints < 0) {
        log_message(LOG_ERROR, "%s: negative point count.\n", p.where.c_str());
        return 255;
    }
    p.ds.ncells = ncells;
    model_array<int64_t> ghost;
    if (read_data(f, n.child("PointData"), p.ds.npoints, p.ds.point_data, nullptr) != 0 ||
        read_data(f, n.child("CellData"), ncells, p.ds.cell_data, &ghost) != 0)
        return 255;
    if (geometry && read_points(f, n, p.ds.npoints, p.ds.points) != 0)
        return 255;
    // The cells are read for the cell data too: a strip's data go to each
    // of its triangles.
    poly_cells out;
    int64_t first = 0;
    for (int s = 0; s < 4; ++s) {
        if (counts[s] == 0)
            continue;
        model_array<int64_t> offsets, conn;
        pugi::xml_node e = n.child(k_sections[s]);
        if (read_topology(f, e, k_sections[s], counts[s], p.ds.npoints, offsets, conn) != 0 ||
            add_section(p, k_sections[s], first, offsets, conn, counts[s], out) != 0)
            return 255;
        first += counts[s];
    }
    // Ghosts go by the cells of the file; then every cell's data go to the
    // cells made of it.
    if (!ghost.empty()) {
        int64_t k = 0, at = 0;
        for (size_t c = 0; c < out.types.size(); ++c) {
            if (ghost[out.source[c]] & 1)
                continue;
            const int64_t b = out.offsets[c], e = out.offsets[c + 1];
            out.types[k] = out.types[c];
            out.source[k] = out.source[c];
            out.offsets[k] = at;
            for (int64_t i = b; i < e; ++i)
                out.connectivity[at++] = out.connectivity[i];
            ++k;
        }
        out.offsets[k] = at;
        out.types.resize(static_cast<size_t>(k));
        out.source.resize(static_cast<size_t>(k));
        out.offsets.resize(static_cast<size_t>(k + 1));
        out.connectivity.resize(static_cast<size_t>(at));
    }
    const int64_t made = static_cast<int64_t>(out.types.size());
    for (vtk_array& a : p.ds.cell_data) {
        model_array<float> v;
        const int64_t nc = a.ncomponents;
        if (allocate(v, made * nc, "cell data") != 0)
            return 255;
        for (int64_t k = 0; k < made; ++k)
            std::copy(a.values.begin() + out.source[k] * nc, a.values.begin() + (out.source[k] + 1) * nc,
                      v.begin() + k * nc);
        a.values = std::move(v);
    }
    p.ds.ncells = made;
    if (geometry) {
        p.ds.cell_types = std::move(out.types);
        p.ds.offsets = std::move(out.offsets);
        p.ds.connectivity = std::move(out.connectivity);
    }
    return 0;
}

int read_structured_piece(const xml_file& f, const grid& g, pugi::xml_node n, bool geometry, piece& p) {
    if (attr_int64s(f, n, "Extent", 6, p.extent) != 0 || check_extent(f.path, "Extent", p.extent) != 0)
        return 255;
    for (int a = 0; a < 3; ++a) {
        if (p.extent[2 * a] < g.whole[2 * a] || p.extent[2 * a + 1] > g.whole[2 * a + 1]) {
            log_message(LOG_ERROR, "%s: piece Extent beyond the WholeExtent.\n", p.where.c_str());
            return 255;
        }
    }
    int64_t dims[3];
    p.ds.npoints = extent_points(p.extent, dims);
    p.ds.ncells = grid_cells(dims);
    model_array<int64_t> ghost;  // pieces meet at their places: nothing to drop
    if (read_data(f, n.child("PointData"), p.ds.npoints, p.ds.point_data, nullptr) != 0 ||
        read_data(f, n.child("CellData"), p.ds.ncells, p.ds.cell_data, &ghost) != 0)
        return 255;
    if (!geometry)
        return 0;
    if (g.kind == vtk_kind::structured_grid)
        return read_points(f, n, p.ds.npoints, p.ds.points);
    if (g.kind == vtk_kind::rectilinear_grid) {
        pugi::xml_node c = n.child("Coordinates").child("DataArray");
        static const char* const k_axes[] = {"x", "y", "z"};
        for (int a = 0; a < 3; ++a, c = c.next_sibling("DataArray")) {
            if (!c) {
                log_message(LOG_ERROR, "%s: no %s Coordinates DataArray.\n", p.where.c_str(), k_axes[a]);
                return 255;
            }
            data_array d;
            if (describe_array(f, c, d) != 0 || read_values(f, d, dims[a], p.ds.axis[a]) != 0)
                return 255;
        }
    }
    return 0;
}

int read_pieces(xml_file& f, const grid& g, pugi::xml_node ds, bool geometry, std::vector<piece>& pieces,
                vtk_array_sink* sink = nullptr) {
    int index = 0;
    for (pugi::xml_node n = ds.child("Piece"); n; n = n.next_sibling("Piece"), ++index) {
        piece p;
        p.where = f.path + ": Piece " + std::to_string(index + 1);
        int rc = 0;
        if (g.kind == vtk_kind::unstructured_grid)
            rc = read_unstructured(f, n, geometry, p, sink);
        else if (g.kind == vtk_kind::polydata)
            rc = read_polydata(f, n, geometry, p);
        else
            rc = read_structured_piece(f, g, n, geometry, p);
        if (rc != 0)
            return 255;
        if (!try_alloc([&] { pieces.push_back(std::move(p)); })) {
            log_message(LOG_ERROR, "can not allocate memory(%s).\n", "pieces");
            return 255;
        }
    }
    return 0;
}

// The parent folder of path with its '/', or "" for a bare name.
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string resolve(const std::string& base, const std::string& name) {
    return !name.empty() && name[0] == '/' ? name : folder_of(base) + name;
}

// One serial file of the kind g into pieces (from any thread).
int read_serial(xml_file& f, const grid& want, bool geometry, std::vector<piece>& pieces) {
    if (load_xml_file(f) != 0)
        return 255;
    grid g;
    pugi::xml_node ds;
    if (read_grid(f, g, ds) != 0)
        return 255;
    if (g.parallel || g.kind != want.kind) {
        log_message(LOG_ERROR, "%s: a piece of a %s file is of VTKFile type %s.\n", f.path.c_str(), want.type_name,
                    g.type_name);
        return 255;
    }
    // The whole grid is the parallel file's.
    return read_pieces(f, want, ds, geometry, pieces);
}

// The pieces of a parallel file: opened here in order, read in parallel
// when there are at least as many as threads (each piece then runs alone),
// else one after another with every thread on each.
int read_parallel(xml_file& f, const grid& g, pugi::xml_node ds, bool geometry, std::vector<piece>& pieces) {
    std::vector<pugi::xml_node> nodes;
    for (pugi::xml_node n = ds.child("Piece"); n; n = n.next_sibling("Piece"))
        nodes.push_back(n);
    const int64_t count = static_cast<int64_t>(nodes.size());
    // A batch of files is open at a time: a file per process of a large run
    // would pass the limit of open files.
    const int64_t batch = std::max<int64_t>(k_open_pieces, omp_get_max_threads());
    for (int64_t b = 0; b < count; b += batch) {
        const int64_t n = std::min(batch, count - b);
        std::vector<std::unique_ptr<xml_file>> files;
        for (int64_t i = b; i < b + n; ++i) {
            const std::string source = nodes[i].attribute("Source").as_string();
            if (source.empty()) {
                log_message(LOG_ERROR, "%s: Piece %lld has no Source.\n", f.path.c_str(),
                            static_cast<long long>(i + 1));
                return 255;
            }
            files.push_back(std::make_unique<xml_file>());
            if (open_xml_file(resolve(f.path, source), *files.back()) != 0)
                return 255;
        }
        std::vector<std::vector<piece>> read(static_cast<size_t>(n));
        std::vector<int> rc(static_cast<size_t>(n), 0);
#pragma omp parallel for schedule(static) if (n >= omp_get_max_threads() && n > 1)
        for (int64_t i = 0; i < n; ++i) {
            rc[i] = read_serial(*files[i], g, geometry, read[i]);
            // The pieces hold their arrays; the file's text and XML go.
            const std::string path = files[i]->path;
            files[i] = std::make_unique<xml_file>();
            files[i]->path = path;
        }
        if (first_failure(rc) < n)
            return 255;
        for (int64_t i = 0; i < n; ++i) {
            for (piece& p : read[i]) {
                if (structured(g.kind) && read[i].size() == 1) {
                    // The parallel file says where a piece goes; the piece's
                    // own file must agree.
                    int64_t e[6];
                    if (attr_int64s(f, nodes[b + i], "Extent", 6, e) != 0)
                        return 255;
                    if (!std::equal(e, e + 6, p.extent)) {
                        log_message(LOG_ERROR, "%s: the Extent of Piece %lld is not that of its file %s.\n",
                                    f.path.c_str(), static_cast<long long>(b + i + 1), files[i]->path.c_str());
                        return 255;
                    }
                }
                if (!try_alloc([&] { pieces.push_back(std::move(p)); })) {
                    log_message(LOG_ERROR, "can not allocate memory(%s).\n", "pieces");
                    return 255;
                }
            }
        }
    }
    return 0;
}

}  // namespace

int read_vtk_xml(const std::string& path, vtk_dataset& out, bool geometry, vtk_array_sink* sink) {
    out = vtk_dataset();
    xml_file f;
    if (open_xml_file(path, f) != 0 || load_xml_file(f) != 0)
        return 1;
    grid g;
    pugi::xml_node ds;
    if (read_grid(f, g, ds) != 0)
        return 1;
    // A step's arrays go to the sink only where they are the dataset's as
    // read: one unstructured piece, no ghost cells to drop after.
    pugi::xml_node only = ds.child("Piece");
    const bool to_sink = sink != nullptr && !geometry && !g.parallel && g.kind == vtk_kind::unstructured_grid && only &&
                         !only.next_sibling("Piece") && !named_array(only.child("CellData"), "vtkGhostType");
    std::vector<piece> pieces;
    const int rc = g.parallel ? read_parallel(f, g, ds, geometry, pieces)
                              : read_pieces(f, g, ds, geometry, pieces, to_sink ? sink : nullptr);
    if (rc != 0)
        return 1;
    if (pieces.empty()) {
        log_message(LOG_ERROR, "%s: no Piece in the %s.\n", path.c_str(), g.type_name);
        return 1;
    }
    out.kind = g.kind;
    const int joined =
        structured(g.kind) ? join_structured(pieces, g, path, geometry, out) : join_unstructured(pieces, geometry, out);
    if (joined != 0) {
        out = vtk_dataset();
        return 1;
    }
    log_message(LOG_INFO, "%s: VTK %s of %lld points, %lld cells, %d point and %d cell arrays.\n", path.c_str(),
                g.type_name, static_cast<long long>(out.npoints), static_cast<long long>(out.ncells),
                static_cast<int>(out.point_data.size()), static_cast<int>(out.cell_data.size()));
    return 0;
}

int read_pvd(const std::string& path, std::vector<pvd_entry>& steps) {
    steps.clear();
    xml_file f;
    if (open_xml_file(path, f) != 0 || load_xml_file(f) != 0)
        return 1;
    const std::string type = f.root.attribute("type").as_string();
    pugi::xml_node collection = f.root.child("Collection");
    if (type != "Collection" || !collection) {
        log_message(LOG_ERROR, "%s: not a .pvd collection (VTKFile type \"%s\").\n", path.c_str(), type.c_str());
        return 1;
    }
    int index = 0;
    for (pugi::xml_node n = collection.child("DataSet"); n; n = n.next_sibling("DataSet"), ++index) {
        pvd_entry e;
        int64_t part = 0;
        const double zero = 0;
        if (attr_doubles(f, n, "timestep", 1, &zero, &e.timestep) != 0 || attr_int64(f, n, "part", 0, part) != 0)
            return 1;
        if (part < 0 || part > std::numeric_limits<int>::max()) {
            log_message(LOG_ERROR, "%s: DataSet %d has part %lld.\n", path.c_str(), index + 1,
                        static_cast<long long>(part));
            return 1;
        }
        e.part = static_cast<int>(part);
        const std::string file = n.attribute("file").as_string();
        if (file.empty()) {
            log_message(LOG_ERROR, "%s: DataSet %d names no file.\n", path.c_str(), index + 1);
            return 1;
        }
        e.file = resolve(path, file);
        if (!try_alloc([&] { steps.push_back(e); })) {
            log_message(LOG_ERROR, "can not allocate memory(%s).\n", "pvd entries");
            return 1;
        }
    }
    if (steps.empty()) {
        log_message(LOG_ERROR, "%s: the collection names no DataSet.\n", path.c_str());
        return 1;
    }
    std::stable_sort(steps.begin(), steps.end(), [](const pvd_entry& a, const pvd_entry& b) {
        return a.timestep < b.timestep || (a.timestep == b.timestep && a.part < b.part);
    });
    return 0;
}
