#pragma once

#include "filter/core/filter_input.h"
#include "filter/core/filter_model.h"

// Reads the geometry and component description of the binary step file of
// start_step. 0 or 255.
int read_ucdbin_geom(mesh_model& model);

// Every step file of start_step..end_step exists: 0, or 1 after a message
// naming the first that does not. Runs before any output.
int check_ucdbin_steps();

// Reads the values of one step into m_values and the step's ranges. 0 or 255.
int read_ucdbin_data(mesh_model& model, int step);

// The input kind of an AVS UCD binary step series.
extern const input_reader ucd_binary_input;
