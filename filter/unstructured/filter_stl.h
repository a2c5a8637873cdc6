#pragma once

#include "filter/core/filter_model.h"

// Read the STL file Fparam.geom_file (relative to in_dir). 0 or 255.
int stl_ascii_read_geom(mesh_model& model);
int stl_bin_read_geom(mesh_model& model);

// Gives an STL surface the description of a triangle mesh without
// components. 0 or 255.
int setup_stl_geom(mesh_model& model);
