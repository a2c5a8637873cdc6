// Fuzz target: AVS UCD binary series of two step files, with or without record markers:
// the bytes are case_00001.dat, a part "@@ case_00002.dat" the second step.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz_kind kind = {"ucd_binary", "case_00001.dat",
                                   "in_prefix = case_\nformat = %05d\nin_suffix = .dat\n"
                                   "out_prefix = case\nstart_step = 1\nend_step = 2\nn_layer = 1\n",
                                   true};
    return fuzz_convert(kind, data, size);
}
