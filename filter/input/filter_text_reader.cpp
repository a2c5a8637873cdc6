#include "filter/input/filter_text_reader.h"

#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_progress.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

// Block size: a 32nd of the file, from 1 MB to 8 MB. The buffer is held
// while a step's values are parsed, on top of the model and the
// element-in-node lists, so it adds to the peak memory: a 32nd of the file
// is a few percent of the arrays a text file fills. A block of 1 MB in
// pieces of 16 KB still gives every thread several pieces, and a block
// costs only a few waits for all threads.
constexpr size_t k_min_chunk = size_t(1) << 20;
constexpr size_t k_max_chunk = size_t(8) << 20;
constexpr size_t k_file_share = 32;
// A longer line is no line of a data file; refusing it bounds the buffer.
constexpr size_t k_max_line = size_t(64) << 20;
// Pieces of a block: about this many bytes each, at most k_max_pieces.
constexpr size_t k_piece_bytes = size_t(16) << 10;
constexpr size_t k_max_pieces = 256;
// A large read is split in up to this many parts, one per 256 KB, that
// several threads copy from the page cache at once.
constexpr int64_t k_max_parts = 16;
constexpr int k_part_shift = 18;

// Reads [offset, offset + n) into dest; the bytes read, or -1.
int64_t read_at(int fd, char* dest, size_t n, int64_t offset) {
    size_t done = 0;
    while (done < n) {
        const ssize_t got = pread(fd, dest + done, n - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}

}  // namespace

bool text_stream::open(const char* path) {
    close();
    path_ = path;
    fp_.reset(open_input(path, "rb"));
    if (!fp_)
        return false;
    size_ = file_size(fp_.get());
    if (size_ < 0) {
        close();
        return false;
    }
    file_chunk_ = std::min(k_max_chunk, std::max(k_min_chunk, static_cast<size_t>(size_) / k_file_share));
    return true;
}

void text_stream::close() {
    fp_.reset();
    release(buf_);
    release(pieces_);
    size_ = 0;
    pos_ = end_ = 0;
    base_ = line_no_ = 0;
    eof_ = failed_ = skipping_ = false;
}

void text_stream::drop_buffer() {
    base_ += static_cast<int64_t>(pos_);
    pos_ = end_ = 0;
    eof_ = false;
    release(buf_);
}

void text_stream::seek(int64_t offset, int64_t line) {
    base_ = offset;
    pos_ = end_ = 0;
    line_no_ = line;
    eof_ = skipping_ = false;
}

int text_stream::refill() {
    if (eof_)
        return 0;
    if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        base_ += static_cast<int64_t>(pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (end_ == buf_.size()) {
        const size_t chunk = chunk_ ? chunk_ : file_chunk_;
        size_t want = buf_.empty() ? chunk : buf_.size() * 2;
        // A small file needs no full-size buffer: its rest and one byte
        // more, which shows the end at the first read. (A directory claims
        // the largest size.)
        const int64_t left = size_ - base_;
        if (buf_.empty() && left >= 0 && static_cast<uint64_t>(left) + 1 < want)
            want = std::max<size_t>(static_cast<size_t>(left) + 1, 64);
        if (!buf_.empty() && buf_.size() >= k_max_line + chunk) {
            log_message(LOG_ERROR, "%s line %lld: the line is longer than %zu bytes.\n", path(),
                        static_cast<long long>(line_no_ + 1), k_max_line);
            return 255;
        }
        model_array<char> grown;
        if (!try_alloc([&] {
                grown.reserve(want);
                populate(grown);
                grown.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(end_));
                grown.resize(want);
            })) {
            log_message(LOG_ERROR, "can not allocate memory(%s).\n", "read buffer");
            return 255;
        }
        buf_.swap(grown);
    }
    const size_t room = buf_.size() - end_;
    const int64_t offset = base_ + static_cast<int64_t>(end_);
    const int fd = fileno(fp_.get());
    const int64_t nparts =
        std::max<int64_t>(1, std::min<int64_t>(k_max_parts, static_cast<int64_t>(room >> k_part_shift)));
    int64_t got[k_max_parts];
    char* dest = buf_.data() + end_;
    auto part_first = [&](int64_t i) { return room / static_cast<size_t>(nparts) * static_cast<size_t>(i); };
    auto part_last = [&](int64_t i) { return i + 1 == nparts ? room : part_first(i + 1); };
#pragma omp parallel for schedule(static) if (nparts > 1)
    for (int64_t i = 0; i < nparts; ++i)
        got[i] = read_at(fd, dest + part_first(i), part_last(i) - part_first(i),
                         offset + static_cast<int64_t>(part_first(i)));
    // The data end at the first part that came back short.
    size_t total = 0;
    for (int64_t i = 0; i < nparts; ++i) {
        if (got[i] < 0) {
            if (!quiet_) {
                log_message(LOG_ERROR, "%s: read error after byte %lld.\n", path(), static_cast<long long>(offset));
                return 255;
            }
            failed_ = true;
            break;
        }
        total += static_cast<size_t>(got[i]);
        if (static_cast<size_t>(got[i]) < part_last(i) - part_first(i))
            break;
    }
    end_ += total;
    if (total < room)
        eof_ = true;
    progress_bytes(offset + static_cast<int64_t>(total), size_);
    return 0;
}

// One branch-free pass, which the compiler vectorises: a line that is no
// comment starts at p unless p is '#' or '\n', and after each line feed
// but the last one of [p, e) unless the next byte is.
void text_stream::count_lines(size_t p, size_t e, int64_t& lines, int64_t& newlines) const {
    lines = 0;
    newlines = 0;
    if (p >= e)
        return;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(buf_.data());
    lines = b[p] != '#' && b[p] != '\n';
    // Runs short enough for 32-bit sums.
    constexpr size_t k_run = size_t(1) << 30;
    for (size_t from = p; from < e; from += k_run) {
        const size_t to = std::min(e, from + k_run);
        uint32_t feeds = 0;
        uint32_t starts = 0;
        for (size_t i = from; i < to; ++i)
            feeds += b[i] == '\n';
        const size_t stop = std::min(to, e - 1);
        for (size_t i = from; i < stop; ++i)
            starts += (b[i] == '\n') & (b[i + 1] != '#') & (b[i + 1] != '\n');
        newlines += feeds;
        lines += starts;
    }
}

int text_stream::next_item_line(std::string_view& line, int64_t& line_number, bool& found) {
    for (;;) {
        const size_t upto = complete_end();
        size_t begin = 0;
        size_t finish = 0;
        bool got = false;
        const int64_t newlines = for_lines(pos_, upto, [&](size_t b, size_t e) {
            begin = b;
            finish = e;
            got = true;
            return false;
        });
        if (got) {
            line = text_of(begin, finish);
            line_number = line_number_at(begin);
            const bool feed = finish < upto;
            advance(feed ? finish + 1 : finish, newlines + (feed ? 1 : 0));
            found = true;
            return 0;
        }
        advance(upto, newlines);
        if (eof_) {
            found = false;
            return 0;
        }
        if (refill() != 0)
            return 255;
    }
}

int text_stream::read_line(text_line& line) {
    if (skipping_ && skip_cut_rest() != 0)
        return 255;
    for (;;) {
        const char* b = buf_.data() + pos_;
        const size_t avail = end_ - pos_;
        const size_t look = cut_ && avail > cut_ ? cut_ : avail;
        const char* nl = look ? static_cast<const char*>(std::memchr(b, '\n', look)) : nullptr;
        line.number = line_no_ + 1;
        line.cut = false;
        line.begin = b;
        if (nl) {
            line.end = nl;
            advance(static_cast<size_t>(nl - buf_.data()) + 1, 1);
            break;
        }
        if (cut_ && avail >= cut_) {
            line.end = b + cut_;
            line.cut = true;
            pos_ += cut_;
            skipping_ = true;
            break;
        }
        if (eof_) {
            if (avail == 0)
                return 0;
            line.end = b + avail;
            pos_ = end_;
            break;
        }
        if (refill() != 0)
            return 255;
    }
    if (line.end > line.begin && line.end[-1] == '\r')
        --line.end;
    return 1;
}

int text_stream::buffered_lines(const char*& begin, const char*& end) {
    if (cut_)
        return 0;
    for (;;) {
        const size_t upto = complete_end();
        if (upto > pos_ || eof_) {
            begin = buf_.data() + pos_;
            end = buf_.data() + upto;
            return 1;
        }
        if (refill() != 0)
            return 255;
    }
}

// Passes the rest of a cut line, up to and including its line feed.
int text_stream::skip_cut_rest() {
    for (;;) {
        const void* nl = std::memchr(buf_.data() + pos_, '\n', end_ - pos_);
        if (nl) {
            advance(static_cast<size_t>(static_cast<const char*>(nl) - buf_.data()) + 1, 1);
            break;
        }
        pos_ = end_;
        if (eof_)
            break;
        if (refill() != 0)
            return 255;
    }
    skipping_ = false;
    return 0;
}

int text_stream::skip_past_label(std::string_view label, bool& found, int64_t* line_begin) {
    for (;;) {
        const char* buf = buf_.data();
        const size_t from = pos_;
        // Complete lines only, so that a label cannot straddle a refill.
        const size_t upto = complete_end();
        size_t q = from;
        while (q < upto) {
            const void* hit = memmem(buf + q, upto - q, label.data(), label.size());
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
            if (line_begin)
                *line_begin = base_ + static_cast<int64_t>(line_start);
            advance(next, std::count(buf + from, buf + next, '\n'));
            found = true;
            return 0;
        }
        advance(upto, std::count(buf + from, buf + upto, '\n'));
        if (eof_ && pos_ == end_) {
            found = false;
            return 0;
        }
        if (refill() != 0)
            return 255;
    }
}

int text_stream::skip_section(const char* section, int64_t count) {
    int64_t unused = 0;
    return read_section(
        section, count, false, unused, no_weight(), [](int64_t, int64_t) { return 0; },
        [](std::string_view, int64_t, int64_t, std::string*) { return 0; });
}

void text_stream::report_at(int64_t line, const std::string& why) const {
    log_message(LOG_ERROR, "%s line %lld: %s\n", path(), static_cast<long long>(line), why.c_str());
}

void text_stream::report_short(const char* section, int64_t got, int64_t want) const {
    log_message(LOG_ERROR, "%s: the %s section ends after %lld of %lld lines.\n", path(), section,
                static_cast<long long>(got), static_cast<long long>(want));
}

// Cuts [from, upto) at line ends into pieces; returns their number.
size_t text_stream::cut_block(size_t from, size_t upto) {
    const size_t bytes = upto - from;
    const size_t npieces = std::min(k_max_pieces, std::max<size_t>(1, bytes / k_piece_bytes));
    pieces_.assign(npieces, text_piece());
    const char* buf = buf_.data();
    size_t at = from;
    for (size_t p = 0; p < npieces; ++p) {
        pieces_[p].begin = at;
        size_t cut = p + 1 == npieces ? upto : std::max(at, from + bytes / npieces * (p + 1));
        if (cut > from && cut < upto && buf[cut - 1] != '\n') {
            const void* nl = std::memchr(buf + cut, '\n', upto - cut);
            cut = nl ? static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1 : upto;
        }
        pieces_[p].end = cut;
        at = cut;
    }
    return npieces;
}

// Gives every piece its first row and weight, and finds the piece where the
// `need` lines still to read end.
text_stream::block_plan text_stream::plan_block(size_t npieces, int64_t need) {
    block_plan plan;
    plan.need = need;
    plan.last = npieces - 1;
    for (size_t p = 0; p < npieces; ++p) {
        text_piece& c = pieces_[p];
        c.row0 = plan.rows;
        c.weight0 = plan.weights;
        plan.rows += c.lines;
        plan.weights += c.weight;
        if (plan.rows >= need) {
            plan.last = p;
            plan.limited = true;
            break;
        }
    }
    return plan;
}

// Moves past the lines read: the whole block, or up to the section's end.
void text_stream::finish_block(const block_plan& plan, size_t npieces, size_t upto, int64_t count, int64_t& done,
                               int64_t& weight_total) {
    int64_t newlines = 0;
    if (plan.limited) {
        for (size_t p = 0; p < plan.last; ++p)
            newlines += pieces_[p].newlines;
        const text_piece& c = pieces_[plan.last];
        weight_total += c.weight0 + c.stop_weight;
        done = count;
        advance(c.stop, newlines + c.stop_newlines);
    } else {
        for (size_t p = 0; p < npieces; ++p)
            newlines += pieces_[p].newlines;
        weight_total += plan.weights;
        done += plan.rows;
        advance(upto, newlines);
    }
}

namespace {

// What one range of find_word found. Offsets are of the file; lines and
// line feeds count from the range's start.
struct word_range {
    std::vector<word_hit> hits;
    int64_t newlines = 0;
    int64_t first_nl = -1;  // first line feed in the range, or -1
    int64_t last_nl = -1;   // last one, or -1
    bool failed = false;     // a read error
    bool no_memory = false;
};

// Scans [begin, end) in blocks of `chunk` bytes, each read with the word's
// length and k_follow bytes more, so that a word and the bytes that follow it
// straddle no block. A hit
// whose line starts before the range gets line_begin -1, one whose line ends
// after it after -1; find_word fills both in from the other ranges.
void scan_word_range(int fd, int64_t size, int64_t begin, int64_t end, bool at_line, size_t chunk,
                     std::string_view word, word_range& out) {
    std::vector<char> buf;
    if (!try_alloc([&] { buf.resize(chunk + word.size() + word_hit::k_follow); })) {
        out.no_memory = true;
        return;
    }
    // The line start before the scan position: known when the range starts
    // a line, else from its first line feed on.
    int64_t line_begin = at_line ? begin : -1;
    char first_char = 0;  // the byte at line_begin
    size_t pending = 0;  // hits before it have their line end
    for (int64_t off = begin; off < end; off += static_cast<int64_t>(chunk)) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk), end - off));
        const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - off));
        const int64_t got = read_at(fd, buf.data(), want, off);
        if (got < static_cast<int64_t>(n)) {
            out.failed = true;
            return;
        }
        const char* b = buf.data();
        const size_t full = static_cast<size_t>(got);
        if (off == begin && at_line)
            first_char = b[0];
        // The line feeds in [from, to): the hits waiting for their line end
        // get it at the first one, and the line start moves past the last.
        auto pass = [&](size_t from, size_t to) {
            if (from >= to)
                return;
            const void* nl = std::memchr(b + from, '\n', to - from);
            if (!nl)
                return;
            const int64_t first = off + (static_cast<const char*>(nl) - b);
            for (; pending < out.hits.size(); ++pending) {
                out.hits[pending].after = first + 1;
                out.hits[pending].ended = true;
            }
            if (out.first_nl < 0)
                out.first_nl = first;
            out.newlines += std::count(static_cast<const char*>(nl), b + to, '\n');
            const size_t last = static_cast<size_t>(static_cast<const char*>(memrchr(b + from, '\n', to - from)) - b);
            out.last_nl = off + static_cast<int64_t>(last);
            line_begin = out.last_nl + 1;
            // Past the bytes read lies only the end of the file.
            first_char = last + 1 < full ? b[last + 1] : 0;
        };
        size_t q = 0;
        const size_t search_end = std::min(full, n + word.size() - 1);
        while (q < n) {
            const void* hit = memmem(b + q, search_end - q, word.data(), word.size());
            if (!hit)
                break;
            const size_t h = static_cast<size_t>(static_cast<const char*>(hit) - b);
            pass(q, h);
            word_hit w;
            w.line_begin = line_begin;
            w.comment = line_begin >= 0 && first_char == '#';
            w.line = out.newlines;
            w.after = -1;
            for (size_t k = h + word.size(); k < full && b[k] != '\n' && w.nfollow < word_hit::k_follow; ++k)
                w.follow[w.nfollow++] = b[k];
            if (!try_alloc([&] { out.hits.push_back(w); })) {
                out.no_memory = true;
                return;
            }
            q = h + 1;
        }
        pass(q, n);
    }
}

}  // namespace

int text_stream::find_word(std::string_view word, int64_t from, int64_t to, bool from_line_start,
                           std::vector<word_hit>& hits) const {
    hits.clear();
    from = std::max<int64_t>(from, 0);
    to = std::min(to, size_);
    if (!fp_ || word.empty() || from >= to)
        return 0;
    const int fd = fileno(fp_.get());
    const size_t chunk = chunk_ ? chunk_ : k_min_chunk;
    const int64_t bytes = to - from;
    const int64_t nranges =
        std::max<int64_t>(1, std::min<int64_t>(omp_get_max_threads(), bytes / static_cast<int64_t>(chunk)));
    std::vector<word_range> ranges;
    if (!try_alloc([&] { ranges.resize(static_cast<size_t>(nranges)); })) {
        log_message(LOG_ERROR, "can not allocate memory(%s).\n", "label search");
        return 255;
    }
    auto range_begin = [&](int64_t r) { return from + bytes / nranges * r; };
#pragma omp parallel for schedule(static) if (nranges > 1)
    for (int64_t r = 0; r < nranges; ++r)
        scan_word_range(fd, size_, range_begin(r), r + 1 == nranges ? to : range_begin(r + 1),
                        r == 0 && from_line_start, chunk, word, ranges[static_cast<size_t>(r)]);
    size_t total = 0;
    for (const word_range& w : ranges) {
        if (w.no_memory) {
            log_message(LOG_ERROR, "can not allocate memory(%s).\n", "label search");
            return 255;
        }
        if (w.failed) {
            log_message(LOG_ERROR, "%s: read error while searching for \"%.*s\".\n", path(),
                        static_cast<int>(word.size()), word.data());
            return 255;
        }
        total += w.hits.size();
    }
    if (!try_alloc([&] { hits.reserve(total); })) {
        log_message(LOG_ERROR, "can not allocate memory(%s).\n", "label search");
        return 255;
    }
    // A line that crosses a range boundary starts after the last line feed
    // of the ranges before, and ends at the first line feed of those after.
    // A cut first line has no known start (-2).
    int64_t lines_before = 0;
    int64_t last_nl = from_line_start ? from - 1 : -2;
    for (size_t r = 0; r < ranges.size(); ++r) {
        int64_t next_nl = -1;
        for (size_t t = r + 1; t < ranges.size() && next_nl < 0; ++t)
            next_nl = ranges[t].first_nl;
        for (word_hit w : ranges[r].hits) {
            if (w.line_begin < 0) {
                if (last_nl == -2)
                    continue;
                w.line_begin = last_nl + 1;
                char c = 0;
                w.comment = read_at(fd, &c, 1, w.line_begin) == 1 && c == '#';
            }
            if (w.after < 0 && next_nl >= 0) {
                w.ended = true;
                w.after = next_nl + 1;
            } else if (w.after < 0 && to == size_) {
                w.after = size_;
            }
            w.line += lines_before;
            hits.push_back(w);
        }
        lines_before += ranges[r].newlines;
        if (ranges[r].last_nl >= 0)
            last_nl = ranges[r].last_nl;
    }
    return 0;
}
