#pragma once

#include "filter/core/filter_model.h"

// Element values onto the nodes, for every reader: each node gets, per
// element column, the mean of the values of the elements in its
// element-in-node list (an element naming the node twice counts twice),
// summed in double and rounded to float once. Values equal to the null value
// of a null-flagged column take no part; a node left with none gets the
// column's null value. table holds m_nelemkinds columns per element; the
// means go to columns m_nnodekinds onwards of m_values. Returns 0, or 255
// after logging "<who>: the element-in-node lists do not match the mesh."
// With present (m_nelemkinds bytes per element, as table), an element whose
// byte of a column is 0 holds no value there and takes no part either.
int average_element_values(mesh_model& model, const float* table, const char* who,
                           const uint8_t* present = nullptr);

// The same for ncols columns of one array of stride values per element (its
// first ncols), into the element columns col .. col + ncols - 1 (counted
// from the first element column), read where the array lies. present holds
// a byte per column of the array (present_per_column) or one per element for
// all its columns.
int average_element_columns(mesh_model& model, const float* table, int64_t stride, int64_t col, int64_t ncols,
                            const char* who, const uint8_t* present = nullptr, bool present_per_column = true);

// The table of one step's element values, `entries` zeros: m_elem_values,
// made by the first step and cleared by the later ones, which so neither map
// nor fault in its pages again. nullptr after "can not allocate
// memory(<name>).\n".
float* element_value_table(mesh_model& model, int64_t entries, const char* name);
