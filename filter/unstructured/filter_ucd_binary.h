#pragma once

#include "filter/core/filter_input.h"
#include "filter/core/filter_model.h"

#include <cstddef>
#include <functional>

// How a series names the file of a step: 0, or 255 after a message.
using ucdbin_step_path = std::function<int(char* path, size_t size, int step)>;

// The step files the parameters name: in_dir/in_prefix<step in format>in_suffix.
int ucdbin_param_step_path(char* path, size_t size, int step);

// Reads the geometry and component description of the binary step file of
// start_step. 0 or 255.
int read_ucdbin_geom(mesh_model& model, const ucdbin_step_path& path_of = ucdbin_param_step_path);

// Every step file of start_step..end_step exists: 0, or 1 after a message
// naming the first that does not. Runs before any output.
int check_ucdbin_steps(const ucdbin_step_path& path_of = ucdbin_param_step_path);

// Reads the values of one step into m_values and the step's ranges. 0 or 255.
int read_ucdbin_data(mesh_model& model, int step, const ucdbin_step_path& path_of = ucdbin_param_step_path);

// The same for a step file that holds no geometry records, the first step's
// too: its geometry came into the model some other way. 0 or 255.
int read_ucdbin_values(mesh_model& model, int step, const ucdbin_step_path& path_of);

// The binary input's geometry phase over the series path_of names, logged
// and checked as the entry's: geometry, components, every step's file. 0,
// or 1 after its messages.
int read_ucdbin_series(mesh_model& model, const ucdbin_step_path& path_of);

// The entry's step: read_ucdbin_data, 0 or 1 after its messages.
int read_ucdbin_series_step(mesh_model& model, int step, const ucdbin_step_path& path_of);

// A step whose values come from memory rather than a file: the step's
// arrays are checked (m_values sized) as for a read, fill writes the m_nnodes x m_nkinds
// values into m_values, and the step's ranges follow. 0 or 255.
int put_ucdbin_values(mesh_model& model, int step, const std::function<void(float*)>& fill);

// Whether a pass over one element type can carry type code `code`.
bool ucdbin_accepts_type(int code);

// The input kind of an AVS UCD binary step series.
extern const input_reader ucd_binary_input;
