#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "filter/core/filter_input.h"
#include "filter/core/filter_model.h"
#include "filter/input/filter_text_reader.h"

// One AVS UCD control file and what its reader learned from it: open for
// the whole conversion, made for it and gone with it. A fresh object is the
// reset state.
struct ucd_inp_file : reader_state {
    // Where the last geometry block read ends: a later skip of the same
    // block (the first step of the "data" cycle, the old form's one step)
    // jumps there instead of counting its lines again. after < 0: none.
    struct geometry_span {
        int64_t after = -1;  // offset just after its counts line
        int64_t nnodes = 0;
        int64_t ncells = 0;
        int64_t end = 0;
        int64_t end_line = 0;
    };
    // The old form's first line, which is both its counts line and its data
    // header, kept from the open so that neither needs a read from the top
    // of the file again. after < 0: not the old form.
    struct header_line {
        std::string text;
        int64_t line = 0;
        int64_t after = -1;  // offset and line count just after it
        int64_t after_line = 0;
    };
    // A label line (begin < 0: none) and the offset just after it.
    struct label_at {
        int64_t begin = -1;
        int64_t after = 0;
    };

    text_stream in;
    int cycle_type = 0;   // 1 "data_geom", 2 "data", 3 "geom"
    int old_format = 0;   // 1 for the old single-step form
    int binary_flag = 0;  // 1 when the file announces binary steps
    // Step number of the last seek_ucd_step that ran to the end of the file,
    // or -1; named by the message of a reader that then finds nothing.
    int64_t missed_step = -1;
    int64_t last_step = -1;
    geometry_span geometry;
    header_line old_header;
    // The label line of step 1 as the geometry phase found it, and where
    // that phase stopped reading (offset of the rewind), just before the
    // label of step 2 in a well-formed file: the step check starts there.
    label_at first_label;
    int64_t rewound_at = -1;
};

// Opens and reads the control file "in_dir/ucd_inp", noting the step count
// it announces in f.facts. Returns 0 or 255.
int read_ucd_inp_file(ucd_inp_file& f, mesh_model& model);

// The step range against the count the open control file announces and the
// step labels it holds: 0, or 1 after a message naming the file. Called
// after the geometry phase, it reads little more than the label lines.
int check_ucd_inp_steps(ucd_inp_file& f);

// Positions the control file at the block of step n. 0, or 255 with no file.
int seek_ucd_step(ucd_inp_file& f, uint32_t n);

// Reads the geometry block at the current position, noting in f.facts
// whether its node ids need a search and its element types mix. 0 or 255.
int read_ucd_ascii_geom(ucd_inp_file& f, mesh_model& model);

// Skips the geometry block at the current position. 0 or 255.
int skip_ucd_ascii_geom(ucd_inp_file& f);

// Positions the control file at step n, steps over the geometry block when
// the step has one, and reads its data block. 0 or 255.
int read_ucd_ascii_step(ucd_inp_file& f, mesh_model& model, int step);

// Reads the data block: step -1 learns the components only; any other step
// fills m_values and the step's value ranges. 0 or 255.
int read_ucd_ascii_data(ucd_inp_file& f, mesh_model& model, int step);

// Rewinds the open control file to its start.
void rewind_ucd_inp_file(ucd_inp_file& f);

// Closes the control file, if open.
void close_ucd_inp_file(ucd_inp_file& f);

// Size of the blocks f is read in (0: the default; at least 16), set before
// it opens; tests use small blocks to cross block boundaries often.
void set_ucd_read_chunk(ucd_inp_file& f, size_t bytes);

// The input kind of an AVS UCD control file with ASCII steps.
extern const input_reader ucd_ascii_input;
