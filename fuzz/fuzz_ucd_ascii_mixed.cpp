// Fuzz target: AVS UCD ASCII control file of mixed element types, split into one
// series per type; one step, so that both forms serve.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz_kind kind = {"ucd_ascii_mixed", "case.inp",
                                   "ucd_inp = case.inp\nout_prefix = case\nstart_step = 1\nend_step = 1\n"
                                   "n_layer = 1\nmulti_element_type = 1\n",
                                   false};
    return fuzz_convert(kind, data, size);
}
