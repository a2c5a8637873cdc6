#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filter/core/filter_model.h"
#include "filter/core/filter_param.h"

// One raw coordinate or value file as a coord or variable line of a field
// file names it.
struct file_desc {
    char fname[k_text_len] = {};  // relative to in_dir unless absolute
    char ftype[16] = {};          // holding "ascii": text, else raw binary
    int32_t skip = 0;             // binary: bytes before the data; text: lines
    int32_t offset = 0;           // text only: numbers passed over after the skipped lines
    int64_t stride = 1;           // every stride-th element
    int8_t close = 1;             // 1: close after the read; else keep open for the next step
};

// The files of one step: nspace coordinate and veclen value entries.
struct step_files {
    std::vector<file_desc> coord;
    std::vector<file_desc> value;
};

// What a field file describes besides Fparam's field description (ndim,
// dims, nspace, veclen, data, field, extents): the per-step file table and
// the copies of the last coord and variable lines that the log shows and
// the geometry reader chooses by (a coordinate file names coordfile[0]).
struct field_files {
    std::string path;  // the field file, for messages
    char coordfile[3][k_text_len] = {};
    char coordtype[3][k_text_len] = {};
    int64_t coordskip[3] = {};
    int64_t coordstride[3] = {1, 1, 1};
    char valuefile[k_text_len] = {};
    char valuetype[k_text_len] = {};
    int64_t valueskip = 0;
    int64_t do_step = -1;
    int64_t data_line = 0;  // the line of the data= setting, for messages
    // The steps the file describes; step r is step start_step + r.
    int64_t nstep = 0;
    // The rows the file spells out, then one row that every later step takes
    // (the DO block's files, or the defaults): a file of a few lines may
    // announce billions of steps, and the rows stay as many as its lines.
    // A row no coord or variable line has written holds no entries and
    // stands for `blank`: a file of EOT lines would otherwise cost a full
    // row of entries for every four bytes of it.
    std::vector<step_files> stepf;
    step_files blank;  // nspace and veclen entries at their defaults
};

// The files of step r (0 <= r < files.nstep; the table has at least a row).
inline const step_files& step_entry(const field_files& files, int64_t r) {
    const int64_t last = static_cast<int64_t>(files.stepf.size()) - 1;
    const step_files& row = files.stepf[static_cast<size_t>(r < last ? r : last)];
    return row.coord.empty() && row.value.empty() ? files.blank : row;
}

// Reads the field file in_dir/field_file into Fparam's field description and
// files, and sets the model's counters for a grid of quadrilaterals (ndim 2)
// or hexahedra (ndim 3). Returns 0, or 255 after a message.
int read_filter_fld(mesh_model& model, field_files& files);

// True when a file type names text data.
inline bool is_text_type(const char* ftype) {
    return std::string_view(ftype).find("ascii") != std::string_view::npos;
}

// A real at the start of a word, as the field file's readers take it: the
// longest leading decimal number (an optional sign, digits, a point, an
// exponent), correctly rounded to float; 0 when the word does not start with
// one. Magnitudes beyond the float range give an infinity or a zero.
float leading_float(std::string_view word);
