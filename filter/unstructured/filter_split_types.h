#pragma once

#include "filter/core/filter_input.h"
#include "filter/core/filter_model.h"

// Reads the mixed AVS UCD mesh of the parameters once (ASCII control file or
// binary series) and writes, for every step and every element type that
// occurs, one AVS UCD binary step file "out_dir/TT-<out_prefix><step><in_suffix>"
// with that type's elements and nodes. Leaves the element count of each type
// in m_types and an empty model. Returns 0, or 255 after its messages.
int split_element_types(mesh_model& model);

// The input kind of a mesh that mixes element types: the split, then one
// pass per element type over that type's binary series.
extern const input_reader ucd_split_input;
