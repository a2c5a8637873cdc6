#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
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

// Allocator of the model's arrays. Arrays of 2 MB and more get their own
// mapping with transparent huge pages requested: first touching fresh memory
// page by page costs more than reading the input, and 2 MB pages cut that
// several times.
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
    static bool mapped(size_t) { return false; }
#else
    static bool mapped(size_t n) { return n * sizeof(T) >= k_huge; }
#endif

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

// v afresh with n value-initialised entries, its pages faulted in by every
// thread before the zeros go in. May throw std::bad_alloc.
template <typename T>
void assign_populated(model_array<T>& v, size_t n) {
    model_array<T>().swap(v);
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

// The same for a model array: a large one is mapped afresh and its pages
// are faulted in from every thread before the zeros go in, rather than
// cleared one by one on the main thread.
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

// Releases a vector's storage.
template <typename T, typename A>
void release(std::vector<T, A>& v) {
    std::vector<T, A>().swap(v);
}
