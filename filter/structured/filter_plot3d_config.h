#pragma once

#include <cstdint>

// How one family of PLOT3D files (the grid, the solution or the function
// files) is named and written, as the configuration file gives it.
struct plot3d_section {
    char file_prefix[1024] = {};
    char file_suffix[12] = {};  // at most 11 characters
    int8_t mode_iblanks = 0;    // grid: every block carries one iblank per point
    int32_t read_mode = 0;      // 0 text, 1 binary
    int32_t mode_precision = 3;  // 2: 32-bit reals, 3: 64-bit reals
    int8_t mode_usebytecount = 1;  // binary: every record framed by 4-byte byte counts
    int32_t mode_endian = 0;       // 0 little-endian, else big-endian
    int32_t num_vars = 0;
    int8_t mode_useblockcount = 1;  // grid: starts with a block count record
    int8_t file_given = 0;          // a file_prefix or file_suffix line named the section
};

// The whole configuration: the three sections and the field kind of every
// block ("irregular": cut on grid indices, else on coordinates).
struct plot3d_config {
    plot3d_section coordinate;
    plot3d_section solution;
    plot3d_section function;
    char field_type[20] = "irregular";  // at most 19 characters
};

// Reads in_dir/plot3d_config_file into config (defaults first) and logs the
// three sections. Lines are "<section>_<key>=<value>"; a section word holding
// "coordinate", "solution" or "function" selects the section, and every
// keyword the key contains applies. Malformed lines, unknown sections and
// keys are ignored. Returns 0, or 1 after the message and abort line when
// the file can not be opened or a value does not fit its field.
int read_plot3d_config(plot3d_config& config);

// The abort line of a PLOT3D failure in the error file; returns 1, the
// failure result, so the conversion ends through its driver.
int plot3d_abort(const char* message, int line, const char* source);

#define PLOT3D_ABORT(message, source) plot3d_abort((message), __LINE__, (source))
