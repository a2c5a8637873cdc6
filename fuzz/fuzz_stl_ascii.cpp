// Fuzz target: ASCII STL surface.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz_kind kind = {"stl_ascii", "s.stl",
                                   "stl_ascii_file = s.stl\nout_prefix = s\nstart_step = 1\nend_step = 1\n"
                                   "n_layer = 1\n",
                                   false};
    return fuzz_convert(kind, data, size);
}
