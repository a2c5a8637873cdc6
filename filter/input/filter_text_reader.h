#pragma once

// Text input. Single lines (headers, labels, the lines of a keyword format)
// come from one buffer filled by offset (pread). A section of many similar
// lines is read straight from the file in windows cut into ranges: the
// ranges count their lines in parallel, each read in pieces into a buffer of
// its own, which gives every line its row, and then parse their lines in
// parallel, each into its own row. The rows do not depend on the cut, so
// neither does the result, and a window costs two parallel loops however
// large it is.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <omp.h>

#include "filter/core/filter_array.h"
#include "filter/core/filter_file.h"
#include "filter/core/filter_progress.h"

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

// A longer line is no line of a data file; refusing it bounds the buffers.
constexpr size_t k_max_line = size_t(64) << 20;

// The lines of the file that start in [begin, end), one after the other,
// read in pieces into a buffer of their own: one range of a section pass.
class range_lines {
   public:
    // fault(): none, a read error, a line longer than the longest allowed,
    // or no memory for it.
    enum fault_kind { k_none, k_read, k_long, k_memory };
    // What a thread's buffer holds: file bytes [boff, boff + blen), kept
    // from one range reader to the next, so that a window read by one thread
    // is parsed from the bytes its count read.
    struct buffer {
        model_array<char> data;
        int64_t boff = 0;
        size_t blen = 0;
    };
    range_lines(int fd, int64_t size, buffer& b, size_t piece)
        : fd_(fd), size_(size), buf_(b.data), boff_(b.boff), blen_(b.blen), piece_(piece) {}
    // Starts at begin, which starts a line when line_start holds; else the
    // first line is the one after the next line feed.
    void start(int64_t begin, int64_t end, bool line_start);
    // The next line that is no comment and starts before end, [b, e) up to
    // its line feed, at file offset `at`; false when there is none or on a
    // fault.
    bool next(const char*& b, const char*& e, int64_t& at);
    fault_kind fault() const { return fault_; }
    // Lines that are no comments starting in [begin, end), and its line
    // feeds, counted piece by piece without cutting lines.
    void count(int64_t begin, int64_t end, bool line_start, int64_t& lines, int64_t& newlines);
    // Line feeds from begin up to the place after the last line handed out
    // (its own line feed included), and that place.
    int64_t newlines() const { return newlines_; }
    int64_t place() const { return pos_; }
    // Line feeds before the last line handed out.
    int64_t newlines_before() const { return before_; }
    // Line feeds in [begin, end) alone, once next() has returned false.
    int64_t own_newlines() const { return newlines_ - (last_feed_ >= end_ ? 1 : 0); }

   private:
    // Makes the buffer hold [at, at + 1) and as much after it as fits; false
    // at the file end or on a fault.
    bool load(int64_t at);
    int fd_;
    int64_t size_;
    model_array<char>& buf_;
    int64_t& boff_;  // file offset of buf_[0]
    size_t& blen_;   // bytes held
    size_t piece_;
    int64_t pin_ = 0;  // the first byte the range needs, kept while it fits
    int64_t pos_ = 0;  // next line start
    int64_t end_ = 0;
    int64_t newlines_ = 0;
    int64_t before_ = 0;
    int64_t last_feed_ = -1;
    fault_kind fault_ = k_none;
};

// One range of a section window and what the passes found in it.
struct range_pass {
    int64_t begin = 0;
    int64_t end = 0;
    int64_t lines = 0;     // lines that are no comments starting in the range
    int64_t newlines = 0;  // line feeds in the range
    int64_t weight = 0;
    int64_t row0 = 0;  // lines, weights and line feeds of the window before the range
    int64_t weight0 = 0;
    int64_t newlines0 = 0;
    int64_t limit = 0;  // lines to parse
    int64_t stop = 0;   // after the last line parsed, and the line feeds up to there
    int64_t stop_newlines = 0;
    int64_t stop_weight = 0;
    int64_t parsed = 0;  // lines parsed
    int64_t bad = -1;    // offset of the first bad line, the line feeds before it, its row and weight offset
    int64_t bad_newlines = 0;
    int64_t bad_row = 0;
    int64_t bad_offset = 0;
    range_lines::fault_kind fault = range_lines::k_none;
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

    // Size of the blocks (0: chosen from the file size), and of the pieces
    // a section's ranges are read in (0: 256 KB, in ranges of 1 MB or more,
    // else of 4 pieces); it outlives close, so tests can set small blocks
    // before a reader opens its file.
    void set_chunk(size_t bytes) { chunk_ = bytes; }
    // Size the buffer of single lines starts with when no block size is set
    // (0: the block size chosen from the file), for a reader whose sections
    // hold nearly all of its file: only its items go through the buffer.
    void set_item_buffer(size_t bytes) { item_ = bytes; }
    // read_line hands out a line longer than `bytes` as its first `bytes`
    // bytes, marked cut, instead of holding all of it (0: never cut).
    void set_line_cut(size_t bytes) { cut_ = bytes; }
    // A read error ends the buffered data like the end of the file, and
    // failed() tells, instead of a message (a section logs its read error).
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
    // window is parsed, reserve(total, rows) is told how much of it the first
    // `rows` lines need. parse(line, row, weight offset, why) stores one
    // line and returns its weight, or -1 when the line is bad (with `why`
    // given it says why: the parallel pass gives none, the message pass
    // does). Without `parsing` the lines are only counted. The lines come
    // straight from the file, not through the buffer, and the position ends
    // just after the line feed of the section's last line. 0, or 255 after
    // "<path> line <n>: <why>" or a short-section message.
    template <typename Weigh, typename Reserve, typename Parse>
    int read_section(const char* section, int64_t count, bool parsing, int64_t& weight_total, Weigh&& weigh,
                     Reserve&& reserve, Parse&& parse);
    // Steps over the `count` lines of a section, to just after the line feed
    // of its last line. 0, or 255 after a short-section message.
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
    // The ranges of a section window from `from` for the `need` lines still
    // to read, in ranges_, with a buffer for each thread; their number, or
    // -1 after a message.
    // A window of at most `most` bytes when not 0.
    int64_t cut_window(int64_t from, int64_t start, int64_t need, int64_t done, int64_t most = 0);
    // A range reader in the calling thread's buffer.
    range_lines range_reader() { return range_lines(fileno(fp_.get()), size_, range_buffer(), scan_piece()); }
    range_lines::buffer& range_buffer();
    size_t scan_piece() const;
    // Logs a range's fault; 255.
    int report_fault(const range_pass& c, int64_t line) const;
    int skip_cut_rest();
    int skip_read_failed(const char* section, int64_t done, int64_t count, int64_t offset);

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
    size_t item_ = 0;
    size_t file_chunk_ = 0;
    size_t cut_ = 0;
    bool quiet_ = false;
    model_array<range_pass> ranges_;
    std::vector<range_lines::buffer> range_bufs_;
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

template <typename Weigh, typename Reserve, typename Parse>
int text_stream::read_section(const char* section, int64_t count, bool parsing, int64_t& weight_total, Weigh&& weigh,
                              Reserve&& reserve, Parse&& parse) {
    constexpr bool weighted = !std::is_same<std::decay_t<Weigh>, no_weight>::value;
    weight_total = 0;
    if (!parsing)
        return skip_section(section, count);
    if (count <= 0)
        return 0;
    if (skipping_ && skip_cut_rest() != 0)
        return 255;
    const int64_t start = tell();
    const int64_t line0 = line_no_;
    int64_t from = start;
    int64_t done = 0;
    int64_t newlines = 0;
    int rc = 255;
    while (from < size_) {
        // One thread counts and parses a weighted section in windows that
        // its buffer holds, so that the parse reads nothing again.
        const bool one_thread = omp_get_max_threads() == 1;
        const int64_t most = weighted && one_thread ? static_cast<int64_t>(scan_piece() / 2) : 0;
        const int64_t nranges = cut_window(from, start, count - done, done, most);
        if (nranges < 0)
            break;
        const bool at_line = from == start;
        // One thread parses the rest of the file in one pass: its first
        // range needs no count, and without weights nothing needs one.
        const bool one_pass = !weighted && one_thread;
        if (one_pass) {
            ranges_.resize(1);
            ranges_[0].end = size_;
        }
        // Pass 1: lines, line feeds and weights of every range.
#pragma omp parallel for schedule(static) if (nranges > 1)
        for (int64_t r = 0; r < (one_pass ? 0 : nranges); ++r) {
            range_pass& c = ranges_[static_cast<size_t>(r)];
            range_lines in = range_reader();
            if (!weighted) {
                in.count(c.begin, c.end, r == 0 && at_line, c.lines, c.newlines);
            } else {
                in.start(c.begin, c.end, r == 0 && at_line);
                const char* b = nullptr;
                const char* e = nullptr;
                int64_t at = 0;
                while (in.next(b, e, at)) {
                    ++c.lines;
                    c.weight += weigh(std::string_view(b, static_cast<size_t>(e - b)));
                }
                c.newlines = in.own_newlines();
            }
            c.fault = in.fault();
        }
        // Rows, weights and line feeds before every range; the range where
        // the section ends parses only its own lines.
        int64_t rows = 0;
        int64_t weights = 0;
        int64_t feeds = 0;
        int64_t last = nranges - 1;
        bool limited = false;
        bool faulted = false;
        for (int64_t r = 0; r < (one_pass ? 0 : nranges); ++r) {
            range_pass& c = ranges_[static_cast<size_t>(r)];
            c.row0 = rows;
            c.weight0 = weights;
            c.newlines0 = feeds;
            if (c.fault != range_lines::k_none) {
                report_fault(c, line0 + newlines + feeds + 1);
                faulted = true;
                break;
            }
            c.limit = c.lines;
            if (done + rows + c.lines >= count) {
                c.limit = count - done - rows;
                last = r;
                limited = true;
                break;
            }
            rows += c.lines;
            weights += c.weight;
            feeds += c.newlines;
        }
        if (faulted)
            break;
        if (one_pass) {
            ranges_[0].limit = count - done;
            last = 0;
            limited = true;
        }
        int64_t need_weight = weights;
        if (limited && weighted) {
            const range_pass& c = ranges_[static_cast<size_t>(last)];
            range_lines in = range_reader();
            in.start(c.begin, c.end, last == 0 && at_line);
            const char* b = nullptr;
            const char* e = nullptr;
            int64_t at = 0;
            for (int64_t k = 0; k < c.limit && in.next(b, e, at); ++k)
                need_weight += weigh(std::string_view(b, static_cast<size_t>(e - b)));
            need_weight = c.weight0 + (need_weight - weights);
        }
        if (reserve(weight_total + need_weight, done + (limited ? count - done : rows)) != 0)
            break;
        // Pass 2: parse.
#pragma omp parallel for schedule(static) if (last > 0)
        for (int64_t r = 0; r <= last; ++r) {
            range_pass& c = ranges_[static_cast<size_t>(r)];
            range_lines in = range_reader();
            in.start(c.begin, c.end, r == 0 && at_line);
            const char* b = nullptr;
            const char* e = nullptr;
            int64_t at = 0;
            int64_t row = 0;
            int64_t weight = 0;
            while (row < c.limit && in.next(b, e, at)) {
                const int64_t offset = weight_total + c.weight0 + weight;
                const int w =
                    parse(std::string_view(b, static_cast<size_t>(e - b)), done + c.row0 + row, offset, nullptr);
                if (w < 0) {
                    c.bad = at;
                    c.bad_newlines = in.newlines_before();
                    c.bad_row = c.row0 + row;
                    c.bad_offset = offset;
                    break;
                }
                weight += w;
                ++row;
            }
            c.stop = in.place();
            c.stop_newlines = in.newlines();
            c.stop_weight = weight;
            c.parsed = row;
            if (c.fault == range_lines::k_none)
                c.fault = in.fault();
        }
        // The first bad line, parsed again for its message.
        for (int64_t r = 0; r <= last && !faulted; ++r) {
            const range_pass& c = ranges_[static_cast<size_t>(r)];
            if (c.fault != range_lines::k_none) {
                report_fault(c, line0 + newlines + c.newlines0 + 1);
                faulted = true;
            } else if (c.bad >= 0) {
                range_lines in = range_reader();
                in.start(c.bad, size_, true);
                const char* b = nullptr;
                const char* e = nullptr;
                int64_t at = 0;
                std::string why;
                if (in.next(b, e, at))
                    parse(std::string_view(b, static_cast<size_t>(e - b)), done + c.bad_row, c.bad_offset, &why);
                report_at(line0 + newlines + c.newlines0 + c.bad_newlines + 1, why);
                faulted = true;
            }
        }
        if (faulted)
            break;
        if (one_pass && ranges_[0].parsed < ranges_[0].limit) {
            done += ranges_[0].parsed;
            from = size_;
            break;
        }
        if (limited) {
            const range_pass& c = ranges_[static_cast<size_t>(last)];
            weight_total += c.weight0 + c.stop_weight;
            seek(c.stop, line0 + newlines + c.newlines0 + c.stop_newlines);
            rc = 0;
            break;
        }
        done += rows;
        weight_total += weights;
        newlines += feeds;
        from = ranges_[static_cast<size_t>(nranges - 1)].end;
        progress_bytes(from, size_);
    }
    if (rc != 0 && from >= size_)
        report_short(section, done, count);
    release(ranges_);
    range_bufs_.clear();
    return rc;
}
