#pragma once

#include "filter/filter_model.h"

// Runs one conversion over Fparam. Returns 0 when it succeeded, 1 when it
// failed (the cause is in the error file).
int filter_convert(mesh_model& model);
