// Fuzz target: AVS field file and the raw files it names: the bytes are field.fld, each
// part "@@ NAME" a file it may name (coordinates, values).
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz_kind kind = {"field", "field.fld",
                                   "field_file = field.fld\nout_prefix = field\nstart_step = 1\n"
                                   "end_step = 2\nn_layer = 1\n",
                                   true};
    return fuzz_convert(kind, data, size);
}
