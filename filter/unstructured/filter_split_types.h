#pragma once

#include "filter/core/filter_input.h"
#include "filter/core/filter_model.h"

// Reads the mixed AVS UCD mesh of the parameters once (ASCII control file or
// binary series) and writes, for every step and every element type that
// occurs, one AVS UCD binary step file "out_dir/TT-<out_prefix><step><in_suffix>"
// with that type's elements and nodes (the first step's complete; with
// temp_delete the later ones with values only). Leaves the element count of
// each type in m_types and an empty model. Returns 0, or 255 after its
// messages. The conversion's own split (ucd_split_input) hands the geometry
// to the passes in memory when temp_delete is set, and the values of the
// first steps too, as many as fit in the bytes of the mesh's own arrays:
// those steps get no per-type files at all.
int split_element_types(mesh_model& model);

// How many steps the conversion's split keeps in memory, in place of the
// bound from the mesh's size; below 0 (the default) the bound holds. For
// tests of both ways of handing steps to the passes.
void set_split_kept_steps(int64_t most);

// The input kind of a mesh that mixes element types: the split, then one
// pass per element type over that type's binary series.
extern const input_reader ucd_split_input;
