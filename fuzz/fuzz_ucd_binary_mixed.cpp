// Fuzz target: AVS UCD binary series of mixed element types, split into one series per
// type; files as for fuzz_ucd_binary.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz_kind kind = {"ucd_binary_mixed", "case_00001.dat",
                                   "in_prefix = case_\nformat = %05d\nin_suffix = .dat\n"
                                   "out_prefix = case\nstart_step = 1\nend_step = 2\nn_layer = 1\n"
                                   "multi_element_type = 1\n",
                                   true};
    return fuzz_convert(kind, data, size);
}
