#pragma once

#include <cstdint>
#include <vector>

#include "filter/core/filter_input.h"
#include "filter/core/filter_model.h"
#include "filter/vtk/filter_vtk_dataset.h"

// The model's element type code of a VTK cell type, and where each of the
// element's corners (in the UCD corner order the output keeps) stands among
// the VTK cell's points: corner j is point corner_of[j]. -1 when the model
// has no element type for it.
int vtk_cell_code(int vtk_type, const int8_t** corner_of = nullptr);

// The dataset's geometry into the model: its points as the nodes (ids 1..n),
// its cells as elements in UCD corner order, the element counts per type.
// A structured kind spanning two or three axes becomes, with as_grid, a
// grid as a field file's (facts.grid, its dimensions in Fparam's ndim and
// dim1..dim3, the cells implicit); otherwise its cells are listed as
// hexahedra, quadrilaterals, lines or points. The dataset's points and
// cells are moved out. facts gets whether the types mix; a mixed mesh
// without mixed_allowed is refused, naming multi_element_type. 0, or 255
// after a message naming path.
int vtk_geometry_to_model(const char* path, vtk_dataset& ds, mesh_model& model, geometry_facts& facts,
                          bool mixed_allowed, bool as_grid);

// Whether a structured grid of these points is cut on its indices, as an
// irregular field grid is: a structured grid spanning three axes.
bool vtk_cut_on_indices(const vtk_dataset& ds);

// The component description from the dataset's arrays: the point data as
// node components, the cell data as element components (averaged onto the
// nodes with every step), names from the array names. 0, or 255.
int vtk_components_to_model(const char* path, const vtk_dataset& ds, mesh_model& model);

// A later step's dataset against the model's mesh and components: the same
// point and cell counts and arrays. first names the file the mesh came
// from. 0, or 255 after a message naming both files.
int vtk_check_step(const char* first, const char* path, const vtk_dataset& ds, const mesh_model& model);

// Whether the dataset's points differ from the model's nodes (a moving
// mesh); structured kinds without points never do.
bool vtk_points_moved(const vtk_dataset& ds, const mesh_model& model);

// One step's values into m_values (point arrays, then the cell arrays
// averaged onto the nodes) and the ranges of step slot s. The arrays the
// driver prepares for a step must be there. With cell_present, a cell
// whose cell_present[a][c] is 0 holds no value of cell array a (an empty
// list: every cell holds one) and adds nothing to its nodes' means. Each
// array of ds is released once its columns are filled. 0, or 255.
// Arrays already taken (by a vtk_step_sink) are skipped.
int vtk_values_to_model(const char* path, vtk_dataset& ds, mesh_model& model, int64_t s,
                        const std::vector<std::vector<uint8_t>>* cell_present = nullptr);

// A later step's arrays straight into m_values as its reader decodes them:
// a point array into its value columns, a cell array averaged onto the
// nodes. An array that does not fit the model's mesh and components is left
// to the step's checks (vtk_check_step), which name what is wrong; the
// ranges are vtk_values_to_model's, after the whole step.
class vtk_step_sink : public vtk_array_sink {
   public:
    explicit vtk_step_sink(mesh_model& model) : model_(model) {}
    int take(bool points, size_t k, int64_t tuples, vtk_array& a) override;
    // Cell array k as take's, where only the cells whose stored byte is
    // nonzero hold a value (null: every cell).
    int take_cells(size_t k, int64_t tuples, vtk_array& a, const uint8_t* stored);
    // Whether the points differ from the model's nodes (a moving mesh).
    bool take_points(const model_array<float>& xyz) override;
    bool points_moved() const { return moved_; }

   private:
    int take_array(bool points, size_t k, int64_t tuples, vtk_array& a, const uint8_t* stored);
    mesh_model& model_;
    bool moved_ = false;
};
