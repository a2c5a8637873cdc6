#pragma once

#include "filter/core/filter_input.h"
#include "filter/core/filter_model.h"

// Read the STL file Fparam.geom_file (relative to in_dir unless absolute) into m_coords
// (9 per facet) and set m_nelements to the facet count. 0 or 255.
int stl_ascii_read_geom(mesh_model& model);
// The ASCII reader line by line, on the calling thread: the one that words
// every fault; stl_ascii_read_geom leaves to it whatever its parallel pass
// does not take. The same model and messages as stl_ascii_read_geom.
int stl_ascii_read_lines(mesh_model& model);
int stl_bin_read_geom(mesh_model& model);

// Gives the surface read (m_nelements facets) the description of a triangle mesh without
// components. 0 or 255.
int setup_stl_geom(mesh_model& model);

// The input kinds of STL surfaces, ASCII and binary.
extern const input_reader stl_ascii_input;
extern const input_reader stl_binary_input;
