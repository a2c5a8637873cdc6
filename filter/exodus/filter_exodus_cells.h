#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filter/exodus/filter_exodus_file.h"
#include "filter/vtk/filter_vtk_dataset.h"

// Exodus element blocks as VTK cells: the topology names Exodus writers use,
// the VTK cell type each becomes and the order its corners take.

struct exodus_cell {
    uint8_t vtk_type = 0;  // VTK cell type code
    int32_t nnodes = 0;
    // VTK corner k is the element's Exodus node order[k] (0-based); null
    // where both orders are the same.
    const int32_t* order = nullptr;
};

// The cell of an Exodus topology name, matched without regard to case and
// with trailing digits naming the node count ("hex", "HEX8", "hexahedron"
// with 8 nodes), for a block of nodes_per_element nodes. 0 with cell filled;
// 255 with why set (no message logged) for a name or node count that is not
// taken: unknown names, and elements the model lacks (HEX27, TETRA14, QUAD9,
// ...).
int find_exodus_cell(const std::string& topology, int64_t nodes_per_element, exodus_cell& cell, std::string& why);

// The geometry of mesh as an unstructured-grid dataset: its points, and its
// blocks' elements as cells in block order (VTK types, VTK corner order,
// 0-based point numbers). Point and cell data are left empty. 0, or 255
// after a message naming the file and the block whose topology is not taken.
// The mesh's coordinates move into the dataset and each block's
// connectivity is released once converted; the blocks keep their sizes.
int exodus_to_dataset(exodus_mesh& mesh, vtk_dataset& out);

// Where element variables are stored. The dataset's arrays have no mask, so
// a variable a block does not store (its truth table entry 0) would look like
// the value 0 there: present[v][c] is 1 when cell c holds a value of element
// variable v, 0 when its block does not store it. present is empty when
// every block stores every variable.
struct exodus_presence {
    std::vector<std::vector<uint8_t>> present;  // [element variable][cell]
};

// The values of step as the data of the dataset made by exodus_to_dataset:
// every nodal variable a point array and every element variable a cell
// array (one component, the file's names), with 0 in cells whose block does
// not store the variable, and presence filled as above. The step's arrays
// are moved out. 0, or 255 after a message.
int exodus_step_to_dataset(const exodus_mesh& mesh, exodus_step& step, vtk_dataset& out, exodus_presence& presence);
