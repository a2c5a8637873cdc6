#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/core/filter_input.h"
#include "filter/core/filter_model.h"

// Reader state of AVS UCD input: the control file stays open for the whole
// conversion.
extern int ucd_cycle_type;   // 1 "data_geom", 2 "data", 3 "geom"
extern int ucd_old_format;   // 1 for the old single-step form
extern int ucd_binary_flag;  // 1 while the steps are binary files

// Opens and reads the control file "in_dir/ucd_inp". Returns 0 or 255.
int read_ucd_inp_file(mesh_model& model);

// The step range against the count the open control file announces and the
// step labels it holds: 0, or 1 after a message naming the file. Called
// after the geometry phase, it reads little more than the label lines.
int check_ucd_inp_steps();

// Positions the control file at the block of step n. 0, or 255 with no file.
int seek_ucd_step(uint32_t n);

// Reads the geometry block at the current position. 0 or 255.
int read_ucd_ascii_geom(mesh_model& model);

// Skips the geometry block at the current position. 0 or 255.
int skip_ucd_ascii_geom();

// Positions the control file at step n, steps over the geometry block when
// the step has one, and reads its data block. 0 or 255.
int read_ucd_ascii_step(mesh_model& model, int step);

// Reads the data block: step -1 learns the components only; any other step
// fills m_values and the step's value ranges. 0 or 255.
int read_ucd_ascii_data(mesh_model& model, int step);

// Rewinds the open control file to its start.
void rewind_ucd_inp_file();

// Closes the control file, if open.
void close_ucd_inp_file();

// Size of the blocks the control file is read in (0 restores the default);
// tests use small blocks to cross block boundaries often.
void set_ucd_read_chunk(size_t bytes);

// The input kind of an AVS UCD control file with ASCII steps.
extern const input_reader ucd_ascii_input;
