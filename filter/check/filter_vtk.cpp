// VTK XML files, so that a user can look at the output in ParaView: a .vtm
// multiblock file that lists one .vtu file per sub-volume. Each .vtu holds
// its arrays raw in one appended block (each array a 32-bit byte count and
// its bytes), little-endian as the output itself.
#include "filter/check/filter_vtk.h"

#include "filter/core/filter_file.h"
#include "filter/core/filter_xml.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// VTK cell types by element type code; AVS UCD pyramids list the apex
// first, VTK last.
const uint8_t k_vtk_types[] = {1, 3, 5, 9, 10, 14, 13, 12, 21, 22, 23, 24, 27, 26, 25};
constexpr int32_t k_pyramid = 5;

// Builds the XML and the raw block side by side: an array's offset is the length of bytes before
// it is added, so both must grow only through add, in the same order.
struct appended {
    std::string xml;    // the DataArray elements
    std::string bytes;  // the appended block
    template <typename T>
    void add(const char* type, const std::string& name, int components, const std::vector<T>& data) {
        xml += std::string("        <DataArray type=\"") + type + "\"";
        if (!name.empty())
            xml += " Name=\"" + xml_escaped(name) + "\"";
        xml += " NumberOfComponents=\"" + std::to_string(components) + "\" format=\"appended\" offset=\"" +
               std::to_string(bytes.size()) + "\"/>\n";
        // The count is in bytes, not entries, and excludes its own 4 bytes, matching the UInt32
        // header_type declared in the .vtu header.
        const uint32_t n = static_cast<uint32_t>(data.size() * sizeof(T));
        bytes.append(reinterpret_cast<const char*>(&n), 4);
        bytes.append(reinterpret_cast<const char*>(data.data()), n);
    }
};

int write_file(const std::string& path, const std::string& text, std::string& error) {
    std::FILE* fp = open_output(path.c_str(), "wb");
    if (!fp) {
        error = "can not open " + path + ": " + std::strerror(errno);
        return 1;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
    // fclose comes first in the test so that the file is closed even after a short write; buffered
    // data may also fail only at that point.
    if (std::fclose(fp) != 0 || !ok) {
        error = "can not write " + path;
        return 1;
    }
    return 0;
}

// One sub-volume's grid: points, cells and the step's value columns.
int write_piece(const output_set& set, int64_t m, int step, const std::string& path, std::string& error) {
    std::vector<float> coords, values;
    std::vector<int32_t> connect;
    if (read_geometry(set, m, coords, connect, error) != 0 || read_values(set, m, step, values, error) != 0)
        return 1;
    const int64_t nodes = set.index.nodes[static_cast<size_t>(m)];
    const int64_t cells = set.index.elems[static_cast<size_t>(m)];
    const int32_t corners = set.corners;
    if (set.index.element_type == k_pyramid) {
        for (int64_t c = 0; c < cells; ++c) {
            int32_t* e = connect.data() + c * corners;
            // The apex moves from front to back, as 9 0 1 2 3 becomes 0 1 2 3 9. The ranges
            // overlap by three entries, hence memmove.
            const int32_t apex = e[0];
            std::memmove(e, e + 1, 4 * sizeof(int32_t));
            e[4] = apex;
        }
    }
    std::vector<int32_t> offsets(static_cast<size_t>(cells));
    // VTK wants the end of each cell in the connectivity array, not its start: with 8 corners the
    // entries are 8, 16, 24.
    for (int64_t c = 0; c < cells; ++c)
        offsets[static_cast<size_t>(c)] = static_cast<int32_t>((c + 1) * corners);
    std::vector<uint8_t> types(static_cast<size_t>(cells), k_vtk_types[set.index.element_type]);

    appended points, cell_arrays, point_data;
    points.add("Float32", "", 3, coords);
    // Each section starts from the bytes of the one before, because all offsets count into one
    // shared block. With 8 nodes the points take 4 + 96 bytes, so connectivity gets offset 100.
    cell_arrays.bytes = points.bytes;
    cell_arrays.add("Int32", "connectivity", 1, connect);
    cell_arrays.add("Int32", "offsets", 1, offsets);
    cell_arrays.add("UInt8", "types", 1, types);
    point_data.bytes = cell_arrays.bytes;
    std::vector<float> column(static_cast<size_t>(nodes));
    for (int32_t c = 0; c < set.veclen; ++c) {
        // Gathers one column whatever the layout. For node 2, column 1, with 3 columns and 10
        // nodes, the index is 2 * 3 + 1 = 7 when node_major, else 1 * 10 + 2 = 12.
        for (int64_t n = 0; n < nodes; ++n)
            column[static_cast<size_t>(n)] = set.node_major ? values[static_cast<size_t>(n * set.veclen + c)]
                                                            : values[static_cast<size_t>(c * nodes + n)];
        point_data.add("Float32", "column_" + std::to_string(c), 1, column);
    }

    std::string text =
        "<?xml version=\"1.0\"?>\n"
        "<VTKFile type=\"UnstructuredGrid\" version=\"1.0\" byte_order=\"LittleEndian\" "
        "header_type=\"UInt32\">\n  <UnstructuredGrid>\n";
    text += "    <Piece NumberOfPoints=\"" + std::to_string(nodes) + "\" NumberOfCells=\"" + std::to_string(cells) +
            "\">\n";
    text += "      <PointData>\n" + point_data.xml + "      </PointData>\n";
    text += "      <Points>\n" + points.xml + "      </Points>\n";
    text += "      <Cells>\n" + cell_arrays.xml + "      </Cells>\n";
    // The underscore marks the start of the raw data; offset 0 is the byte right after it, so
    // nothing may come between.
    text += "    </Piece>\n  </UnstructuredGrid>\n  <AppendedData encoding=\"raw\">\n   _";
    // These bytes already include the points and cell arrays, carried along by the copies above.
    text += point_data.bytes;
    text += "\n  </AppendedData>\n</VTKFile>\n";
    return write_file(path, text, error);
}

}  // namespace

int write_vtk_multiblock(const output_set& set, int step, const std::string& vtm, std::string& error) {
    std::string stem = vtm;
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".vtm") == 0)
        stem.resize(stem.size() - 4);
    const size_t slash = stem.rfind('/');
    const std::string folder_name = slash == std::string::npos ? stem : stem.substr(slash + 1);
    // The folder of the pieces, and any folder above it that is missing.
    for (size_t i = 1; i <= stem.size(); ++i) {
        // Acts at each slash and at the end: "out/run/a" makes out, out/run and out/run/a.
        // Starting at 1 keeps a leading slash from giving an empty path.
        if (i < stem.size() && stem[i] != '/')
            continue;
        if (mkdir(stem.substr(0, i).c_str(), 0777) != 0 && errno != EEXIST) {
            error = "can not create " + stem.substr(0, i) + ": " + std::strerror(errno);
            return 1;
        }
    }
    std::string text =
        "<?xml version=\"1.0\"?>\n"
        "<VTKFile type=\"vtkMultiBlockDataSet\" version=\"1.0\" byte_order=\"LittleEndian\">\n"
        "  <vtkMultiBlockDataSet>\n";
    // Counts only the pieces written, while names keep the sub-volume's own number: if sub-volume
    // 2 has no nodes, blocks 0 and 1 are sub-volumes 1 and 3.
    int64_t block = 0;
    for (int64_t m = 0; m < set.index.nvolumes; ++m) {
        if (set.index.nodes[static_cast<size_t>(m)] == 0)
            continue;
        char name[64];
        std::snprintf(name, sizeof name, "%07lld.vtu", static_cast<long long>(m + 1));
        const std::string piece = set.prefix + "_" + name;
        if (write_piece(set, m, step, stem + "/" + piece, error) != 0)
            return 1;
        // The path is relative to the .vtm, so the file and its folder can be moved together.
        text += "    <DataSet index=\"" + std::to_string(block++) + "\" name=\"sub-volume " + std::to_string(m + 1) +
                "\" file=\"" + xml_escaped(folder_name + "/" + piece) + "\"/>\n";
    }
    text += "  </vtkMultiBlockDataSet>\n</VTKFile>\n";
    // Written last, so a failed piece returns before the index is written; pieces already finished
    // stay on disk.
    return write_file(vtm, text, error);
}
