#pragma once

#include <cstdint>

#include "filter/core/filter_model.h"

// Runs one conversion over Fparam. Returns 0 when it succeeded, 1 when it
// failed (the cause is in the error file).
int filter_convert(mesh_model& model);

// Octree depth for a mesh of nelements: n_layer when it was given or elem_ave
// is not positive, else the first k in 0..8 with nelements / 8^k <= elem_ave,
// else 8.
int64_t choose_n_layer(int64_t nelements, int64_t elem_ave, int64_t n_layer, bool given);
