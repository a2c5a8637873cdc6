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

// Block size of the buffer: a 32nd of the file, from 1 MB to 8 MB. Readers
// that parse straight from the buffer (buffered_lines) get blocks large
// enough to share out; a 32nd of the file is a few percent of the arrays a
// text file fills.
constexpr size_t k_min_chunk = size_t(1) << 20;
constexpr size_t k_max_chunk = size_t(8) << 20;
constexpr size_t k_file_share = 32;
// A large read is split in up to this many parts, one per 256 KB, that
// several threads copy from the page cache at once.
constexpr int64_t k_max_parts = 16;
constexpr int k_part_shift = 18;
// A section is read in ranges of at least k_scan_range bytes, each in
// pieces of k_scan_piece.
constexpr size_t k_scan_piece = size_t(256) << 10;
constexpr size_t k_scan_range = size_t(1) << 20;
constexpr int64_t k_ranges_per_thread = 8;
constexpr int64_t k_range_most = int64_t(4) << 20;
// The start of a section that tells how long its lines are.
constexpr int64_t k_line_sample = 16384;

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
    release(ranges_);
    range_bufs_.clear();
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
        const size_t chunk = chunk_ ? chunk_ : item_ ? item_ : file_chunk_;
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

namespace {

// Lines that are no comments starting in b[1..n], and line feeds there; b[0]
// is the byte before. Branch-free, so the compiler vectorises it; in runs of
// at most 255 bytes the sums fit a byte, so every vector lane is one byte.
void tally_bytes(const unsigned char* b, size_t n, int64_t& lines, int64_t& newlines) {
    for (size_t from = 1; from <= n; from += 255) {
        const size_t to = std::min(n + 1, from + 255);
        uint8_t feeds = 0;
        uint8_t starts = 0;
        for (size_t i = from; i < to; ++i) {
            feeds += b[i] == '\n';
            starts += (b[i - 1] == '\n') & (b[i] != '#') & (b[i] != '\n');
        }
        lines += starts;
        newlines += feeds;
    }
}

}  // namespace

bool range_lines::load(int64_t at) {
    if (at >= size_ || fault_ != k_none)
        return false;
    const int64_t held_end = boff_ + static_cast<int64_t>(blen_);
    const bool held = at >= boff_ && at <= held_end && blen_ > 0;
    if (!held || blen_ == buf_.size()) {
        // Keeps the bytes from `at` on (from the pin, when the buffer holds
        // it) and reads more after them; a line that fills the buffer
        // doubles it.
        const int64_t keep_from = held && pin_ > boff_ && pin_ <= at ? pin_ : at;
        size_t keep = 0;
        if (held) {
            keep = static_cast<size_t>(held_end - keep_from);
            std::memmove(buf_.data(), buf_.data() + (keep_from - boff_), keep);
        }
        boff_ = held ? keep_from : at;
        blen_ = keep;
        if (buf_.size() < piece_ + 1 || blen_ == buf_.size()) {
            if (blen_ > k_max_line) {
                fault_ = k_long;
                return false;
            }
            const size_t want = std::max(piece_ + 1, 2 * buf_.size());
            if (!try_alloc([&] { buf_.resize(want); })) {
                fault_ = k_memory;
                return false;
            }
        }
    }
    const int64_t end = boff_ + static_cast<int64_t>(blen_);
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf_.size() - blen_), size_ - end));
    if (read_at(fd_, buf_.data() + blen_, n, end) != static_cast<int64_t>(n)) {
        fault_ = k_read;
        return false;
    }
    blen_ += n;
    return true;
}

void range_lines::start(int64_t begin, int64_t end, bool line_start) {
    pos_ = begin;
    end_ = end;
    newlines_ = 0;
    before_ = 0;
    last_feed_ = -1;
    pin_ = line_start ? begin : begin - 1;
    char before = '\n';
    if (!line_start && begin > 0 && begin <= size_) {
        const int64_t at = begin - 1;
        if ((at < boff_ || at >= boff_ + static_cast<int64_t>(blen_)) && !load(at))
            return;
        before = buf_[static_cast<size_t>(at - boff_)];
    }
    if (before == '\n')
        return;
    // The line that straddles begin belongs to the range before.
    for (int64_t at = begin; at < size_;) {
        if ((at < boff_ || at >= boff_ + static_cast<int64_t>(blen_)) && !load(at))
            return;
        const size_t i = static_cast<size_t>(at - boff_);
        const void* nl = std::memchr(buf_.data() + i, '\n', blen_ - i);
        if (nl) {
            last_feed_ = boff_ + (static_cast<const char*>(nl) - buf_.data());
            newlines_ = 1;
            pos_ = last_feed_ + 1;
            return;
        }
        at = boff_ + static_cast<int64_t>(blen_);
    }
    pos_ = size_;
}

bool range_lines::next(const char*& b, const char*& e, int64_t& at) {
    while (pos_ < end_ && pos_ < size_) {
        // The whole line in the buffer, up to its line feed or the file end.
        const char* nl = nullptr;
        for (;;) {
            if ((pos_ < boff_ || pos_ >= boff_ + static_cast<int64_t>(blen_)) && !load(pos_))
                return false;
            const size_t i = static_cast<size_t>(pos_ - boff_);
            nl = static_cast<const char*>(std::memchr(buf_.data() + i, '\n', blen_ - i));
            if (nl || boff_ + static_cast<int64_t>(blen_) >= size_)
                break;
            if (!load(pos_))
                return false;
        }
        const char* line = buf_.data() + (pos_ - boff_);
        const char* line_end = nl ? nl : buf_.data() + blen_;
        at = pos_;
        before_ = newlines_;
        if (nl) {
            last_feed_ = boff_ + (nl - buf_.data());
            ++newlines_;
            pos_ = last_feed_ + 1;
        } else {
            pos_ = size_;
        }
        if (!is_comment(line, line_end)) {
            b = line;
            e = line_end;
            return true;
        }
    }
    return false;
}

void range_lines::count(int64_t begin, int64_t end, bool line_start, int64_t& lines, int64_t& newlines) {
    lines = 0;
    newlines = 0;
    end = std::min(end, size_);
    if (buf_.size() < piece_ + 1 && !try_alloc([&] { buf_.resize(piece_ + 1); })) {
        fault_ = k_memory;
        return;
    }
    // The buffer serves as scratch: it holds no bytes load() could use.
    boff_ = 0;
    blen_ = 0;
    unsigned char* b = reinterpret_cast<unsigned char*>(buf_.data());
    b[0] = '\n';
    if (!line_start && begin > 0 && read_at(fd_, buf_.data(), 1, begin - 1) != 1) {
        fault_ = k_read;
        return;
    }
    for (int64_t off = begin; off < end; off += static_cast<int64_t>(piece_)) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece_), end - off));
        if (read_at(fd_, buf_.data() + 1, n, off) != static_cast<int64_t>(n)) {
            fault_ = k_read;
            return;
        }
        tally_bytes(b, n, lines, newlines);
        b[0] = b[n];
    }
}

size_t text_stream::scan_piece() const {
    return chunk_ ? chunk_ : k_scan_piece;
}

range_lines::buffer& text_stream::range_buffer() {
    return range_bufs_[static_cast<size_t>(omp_get_thread_num()) % range_bufs_.size()];
}

int64_t text_stream::cut_window(int64_t from, int64_t start, int64_t need, int64_t done, int64_t most) {
    // The bytes of a line, from the lines read so far or from a sample at
    // the start; the window reaches an eighth past where the section should
    // end, as later lines tend to be longer (larger ids).
    const int64_t room = size_ - from;
    int64_t per_line = done > 0 ? (from - start) / done + 1 : 0;
    if (done == 0) {
        // Samples at the start and where the lines there would end the
        // section: the longer lines count.
        char sample[k_line_sample];
        int64_t at = from;
        for (int k = 0; k < 2; ++k) {
            const int64_t n = std::min<int64_t>(size_ - at, k_line_sample);
            const int64_t got = n > 0 ? read_at(fileno(fp_.get()), sample, static_cast<size_t>(n), at) : 0;
            const int64_t feeds = got > 0 ? std::count(sample, sample + got, '\n') : 0;
            per_line = std::max(per_line, feeds > 0 ? got / feeds + 1 : k == 0 ? k_line_sample : 0);
            const int64_t ahead = need > room / per_line ? room : need * per_line;
            at = std::max(from, std::min(from + ahead, size_ - k_line_sample));
        }
    }
    const int64_t step = static_cast<int64_t>(chunk_ ? 4 * chunk_ : k_scan_range);
    const int64_t lines_ahead = need + need / 8 + 1;
    int64_t window = lines_ahead > room / per_line ? room : std::min(room, lines_ahead * per_line + step);
    if (most > 0)
        window = std::min(window, most);
    const int64_t nthreads = omp_get_max_threads();
    // Many ranges per thread, so that the ranges up to the section's end
    // still share out evenly, and none much larger than k_range_most: the
    // end of a skipped section is looked for again in its range.
    const int64_t nranges = std::max<int64_t>(
        1, std::min<int64_t>(std::max(k_ranges_per_thread * nthreads, window / k_range_most), window / step));
    if (!try_alloc([&] {
            ranges_.assign(static_cast<size_t>(nranges), range_pass());
            range_bufs_.resize(static_cast<size_t>(nthreads));
        })) {
        log_message(LOG_ERROR, "can not allocate memory(%s).\n", "read buffer");
        return -1;
    }
    for (int64_t r = 0; r < nranges; ++r) {
        ranges_[static_cast<size_t>(r)].begin = from + window / nranges * r;
        ranges_[static_cast<size_t>(r)].end = r + 1 == nranges ? from + window : from + window / nranges * (r + 1);
    }
    return nranges;
}

int text_stream::report_fault(const range_pass& c, int64_t line) const {
    if (c.fault == range_lines::k_memory)
        log_message(LOG_ERROR, "can not allocate memory(%s).\n", "read buffer");
    else if (c.fault == range_lines::k_long)
        log_message(LOG_ERROR, "%s line %lld: the line is longer than %zu bytes.\n", path(),
                    static_cast<long long>(line), k_max_line);
    else
        log_message(LOG_ERROR, "%s: read error after byte %lld.\n", path(), static_cast<long long>(c.begin));
    return 255;
}

namespace {

// In [begin, size), which starts a line when line_start holds, the place
// just after the `want`-th line that is no comment (after its line feed, or
// the file end) and the line feeds before that place; want is at least 1 and
// the range holds that many lines. Pieces are counted whole up to the one
// where that line starts. False on a read error.
bool locate_line_end(int fd, int64_t begin, int64_t size, bool line_start, size_t piece, unsigned char* buf,
                     int64_t want, int64_t& place, int64_t& newlines) {
    newlines = 0;
    int64_t seen = 0;
    buf[0] = '\n';
    if (!line_start && begin > 0 && read_at(fd, reinterpret_cast<char*>(buf), 1, begin - 1) != 1)
        return false;
    bool started = false;  // the line is found; its line feed is next
    for (int64_t off = begin; off < size; off += static_cast<int64_t>(piece)) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece), size - off));
        if (read_at(fd, reinterpret_cast<char*>(buf) + 1, n, off) != static_cast<int64_t>(n))
            return false;
        size_t i = 1;
        if (!started) {
            int64_t lines = 0;
            int64_t feeds = 0;
            tally_bytes(buf, n, lines, feeds);
            if (seen + lines < want) {
                seen += lines;
                newlines += feeds;
                buf[0] = buf[n];
                continue;
            }
            for (;; ++i) {
                seen += (buf[i - 1] == '\n') & (buf[i] != '#') & (buf[i] != '\n');
                if (seen == want)
                    break;
                newlines += buf[i] == '\n';
            }
            started = true;
        }
        const void* nl = std::memchr(buf + i, '\n', n + 1 - i);
        if (nl) {
            const size_t at = static_cast<size_t>(static_cast<const unsigned char*>(nl) - buf);
            newlines += std::count(buf + i, buf + at, '\n') + 1;
            place = off + static_cast<int64_t>(at);
            return true;
        }
        newlines += std::count(buf + i, buf + n + 1, '\n');
        buf[0] = buf[n];
    }
    place = size;
    return true;
}

}  // namespace

// The lines are only counted, straight from the file in parallel ranges;
// the end is found again in the range where the section ends.
int text_stream::skip_section(const char* section, int64_t count) {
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
        const int64_t nranges = cut_window(from, start, count - done, done);
        if (nranges < 0)
            break;
        const bool at_line = from == start;
#pragma omp parallel for schedule(static) if (nranges > 1)
        for (int64_t r = 0; r < nranges; ++r) {
            range_pass& c = ranges_[static_cast<size_t>(r)];
            range_lines in = range_reader();
            in.count(c.begin, c.end, r == 0 && at_line, c.lines, c.newlines);
            c.fault = in.fault();
        }
        bool ended = false;
        for (int64_t r = 0; r < nranges && !ended; ++r) {
            const range_pass& c = ranges_[static_cast<size_t>(r)];
            if (c.fault != range_lines::k_none) {
                report_fault(c, line0 + newlines + 1);
                ended = true;
            } else if (done + c.lines >= count) {
                range_bufs_[0].blen = 0;
                model_array<char>& buf = range_bufs_[0].data;
                if (buf.size() < scan_piece() + 1 && !try_alloc([&] { buf.resize(scan_piece() + 1); })) {
                    log_message(LOG_ERROR, "can not allocate memory(%s).\n", "read buffer");
                    break;
                }
                int64_t place = 0;
                int64_t feeds = 0;
                if (!locate_line_end(fileno(fp_.get()), c.begin, size_, r == 0 && at_line, scan_piece(),
                                     reinterpret_cast<unsigned char*>(buf.data()), count - done, place, feeds)) {
                    range_pass failed = c;
                    failed.fault = range_lines::k_read;
                    report_fault(failed, 0);
                } else {
                    seek(place, line0 + newlines + feeds);
                    progress_bytes(place, size_);
                    rc = 0;
                }
                ended = true;
            } else {
                done += c.lines;
                newlines += c.newlines;
            }
        }
        if (ended)
            break;
        from = ranges_[static_cast<size_t>(nranges - 1)].end;
        progress_bytes(from, size_);
    }
    if (rc != 0 && from >= size_)
        report_short(section, done, count);
    release(ranges_);
    range_bufs_.clear();
    return rc;
}

void text_stream::report_at(int64_t line, const std::string& why) const {
    log_message(LOG_ERROR, "%s line %lld: %s\n", path(), static_cast<long long>(line), why.c_str());
}

void text_stream::report_short(const char* section, int64_t got, int64_t want) const {
    log_message(LOG_ERROR, "%s: the %s section ends after %lld of %lld lines.\n", path(), section,
                static_cast<long long>(got), static_cast<long long>(want));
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
