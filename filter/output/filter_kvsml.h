#pragma once

#include <cstdint>

#include "filter/core/filter_model.h"

// Writes the KVSML descriptor of one sub-volume (1-based) and step. 0 or 255.
int write_kvsml_xmls(const mesh_model& model, int step, int subvolume, int nvolumes, uint64_t ncells,
                     uint64_t nnodes);

// Bytes of that descriptor, without writing it; -1 when its names do not fit.
int64_t kvsml_size(const mesh_model& model, int step, int subvolume, int nvolumes, uint64_t ncells,
                   uint64_t nnodes);
