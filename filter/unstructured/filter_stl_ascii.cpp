#include "filter/unstructured/filter_stl_ascii.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <omp.h>
#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "filter/core/filter_file.h"
#include "filter/core/filter_parallel.h"
#include "filter/core/filter_progress.h"
#include "filter/input/filter_record_reader.h"
#include "filter/unstructured/filter_stl_text.h"

namespace {

// Pieces of about a 2048th of the file, from 64 KB to 1 MB: enough of them
// for an even share per thread, each read by one positioned read into its
// thread's buffer. Larger buffers showed in the peak memory: the allocator
// keeps them after they are freed.
constexpr int64_t k_min_piece = int64_t{64} << 10;
constexpr int64_t k_max_piece = int64_t{1} << 20;
// A cut is placed at the first facet line after a piece's nominal start,
// looked for in windows of this many bytes.
constexpr int64_t k_window = 4096;
// A piece may grow to this many times its nominal length, or to the largest
// nominal length, where cuts are missing.
constexpr int64_t k_longest_piece = 4;

// One piece of the file and what the passes found in it.
struct stl_piece {
    int64_t begin = 0;  // offsets in the file
    int64_t end = 0;
    int64_t facets = 0;  // facet lines
    int64_t first = 0;   // facets before the piece
    bool ok = true;
};

// The first line feed of [p, e), or null. STL lines are short: a call of
// memchr per line costs more than the search itself.
inline const char* find_newline(const char* p, const char* e) {
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n');
    for (; e - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(v, feed));
        if (hits)
            return p + __builtin_ctz(static_cast<unsigned>(hits));
    }
    for (; p != e; ++p)
        if (*p == '\n')
            return p;
    return nullptr;
#else
    return static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(e - p)));
#endif
}

// The next line of [p, e) as the line reader hands it out: without its line
// feed and a carriage return before that. 1, 0 at e, or -1 for a line the
// line reader would cut.
inline int next_line(const char*& p, const char* e, const char*& begin, const char*& end) {
    if (p == e)
        return 0;
    begin = p;
    const char* nl = find_newline(p, e);
    end = nl ? nl : e;
    p = nl ? nl + 1 : e;
    if (static_cast<size_t>(end - begin) >= k_stl_line_cut)
        return -1;
    if (end > begin && end[-1] == '\r')
        --end;
    return 1;
}

// A line the line reader takes for a facet line (its end may be any bound
// after the keyword).
inline bool is_facet_line(const char* begin, const char* end) {
    const char* p = begin;
    while (p != end && is_stl_blank(*p))
        ++p;
    return p != end && (*p | 0x20) == 'f' && match_facet_normal(p, end) != nullptr;
}

// Whether the 'f' or 'F' at q starts a facet line: only blanks before it on
// its line, which starts at or after begin.
inline bool starts_facet_line(const char* begin, const char* q, const char* e) {
    const char* s = q;
    while (s != begin && is_stl_blank(s[-1]))
        --s;
    return (s == begin || s[-1] == '\n') && match_facet_normal(q, e) != nullptr;
}

// Pass 1: the facet lines of a piece, found by their first letter. A NUL
// byte anywhere is binary content, which the line reader names. Lines the
// line reader would cut are left to the parse pass, which refuses them.
bool count_piece(const char* begin, const char* e, stl_piece& c) {
    const char* p = begin;
    int64_t n = 0;
    bool nul = false;
#if defined(__SSE2__)
    // 64 bytes a round: the letters as one mask, NUL bytes as one test.
    const __m128i zero = _mm_setzero_si128();
    const __m128i lower = _mm_set1_epi8(0x20);
    const __m128i f = _mm_set1_epi8('f');
    auto letters = [&](__m128i v) {
        return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(v, lower), f))));
    };
    for (; e - p >= 64; p += 64) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
        const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
        const __m128i least = _mm_min_epu8(_mm_min_epu8(v0, v1), _mm_min_epu8(v2, v3));
        nul |= _mm_movemask_epi8(_mm_cmpeq_epi8(least, zero)) != 0;
        uint64_t hits = letters(v0) | letters(v1) << 16 | letters(v2) << 32 | letters(v3) << 48;
        while (hits) {
            n += starts_facet_line(begin, p + __builtin_ctzll(hits), e);
            hits &= hits - 1;
        }
    }
#endif
    for (; p != e; ++p) {
        nul |= *p == '\0';
        if ((*p | 0x20) == 'f')
            n += starts_facet_line(begin, p, e);
    }
    c.facets = n;
    return !nul;
}

// The lines of one facet after its facet line, up to its endfacet, into
// corners[0..9); false for anything the line reader would refuse.
bool parse_facet(const char*& p, const char* e, float* corners) {
    int corners_read = 0;
    const char* b = nullptr;
    const char* l = nullptr;
    for (;;) {
        if (next_line(p, e, b, l) != 1)
            return false;
        const char* rest = nullptr;
        switch (classify_stl_line(b, l, rest)) {
            case stl_keyword::vertex: {
                if (corners_read == 3)
                    return false;
                float* corner = corners + 3 * corners_read;
                for (int k = 0; k < 3; ++k)
                    if (!parse_stl_coordinate(rest, l, corner[k]) || !std::isfinite(corner[k]))
                        return false;
                ++corners_read;
                break;
            }
            case stl_keyword::endfacet:
                return corners_read == 3;
            case stl_keyword::endsolid:
            case stl_keyword::facet_normal:
                return false;
            default:
                break;  // outer loop, endloop and unknown lines inside a facet
        }
    }
}

// Pass 2: the facets of a piece into out, which has room for those counted.
// The piece must start and end outside a facet, as its cuts are placed: a
// facet running over a cut is refused, as the line reader refuses it.
bool parse_piece(const char* begin, const char* e, const stl_piece& c, float* out) {
    const char* p = begin;
    const char* b = nullptr;
    const char* l = nullptr;
    int64_t made = 0;
    int got = 0;
    while ((got = next_line(p, e, b, l)) == 1) {
        const char* rest = nullptr;
        switch (classify_stl_line(b, l, rest)) {
            case stl_keyword::facet_normal:
                if (made == c.facets || !parse_facet(p, e, out + 9 * made))
                    return false;
                ++made;
                break;
            case stl_keyword::vertex:
                return false;
            case stl_keyword::none:
                // Not a comment: a fault, or the tail after endsolid, which
                // the line reader passes over with a note.
                if (rest != l && *rest != '#')
                    return false;
                break;
            default:
                break;  // solid, endsolid, outer loop, endloop, endfacet
        }
    }
    return got == 0 && made == c.facets;
}

// The file in pieces cut before facet lines. Three passes over all pieces
// at once: their cuts, their facet counts, their facets. Few passes, since
// every one waits for the slowest thread.
class piece_reader {
   public:
    bool read(const char* path, model_array<float>& coords, int64_t max_facets, int64_t piece);

   private:
    int64_t facet_start_after(int64_t at, int64_t reach, char* window) const;
    bool buffers(size_t bytes);
    char* buffer() { return buffers_.data() + static_cast<size_t>(omp_get_thread_num()) * slot_; }
    bool cut(int64_t piece);
    bool count(int64_t& total);
    bool parse(float* out);

    int fd_ = -1;
    int64_t size_ = 0;
    model_array<stl_piece> pieces_;
    bool team_ = false;
    // One buffer per thread, taken once: each thread reads its pieces into
    // its own slot of slot_ bytes.
    model_array<char> buffers_;
    size_t slot_ = 0;
};

bool piece_reader::read(const char* path, model_array<float>& coords, int64_t max_facets, int64_t piece) {
    unique_file fp(open_input(path, "rb"));
    if (!fp)
        return false;
    // Only a plain file has the size it claims; the line reader words the rest.
    fd_ = fileno(fp.get());
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    size_ = file_size(fp.get());
    if (size_ < 0)
        return false;
    // The line reader takes a byte order mark on the first line.
    char head[3] = {};
    if (size_ >= 3 && (!read_at(fd_, head, 3, 0) || std::memcmp(head, "\xEF\xBB\xBF", 3) == 0))
        return false;
    if (piece <= 0)
        piece = std::min(k_max_piece, std::max(k_min_piece, size_ / 2048));
    int64_t total = 0;
    if (!cut(piece) || !count(total) || total > max_facets)
        return false;
    const size_t n = static_cast<size_t>(9 * total);
    if (!try_alloc([&] { assign_populated(coords, n); }))
        return false;
    if (!parse(coords.data()))
        return false;
    progress_bytes(size_, size_);
    return true;
}

// The first line start in [at, reach) (at > 0) that begins a facet line, or
// the file size when there is none; -1 when the file cannot be read. A facet
// line that does not show whole in a window may be passed over, which only
// moves a cut.
int64_t piece_reader::facet_start_after(int64_t at, int64_t reach, char* window) const {
    // From the byte before, which tells whether `at` starts a line.
    int64_t pos = at - 1;
    while (pos < reach) {
        const int64_t len = std::min(k_window, size_ - pos);
        if (len <= 0)
            break;
        if (!read_at(fd_, window, len, pos))
            return -1;
        const char* w = window;
        const char* e = w + len;
        const char* last = nullptr;
        for (const char* nl = find_newline(w, e); nl; nl = find_newline(nl + 1, e)) {
            const int64_t s = pos + (nl + 1 - w);
            if (s >= reach)
                return size_;
            if (s >= at && nl + 1 < e && is_facet_line(nl + 1, e))
                return s;
            last = nl;
        }
        if (pos + len == size_)
            break;
        // On from the last line feed, so that the line after it shows whole.
        pos = last && last > w ? pos + (last - w) : pos + len;
    }
    return size_;
}

bool piece_reader::buffers(size_t bytes) {
    const size_t threads = team_ ? static_cast<size_t>(std::max(1, omp_get_max_threads())) : 1;
    slot_ = bytes;
    return try_alloc([&] {
        release(buffers_);
        buffers_.resize(threads * slot_);
    });
}

// Pass 1: where the pieces start: at the first facet line found within a
// piece's length after its nominal start, or where the next piece starts. A
// piece much longer than its nominal length (text without facet lines, or
// no text at all) is left to the line reader, so that the cuts cost one more
// read of the file at most, and a thread's buffer stays small.
bool piece_reader::cut(int64_t piece) {
    const int64_t np = std::max<int64_t>(1, (size_ + piece - 1) / piece);
    if (!try_alloc([&] { pieces_.assign(static_cast<size_t>(np), stl_piece()); }))
        return false;
    // A small file is read by one thread: waking the team costs more.
    team_ = np > 1 && size_ >= k_parallel_min;
    if (!buffers(static_cast<size_t>(k_window)))
        return false;
#pragma omp parallel for schedule(static) if (team_)
    for (int64_t i = 1; i < np; ++i)
        pieces_[static_cast<size_t>(i)].begin = facet_start_after(i * piece, (i + 1) * piece, buffer());
    int64_t next = size_;
    int64_t longest = 0;
    for (int64_t i = np - 1; i >= 0; --i) {
        stl_piece& c = pieces_[static_cast<size_t>(i)];
        if (c.begin < 0)
            return false;
        c.begin = i == 0 ? 0 : std::min(c.begin, next);
        c.end = next;
        if (c.end - c.begin > std::max(k_longest_piece * piece, k_max_piece))
            return false;
        longest = std::max(longest, c.end - c.begin);
        next = c.begin;
    }
    return buffers(static_cast<size_t>(longest));
}

// Pass 2: the facets of every piece, which gives each its first one.
bool piece_reader::count(int64_t& total) {
    const int64_t np = static_cast<int64_t>(pieces_.size());
#pragma omp parallel for schedule(static) if (team_)
    for (int64_t i = 0; i < np; ++i) {
        stl_piece& c = pieces_[static_cast<size_t>(i)];
        char* local = buffer();
        c.ok = read_at(fd_, local, c.end - c.begin, c.begin) && count_piece(local, local + (c.end - c.begin), c);
    }
    total = 0;
    for (stl_piece& c : pieces_) {
        if (!c.ok)
            return false;
        c.first = total;
        total += c.facets;
    }
    return true;
}

// Pass 3: every piece's facets into their places.
bool piece_reader::parse(float* out) {
    const int64_t np = static_cast<int64_t>(pieces_.size());
#pragma omp parallel for schedule(static) if (team_)
    for (int64_t i = 0; i < np; ++i) {
        stl_piece& c = pieces_[static_cast<size_t>(i)];
        char* local = buffer();
        c.ok = read_at(fd_, local, c.end - c.begin, c.begin) &&
               parse_piece(local, local + (c.end - c.begin), c, out + 9 * c.first);
    }
    for (const stl_piece& c : pieces_)
        if (!c.ok)
            return false;
    return true;
}

}  // namespace

bool stl_ascii_fast_read(const char* path, model_array<float>& coords, int64_t max_facets, int64_t piece) {
    release(coords);
    piece_reader reader;
    if (reader.read(path, coords, max_facets, piece))
        return true;
    release(coords);
    return false;
}
