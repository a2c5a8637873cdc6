#pragma once

#include "filter/core/filter_model.h"

#include <vector>

// What the split of a mixed mesh hands each type pass in memory when its
// per-type step files are temporary: the type's geometry and the mesh's
// component description, so that the files carry only values and the pass
// builds its model without reading a geometry back; and the values of as
// many steps as fit the split's memory bound, whose files are not written.
struct kept_type {
    int64_t nodes = 0;
    int64_t elems = 0;
    model_array<float> coords;       // x, y, z of local node 1, 2, ...
    model_array<int32_t> materials;  // the type's elements in mesh order
    model_array<int32_t> corners;    // local node numbers
};

// One step's values, the mesh's own (node-major, element components
// averaged onto the nodes), which every type gathers its nodes' from.
struct kept_step {
    char title[70] = {};
    float step_time = 0.0f;
    int passes_left = 0;  // type passes still to read it
    model_array<float> values;
};

struct kept_mesh {
    kept_type types[16];
    // Every type's nodes as mesh numbers in its local order, type t's from
    // first_node[t]: how the steps' values are gathered for a pass.
    model_array<int32_t> type_nodes;
    int64_t first_node[16] = {};
    // The first steps, start_step on, as far as the memory they may take
    // goes; the later steps' values go through per-type files.
    std::vector<kept_step> steps;
    char title[70] = {};
    float step_time = 0.0f;
    int32_t ncomponents = 0;
    int32_t nkinds = 0;
    // As a per-type file's headers give them: every column of a component
    // has the null flag and null value of its first column.
    model_array<text16> name;
    model_array<text16> unit;
    model_array<int32_t> veclen;
    model_array<int32_t> nullflag;
    model_array<float> nulldata;
};

// Keeps the title, step time and component description of the model, as the
// first step's per-type files would carry them. 0 or 255.
int keep_description(const mesh_model& model, kept_mesh& kept);

// Fills the model of type t's pass as the binary reader fills it from a
// complete per-type step file; the type's arrays move into the model.
// 0, or 255 after its messages.
int take_kept_type(mesh_model& model, kept_mesh& kept, int t);
