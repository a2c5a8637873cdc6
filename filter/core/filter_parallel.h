#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

// The size thresholds of the parallel loops, in one place. Below them a loop
// costs less than waking the thread team.
constexpr int64_t k_parallel_min = 16384;

// Fixed work split of the reductions: results never depend on the number of
// threads, because the chunks do not.
constexpr int64_t k_chunk = 65536;

inline int64_t chunk_count(int64_t n) {
    return n > 0 ? (n + k_chunk - 1) / k_chunk : 0;
}

// Runs body(chunk, begin, end) over fixed chunks of 0..n-1, in parallel when
// there is more than one.
template <typename F>
void for_chunks(int64_t n, F&& body) {
    const int64_t nchunks = chunk_count(n);
#pragma omp parallel for schedule(static) if (nchunks > 1)
    for (int64_t c = 0; c < nchunks; ++c)
        body(c, c * k_chunk, std::min(n, (c + 1) * k_chunk));
}

// Index of the first nonzero result, or the size when all are 0.
template <typename V>
int64_t first_failure(const V& results) {
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i] != 0)
            return static_cast<int64_t>(i);
    }
    return static_cast<int64_t>(results.size());
}

// v = min(v, x), safe from several threads at once: the first bad item
// found by pieces that run in no set order.
inline void lower_to(std::atomic<int64_t>& v, int64_t x) {
    int64_t seen = v.load(std::memory_order_relaxed);
    while (x < seen && !v.compare_exchange_weak(seen, x, std::memory_order_relaxed)) {
    }
}
