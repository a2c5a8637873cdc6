#include "filter/input/filter_id_index.h"

#include "filter/core/filter_log.h"
#include "filter/core/filter_parallel.h"

#include <omp.h>

#include <algorithm>
#include <limits>

int id_index::build(const int32_t* ids, int64_t n, repeated rule, const char* name) {
    dense_ = true;
    sorted_ = false;
    base_ = 0;
    release(table_);
    release(slots_);
    if (n <= 0)
        return 0;
    if (n > std::numeric_limits<int32_t>::max()) {
        log_message(LOG_ERROR, "can not allocate memory(%s).\n", name);
        return 255;
    }
    const int64_t nchunks = chunk_count(n);
    model_array<int32_t> part_lo, part_hi;
    if (allocate(part_lo, nchunks, name) != 0 || allocate(part_hi, nchunks, name) != 0)
        return 255;
    for_chunks(n, [&](int64_t c, int64_t begin, int64_t end) {
        int32_t l = ids[begin], h = ids[begin];
        for (int64_t r = begin + 1; r < end; ++r) {
            l = std::min(l, ids[r]);
            h = std::max(h, ids[r]);
        }
        part_lo[c] = l;
        part_hi[c] = h;
    });
    const int32_t lo = *std::min_element(part_lo.begin(), part_lo.end());
    const int32_t hi = *std::max_element(part_hi.begin(), part_hi.end());
    const int64_t range = static_cast<int64_t>(hi) - lo + 1;
    const bool last_wins = rule == repeated::last_wins;
    if (range <= 2 * n + 1024) {
        base_ = lo;
        return build_dense(ids, n, range, last_wins, name);
    }
    dense_ = false;
    return build_hashed(ids, n, last_wins, name);
}

// Each part owns one slice of the table and walks all ids in file order, so a
// repeated id resolves the same way whatever the number of threads.
int id_index::build_dense(const int32_t* ids, int64_t n, int64_t range, bool last_wins, const char* name) {
    if (allocate_populated(table_, range, name) != 0)
        return 255;
    const int64_t parts = n > k_parallel_min ? std::max(1, omp_get_max_threads()) : 1;
    int32_t* table = table_.data();
    const int64_t base = base_;
#pragma omp parallel for schedule(static) if (parts > 1)
    for (int64_t p = 0; p < parts; ++p) {
        const int64_t first = range * p / parts;
        const int64_t last = range * (p + 1) / parts;
        for (int64_t r = 0; r < n; ++r) {
            const int64_t at = ids[r] - base;
            if (at < first || at >= last)
                continue;
            if (last_wins || table[at] == 0)
                table[at] = static_cast<int32_t>(r + 1);
        }
    }
    return 0;
}

// Linear probing over a power-of-two table at most half full. Filled in file
// order, so the rule for a repeated id holds as it reads.
int id_index::build_hashed(const int32_t* ids, int64_t n, bool last_wins, const char* name) {
    uint32_t bits = 1;
    while ((int64_t{1} << bits) < 2 * n)
        ++bits;
    shift_ = 64 - bits;
    mask_ = (uint64_t{1} << bits) - 1;
    if (allocate(slots_, int64_t{1} << bits, name) != 0)
        return 255;
    slot* slots = slots_.data();
    for (int64_t r = 0; r < n; ++r) {
        const int32_t id = ids[r];
        uint64_t s = slot_of(id);
        int64_t probes = 0;
        while (slots[s].number != 0 && slots[s].id != id) {
            s = (s + 1) & mask_;
            if (++probes > k_max_run)
                return build_sorted(ids, n, last_wins, name);
        }
        if (slots[s].number == 0) {
            slots[s].id = id;
            slots[s].number = static_cast<int32_t>(r + 1);
        } else if (last_wins) {
            slots[s].number = static_cast<int32_t>(r + 1);
        }
    }
    // Short inserts can still line up into a long run, which every lookup
    // of an absent id starting in it would walk.
    return longest_run_within_bound() ? 0 : build_sorted(ids, n, last_wins, name);
}

bool id_index::longest_run_within_bound() const {
    const int64_t size = static_cast<int64_t>(slots_.size());
    // Start after an empty slot, so that a run across the end counts whole;
    // the table is at most half full, so there is one.
    int64_t start = 0;
    while (slots_[start].number != 0)
        ++start;
    int64_t run = 0;
    for (int64_t k = 1; k <= size; ++k) {
        run = slots_[(start + k) & static_cast<int64_t>(mask_)].number != 0 ? run + 1 : 0;
        if (run > k_max_run)
            return false;
    }
    return true;
}

// Pairs (id, position) sorted by id, then by position: the first or the last
// of a repeated id stays. O(n log n) whatever the ids.
int id_index::build_sorted(const int32_t* ids, int64_t n, bool last_wins, const char* name) {
    release(slots_);
    if (allocate(slots_, n, name) != 0)
        return 255;
    slot* pairs = slots_.data();
    for (int64_t r = 0; r < n; ++r)
        pairs[r] = slot{ids[r], static_cast<int32_t>(r + 1)};
    std::sort(pairs, pairs + n, [](const slot& a, const slot& b) {
        return a.id != b.id ? a.id < b.id : a.number < b.number;
    });
    int64_t kept = 0;
    for (int64_t r = 0; r < n; ++r) {
        if (kept > 0 && pairs[kept - 1].id == pairs[r].id) {
            if (last_wins)
                pairs[kept - 1] = pairs[r];
            continue;
        }
        pairs[kept++] = pairs[r];
    }
    slots_.resize(static_cast<size_t>(kept));
    sorted_ = true;
    return 0;
}

int32_t id_index::find_sorted(int32_t id) const {
    const slot* end = slots_.data() + slots_.size();
    const slot* at = std::lower_bound(slots_.data(), end, id, [](const slot& e, int32_t v) { return e.id < v; });
    return at != end && at->id == id ? at->number : 0;
}
