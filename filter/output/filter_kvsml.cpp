// KVSML object descriptor of one sub-volume and step, a 20-line text file
// "<out_dir>/<prefix>_T_V_N.kvsml" (T step, 5 digits; V sub-volume, N number of
// sub-volumes, 7 digits each). It describes an unstructured volume object and
// names, relative to its own directory, the step's value file
// "<prefix>_T_V_N_value.dat" and the shared geometry files
// "<prefix>_V_N_coord.dat" and "<prefix>_V_N_connect.dat".
#include "filter/output/filter_kvsml.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_param.h"
#include "filter/output/filter_subvolume_files.h"

namespace {

constexpr size_t k_path_len = 512;

const char* cell_type_line(int element_type) {
    switch (element_type) {
    case 2:
        return "        <UnstructuredVolumeObject cell_type=\"triangle\">\n";
    case 3:
        return "        <UnstructuredVolumeObject cell_type=\"quadratic\">\n";
    case 4:
        return "        <UnstructuredVolumeObject cell_type=\"tetrahedra\">\n";
    case 5:
        return "        <UnstructuredVolumeObject cell_type=\"pyramid\">\n";
    case 6:
        return "        <UnstructuredVolumeObject cell_type=\"prism\">\n";
    case 7:
        return "        <UnstructuredVolumeObject cell_type=\"hexahedra\">\n";
    case 9:
        return "        <UnstructuredVolumeObject cell_type=\"triangle2\">\n";
    case 10:
        return "        <UnstructuredVolumeObject cell_type=\"quadratic2\">\n";
    case 11:
        return "        <UnstructuredVolumeObject cell_type=\"quadratic tetrahedra\">\n";
    case 14:
        return "        <UnstructuredVolumeObject cell_type=\"quadratic hexahedra\">\n";
    default:
        return "        <UnstructuredVolumeObject cell_type=\"unknown\">\n";
    }
}

void append(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));

void append(std::string& text, const char* format, ...) {
    char line[k_path_len + 128];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0)
        text.append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

// The descriptor's text and its path. 0 or 255.
int build_descriptor(const mesh_model& model, int step, int subvolume, int nvolumes, uint64_t ncells,
                     uint64_t nnodes, char (&path)[k_path_len], std::string& text) {
    char value_base[k_path_len];
    char geom_base[k_path_len];
    if (make_path(path, sizeof path, "%s/%s_%05d_%07d_%07d.kvsml", Fparam.out_dir, Fparam.out_prefix, step,
                  subvolume, nvolumes) != 0 ||
        make_path(value_base, sizeof value_base, "%s_%05d_%07d_%07d", Fparam.out_prefix, step, subvolume,
                  nvolumes) != 0 ||
        make_path(geom_base, sizeof geom_base, "%s_%07d_%07d", Fparam.out_prefix, subvolume, nvolumes) != 0)
        return 255;

    // The vector length is what the value file really holds per node.
    value_columns columns;
    if (select_value_columns(model, Fparam.component, columns) != 0)
        return 255;

    text.clear();
    text.reserve(1024);
    text += "<?xml version=\"1.0\" ?>\n";
    text += "<KVSML>\n";
    text += "    <Object type=\"UnstructuredVolumeObject\">\n";
    text += cell_type_line(model.m_element_type);
    append(text, "            <Node nnodes=\"%lld\">\n", static_cast<long long>(nnodes));
    append(text, "                <Value veclen=\"%d\">\n", static_cast<int>(columns.count));
    append(text, "                    <DataArray type=\"float\" file=\"%s_value.dat\" format=\"binary\" />\n",
           value_base);
    text += "                </Value>\n";
    text += "                <Coord>\n";
    append(text, "                    <DataArray type=\"float\" file=\"%s_coord.dat\" format=\"binary\" />\n",
           geom_base);
    text += "                </Coord>\n";
    text += "            </Node>\n";
    append(text, "            <Cell ncells=\"%lld\">\n", static_cast<long long>(ncells));
    text += "                <Connection>\n";
    append(text, "                    <DataArray type=\"uint\"  file=\"%s_connect.dat\" format=\"binary\" />\n",
           geom_base);
    text += "                </Connection>\n";
    text += "            </Cell>\n";
    text += "        </UnstructuredVolumeObject>\n";
    text += "    </Object>\n";
    text += "</KVSML>\n";

    return 0;
}

}  // namespace

int write_kvsml_xmls(const mesh_model& model, int step, int subvolume, int nvolumes, uint64_t ncells,
                     uint64_t nnodes) {
    char path[k_path_len];
    std::string text;
    if (build_descriptor(model, step, subvolume, nvolumes, ncells, nnodes, path, text) != 0)
        return 255;
    return write_whole_file(path, text.data(), text.size());
}

int64_t kvsml_size(const mesh_model& model, int step, int subvolume, int nvolumes, uint64_t ncells,
                   uint64_t nnodes) {
    char path[k_path_len];
    std::string text;
    if (build_descriptor(model, step, subvolume, nvolumes, ncells, nnodes, path, text) != 0)
        return -1;
    return static_cast<int64_t>(text.size());
}
