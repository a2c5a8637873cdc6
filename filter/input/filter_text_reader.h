#pragma once

// Text input in large blocks. A file is read by offset (pread) into one
// buffer; a section of many similar lines is read block by block: each block
// is cut at line ends into pieces, the pieces count their lines in parallel,
// which gives every line its row, and then parse their lines in parallel,
// each into its own row. The rows do not depend on the cut, so neither does
// the result. Single lines (headers, labels, the lines of a keyword format)
// are handed out one by one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "filter/core/filter_array.h"
#include "filter/core/filter_file.h"

// A comment line: empty, or starting with '#' (end is the line feed).
inline bool is_comment(const char* line, const char* end) {
    return line == end || *line == '#' || *line == '\n';
}

// A line handed out by text_stream::read_line.
struct text_line {
    const char* begin = nullptr;
    const char* end = nullptr;  // before the line feed and a carriage return before it
    int64_t number = 0;         // 1-based
    bool cut = false;           // longer than the cut length: only its start is here
};

// One piece of a block, and what the passes of read_section found.
struct text_piece {
    size_t begin = 0;
    size_t end = 0;
    int64_t lines = 0;  // non-comment lines
    int64_t newlines = 0;
    int64_t weight = 0;     // sum of the lines' weights
    int64_t row0 = 0;       // lines of the block before this piece
    int64_t weight0 = 0;    // weights of the block before this piece
    size_t stop = 0;        // where the parse of the piece stopped
    int64_t stop_newlines = 0;
    int64_t stop_weight = 0;
    size_t bad = SIZE_MAX;  // start of the piece's first line that failed
    int64_t bad_row = 0;
    int64_t bad_offset = 0;
};

// No weight: every line of a section stands for one row only.
struct no_weight {
    int operator()(std::string_view) const { return 0; }
};

// An occurrence of a word in a text file, as text_stream::find_word gives it.
struct word_hit {
    static constexpr size_t k_follow = 12;
    int64_t line_begin = 0;  // offset of its line
    int64_t after = 0;       // offset after its line's line feed, or the file end
    int64_t line = 0;        // line feeds before its line, from where the search began
    bool ended = false;      // the line ends in a line feed
    bool comment = false;    // the line starts with '#'
    uint8_t nfollow = 0;
    char follow[k_follow] = {};  // the bytes after the word on its line, up to k_follow
};

// An open text file with its read buffer. The logical position is
// base + pos; line_no counts the line feeds before it. Messages name the
// path given to open.
class text_stream {
   public:
    // Opens path; false when it cannot be opened or sized (nothing is
    // logged: the reader names the failure). The path stays for messages.
    bool open(const char* path);
    void close();
    bool is_open() const { return fp_ != nullptr; }
    const char* path() const { return path_.c_str(); }

    int64_t tell() const { return base_ + static_cast<int64_t>(pos_); }
    int64_t remaining() const { return std::max<int64_t>(0, size_ - tell()); }
    int64_t size() const { return size_; }
    // Line feeds before the position.
    int64_t line_no() const { return line_no_; }
    // A read failed (only with quiet errors: otherwise it was logged).
    bool failed() const { return failed_; }

    // Size of the blocks (0: chosen from the file size); it outlives close,
    // so tests can set small blocks before a reader opens its file.
    void set_chunk(size_t bytes) { chunk_ = bytes; }
    // read_line hands out a line longer than `bytes` as its first `bytes`
    // bytes, marked cut, instead of holding all of it (0: never cut).
    void set_line_cut(size_t bytes) { cut_ = bytes; }
    // A read error ends the data like the end of the file, and failed()
    // tells, instead of a message.
    void set_quiet_errors(bool quiet) { quiet_ = quiet; }

    // Gives the buffer back while the file waits for its next read (the
    // partitioning and the writers need the memory more); the position stays.
    void drop_buffer();
    // Reads go by offset, so a seek only moves the logical position.
    void seek(int64_t offset, int64_t line);
    // Moves to the end of the file without reading up to it, for a search
    // known to find nothing. The line count stays as it was: nothing reads
    // there to report a line.
    void seek_end() { seek(size_, line_no_); }
    // The next line that is no comment, for single-line items; 0 with found
    // false at the file end, 255 after a message. The line (with a carriage
    // return it may end in) stays valid until the next read.
    int next_item_line(std::string_view& line, int64_t& line_number, bool& found);
    // The next line, comments included: 1, 0 at the file end, or 255 after a
    // message. It stays valid until the next call.
    int read_line(text_line& line);
    // For a caller that cuts and parses lines itself: the complete lines
    // buffered from the position on, reading more when there are none
    // ([begin, end) is empty only at the end of the file). 1; 0 when lines
    // are cut (set_line_cut), which only read_line hands out; 255 after a
    // message.
    int buffered_lines(const char*& begin, const char*& end);
    // Moves the position `bytes` on, past `newlines` line feeds, within
    // the lines buffered_lines gave.
    void pass_lines(size_t bytes, int64_t newlines) { advance(pos_ + bytes, newlines); }
    // Moves past the first line holding `label` that is no comment line;
    // found false, at the end of the file, when there is none. The offset of
    // that line goes to *line_begin when given. 0 or 255.
    int skip_past_label(std::string_view label, bool& found, int64_t* line_begin = nullptr);
    // Every occurrence of `word` that starts in [from, to), in order, found
    // in parallel ranges that neither move the position nor touch the
    // buffer. Unless `from` starts a line, the occurrences in the line it
    // cuts are left out; a line that goes on past `to` (before the end of
    // the file) gets after -1. Lines count the line feeds from `from` on.
    // 0, or 255 after a message.
    int find_word(std::string_view word, int64_t from, int64_t to, bool from_line_start,
                  std::vector<word_hit>& hits) const;

    // Reads the `count` lines of a section. weigh(line) gives a line's share
    // of a second, densely filled array (the corners of a cell); before a
    // block is parsed, reserve(total, rows) is told how much of it the first
    // `rows` lines may need. parse(line, row, weight offset, why) stores one
    // line and returns its weight, or -1 when the line is bad (with `why`
    // given it says why: the parallel pass gives none, the message pass
    // does). Without `parsing` the lines are only counted. 0, or 255 after
    // "<path> line <n>: <why>" or a short-section message.
    template <typename Weigh, typename Reserve, typename Parse>
    int read_section(const char* section, int64_t count, bool parsing, int64_t& weight_total, Weigh&& weigh,
                     Reserve&& reserve, Parse&& parse);
    // Steps over the `count` lines of a section.
    int skip_section(const char* section, int64_t count);

    // "<path> line <line>: <why>"
    void report_at(int64_t line, const std::string& why) const;
    // "<path>: the <section> section ends after <got> of <want> lines."
    void report_short(const char* section, int64_t got, int64_t want) const;

   private:
    // Moves the unread bytes to the front and reads more after them, growing
    // the buffer when it holds no complete line. 0, or 255 after a message.
    int refill();

    // End of the complete lines in the buffer: after its last line feed, or
    // the end of the data once the file has been read to its end.
    size_t complete_end() const {
        if (eof_ || pos_ == end_)
            return end_;
        const void* last = memrchr(buf_.data() + pos_, '\n', end_ - pos_);
        return last ? static_cast<size_t>(static_cast<const char*>(last) - buf_.data()) + 1 : pos_;
    }
    int64_t line_number_at(size_t offset) const {
        return line_no_ + 1 + std::count(buf_.data() + pos_, buf_.data() + offset, '\n');
    }
    void advance(size_t to, int64_t newlines) {
        pos_ = to;
        line_no_ += newlines;
    }
    std::string_view text_of(size_t begin, size_t end) const {
        return std::string_view(buf_.data() + begin, end - begin);
    }

    // Calls f(begin, end) for the lines in [p, e) of the buffer that are no
    // comments, with end at the line feed, and returns the line feeds passed.
    // When f returns false the walk stops before that line: *stop is its
    // start and its own line feed is not counted; otherwise *stop is e.
    template <typename F>
    int64_t for_lines(size_t p, size_t e, F&& f, size_t* stop = nullptr) const;
    // What for_lines(p, e) finds without looking at the lines: the lines that
    // are no comments and the line feeds.
    void count_lines(size_t p, size_t e, int64_t& lines, int64_t& newlines) const;

    // What the count pass found for the lines a block still needs.
    struct block_plan {
        int64_t need = 0;     // lines of the section still to read
        int64_t rows = 0;     // lines of the block up to `last`
        int64_t weights = 0;  // their weights
        size_t last = 0;      // the piece where the section ends, or the last piece
        bool limited = false;
    };

    size_t cut_block(size_t from, size_t upto);
    template <typename Weigh>
    void count_pieces(size_t npieces, Weigh& weigh);
    block_plan plan_block(size_t npieces, int64_t need);
    template <typename Weigh>
    int64_t own_weight(const block_plan& plan, Weigh& weigh) const;
    template <typename Parse>
    void parse_pieces(const block_plan& plan, bool parsing, int64_t done, int64_t weight_total, Parse& parse);
    template <typename Parse>
    bool report_bad(const block_plan& plan, bool parsing, int64_t done, size_t upto, Parse& parse) const;
    void finish_block(const block_plan& plan, size_t npieces, size_t upto, int64_t count, int64_t& done,
                      int64_t& weight_total);
    int skip_cut_rest();

    unique_file fp_;
    std::string path_;
    int64_t size_ = 0;
    model_array<char> buf_;
    size_t pos_ = 0;
    size_t end_ = 0;
    int64_t base_ = 0;
    int64_t line_no_ = 0;
    bool eof_ = false;
    bool failed_ = false;
    bool skipping_ = false;  // read_line passes the rest of a cut line
    size_t chunk_ = 0;
    size_t file_chunk_ = 0;
    size_t cut_ = 0;
    bool quiet_ = false;
    model_array<text_piece> pieces_;
};

template <typename F>
int64_t text_stream::for_lines(size_t p, size_t e, F&& f, size_t* stop) const {
    const char* buf = buf_.data();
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

// Pass 1: lines, line feeds and weights of every piece.
template <typename Weigh>
void text_stream::count_pieces(size_t npieces, Weigh& weigh) {
    const int64_t np = static_cast<int64_t>(npieces);
#pragma omp parallel for schedule(static) if (np > 1)
    for (int64_t p = 0; p < np; ++p) {
        text_piece& c = pieces_[static_cast<size_t>(p)];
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
}

// The piece where the section ends also holds lines after it: only the
// section's own lines count, so the array gets no spare room.
template <typename Weigh>
int64_t text_stream::own_weight(const block_plan& plan, Weigh& weigh) const {
    const text_piece& c = pieces_[plan.last];
    const int64_t own = plan.need - c.row0;
    int64_t seen = 0;
    int64_t w = 0;
    for_lines(c.begin, c.end, [&](size_t b, size_t e) {
        if (seen == own)
            return false;
        ++seen;
        w += weigh(text_of(b, e));
        return true;
    });
    return c.weight0 + w;
}

// Pass 2: parse; the last piece stops at the section's last line. Counting
// alone needs only that piece.
template <typename Parse>
void text_stream::parse_pieces(const block_plan& plan, bool parsing, int64_t done, int64_t weight_total,
                               Parse& parse) {
    const int64_t first = parsing ? 0 : static_cast<int64_t>(plan.last);
    const int64_t nparse = parsing ? static_cast<int64_t>(plan.last) + 1 : (plan.limited ? 1 : 0);
#pragma omp parallel for schedule(static) if (nparse > 1)
    for (int64_t q = 0; q < nparse; ++q) {
        text_piece& c = pieces_[static_cast<size_t>(first + q)];
        const int64_t limit =
            plan.limited && static_cast<size_t>(first + q) == plan.last ? plan.need - c.row0 : c.lines;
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
}

// The first bad line of the block, parsed again for its message. True when
// there was one.
template <typename Parse>
bool text_stream::report_bad(const block_plan& plan, bool parsing, int64_t done, size_t upto, Parse& parse) const {
    const size_t first = parsing ? 0 : plan.last;
    const size_t nparse = parsing ? plan.last + 1 : (plan.limited ? 1 : 0);
    const char* buf = buf_.data();
    for (size_t q = first; q < first + nparse; ++q) {
        const text_piece& c = pieces_[q];
        if (c.bad == SIZE_MAX)
            continue;
        const char* nl = static_cast<const char*>(std::memchr(buf + c.bad, '\n', upto - c.bad));
        std::string why;
        parse(text_of(c.bad, nl ? static_cast<size_t>(nl - buf) : upto), done + c.bad_row, c.bad_offset, &why);
        report_at(line_number_at(c.bad), why);
        return true;
    }
    return false;
}

template <typename Weigh, typename Reserve, typename Parse>
int text_stream::read_section(const char* section, int64_t count, bool parsing, int64_t& weight_total, Weigh&& weigh,
                              Reserve&& reserve, Parse&& parse) {
    constexpr bool weighted = !std::is_same<std::decay_t<Weigh>, no_weight>::value;
    int64_t done = 0;
    weight_total = 0;
    while (done < count) {
        const size_t from = pos_;
        const size_t upto = complete_end();
        if (upto == from) {
            if (eof_) {
                report_short(section, done, count);
                return 255;
            }
            if (refill() != 0)
                return 255;
            continue;
        }
        const size_t npieces = cut_block(from, upto);
        count_pieces(npieces, weigh);
        block_plan plan = plan_block(npieces, count - done);
        if (plan.limited && parsing && weighted)
            plan.weights = own_weight(plan, weigh);
        if (parsing && reserve(weight_total + plan.weights, done + std::min(plan.rows, plan.need)) != 0)
            return 255;
        parse_pieces(plan, parsing, done, weight_total, parse);
        if (report_bad(plan, parsing, done, upto, parse))
            return 255;
        finish_block(plan, npieces, upto, count, done, weight_total);
    }
    return 0;
}
