#pragma once

#include <cstdint>

#include "filter/core/filter_array.h"

// Reads the facets of the ASCII STL file at path with all threads: the file
// is cut into pieces before facet lines, the facets of every piece are
// counted, then parsed into their places. True with the three corners of
// every facet in coords (9 values each, in file order), the very numbers the
// line reader gives. False, with nothing logged and coords empty, when the
// file holds anything the line reader would refuse or take with a note (a
// fault, text after endsolid, a byte order mark, a line it would cut, more
// than max_facets facets), or when it cannot be read or held: the line reader
// reads it then. piece is the size of the pieces in bytes (0: chosen from the
// file size); the result does not depend on it.
bool stl_ascii_fast_read(const char* path, model_array<float>& coords, int64_t max_facets, int64_t piece = 0);
