/*
 * Defines the global parameter set Fparam and the function that puts it back to its defaults.
 */
#include "filter/filter_param.h"

#include <cstring>

filter_param Fparam;

void set_default_param() {
    // Must come first: it zeroes the fields not named below, and clearing later would wipe the
    // defaults.
    std::memset(&Fparam, 0, sizeof(Fparam));
    std::strcpy(Fparam.in_dir, ".");
    std::strcpy(Fparam.out_dir, ".");
    std::strcpy(Fparam.format, "%05d");
    std::strcpy(Fparam.tmp_dir, ".");
    Fparam.component = -1;
    Fparam.temp_delete = 1;
    Fparam.mpi_volume_div = -1;
    Fparam.mpi_step_div = -1;
    Fparam.mpi_div = 2;
    Fparam.blocksize = 1024000;
    Fparam.nstep = 1;
    Fparam.ndim = 1;
    Fparam.dim1 = Fparam.dim2 = Fparam.dim3 = 1;
    Fparam.nspace = 1;
    Fparam.veclen = 1;
}

int read_filter_param(const char*) { return 255; }
bool is_step_format(const char*) { return false; }
