// Legacy VTK files (".vtk"), versions 1.0 to 5.1:
//
//   # vtk DataFile Version X.Y
//   <title line>
//   ASCII | BINARY
//   DATASET STRUCTURED_POINTS | STRUCTURED_GRID | RECTILINEAR_GRID | POLYDATA | UNSTRUCTURED_GRID
//   <geometry keywords of the dataset kind>
//   POINT_DATA n | CELL_DATA n, each followed by its attributes:
//     SCALARS name type [ncomp] [LOOKUP_TABLE name] | COLOR_SCALARS name n | LOOKUP_TABLE name n
//     VECTORS | NORMALS name type | TEXTURE_COORDINATES name dim type | TENSORS | TENSORS6 name type
//     GLOBAL_IDS | PEDIGREE_IDS name type | FIELD name narrays, then per array: name ncomp ntuples type
//
// Keywords are case-blind. A cell list is either "n size" followed by size
// integers (per cell its point count, then its points), or (5.x) "noffsets
// nconn" followed by OFFSETS type ... and CONNECTIVITY type ... A METADATA
// block after a data array runs to the next empty line and is skipped.
// BINARY data follow the keyword line at once, big-endian; vtkIdType is 4
// bytes there, long 8. The whole file is read into memory; every count is
// checked against what is left of it before anything is allocated.
#include "filter/vtk/filter_vtk_legacy.h"

#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_parallel.h"
#include "filter/input/filter_record_reader.h"
#include "filter/input/filter_text_numbers.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int64_t k_int64_max = std::numeric_limits<int64_t>::max();

bool same_word(std::string_view a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// A data type of the format.
enum class value_kind { signed_int, unsigned_int, real, bit, text };

struct data_type {
    const char* name;
    int size;  // bytes of one value in a BINARY file
    value_kind kind;
};

const data_type k_types[] = {
    {"bit", 0, value_kind::bit},
    {"unsigned_char", 1, value_kind::unsigned_int},
    {"char", 1, value_kind::signed_int},
    {"signed_char", 1, value_kind::signed_int},
    {"unsigned_short", 2, value_kind::unsigned_int},
    {"short", 2, value_kind::signed_int},
    {"unsigned_int", 4, value_kind::unsigned_int},
    {"int", 4, value_kind::signed_int},
    {"unsigned_long", 8, value_kind::unsigned_int},
    {"long", 8, value_kind::signed_int},
    {"unsigned_long_long", 8, value_kind::unsigned_int},
    {"long_long", 8, value_kind::signed_int},
    {"float", 4, value_kind::real},
    {"double", 8, value_kind::real},
    {"vtkIdType", 4, value_kind::signed_int},
    {"vtktypeint8", 1, value_kind::signed_int},
    {"vtktypeuint8", 1, value_kind::unsigned_int},
    {"vtktypeint16", 2, value_kind::signed_int},
    {"vtktypeuint16", 2, value_kind::unsigned_int},
    {"vtktypeint32", 4, value_kind::signed_int},
    {"vtktypeuint32", 4, value_kind::unsigned_int},
    {"vtktypeint64", 8, value_kind::signed_int},
    {"vtktypeuint64", 8, value_kind::unsigned_int},
    {"vtktypefloat32", 4, value_kind::real},
    {"vtktypefloat64", 8, value_kind::real},
    {"string", 0, value_kind::text},
    {"utf8_string", 0, value_kind::text},
};

const data_type* type_named(std::string_view name) {
    for (const data_type& t : k_types)
        if (same_word(name, t.name))
            return &t;
    return nullptr;
}

// Value i of n big-endian values of type t at p, as a double (exact for
// every integer up to 2^53, which covers every count and point number).
double binary_value(const data_type& t, const unsigned char* p) {
    switch (t.size) {
    case 1:
        return t.kind == value_kind::signed_int ? static_cast<double>(static_cast<int8_t>(p[0]))
                                                : static_cast<double>(p[0]);
    case 2: {
        uint16_t u;
        std::memcpy(&u, p, 2);
        u = __builtin_bswap16(u);
        return t.kind == value_kind::signed_int ? static_cast<double>(static_cast<int16_t>(u)) : static_cast<double>(u);
    }
    case 4: {
        uint32_t u;
        std::memcpy(&u, p, 4);
        u = __builtin_bswap32(u);
        if (t.kind == value_kind::real) {
            float f;
            std::memcpy(&f, &u, 4);
            return static_cast<double>(f);
        }
        return t.kind == value_kind::signed_int ? static_cast<double>(static_cast<int32_t>(u)) : static_cast<double>(u);
    }
    default: {
        uint64_t u;
        std::memcpy(&u, p, 8);
        u = __builtin_bswap64(u);
        if (t.kind == value_kind::real) {
            double d;
            std::memcpy(&d, &u, 8);
            return d;
        }
        return t.kind == value_kind::signed_int ? static_cast<double>(static_cast<int64_t>(u)) : static_cast<double>(u);
    }
    }
}

// The integer of value p, exactly (a 64-bit value beyond 2^53 stays exact).
int64_t binary_integer(const data_type& t, const unsigned char* p, bool& ok) {
    ok = true;
    if (t.kind == value_kind::real) {
        const double d = binary_value(t, p);
        ok = std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e18;
        return ok ? static_cast<int64_t>(d) : 0;
    }
    if (t.size == 8) {
        uint64_t u;
        std::memcpy(&u, p, 8);
        u = __builtin_bswap64(u);
        if (t.kind == value_kind::unsigned_int && u > static_cast<uint64_t>(k_int64_max)) {
            ok = false;
            return 0;
        }
        return static_cast<int64_t>(u);
    }
    return static_cast<int64_t>(binary_value(t, p));
}

// The file in memory and a cursor over it.
class legacy_file {
   public:
    // mapped: the bytes are a read-only mapping of the file, whose pages
    // behind the cursor may be given back.
    legacy_file(const std::string& path, const char* data, int64_t size, bool mapped)
        : path_(path), b_(data), e_(data + size), p_(b_), at_(b_), mapped_(mapped), kept_(b_) {}

    const char* path() const { return path_.c_str(); }
    bool binary = false;

    // Logs "<path> line N: <message>" (ASCII) or "<path> at byte N: ..."
    // (BINARY) for the place of the last word read; returns 255.
    int fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char text[1024];
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        if (binary)
            log_message(LOG_ERROR, "%s at byte %lld: %s\n", path(), static_cast<long long>(at_ - b_), text);
        else
            log_message(LOG_ERROR, "%s line %lld: %s\n", path(), static_cast<long long>(line_of(at_)), text);
        return 255;
    }

    // The next blank-separated word (line ends count as blanks); false at
    // the end of the file.
    bool word(std::string_view& w) {
        while (p_ < e_ && is_space(*p_))
            ++p_;
        at_ = p_;
        if (p_ == e_)
            return false;
        const char* s = p_;
        while (p_ < e_ && !is_space(*p_))
            ++p_;
        w = std::string_view(s, static_cast<size_t>(p_ - s));
        line_open_ = true;
        return true;
    }

    // The next word without moving past it; empty at the end.
    std::string_view peek() {
        const char* save = p_;
        const char* save_at = at_;
        const bool save_open = line_open_;
        std::string_view w;
        if (!word(w))
            w = std::string_view();
        p_ = save;
        at_ = save_at;
        line_open_ = save_open;
        return w;
    }

    // The rest of the current line (without its line end); the cursor moves
    // to the start of the next.
    std::string_view rest_of_line() {
        at_ = p_;
        const char* s = p_;
        while (p_ < e_ && *p_ != '\n')
            ++p_;
        const char* end = p_;
        if (p_ < e_)
            ++p_;
        while (end > s && (end[-1] == '\r'))
            --end;
        line_open_ = false;
        return std::string_view(s, static_cast<size_t>(end - s));
    }

    // Binary data begin on the line after their keyword line: the rest of
    // that line is passed over, unless it has been already.
    void to_next_line() {
        if (line_open_) {
            while (p_ < e_ && *p_ != '\n')
                ++p_;
            if (p_ < e_)
                ++p_;
        }
        line_open_ = false;
        at_ = p_;
    }

    int64_t left() const { return static_cast<int64_t>(e_ - p_); }
    const char* cursor() const { return p_; }
    const char* end() const { return e_; }
    // After words read by parse_words: the cursor goes past the last of them,
    // `word_at` is the word a message names.
    void words_read(const char* past, const char* word_at) {
        p_ = past;
        at_ = word_at;
        line_open_ = true;
    }
    const unsigned char* here() const { return reinterpret_cast<const unsigned char*>(p_); }
    void advance(int64_t n) {
        p_ += n;
        line_open_ = false;
    }
    bool at_end() { return peek().empty(); }

    // The next n bytes of a mapped file are mapped in by every thread at
    // once, ahead of the loops that read them: faulting them in one by one
    // from the reading threads costs more.
    void map_in(int64_t n) { map_in(p_, p_ + std::min<int64_t>(n, e_ - p_)); }
    void map_in(const char* lo, const char* hi) {
#ifdef MADV_POPULATE_READ
        constexpr int64_t k_least = int64_t{4} << 20;
        if (mapped_ && hi - lo >= k_least)
            advise(reinterpret_cast<uintptr_t>(lo), reinterpret_cast<uintptr_t>(hi), MADV_POPULATE_READ, false);
#else
        (void)lo;
        (void)hi;
#endif
    }

    // The pages of a mapped file that the cursor has passed leave memory
    // (a message's line count reads them from the page cache again): only
    // the array being read is resident, not the whole file.
    void give_back() {
        if (give_back(kept_, p_))
            kept_ = p_;
    }
    // The whole pages of [lo, hi), text that has been read, leave memory
    // when they are many; true when they did.
    bool give_back(const char* lo, const char* hi) {
        constexpr uintptr_t k_unit = uintptr_t{8} << 20;
        if (!mapped_ || hi <= lo || static_cast<uintptr_t>(hi - lo) < k_unit)
            return false;
        return advise(reinterpret_cast<uintptr_t>(lo), reinterpret_cast<uintptr_t>(hi), MADV_DONTNEED, true);
    }

   private:
    // madvise over [lo, hi) in parts on every thread (the kernel's work
    // for many pages is long): whole pages only when `inward`, else every
    // page the range touches. False when no whole page is in it.
    static bool advise(uintptr_t lo, uintptr_t hi, int advice, bool inward) {
        const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        if (page == 0)
            return false;
        const uintptr_t from = inward ? (lo + page - 1) / page * page : lo / page * page;
        const uintptr_t to = inward ? hi / page * page : hi;
        if (to <= from + page)
            return false;
        const uintptr_t pages = (to - from + page - 1) / page;
        const int64_t parts = static_cast<int64_t>(std::min<uintptr_t>(64, std::max<uintptr_t>(1, pages / 256)));
#pragma omp parallel for schedule(static) if (parts > 1)
        for (int64_t i = 0; i < parts; ++i) {
            const uintptr_t a = from + pages * static_cast<uintptr_t>(i) / static_cast<uintptr_t>(parts) * page;
            const uintptr_t b =
                i + 1 == parts ? to
                               : from + pages * static_cast<uintptr_t>(i + 1) / static_cast<uintptr_t>(parts) * page;
            if (b > a)
                madvise(reinterpret_cast<void*>(a), static_cast<size_t>(b - a), advice);
        }
        return true;
    }

    int64_t line_of(const char* q) const {
        return 1 + std::count(b_, q, '\n');
    }

    std::string path_;
    const char* b_;
    const char* e_;
    const char* p_;
    const char* at_;
    bool line_open_ = false;  // a word of the current line has been read
    bool mapped_;
    const char* kept_;  // pages from this one on are still mapped in
};

// A count of the file: a non-negative integer.
int read_count(legacy_file& f, const char* what, int64_t& n) {
    std::string_view w;
    if (!f.word(w))
        return f.fail("the file ends before %s.", what);
    tokens in(w);
    if (next_int64(in, n) != num::ok || n < 0)
        return f.fail("%s is %s, not a count.", what, quoted(w).c_str());
    return 0;
}

int read_type(legacy_file& f, const char* what, const data_type*& t) {
    std::string_view w;
    if (!f.word(w))
        return f.fail("the file ends before the data type of %s.", what);
    t = type_named(w);
    if (!t)
        return f.fail("%s has the data type %s, which is no VTK data type.", what, quoted(w).c_str());
    if (t->kind == value_kind::bit)
        return f.fail("%s holds bit values, which are not read; write them as unsigned_char.", what);
    return 0;
}

// Before n values are allocated: they must fit in what is left of the file
// (a BINARY value takes its size, an ASCII one at least a digit and a blank).
int check_room(legacy_file& f, const char* what, int64_t n, const data_type& t) {
    const int64_t each = f.binary ? t.size : 2;
    if (n > (f.left() + 1) / std::max(1, static_cast<int>(each)) || n > k_int64_max / 8) {
        return f.fail("%s announces %lld values, but only %lld bytes follow.", what, static_cast<long long>(n),
                      static_cast<long long>(f.left()));
    }
    return 0;
}

// The words of [q, qe): the bytes that are no blank and follow one (or
// start the range). Sixteen neighbour pairs at a time on the processor's
// vector units: the count is a pass over all the text ahead of the parse.
int64_t count_words(const char* q, const char* qe) {
    if (q >= qe)
        return 0;
    const int64_t n = qe - q;
    int64_t words = is_space(q[0]) ? 0 : 1;
    typedef unsigned char bytes16 __attribute__((vector_size(16)));
    auto blanks = [](bytes16 c) { return static_cast<bytes16>((c == ' ') | (c == '\n') | (c == '\t') | (c == '\r')); };
    int64_t i = 1;
    // Lanes count to at most 255 before they are summed.
    while (i + 16 <= n) {
        bytes16 acc = {};
        for (int round = 0; round < 255 && i + 16 <= n; ++round, i += 16) {
            bytes16 cur, prev;
            std::memcpy(&cur, q + i, 16);
            std::memcpy(&prev, q + i - 1, 16);
            acc -= blanks(prev) & ~blanks(cur);
        }
        for (int k = 0; k < 16; ++k)
            words += acc[k];
    }
    for (; i < n; ++i)
        words += is_space(q[i - 1]) && !is_space(q[i]);
    return words;
}

// Bytes of text counted in one round at most.
constexpr int64_t k_count_round = int64_t{64} << 20;

// Bytes of text one thread counts or parses at a time.
constexpr int64_t k_text_piece = int64_t{1} << 18;

// The next n words of an ASCII file, parsed on every thread: parse(word, i)
// converts word i into its place only, false when it is no number of the
// kind. The text ahead is cut at blanks into pieces, the pieces' words are
// counted (in rounds, each sized from the bytes per word seen so far, so the
// text after the n words is barely touched), then parsed from their known
// first word numbers. The message of the first bad word or of the file's end
// is the one a word-by-word read gives. Returns 0 or 255.
template <typename Parse>
int parse_words(legacy_file& f, const char* what, int64_t n, const char* noun, Parse&& parse) {
    if (n <= 0)
        return 0;
    const char* const e = f.end();
    std::vector<const char*> cuts{f.cursor()};  // piece k is [cuts[k], cuts[k + 1])
    std::vector<int64_t> first{0};              // piece k's first word number
    int64_t found = 0;
    while (found < n && cuts.back() < e) {
        const char* from = cuts.back();
        const int64_t scanned = from - f.cursor();
        // At least two bytes a word (a digit and a blank) before any are seen.
        const double per_word = found > 0 ? static_cast<double>(scanned) / static_cast<double>(found) : 2.0;
        // Rounds of at most k_count_round bytes, whose text goes back after.
        const int64_t want = std::min<int64_t>(
            {e - from, static_cast<int64_t>(per_word * 1.05 * static_cast<double>(n - found)) + 4096, k_count_round});
        // The round's text is mapped in by every thread before it is cut.
        f.map_in(from, from + want);
        const size_t round_first = cuts.size() - 1;
        for (const char* at = from; at < from + want && at < e;) {
            const char* cut = std::min(e, at + k_text_piece);
            while (cut < e && !is_space(*cut))
                ++cut;
            cuts.push_back(cut);
            at = cut;
        }
        const int64_t pieces = static_cast<int64_t>(cuts.size() - 1 - round_first);
        std::vector<int64_t> count(static_cast<size_t>(pieces), 0);
#pragma omp parallel for schedule(static) if (pieces > 1)
        for (int64_t k = 0; k < pieces; ++k) {
            count[static_cast<size_t>(k)] =
                count_words(cuts[round_first + static_cast<size_t>(k)], cuts[round_first + static_cast<size_t>(k) + 1]);
        }
        for (int64_t k = 0; k < pieces; ++k) {
            found += count[static_cast<size_t>(k)];
            first.push_back(found);
        }
        // Counted text that holds the words only leaves memory; the parse
        // maps it in again batch by batch, so little more than a round and a
        // batch of it is resident.
        if (found < n)
            f.give_back(from, cuts.back());
    }
    // Pieces that hold one of the n words.
    int64_t pieces = 0;
    while (pieces + 1 < static_cast<int64_t>(first.size()) && first[static_cast<size_t>(pieces)] < n)
        ++pieces;
    std::vector<int64_t> bad(static_cast<size_t>(pieces), -1);
    std::vector<const char*> bad_at(static_cast<size_t>(pieces), nullptr);
    const char* past = f.cursor();
    const char* last_at = f.cursor();
    // In batches of pieces, the pages of each going back after it.
    constexpr int64_t k_batch = 256;
    for (int64_t batch = 0; batch < pieces; batch += k_batch) {
        const int64_t batch_end = std::min(pieces, batch + k_batch);
#pragma omp parallel for schedule(static) if (batch_end - batch > 1)
        for (int64_t k = batch; k < batch_end; ++k) {
            const char* q = cuts[static_cast<size_t>(k)];
            const char* qe = cuts[static_cast<size_t>(k) + 1];
            for (int64_t i = first[static_cast<size_t>(k)]; i < n; ++i) {
                while (q < qe && is_space(*q))
                    ++q;
                if (q == qe)
                    break;
                const char* w = q;
                while (q < qe && !is_space(*q))
                    ++q;
                if (!parse(std::string_view(w, static_cast<size_t>(q - w)), i)) {
                    bad[static_cast<size_t>(k)] = i;
                    bad_at[static_cast<size_t>(k)] = w;
                    break;
                }
                if (i + 1 == n) {
                    past = q;
                    last_at = w;
                }
            }
        }
        // The last piece may run on past the words.
        f.give_back(cuts[static_cast<size_t>(batch)],
                    cuts[static_cast<size_t>(batch_end < pieces ? batch_end : batch_end - 1)]);
    }
    for (int64_t k = 0; k < pieces; ++k) {
        const int64_t i = bad[static_cast<size_t>(k)];
        if (i < 0)
            continue;
        const char* w = bad_at[static_cast<size_t>(k)];
        const char* we = w;
        while (we < e && !is_space(*we))
            ++we;
        f.words_read(we, w);
        return f.fail("%s: value %lld is %s, not %s.", what, static_cast<long long>(i + 1),
                      quoted(std::string_view(w, static_cast<size_t>(we - w))).c_str(), noun);
    }
    if (found < n) {
        f.words_read(e, e);
        return f.fail("%s: the file ends after %lld of its %lld values.", what, static_cast<long long>(found),
                      static_cast<long long>(n));
    }
    f.words_read(past, last_at);
    return 0;
}

// n values of type t; use(i, value) per value, on several threads at once
// (use writes value i's place only). Integers are exact in
// a double up to 2^53; for larger ones see read_integers.
template <typename F>
int read_values(legacy_file& f, const char* what, int64_t n, const data_type& t, F&& use) {
    if (t.kind == value_kind::text)
        return f.fail("%s holds strings, which are not read.", what);
    if (check_room(f, what, n, t) != 0)
        return 255;
    if (f.binary) {
        f.to_next_line();
        if (n * t.size > f.left())
            return f.fail("%s: the file ends within its %lld values.", what, static_cast<long long>(n));
        f.map_in(n * t.size);
        // Each value goes to its own place: the conversion runs on every thread.
        const unsigned char* p = f.here();
        const int size = t.size;
#pragma omp parallel for schedule(static) if (n > k_parallel_min)
        for (int64_t i = 0; i < n; ++i)
            use(i, binary_value(t, p + i * size));
        f.advance(n * t.size);
        return 0;
    }
    if (t.kind == value_kind::real) {
        return parse_words(f, what, n, "a number", [&](std::string_view w, int64_t i) {
            tokens in(w);
            float v = 0.0f;
            if (next_float(in, v) != num::ok || in.skip())
                return false;
            use(i, static_cast<double>(v));
            return true;
        });
    }
    return parse_words(f, what, n, "an integer", [&](std::string_view w, int64_t i) {
        tokens in(w);
        int64_t v = 0;
        if (next_int64(in, v) != num::ok || in.skip())
            return false;
        use(i, static_cast<double>(v));
        return true;
    });
}

// n integers into out (cell lists, offsets, cell types).
int read_integers(legacy_file& f, const char* what, int64_t n, const data_type& t, model_array<int64_t>& out) {
    if (t.kind == value_kind::text)
        return f.fail("%s holds strings, not integers.", what);
    // Every value is written by the threads that read them.
    if (check_room(f, what, n, t) != 0 || allocate_untouched(out, n, what) != 0)
        return 255;
    if (f.binary) {
        f.to_next_line();
        if (n * t.size > f.left())
            return f.fail("%s: the file ends within its %lld values.", what, static_cast<long long>(n));
        f.map_in(n * t.size);
        const unsigned char* p = f.here();
        // Each chunk notes its first bad value; the first of those is reported.
        model_array<int64_t> bad;
        if (allocate(bad, chunk_count(n), "value checks") != 0)
            return 255;
        int64_t* o = out.data();
        for_chunks(n, [&](int64_t c, int64_t begin, int64_t end) {
            bad[c] = -1;
            for (int64_t i = begin; i < end; ++i) {
                bool ok = true;
                o[i] = binary_integer(t, p + i * t.size, ok);
                if (!ok && bad[c] < 0)
                    bad[c] = i;
            }
        });
        for (int64_t b : bad) {
            if (b >= 0)
                return f.fail("%s: value %lld is no integer the mesh can use.", what, static_cast<long long>(b + 1));
        }
        f.advance(n * t.size);
        return 0;
    }
    int64_t* o = out.data();
    return parse_words(f, what, n, "an integer", [&](std::string_view w, int64_t i) {
        tokens in(w);
        return next_int64(in, o[i]) == num::ok && !in.skip();
    });
}

// n values into a float array.
int read_floats(legacy_file& f, const char* what, int64_t n, const data_type& t, model_array<float>& out) {
    if (check_room(f, what, n, t) != 0 || allocate_untouched(out, n, what) != 0)
        return 255;
    float* o = out.data();
    return read_values(f, what, n, t, [&](int64_t i, double v) { o[i] = static_cast<float>(v); });
}

// A METADATA block after a data array: up to the next empty line.
void skip_metadata(legacy_file& f) {
    if (!same_word(f.peek(), "METADATA"))
        return;
    std::string_view w;
    f.word(w);
    f.rest_of_line();
    while (f.left() > 0) {
        std::string_view line = f.rest_of_line();
        while (!line.empty() && is_space(line.back()))
            line.remove_suffix(1);
        while (!line.empty() && is_space(line.front()))
            line.remove_prefix(1);
        if (line.empty())
            break;
    }
}

// The mark of an ASCII list word that 32 bits do not hold.
constexpr int32_t k_wide = std::numeric_limits<int32_t>::min();

// The words of ASCII text from `begin`, read in rising order: value(k) is
// word k as an integer (the text was parsed once already, so it is one).
struct ascii_words {
    const char* begin;
    const char* end;
    const char* at = begin;
    int64_t next = 0;  // the number of the word at `at`

    int64_t value(int64_t k) {
        for (;; ++next) {
            while (at < end && is_space(*at))
                ++at;
            const char* w = at;
            while (at < end && !is_space(*at))
                ++at;
            if (next == k || at >= end) {
                ++next;
                tokens in(std::string_view(w, static_cast<size_t>(at - w)));
                int64_t v = 0;
                next_int64(in, v);
                return v;
            }
        }
    }
};

// A cell list (CELLS, VERTICES, LINES, POLYGONS, TRIANGLE_STRIPS) in either
// form: offsets (ncells + 1) and connectivity.
struct cell_list {
    model_array<int64_t> offsets;
    model_array<int64_t> connectivity;
    int64_t counted = -1;  // cells of a list only checked (no offsets kept)
    int64_t count() const {
        return counted >= 0 ? counted : offsets.empty() ? 0 : static_cast<int64_t>(offsets.size()) - 1;
    }
};

// With keep false (the cells of a later step, of which only the counts
// matter) the counts are checked but no connectivity is made.
int read_cell_list(legacy_file& f, const char* keyword, cell_list& out, bool keep = true) {
    int64_t a = 0, b = 0;
    char what[64];
    std::snprintf(what, sizeof what, "%s", keyword);
    if (read_count(f, what, a) != 0 || read_count(f, what, b) != 0)
        return 255;
    if (same_word(f.peek(), "OFFSETS")) {
        // a offsets (one more than the cells), b connectivity entries.
        std::string_view w;
        f.word(w);
        const data_type* t = nullptr;
        char name[96];
        std::snprintf(name, sizeof name, "%s OFFSETS", keyword);
        if (read_type(f, name, t) != 0 || read_integers(f, name, a, *t, out.offsets) != 0)
            return 255;
        skip_metadata(f);
        if (!f.word(w) || !same_word(w, "CONNECTIVITY"))
            return f.fail("%s: CONNECTIVITY must follow the offsets.", keyword);
        std::snprintf(name, sizeof name, "%s CONNECTIVITY", keyword);
        if (read_type(f, name, t) != 0 || read_integers(f, name, b, *t, out.connectivity) != 0)
            return 255;
        skip_metadata(f);
        if (a == 0) {
            if (b != 0)
                return f.fail("%s: %lld connectivity entries, but no offsets.", keyword, static_cast<long long>(b));
            return allocate(out.offsets, 1, "offsets");
        }
        if (out.offsets[0] != 0)
            return f.fail("%s: the first offset is %lld, not 0.", keyword, static_cast<long long>(out.offsets[0]));
        for (int64_t i = 1; i < a; ++i)
            if (out.offsets[static_cast<size_t>(i)] < out.offsets[static_cast<size_t>(i - 1)])
                return f.fail("%s: offset %lld (%lld) is below the one before it.", keyword,
                              static_cast<long long>(i + 1),
                              static_cast<long long>(out.offsets[static_cast<size_t>(i)]));
        if (out.offsets[static_cast<size_t>(a - 1)] != b)
            return f.fail("%s: the last offset is %lld, but the connectivity holds %lld entries.", keyword,
                          static_cast<long long>(out.offsets[static_cast<size_t>(a - 1)]), static_cast<long long>(b));
        return 0;
    }
    // a cells, b integers: per cell its point count, then its points.
    static const data_type k_int = {"int", 4, value_kind::signed_int};
    if (a > b)
        return f.fail("%s announces %lld cells in %lld integers.", keyword, static_cast<long long>(a),
                      static_cast<long long>(b));
    // An ASCII list is parsed into 32-bit words, a word beyond them marked
    // and read again from its text when it is used (such a word is bad
    // anyway, but its message names it): half the memory of 64-bit words.
    model_array<int32_t> list;
    bool wide = false;
    ascii_words wide_words{f.cursor(), f.end()};
    // A BINARY list is walked where it lies: its counts first, then (when
    // kept) every cell's points from their place in the file.
    const unsigned char* stored = nullptr;
    if (f.binary) {
        if (check_room(f, what, b, k_int) != 0)
            return 255;
        f.to_next_line();
        if (b * k_int.size > f.left())
            return f.fail("%s: the file ends within its %lld values.", what, static_cast<long long>(b));
        // A later step's list is mapped in window by window as it is checked.
        if (keep)
            f.map_in(b * k_int.size);
        stored = f.here();
        f.advance(b * k_int.size);
    } else {
        if (check_room(f, what, b, k_int) != 0 || allocate_untouched(list, b, what) != 0)
            return 255;
        wide_words = ascii_words{f.cursor(), f.end()};
        int32_t* o = list.data();
        std::atomic<bool> any_wide{false};
        if (parse_words(f, what, b, "an integer", [&](std::string_view w, int64_t i) {
                tokens in(w);
                int64_t v = 0;
                if (next_int64(in, v) != num::ok || in.skip())
                    return false;
                if (v <= k_wide || v > std::numeric_limits<int32_t>::max()) {
                    o[i] = k_wide;
                    any_wide.store(true, std::memory_order_relaxed);
                } else {
                    o[i] = static_cast<int32_t>(v);
                }
                return true;
            }) != 0)
            return 255;
        wide = any_wide.load();
    }
    // Word k of an ASCII list; k rises from call to call.
    const auto word = [&](int64_t k) -> int64_t {
        const int32_t v = list[static_cast<size_t>(k)];
        return v != k_wide ? v : wide_words.value(k);
    };
    skip_metadata(f);
    if (keep &&
        (allocate(out.offsets, a + 1, "offsets") != 0 || allocate(out.connectivity, b - a, "connectivity") != 0))
        return 255;
    // The counts first; then the points of every cell move to their place
    // in parallel (cell c's list starts at offsets[c] + c). Cells of one
    // size, as most meshes have, fill the list exactly: that is checked on
    // every thread. Any other list is walked cell by cell.
    const auto count_at = [&](int64_t k) -> int64_t {
        bool ok = true;
        return stored ? binary_integer(k_int, stored + k * k_int.size, ok) : list[static_cast<size_t>(k)];
    };
    const int64_t each = a > 0 ? count_at(0) : -1;
    bool uniform = each >= 0 && each != k_wide && b / (each + 1) == a && b % (each + 1) == 0;
    // A later step's BINARY list is only checked, a window at a time whose
    // pages leave memory once it is: the list is never resident whole beside
    // the step's arrays.
    constexpr int64_t k_window_bytes = int64_t{8} << 20;
    const bool windows = stored != nullptr && !keep;
    const auto window_bytes = [&](int64_t from, int64_t to, bool in) {
        const char* lo = reinterpret_cast<const char*>(stored + from * k_int.size);
        const char* hi = reinterpret_cast<const char*>(stored + to * k_int.size);
        if (in)
            f.map_in(lo, hi);
        else
            f.give_back(lo, hi);
    };
    if (uniform) {
        const int64_t window = windows ? std::max<int64_t>(1, k_window_bytes / ((each + 1) * k_int.size)) : a;
        std::atomic<bool> same{true};
        for (int64_t w0 = 0; w0 < a && same.load(); w0 += window) {
            const int64_t w1 = std::min(a, w0 + window);
            if (windows)
                window_bytes(w0 * (each + 1), w1 * (each + 1), true);
            for_chunks(w1 - w0, [&](int64_t, int64_t begin, int64_t end) {
                for (int64_t c = w0 + begin; c < w0 + end && same.load(std::memory_order_relaxed); ++c) {
                    if (count_at(c * (each + 1)) != each) {
                        same.store(false, std::memory_order_relaxed);
                        return;
                    }
                }
            });
            if (windows)
                window_bytes(w0 * (each + 1), w1 * (each + 1), false);
        }
        uniform = same.load();
    }
    int64_t at = 0, to = 0, passed = 0;
    if (uniform)
        at = b;
    if (uniform && keep) {
        int64_t* o = out.offsets.data();
#pragma omp parallel for schedule(static) if (a > k_parallel_min)
        for (int64_t c = 0; c <= a; ++c)
            o[c] = c * each;
        at = b;
    }
    for (int64_t c = 0; c < a && !uniform; ++c) {
        // Room for this cell's points once every cell left has its count.
        bool ok = true;
        const int64_t n = stored ? binary_integer(k_int, stored + at * k_int.size, ok) : word(at);
        if (n < 0 || n > b - at - (a - c))
            return f.fail("%s: cell %lld announces %lld points, more than the list holds.", keyword,
                          static_cast<long long>(c + 1), static_cast<long long>(n));
        at += n + 1;
        to += n;
        if (keep)
            out.offsets[static_cast<size_t>(c + 1)] = to;
        if (windows && (at - passed) * k_int.size >= k_window_bytes) {
            window_bytes(passed, at, false);
            passed = at;
        }
    }
    if (at != b)
        return f.fail("%s: the %lld cells take %lld of the %lld integers announced.", keyword,
                      static_cast<long long>(a), static_cast<long long>(at), static_cast<long long>(b));
    if (!keep) {
        out.counted = a;
        return 0;
    }
    const int64_t* offsets = out.offsets.data();
    int64_t* conn = out.connectivity.data();
    if (stored) {
#pragma omp parallel for schedule(static) if (a > k_parallel_min)
        for (int64_t c = 0; c < a; ++c) {
            bool ok = true;
            for (int64_t i = offsets[c]; i < offsets[c + 1]; ++i)
                conn[i] = binary_integer(k_int, stored + (i + c + 1) * k_int.size, ok);
        }
        return 0;
    }
    const int32_t* from = list.data();
#pragma omp parallel for schedule(static) if (a > k_parallel_min)
    for (int64_t c = 0; c < a; ++c)
        std::copy(from + offsets[c] + c + 1, from + offsets[c + 1] + c + 1, conn + offsets[c]);
    if (wide) {
        // The marked words, in the list's order, from their text.
        wide_words = ascii_words{wide_words.begin, f.end()};
        for (int64_t c = 0; c < a; ++c)
            for (int64_t i = offsets[c]; i < offsets[c + 1]; ++i)
                if (conn[i] == k_wide)
                    conn[i] = wide_words.value(i + c + 1);
    }
    return 0;
}

// VTK cell types of the polydata kinds.
constexpr uint8_t k_vertex = 1, k_poly_vertex = 2, k_line = 3, k_poly_line = 4, k_triangle = 5, k_polygon = 7,
                  k_quad = 9;

// What the reader collects before it becomes the dataset.
struct legacy_parts {
    int64_t dims[3] = {1, 1, 1};
    bool dims_given = false;
    bool points_given = false;
    cell_list cells;
    bool cells_given = false;
    model_array<int64_t> types;
    bool types_given = false;
    cell_list poly[4];  // vertices, lines, polygons, strips
    // polydata: the file cell each dataset cell comes from (strips make
    // several); empty when they are the same.
    model_array<int64_t> source_cell;
    int64_t file_cells = 0;
    bool keep_cells = true;  // false: a later step, whose cells are counted only
};

int read_dimensions(legacy_file& f, legacy_parts& parts) {
    for (int a = 0; a < 3; ++a) {
        if (read_count(f, "DIMENSIONS", parts.dims[a]) != 0)
            return 255;
        if (parts.dims[a] < 1)
            return f.fail("DIMENSIONS: axis %d has %lld points.", a + 1, static_cast<long long>(parts.dims[a]));
    }
    if (parts.dims[0] > k_int64_max / parts.dims[1] || parts.dims[0] * parts.dims[1] > k_int64_max / parts.dims[2])
        return f.fail("DIMENSIONS: %lld x %lld x %lld points are too many.", static_cast<long long>(parts.dims[0]),
                      static_cast<long long>(parts.dims[1]), static_cast<long long>(parts.dims[2]));
    parts.dims_given = true;
    return 0;
}

int read_triple(legacy_file& f, const char* keyword, double (&v)[3]) {
    static const data_type k_double = {"double", 8, value_kind::real};
    const bool binary = f.binary;
    // Header values are text even in a BINARY file.
    f.binary = false;
    const int rc = read_values(f, keyword, 3, k_double, [&](int64_t i, double x) { v[i] = x; });
    f.binary = binary;
    return rc;
}

// FIELD name narrays, each array: name ncomp ntuples type, its values.
// Arrays of `tuples` tuples go to arrays (when given); others are skipped
// with a log line.
int read_field(legacy_file& f, int64_t tuples, std::vector<vtk_array>* arrays) {
    std::string_view name;
    int64_t narrays = 0;
    if (!f.word(name))
        return f.fail("the file ends before the FIELD name.");
    if (read_count(f, "the FIELD array count", narrays) != 0)
        return 255;
    if (narrays > f.left() / 8 + 1)
        return f.fail("FIELD %s announces %lld arrays, more than the rest of the file can hold.",
                      std::string(name).c_str(), static_cast<long long>(narrays));
    for (int64_t k = 0; k < narrays; ++k) {
        std::string_view aname;
        if (!f.word(aname))
            return f.fail("FIELD %s: the file ends before array %lld.", std::string(name).c_str(),
                          static_cast<long long>(k + 1));
        if (same_word(aname, "NULL_ARRAY"))
            continue;
        const std::string an(aname);
        int64_t ncomp = 0, ntuples = 0;
        const data_type* t = nullptr;
        if (read_count(f, "the FIELD array's component count", ncomp) != 0 ||
            read_count(f, "the FIELD array's tuple count", ntuples) != 0 || read_type(f, an.c_str(), t) != 0)
            return 255;
        if (ncomp < 1 || ncomp > std::numeric_limits<int32_t>::max())
            return f.fail("FIELD array %s has %lld components.", an.c_str(), static_cast<long long>(ncomp));
        if (ntuples > 0 && ncomp > k_int64_max / ntuples)
            return f.fail("FIELD array %s: %lld tuples of %lld components are too many.", an.c_str(),
                          static_cast<long long>(ntuples), static_cast<long long>(ncomp));
        const int64_t n = ncomp * ntuples;
        if (t->kind == value_kind::text) {
            if (f.binary)
                return f.fail("FIELD array %s holds strings, which are not read in a BINARY file.", an.c_str());
            if (n > f.left())
                return f.fail("FIELD array %s announces %lld strings, but only %lld bytes follow.", an.c_str(),
                              static_cast<long long>(n), static_cast<long long>(f.left()));
            // One string a line.
            f.rest_of_line();
            for (int64_t i = 0; i < n; ++i)
                f.rest_of_line();
            log_message(LOG_INFO, "|||| %s: FIELD array %s holds strings: skipped\n", f.path(), an.c_str());
            skip_metadata(f);
            continue;
        }
        const bool keep = arrays && ntuples == tuples;
        if (keep) {
            vtk_array a;
            a.name = an;
            a.ncomponents = static_cast<int32_t>(ncomp);
            if (read_floats(f, an.c_str(), n, *t, a.values) != 0)
                return 255;
            arrays->push_back(std::move(a));
        } else {
            if (read_values(f, an.c_str(), n, *t, [](int64_t, double) {}) != 0)
                return 255;
            log_message(LOG_INFO, "|||| %s: FIELD array %s (%lld tuples) is not converted\n", f.path(), an.c_str(),
                        static_cast<long long>(ntuples));
        }
        skip_metadata(f);
    }
    return 0;
}

// One attribute of a POINT_DATA or CELL_DATA section of n tuples.
int read_attribute(legacy_file& f, std::string_view keyword, int64_t n, std::vector<vtk_array>& arrays) {
    const std::string kw(keyword);
    if (same_word(keyword, "FIELD"))
        return read_field(f, n, &arrays);
    std::string_view name;
    if (!f.word(name))
        return f.fail("the file ends before the name of the %s.", kw.c_str());
    vtk_array a;
    a.name = std::string(name);
    const data_type* t = nullptr;
    int64_t ncomp = 1;
    static const data_type k_float = {"float", 4, value_kind::real};
    static const data_type k_uchar = {"unsigned_char", 1, value_kind::unsigned_int};
    bool keep = true;
    if (same_word(keyword, "SCALARS")) {
        if (read_type(f, a.name.c_str(), t) != 0)
            return 255;
        // An optional component count on the same line.
        tokens rest(f.rest_of_line());
        if (rest.skip() && (next_int64(rest, ncomp) != num::ok || rest.skip() || ncomp < 1 || ncomp > 4096))
            return f.fail("SCALARS %s: the component count must be a number of 1 or more.", a.name.c_str());
        if (same_word(f.peek(), "LOOKUP_TABLE")) {
            std::string_view w;
            f.word(w);
            f.word(w);
        }
    } else if (same_word(keyword, "COLOR_SCALARS")) {
        if (read_count(f, "the COLOR_SCALARS component count", ncomp) != 0)
            return 255;
        if (ncomp < 1 || ncomp > 4096)
            return f.fail("COLOR_SCALARS %s has %lld components.", a.name.c_str(), static_cast<long long>(ncomp));
        t = f.binary ? &k_uchar : &k_float;
    } else if (same_word(keyword, "LOOKUP_TABLE")) {
        // A lookup table of its own: RGBA colours, not values of the mesh.
        int64_t size = 0;
        if (read_count(f, "the LOOKUP_TABLE size", size) != 0)
            return 255;
        if (size > k_int64_max / 4)
            return f.fail("LOOKUP_TABLE %s is too large.", a.name.c_str());
        if (read_values(f, a.name.c_str(), 4 * size, f.binary ? k_uchar : k_float, [](int64_t, double) {}) != 0)
            return 255;
        skip_metadata(f);
        return 0;
    } else if (same_word(keyword, "VECTORS") || same_word(keyword, "NORMALS")) {
        ncomp = 3;
        if (read_type(f, a.name.c_str(), t) != 0)
            return 255;
    } else if (same_word(keyword, "TEXTURE_COORDINATES")) {
        if (read_count(f, "the TEXTURE_COORDINATES dimension", ncomp) != 0)
            return 255;
        if (ncomp < 1 || ncomp > 3)
            return f.fail("TEXTURE_COORDINATES %s has dimension %lld.", a.name.c_str(), static_cast<long long>(ncomp));
        if (read_type(f, a.name.c_str(), t) != 0)
            return 255;
    } else if (same_word(keyword, "TENSORS") || same_word(keyword, "TENSORS6")) {
        ncomp = same_word(keyword, "TENSORS") ? 9 : 6;
        if (read_type(f, a.name.c_str(), t) != 0)
            return 255;
    } else if (same_word(keyword, "GLOBAL_IDS") || same_word(keyword, "PEDIGREE_IDS")) {
        if (read_type(f, a.name.c_str(), t) != 0)
            return 255;
        if (t->kind == value_kind::text)
            keep = false;
    } else {
        return f.fail("%s is no attribute keyword of the format.", quoted(keyword).c_str());
    }
    if (!keep) {
        return f.fail("%s %s holds strings, which are not read.", kw.c_str(), a.name.c_str());
    }
    if (n > 0 && ncomp > k_int64_max / n)
        return f.fail("%s %s is too large.", kw.c_str(), a.name.c_str());
    a.ncomponents = static_cast<int32_t>(ncomp);
    if (read_floats(f, a.name.c_str(), n * ncomp, *t, a.values) != 0)
        return 255;
    if (same_word(keyword, "COLOR_SCALARS") && f.binary)
        for (float& v : a.values)
            v /= 255.0f;
    skip_metadata(f);
    arrays.push_back(std::move(a));
    return 0;
}

const char* const k_poly_names[4] = {"VERTICES", "LINES", "POLYGONS", "TRIANGLE_STRIPS"};

// Polydata's lists as cells, in VTK's order (vertices, lines, polygons,
// strips), each strip cut into its triangles.
int polydata_cells(legacy_file& f, legacy_parts& parts, vtk_dataset& out) {
    int64_t ncells = 0, nconn = 0;
    for (int k = 0; k < 4; ++k) {
        const cell_list& l = parts.poly[k];
        parts.file_cells += l.count();
        if (k < 3) {
            ncells += l.count();
            nconn += static_cast<int64_t>(l.connectivity.size());
            continue;
        }
        for (int64_t c = 0; c < l.count(); ++c) {
            const int64_t n = l.offsets[static_cast<size_t>(c + 1)] - l.offsets[static_cast<size_t>(c)];
            if (n < 3)
                return f.fail("TRIANGLE_STRIPS: strip %lld has %lld points; a strip needs at least 3.",
                              static_cast<long long>(c + 1), static_cast<long long>(n));
            ncells += n - 2;
            nconn += 3 * (n - 2);
        }
    }
    if (allocate(out.offsets, ncells + 1, "offsets") != 0 || allocate(out.connectivity, nconn, "connectivity") != 0 ||
        allocate(out.cell_types, ncells, "cell types") != 0)
        return 255;
    const bool strips = parts.poly[3].count() > 0;
    if (strips && allocate(parts.source_cell, ncells, "strip cells") != 0)
        return 255;
    int64_t cell = 0, to = 0, source = 0;
    for (int k = 0; k < 4; ++k) {
        const cell_list& l = parts.poly[k];
        for (int64_t c = 0; c < l.count(); ++c, ++source) {
            const int64_t first = l.offsets[static_cast<size_t>(c)];
            const int64_t n = l.offsets[static_cast<size_t>(c + 1)] - first;
            const int64_t* p = l.connectivity.data() + first;
            if (k < 3) {
                uint8_t type = 0;
                if (k == 0)
                    type = n == 1 ? k_vertex : k_poly_vertex;
                else if (k == 1)
                    type = n == 2 ? k_line : k_poly_line;
                else
                    type = n == 3 ? k_triangle : (n == 4 ? k_quad : k_polygon);
                out.cell_types[static_cast<size_t>(cell)] = type;
                std::copy(p, p + n, out.connectivity.begin() + to);
                to += n;
                if (strips)
                    parts.source_cell[static_cast<size_t>(cell)] = source;
                out.offsets[static_cast<size_t>(++cell)] = to;
                continue;
            }
            // Triangle i of a strip: every other one turned, so all face alike.
            for (int64_t i = 0; i + 2 < n; ++i) {
                int64_t* q = out.connectivity.data() + to;
                q[0] = p[i % 2 == 0 ? i : i + 1];
                q[1] = p[i % 2 == 0 ? i + 1 : i];
                q[2] = p[i + 2];
                to += 3;
                out.cell_types[static_cast<size_t>(cell)] = k_triangle;
                parts.source_cell[static_cast<size_t>(cell)] = source;
                out.offsets[static_cast<size_t>(++cell)] = to;
            }
        }
    }
    out.ncells = ncells;
    return 0;
}

// The cells a structured grid of dims points has.
int64_t grid_cells(const int64_t (&dims)[3]) {
    int64_t n = 1;
    bool any = false;
    for (int64_t d : dims) {
        if (d > 1) {
            n *= d - 1;
            any = true;
        }
    }
    return any ? n : 1;
}

int read_geometry_keyword(legacy_file& f, std::string_view kw, legacy_parts& parts, vtk_dataset& out) {
    const vtk_kind kind = out.kind;
    if (same_word(kw, "FIELD"))
        return read_field(f, -1, nullptr);
    if (same_word(kw, "DIMENSIONS") && kind != vtk_kind::unstructured_grid && kind != vtk_kind::polydata)
        return read_dimensions(f, parts);
    if (kind == vtk_kind::image_data) {
        if (same_word(kw, "ORIGIN"))
            return read_triple(f, "ORIGIN", out.origin);
        if (same_word(kw, "SPACING") || same_word(kw, "ASPECT_RATIO"))
            return read_triple(f, "SPACING", out.spacing);
    }
    if (same_word(kw, "POINTS") && kind != vtk_kind::image_data && kind != vtk_kind::rectilinear_grid) {
        const data_type* t = nullptr;
        if (read_count(f, "the POINTS count", out.npoints) != 0 || read_type(f, "POINTS", t) != 0)
            return 255;
        if (out.npoints > k_int64_max / 3)
            return f.fail("POINTS announces %lld points.", static_cast<long long>(out.npoints));
        if (read_floats(f, "POINTS", 3 * out.npoints, *t, out.points) != 0)
            return 255;
        skip_metadata(f);
        parts.points_given = true;
        return 0;
    }
    if (kind == vtk_kind::rectilinear_grid) {
        static const char* const names[3] = {"X_COORDINATES", "Y_COORDINATES", "Z_COORDINATES"};
        for (int a = 0; a < 3; ++a) {
            if (!same_word(kw, names[a]))
                continue;
            int64_t n = 0;
            const data_type* t = nullptr;
            if (read_count(f, names[a], n) != 0 || read_type(f, names[a], t) != 0)
                return 255;
            if (parts.dims_given && n != parts.dims[a])
                return f.fail("%s holds %lld coordinates, but DIMENSIONS gives %lld points on that axis.", names[a],
                              static_cast<long long>(n), static_cast<long long>(parts.dims[a]));
            if (read_floats(f, names[a], n, *t, out.axis[a]) != 0)
                return 255;
            skip_metadata(f);
            return 0;
        }
    }
    if (kind == vtk_kind::unstructured_grid) {
        if (same_word(kw, "CELLS")) {
            parts.cells_given = true;
            return read_cell_list(f, "CELLS", parts.cells, parts.keep_cells);
        }
        if (same_word(kw, "CELL_TYPES")) {
            int64_t n = 0;
            static const data_type k_int = {"int", 4, value_kind::signed_int};
            if (read_count(f, "the CELL_TYPES count", n) != 0 ||
                read_integers(f, "CELL_TYPES", n, k_int, parts.types) != 0)
                return 255;
            skip_metadata(f);
            parts.types_given = true;
            return 0;
        }
    }
    if (kind == vtk_kind::polydata) {
        for (int k = 0; k < 4; ++k)
            if (same_word(kw, k_poly_names[k]))
                return read_cell_list(f, k_poly_names[k], parts.poly[k]);
    }
    return f.fail("%s is no keyword of this dataset's geometry.", quoted(kw).c_str());
}

// The parts as the dataset: counts checked against each other.
int finish_geometry(legacy_file& f, legacy_parts& parts, vtk_dataset& out) {
    switch (out.kind) {
    case vtk_kind::unstructured_grid: {
        if (!parts.points_given)
            return f.fail("the unstructured grid has no POINTS.");
        const int64_t n = parts.cells.count();
        if (parts.cells_given != parts.types_given || static_cast<int64_t>(parts.types.size()) != n)
            return f.fail("CELLS holds %lld cells, CELL_TYPES %lld types.", static_cast<long long>(n),
                          static_cast<long long>(parts.types.size()));
        if (allocate(out.cell_types, n, "cell types") != 0)
            return 255;
        for (int64_t c = 0; c < n; ++c) {
            const int64_t t = parts.types[static_cast<size_t>(c)];
            if (t < 0 || t > 255)
                return f.fail("CELL_TYPES: cell %lld has the type %lld, which is no VTK cell type.",
                              static_cast<long long>(c + 1), static_cast<long long>(t));
            out.cell_types[static_cast<size_t>(c)] = static_cast<uint8_t>(t);
        }
        release(parts.types);
        if (n == 0 && allocate(parts.cells.offsets, 1, "offsets") != 0)
            return 255;
        out.offsets = std::move(parts.cells.offsets);
        out.connectivity = std::move(parts.cells.connectivity);
        out.ncells = n;
        parts.file_cells = n;
        break;
    }
    case vtk_kind::polydata:
        if (!parts.points_given)
            return f.fail("the polydata have no POINTS.");
        if (polydata_cells(f, parts, out) != 0)
            return 255;
        break;
    case vtk_kind::structured_grid:
    case vtk_kind::rectilinear_grid:
    case vtk_kind::image_data: {
        if (!parts.dims_given)
            return f.fail("the structured dataset has no DIMENSIONS.");
        std::copy(parts.dims, parts.dims + 3, out.dims);
        const int64_t np = parts.dims[0] * parts.dims[1] * parts.dims[2];
        if (out.kind == vtk_kind::structured_grid && (!parts.points_given || out.npoints != np))
            return f.fail("the structured grid has %lld points for its %lld x %lld x %lld DIMENSIONS.",
                          static_cast<long long>(out.npoints), static_cast<long long>(parts.dims[0]),
                          static_cast<long long>(parts.dims[1]), static_cast<long long>(parts.dims[2]));
        if (out.kind == vtk_kind::rectilinear_grid)
            for (int a = 0; a < 3; ++a)
                if (static_cast<int64_t>(out.axis[a].size()) != parts.dims[a])
                    return f.fail("the rectilinear grid has %lld coordinates on axis %d, DIMENSIONS %lld.",
                                  static_cast<long long>(out.axis[a].size()), a + 1,
                                  static_cast<long long>(parts.dims[a]));
        out.npoints = np;
        out.ncells = grid_cells(parts.dims);
        parts.file_cells = out.ncells;
        break;
    }
    }
    return 0;
}

// Cell data of the file's cells onto the dataset's (a strip's to each of
// its triangles).
int spread_cell_data(legacy_parts& parts, vtk_dataset& out) {
    if (parts.source_cell.empty())
        return 0;
    for (vtk_array& a : out.cell_data) {
        model_array<float> v;
        const int64_t nc = a.ncomponents;
        if (allocate(v, out.ncells * nc, "cell values") != 0)
            return 255;
        for (int64_t c = 0; c < out.ncells; ++c) {
            const int64_t s = parts.source_cell[static_cast<size_t>(c)];
            std::copy(a.values.begin() + s * nc, a.values.begin() + (s + 1) * nc, v.begin() + c * nc);
        }
        a.values = std::move(v);
    }
    return 0;
}

int read_header(legacy_file& f) {
    const std::string_view first = f.rest_of_line();
    static const char k_magic[] = "# vtk DataFile Version";
    const size_t m = sizeof k_magic - 1;
    if (first.size() < m || !same_word(first.substr(0, m), k_magic))
        return f.fail("the first line is not \"# vtk DataFile Version x.y\": this is no legacy VTK file.");
    const std::string version(first.substr(m));
    double v = 0.0;
    if (std::sscanf(version.c_str(), "%lf", &v) != 1 || v < 1.0 || v >= 5.2)
        return f.fail("version%s is not read; versions 1.0 to 5.1 are.", version.c_str());
    f.rest_of_line();  // the title
    std::string_view form;
    if (!f.word(form))
        return f.fail("the file ends before ASCII or BINARY.");
    if (same_word(form, "BINARY"))
        f.binary = true;
    else if (!same_word(form, "ASCII"))
        return f.fail("%s stands where ASCII or BINARY must.", quoted(form).c_str());
    return 0;
}

int read_dataset_kind(legacy_file& f, vtk_kind& kind) {
    std::string_view w;
    if (!f.word(w) || !same_word(w, "DATASET"))
        return f.fail("DATASET must follow the file form.");
    if (!f.word(w))
        return f.fail("the file ends before the dataset kind.");
    static const struct {
        const char* name;
        vtk_kind kind;
    } k_kinds[] = {{"UNSTRUCTURED_GRID", vtk_kind::unstructured_grid},
                   {"POLYDATA", vtk_kind::polydata},
                   {"STRUCTURED_GRID", vtk_kind::structured_grid},
                   {"RECTILINEAR_GRID", vtk_kind::rectilinear_grid},
                   {"STRUCTURED_POINTS", vtk_kind::image_data}};
    for (const auto& k : k_kinds)
        if (same_word(w, k.name)) {
            kind = k.kind;
            return 0;
        }
    return f.fail("the dataset kind %s is not read.", quoted(w).c_str());
}

int parse(legacy_file& f, vtk_dataset& out, bool geometry, vtk_array_sink* sink) {
    legacy_parts parts;
    parts.keep_cells = geometry;
    if (read_header(f) != 0 || read_dataset_kind(f, out.kind) != 0)
        return 255;
    std::string_view kw;
    // Geometry keywords up to the first data section.
    bool more = f.word(kw);
    while (more && !same_word(kw, "POINT_DATA") && !same_word(kw, "CELL_DATA")) {
        if (read_geometry_keyword(f, kw, parts, out) != 0)
            return 255;
        // A later step's points are only compared with the first's.
        if (sink != nullptr && !geometry && same_word(kw, "POINTS") && sink->take_points(out.points)) {
            release(out.points);
        }
        f.give_back();
        more = f.word(kw);
    }
    if (finish_geometry(f, parts, out) != 0)
        return 255;
    // A later step's cells are counted, not kept: gone before its arrays.
    if (!geometry) {
        release(out.offsets);
        release(out.connectivity);
        release(out.cell_types);
    }
    if (geometry || !parts.source_cell.empty())
        sink = nullptr;
    bool seen[2] = {false, false};
    while (more) {
        const bool point = same_word(kw, "POINT_DATA");
        if (!point && !same_word(kw, "CELL_DATA"))
            return f.fail("%s stands where POINT_DATA or CELL_DATA must.", quoted(kw).c_str());
        int64_t n = 0;
        if (read_count(f, point ? "the POINT_DATA count" : "the CELL_DATA count", n) != 0)
            return 255;
        const int64_t want = point ? out.npoints : parts.file_cells;
        if (n != want)
            return f.fail("%s announces %lld values, but the dataset has %lld %s.", point ? "POINT_DATA" : "CELL_DATA",
                          static_cast<long long>(n), static_cast<long long>(want), point ? "points" : "cells");
        if (seen[point ? 0 : 1])
            return f.fail("a second %s section.", point ? "POINT_DATA" : "CELL_DATA");
        seen[point ? 0 : 1] = true;
        std::vector<vtk_array>& arrays = point ? out.point_data : out.cell_data;
        more = f.word(kw);
        while (more && !same_word(kw, "POINT_DATA") && !same_word(kw, "CELL_DATA")) {
            const size_t before = arrays.size();
            if (read_attribute(f, kw, n, arrays) != 0)
                return 255;
            // A FIELD holds several arrays.
            for (size_t k = before; sink != nullptr && k < arrays.size(); ++k) {
                const int taken = sink->take(point, k, n, arrays[k]);
                if (taken == 255)
                    return 255;
                if (taken == 1) {
                    arrays[k].taken = true;
                    release(arrays[k].values);
                }
            }
            f.give_back();
            more = f.word(kw);
        }
    }
    if (spread_cell_data(parts, out) != 0)
        return 255;
    return 0;
}

// A read-only private mapping of a whole file, unmapped with it.
struct file_mapping {
    const char* bytes = nullptr;
    int64_t size = 0;

    bool map(int fd, int64_t n) {
        if (n <= 0 || static_cast<uint64_t>(n) > std::numeric_limits<size_t>::max())
            return false;
        void* p = mmap(nullptr, static_cast<size_t>(n), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED)
            return false;
        bytes = static_cast<const char*>(p);
        size = n;
        return true;
    }
    ~file_mapping() {
        if (bytes)
            munmap(const_cast<char*>(bytes), static_cast<size_t>(size));
    }
};

}  // namespace

int read_vtk_legacy(const std::string& path, vtk_dataset& out, bool geometry, vtk_array_sink* sink) {
    out = vtk_dataset();
    unique_file fp(open_input(path.c_str(), "rb"));
    if (!fp) {
        log_message(LOG_ERROR, "can not open %s.\n", path.c_str());
        return 255;
    }
    const int64_t size = file_size(fp.get());
    if (size < 0) {
        log_message(LOG_ERROR, "can not read %s.\n", path.c_str());
        return 255;
    }
    const int fd = fileno(fp.get());
    // A mapping of the file: no copy of it is made, a later step's cell list
    // is only walked, and the pages passed are given back as the arrays are
    // read. Where the file can not be mapped it is read into memory.
    file_mapping mapping;
    model_array<char> data;
    if (size > 0 && !mapping.map(fd, size)) {
        if (allocate_untouched(data, size, "VTK file") != 0)
            return 255;
        // In pieces on every thread: a file in the page cache reads faster so.
        constexpr int64_t k_read_piece = int64_t{1} << 22;
        const int64_t pieces = (size + k_read_piece - 1) / k_read_piece;
        std::vector<uint8_t> read_ok(static_cast<size_t>(pieces), 0);
#pragma omp parallel for schedule(static) if (pieces > 1)
        for (int64_t k = 0; k < pieces; ++k) {
            const int64_t at = k * k_read_piece;
            read_ok[static_cast<size_t>(k)] = read_at(fd, data.data() + at, std::min(k_read_piece, size - at), at);
        }
        if (std::find(read_ok.begin(), read_ok.end(), uint8_t{0}) != read_ok.end()) {
            log_message(LOG_ERROR, "can not read %s.\n", path.c_str());
            return 255;
        }
    }
    legacy_file f(path, mapping.bytes ? mapping.bytes : data.data(), size, mapping.bytes != nullptr);
    if (parse(f, out, geometry, sink) != 0) {
        out = vtk_dataset();
        return 255;
    }
    return 0;
}
