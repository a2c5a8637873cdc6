// AVS UCD ASCII input: the control file that holds every step, and the
// readers of its geometry and data blocks.
//
// Multi-step form, one item per line (a line whose first character is '#',
// or an empty line, is a comment wherever it stands):
//   <number of steps>
//   data_geom | data | geom              cycle: geometry in every step / in
//                                        the first step only / see the driver
//   ... step<N> ...                      label line of step N, once per step
//   <nnodes> <ncells>                    geometry block, where the cycle puts it
//   <id> <x> <y> <z>                     nnodes node lines
//   <id> <material> <type> <node ids>    ncells cell lines, as many ids as the
//                                        type has corners
//   <node values> <cell values>          data header: values per node / cell
//   <ncomp> <veclen> ...                 node components (node values > 0)
//   <name>, <unit>                       one label line per component
//   <id> <value> ...                     one value line per node
//   (the same three items for cells, one value line per cell)
// Old single-step form: the first line is "nnodes ncells nodedata celldata
// modeldata"; it stands for both the counts line and the data header, and the
// node, cell and data lines follow it without a label.
//
// Tokens are separated by blanks, tabs or carriage returns. A section is read
// in large blocks. Each block is cut at line ends into pieces; the pieces
// count their lines in parallel, which gives every line its row, and then
// parse their lines in parallel with std::from_chars, each into its own row.
// The rows do not depend on the cut, so neither does the result.
#include "filter/unstructured/filter_ucd_ascii.h"

#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_param.h"
#include "filter/input/filter_element_values.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

int ucd_cycle_type = 0;
int ucd_old_format = 0;
int ucd_binary_flag = 0;

namespace {

// Block size: an eighth of the file, from 1 MB to 8 MB, so that the buffer
// stays small beside the arrays the file fills; a block of 8 MB still gives
// every thread several pieces, and a block costs only a few waits for all
// threads.
constexpr size_t k_min_chunk = size_t(1) << 20;
constexpr size_t k_max_chunk = size_t(8) << 20;
// A longer line is no UCD line; refusing it bounds the buffer.
constexpr size_t k_max_line = size_t(64) << 20;
// Pieces of a block: about this many bytes each, at most k_max_pieces.
constexpr size_t k_piece_bytes = size_t(64) << 10;
constexpr size_t k_max_pieces = 256;
// Fixed work split of the parallel reductions, so that their results do not
// depend on the number of threads.
constexpr int64_t k_block = 8192;

char g_path[k_text_len] = "";
size_t g_chunk = 0;  // 0: chosen from the file size
size_t g_file_chunk = k_min_chunk;
// Step number of the last seek_ucd_step that ran to the end of the file, or
// -1; named by the message of a reader that then finds nothing.
int64_t g_missed_step = -1;
int64_t g_last_step = -1;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

bool is_comment(const char* line, const char* end) {
    return line == end || *line == '#' || *line == '\n';
}

// The open control file with a read buffer. The logical position is
// base + pos; line_no counts the line feeds before it.
struct ucd_stream {
    unique_file fp;
    int64_t size = 0;
    model_array<char> buf;
    size_t pos = 0;
    size_t end = 0;
    int64_t base = 0;
    int64_t line_no = 0;
    bool eof = false;

    bool is_open() const { return fp != nullptr; }
    int64_t tell() const { return base + static_cast<int64_t>(pos); }
    int64_t remaining() const { return std::max<int64_t>(0, size - tell()); }
    const char* data() const { return buf.data(); }

    void close() {
        fp.reset();
        release(buf);
        pos = end = 0;
        base = line_no = 0;
        eof = false;
    }

    // Gives the buffer back while the file waits for its next read (the
    // partitioning and the writers need the memory more); the position stays.
    void drop_buffer() {
        base += static_cast<int64_t>(pos);
        pos = end = 0;
        eof = false;
        release(buf);
    }

    // Reads go by offset (pread), so a seek only moves the logical position.
    int seek(int64_t offset, int64_t line) {
        base = offset;
        pos = end = 0;
        line_no = line;
        eof = false;
        return 0;
    }

    // Moves the unread bytes to the front and reads more after them, growing
    // the buffer when it holds no complete line. 0, or 255 after a message.
    int refill() {
        if (eof)
            return 0;
        if (pos > 0) {
            std::memmove(buf.data(), buf.data() + pos, end - pos);
            base += static_cast<int64_t>(pos);
            end -= pos;
            pos = 0;
        }
        if (end == buf.size()) {
            const size_t chunk = g_chunk ? g_chunk : g_file_chunk;
            size_t want = buf.empty() ? chunk : buf.size() * 2;
            // A small file needs no full-size buffer.
            const int64_t left = size - base + 1;
            if (buf.empty() && left > 0 && static_cast<uint64_t>(left) < want)
                want = std::max<size_t>(static_cast<size_t>(left), 64);
            if (!buf.empty() && buf.size() >= k_max_line + chunk) {
                log_message(LOG_ERROR, "%s line %lld: the line is longer than %zu bytes.\n", g_path,
                            static_cast<long long>(line_no + 1), k_max_line);
                return 255;
            }
            try {
                model_array<char> grown;
                grown.reserve(want);
                populate(grown);
                grown.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(end));
                grown.resize(want);
                buf.swap(grown);
            } catch (const std::bad_alloc&) {
                log_message(LOG_ERROR, "can not allocate memory(%s).\n", "read buffer");
                return 255;
            }
        }
        // A large read is split in parts that several threads copy from the
        // page cache at once.
        const size_t room = buf.size() - end;
        const int64_t offset = base + static_cast<int64_t>(end);
        const int fd = fileno(fp.get());
        const int64_t nparts = std::max<int64_t>(1, std::min<int64_t>(16, static_cast<int64_t>(room >> 20)));
        int64_t got[16];
        char* dest = buf.data() + end;
#pragma omp parallel for schedule(static) if (nparts > 1)
        for (int64_t i = 0; i < nparts; ++i) {
            const size_t first = room / static_cast<size_t>(nparts) * static_cast<size_t>(i);
            const size_t last =
                i + 1 == nparts ? room : room / static_cast<size_t>(nparts) * static_cast<size_t>(i + 1);
            size_t done = 0;
            got[i] = 0;
            while (first + done < last) {
                const ssize_t n = pread(fd, dest + first + done, last - first - done,
                                        static_cast<off_t>(offset + static_cast<int64_t>(first + done)));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    got[i] = -1;
                    break;
                }
                if (n == 0)
                    break;
                done += static_cast<size_t>(n);
            }
            if (got[i] == 0)
                got[i] = static_cast<int64_t>(done);
        }
        // The data end at the first part that came back short.
        size_t total = 0;
        for (int64_t i = 0; i < nparts; ++i) {
            if (got[i] < 0) {
                log_message(LOG_ERROR, "%s: read error after byte %lld.\n", g_path, static_cast<long long>(offset));
                return 255;
            }
            const size_t first = room / static_cast<size_t>(nparts) * static_cast<size_t>(i);
            const size_t last =
                i + 1 == nparts ? room : room / static_cast<size_t>(nparts) * static_cast<size_t>(i + 1);
            total += static_cast<size_t>(got[i]);
            if (static_cast<size_t>(got[i]) < last - first)
                break;
        }
        end += total;
        if (total < room)
            eof = true;
        return 0;
    }

    // End of the complete lines in the buffer: after its last line feed, or
    // the end of the data once the file has been read to its end.
    size_t complete_end() const {
        if (eof || pos == end)
            return end;
        const void* last = memrchr(buf.data() + pos, '\n', end - pos);
        return last ? static_cast<size_t>(static_cast<const char*>(last) - buf.data()) + 1 : pos;
    }

    int64_t line_number_at(size_t offset) const {
        return line_no + 1 + std::count(buf.data() + pos, buf.data() + offset, '\n');
    }

    void advance(size_t to, int64_t newlines) {
        pos = to;
        line_no += newlines;
    }
};

ucd_stream g_in;

// Calls f(begin, end) for the lines in [p, e) of the buffer that are no
// comments, with end at the line feed, and returns the line feeds passed.
// When f returns false the walk stops before that line: *stop is its start
// and its own line feed is not counted; otherwise *stop is e.
template <typename F>
int64_t for_lines(size_t p, size_t e, F&& f, size_t* stop = nullptr) {
    const char* buf = g_in.data();
    int64_t newlines = 0;
    while (p < e) {
        const char* nl = static_cast<const char*>(std::memchr(buf + p, '\n', e - p));
        const size_t line_end = nl ? static_cast<size_t>(nl - buf) : e;
        if (!is_comment(buf + p, buf + line_end) && !f(p, line_end)) {
            if (stop)
                *stop = p;
            return newlines;
        }
        newlines += nl != nullptr;
        p = nl ? line_end + 1 : e;
    }
    if (stop)
        *stop = e;
    return newlines;
}

// What for_lines(p, e) finds without looking at the lines: the lines that
// are no comments (those that do not start with '#' or end at once) and
// the line feeds. One branch-free pass, which the compiler vectorises.
void count_lines(size_t p, size_t e, int64_t& lines, int64_t& newlines) {
    lines = 0;
    newlines = 0;
    if (p >= e)
        return;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(g_in.data());
    lines = b[p] != '#' && b[p] != '\n';
    // Runs short enough for 32-bit sums.
    constexpr size_t k_run = size_t(1) << 30;
    for (size_t from = p; from < e; from += k_run) {
        const size_t to = std::min(e, from + k_run);
        uint32_t feeds = 0;
        uint32_t starts = 0;
        for (size_t i = from; i < to; ++i)
            feeds += b[i] == '\n';
        // A line starts after each line feed but the last one of [p, e).
        const size_t stop = std::min(to, e - 1);
        for (size_t i = from; i < stop; ++i)
            starts += (b[i] == '\n') & (b[i + 1] != '#') & (b[i + 1] != '\n');
        newlines += feeds;
        lines += starts;
    }
}

std::string_view text_of(size_t begin, size_t end) {
    return std::string_view(g_in.data() + begin, end - begin);
}

void message_at(int64_t line, const std::string& why) {
    log_message(LOG_ERROR, "%s line %lld: %s\n", g_path, static_cast<long long>(line), why.c_str());
}

// Fills `why` (when given) and returns false, so parsers can report a fault
// in one statement; the parallel pass passes no `why`.
bool fail(std::string* why, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool fail(std::string* why, const char* format, ...) {
    if (!why)
        return false;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    *why = text;
    return false;
}

// Reads the next non-comment line (the single-line items: counts line, data
// header, component and label lines). 0 with found false at the file end.
// The line stays valid until the next read.
int next_line(std::string_view& line, int64_t& line_number, bool& found) {
    for (;;) {
        const size_t upto = g_in.complete_end();
        size_t begin = 0;
        size_t finish = 0;
        size_t stop = 0;
        bool got = false;
        const int64_t newlines = for_lines(
            g_in.pos, upto,
            [&](size_t b, size_t e) {
                begin = b;
                finish = e;
                got = true;
                return false;
            },
            &stop);
        if (got) {
            line = text_of(begin, finish);
            line_number = g_in.line_number_at(begin);
            const bool feed = finish < upto;
            g_in.advance(feed ? finish + 1 : finish, newlines + (feed ? 1 : 0));
            found = true;
            return 0;
        }
        g_in.advance(upto, newlines);
        if (g_in.eof) {
            found = false;
            return 0;
        }
        if (g_in.refill() != 0)
            return 255;
    }
}

// The reason an expected line is missing: the step label that was not found,
// or the plain end of the file.
void report_missing(const char* what) {
    if (g_missed_step >= 0 && ucd_old_format)
        log_message(LOG_ERROR, "%s: no %s for step %lld: the old single-step form holds one step only.\n", g_path, what,
                    static_cast<long long>(g_missed_step));
    else if (g_missed_step >= 0)
        log_message(LOG_ERROR, "%s: no %s for step %lld: the label step%lld was not found.\n", g_path, what,
                    static_cast<long long>(g_missed_step), static_cast<long long>(g_missed_step));
    else
        log_message(LOG_ERROR, "%s: the file ends before the %s.\n", g_path, what);
}

int require_line(const char* what, std::string_view& line, int64_t& line_number) {
    bool found = false;
    if (next_line(line, line_number, found) != 0)
        return 255;
    if (!found) {
        report_missing(what);
        return 255;
    }
    return 0;
}

void report_short(const char* section, int64_t got, int64_t want) {
    log_message(LOG_ERROR, "%s: the %s section ends after %lld of %lld lines.\n", g_path, section,
                static_cast<long long>(got), static_cast<long long>(want));
}

// One piece of a block, and what its passes found.
struct piece {
    size_t begin = 0;
    size_t end = 0;
    int64_t lines = 0;  // non-comment lines
    int64_t newlines = 0;
    int64_t weight = 0;   // sum of the lines' weights
    int64_t row0 = 0;     // lines of the block before this piece
    int64_t weight0 = 0;  // weights of the block before this piece
    size_t stop = 0;      // where the parse of the piece stopped
    int64_t stop_newlines = 0;
    int64_t stop_weight = 0;
    size_t bad = SIZE_MAX;  // start of the piece's first line that failed
    int64_t bad_row = 0;
    int64_t bad_offset = 0;
};

model_array<piece> g_pieces;

// No weight: every line stands for one row only.
struct no_weight {
    int operator()(std::string_view) const { return 0; }
};

// Reads the `count` lines of a section. weigh(line) gives a line's share of
// a second, densely filled array (the corners of a cell); before a block is
// parsed, reserve(total, rows) is told how much of it the first `rows` lines
// may need. parse(line, row, weight offset, why) stores one line and returns
// its weight, or -1 when the line is bad. Without `parsing` the lines are
// only counted.
template <typename Weigh, typename Reserve, typename Parse>
int read_section(const char* section, int64_t count, bool parsing, int64_t& weight_total, Weigh&& weigh,
                 Reserve&& reserve, Parse&& parse) {
    int64_t done = 0;
    weight_total = 0;
    while (done < count) {
        const size_t from = g_in.pos;
        const size_t upto = g_in.complete_end();
        if (upto == from) {
            if (g_in.eof) {
                report_short(section, done, count);
                return 255;
            }
            if (g_in.refill() != 0)
                return 255;
            continue;
        }

        // Cut at line ends.
        const size_t bytes = upto - from;
        const size_t npieces = std::min(k_max_pieces, std::max<size_t>(1, bytes / k_piece_bytes));
        g_pieces.assign(npieces, piece());
        const char* buf = g_in.data();
        size_t at = from;
        for (size_t p = 0; p < npieces; ++p) {
            g_pieces[p].begin = at;
            size_t cut = p + 1 == npieces ? upto : std::max(at, from + bytes / npieces * (p + 1));
            if (cut > from && cut < upto && buf[cut - 1] != '\n') {
                const void* nl = std::memchr(buf + cut, '\n', upto - cut);
                cut = nl ? static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1 : upto;
            }
            g_pieces[p].end = cut;
            at = cut;
        }

        // Pass 1: lines, line feeds and weights of every piece.
        const int64_t np = static_cast<int64_t>(npieces);
#pragma omp parallel for schedule(static) if (np > 1)
        for (int64_t p = 0; p < np; ++p) {
            piece& c = g_pieces[static_cast<size_t>(p)];
            if (std::is_same<std::decay_t<Weigh>, no_weight>::value) {
                count_lines(c.begin, c.end, c.lines, c.newlines);
                continue;
            }
            c.newlines = for_lines(c.begin, c.end, [&](size_t b, size_t e) {
                ++c.lines;
                c.weight += weigh(text_of(b, e));
                return true;
            });
        }
        const int64_t need = count - done;
        int64_t rows = 0;
        int64_t weights = 0;
        size_t last = npieces - 1;
        bool limited = false;
        for (size_t p = 0; p < npieces; ++p) {
            g_pieces[p].row0 = rows;
            g_pieces[p].weight0 = weights;
            rows += g_pieces[p].lines;
            weights += g_pieces[p].weight;
            if (rows >= need) {
                last = p;
                limited = true;
                break;
            }
        }
        // The piece where the section ends also holds lines after it: only
        // the section's own lines count, so the array gets no spare room.
        if (limited && parsing && !std::is_same<std::decay_t<Weigh>, no_weight>::value) {
            piece& c = g_pieces[last];
            const int64_t own = need - c.row0;
            int64_t seen = 0;
            int64_t w = 0;
            for_lines(c.begin, c.end, [&](size_t b, size_t e) {
                if (seen == own)
                    return false;
                ++seen;
                w += weigh(text_of(b, e));
                return true;
            });
            weights = c.weight0 + w;
        }
        if (parsing && reserve(weight_total + weights, done + std::min(rows, need)) != 0)
            return 255;

        // Pass 2: parse; the last piece stops at the section's last line.
        // Counting alone needs only that piece.
        const int64_t first = parsing ? 0 : static_cast<int64_t>(last);
        const int64_t nparse = parsing ? static_cast<int64_t>(last) + 1 : (limited ? 1 : 0);
#pragma omp parallel for schedule(static) if (nparse > 1)
        for (int64_t q = 0; q < nparse; ++q) {
            piece& c = g_pieces[static_cast<size_t>(first + q)];
            const int64_t limit = limited && static_cast<size_t>(first + q) == last ? need - c.row0 : c.lines;
            int64_t row = 0;
            int64_t weight = 0;
            c.stop_newlines = for_lines(
                c.begin, c.end,
                [&](size_t b, size_t e) {
                    if (row == limit)
                        return false;
                    if (parsing) {
                        const int64_t offset = weight_total + c.weight0 + weight;
                        const int w = parse(text_of(b, e), done + c.row0 + row, offset, nullptr);
                        if (w < 0) {
                            c.bad = b;
                            c.bad_row = c.row0 + row;
                            c.bad_offset = offset;
                            return false;
                        }
                        weight += w;
                    }
                    ++row;
                    return true;
                },
                &c.stop);
            c.stop_weight = weight;
        }
        for (int64_t q = 0; q < nparse; ++q) {
            const piece& c = g_pieces[static_cast<size_t>(first + q)];
            if (c.bad != SIZE_MAX) {
                const char* nl = static_cast<const char*>(std::memchr(buf + c.bad, '\n', upto - c.bad));
                std::string why;
                parse(text_of(c.bad, nl ? static_cast<size_t>(nl - buf) : upto), done + c.bad_row, c.bad_offset, &why);
                message_at(g_in.line_number_at(c.bad), why);
                return 255;
            }
        }

        int64_t newlines = 0;
        if (limited) {
            for (size_t p = 0; p < last; ++p)
                newlines += g_pieces[p].newlines;
            const piece& c = g_pieces[last];
            weight_total += c.weight0 + c.stop_weight;
            done = count;
            g_in.advance(c.stop, newlines + c.stop_newlines);
        } else {
            for (const piece& c : g_pieces)
                newlines += c.newlines;
            weight_total += weights;
            done += rows;
            g_in.advance(upto, newlines);
        }
    }
    return 0;
}

int skip_section(const char* section, int64_t count) {
    int64_t unused = 0;
    return read_section(
        section, count, false, unused, no_weight(), [](int64_t, int64_t) { return 0; },
        [](std::string_view, int64_t, int64_t, std::string*) { return 0; });
}

// Tokens of one line. A failed read leaves p at the start of the token, for
// the message.
struct tokens {
    const char* p;
    const char* e;
    explicit tokens(std::string_view line) : p(line.data()), e(line.data() + line.size()) {}
    bool skip() {
        while (p < e && is_blank(*p))
            ++p;
        return p < e;
    }
    std::string_view token() const {
        const char* q = p;
        while (q < e && !is_blank(*q))
            ++q;
        return std::string_view(p, static_cast<size_t>(q - p));
    }
    bool next(std::string_view& t) {
        if (!skip())
            return false;
        t = token();
        p += t.size();
        return true;
    }
    // A number must fill its token.
    bool ends_token(const char* q) const { return q == e || is_blank(*q); }
};

enum class num { ok, missing, bad, range };

// Skips one leading '+', which from_chars does not take.
const char* after_plus(const char* b, const char* e) {
    if (b < e && *b == '+' && b + 1 < e && b[1] != '-' && b[1] != '+')
        return b + 1;
    return b;
}

// Plain digits, the common case, without the general parse.
bool fast_digits(tokens& in, int64_t& v) {
    const char* q = in.p;
    const char* limit = in.e - q > 18 ? q + 18 : in.e;
    uint64_t w = 0;
    while (q < limit && static_cast<unsigned>(*q - '0') < 10)
        w = w * 10 + static_cast<unsigned>(*q++ - '0');
    if (q == in.p || !in.ends_token(q))
        return false;
    v = static_cast<int64_t>(w);
    in.p = q;
    return true;
}

num next_int64(tokens& in, int64_t& v) {
    if (!in.skip())
        return num::missing;
    if (fast_digits(in, v))
        return num::ok;
    const char* b = after_plus(in.p, in.e);
    auto r = std::from_chars(b, in.e, v);
    if (r.ptr == b || !in.ends_token(r.ptr))
        return num::bad;
    if (r.ec != std::errc())
        return num::range;
    in.p = r.ptr;
    return num::ok;
}

num next_int32(tokens& in, int32_t& v) {
    const char* start = in.p;
    int64_t w = 0;
    num s = next_int64(in, w);
    if (s != num::ok)
        return s;
    if (w < std::numeric_limits<int32_t>::min() || w > std::numeric_limits<int32_t>::max()) {
        in.p = start;
        in.skip();
        return num::range;
    }
    v = static_cast<int32_t>(w);
    return num::ok;
}

// True when a decimal number too large or too small for a double is at least
// 1 in magnitude: the place of its first non-zero digit and its exponent
// decide.
bool at_least_one(const char* b, const char* e) {
    if (b < e && (*b == '-' || *b == '+'))
        ++b;
    int64_t magnitude = 0;  // decimal exponent of the first non-zero digit
    bool seen = false;
    bool after_point = false;
    for (; b < e && *b != 'e' && *b != 'E'; ++b) {
        if (*b == '.') {
            after_point = true;
        } else if (seen) {
            if (!after_point)
                ++magnitude;
        } else if (after_point) {
            --magnitude;
            seen = *b != '0';
        } else {
            seen = *b != '0';
        }
    }
    if (!seen)
        return false;
    int64_t exponent = 0;
    if (b < e) {
        const char* s = after_plus(b + 1, e);
        auto r = std::from_chars(s, e, exponent);
        if (r.ec == std::errc::result_out_of_range)
            exponent = (*s == '-') ? -(INT64_C(1) << 40) : (INT64_C(1) << 40);
        exponent = std::max<int64_t>(-(INT64_C(1) << 40), std::min<int64_t>(exponent, INT64_C(1) << 40));
    }
    return magnitude + exponent >= 0;
}

// The common short decimal ([-]digits[.digits][e[+-]digits]) without the
// general parse: with at most 15 digits the digits and the power of ten
// are exact doubles, their quotient or product is the correctly rounded
// double, and rounding that to a float gives the correctly rounded float
// (a double has more than twice a float's precision, so the two roundings
// agree). Anything else is left to from_chars. The token must end after
// the number.
bool fast_float(const char* b, const char* e, float& v, const char*& end) {
    static const double k_pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* q = b;
    const bool negative = q < e && *q == '-';
    q += negative;
    uint64_t w = 0;
    int digits = 0;
    int scale = 0;
    for (; q < e && static_cast<unsigned>(*q - '0') < 10; ++q, ++digits)
        w = w * 10 + static_cast<unsigned>(*q - '0');
    if (q < e && *q == '.') {
        ++q;
        for (; q < e && static_cast<unsigned>(*q - '0') < 10; ++q, ++digits, --scale)
            w = w * 10 + static_cast<unsigned>(*q - '0');
    }
    if (digits == 0 || digits > 15)
        return false;
    if (q < e && (*q == 'e' || *q == 'E')) {
        const char* x = q + 1;
        const bool minus = x < e && *x == '-';
        x += x < e && (*x == '-' || *x == '+');
        int exponent = 0;
        int n = 0;
        for (; x < e && static_cast<unsigned>(*x - '0') < 10 && n < 4; ++x, ++n)
            exponent = exponent * 10 + (*x - '0');
        if (n == 0 || n == 4)
            return false;
        scale += minus ? -exponent : exponent;
        q = x;
    }
    if (q < e && !is_blank(*q))
        return false;
    if (scale < -22 || scale > 22)
        return false;
    const double d = static_cast<double>(w);
    const double r = scale < 0 ? d / k_pow10[-scale] : d * k_pow10[scale];
    v = static_cast<float>(negative ? -r : r);
    end = q;
    return true;
}

// A real as the correctly rounded float; numbers beyond the float range
// become an infinity or a zero of their sign, as the rounding gives.
num next_float(tokens& in, float& v) {
    if (!in.skip())
        return num::missing;
    const char* b = after_plus(in.p, in.e);
    const char* fast_end = nullptr;
    if (fast_float(b, in.e, v, fast_end)) {
        in.p = fast_end;
        return num::ok;
    }
    auto r = std::from_chars(b, in.e, v);
    if (r.ptr == b || !in.ends_token(r.ptr))
        return num::bad;
    if (r.ec != std::errc()) {
        if (r.ec != std::errc::result_out_of_range)
            return num::bad;
        const bool negative = *b == '-';
        double d = 0.0;
        auto r2 = std::from_chars(b, r.ptr, d);
        const bool big = r2.ec == std::errc() ? std::fabs(d) >= 1.0 : at_least_one(b, r.ptr);
        if (big)
            v = negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
        else
            v = r2.ec == std::errc() ? static_cast<float>(d) : (negative ? -0.0f : 0.0f);
    }
    in.p = r.ptr;
    return num::ok;
}

// A node id of a cell line: a real truncated toward zero.
num next_index(tokens& in, int32_t& v) {
    if (!in.skip())
        return num::missing;
    const char* start = in.p;
    int64_t w = 0;
    if (fast_digits(in, w)) {
        if (w <= std::numeric_limits<int32_t>::max()) {
            v = static_cast<int32_t>(w);
            return num::ok;
        }
        in.p = start;
        return num::range;
    }
    const char* b = after_plus(in.p, in.e);
    auto r = std::from_chars(b, in.e, w);
    if (r.ptr != b && in.ends_token(r.ptr)) {
        if (r.ec != std::errc() || w < std::numeric_limits<int32_t>::min() || w > std::numeric_limits<int32_t>::max())
            return num::range;
        v = static_cast<int32_t>(w);
        in.p = r.ptr;
        return num::ok;
    }
    double d = 0.0;
    auto r2 = std::from_chars(b, in.e, d);
    if (r2.ptr == b || !in.ends_token(r2.ptr))
        return num::bad;
    d = std::trunc(d);
    if (r2.ec != std::errc() || !(d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max()))
        return num::range;
    v = static_cast<int32_t>(d);
    in.p = r2.ptr;
    return num::ok;
}

std::string quoted(std::string_view t) {
    std::string s(t.substr(0, 40));
    return "\"" + s + (t.size() > 40 ? "...\"" : "\"");
}

// The message of a failed number read.
bool bad_number(std::string* why, const tokens& in, num s, const char* need) {
    if (!why)
        return false;
    if (s == num::missing)
        return fail(why, "%s", need);
    if (s == num::range)
        return fail(why, "%s is out of range.", quoted(in.token()).c_str());
    return fail(why, "%s is not a number.", quoted(in.token()).c_str());
}

// A count of an item line: a non-negative integer that fits 32 bits, since
// node and element numbers are 32-bit.
bool get_count(tokens& in, int64_t& v, std::string* why, const char* need) {
    num s = next_int64(in, v);
    if (s != num::ok)
        return bad_number(why, in, s, need);
    if (v < 0 || v > std::numeric_limits<int32_t>::max())
        return fail(why, "the count %lld is outside 0..%d.", static_cast<long long>(v),
                    std::numeric_limits<int32_t>::max());
    return true;
}

bool parse_node_line(std::string_view line, int32_t& id, float* xyz, std::string* why) {
    static const char* const need = "a node line needs an id and three coordinates.";
    tokens in(line);
    num s = next_int32(in, id);
    if (s != num::ok)
        return bad_number(why, in, s, need);
    for (int c = 0; c < 3; ++c) {
        s = next_float(in, xyz[c]);
        if (s != num::ok)
            return bad_number(why, in, s, need);
        if (!std::isfinite(xyz[c]))
            return fail(why, "coordinate %d of node %d is not a finite number.", c + 1, id);
    }
    return true;
}

// Cell type from the keyword: the first keyword of the list that occurs in
// the token decides; anything else is a point.
int8_t cell_type_of(std::string_view keyword) {
    using namespace std::literals;
    struct entry {
        std::string_view name;
        int8_t code;
    };
    static const entry k_keywords[] = {{"hex2"sv, 14},  {"prism2"sv, 13}, {"pyr2"sv, 12}, {"tet2"sv, 11},
                                       {"quad2"sv, 10}, {"tri2"sv, 9},    {"line2"sv, 8}, {"hex"sv, 7},
                                       {"prism"sv, 6},  {"pyr"sv, 5},     {"tet"sv, 4},   {"quad"sv, 3},
                                       {"tri"sv, 2},    {"line"sv, 1}};
    // The plain keywords alone, without the search.
    for (size_t i = 7; i < 14; ++i)
        if (keyword == k_keywords[i].name)
            return k_keywords[i].code;
    for (const entry& k : k_keywords)
        if (keyword.find(k.name) != std::string_view::npos)
            return k.code;
    return 0;
}

const char* const k_type_names[k_ntypes] = {"point", "line", "tri",   "quad", "tet",  "pyr",    "prism", "hex",
                                            "line2", "tri2", "quad2", "tet2", "pyr2", "prism2", "hex2"};

// Corners of a cell line, from its keyword; 0 when the line has none (the
// parse then reports it).
int cell_weight(std::string_view line) {
    tokens in(line);
    std::string_view t;
    if (!in.next(t) || !in.next(t) || !in.next(t))
        return 0;
    return nodes_per_element[cell_type_of(t)];
}

// A cell line: id, material, type keyword and its node ids. Without an id
// translation to follow the ids must be node numbers.
bool parse_cell_line(std::string_view line, int32_t& id, int32_t& material, int8_t& type, int32_t* out, int64_t nnodes,
                     bool check_range, std::string* why) {
    static const char* const need = "a cell line needs an id, a material, a cell type and its node ids.";
    tokens in(line);
    num s = next_int32(in, id);
    if (s == num::ok)
        s = next_int32(in, material);
    if (s != num::ok)
        return bad_number(why, in, s, need);
    std::string_view keyword;
    if (!in.next(keyword))
        return fail(why, "%s", need);
    type = cell_type_of(keyword);
    const int n = nodes_per_element[type];
    for (int j = 0; j < n; ++j) {
        s = next_index(in, out[j]);
        if (s == num::missing)
            return fail(why, "cell %d (%s) needs %d node ids, the line holds %d.", id, k_type_names[type], n, j);
        if (s != num::ok)
            return bad_number(why, in, s, need);
        if (check_range && (out[j] < 1 || out[j] > nnodes))
            return fail(why, "cell %d names node %d, outside 1..%lld.", id, out[j], static_cast<long long>(nnodes));
    }
    return true;
}

// A value line: its id, then `count` reals into out[0..count).
bool parse_value_line(std::string_view line, int32_t& id, float* out, int32_t count, const char* what,
                      std::string* why) {
    tokens in(line);
    num s = next_int32(in, id);
    if (s != num::ok) {
        if (!why || s != num::missing)
            return bad_number(why, in, s, "");
        return fail(why, "a %s value line needs an id and %d values.", what, count);
    }
    for (int32_t k = 0; k < count; ++k) {
        s = next_float(in, out[k]);
        if (s == num::missing)
            return fail(why, "%s %d: the value line holds %d of %d values.", what, id, k, count);
        if (s != num::ok)
            return bad_number(why, in, s, "");
    }
    return true;
}

// Minimum and maximum of each of `width` columns of a row-major table, over
// fixed blocks of rows. The first row seeds the result as in a plain scan:
// a NaN there stays, later NaNs never win a comparison.
void column_ranges(const float* table, int64_t rows, int32_t width, int32_t stride, float* out_min, float* out_max) {
    if (rows <= 0 || width <= 0)
        return;
    const int64_t nblocks = (rows + k_block - 1) / k_block;
    model_array<float> pmin(static_cast<size_t>(nblocks * width), std::numeric_limits<float>::infinity());
    model_array<float> pmax(static_cast<size_t>(nblocks * width), -std::numeric_limits<float>::infinity());
#pragma omp parallel for schedule(static) if (nblocks > 1)
    for (int64_t blk = 0; blk < nblocks; ++blk) {
        float* mn = &pmin[static_cast<size_t>(blk * width)];
        float* mx = &pmax[static_cast<size_t>(blk * width)];
        const int64_t last = std::min(rows, (blk + 1) * k_block);
        for (int64_t r = blk * k_block; r < last; ++r) {
            const float* row = table + r * stride;
            for (int32_t k = 0; k < width; ++k) {
                if (row[k] < mn[k])
                    mn[k] = row[k];
                if (row[k] > mx[k])
                    mx[k] = row[k];
            }
        }
    }
    for (int32_t k = 0; k < width; ++k) {
        float mn = table[k];
        float mx = table[k];
        if (!std::isnan(mn)) {
            for (int64_t blk = 0; blk < nblocks; ++blk) {
                mn = std::min(mn, pmin[static_cast<size_t>(blk * width + k)]);
                mx = std::max(mx, pmax[static_cast<size_t>(blk * width + k)]);
            }
        }
        out_min[k] = mn;
        out_max[k] = mx;
    }
}

// Reads a component line and its label lines. The vector lengths must add
// up to the number of values the data header announced.
int read_components(const char* what, int32_t nkinds, int32_t& ncomponents, model_array<text16>& names,
                    model_array<text16>& units, model_array<int32_t>& veclens) {
    std::string_view line;
    int64_t at = 0;
    char item[64];
    std::snprintf(item, sizeof item, "%s component line", what);
    if (require_line(item, line, at) != 0)
        return 255;
    tokens in(line);
    std::string why;
    int32_t c = 0;
    num s = next_int32(in, c);
    if (s != num::ok) {
        bad_number(&why, in, s, "the component line needs the number of components.");
        message_at(at, why);
        return 255;
    }
    if (c < 1 || c > nkinds) {
        message_at(at, std::string(what) + " components: " + std::to_string(c) + " components cannot hold the " +
                           std::to_string(nkinds) + " values the data header announces.");
        return 255;
    }
    int64_t sum = 0;
    for (int32_t j = 0; j < c; ++j) {
        int32_t v = 0;
        s = next_int32(in, v);
        if (s != num::ok) {
            bad_number(&why, in, s, "the component line needs a vector length for every component.");
            message_at(at, why);
            return 255;
        }
        if (v < 1) {
            message_at(at, std::string(what) + " component " + std::to_string(j + 1) + " has vector length " +
                               std::to_string(v) + ".");
            return 255;
        }
        sum += v;
        veclens.push_back(v);
    }
    if (sum != nkinds) {
        message_at(at, std::string("the ") + what + " components' vector lengths add up to " + std::to_string(sum) +
                           ", but the data header announces " + std::to_string(nkinds) + " " + what + " values.");
        return 255;
    }
    // Label lines: the name before the first comma, the unit after it.
    std::snprintf(item, sizeof item, "%s label", what);
    for (int32_t j = 0; j < c; ++j) {
        bool found = false;
        if (next_line(line, at, found) != 0)
            return 255;
        if (!found) {
            report_short(item, j, c);
            return 255;
        }
        std::string text(line);
        std::replace(text.begin(), text.end(), '\t', ' ');
        while (!text.empty() && text.back() == '\r')
            text.pop_back();
        const size_t comma = text.find(',');
        const std::string name = text.substr(0, comma);
        const std::string unit = comma == std::string::npos ? std::string() : text.substr(comma + 1);
        text16 n{};
        text16 u{};
        std::memcpy(n.data(), name.data(), std::min<size_t>(name.size(), 15));
        std::memcpy(u.data(), unit.data(), std::min<size_t>(unit.size(), 15));
        names.push_back(n);
        units.push_back(u);
    }
    ncomponents = c;
    return 0;
}

// Checks that `rows` value lines of `count` values fit in what is left of the
// file: every value line holds count + 1 numbers of at least one character,
// each followed by a blank or the line end.
int check_value_room(const char* what, int64_t rows, int32_t count, int64_t line) {
    const int64_t left = g_in.remaining();
    const int64_t per_line = 2 * (static_cast<int64_t>(count) + 1);
    if (count > 0 && rows > 0 && rows > left / per_line) {
        if (g_missed_step >= 0) {
            const std::string item = std::string(what) + " values";
            report_missing(item.c_str());
            return 255;
        }
        log_message(LOG_ERROR,
                    "%s line %lld: %lld %s value lines of %d values each cannot fit in the %lld bytes that "
                    "follow.\n",
                    g_path, static_cast<long long>(line), static_cast<long long>(rows), what, count,
                    static_cast<long long>(left));
        return 255;
    }
    return 0;
}

// The old form's header, read again for its data counts; the file goes back
// to where it was.
int read_old_header(std::string& header, int64_t& at) {
    const int64_t back = g_in.tell();
    const int64_t back_line = g_in.line_no;
    if (g_in.seek(0, 0) != 0)
        return 255;
    std::string_view line;
    bool found = false;
    if (next_line(line, at, found) != 0)
        return 255;
    if (!found) {
        log_message(LOG_ERROR, "%s: the file ends before the header line.\n", g_path);
        return 255;
    }
    header.assign(line.data(), line.size());
    return g_in.seek(back, back_line);
}

// Grows m_connections to at least n entries, the corners of the first
// `cells` cells. Room for the other cells at the same mean, so a single-type
// mesh gets its final size at the first block.
int reserve_connections(mesh_model& model, int64_t n, int64_t cells) {
    model_array<int32_t>& c = model.m_connections;
    if (static_cast<uint64_t>(n) <= c.size())
        return 0;
    try {
        if (static_cast<uint64_t>(n) > c.capacity()) {
            const int64_t known = std::max<int64_t>(1, cells);
            const int64_t rest = std::max<int64_t>(0, model.m_nelements - cells);
            const double mean = static_cast<double>(n) / static_cast<double>(known);
            int64_t want = n + static_cast<int64_t>(std::ceil(mean * static_cast<double>(rest)));
            if (c.capacity() > 0)
                want = std::max<int64_t>(want, static_cast<int64_t>(c.capacity() + c.capacity() / 2));
            want = std::min<int64_t>(want, std::max<int64_t>(n, 20 * model.m_nelements));
            model_array<int32_t> grown;
            grown.reserve(static_cast<size_t>(want));
            populate(grown);
            grown.assign(c.begin(), c.end());
            c.swap(grown);
        }
        c.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        log_message(LOG_ERROR, "can not allocate memory(m_connections).\n");
        return 255;
    }
    return 0;
}

}  // namespace

void set_ucd_read_chunk(size_t bytes) {
    g_chunk = bytes == 0 ? 0 : std::max<size_t>(bytes, 16);
}

void close_ucd_inp_file() {
    g_in.close();
}

void rewind_ucd_inp_file() {
    if (g_in.is_open()) {
        g_in.seek(0, 0);
        g_in.drop_buffer();
    }
    g_missed_step = -1;
}

int read_ucd_inp_file(mesh_model& /*model*/) {
    // A second conversion in the same process starts from a clean state.
    close_ucd_inp_file();
    ucd_cycle_type = 0;
    ucd_old_format = 0;
    g_missed_step = -1;
    g_last_step = -1;
    if (make_path(g_path, sizeof g_path, "%s/%s", Fparam.in_dir, Fparam.ucd_inp) != 0)
        return 255;
    g_in.fp.reset(std::fopen(g_path, "rb"));
    if (!g_in.fp) {
        log_message(LOG_ERROR, "Can't open file : %s\n", g_path);
        return 255;
    }
    g_in.size = file_size(g_in.fp.get());
    g_file_chunk =
        std::min(k_max_chunk, std::max(k_min_chunk, static_cast<size_t>(std::max<int64_t>(0, g_in.size)) / 8));
    if (g_in.size < 0) {
        log_message(LOG_ERROR, "Can't open file : %s\n", g_path);
        close_ucd_inp_file();
        return 255;
    }
    Fparam.nstep = 1;
    ucd_binary_flag = 0;

    auto leading_integer = [](std::string_view line) {
        // Leading white space, an optional sign, digits; none give 0.
        size_t i = 0;
        while (i < line.size() && (is_blank(line[i]) || line[i] == '\v' || line[i] == '\f'))
            ++i;
        bool negative = false;
        if (i < line.size() && (line[i] == '+' || line[i] == '-'))
            negative = line[i++] == '-';
        int64_t v = 0;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
            if (v < std::numeric_limits<int64_t>::max() / 10 - 10)
                v = v * 10 + (line[i] - '0');
        return negative ? -v : v;
    };
    auto cycle_of = [](std::string_view line) {
        if (line.find("data_geom") != std::string_view::npos)
            return 1;
        if (line.find("data") != std::string_view::npos)
            return 2;
        if (line.find("geom") != std::string_view::npos)
            return 3;
        return 0;
    };

    std::string_view line;
    int64_t at = 0;
    bool found = false;
    if (next_line(line, at, found) != 0) {
        close_ucd_inp_file();
        return 255;
    }
    if (found) {
        if (cycle_of(line) != 0) {
            // A cycle keyword first: the steps are binary files, which a
            // control file cannot describe.
            ucd_cycle_type = cycle_of(line);
            ucd_binary_flag = 1;
            log_message(LOG_ERROR, "Not support ucd-binary by avsinp-file : %s\n", g_path);
            close_ucd_inp_file();
            return 255;
        }
        Fparam.nstep = leading_integer(line);
        if (next_line(line, at, found) != 0) {
            close_ucd_inp_file();
            return 255;
        }
        if (found) {
            ucd_cycle_type = cycle_of(line);
            if (ucd_cycle_type == 0) {
                std::printf("Detected an old type of AVS format.\n");
                std::fflush(stdout);
                Fparam.nstep = 1;
                ucd_old_format = 1;
                ucd_cycle_type = 2;
            }
        }
    }
    return 0;
}

int seek_ucd_step(uint32_t n) {
    if (!g_in.is_open()) {
        log_message(LOG_ERROR, "Can't open file : %s\n", g_path);
        return 255;
    }
    char label[32];
    std::snprintf(label, sizeof label, "step%u", n);
    const size_t len = std::strlen(label);
    g_last_step = n;
    for (;;) {
        const char* buf = g_in.data();
        const size_t from = g_in.pos;
        // Complete lines only, so that a label cannot straddle a refill.
        const size_t upto = g_in.complete_end();
        size_t q = from;
        while (q < upto) {
            const void* hit = memmem(buf + q, upto - q, label, len);
            if (!hit)
                break;
            const size_t h = static_cast<size_t>(static_cast<const char*>(hit) - buf);
            const void* nl_before = h > from ? memrchr(buf + from, '\n', h - from) : nullptr;
            const size_t line_start =
                nl_before ? static_cast<size_t>(static_cast<const char*>(nl_before) - buf) + 1 : from;
            const void* nl_after = std::memchr(buf + h, '\n', upto - h);
            const size_t next = nl_after ? static_cast<size_t>(static_cast<const char*>(nl_after) - buf) + 1 : upto;
            // A label in a comment line does not count.
            if (buf[line_start] == '#') {
                q = next;
                continue;
            }
            g_in.advance(next, std::count(buf + from, buf + next, '\n'));
            g_missed_step = -1;
            return 0;
        }
        g_in.advance(upto, std::count(buf + from, buf + upto, '\n'));
        if (g_in.eof && g_in.pos == g_in.end) {
            g_missed_step = n;
            return 0;
        }
        if (g_in.refill() != 0)
            return 255;
    }
}

// Reads the counts line of a geometry block (node count, cell count); the old
// form has no labels, so its geometry is at the start of the file.
static int read_counts_line(int64_t& at, int64_t& nnodes, int64_t& ncells) {
    if (ucd_old_format) {
        g_in.seek(0, 0);
        g_missed_step = -1;
    }
    std::string_view line;
    if (require_line("counts line", line, at) != 0)
        return 255;
    tokens in(line);
    std::string why;
    static const char* const need = "the counts line needs the node count and the cell count.";
    if (!get_count(in, nnodes, &why, need) || !get_count(in, ncells, &why, need)) {
        message_at(at, why);
        return 255;
    }
    return 0;
}

int read_ucd_ascii_geom(mesh_model& model) {
    if (!g_in.is_open()) {
        log_message(LOG_ERROR, "Can't open file : %s\n", g_path);
        return 255;
    }
    int64_t at = 0;
    int64_t nnodes = 0;
    int64_t ncells = 0;
    if (read_counts_line(at, nnodes, ncells) != 0)
        return 255;
    // Every node line and every cell line takes at least 8 bytes.
    const int64_t left = g_in.remaining();
    if (nnodes + ncells > left / 8) {
        log_message(LOG_ERROR,
                    "%s line %lld: the counts line announces %lld nodes and %lld cells, but only %lld bytes "
                    "follow (each node or cell line takes at least 8 bytes).\n",
                    g_path, static_cast<long long>(at), static_cast<long long>(nnodes), static_cast<long long>(ncells),
                    static_cast<long long>(left));
        return 255;
    }
    model.m_nnodes = nnodes;
    model.m_nelements = ncells;

    if (allocate_populated(model.m_ids, nnodes, "m_ids") != 0 ||
        allocate_populated(model.m_coords, 3 * nnodes, "m_coords") != 0 ||
        allocate_populated(model.m_elemids, ncells, "m_elemids") != 0 ||
        allocate_populated(model.m_materials, ncells, "m_materials") != 0 ||
        allocate_populated(model.m_elemtypes, ncells, "m_elemtypes") != 0)
        return 255;
    release(model.m_connections);

    int64_t unused = 0;
    int status = read_section(
        "node", nnodes, true, unused, no_weight(), [](int64_t, int64_t) { return 0; },
        [&](std::string_view text, int64_t r, int64_t, std::string* why) {
            return parse_node_line(text, model.m_ids[r], &model.m_coords[3 * r], why) ? 0 : -1;
        });
    if (status != 0)
        return 255;

    // Ids other than 1..n in order must be translated after reading.
    Fparam.nodesearch = 0;
    for (int64_t r = 0; r < nnodes; ++r) {
        if (model.m_ids[r] != r + 1) {
            Fparam.nodesearch = 1;
            log_message(LOG_INFO, "     mids[%10d]        : %d\n", static_cast<int>(r), model.m_ids[r]);
            log_message(LOG_INFO, "     Fparam.nodesearch : %d\n", 1);
            break;
        }
    }

    // Bounding box.
    for (int c = 0; c < 3; ++c)
        model.min[c] = model.max[c] = 0.0f;
    if (nnodes > 0)
        column_ranges(model.m_coords.data(), nnodes, 3, 3, model.min, model.max);
    log_message(LOG_INFO, "|||| max -> %8.2f, %8.2f, %8.2f\n", model.max[0], model.max[1], model.max[2]);
    log_message(LOG_INFO, "|||| min -> %8.2f, %8.2f, %8.2f\n", model.min[0], model.min[1], model.min[2]);

    // Cell lines; each cell's corners follow those of the cells before it.
    const bool check_range = Fparam.nodesearch == 0;
    int64_t connectsize = 0;
    status = read_section(
        "cell", ncells, true, connectsize, cell_weight,
        [&](int64_t n, int64_t cells) { return reserve_connections(model, n, cells); },
        [&](std::string_view text, int64_t k, int64_t offset, std::string* why) {
            if (!parse_cell_line(text, model.m_elemids[k], model.m_materials[k], model.m_elemtypes[k],
                                 model.m_connections.data() + offset, nnodes, check_range, why))
                return -1;
            return nodes_per_element[model.m_elemtypes[k]];
        });
    if (status != 0)
        return 255;
    model.m_connections.resize(static_cast<size_t>(connectsize));
    // A mixed mesh may have got more room than it needed.
    if (model.m_connections.capacity() > model.m_connections.size()) {
        try {
            model_array<int32_t>(model.m_connections.begin(), model.m_connections.end()).swap(model.m_connections);
        } catch (const std::bad_alloc&) {
            // The larger array serves as well.
        }
    }
    model.m_connectsize = connectsize;

    int64_t counts[k_ntypes] = {};
    for (int64_t k = 0; k < ncells; ++k)
        ++counts[model.m_elemtypes[k]];
    for (int t = 0; t < k_ntypes; ++t)
        model.m_types[t] += static_cast<int32_t>(counts[t]);
    if (ncells > 0) {
        model.m_element_type = model.m_elemtypes[ncells - 1];
        model.m_elemcoms = nodes_per_element[model.m_element_type];
    }
    int kinds_present = 0;
    std::string present;
    for (int t = 0; t < k_ntypes; ++t)
        if (counts[t] > 0)
            present += (kinds_present++ ? ", " : "") + std::string(k_type_names[t]);
    // A mixed mesh goes through the split by element type, which the
    // parameter file must ask for.
    if (kinds_present > 1 && Fparam.mult_element_type == 0) {
        log_message(LOG_ERROR,
                    "%s: the mesh mixes element types (%s); set multi_element_type = 1 in the parameter file.\n",
                    g_path, present.c_str());
        return 255;
    }
    Fparam.mult_element_type = kinds_present > 1 ? 1 : 0;

    log_element_counts(model);
    return 0;
}

int skip_ucd_ascii_geom() {
    if (!g_in.is_open())
        return 255;
    // With the "data" cycle only the first step carries a geometry block;
    // later steps go straight to their data.
    if (ucd_cycle_type == 2 && !ucd_old_format && g_last_step > 1)
        return 0;
    int64_t at = 0;
    int64_t a = 0;
    int64_t b = 0;
    if (read_counts_line(at, a, b) != 0)
        return 255;
    return skip_section("geometry", a + b);
}

namespace {

int read_data(mesh_model& model, int step) {
    if (make_path(g_path, sizeof g_path, "%s/%s", Fparam.in_dir, Fparam.ucd_inp) != 0)
        return 255;
    if (!g_in.is_open()) {
        log_message(LOG_ERROR, "Can't open file : %s\n", g_path);
        return 255;
    }

    // Data header.
    std::string_view line;
    std::string header;
    int64_t at = 0;
    if (ucd_old_format) {
        if (read_old_header(header, at) != 0)
            return 255;
        line = header;
    } else if (require_line("data header line", line, at) != 0) {
        return 255;
    }
    int32_t nnodekinds = 0;
    int32_t nelemkinds = 0;
    {
        tokens in(line);
        std::string why;
        std::string_view skip;
        const char* need = ucd_old_format ? "the header line needs the node and cell data counts."
                                          : "the data header needs the node and cell value counts.";
        if (ucd_old_format && (!in.next(skip) || !in.next(skip))) {
            message_at(at, need);
            return 255;
        }
        int64_t a = 0;
        int64_t b = 0;
        if (!get_count(in, a, &why, need) || !get_count(in, b, &why, need)) {
            message_at(at, why);
            return 255;
        }
        nnodekinds = static_cast<int32_t>(a);
        nelemkinds = static_cast<int32_t>(b);
        if (a + b > std::numeric_limits<int32_t>::max()) {
            message_at(at, "the data header announces more than 2147483647 values.");
            return 255;
        }
    }
    const int64_t nnodes = model.m_nnodes;
    const int64_t ncells = model.m_nelements;
    if (check_value_room("node", nnodes, nnodekinds, at) != 0 || check_value_room("cell", ncells, nelemkinds, at) != 0)
        return 255;

    const int32_t nkinds = nnodekinds + nelemkinds;
    int64_t step_index = 0;
    if (step >= 0) {
        // The arrays of the steps were sized from the first step's layout.
        if (nnodekinds != model.m_nnodekinds || nelemkinds != model.m_nelemkinds) {
            log_message(LOG_ERROR, "%s line %lld: step %d has %d node and %d cell values, the first step %d and %d.\n",
                        g_path, static_cast<long long>(at), step, nnodekinds, nelemkinds, model.m_nnodekinds,
                        model.m_nelemkinds);
            return 255;
        }
        step_index = step - Fparam.start_step;
        if (model.m_values.size() != static_cast<uint64_t>(nnodes * nkinds) || step_index < 0 ||
            step_index >= model.m_nsteps ||
            model.m_value_min.size() < static_cast<uint64_t>((step_index + 1) * nkinds) ||
            model.m_value_max.size() < static_cast<uint64_t>((step_index + 1) * nkinds)) {
            log_message(LOG_ERROR, "read_ucd_ascii_data: the value arrays do not fit step %d.\n", step);
            return 255;
        }
        if (nelemkinds > 0 && (model.m_elem_in_node_count.size() != static_cast<uint64_t>(nnodes) ||
                               model.m_elem_in_node_start.size() != static_cast<uint64_t>(nnodes))) {
            log_message(LOG_ERROR, "read_ucd_ascii_data: the element-in-node lists are missing.\n");
            return 255;
        }
    }

    model_array<text16> names;
    model_array<text16> units;
    model_array<int32_t> veclens;
    int32_t nnodecomponents = 0;
    int32_t nelemcomponents = 0;
    int64_t unused = 0;
    auto no_reserve = [](int64_t, int64_t) { return 0; };

    if (nnodekinds > 0) {
        if (read_components("node", nnodekinds, nnodecomponents, names, units, veclens) != 0)
            return 255;
        if (step < 0) {
            if (skip_section("node value", nnodes) != 0)
                return 255;
        } else {
            // Value line r belongs to node r + 1; its id must say so.
            const bool have_ids = model.m_ids.size() == static_cast<uint64_t>(nnodes);
            int s = read_section(
                "node value", nnodes, true, unused, no_weight(), no_reserve,
                [&](std::string_view text, int64_t r, int64_t, std::string* why) {
                    int32_t id = 0;
                    if (!parse_value_line(text, id, &model.m_values[r * nkinds], nnodekinds, "node", why))
                        return -1;
                    if (have_ids && id != model.m_ids[r])
                        return fail(why,
                                    "node value line %lld has id %d, but node %lld has id %d; value lines must "
                                    "follow the order of the node lines.",
                                    static_cast<long long>(r + 1), id, static_cast<long long>(r + 1), model.m_ids[r])
                                   ? 0
                                   : -1;
                    return 0;
                });
            if (s != 0)
                return 255;
        }
    }

    model_array<float> cell_values;
    if (nelemkinds > 0) {
        if (read_components("cell", nelemkinds, nelemcomponents, names, units, veclens) != 0)
            return 255;
        if (step < 0) {
            if (skip_section("cell value", ncells) != 0)
                return 255;
        } else {
            if (allocate_populated(cell_values, ncells * nelemkinds, "fvalues") != 0)
                return 255;
            const bool have_ids = model.m_elemids.size() == static_cast<uint64_t>(ncells);
            int s = read_section(
                "cell value", ncells, true, unused, no_weight(), no_reserve,
                [&](std::string_view text, int64_t r, int64_t, std::string* why) {
                    int32_t id = 0;
                    if (!parse_value_line(text, id, &cell_values[r * nelemkinds], nelemkinds, "cell", why))
                        return -1;
                    if (have_ids && id != model.m_elemids[r])
                        return fail(why,
                                    "cell value line %lld has id %d, but cell %lld has id %d; value lines must "
                                    "follow the order of the cell lines.",
                                    static_cast<long long>(r + 1), id, static_cast<long long>(r + 1),
                                    model.m_elemids[r])
                                   ? 0
                                   : -1;
                    return 0;
                });
            if (s != 0)
                return 255;
        }
    }

    model.m_nnodekinds = nnodekinds;
    model.m_nelemkinds = nelemkinds;
    model.m_nnodecomponents = nnodecomponents;
    model.m_nelemcomponents = nelemcomponents;
    model.m_nkinds = nkinds;
    model.m_ncomponents = nnodecomponents + nelemcomponents;
    if (model.m_ncomponents > 0) {
        model.m_name = std::move(names);
        model.m_unit = std::move(units);
        model.m_veclen = std::move(veclens);
        if (allocate(model.m_nullflag, nkinds, "m_nullflag") != 0 ||
            allocate(model.m_nulldata, nkinds, "m_nulldata") != 0)
            return 255;
    }
    if (step < 0)
        return 0;

    // Cell values onto the nodes; a node no cell uses gets the column's
    // null value.
    if (nelemkinds > 0 && average_element_values(model, cell_values.data(), "read_ucd_ascii_data") != 0)
        return 255;

    // Value ranges of the step.
    if (nnodes > 0 && nkinds > 0)
        column_ranges(model.m_values.data(), nnodes, nkinds, nkinds, model.m_value_min.data() + step_index * nkinds,
                      model.m_value_max.data() + step_index * nkinds);
    return 0;
}

}  // namespace

int read_ucd_ascii_data(mesh_model& model, int step) {
    const int rc = read_data(model, step);
    // The next read, a step later, comes after the output of this one.
    if (step >= 0)
        g_in.drop_buffer();
    return rc;
}

int read_ucd_ascii_step(mesh_model& model, int step) {
    if (seek_ucd_step(static_cast<uint32_t>(step)) != 0)
        return 255;
    // A geometry block comes before the data in every step with "data_geom",
    // in the first step only with "data".
    if (ucd_cycle_type == 1 || (ucd_cycle_type == 2 && step == Fparam.start_step)) {
        if (skip_ucd_ascii_geom() != 0)
            return 255;
    }
    return read_ucd_ascii_data(model, step);
}

namespace {

int read_geometry(mesh_model& model) {
    // The control file clears the flag when it announces ASCII steps.
    ucd_binary_flag = 1;
    if (read_ucd_inp_file(model) != 0)
        return log_failure("read_ucd_inp_file error.\n");
    log_message(LOG_INFO, "|||| Fparam.ucd_inp : %s, m_multi_element : %d\n", Fparam.ucd_inp,
                static_cast<int>(model.m_multi_element));
    log_message(LOG_INFO, "||   read ucd ascii data start.\n");
    if (seek_ucd_step(1) != 0)
        return log_failure("read_ucdbin_geom error.\n");
    if (read_ucd_ascii_geom(model) != 0)
        return 1;  // the reader has written its own message
    if (read_ucd_ascii_data(model, -1) != 0)
        return log_failure("read_ucdbin_geom error.\n");
    // The steps search their labels from the start again.
    rewind_ucd_inp_file();
    log_message(LOG_INFO, "||   read ucd ascii data  end.\n");
    return 0;
}

int read_step(mesh_model& model, int step) {
    return read_ucd_ascii_step(model, step) == 0 ? 0 : log_failure("read_ucdbin_data error.\n");
}

}  // namespace

const input_reader ucd_ascii_input = {read_geometry, read_step, close_ucd_inp_file, nullptr, nullptr, false, false};
