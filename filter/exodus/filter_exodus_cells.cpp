// Exodus topologies as VTK cells. Exodus orders the nodes of its elements
// as PATRAN does: corners first, then mid-edge nodes. VTK orders them the
// same way for every linear cell and for the quadratic line, triangle,
// quadrilateral, tetrahedron and pyramid. They differ in two cells, whose
// mid-edge nodes come in another order:
//   HEX20   Exodus: bottom edges 9-12, vertical edges 13-16, top edges 17-20
//           VTK:    bottom edges 8-11, top edges 12-15, vertical edges 16-19
//   WEDGE15 Exodus: bottom edges 7-9, vertical edges 10-12, top edges 13-15
//           VTK:    bottom edges 6-8, top edges 9-11, vertical edges 12-14
// (Exodus numbers from 1, VTK from 0.)
#include "filter/exodus/filter_exodus_cells.h"

#include "filter/core/filter_log.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// VTK cell type codes.
constexpr uint8_t k_vtk_vertex = 1, k_vtk_line = 3, k_vtk_triangle = 5, k_vtk_quad = 9, k_vtk_tetra = 10,
                  k_vtk_hexahedron = 12, k_vtk_wedge = 13, k_vtk_pyramid = 14, k_vtk_quadratic_edge = 21,
                  k_vtk_quadratic_triangle = 22, k_vtk_quadratic_quad = 23, k_vtk_quadratic_tetra = 24,
                  k_vtk_quadratic_hexahedron = 25, k_vtk_quadratic_wedge = 26, k_vtk_quadratic_pyramid = 27;

const int32_t k_hex20_order[20] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 12, 13, 14, 15};
const int32_t k_wedge15_order[15] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 9, 10, 11};

enum class family { point, line, triangle, quad, shell, tetra, pyramid, wedge, hex };

// Topology names without their trailing digits, as Exodus writers spell
// them (upper case).
struct family_name {
    const char* name;
    family kind;
};
const family_name k_names[] = {
    {"SPHERE", family::point},       {"CIRCLE", family::point},
    {"POINT", family::point},        {"BAR", family::line},
    {"BEAM", family::line},          {"TRUSS", family::line},
    {"EDGE", family::line},          {"ROD", family::line},
    {"TRI", family::triangle},       {"TRIANGLE", family::triangle},
    {"TRISHELL", family::triangle},  {"QUAD", family::quad},
    {"QUADRILATERAL", family::quad}, {"SHELL", family::shell},
    {"TETRA", family::tetra},        {"TET", family::tetra},
    {"TETRAHEDRON", family::tetra},  {"PYRAMID", family::pyramid},
    {"PYRA", family::pyramid},       {"WEDGE", family::wedge},
    {"PRISM", family::wedge},        {"HEX", family::hex},
    {"HEXAHEDRON", family::hex},
};

// The cells of each family by node count.
struct family_cell {
    family kind;
    int32_t nnodes;
    uint8_t vtk_type;
    const int32_t* order;
};
const family_cell k_cells[] = {
    {family::point, 1, k_vtk_vertex, nullptr},
    {family::line, 2, k_vtk_line, nullptr},
    {family::line, 3, k_vtk_quadratic_edge, nullptr},
    {family::triangle, 3, k_vtk_triangle, nullptr},
    {family::triangle, 6, k_vtk_quadratic_triangle, nullptr},
    {family::quad, 4, k_vtk_quad, nullptr},
    {family::quad, 8, k_vtk_quadratic_quad, nullptr},
    // A shell is a surface (a line in 2-D): its node count says which.
    {family::shell, 2, k_vtk_line, nullptr},
    {family::shell, 3, k_vtk_triangle, nullptr},
    {family::shell, 4, k_vtk_quad, nullptr},
    {family::shell, 6, k_vtk_quadratic_triangle, nullptr},
    {family::shell, 8, k_vtk_quadratic_quad, nullptr},
    {family::tetra, 4, k_vtk_tetra, nullptr},
    {family::tetra, 10, k_vtk_quadratic_tetra, nullptr},
    {family::pyramid, 5, k_vtk_pyramid, nullptr},
    {family::pyramid, 13, k_vtk_quadratic_pyramid, nullptr},
    {family::wedge, 6, k_vtk_wedge, nullptr},
    {family::wedge, 15, k_vtk_quadratic_wedge, k_wedge15_order},
    {family::hex, 8, k_vtk_hexahedron, nullptr},
    {family::hex, 20, k_vtk_quadratic_hexahedron, k_hex20_order},
};

}  // namespace

int find_exodus_cell(const std::string& topology, int64_t nodes_per_element, exodus_cell& cell, std::string& why) {
    std::string name;
    for (char c : topology)
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1])))
        --digits;
    const std::string base = name.substr(0, digits);
    const family_name* known = nullptr;
    for (const family_name& f : k_names) {
        if (base == f.name)
            known = &f;
    }
    if (!known) {
        why = "the topology \"" + topology + "\" is not one this converter takes";
        return 255;
    }
    if (digits < name.size()) {
        const std::string count = name.substr(digits);
        if (count.size() > 4 || std::atoi(count.c_str()) != nodes_per_element) {
            why = "the topology \"" + topology + "\" does not fit its " + std::to_string(nodes_per_element) +
                  " nodes per element";
            return 255;
        }
    }
    for (const family_cell& c : k_cells) {
        if (c.kind == known->kind && c.nnodes == nodes_per_element) {
            cell.vtk_type = c.vtk_type;
            cell.nnodes = c.nnodes;
            cell.order = c.order;
            return 0;
        }
    }
    why = "\"" + topology + "\" elements of " + std::to_string(nodes_per_element) +
          " nodes have no cell type in this converter";
    return 255;
}

int exodus_to_dataset(exodus_mesh& mesh, vtk_dataset& out) {
    out = vtk_dataset();
    const char* path = mesh.pieces.empty() ? "(no file)" : mesh.pieces.front().path.c_str();
    std::vector<exodus_cell> cells(mesh.blocks.size());
    int64_t nconnect = 0;
    for (size_t b = 0; b < mesh.blocks.size(); ++b) {
        const exodus_block& block = mesh.blocks[b];
        if (block.nelements == 0)
            continue;
        std::string why;
        if (find_exodus_cell(block.topology, block.nodes_per_element, cells[b], why) != 0) {
            log_message(LOG_ERROR, "%s: block %lld: %s.\n", mesh.pieces[block.piece].path.c_str(),
                        static_cast<long long>(block.id), why.c_str());
            return 255;
        }
        nconnect += block.nelements * block.nodes_per_element;
    }
    out.kind = vtk_kind::unstructured_grid;
    out.npoints = mesh.nnodes;
    out.ncells = mesh.nelements;
    // The cells' connectivity is not touched before each block fills its
    // part, and each block's own goes once it is copied: the two whole
    // arrays are not resident at once.
    const bool allocated = try_alloc([&] {
        out.cell_types.resize(static_cast<size_t>(mesh.nelements));
        out.offsets.resize(static_cast<size_t>(mesh.nelements + 1));
        assign_populated(out.connectivity, static_cast<size_t>(nconnect), false);
    });
    if (!allocated) {
        log_message(LOG_ERROR, "can not allocate memory(%s cells).\n", path);
        return 255;
    }
    int64_t first_cell = 0, first_entry = 0;
    out.offsets[0] = 0;
    for (size_t b = 0; b < mesh.blocks.size(); ++b) {
        const exodus_block& block = mesh.blocks[b];
        const int64_t n = block.nelements;
        if (n == 0)
            continue;
        const exodus_cell cell = cells[b];
        const int64_t npe = block.nodes_per_element;
        const int64_t* from = block.connectivity.data();
        int64_t* to = out.connectivity.data() + first_entry;
        uint8_t* types = out.cell_types.data() + first_cell;
        int64_t* offsets = out.offsets.data() + first_cell + 1;
#pragma omp parallel for schedule(static)
        for (int64_t e = 0; e < n; ++e) {
            types[e] = cell.vtk_type;
            offsets[e] = first_entry + (e + 1) * npe;
            for (int64_t k = 0; k < npe; ++k)
                to[e * npe + k] = from[e * npe + (cell.order ? cell.order[k] : k)] - 1;
        }
        first_cell += n;
        first_entry += n * npe;
        release(mesh.blocks[b].connectivity);
    }
    out.points.swap(mesh.coords);
    release(mesh.coords);
    return 0;
}

int exodus_step_to_dataset(const exodus_mesh& mesh, exodus_step& step, vtk_dataset& out, exodus_presence& presence) {
    const size_t nelem = mesh.element_names.size();
    if (step.nodal.size() != mesh.nodal_names.size() || step.element.size() != nelem || out.ncells != mesh.nelements ||
        out.npoints != mesh.nnodes) {
        log_message(LOG_ERROR, "%s: the step's values do not belong to this mesh.\n",
                    mesh.pieces.empty() ? "(no file)" : mesh.pieces.front().path.c_str());
        return 255;
    }
    out.point_data.clear();
    out.cell_data.clear();
    presence.present.clear();
    // Where every block stores every variable no cell lacks a value: the
    // presence stays empty, and no table of it is made for the averaging.
    bool every = true;
    for (size_t v = 0; v < nelem; ++v)
        for (size_t b = 0; b < mesh.blocks.size(); ++b) {
            const int64_t n = mesh.blocks[b].nelements;
            every = every && (n == 0 || (mesh.truth[b * nelem + v] &&
                                         static_cast<int64_t>(step.element[v][b].size()) == n));
        }
    const bool allocated = try_alloc([&] {
        for (size_t v = 0; v < step.nodal.size(); ++v) {
            vtk_array a;
            a.name = mesh.nodal_names[v];
            a.values = std::move(step.nodal[v]);
            out.point_data.push_back(std::move(a));
        }
        out.cell_data.resize(nelem);
        presence.present.resize(every ? 0 : nelem);
    });
    if (!allocated) {
        log_message(LOG_ERROR, "can not allocate memory(element values).\n");
        return 255;
    }
    // Variable after variable, each joined as its blocks' arrays go: one
    // joined copy beside the step's own at a time.
    for (size_t v = 0; v < nelem; ++v) {
        out.cell_data[v].name = mesh.element_names[v];
        if (!try_alloc([&] {
                out.cell_data[v].values.assign(static_cast<size_t>(mesh.nelements), 0.0f);
                if (!every)
                    presence.present[v].assign(static_cast<size_t>(mesh.nelements), 0);
            })) {
            log_message(LOG_ERROR, "can not allocate memory(element values).\n");
            return 255;
        }
        int64_t first = 0;
        for (size_t b = 0; b < mesh.blocks.size(); ++b) {
            const int64_t n = mesh.blocks[b].nelements;
            const model_array<float>& values = step.element[v][b];
            if (mesh.truth[b * nelem + v] && static_cast<int64_t>(values.size()) == n) {
                float* to = out.cell_data[v].values.data() + first;
                uint8_t* mark = every ? nullptr : presence.present[v].data() + first;
                const float* from = values.data();
#pragma omp parallel for schedule(static)
                for (int64_t e = 0; e < n; ++e) {
                    to[e] = from[e];
                    if (mark)
                        mark[e] = 1;
                }
            }
            first += n;
        }
        step.element[v].clear();
    }
    return 0;
}
