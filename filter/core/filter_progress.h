#pragma once

#include <cstdint>

// One self-updating line on standard error when it is a terminal; nothing
// otherwise. Phase text, step k of S, sub-volume m of V. The line is cut to
// the terminal's width and redrawn at most every 200 ms.
void progress_update(const char* phase, int64_t step, int64_t nsteps, int64_t subvolume, int64_t nvolumes);

// Ends the progress line, if one was drawn.
void progress_done();

// Blanks the progress line and puts the cursor at its start. Whatever prints
// another line to the terminal (standard output or error) calls it first;
// the next update draws the line again below.
void progress_clear();

// While a line of other text stands unfinished on the terminal (a console
// line that grows as the work goes on), the progress line is not drawn over it.
void progress_hold(bool hold);

// Columns of the terminal on fd, else those COLUMNS gives, else 80.
int progress_columns(int fd);

// Draws the last line again with sub-volume m; the writers' loops call it
// from the main thread as sub-volumes finish.
void progress_advance(int64_t subvolume);

// Starts a phase counted in bytes read: reading the geometry (nsteps 0) or
// the values of step k of S.
void progress_phase(const char* phase, int64_t step, int64_t nsteps);

// Bytes done of the file being read, in the phase last started; the readers
// call it as blocks arrive.
void progress_bytes(int64_t done, int64_t total);
