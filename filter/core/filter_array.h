#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "filter/core/filter_log.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FILTER_HAS_ASAN 1
#endif
#endif
#ifndef FILTER_HAS_ASAN
#define FILTER_HAS_ASAN 0
#endif

// The entry a fresh mapping holds already: the zero every anonymous page
// starts with. Constructing from it writes nothing, so a large array made of
// such entries costs no pass over its memory.
struct mapped_zero {};

// Allocator of the model's arrays. Arrays of 2 MB and more get their own
// mapping with transparent huge pages requested: first touching fresh memory
// page by page costs more than reading the input, and 2 MB pages cut that
// several times. That holds even with the page cache full, where a huge
// page may first cost the kernel compaction or reclaim: conversions without
// them, or with them only for arrays of 16 MB or more, took longer still.
template <typename T>
struct model_allocator {
    using value_type = T;
    static constexpr size_t k_huge = size_t{2} << 20;

    model_allocator() = default;
    template <typename U>
    model_allocator(const model_allocator<U>&) {}

    static size_t mapped_size(size_t n) { return (n * sizeof(T) + k_huge - 1) / k_huge * k_huge; }

    // The address sanitizer watches only heap blocks; keep every array there
    // (gcc says so by __SANITIZE_ADDRESS__, clang by __has_feature).
#if defined(__SANITIZE_ADDRESS__) || FILTER_HAS_ASAN
    static constexpr bool k_heap_only = true;
#else
    static constexpr bool k_heap_only = false;
#endif
    static bool mapped(size_t n) { return !k_heap_only && n * sizeof(T) >= k_huge; }

    T* allocate(size_t n) {
        if (n > static_cast<size_t>(-1) / sizeof(T) / 2)
            throw std::bad_alloc();
        if (!mapped(n))
            return std::allocator<T>().allocate(n);
        size_t size = mapped_size(n);
        // Map one huge page more, then trim, so the array starts on a 2 MB boundary.
        void* raw = mmap(nullptr, size + k_huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED)
            throw std::bad_alloc();
        char* base = static_cast<char*>(raw);
        size_t lead = (k_huge - reinterpret_cast<uintptr_t>(base) % k_huge) % k_huge;
        if (lead > 0)
            munmap(base, lead);
        munmap(base + lead + size, k_huge - lead);
        // Huge pages for the whole 2 MB units only: the last part of a unit
        // holds nothing and would be resident for the bytes at its start.
        const size_t whole = n * sizeof(T) / k_huge * k_huge;
        if (whole > 0)
            madvise(base + lead, whole, MADV_HUGEPAGE);
        return reinterpret_cast<T*>(base + lead);
    }

    template <typename U, typename... A>
    void construct(U* p, A&&... a) {
        if constexpr (sizeof...(A) == 1 && (std::is_same_v<std::decay_t<A>, mapped_zero> && ...)) {
            static_assert(std::is_trivially_default_constructible_v<U>, "only trivial entries start as zero bytes");
            // Heap blocks (the sanitizer's) hold no zeros of their own.
            if constexpr (k_heap_only)
                ::new (static_cast<void*>(p)) U();
        } else {
            ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
        }
    }

    void deallocate(T* p, size_t n) {
        if (!mapped(n))
            std::allocator<T>().deallocate(p, n);
        else
            munmap(p, mapped_size(n));
    }

    template <typename U>
    bool operator==(const model_allocator<U>&) const { return true; }
    template <typename U>
    bool operator!=(const model_allocator<U>&) const { return false; }
};

// The array type of the mesh model and of every large buffer.
template <typename T>
using model_array = std::vector<T, model_allocator<T>>;

// Runs f, which may allocate; false when memory ran out. The one place where
// std::bad_alloc is caught: every other allocation goes through it.
template <typename F>
bool try_alloc(F&& f) {
    try {
        f();
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The first touch of fresh memory costs a page fault per page, which is slow
// on some machines. Faulting the pages of a large array's storage in from
// several threads before it is filled takes that cost off the main thread;
// where the system cannot, the array is simply touched later.
template <typename T>
void populate(model_array<T>& v) {
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(v.data()) + page - 1) / page * page;
    const uintptr_t last = (reinterpret_cast<uintptr_t>(v.data() + v.capacity())) / page * page;
    if (page == 0 || last <= first || last - first < (uintptr_t(4) << 20))
        return;
    // The parts end on huge-page boundaries: threads that fault the same
    // huge page in wait for the one that clears it.
    const uintptr_t unit = std::max<uintptr_t>(page, model_allocator<T>::k_huge);
    const uintptr_t first_unit = first / unit;
    const int64_t units = static_cast<int64_t>((last + unit - 1) / unit - first_unit);
    const int64_t parts = std::min<int64_t>(64, units);
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < parts; ++i) {
        const uintptr_t lo = std::max(first, (first_unit + static_cast<uintptr_t>(units * i / parts)) * unit);
        const uintptr_t hi = std::min(last, (first_unit + static_cast<uintptr_t>(units * (i + 1) / parts)) * unit);
        if (hi > lo)
            madvise(reinterpret_cast<void*>(lo), static_cast<size_t>(hi - lo), MADV_POPULATE_WRITE);
    }
#else
    (void)v;
#endif
}

// n entries of mapped_zero, as a range to construct an array from.
class mapped_zeros {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = mapped_zero;
    using difference_type = std::ptrdiff_t;
    using pointer = const mapped_zero*;
    using reference = mapped_zero;

    explicit mapped_zeros(size_t i) : i_(static_cast<difference_type>(i)) {}
    mapped_zero operator*() const { return {}; }
    mapped_zero operator[](difference_type) const { return {}; }
    mapped_zeros& operator++() {
        ++i_;
        return *this;
    }
    mapped_zeros operator++(int) {
        mapped_zeros t = *this;
        ++i_;
        return t;
    }
    mapped_zeros& operator--() {
        --i_;
        return *this;
    }
    mapped_zeros operator--(int) {
        mapped_zeros t = *this;
        --i_;
        return t;
    }
    mapped_zeros& operator+=(difference_type d) {
        i_ += d;
        return *this;
    }
    mapped_zeros& operator-=(difference_type d) {
        i_ -= d;
        return *this;
    }
    mapped_zeros operator+(difference_type d) const { return mapped_zeros(*this) += d; }
    mapped_zeros operator-(difference_type d) const { return mapped_zeros(*this) -= d; }
    difference_type operator-(const mapped_zeros& o) const { return i_ - o.i_; }
    bool operator==(const mapped_zeros& o) const { return i_ == o.i_; }
    bool operator!=(const mapped_zeros& o) const { return i_ != o.i_; }
    bool operator<(const mapped_zeros& o) const { return i_ < o.i_; }
    bool operator>(const mapped_zeros& o) const { return i_ > o.i_; }
    bool operator<=(const mapped_zeros& o) const { return i_ <= o.i_; }
    bool operator>=(const mapped_zeros& o) const { return i_ >= o.i_; }

   private:
    difference_type i_;
};

// v afresh with n value-initialised entries, its pages faulted in by every
// thread. A large array is a fresh mapping, zero already: nothing is
// written to it, where clearing it on one thread would cost more than the
// faults; without `touch` not even its pages are, and the first writes
// fault them in. May throw std::bad_alloc.
template <typename T>
void assign_populated(model_array<T>& v, size_t n, bool touch = true) {
    model_array<T>().swap(v);
    if constexpr (std::is_trivially_default_constructible_v<T>) {
        if (model_allocator<T>::mapped(n)) {
            model_array<T> fresh(mapped_zeros(0), mapped_zeros(n));
            if (touch)
                populate(fresh);
            v.swap(fresh);
            return;
        }
    }
    v.reserve(n);
    populate(v);
    v.resize(n);
}

// Resizes v to n entries (value-initialised); false when n is out of range or
// memory ran out. Nothing is logged.
template <typename T, typename A>
bool try_allocate(std::vector<T, A>& v, int64_t n) {
    if (n < 0 || static_cast<uint64_t>(n) > v.max_size())
        return false;
    return try_alloc([&] { v.assign(static_cast<size_t>(n), T()); });
}

// The same for a model array: a large one is mapped afresh, zero already,
// and its pages are faulted in from every thread, rather than cleared one
// by one on the main thread.
template <typename T>
bool try_allocate(model_array<T>& v, int64_t n) {
    if (n < 0 || static_cast<uint64_t>(n) > v.max_size())
        return false;
    if (!model_allocator<T>::mapped(static_cast<size_t>(n)))
        return try_alloc([&] { v.assign(static_cast<size_t>(n), T()); });
    return try_alloc([&] { assign_populated(v, static_cast<size_t>(n)); });
}

// Resizes v to n entries (value-initialised). Returns 0, or 255 after logging
// "can not allocate memory(<name>).\n".
template <typename T, typename A>
int allocate(std::vector<T, A>& v, int64_t n, const char* name) {
    if (try_allocate(v, n))
        return 0;
    log_message(LOG_ERROR, "can not allocate memory(%s).\n", name);
    return 255;
}

// allocate() for an array that is filled at once afterwards: the old storage
// goes first and the new pages are faulted in before the entries are set.
template <typename T>
int allocate_populated(model_array<T>& v, int64_t n, const char* name) {
    const bool ok = n >= 0 && static_cast<uint64_t>(n) <= v.max_size() &&
                    try_alloc([&] { assign_populated(v, static_cast<size_t>(n)); });
    if (ok)
        return 0;
    log_message(LOG_ERROR, "can not allocate memory(%s).\n", name);
    return 255;
}

// allocate_populated() for an array whose entries the caller then writes
// in a parallel loop: the pages of a large one are first touched by the
// threads that fill them, each its own part, rather than all beforehand.
template <typename T>
int allocate_untouched(model_array<T>& v, int64_t n, const char* name) {
    const bool ok = n >= 0 && static_cast<uint64_t>(n) <= v.max_size() &&
                    try_alloc([&] { assign_populated(v, static_cast<size_t>(n), false); });
    if (ok)
        return 0;
    log_message(LOG_ERROR, "can not allocate memory(%s).\n", name);
    return 255;
}

// Releases a vector's storage.
template <typename T, typename A>
void release(std::vector<T, A>& v) {
    std::vector<T, A>().swap(v);
}
