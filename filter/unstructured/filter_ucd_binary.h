#pragma once

#include "filter/core/filter_input.h"
#include "filter/core/filter_model.h"

#include <cstddef>
#include <functional>

// How a series names the file of a step: 0, or 255 after a message.
using ucdbin_step_path = std::function<int(char* path, size_t size, int step)>;

// The step files the parameters name: in_dir/in_prefix<step in format>in_suffix.
int ucdbin_param_step_path(char* path, size_t size, int step);

// What the reader of a series is asked: the parameter file's requests for
// the input it names, a pass's own for the files it reads.
struct ucdbin_request {
    bool mixed_allowed = false;  // element types may mix (multi_element_type = 1)
    bool search_ids = false;     // ids searched though they stand 1..n in order (nodesearch = 1)
};

// The parameter file's requests.
ucdbin_request ucdbin_param_request();

// Reads the geometry and component description of the binary step file of
// start_step, its connections translated into node numbers; facts gets
// whether its element types mix. 0 or 255.
int read_ucdbin_geom(mesh_model& model, geometry_facts& facts, const ucdbin_request& request,
                     const ucdbin_step_path& path_of);

// The same with the parameter file's requests, the facts dropped.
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
// and checked as the entry's: geometry, components, every step's file; facts
// as read_ucdbin_geom gives them. 0, or 1 after its messages.
int read_ucdbin_series(mesh_model& model, geometry_facts& facts, const ucdbin_request& request,
                       const ucdbin_step_path& path_of);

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
