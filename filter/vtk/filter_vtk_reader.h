#pragma once

#include <string>

#include "filter/vtk/filter_vtk_dataset.h"
#include "filter/vtk/filter_vtk_xml.h"

// The readers of one VTK file into a dataset, as the legacy reader's
// read_vtk_legacy: geometry false for a later step (its cells need not be
// kept); 0, or 255 after a message naming the file.

// A file of the XML formats (.vtu, .vtp, .vts, .vtr, .vti and their
// parallel forms) is read by read_vtk_xml (filter_vtk_xml.h).

// A file of either family, by its name: ".vtk" is legacy, anything else XML.
// sink as read_vtk_xml's and read_vtk_legacy's.
int read_vtk_file(const std::string& path, vtk_dataset& out, bool geometry, vtk_array_sink* sink = nullptr);
