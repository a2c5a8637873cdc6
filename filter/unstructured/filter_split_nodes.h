#pragma once

#include <cstdint>

#include "filter/core/filter_array.h"

// The distinct nodes of one element type's corners: a bit per node of the
// mesh, and for each 64-node word the count of the type's nodes before it,
// which gives every node its local number (its rank, from 1) at once.
struct type_nodes {
    int64_t count = 0;
    model_array<uint64_t> bits;
    model_array<int32_t> rank;
};

// Marks the n corners (1-based node numbers among nnodes) in parallel, each
// fixed chunk of them in a bitmap of its own over the words it touches, and
// merges the bitmaps. bad is the first corner that names no node (nothing
// is marked then), or -1. 0, or 255 after the message of an allocation.
int collect_type_nodes(const int32_t* corners, int64_t n, int64_t nnodes, type_nodes& out, int64_t& bad);

// The type's nodes, 0-based and ascending, at list[0 .. count-1].
void list_type_nodes(const type_nodes& nodes, int64_t nnodes, int32_t* list);

// Replaces each of the n corners (all among the type's nodes) by its local number.
void number_type_corners(const type_nodes& nodes, int32_t* corners, int64_t n);
