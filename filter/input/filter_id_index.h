#pragma once

#include "filter/core/filter_array.h"

#include <cstdint>

// Maps ids (node or element ids as read) to 1-based positions in the array
// they were read from; find() gives 0 for an id that no entry carries. Ids
// that span a range not much larger than their count use a direct table;
// scattered ids an open-addressing hash table. Ids come from the input, so
// they must not choose the cost: a table with a probe run longer than
// k_max_run is given up for a sorted one (binary search). The table is
// read-only after build(), so lookups may run in parallel.
class id_index {
public:
    // Which of the entries carrying the same id find() names.
    enum class repeated { first_wins, last_wins };

    // Indexes the n ids (n below 2^31). Returns 0, or 255 after logging
    // "can not allocate memory(<name>).\n".
    int build(const int32_t* ids, int64_t n, repeated rule, const char* name);

    int32_t find(int32_t id) const {
        if (dense_) {
            const uint64_t at = static_cast<uint64_t>(static_cast<int64_t>(id) - base_);
            return at < static_cast<uint64_t>(table_.size()) ? table_[at] : 0;
        }
        if (sorted_)
            return find_sorted(id);
        uint64_t s = slot_of(id);
        for (;;) {
            const slot& e = slots_[s];
            if (e.number == 0 || e.id == id)
                return e.number;
            s = (s + 1) & mask_;
        }
    }

    enum class layout { dense, hashed, sorted };
    layout kind() const { return dense_ ? layout::dense : sorted_ ? layout::sorted : layout::hashed; }

    // The hash of an id: every bit of it moves every bit of the result (the
    // 64-bit finaliser of MurmurHash3). A multiplicative hash keeps the high
    // bits of the product only, and ids chosen to share them collide.
    static uint64_t mix(int32_t id) {
        uint64_t x = static_cast<uint32_t>(id);
        x ^= x >> 33;
        x *= 0xFF51AFD7ED558CCDull;
        x ^= x >> 33;
        x *= 0xC4CEB9FE1A85EC53ull;
        x ^= x >> 33;
        return x;
    }

    // Longest run of occupied slots a hashed table may have. At most half
    // full with a mixing hash, runs this long do not occur by chance even in
    // tables of 2^32 slots; only ids chosen against the hash make them.
    static constexpr int64_t k_max_run = 256;

private:
    // A hash slot: number 0 marks it empty. Id and number side by side, so a
    // lookup touches one cache line. The sorted form holds the same pairs.
    struct slot {
        int32_t id;
        int32_t number;
    };

    uint64_t slot_of(int32_t id) const { return mix(id) >> shift_; }
    int32_t find_sorted(int32_t id) const;

    int build_dense(const int32_t* ids, int64_t n, int64_t range, bool last_wins, const char* name);
    int build_hashed(const int32_t* ids, int64_t n, bool last_wins, const char* name);
    int build_sorted(const int32_t* ids, int64_t n, bool last_wins, const char* name);
    bool longest_run_within_bound() const;

    bool dense_ = true;
    bool sorted_ = false;
    int64_t base_ = 0;
    model_array<int32_t> table_;  // dense: position of id base_ + i, or 0
    model_array<slot> slots_;     // hashed: a power of two, at most half full
    uint32_t shift_ = 63;
    uint64_t mask_ = 0;
};
