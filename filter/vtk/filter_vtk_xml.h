#pragma once

#include <string>
#include <vector>

#include "filter/vtk/filter_vtk_dataset.h"

// Reads one VTK XML file (.vtu .vtp .vts .vtr .vti, or the parallel form
// .pvtu ... whose pieces it reads, in parallel) into out. Every Piece is
// taken: unstructured pieces one after another, structured ones at their
// place in the whole extent. With geometry false the points and cells are
// left out and only the counts, the grid's shape and the data arrays are
// filled (a later step of a series). Returns 0, or 1 after logging the cause
// naming the file. With sink (geometry false), the arrays of a file of one
// unstructured Piece without ghost cells go to the sink as they are read
// and stay in out by name and size only (taken).
int read_vtk_xml(const std::string& path, vtk_dataset& out, bool geometry, vtk_array_sink* sink = nullptr);

// One DataSet of a .pvd collection.
struct pvd_entry {
    double timestep = 0;
    int part = 0;
    std::string file;  // resolved against the .pvd's folder
};

// The DataSet entries of a .pvd file in timestep order, the parts of one
// timestep together in part order (entries that tie keep the file's order).
// Returns 0, or 1 after logging the cause naming the file.
int read_pvd(const std::string& path, std::vector<pvd_entry>& steps);
