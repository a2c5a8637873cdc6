#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Reads back an output folder in any file_type: the index file and, through
// it, every sub-volume's coordinates, connectivity and values.

// The index file "<prefix>.sdx", item by item.
struct sdx_index {
    int32_t nnodes = 0;
    int32_t nelements = 0;
    int32_t element_type = 0;
    int32_t mode = 0;  // 0, 1 or 2
    int32_t out_num = 0;
    int32_t nkinds = 0;
    int32_t start_step = 0;
    int32_t end_step = 0;
    int32_t nvolumes = 0;
    float box[6] = {};
    std::vector<int32_t> nodes;  // per sub-volume
    std::vector<int32_t> elems;  // per sub-volume
    std::vector<float> extents;  // per sub-volume: min x, y, z, max x, y, z
    std::vector<float> ranges;   // per step, per column: min, max
    int64_t nsteps() const { return int64_t{end_step} - start_step + 1; }
};

// Reads and checks the layout of an index file: its size must be that of
// its counts. 0, or 1 with the cause in error.
int read_sdx_index(const std::string& path, sdx_index& index, std::string& error);

// An output folder with its index and where each sub-volume's pieces lie.
struct output_set {
    std::string dir;
    std::string prefix;
    sdx_index index;
    int32_t corners = 0;               // connectivity entries per element
    std::vector<int64_t> node_at;      // mode 1: within the group; modes 0, 2: over all
    std::vector<int64_t> conn_at;      // likewise, in connectivity entries
    std::vector<int64_t> group_of;     // mode 1: the group of every sub-volume
    std::vector<int64_t> group_first;  // mode 1: first sub-volume of every group, and V
    std::vector<int64_t> group_nodes;  // mode 1: nodes of every group
    std::vector<int64_t> group_conns;  // mode 1: connectivity entries of every group
    int32_t veclen = 0;                // value columns per node in the value files
    bool node_major = false;           // values node after node (a chosen component)
};

// Opens the folder: reads the index, lays out the sub-volumes and finds the
// number of value columns the files hold. 0, or 1 with the cause.
int open_output(const std::string& dir, const std::string& prefix, output_set& set, std::string& error);

// File names of the output, as the writers make them.
std::string coord_file(const output_set& set, int64_t m);    // mode 0; mode 2: the one file
std::string connect_file(const output_set& set, int64_t m);  // likewise
std::string value_file(const output_set& set, int64_t m, int step);
std::string descriptor_file(const output_set& set, int64_t m, int step);  // mode 0
std::string group_file(const output_set& set, int64_t g);                 // mode 1
int64_t group_count(const output_set& set);

// Bytes of a group file as its sub-volumes' counts give them (mode 1).
int64_t group_bytes(const output_set& set, int64_t g);

// One sub-volume's coordinates (x, y, z per node) and connectivity (0-based
// local node numbers). 0, or 1 with the cause.
int read_geometry(const output_set& set, int64_t m, std::vector<float>& coords, std::vector<int32_t>& connect,
                  std::string& error);

// One sub-volume's values of a step, as the files hold them: veclen columns,
// column after column, or node after node when node_major. 0, or 1.
int read_values(const output_set& set, int64_t m, int step, std::vector<float>& values, std::string& error);

// Size of a file in bytes, or -1 when it does not exist or is no file.
int64_t size_of_file(const std::string& path);
