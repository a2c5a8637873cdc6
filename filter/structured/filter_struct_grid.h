#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "filter/core/filter_array.h"
#include "filter/core/filter_input.h"
#include "filter/core/filter_model.h"
#include "filter/structured/filter_field.h"

struct field_value_file;

// What the field reader keeps through a conversion: the field file's
// description, the value files kept open from one step to the next (one per
// column), the relative step read last, and the buffer raw items pass
// through. The buffer lasts as long as the state: the value columns of every
// step fill it again, and fresh pages cost a fault each.
struct field_state : reader_state {
    field_state();
    ~field_state() override;

    field_files files;
    std::vector<std::unique_ptr<field_value_file>> value_files;
    int64_t last_value_step = -1;
    model_array<unsigned char> read_buffer;
};

// Fills m_coords of the grid that Fparam's field description and the
// state's files describe: generated for a "uniform" field, else read from
// the coordinate files of stepf[0] (when coordfile[0] names one) or from the
// block geometry file geom_file, which also set the bounding box. m_coords must hold
// m_nnodes nodes. Returns 0, or the failing reader's 255 after its message
// and "filter_binary error.\n".
int read_struct_geom(field_state& state, mesh_model& model);

// Reads the values of relative step r (step start_step + r) from the files
// of the state's stepf[r] into m_values and the step's entries of
// m_value_min and m_value_max. Files whose entry says so stay open for the next step; steps
// passed over since the state's last call are read past. Returns 0 or 255.
int read_variables_per_step(field_state& state, mesh_model& model, int r);

// Reads the values of step `step` from the binary file named by in_prefix,
// the step number in format, and in_suffix (one value column). 0 or 255.
int read_prefixed_values(field_state& state, mesh_model& model, int step);

// Gives a grid's cells and components their description (the PLOT3D blocks
// too): hexahedra of material 1 when avsucd is set, components named
// "VARIABLES" with no null data. Returns 0, or 255 when the element or
// component arrays are missing.
int set_etc(mesh_model& model);

// The field-file input: the grid of a field file with its raw coordinate
// and value files.
extern const input_reader field_input;
