#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filter/core/filter_array.h"

// An Exodus II file (or a decomposed set of them) as it is stored, before any
// mapping onto cell types: the mesh as element blocks, the names of the
// nodal and element variables, the truth table and the time values. Values
// of a step are read on their own, variable by variable (read_exodus_values).

// One element block.
struct exodus_block {
    int64_t id = 0;        // eb_prop1, else its 1-based place in its file
    int32_t index = 0;     // the i of connect<i> and num_el_in_blk<i>
    int32_t piece = 0;     // the member of a decomposed set it comes from
    std::string topology;  // the elem_type attribute as written ("HEX8", "hex", "TETRA10", ...)
    int64_t nelements = 0;
    int64_t nodes_per_element = 0;
    // nelements * nodes_per_element 1-based node numbers into the whole mesh's
    // nodes, element after element, in the file's corner order. Empty for a
    // block without elements.
    model_array<int64_t> connectivity;
};

// One file read: a single file, or one member of a decomposed set.
struct exodus_piece {
    std::string path;
    int64_t nnodes = 0;
    int64_t first_node = 0;   // where its nodes start among the mesh's nodes
    int32_t first_block = 0;  // where its blocks start in exodus_mesh::blocks
    int32_t nblocks = 0;
    bool classic = true;          // a classic-form file (not netCDF-4/HDF5)
    bool combined_nodal = false;  // nodal values in one vals_nod_var(time_step, num_nod_var, num_nodes)
    int64_t file_size = 0;
};

struct exodus_mesh {
    std::string title;
    int32_t ndim = 3;  // num_dim; missing coordinates are 0
    int64_t nnodes = 0;
    int64_t nelements = 0;
    model_array<float> coords;               // x, y, z per node
    std::vector<exodus_block> blocks;        // in file order, piece after piece
    std::vector<std::string> nodal_names;    // name_nod_var
    std::vector<std::string> element_names;  // name_elem_var
    // truth[b * element_names.size() + v] is 1 when block b stores element
    // variable v. From elem_var_tab; without it, 1 where the variable is in
    // the file. Always 0 for a block without elements.
    std::vector<uint8_t> truth;
    std::vector<double> times;  // time_whole: one per step
    // The files read. A decomposed set's nodes are kept piece after piece:
    // a node two pieces share is there once for each.
    std::vector<exodus_piece> pieces;
};

// Values of one step, as float.
struct exodus_step {
    int32_t step = 0;  // 0-based time index
    double time = 0.0;
    std::vector<model_array<float>> nodal;  // [variable]: nnodes values
    // [variable][block]: the block's nelements values; empty where the truth
    // table says the block does not store the variable.
    std::vector<std::vector<model_array<float>>> element;
};

// The files of the decomposed set (NAME.R.r, r = 0..R-1) that path names,
// by any member or by the base name NAME, in the order of r; or path alone
// when it is no such set. 0, or 255 after a message when a member is missing
// or the folder holds several sets of that name.
int find_exodus_pieces(const std::string& path, std::vector<std::string>& pieces);

// Reads the mesh, the variable names, the truth table and the time values of
// the Exodus II file path, or of the decomposed set it names (members read
// one after another and joined). Every dimension is checked against the
// others and, for the classic forms, against the file's size before anything
// is allocated; every connectivity entry against the node count. 0, or 255
// after a message naming the file.
int read_exodus_file(const std::string& path, exodus_mesh& out);

// Takes a step's variables one by one as read_exodus_values reads them; each
// returns 0, or 255 after a message. The values may be moved out.
struct exodus_value_sink {
    virtual ~exodus_value_sink() = default;
    // Nodal variable v: the mesh's nnodes values.
    virtual int nodal(size_t v, model_array<float>& values) = 0;
    // Element variable v: the mesh's nelements values, block after block,
    // 0 in the blocks the truth table leaves out. stored is null when every
    // block with elements stores it, else a byte per element, 0 where its
    // block does not.
    virtual int element(size_t v, model_array<float>& values, const uint8_t* stored) = 0;
};

// Reads the values of every nodal and element variable in step (0-based)
// from the files of mesh, variable after variable, one library call per
// variable and block (or file), each handed to sink before the next is read.
// 0, or 255 after a message naming the file.
int read_exodus_values(const exodus_mesh& mesh, int step, exodus_value_sink& sink);

// The same, all kept in out.
int read_exodus_step(const exodus_mesh& mesh, int step, exodus_step& out);
