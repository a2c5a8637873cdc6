#pragma once

#include "filter/core/filter_model.h"
#include "filter/input/filter_record_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The two component sections of a binary UCD step file, nodes first, each
// with its count, datatype, headers and values (layout at the top of
// filter_ucd_binary.cpp). rd stands at the start of the node section.

// A NUL-terminated copy of a fixed-length text, for the log.
struct text_copy {
    char s[80];
    text_copy(const char* p, size_t n) {
        n = std::min(n, sizeof(s) - 1);
        std::memcpy(s, p, n);
        s[n] = '\0';
    }
};

// The geometry read: both sections' headers, logged, and their values stepped
// over; sets the model's component description. 0 or 255.
int read_component_description(record_reader& rd, mesh_model& model, const char* path);

// A step's read: the values of both sections into m_values, the element values
// averaged onto the nodes, and the ranges of step entry s. The sections must
// describe the same columns as the first step's. 0 or 255.
int read_component_values(record_reader& rd, mesh_model& model, const char* path, int step, int64_t s);

// The ranges and null flags of step entry s from the values in m_values.
void set_step_value_ranges(mesh_model& model, int64_t s);

// A step's node (or element) section up to its first value, for a reader
// that takes the values by position: the count checked against the first
// step's, the headers stored into the component description as a full read
// stores them (datatype 0: the section is empty). The model's counters are
// the whole mesh's. 0 or 255.
int read_section_head(record_reader& rd, mesh_model& model, const char* path, int step, bool nodes,
                      int32_t& datatype);

// From the first value of a section read by read_section_head: steps over
// its values, checking their lengths. 0 or 255.
int skip_section_values(record_reader& rd, const mesh_model& model, int32_t datatype, bool nodes);
