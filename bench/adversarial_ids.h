#pragma once

// Id sets chosen against the id index's hash: every id's home slot (in a
// table of 2^bits slots, the one the index makes for n ids) falls in the
// first `window` slots, so the hashed table would be one long probe run.
// Used by the id benchmark and by the id index's test.
#include <cstdint>
#include <vector>

#include "filter/input/filter_id_index.h"

// Slot bits of the hashed table for n ids: the smallest power of two of at
// least 2n slots.
inline int adversarial_bits(int64_t n) {
    int bits = 1;
    while ((int64_t{1} << bits) < 2 * n)
        ++bits;
    return bits;
}

// The first n positive ids (in increasing order) whose home slot is below
// window; fewer when the 32-bit ids run out.
inline std::vector<int32_t> ids_in_one_run(int64_t n, uint64_t window) {
    const int shift = 64 - adversarial_bits(n);
    std::vector<int32_t> ids;
    ids.reserve(static_cast<size_t>(n));
    for (int64_t id = 1; id <= INT32_MAX && static_cast<int64_t>(ids.size()) < n; ++id)
        if ((id_index::mix(static_cast<int32_t>(id)) >> shift) < window)
            ids.push_back(static_cast<int32_t>(id));
    return ids;
}

// n ids of which the first `run` have the distinct home slots 0 .. run-1, so
// that each lands where it hashes and no insert probes far, yet together they
// make one run; the rest are negative multiples of 7919.
inline std::vector<int32_t> ids_lined_up(int64_t n, int64_t run) {
    const int shift = 64 - adversarial_bits(n);
    std::vector<int32_t> ids(static_cast<size_t>(run), 0);
    int64_t found = 0;
    for (int64_t id = 1; id <= INT32_MAX && found < run; ++id) {
        const uint64_t home = id_index::mix(static_cast<int32_t>(id)) >> shift;
        if (home < static_cast<uint64_t>(run) && ids[home] == 0) {
            ids[home] = static_cast<int32_t>(id);
            ++found;
        }
    }
    for (int64_t k = 1; static_cast<int64_t>(ids.size()) < n; ++k) {
        const int32_t id = static_cast<int32_t>(-7919 * k);  // negative: never one of the run
        ids.push_back(id);
    }
    return ids;
}
