#pragma once

#include "filter/core/filter_array.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_parallel.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

// Takes the size of an open binary file and its first 4-byte integer as
// stored (a framed file starts with the length marker of its first record),
// then goes back to the start. Returns 0, or 255 after logging the cause;
// a file shorter than 4 bytes is "file too short for <first_what>".
int probe_record_file(std::FILE* fp, const char* path, const char* first_what, int64_t& size, int32_t& first);

// Reads [offset, offset + n) of fd into dst with positioned reads, which
// several threads may do at once; false when the file gives less.
bool read_at(int fd, char* dst, int64_t n, int64_t offset);

// Item of 2, 4 or 8 bytes with its bytes reversed.
template <typename T>
inline T byte_swapped(T v) {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8, "items are 2, 4 or 8 bytes");
    if constexpr (sizeof(T) == 2) {
        uint16_t u;
        std::memcpy(&u, &v, 2);
        u = __builtin_bswap16(u);
        std::memcpy(&v, &u, 2);
    } else if constexpr (sizeof(T) == 4) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        u = __builtin_bswap32(u);
        std::memcpy(&v, &u, 4);
    } else {
        uint64_t u;
        std::memcpy(&u, &v, 8);
        u = __builtin_bswap64(u);
        std::memcpy(&v, &u, 8);
    }
    return v;
}

// Sequential reader over one binary file, bare or with every record framed by
// two 4-byte length markers (before and after; their values are not used). It
// knows the file's real size, so every announced length is checked before
// memory is taken or bytes are read. Offsets are 64-bit.
//
// Large reads go in pieces of at most `piece` items (the blocksize) and 2 MB,
// so one buffer never grows with the file. With set_swap(true) every item of
// value(), items*() and array*() is byte-swapped right after it is read (a
// file whose byte order is not the machine's); record() and records() hand out
// the bytes as stored, and field() reads one item out of them, swapped alike.
//
// Every call returns 0, or 255 after logging "<path>: file too short for
// <what> ...", "can not read <what> ..." or "can not seek over <what> ...".
// After set_quiet(true) these are not logged and the caller words them;
// failed() tells them from a buffer that could not be allocated, which is
// always reported.
class record_reader {
public:
    record_reader(std::FILE* fp, const char* path, int64_t size, bool framed, int64_t piece)
        : fp_(fp), path_(path), size_(size), framed_(framed), piece_(std::max<int64_t>(1, piece)) {}

    void set_swap(bool swap) { swap_ = swap; }
    void set_quiet(bool quiet) { quiet_ = quiet; }
    // Caps one read piece at this many bytes instead of 2 MB.
    void set_piece_bytes(int64_t bytes) { piece_bytes_ = std::max<int64_t>(1, bytes); }

    const char* path() const { return path_; }
    int64_t size() const { return size_; }
    int64_t offset() const { return pos_; }
    // Bytes of markers around one record: 8 when framed, else 0.
    int64_t framing() const { return framed_ ? 8 : 0; }
    // Whether a size check, read or seek has failed.
    bool failed() const { return failed_; }

    // Fails unless count records of `each` payload bytes, with their markers,
    // fit in the rest of the file.
    int need(int64_t count, int64_t each, const char* what) const;
    // Fails unless n more bytes are in the file.
    int need_bytes(int64_t n, const char* what) const;
    // Steps over n bytes (markers included, as stored).
    int skip(int64_t n, const char* what);

    // One whole record of n bytes, as stored.
    int record(void* dst, int64_t n, const char* what);

    // One record holding one item.
    template <typename T>
    int value(T& v, const char* what) {
        if (record(&v, sizeof(T), what) != 0)
            return 255;
        if constexpr (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8) {
            if (swap_)
                v = byte_swapped(v);
        }
        return 0;
    }

    // The markers of a record of n payload bytes read piece by piece with
    // items*(): open_record checks that it fits and reads the leading marker.
    int open_record(int64_t n, const char* what);
    int close_record(const char* what);

    // n items read straight into dst (no markers), in pieces;
    // piece(dst + first, first, count) runs on each piece while it is fresh.
    template <typename T, typename F>
    int items_into(T* dst, int64_t n, const char* what, F&& piece) {
        if (need_bytes(bytes_of<T>(n), what) != 0)
            return 255;
        const int64_t step = items_per_piece(sizeof(T));
        for (int64_t first = 0; first < n; first += step) {
            const int64_t count = std::min(step, n - first);
            if (bytes(dst + first, count * static_cast<int64_t>(sizeof(T)), what) != 0)
                return 255;
            swap_items(dst + first, count);
            piece(dst + first, first, count);
        }
        return 0;
    }

    // n items read straight into dst, as items_into() reads them, but the
    // pieces go by positioned reads from several threads at once: one thread
    // copies a large array out of the page cache at a fraction of what the
    // memory can do. The reader is then after the items.
    template <typename T>
    int items_into_parallel(T* dst, int64_t n, const char* what) {
        const int64_t total = bytes_of<T>(n);
        if (need_bytes(total, what) != 0)
            return 255;
        const int64_t step = items_per_piece(sizeof(T)) * static_cast<int64_t>(sizeof(T));
        if (read_pieces_at(dst, total, step, what) != 0)
            return 255;
        swap_items(dst, n);
        return 0;
    }

    // The same, with piece(dst + first, first, count) run on each piece by
    // the thread that read it, while it is fresh: on several pieces at once
    // and in no set order, so it must touch only its own items.
    template <typename T, typename F>
    int items_into_parallel(T* dst, int64_t n, const char* what, F&& piece) {
        const int64_t total = bytes_of<T>(n);
        if (need_bytes(total, what) != 0)
            return 255;
        const int64_t step = items_per_piece(sizeof(T));
        if (n <= 0)
            return 0;
        const int64_t npieces = (n + step - 1) / step;
        model_array<int64_t> failed_at;
        if (!try_allocate(failed_at, npieces)) {
            log_message(LOG_ERROR, "can not allocate memory(%s).\n", "read pieces");
            return 255;
        }
        const int fd = fileno(fp_);
        const int64_t start = pos_;
        constexpr int64_t size = static_cast<int64_t>(sizeof(T));
#pragma omp parallel for schedule(static) if (npieces > 1)
        for (int64_t p = 0; p < npieces; ++p) {
            const int64_t first = p * step;
            const int64_t count = std::min(step, n - first);
            const bool ok = read_at(fd, reinterpret_cast<char*>(dst + first), count * size, start + first * size);
            failed_at[p] = ok ? -1 : start + first * size;
            if (!ok)
                continue;
            if constexpr (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8) {
                if (swap_)
                    for (int64_t i = first; i < first + count; ++i)
                        dst[i] = byte_swapped(dst[i]);
            }
            piece(dst + first, first, count);
        }
        return end_pieces(failed_at, start, total, what);
    }

    // n items read in pieces into a buffer of its own; use(items, first, count)
    // per piece.
    template <typename T, typename F>
    int items(int64_t n, const char* what, const char* buffer_name, F&& use) {
        if (need_bytes(bytes_of<T>(n), what) != 0)
            return 255;
        const int64_t step = items_per_piece(sizeof(T));
        model_array<T> buf;
        if (allocate(buf, std::min(step, n), buffer_name) != 0)
            return 255;
        for (int64_t first = 0; first < n; first += step) {
            const int64_t count = std::min(step, n - first);
            if (bytes(buf.data(), count * static_cast<int64_t>(sizeof(T)), what) != 0)
                return 255;
            swap_items(buf.data(), count);
            use(static_cast<const T*>(buf.data()), first, count);
        }
        return 0;
    }

    // One record of n items, read as items_into() does.
    template <typename T, typename F>
    int array_into(T* dst, int64_t n, const char* what, F&& piece) {
        if (open_record(bytes_of<T>(n), what) != 0 || items_into(dst, n, what, piece) != 0)
            return 255;
        return close_record(what);
    }

    template <typename T>
    int array_into(T* dst, int64_t n, const char* what) {
        return array_into(dst, n, what, [](T*, int64_t, int64_t) {});
    }

    // One record of n items, read as items_into_parallel() reads them.
    template <typename T>
    int array_into_parallel(T* dst, int64_t n, const char* what) {
        if (open_record(bytes_of<T>(n), what) != 0 || items_into_parallel(dst, n, what) != 0)
            return 255;
        return close_record(what);
    }

    template <typename T, typename F>
    int array_into_parallel(T* dst, int64_t n, const char* what, F&& piece) {
        if (open_record(bytes_of<T>(n), what) != 0 || items_into_parallel(dst, n, what, piece) != 0)
            return 255;
        return close_record(what);
    }

    // One record of n items, read as items() does.
    template <typename T, typename F>
    int array(int64_t n, const char* what, const char* buffer_name, F&& use) {
        if (open_record(bytes_of<T>(n), what) != 0 || items<T>(n, what, buffer_name, use) != 0)
            return 255;
        return close_record(what);
    }

    // count records of `each` bytes read in pieces; use(rec, stride, first, n)
    // per piece, where record first + i starts at rec + i * stride (past its
    // marker). The bytes are as stored: take items out with field(). When use
    // returns an int, a nonzero one stops the reading and is returned.
    template <typename F>
    int records(int64_t count, int64_t each, const char* what, const char* buffer_name, F&& use) {
        if (need(count, each, what) != 0)
            return 255;
        const int64_t stride = each + framing();
        // No records leaves the buffer empty: there is nothing to point into.
        if (stride == 0 || count == 0)
            return 0;
        const int64_t step = items_per_piece(stride);
        model_array<unsigned char> buf;
        if (allocate(buf, std::min(step, count) * stride, buffer_name) != 0)
            return 255;
        const unsigned char* rec = buf.data() + (framed_ ? 4 : 0);
        for (int64_t first = 0; first < count; first += step) {
            const int64_t n = std::min(step, count - first);
            if (bytes(buf.data(), n * stride, what) != 0)
                return 255;
            if constexpr (std::is_void_v<std::invoke_result_t<F&, const unsigned char*, int64_t, int64_t, int64_t>>) {
                use(rec, stride, first, n);
            } else {
                const int rc = use(rec, stride, first, n);
                if (rc != 0)
                    return rc;
            }
        }
        return 0;
    }

    // count records as records() hands them out, but read by several
    // threads at once, each piece into the buffer of its thread, so use()
    // runs on several pieces at the same time and in no set order. Errors
    // are those of records(); a failed read is reported at the first piece
    // that failed, and use() has then run on other pieces.
    template <typename F>
    int records_parallel(int64_t count, int64_t each, const char* what, const char* buffer_name, F&& use) {
        if (need(count, each, what) != 0)
            return 255;
        const int64_t stride = each + framing();
        const int64_t lead = framed_ ? 4 : 0;
        return read_parallel<unsigned char>(count, stride, what, buffer_name,
                                            [&](const unsigned char* mine, int64_t first, int64_t n) {
                                                use(mine + lead, stride, first, n);
                                            });
    }

    // n items as items() hands them out, but read as records_parallel()
    // reads its records: use() runs on several pieces at once, in no set
    // order, so it must write only the places of its own items.
    template <typename T, typename F>
    int items_parallel(int64_t n, const char* what, const char* buffer_name, F&& use) {
        if (need_bytes(bytes_of<T>(n), what) != 0)
            return 255;
        return read_parallel<T>(n, static_cast<int64_t>(sizeof(T)), what, buffer_name,
                                [&](T* mine, int64_t first, int64_t count) {
                                    if constexpr (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8) {
                                        if (swap_)
                                            for (int64_t i = 0; i < count; ++i)
                                                mine[i] = byte_swapped(mine[i]);
                                    }
                                    use(static_cast<const T*>(mine), first, count);
                                });
    }

    // One record of n items, read as items_parallel() reads them.
    template <typename T, typename F>
    int array_parallel(int64_t n, const char* what, const char* buffer_name, F&& use) {
        if (open_record(bytes_of<T>(n), what) != 0 || items_parallel<T>(n, what, buffer_name, use) != 0)
            return 255;
        return close_record(what);
    }

    // The item stored at p, in the machine's byte order.
    template <typename T>
    T field(const unsigned char* p) const {
        T v;
        std::memcpy(&v, p, sizeof(T));
        return swap_ ? byte_swapped(v) : v;
    }

private:
    // Bytes of n items, or -1 (which no check lets through) when that overflows.
    template <typename T>
    static int64_t bytes_of(int64_t n) {
        return n <= std::numeric_limits<int64_t>::max() / static_cast<int64_t>(sizeof(T))
                   ? n * static_cast<int64_t>(sizeof(T))
                   : -1;
    }

    template <typename T>
    void swap_items(T* p, int64_t n) const {
        if constexpr (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8) {
            if (!swap_)
                return;
#pragma omp parallel for schedule(static) if (n > k_parallel_min)
            for (int64_t i = 0; i < n; ++i)
                p[i] = byte_swapped(p[i]);
        } else {
            (void)p;
            (void)n;
        }
    }

    int64_t items_per_piece(int64_t item_bytes) const {
        return std::max<int64_t>(1, std::min(piece_, piece_bytes_ / std::max<int64_t>(1, item_bytes)));
    }

    // count units of `stride` bytes from the position, read in pieces by
    // positioned reads from several threads, each into a buffer of its own
    // (of B, whose size divides the stride); piece(buffer, first, n) per
    // piece. Moves past them, or reports the first piece that failed.
    template <typename B, typename F>
    int read_parallel(int64_t count, int64_t stride, const char* what, const char* buffer_name, F&& piece) {
        // No units leaves the buffer empty: there is nothing to point into.
        if (stride == 0 || count == 0)
            return 0;
        const int64_t step = std::min(items_per_piece(stride), std::max<int64_t>(1, k_thread_piece / stride));
        const int64_t npieces = (count + step - 1) / step;
        // A buffer per thread, or per piece when there are fewer pieces.
        const int64_t nbuffers = std::min<int64_t>(npieces, std::max(1, omp_get_max_threads()));
        const bool per_piece = npieces <= nbuffers;
        const int64_t buffer_units = std::min(step, count) * (stride / static_cast<int64_t>(sizeof(B)));
        model_array<B> buf;
        model_array<int64_t> failed_at;
        if (allocate(buf, nbuffers * buffer_units, buffer_name) != 0 ||
            allocate(failed_at, npieces, "read pieces") != 0)
            return 255;
        const int fd = fileno(fp_);
        const int64_t start = pos_;
#pragma omp parallel for schedule(static) if (npieces > 1)
        for (int64_t p = 0; p < npieces; ++p) {
            B* mine = buf.data() + (per_piece ? p : omp_get_thread_num()) * buffer_units;
            const int64_t first = p * step;
            const int64_t n = std::min(step, count - first);
            const int64_t at = start + first * stride;
            const bool ok = read_at(fd, reinterpret_cast<char*>(mine), n * stride, at);
            failed_at[p] = ok ? -1 : at;
            if (ok)
                piece(mine, first, n);
        }
        return end_pieces(failed_at, start, count * stride, what);
    }

    int too_short(const char* what) const;
    int marker(const char* what);
    int bytes(void* dst, int64_t n, const char* what);
    // The n bytes from the position into dst, in pieces of `step` bytes read
    // in parallel; moves past them.
    int read_pieces_at(void* dst, int64_t n, int64_t step, const char* what);
    // After pieces read at [start, start + n): reports the first failed one
    // (failed_at holds its offset, -1 for those read), else moves past them.
    int end_pieces(const model_array<int64_t>& failed_at, int64_t start, int64_t n, const char* what);

    // Bytes of the buffer of one thread in records_parallel().
    static constexpr int64_t k_thread_piece = int64_t{256} << 10;

    std::FILE* fp_;
    const char* path_;
    int64_t size_;
    bool framed_;
    int64_t piece_;
    int64_t piece_bytes_ = int64_t{2} << 20;
    bool swap_ = false;
    bool quiet_ = false;
    mutable bool failed_ = false;
    int64_t pos_ = 0;
};
