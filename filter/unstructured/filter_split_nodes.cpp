/*
 * Turns one element type's corners into a bitmap of the mesh nodes they use, and from it derives
 * compact local numbers. Collection runs first: each corner chunk marks a private bitmap, these
 * are merged by node range, and running bit counts become the rank array. Listing and renumbering
 * then only read bits and rank, so both need a collection that returned 0 with bad at -1.
 */
#include "filter/unstructured/filter_split_nodes.h"

#include "filter/core/filter_bits.h"
#include "filter/core/filter_parallel.h"

#include <algorithm>
#include <limits>

int collect_type_nodes(const int32_t* corners, int64_t n, int64_t nnodes, type_nodes& out, int64_t& bad) {
    bad = -1;
    out.count = 0;
    const int64_t nchunks = chunk_count(n);
    const int64_t nwords = (nnodes + 63) / 64;
    // Per chunk of corners: its first and last word (none: last < first),
    // its first bad corner, and where its bitmap starts among the parts.
    model_array<int64_t> lo, hi, first_bad, at;
    if (allocate(lo, nchunks, "node marks") != 0 || allocate(hi, nchunks, "node marks") != 0 ||
        allocate(first_bad, nchunks, "node marks") != 0 || allocate(at, nchunks + 1, "node marks") != 0)
        return 255;
    for_chunks(n, [&](int64_t c, int64_t begin, int64_t end) {
        // These start values leave l above h when the chunk has no valid corner, which later steps
        // take as an empty span.
        int64_t l = std::numeric_limits<int64_t>::max(), h = -1, b = -1;
        for (int64_t i = begin; i < end; ++i) {
            const int64_t q = corners[i];
            if (q < 1 || q > nnodes) {
                if (b < 0)
                    b = i;
                continue;
            }
            l = std::min(l, (q - 1) >> 6);
            h = std::max(h, (q - 1) >> 6);
        }
        lo[c] = l;
        hi[c] = h;
        first_bad[c] = b;
    });
    // Chunks are visited in corner order, so the first hit is the lowest bad index. The return
    // value is still 0, so callers must test bad separately.
    for (int64_t c = 0; c < nchunks; ++c) {
        if (first_bad[c] >= 0) {
            bad = first_bad[c];
            return 0;
        }
        // A chunk touching words 2 to 4 takes 3 words. at[0] is never assigned, so this relies on
        // allocate giving zeroed memory, as do the |= merges below.
        at[c + 1] = at[c] + (hi[c] >= lo[c] ? hi[c] - lo[c] + 1 : 0);
    }
    // A mesh numbered with some locality gives each chunk a narrow span of
    // words, so the parts take little room; at worst a chunk spans them all.
    model_array<uint64_t> parts;
    if (allocate(parts, at[nchunks], "node marks") != 0)
        return 255;
    for_chunks(n, [&](int64_t c, int64_t begin, int64_t end) {
        uint64_t* p = parts.data() + at[c];
        const int64_t first = lo[c];
        for (int64_t i = begin; i < end; ++i) {
            const int64_t g = corners[i] - 1;
            // No atomics are needed, since each chunk writes only its own slice of parts.
            p[(g >> 6) - first] |= uint64_t{1} << (g & 63);
        }
    });
    // Each chunk of nodes merges the parts over its words and counts its nodes.
    const int64_t nnode_chunks = chunk_count(nnodes);
    model_array<int64_t> counts;
    if (allocate(out.bits, nwords, "node marks") != 0 || allocate(out.rank, nwords, "node marks") != 0 ||
        allocate(counts, nnode_chunks + 1, "node marks") != 0)
        return 255;
    uint64_t* bits = out.bits.data();
    for_chunks(nnodes, [&](int64_t k, int64_t begin, int64_t end) {
        // Threads write whole words of bits, so chunks of nodes must begin at multiples of 64.
        const int64_t wb = begin >> 6, we = (end + 63) >> 6;
        for (int64_t c = 0; c < nchunks; ++c) {
            // For an empty chunk, from exceeds to and the loop is skipped.
            const int64_t from = std::max(wb, lo[c]), to = std::min(we, hi[c] + 1);
            const uint64_t* p = parts.data() + at[c];
            for (int64_t w = from; w < to; ++w)
                bits[w] |= p[w - lo[c]];
        }
        int64_t sum = 0;
        for (int64_t w = wb; w < we; ++w)
            sum += bit_count(bits[w]);
        // Stored one place up, so that after the running sum counts[k] holds the nodes before
        // chunk k.
        counts[k + 1] = sum;
    });
    for (int64_t k = 0; k < nnode_chunks; ++k)
        counts[k + 1] += counts[k];
    out.count = counts[nnode_chunks];
    int32_t* rank = out.rank.data();
    for_chunks(nnodes, [&](int64_t k, int64_t begin, int64_t end) {
        int64_t r = counts[k];
        for (int64_t w = begin >> 6; w < (end + 63) >> 6; ++w) {
            rank[w] = static_cast<int32_t>(r);
            r += bit_count(bits[w]);
        }
    });
    return 0;
}

void list_type_nodes(const type_nodes& nodes, int64_t nnodes, int32_t* list) {
    const uint64_t* bits = nodes.bits.data();
    const int32_t* rank = nodes.rank.data();
    for_chunks(nnodes, [&](int64_t, int64_t begin, int64_t end) {
        for (int64_t w = begin >> 6; w < (end + 63) >> 6; ++w) {
            int64_t r = rank[w];
            // Clearing the lowest set bit each round yields the nodes in ascending order.
            for (uint64_t b = bits[w]; b != 0; b &= b - 1)
                list[r++] = static_cast<int32_t>(64 * w + __builtin_ctzll(b));
        }
    });
}

void number_type_corners(const type_nodes& nodes, int32_t* corners, int64_t n) {
    const uint64_t* bits = nodes.bits.data();
    const int32_t* rank = nodes.rank.data();
    for_chunks(n, [&](int64_t, int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            const int64_t g = corners[i] - 1;
            // With nodes 3, 65 and 70 marked, corner 70 gives g = 69 in word 1: rank 1, one bit
            // below, plus 1 makes 3.
            corners[i] = static_cast<int32_t>(rank[g >> 6] + bits_below(bits[g >> 6], g) + 1);
        }
    });
}
