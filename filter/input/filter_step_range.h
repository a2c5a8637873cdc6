#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// The steps start_step..end_step against what the input can hold. Every
// check runs before anything proportional to the step count is allocated and
// before any output, so a range far beyond the data costs nothing.

// Most steps converted from one geometry with constant values (STL): each
// step only repeats the first.
constexpr int64_t k_max_constant_steps = int64_t{1} << 22;

// Steps of start_step..end_step, counted in 64 bits. 0 after a message naming
// both keys when the range is empty or does not fit the model's 32-bit count.
int64_t requested_steps();

// An input that holds `held` steps (a control file's announced count, say):
// 0, or 1 after a message naming path when the range asks for more.
int check_steps_held(const char* path, int64_t held);

// An input of one constant geometry: 0, or 1 after a message when the range
// asks for more than k_max_constant_steps.
int check_constant_steps(const char* path);

// A series with one file per step: every step's file must exist and be a
// regular file; each is registered as an input of the run. path_of writes
// the file name of a step (0, or nonzero after its own message). 0, or 1
// after a message naming the first file that is missing or no regular file.
int check_step_files(const std::function<int(char* path, size_t size, int step)>& path_of);

// The same from step `first` on, for a series whose earlier steps come from
// elsewhere.
int check_step_files_from(const std::function<int(char* path, size_t size, int step)>& path_of, int64_t first);
