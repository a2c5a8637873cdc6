#pragma once

#include <cstdint>

// Set bits of a word. Without a popcount instruction in the build's target
// the builtin is a library call; this stays inline.
inline int64_t bit_count(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ULL;
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return static_cast<int64_t>((x * 0x0101010101010101ULL) >> 56);
}
