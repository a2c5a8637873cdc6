#pragma once

#include "filter/core/filter_output.h"

// file_type 0: for every sub-volume a coordinate and a connectivity file, and
// for every step a KVSML descriptor and a value file; one index file.
extern const output_mode subvolume_files_output;
