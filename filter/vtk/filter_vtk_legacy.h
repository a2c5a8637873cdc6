#pragma once

#include <string>

#include "filter/vtk/filter_vtk_dataset.h"

// Reads one legacy VTK file (versions 1.0 to 5.1, ASCII or big-endian
// BINARY) into out: the points, the cells (both CELLS forms; polydata as
// cells, strips as triangles) or the structured grid's dimensions, and the
// point and cell data arrays. With geometry false the cells are read and
// checked but not kept (a later step needs their counts only). 0, or 255
// after a message naming the file and the line (ASCII) or byte offset
// (BINARY) of the fault. With sink (geometry false), the data arrays go to
// the sink as they are read where they are the dataset's as stored (no
// strips whose cell data are spread over triangles), and stay in out by
// name and size only (taken); the points go to the sink too, and are not
// kept when it has taken them.
int read_vtk_legacy(const std::string& path, vtk_dataset& out, bool geometry, vtk_array_sink* sink = nullptr);
