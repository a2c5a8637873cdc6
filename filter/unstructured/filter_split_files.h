#pragma once

#include <cstddef>
#include <cstdint>

// One per-type step file that carries values only: its path, and the nodes
// (0-based mesh numbers, in the type's local order) whose values it holds.
struct value_file {
    const char* path;
    const int32_t* nodes;
    int64_t count;
};

// Writes the files of one step together: each is `head` (the records before
// the values), the nk values of each of its nodes gathered from the mesh's
// node-major values (none when nk is 0), then the int32 `tail`. Every
// thread gathers, the files are written at the same time. Any file that
// can not be opened, written or closed is an error naming the first such
// in the list, reported once. 0 or 255.
int write_value_files(const value_file* files, int nfiles, const unsigned char* head, size_t head_size,
                      const float* values, int64_t nk, int32_t tail);
