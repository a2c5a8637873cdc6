#include "filter/structured/filter_field_text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

#include "filter/core/filter_log.h"
#include "filter/core/filter_parallel.h"
#include "filter/input/filter_text_numbers.h"
#include "filter/structured/filter_field.h"

namespace {

// Pieces of a block at most: a larger block (a buffer grown for a long
// line) gets larger pieces.
constexpr size_t k_max_pieces = 256;

// What parts the words of these files: the blanks of a line and its end.
inline bool parts_words(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// One piece of a block, cut at a blank so that no word straddles two.
struct word_piece {
    const char* begin = nullptr;
    const char* end = nullptr;
    int64_t words = 0;
    int64_t newlines = 0;
    int64_t word0 = 0;            // words of the read before the piece
    const char* stop = nullptr;   // after the read's last word, in the piece holding it
};

// Sixteen bytes at once, in the vector extension of gcc and clang.
typedef unsigned char bytes16 __attribute__((vector_size(16)));

inline bytes16 load16(const char* p) {
    bytes16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline bytes16 blanks16(bytes16 v) {
    return reinterpret_cast<bytes16>((v == ' ') | (v == '\t') | (v == '\r') | (v == '\n'));
}

// Words and line feeds of [b, e), which starts a line or at a blank. A word
// starts at a byte that is no blank after one that is: sixteen such pairs
// at a time, summed in byte lanes for up to 255 rounds.
void count_words(word_piece& c) {
    const char* p = c.begin;
    const size_t n = static_cast<size_t>(c.end - c.begin);
    c.words = 0;
    c.newlines = 0;
    if (n == 0)
        return;
    int64_t starts = !parts_words(p[0]);
    int64_t feeds = p[0] == '\n';
    size_t i = 1;
    while (i + 16 <= n) {
        bytes16 vs = {};
        bytes16 vf = {};
        const size_t stop = std::min(n - 15, i + 255 * 16);
        for (; i < stop; i += 16) {
            const bytes16 v = load16(p + i);
            // Lanes of all ones count one each when subtracted.
            vs -= blanks16(load16(p + i - 1)) & ~blanks16(v);
            vf -= reinterpret_cast<bytes16>(v == '\n');
        }
        for (int k = 0; k < 16; ++k) {
            starts += vs[k];
            feeds += vf[k];
        }
    }
    for (; i < n; ++i) {
        starts += parts_words(p[i - 1]) && !parts_words(p[i]);
        feeds += p[i] == '\n';
    }
    c.words = starts;
    c.newlines = feeds;
}

// A word's number as leading_float gives it; the common plain decimal,
// which it would hand to the same fast parse, without its first scan.
inline float word_value(const char* b, const char* e) {
    float v = 0.0f;
    const char* end = nullptr;
    if (fast_float(after_plus(b, e), e, v, end))
        return v;
    return leading_float(std::string_view(b, static_cast<size_t>(e - b)));
}

// fast_float on the word at b, ended by any separator of these files (the
// line feed too), so the word needs no scan of its own first: the same
// steps, so the same float. False, with nothing set, where it would not
// take the word (or the word starts with '+').
inline bool plain_number(const char* b, const char* e, float& v, const char*& end) {
    return fast_float_until(b, e, v, end, [](char c) { return parts_words(c); });
}

// Stores the words of piece c that the read takes: word `offset` of the
// read and every stride-th one after it up to word `last`, number i at
// dst[i * dst_stride] (none when dst is null). The piece holding word
// `last` gets its stop after it.
void take_words(word_piece& c, int64_t offset, int64_t stride, int64_t last, float* dst, int64_t dst_stride) {
    int64_t k = c.word0;
    int64_t slot = 0;
    if (k > offset) {
        const int64_t d = k - offset;
        slot = d / stride + (d % stride != 0);
        if (slot > (last - offset) / stride)
            return;
    }
    int64_t next = offset + slot * stride;
    const char* p = c.begin;
    const char* e = c.end;
    while (p < e) {
        while (p < e && parts_words(*p))
            ++p;
        if (p == e)
            break;
        const char* w = p;
        float v = 0.0f;
        const char* q = nullptr;
        const bool parsed = k == next && dst && plain_number(w, e, v, q);
        if (parsed) {
            p = q;
        } else {
            while (p < e && !parts_words(*p))
                ++p;
        }
        if (k == next) {
            if (dst)
                dst[slot * dst_stride] = parsed ? v : word_value(w, p);
            if (k == last) {
                c.stop = p;
                return;
            }
            ++slot;
            next += stride;
        }
        ++k;
    }
}

// Cuts [b, e) into pieces of about `size` bytes at blanks; their number.
size_t cut_pieces(const char* b, const char* e, size_t size, std::array<word_piece, k_max_pieces>& pieces) {
    const size_t bytes = static_cast<size_t>(e - b);
    const size_t np = (bytes + size - 1) / size;
    const char* at = b;
    for (size_t p = 0; p < np; ++p) {
        const char* cut = p + 1 == np ? e : std::max(at, b + size * (p + 1));
        while (cut < e && !parts_words(*cut))
            ++cut;
        pieces[p] = word_piece();
        pieces[p].begin = at;
        pieces[p].end = cut;
        at = cut;
    }
    return np;
}

}  // namespace

int skip_text_lines(text_stream& in, int64_t lines) {
    text_line line;
    for (int64_t i = 0; i < lines; ++i) {
        const int got = in.read_line(line);
        if (got == 1)
            continue;
        if (got == 0) {
            log_message(LOG_ERROR, "%s: the file ends after %lld of the %lld lines to skip.\n", in.path(),
                        static_cast<long long>(i), static_cast<long long>(lines));
            log_message(LOG_ERROR, "can not open %s.\n", in.path());
        }
        return 255;
    }
    return 0;
}

int read_text_numbers_serially(text_stream& in, int64_t offset, int64_t stride, int64_t count, float* dst,
                               int64_t dst_stride, const char* what) {
    int64_t stored = 0;
    int64_t pass_over = offset;
    int64_t phase = 0;
    text_line line;
    while (stored < count) {
        const int got = in.read_line(line);
        if (got == 0) {
            log_message(LOG_ERROR, "%s: %s: %lld numbers found, %lld needed.\n", in.path(), what,
                        static_cast<long long>(stored), static_cast<long long>(count));
            return 255;
        }
        if (got != 1)
            return 255;
        tokens words(std::string_view(line.begin, static_cast<size_t>(line.end - line.begin)));
        std::string_view word;
        while (stored < count && words.next(word)) {
            if (pass_over > 0) {
                --pass_over;
                continue;
            }
            if (phase == 0) {
                if (dst)
                    dst[stored * dst_stride] = leading_float(word);
                ++stored;
            }
            if (++phase == stride)
                phase = 0;
        }
    }
    return 0;
}

// Block by block: the pieces count their words in parallel, which gives
// every word its index in the read, then store the numbers taken in
// parallel, each into its own place, so the result does not depend on the
// cut. The read ends after the line of its last number.
int read_text_numbers_in_pieces(text_stream& in, int64_t offset, int64_t stride, int64_t count, float* dst,
                                int64_t dst_stride, const char* what, size_t piece_bytes) {
    if (count <= 0)
        return 0;
    // A stride below 1 or an offset below 0 is read only the serial way,
    // and so is a last number beyond any index (the file ends first).
    if (stride < 1 || offset < 0 || count - 1 > (std::numeric_limits<int64_t>::max() - offset) / stride)
        return read_text_numbers_serially(in, offset, stride, count, dst, dst_stride, what);
    const int64_t last = offset + (count - 1) * stride;
    const int64_t start = in.tell();
    const int64_t start_line = in.line_no();
    std::array<word_piece, k_max_pieces> pieces;
    int64_t seen = 0;
    for (;;) {
        const char* b = nullptr;
        const char* e = nullptr;
        const int got = in.buffered_lines(b, e);
        if (got == 255)
            return 255;
        // Cut lines are a setting of the stream: the first call tells.
        if (got == 0)
            return read_text_numbers_serially(in, offset, stride, count, dst, dst_stride, what);
        if (b == e) {
            // The file ends first: the serial read, from the start, names
            // what it held.
            in.seek(start, start_line);
            return read_text_numbers_serially(in, offset, stride, count, dst, dst_stride, what);
        }
        const size_t bytes = static_cast<size_t>(e - b);
        const size_t size = std::max({piece_bytes, size_t{1}, (bytes + k_max_pieces - 1) / k_max_pieces});
        const size_t np = cut_pieces(b, e, size, pieces);
        const int64_t npieces = static_cast<int64_t>(np);
#pragma omp parallel for schedule(static) if (npieces > 1)
        for (int64_t p = 0; p < npieces; ++p)
            count_words(pieces[static_cast<size_t>(p)]);
        int64_t words = 0;
        size_t final_piece = np;
        for (size_t p = 0; p < np; ++p) {
            pieces[p].word0 = seen + words;
            words += pieces[p].words;
            if (final_piece == np && seen + words > last)
                final_piece = p;
        }
        const bool ends = final_piece < np;
        const int64_t nparse = dst ? static_cast<int64_t>(ends ? final_piece + 1 : np) : 0;
#pragma omp parallel for schedule(static) if (nparse > 1)
        for (int64_t p = 0; p < nparse; ++p)
            take_words(pieces[static_cast<size_t>(p)], offset, stride, last, dst, dst_stride);
        int64_t newlines = 0;
        if (!ends) {
            for (size_t p = 0; p < np; ++p)
                newlines += pieces[p].newlines;
            in.pass_lines(bytes, newlines);
            seen += words;
            continue;
        }
        word_piece& c = pieces[final_piece];
        if (!dst)
            take_words(c, offset, stride, last, nullptr, 0);
        const char* nl = static_cast<const char*>(std::memchr(c.stop, '\n', static_cast<size_t>(e - c.stop)));
        const char* after = nl ? nl + 1 : e;
        for (size_t p = 0; p < final_piece; ++p)
            newlines += pieces[p].newlines;
        newlines += std::count(c.begin, after, '\n');
        in.pass_lines(static_cast<size_t>(after - b), newlines);
        return 0;
    }
}

int read_text_numbers(text_stream& in, int64_t offset, int64_t stride, int64_t count, float* dst,
                      int64_t dst_stride, const char* what) {
    // A few numbers (the extents of an axis) cost less than waking the team.
    if (count < k_parallel_min)
        return read_text_numbers_serially(in, offset, stride, count, dst, dst_stride, what);
    return read_text_numbers_in_pieces(in, offset, stride, count, dst, dst_stride, what,
                                       static_cast<size_t>(k_chunk));
}
