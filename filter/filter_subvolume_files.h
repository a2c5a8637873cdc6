#pragma once

#include <cstdint>
#include <cstdio>

#include "filter/filter_model.h"

// Writes the coordinate and connectivity files of one sub-volume (1-based).
// m_nodes_trans must hold the sub-volume's local numbers. 0 or 255.
int write_geom(const mesh_model& model, int subvolume, int nvolumes, int32_t leaf, int64_t nelems, int64_t nnodes,
               int64_t node_offset, int64_t elem_offset);

// Writes the value file of one sub-volume and step. 0 or 255.
int write_kvsml_value(const mesh_model& model, int step, int subvolume, int nvolumes, int64_t nnodes,
                      int64_t node_offset);

// Writes the values of one sub-volume to an open file in the layout chosen by
// component. 0, or 255 after naming path when the write fails.
int write_subvolume_values(const mesh_model& model, std::FILE* fp, int64_t component, int64_t nnodes,
                           int64_t node_offset, const char* path);

// Gather one sub-volume's geometry / values for the combined modes. Return 0.
int set_geom(mesh_model& model, int32_t leaf, int64_t nnodes, int64_t nelems, int64_t node_offset,
             int64_t elem_offset);
int set_value(mesh_model& model, int64_t nnodes, int64_t node_offset);
