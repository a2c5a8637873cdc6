#pragma once

#include <string>

#include "filter/check/filter_output_reader.h"

// Writes the sub-volumes of one step as a VTK multiblock dataset: FILE.vtm
// and, in the folder FILE beside it, one unstructured grid file (.vtu) per
// sub-volume with nodes, carrying every value column as a point array. 0, or
// 1 with the cause in error.
int write_vtk_multiblock(const output_set& set, int step, const std::string& vtm, std::string& error);
