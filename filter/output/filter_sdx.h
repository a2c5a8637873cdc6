#pragma once

#include "filter/core/filter_model.h"

// Creates "out_dir/out_prefix.sdx" and writes its first part. 0 or 255.
int write_sdx(const mesh_model& model, const float min[3], const float max[3]);

// Appends the value ranges of every step. 0 or 255.
int write_sdx_value(const mesh_model& model);
