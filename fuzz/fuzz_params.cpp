// Fuzz target: the parameter file, over small fixed inputs of every kind.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_params(data, size);
}
