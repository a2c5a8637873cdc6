#pragma once

#include "filter/core/filter_array.h"

#include <cstdint>

// Maps ids (node or element ids as read) to 1-based positions in the array
// they were read from; find() gives 0 for an id that no entry carries. Ids
// that span a range not much larger than their count use a direct table;
// scattered ids an open-addressing hash table. The table is read-only after
// build(), so lookups may run in parallel.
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
        uint64_t s = slot_of(id);
        for (;;) {
            const slot& e = slots_[s];
            if (e.number == 0 || e.id == id)
                return e.number;
            s = (s + 1) & mask_;
        }
    }

private:
    // A hash slot: number 0 marks it empty. Id and number side by side, so a
    // lookup touches one cache line.
    struct slot {
        int32_t id;
        int32_t number;
    };

    uint64_t slot_of(int32_t id) const {
        // Fibonacci hashing spreads strided ids (10, 20, 30 ...) evenly.
        return (static_cast<uint64_t>(static_cast<uint32_t>(id)) * 0x9E3779B97F4A7C15ull) >> shift_;
    }

    int build_dense(const int32_t* ids, int64_t n, int64_t range, bool last_wins, const char* name);
    int build_hashed(const int32_t* ids, int64_t n, bool last_wins, const char* name);

    bool dense_ = true;
    int64_t base_ = 0;
    model_array<int32_t> table_;  // dense: position of id base_ + i, or 0
    model_array<slot> slots_;     // hashed: a power of two, at most half full
    uint32_t shift_ = 63;
    uint64_t mask_ = 0;
};
