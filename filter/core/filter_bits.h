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

// Set bits of a word below bit i % 64: the rank of bit i among them.
inline int64_t bits_below(uint64_t word, int64_t i) {
    return bit_count(word & ((uint64_t{1} << (i & 63)) - 1));
}
