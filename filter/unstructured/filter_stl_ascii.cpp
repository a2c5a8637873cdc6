#include "filter/unstructured/filter_stl_ascii.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "filter/core/filter_file.h"
#include "filter/core/filter_parallel.h"
#include "filter/core/filter_progress.h"
#include "filter/input/filter_record_reader.h"
#include "filter/unstructured/filter_stl_text.h"

namespace {

// Blocks of an eighth of the file, from 1 MB to 8 MB, as the text reader
// takes them: the buffer stays small beside the coordinates, and a block of
// 8 MB still gives every thread several pieces.
constexpr size_t k_min_block = size_t{1} << 20;
constexpr size_t k_max_block = size_t{8} << 20;
constexpr size_t k_piece_bytes = size_t{64} << 10;
constexpr size_t k_max_pieces = 256;
// A block is read in up to this many parts, one per MB, by several threads.
constexpr int64_t k_max_parts = 16;
// The fewest bytes a facet takes: "facet normal", three lines "vertex0 0 0"
// and "endfacet", all but the last with their line feeds. It bounds the room
// the coordinates may need, so that they are not moved while they grow.
constexpr int64_t k_min_facet_bytes = 57;

// One piece of a block and what the passes found in it.
struct stl_piece {
    size_t begin = 0;
    size_t end = 0;
    int64_t facets = 0;  // facet lines
    int64_t first = 0;   // facets of the block before the piece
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
void count_piece(const char* buf, stl_piece& c) {
    const char* begin = buf + c.begin;
    const char* e = buf + c.end;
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
    c.ok = !nul;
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
bool parse_piece(const char* buf, const stl_piece& c, float* out) {
    const char* p = buf + c.begin;
    const char* e = buf + c.end;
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

// Resizes coords to n values. Within the room reserved, the new pages are
// faulted in by several threads first: the resize only clears them then.
bool grow(model_array<float>& coords, size_t n) {
#ifdef MADV_POPULATE_WRITE
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size > 0 && n <= coords.capacity() && n > coords.size()) {
        const uintptr_t page = static_cast<uintptr_t>(page_size);
        const uintptr_t first = reinterpret_cast<uintptr_t>(coords.data() + coords.size()) / page * page;
        const uintptr_t last = reinterpret_cast<uintptr_t>(coords.data() + n) / page * page;
        const int64_t pages = last > first ? static_cast<int64_t>((last - first) / page) : 0;
        const int64_t parts = std::min<int64_t>(pages / 16, 64);
#pragma omp parallel for schedule(static) if (parts > 1)
        for (int64_t i = 0; i < parts; ++i) {
            const int64_t p0 = pages * i / parts;
            const int64_t p1 = pages * (i + 1) / parts;
            madvise(reinterpret_cast<void*>(first + static_cast<uintptr_t>(p0) * page),
                    static_cast<size_t>(p1 - p0) * page, MADV_POPULATE_WRITE);
        }
    }
#endif
    return try_alloc([&] { coords.resize(n); });
}

// The file in blocks: each block ends before its last facet line, which
// starts the next one.
class block_reader {
   public:
    bool read(const char* path, model_array<float>& coords, int64_t max_facets, size_t block, size_t piece);

   private:
    bool fill(size_t carry, size_t& n, bool& eof);
    size_t last_facet_start(size_t n) const;
    size_t next_facet_start(size_t s, size_t upto) const;
    size_t cut_pieces(size_t upto, size_t piece);
    bool parallel(size_t npieces) const;
    bool count_block(size_t npieces, int64_t& facets);
    bool parse_block(size_t npieces, float* out);

    int fd_ = -1;
    int64_t size_ = 0;
    int64_t offset_ = 0;  // of buf_[0] in the file
    model_array<char> buf_;
    model_array<stl_piece> pieces_;
};

bool block_reader::read(const char* path, model_array<float>& coords, int64_t max_facets, size_t block,
                        size_t piece) {
    unique_file fp(std::fopen(path, "rb"));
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
    if (block == 0)
        block = std::min(k_max_block, std::max(k_min_block, static_cast<size_t>(size_) / 8));
    if (piece == 0)
        piece = k_piece_bytes;
    // A small file needs no full-size buffer.
    const size_t cap = static_cast<size_t>(std::max<int64_t>(1, std::min<int64_t>(static_cast<int64_t>(block), size_)));
    if (!try_alloc([&] {
            buf_.assign(cap, '\0');
            pieces_.assign(std::min(k_max_pieces, std::max<size_t>(1, cap / piece)), stl_piece());
        }))
        return false;
    // Room for as many facets as the file can hold, taken only as they come:
    // without it the coordinates grow by copies.
    const int64_t most = std::min(size_ / k_min_facet_bytes + 1, max_facets + 1);
    try_alloc([&] { coords.reserve(static_cast<size_t>(9 * most)); });

    size_t carry = 0;
    int64_t total = 0;
    for (;;) {
        size_t n = 0;
        bool eof = false;
        if (!fill(carry, n, eof))
            return false;
        // The line reader takes a byte order mark on the first line.
        if (offset_ == 0 && n >= 3 && std::memcmp(buf_.data(), "\xEF\xBB\xBF", 3) == 0)
            return false;
        const size_t upto = eof ? n : last_facet_start(n);
        if (upto == 0 && !eof)
            return false;  // a facet or a line longer than a block
        const size_t npieces = cut_pieces(upto, piece);
        int64_t facets = 0;
        if (!count_block(npieces, facets) || total + facets > max_facets)
            return false;
        if (!grow(coords, static_cast<size_t>(9 * (total + facets))))
            return false;
        if (!parse_block(npieces, coords.data() + 9 * total))
            return false;
        total += facets;
        if (eof)
            return true;
        carry = n - upto;
        std::memmove(buf_.data(), buf_.data() + upto, carry);
        offset_ += static_cast<int64_t>(upto);
    }
}

// Reads the next bytes after the carry kept at the buffer's front; n is then
// the bytes held, eof tells that the file's last byte is among them.
bool block_reader::fill(size_t carry, size_t& n, bool& eof) {
    const int64_t at = offset_ + static_cast<int64_t>(carry);
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf_.size() - carry), size_ - at));
    const int64_t nparts = std::max<int64_t>(1, std::min<int64_t>(k_max_parts, static_cast<int64_t>(want >> 20)));
    char* dest = buf_.data() + carry;
    int failed[k_max_parts] = {};
    auto part_first = [&](int64_t i) { return want / static_cast<size_t>(nparts) * static_cast<size_t>(i); };
    auto part_last = [&](int64_t i) { return i + 1 == nparts ? want : part_first(i + 1); };
#pragma omp parallel for schedule(static) if (nparts > 1)
    for (int64_t i = 0; i < nparts; ++i)
        failed[i] = !read_at(fd_, dest + part_first(i), static_cast<int64_t>(part_last(i) - part_first(i)),
                             at + static_cast<int64_t>(part_first(i)));
    for (int64_t i = 0; i < nparts; ++i)
        if (failed[i])
            return false;
    n = carry + want;
    eof = at + static_cast<int64_t>(want) == size_;
    progress_bytes(at + static_cast<int64_t>(want), size_);
    return true;
}

// Start of the last facet line of buf_[0, n) after its first byte, or 0.
// The line may be cut off at n: "facet normal" at its start suffices.
size_t block_reader::last_facet_start(size_t n) const {
    const char* buf = buf_.data();
    size_t limit = n > 0 ? n - 1 : 0;
    while (limit > 0) {
        const void* nl = memrchr(buf, '\n', limit);
        if (!nl)
            return 0;
        const size_t s = static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1;
        if (is_facet_line(buf + s, buf + n))
            return s;
        limit = s - 1;
    }
    return 0;
}

// The first line start at or after s that begins a facet line, or upto.
size_t block_reader::next_facet_start(size_t s, size_t upto) const {
    const char* buf = buf_.data();
    bool line_start = s == 0 || buf[s - 1] == '\n';
    while (s < upto) {
        if (line_start && is_facet_line(buf + s, buf + upto))
            return s;
        const void* nl = std::memchr(buf + s, '\n', upto - s);
        if (!nl)
            return upto;
        s = static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1;
        line_start = true;
    }
    return upto;
}

// Cuts [0, upto) into pieces of about `piece` bytes, each starting at a facet
// line (the first at the block's start); returns their number.
size_t block_reader::cut_pieces(size_t upto, size_t piece) {
    const size_t npieces = std::min(pieces_.size(), std::max<size_t>(1, upto / piece));
    size_t at = 0;
    for (size_t p = 0; p < npieces; ++p) {
        stl_piece& c = pieces_[p];
        c = stl_piece();
        c.begin = at;
        c.end = p + 1 == npieces ? upto : std::max(at, next_facet_start(upto / npieces * (p + 1), upto));
        at = c.end;
    }
    return npieces;
}

// A block of fewer bytes than the parallel threshold is read by one thread:
// small files and the small blocks of tests do not wake the team for it.
bool block_reader::parallel(size_t npieces) const {
    return npieces > 1 && pieces_[npieces - 1].end >= static_cast<size_t>(k_parallel_min);
}

// Counts the facets of every piece, which gives each its first one.
bool block_reader::count_block(size_t npieces, int64_t& facets) {
    const char* buf = buf_.data();
    const int64_t np = static_cast<int64_t>(npieces);
    const bool team = parallel(npieces);
#pragma omp parallel for schedule(static) if (team)
    for (int64_t p = 0; p < np; ++p)
        count_piece(buf, pieces_[static_cast<size_t>(p)]);
    facets = 0;
    for (size_t p = 0; p < npieces; ++p) {
        if (!pieces_[p].ok)
            return false;
        pieces_[p].first = facets;
        facets += pieces_[p].facets;
    }
    return true;
}

bool block_reader::parse_block(size_t npieces, float* out) {
    const char* buf = buf_.data();
    const int64_t np = static_cast<int64_t>(npieces);
    const bool team = parallel(npieces);
#pragma omp parallel for schedule(static) if (team)
    for (int64_t p = 0; p < np; ++p) {
        stl_piece& c = pieces_[static_cast<size_t>(p)];
        c.ok = parse_piece(buf, c, out + 9 * c.first);
    }
    for (size_t p = 0; p < npieces; ++p)
        if (!pieces_[p].ok)
            return false;
    return true;
}

}  // namespace

bool stl_ascii_fast_read(const char* path, model_array<float>& coords, int64_t max_facets, size_t block,
                         size_t piece) {
    release(coords);
    block_reader reader;
    if (reader.read(path, coords, max_facets, block, piece))
        return true;
    release(coords);
    return false;
}
