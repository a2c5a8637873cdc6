// Fuzz target: PLOT3D configuration and the files it names: the bytes are
// plot3d.cfg, each part "@@ NAME" a grid, solution or function file.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz_kind kind = {"plot3d", "plot3d.cfg",
                                   "plot3d_config_file = plot3d.cfg\nout_prefix = p\nstart_step = 1\n"
                                   "end_step = 2\nn_layer = 1\n",
                                   true};
    return fuzz_convert(kind, data, size);
}
