// Fuzz target: AVS UCD ASCII, the old single-step form (one step).
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz_kind kind = {"ucd_ascii_single", "case.inp",
                                   "ucd_inp = case.inp\nout_prefix = case\nstart_step = 1\nend_step = 1\n"
                                   "n_layer = 1\n",
                                   false};
    return fuzz_convert(kind, data, size);
}
