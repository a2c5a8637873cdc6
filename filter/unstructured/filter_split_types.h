#pragma once

#include "filter/core/filter_input.h"
#include "filter/core/filter_model.h"

#include <cstdint>
#include <memory>
#include <string>

// Reads the mixed AVS UCD mesh of the parameters once (ASCII control file or
// binary series) and writes, for every step and every element type that
// occurs, one AVS UCD binary step file "out_dir/TT-<out_prefix><step><in_suffix>"
// with that type's elements and nodes (the first step's complete; with
// temp_delete the later ones with values only). Leaves the element count of
// each type in m_types and an empty model. Returns 0, or 255 after its
// messages. The conversion's own split (ucd_split_input) hands the geometry
// to the passes in memory when temp_delete is set, and the values of the
// first steps too, as many as fit in what the split releases before its
// steps (the connectivity and materials, less the kept coordinates), so
// that they never raise its peak: those steps get no per-type files at all.
int split_element_types(mesh_model& model);

// How many steps the splits of the conversions run while it lives keep in
// memory, in place of the bound from the mesh's size; below 0 (the default)
// the bound holds. For tests of both ways of handing steps to the passes;
// the earlier bound comes back when it goes.
class split_kept_steps_scope {
public:
    explicit split_kept_steps_scope(int64_t most);
    ~split_kept_steps_scope();
    split_kept_steps_scope(const split_kept_steps_scope&) = delete;
    split_kept_steps_scope& operator=(const split_kept_steps_scope&) = delete;

private:
    int64_t saved_;
};

// The input kind of a mesh that mixes element types: the split, then one
// pass per element type over that type's binary series.
extern const input_reader ucd_split_input;

// A mixed mesh of another format than AVS UCD, as the split reads it. Each
// call returns 0, or nonzero after its messages.
class split_source {
public:
    virtual ~split_source() = default;
    // The geometry (connections in node numbers) and the component
    // description; facts as a reader's geometry sets them.
    virtual int read_mesh(mesh_model& model, geometry_facts& facts) = 0;
    // The step range against what the input holds, before any output.
    virtual int check_steps() = 0;
    // One step's values into m_values and its ranges, as read_ucdbin_data.
    virtual int read_step(mesh_model& model, int step) = 0;
    // The file the mesh came from, for messages; empty: the parameters'
    // UCD names are taken.
    virtual std::string mesh_file() const { return std::string(); }
    // As input_reader::steps_held: how many steps the input holds; -1 when
    // it does not say.
    virtual int steps_held(int64_t& n) {
        n = -1;
        return 0;
    }
};

// The state of the split's entry over such a source, and the entry with the
// given make_state (which makes its state with make_split_state).
std::unique_ptr<reader_state> make_split_state(std::unique_ptr<split_source> source);
input_reader split_input_with(std::unique_ptr<reader_state> (*make_state)());
