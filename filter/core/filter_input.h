#pragma once

#include "filter/core/filter_model.h"

struct locate_view;

// One input kind as the driver sees it. Each reader defines its entry in its
// own file and keeps every rule of its format there; the driver's table
// lists the entries and holds none.
struct input_reader {
    // Fills the model with the mesh and its component description, logging
    // as the format's reader does. 0, or 1 after every message is written.
    int (*read_geometry)(mesh_model& model);
    // Reads the values of one step into m_values and the step's ranges.
    // 0, or 1 after every message is written.
    int (*read_step)(mesh_model& model, int step);
    // Releases what the reader keeps open between steps; may be null.
    void (*finish)();
    // Runs once before the first pass (a split of the input into the files
    // the passes read, say); may be null. 0, or 1 after its messages.
    int (*prepare)(mesh_model& model);
    // An input converted in several passes (one per element type or block)
    // readies pass `pass` (0, 1, ...) here: true when it is to run, moving
    // pass on to the one it readied, false when all have run. Null means
    // one pass.
    bool (*select_pass)(mesh_model& model, int& pass);
    // Each step is a file of its own (named from in_prefix, format, in_suffix).
    bool per_step_files;
    // The format holds one element type only: multi_element_type means
    // nothing for it.
    bool one_element_type;
    // After read_geometry, tells the partition where the elements lie
    // (a grid cut on its indices, the box the octree cuts), the view
    // holding the model's box and no index cut when called; may be null.
    // 0, or 1 after its messages.
    int (*locate)(const mesh_model& model, locate_view& view);
    // The index file gives each sub-volume the box of its own nodes as its
    // extent, instead of its box of the octree cut.
    bool extents_from_nodes;
};
