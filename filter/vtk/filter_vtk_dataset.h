#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filter/core/filter_array.h"

// One VTK dataset as its reader (legacy or XML) hands it over, before it
// becomes the model: the formats differ in how they store a mesh, not in
// what it is, so one mapping serves both. Big arrays are model arrays, so
// the points and values can move into the model without a copy.

enum class vtk_kind { unstructured_grid, polydata, structured_grid, rectilinear_grid, image_data };

// A point or cell data array, converted to float, tuple after tuple.
struct vtk_array {
    std::string name;
    int32_t ncomponents = 1;
    model_array<float> values;  // ncomponents per tuple
    bool taken = false;         // its values went to a sink as they were read: none here
};

// Takes a later step's data arrays one by one as they are decoded, so that
// the step's arrays never stand whole beside what they go into.
struct vtk_array_sink {
    virtual ~vtk_array_sink() = default;
    // Array k of the point data (points) or of the cell data, of `tuples`
    // tuples: 1 when taken (its values are then released), 0 when left in
    // the dataset for the checks of the whole step, 255 after a message.
    virtual int take(bool points, size_t k, int64_t tuples, vtk_array& a) = 0;
    // A later step's points, seen once as read: true when the sink has
    // noted what it needs of them (they are then released).
    virtual bool take_points(const model_array<float>& xyz) = 0;
};

struct vtk_dataset {
    vtk_kind kind = vtk_kind::unstructured_grid;
    int64_t npoints = 0;
    int64_t ncells = 0;

    // structured_grid, rectilinear_grid, image_data: points along each axis
    // (1 for an axis the grid does not span).
    int64_t dims[3] = {1, 1, 1};
    // image_data: the grid is origin + i * spacing along each axis.
    double origin[3] = {0, 0, 0};
    double spacing[3] = {1, 1, 1};
    // rectilinear_grid: the coordinates along each axis (dims[a] of them).
    model_array<float> axis[3];

    // unstructured_grid, polydata, structured_grid: x, y, z per point.
    model_array<float> points;

    // unstructured_grid, polydata: cell c has the VTK cell type
    // cell_types[c] and the 0-based point numbers
    // connectivity[offsets[c] .. offsets[c+1]-1], in VTK's corner order.
    // Polydata arrive as cells already (strips as triangles); cells a ghost
    // array flags as duplicates are dropped before, with their cell data.
    model_array<uint8_t> cell_types;
    model_array<int64_t> offsets;  // ncells + 1 entries
    model_array<int64_t> connectivity;

    std::vector<vtk_array> point_data;
    std::vector<vtk_array> cell_data;
};
