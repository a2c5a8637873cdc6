#pragma once

#include <cstdint>

// One self-updating line on standard error when it is a terminal; nothing
// otherwise. Phase text, step k of S, sub-volume m of V.
void progress_update(const char* phase, int64_t step, int64_t nsteps, int64_t subvolume, int64_t nvolumes);

// Ends the progress line, if one was drawn.
void progress_done();
