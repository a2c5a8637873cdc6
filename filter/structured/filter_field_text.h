#pragma once

// Numbers of the text files a field file names: skip lines, then numbers
// separated by blanks across lines; offset numbers are passed over, then
// every stride-th number is taken.

#include <cstddef>
#include <cstdint>

#include "filter/input/filter_text_reader.h"

// Passes over `lines` lines of a text file; 255 when it ends first.
int skip_text_lines(text_stream& in, int64_t lines);

// Reads `count` numbers from the lines ahead into dst[i * dst_stride] (or
// drops them when dst is null): `offset` words are passed over, then every
// stride-th word is taken, each as leading_float gives it. The rest of the
// line of the last number is dropped. A file that ends first is an error
// naming what it held. 0 or 255.
int read_text_numbers(text_stream& in, int64_t offset, int64_t stride, int64_t count, float* dst,
                      int64_t dst_stride, const char* what);

// The two ways of read_text_numbers, for tests: word by word, which gives
// every message, and over pieces of about piece_bytes of each buffered
// block in parallel, which goes back to the first where the file ends early
// or the stream hands out cut lines. Both leave the same numbers and the
// same position.
int read_text_numbers_serially(text_stream& in, int64_t offset, int64_t stride, int64_t count, float* dst,
                               int64_t dst_stride, const char* what);
int read_text_numbers_in_pieces(text_stream& in, int64_t offset, int64_t stride, int64_t count, float* dst,
                                int64_t dst_stride, const char* what, size_t piece_bytes);
