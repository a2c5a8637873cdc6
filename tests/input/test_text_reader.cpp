#include "filter/input/filter_text_reader.h"

#include "filter/input/filter_text_numbers.h"
#include "tests/support/test_support.h"

#include <algorithm>
#include <charconv>
#include <omp.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Fixture whose one helper rewrites the same file on every call, so a test holds one text at a
// time.
class TextReader : public test_dir {
   public:
    // Opens a file holding text with blocks of `chunk` bytes.
    void open(text_stream& in, const std::string& text, size_t chunk, size_t cut = 0) {
        // The block size and the cut are set before the file is opened. A failed ASSERT_TRUE here
        // ends only this helper, not the test that called it.
        write_text(file("t.txt"), text);
        in.set_chunk(chunk);
        in.set_line_cut(cut);
        ASSERT_TRUE(in.open(file("t.txt").c_str()));
    }
};

// Block sizes from a few bytes, so that lines straddle refills and the buffer
// grows, up to the size chosen from the file.
const size_t k_chunks[] = {16, 17, 23, 64, 4096, 0};

// A section of numbered lines between comments and CR LF ends: every line
// lands in its own row with its weight offset, whatever the blocks, and the
// line after the section is the next item.
TEST_F(TextReader, SectionsGiveTheSameRowsWithAnyBlocks) {
    // The heading comment and the blank line count as two lines of the file but are not rows of
    // the section.
    std::string text = "# head\n\n";
    std::vector<int> expect;
    for (int r = 0; r < 500; ++r) {
        // Each row holds its number and a weight of 0 to 3. Every third row ends in CR LF, so the
        // parsers must cope with a trailing carriage return.
        text += std::to_string(r) + " " + std::to_string(r % 4) + (r % 3 ? "\n" : "\r\n");
        // These comments reach 49 x's, well past the smallest blocks, so a skipped line can span
        // several refills too. Each adds a blank line as well.
        if (r % 7 == 0)
            text += "# note " + std::string(static_cast<size_t>(r % 50), 'x') + "\n\n";
        expect.push_back(r);
    }
    text += "after\r\n";
    for (size_t chunk : k_chunks) {
        SCOPED_TRACE(chunk);
        text_stream in;
        open(in, text, chunk);
        // Starting from -1 makes a row that was never delivered stand out, since no valid number
        // or offset is negative.
        std::vector<int> rows(500, -1);
        std::vector<int64_t> offsets(500, -1);
        std::vector<int32_t> dense;
        int64_t total = 0;
        const int rc = in.read_section(
            "test", 500, true, total,
            [](std::string_view line) {
                // Weighs a line before it is stored; a line that does not parse weighs 0.
                tokens t(line);
                int64_t a = 0;
                int64_t w = 0;
                return next_int64(t, a) == num::ok && next_int64(t, w) == num::ok ? static_cast<int>(w) : 0;
            },
            [&](int64_t n, int64_t) {
                // dense is empty until this callback gives it the total weight. It has to run
                // before the first row is stored, because the row callback indexes dense without
                // growing it.
                dense.resize(static_cast<size_t>(n));
                return 0;
            },
            [&](std::string_view line, int64_t row, int64_t offset, std::string*) {
                tokens t(line);
                int64_t a = 0;
                int64_t w = 0;
                if (next_int64(t, a) != num::ok || next_int64(t, w) != num::ok)
                    return -1;
                // Row and offset come from the reader, so each call writes only its own slots: one
                // in rows and offsets, and w of them from offset on in dense.
                rows[static_cast<size_t>(row)] = static_cast<int>(a);
                offsets[static_cast<size_t>(row)] = offset;
                for (int64_t k = 0; k < w; ++k)
                    dense[static_cast<size_t>(offset + k)] = static_cast<int32_t>(a);
                // The return value is the same weight the first callback gave for this line; -1
                // reports a line that cannot be read.
                return static_cast<int>(w);
            });
        ASSERT_EQ(rc, 0) << err_text();
        EXPECT_EQ(rows, expect);
        // An offset is the sum of the weights of the rows before it: rows 0 to 4 weigh 0, 1, 2, 3,
        // 0 and start at 0, 0, 1, 3, 6. All 500 rows add up to 750.
        int64_t offset = 0;
        for (int r = 0; r < 500; ++r) {
            EXPECT_EQ(offsets[static_cast<size_t>(r)], offset) << r;
            offset += r % 4;
        }
        EXPECT_EQ(total, offset);
        EXPECT_EQ(dense.size(), static_cast<size_t>(offset));
        std::string_view line;
        int64_t at = 0;
        bool found = false;
        ASSERT_EQ(in.next_item_line(line, at, found), 0);
        ASSERT_TRUE(found);
        // The item line keeps its carriage return here, whereas read_line drops it.
        EXPECT_EQ(line, "after\r");
        EXPECT_EQ(at, 2 + 500 + 2 * 72 + 1);
        // Reaching the end is no error: the status stays 0 and only found tells that there was no
        // further item.
        ASSERT_EQ(in.next_item_line(line, at, found), 0);
        EXPECT_FALSE(found);
    }
}

// The first bad line is reported with its own line number, parsed again for
// the reason; a short section names both counts.
TEST_F(TextReader, BadAndShortSectionsNameTheLine) {
    std::string text;
    for (int r = 0; r < 300; ++r)
        text += (r == 217 ? std::string("x") : std::to_string(r)) + "\n" + (r % 5 ? "" : "# c\n");
    // The comma expression fills in the reason first and then yields -1, the value that marks the
    // line as bad.
    auto parse = [](std::string_view line, int64_t, int64_t, std::string* why) {
        tokens t(line);
        int64_t v = 0;
        const num s = next_int64(t, v);
        return s == num::ok ? 0 : (bad_number(why, t, s, "a number"), -1);
    };
    for (size_t chunk : k_chunks) {
        SCOPED_TRACE(chunk);
        // The checks below compare the whole error text, so messages from the previous block size
        // must be gone before the next run.
        std::remove(file("err.0000").c_str());
        close_logs();
        text_stream in;
        open(in, text, chunk);
        int64_t unused = 0;
        EXPECT_EQ(in.read_section("test", 300, true, unused, no_weight(), [](int64_t, int64_t) { return 0; }, parse),
                  255);
        EXPECT_EQ(err_text(), " " + file("t.txt") + " line " + std::to_string(218 + 44) + ": \"x\" is not a number.\n");

        std::remove(file("err.0000").c_str());
        close_logs();
        in.seek(0, 0);
        // Skipping counts rows without parsing them, so the x that stopped read_section counts
        // here, and all 300 are passed before the end is met.
        EXPECT_EQ(in.skip_section("skipped", 301), 255);
        EXPECT_EQ(err_text(), " " + file("t.txt") + ": the skipped section ends after 300 of 301 lines.\n");
    }
}

// Lines that grow tenfold twice within a section outrun the window its first
// lines suggest, so it is read in several windows; a window's ranges start
// inside lines, in comments and on line starts. Rows, weights, the place after
// the section and the line number of a bad line come out as one line-by-line
// pass gives, with one thread (one pass) and with four, parsed and skipped.
TEST_F(TextReader, SectionsOverSeveralWindows) {
    const int n = 9000;
    std::string text = "head\n";
    std::vector<int64_t> line_of(n);  // 1-based line number of row r
    int64_t line = 1;
    for (int r = 0; r < n; ++r) {
        const size_t pad = r < n / 3 ? 0 : r < 2 * n / 3 ? 20 : 900;
        if (r % 1000 == 999) {
            text += "# " + std::string(pad, 'c') + "\n";
            ++line;
        }
        text += std::to_string(r) + " " + std::to_string(r % 5) + " " + std::string(pad, 'p') + "\n";
        line_of[static_cast<size_t>(r)] = ++line;
    }
    text += "after";  // no line feed at the end of the file
    const int saved_threads = omp_get_max_threads();
    for (int threads : {1, 4}) {
        for (size_t chunk : {size_t(64), size_t(4096), size_t(0)}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, chunk " + std::to_string(chunk));
            omp_set_num_threads(threads);
            auto weigh = [](std::string_view l) {
                tokens t(l);
                int64_t a = 0;
                int64_t w = 0;
                return next_int64(t, a) == num::ok && next_int64(t, w) == num::ok ? static_cast<int>(w) : 0;
            };
            for (int bad_row : {-1, 7777}) {
                std::string body = text;
                if (bad_row >= 0) {
                    const std::string from = "\n" + std::to_string(bad_row) + " ";
                    body.replace(body.find(from) + 1, std::to_string(bad_row).size(), "x");
                }
                std::remove(file("err.0000").c_str());
                close_logs();
                text_stream in;
                open(in, body, chunk);
                std::string_view l;
                int64_t at = 0;
                bool found = false;
                ASSERT_EQ(in.next_item_line(l, at, found), 0);
                std::vector<int> rows(n, -1);
                std::vector<int64_t> offsets(n, -1);
                int64_t reserved = 0;
                int64_t total = 0;
                const int rc = in.read_section(
                    "test", n, true, total, weigh,
                    [&](int64_t w, int64_t) {
                        reserved = std::max(reserved, w);
                        return 0;
                    },
                    [&](std::string_view v, int64_t row, int64_t offset, std::string* why) {
                        tokens t(v);
                        int64_t a = 0;
                        int64_t w = 0;
                        const num s = next_int64(t, a);
                        if (s != num::ok || next_int64(t, w) != num::ok)
                            return (bad_number(why, t, s, "a number"), -1);
                        rows[static_cast<size_t>(row)] = static_cast<int>(a);
                        offsets[static_cast<size_t>(row)] = offset;
                        return static_cast<int>(w);
                    });
                if (bad_row >= 0) {
                    EXPECT_EQ(rc, 255);
                    EXPECT_EQ(err_text(), " " + file("t.txt") + " line " +
                                              std::to_string(line_of[static_cast<size_t>(bad_row)]) +
                                              ": \"x\" is not a number.\n");
                    continue;
                }
                ASSERT_EQ(rc, 0) << err_text();
                int64_t offset = 0;
                for (int r = 0; r < n; ++r) {
                    ASSERT_EQ(rows[static_cast<size_t>(r)], r);
                    ASSERT_EQ(offsets[static_cast<size_t>(r)], offset) << r;
                    offset += r % 5;
                }
                EXPECT_EQ(total, offset);
                EXPECT_EQ(reserved, offset);
                ASSERT_EQ(in.next_item_line(l, at, found), 0);
                EXPECT_TRUE(found);
                EXPECT_EQ(l, "after");
                EXPECT_EQ(at, line + 1);

                // Skipped: the same place; one line more is a short section.
                in.seek(0, 0);
                ASSERT_EQ(in.next_item_line(l, at, found), 0);
                ASSERT_EQ(in.skip_section("skipped", n), 0);
                ASSERT_EQ(in.next_item_line(l, at, found), 0);
                EXPECT_EQ(l, "after");
                EXPECT_EQ(at, line + 1);
                // From the top the head and "after" count too.
                in.seek(0, 0);
                EXPECT_EQ(in.skip_section("skipped", n + 3), 255);
                EXPECT_EQ(err_text(), " " + file("t.txt") + ": the skipped section ends after " +
                                          std::to_string(n + 2) + " of " + std::to_string(n + 3) + " lines.\n");
            }
        }
    }
    omp_set_num_threads(saved_threads);
}

// Line by line: CR LF ends, a last line without a line feed, and lines longer
// than the cut handed out as their start with the rest passed over.
TEST_F(TextReader, LinesOneByOneWithCutsAndCrLf) {
    // Lines of 31 and 32 bytes before their line feeds stand on either side
    // of the cut.
    const std::string text = "solid a\r\n\r\n" + std::string(100, 'n') + "\nshort\r\n" + std::string(32, 'k') +
                             "\n" + std::string(30, 'm') + "\r\n# end\nlast";
    struct expected {
        std::string text;
        bool cut;
    };
    // With a cut of 32, a line is marked cut once it has 32 bytes before its line feed, even if
    // all its text is handed out, as with the k's. The carriage return counts towards that length:
    // 30 m's and a CR make 31 and stay whole. Blank and comment lines are returned too.
    const std::vector<expected> lines = {{"solid a", false},         {"", false},      {std::string(32, 'n'), true},
                                         {"short", false},           {std::string(32, 'k'), true},
                                         {std::string(30, 'm'), false},
                                         {"# end", false},           {"last", false}};
    for (size_t chunk : k_chunks) {
        SCOPED_TRACE(chunk);
        text_stream in;
        open(in, text, chunk, 32);
        // The second pass starts after the end was reached, so seek has to make the stream
        // readable again and restart the numbering at 1.
        for (int pass = 0; pass < 2; ++pass) {
            text_line line;
            for (size_t k = 0; k < lines.size(); ++k) {
                ASSERT_EQ(in.read_line(line), 1) << k;
                EXPECT_EQ(std::string(line.begin, line.end), lines[k].text) << k;
                EXPECT_EQ(line.cut, lines[k].cut) << k;
                EXPECT_EQ(line.number, static_cast<int64_t>(k) + 1);
            }
            // A return of 0 means no more lines; failed() tells a plain end from a read error.
            EXPECT_EQ(in.read_line(line), 0);
            EXPECT_FALSE(in.failed());
            in.seek(0, 0);
        }
    }
}

// A label counts only outside comment lines; after it the next line follows.
TEST_F(TextReader, LabelsOutsideComments) {
    const std::string text = "2\n# step2 is later\nstep1\na\n  step2 here\nb\n";
    for (size_t chunk : k_chunks) {
        SCOPED_TRACE(chunk);
        text_stream in;
        open(in, text, chunk);
        bool found = false;
        ASSERT_EQ(in.skip_past_label("step2", found), 0);
        EXPECT_TRUE(found);
        std::string_view line;
        int64_t at = 0;
        ASSERT_EQ(in.next_item_line(line, at, found), 0);
        EXPECT_EQ(line, "b");
        EXPECT_EQ(at, 6);
        ASSERT_EQ(in.skip_past_label("step1", found), 0);
        EXPECT_FALSE(found);
    }
}

// Every "step" starting in [from, to) as find_word should give it, found one
// by one.
std::vector<word_hit> naive_words(const std::string& text, size_t from, size_t to, bool line_start) {
    std::vector<word_hit> hits;
    for (size_t i = text.find("step", from); i != std::string::npos && i < to; i = text.find("step", i + 1)) {
        word_hit w;
        const size_t nl = text.rfind('\n', i);
        const size_t begin = nl == std::string::npos ? 0 : nl + 1;
        if (begin < from && !line_start)
            continue;
        const size_t end = text.find('\n', i);
        w.line_begin = static_cast<int64_t>(begin);
        w.ended = end != std::string::npos && end < to;
        w.after = w.ended ? static_cast<int64_t>(end + 1) : to == text.size() ? static_cast<int64_t>(to) : -1;
        w.line = std::count(text.begin() + static_cast<std::ptrdiff_t>(from),
                            text.begin() + static_cast<std::ptrdiff_t>(begin), '\n');
        w.comment = text[begin] == '#';
        for (size_t k = i + 4; k < text.size() && text[k] != '\n' && w.nfollow < word_hit::k_follow; ++k)
            w.follow[w.nfollow++] = text[k];
        hits.push_back(w);
    }
    return hits;
}

// The parallel search gives every occurrence with its line, whatever the
// blocks and ranges cut: words across block ends, lines across range ends
// and across the ends of the part searched, overlapping words, comment
// lines, a last line without a line feed.
TEST_F(TextReader, WordsFoundInParallelRanges) {
    std::mt19937 gen(7);
    const char* const parts[] = {"step", "stepstep1", "step12345678901", "# step3", "\n", "\r\n", "12 ",
                                 "0.5 ",  "x",         "\n#",            "ste",     "p2"};
    for (int round = 0; round < 12; ++round) {
        std::string text;
        const int n = 1 + static_cast<int>(gen() % 400);
        for (int i = 0; i < n; ++i)
            text += parts[gen() % (sizeof parts / sizeof parts[0])];
        // The whole file, from a later line start to the end, and parts
        // that start and end anywhere.
        struct part {
            size_t from, to;
            bool line_start;
        };
        std::vector<part> searched = {{0, text.size(), true}};
        for (size_t i = 0; i < text.size() && searched.size() < 3; ++i)
            if (text[i] == '\n' && gen() % 16 == 0)
                searched.push_back({i + 1, text.size(), true});
        for (int k = 0; k < 2; ++k) {
            const size_t a = gen() % text.size();
            searched.push_back({a, a + gen() % (text.size() - a + 1), false});
        }
        for (size_t chunk : k_chunks) {
            text_stream in;
            open(in, text, chunk);
            for (const part& p : searched) {
                SCOPED_TRACE("round " + std::to_string(round) + ", chunk " + std::to_string(chunk) + ", " +
                             std::to_string(p.from) + ".." + std::to_string(p.to) + " of " +
                             std::to_string(text.size()));
                std::vector<word_hit> got;
                ASSERT_EQ(in.find_word("step", static_cast<int64_t>(p.from), static_cast<int64_t>(p.to),
                                       p.line_start, got),
                          0);
                const std::vector<word_hit> want = naive_words(text, p.from, p.to, p.line_start);
                ASSERT_EQ(got.size(), want.size());
                for (size_t i = 0; i < got.size(); ++i) {
                    SCOPED_TRACE(i);
                    EXPECT_EQ(got[i].line_begin, want[i].line_begin);
                    EXPECT_EQ(got[i].after, want[i].after);
                    EXPECT_EQ(got[i].line, want[i].line);
                    EXPECT_EQ(got[i].ended, want[i].ended);
                    EXPECT_EQ(got[i].comment, want[i].comment);
                    EXPECT_EQ(std::string(got[i].follow, got[i].nfollow), std::string(want[i].follow, want[i].nfollow));
                }
                // The position and the buffer are untouched.
                EXPECT_EQ(in.tell(), 0);
            }
        }
    }
}

// from_chars does not accept a leading plus sign, so it is stepped over.
float from_chars_float(const std::string& s) {
    float v = 0.0f;
    const char* b = s.c_str() + (s[0] == '+' ? 1 : 0);
    std::from_chars(b, s.c_str() + s.size(), v);
    return v;
}

// Comparing bytes tells -0 from 0, which the == operator would treat as equal.
bool same_float(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The fast path gives what from_chars gives, bit for bit, on decimals near
// the rounding limits and on many random short ones.
TEST_F(TextReader, FastFloatsAgreeWithFromChars) {
    const char* const k_tricky[] = {
        "0.1",          "0.2",           "0.3",          "1e22",        "1e-22",        "123456789012345",
        "16777217",     "16777219",      "33554435",     "0.000001",    "9.999999e-1",  "3.4028234e38",
        "1.1754943e-38", "8.589973e9",   "-0",           "-0.0",        "+2.5",         "7.0e+21",
        "4.35679e-7",   "1.00000006",    "0.500000029802322", "2.0000001", "5e-1",      "999999999999999",
        "1.e5",         ".5",            "-.25e2",       "100000000000000e-15"};
    for (const char* s : k_tricky) {
        SCOPED_TRACE(s);
        tokens t{std::string_view(s)};
        float v = -1.0f;
        ASSERT_EQ(next_float(t, v), num::ok);
        EXPECT_TRUE(same_float(v, from_chars_float(s))) << v;
        EXPECT_EQ(t.p, t.e);
    }
    // Digits and exponents the fast path takes: at most 15 digits, scale
    // within 1e+-22.
    std::mt19937_64 rng(7);
    int fast = 0;
    for (int i = 0; i < 200000; ++i) {
        const int digits = 1 + static_cast<int>(rng() % 15);
        std::string d;
        for (int k = 0; k < digits; ++k)
            d += static_cast<char>('0' + rng() % 10);
        const int point = static_cast<int>(rng() % static_cast<uint64_t>(digits + 1));
        std::string s = (rng() % 2 ? "-" : "") + d.substr(0, static_cast<size_t>(point)) + "." +
                        d.substr(static_cast<size_t>(point));
        if (rng() % 2)
            s += "e" + std::to_string(static_cast<int>(rng() % 31) - 15);
        float expect = 0.0f;
        auto r = std::from_chars(s.c_str(), s.c_str() + s.size(), expect);
        ASSERT_TRUE(r.ec == std::errc() && r.ptr == s.c_str() + s.size()) << s;
        float v = 0.0f;
        const char* end = nullptr;
        fast += fast_float(s.c_str(), s.c_str() + s.size(), v, end);
        tokens t{std::string_view(s)};
        ASSERT_EQ(next_float(t, v), num::ok) << s;
        ASSERT_TRUE(same_float(v, expect)) << s << " gives " << v << ", from_chars " << expect;
    }
    EXPECT_GT(fast, 150000);

    // Decimals of 9 to 15 digits nearest a midpoint between two floats: their
    // correctly rounded double can be the midpoint itself, which rounds to
    // the even float whichever side of it the decimal lies.
    for (int i = 0; i < 20000; ++i) {
        const float f = std::ldexp(1.0f + static_cast<float>(rng() % (1u << 23)) / static_cast<float>(1u << 23),
                                   static_cast<int>(rng() % 60) - 30);
        const double mid = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, 2.0f * f))) / 2;
        char s[40];
        std::snprintf(s, sizeof s, "%.*e", 8 + static_cast<int>(rng() % 7), mid);
        float v = 0.0f;
        tokens t{std::string_view(s)};
        ASSERT_EQ(next_float(t, v), num::ok) << s;
        ASSERT_TRUE(same_float(v, from_chars_float(s))) << s << " gives " << v << ", from_chars "
                                                         << from_chars_float(s);
    }
}

// What each number reader makes of a token: the value, or why not.
TEST_F(TextReader, NumbersAreClassified) {
    const float inf = std::numeric_limits<float>::infinity();
    struct real_case {
        const char* text;
        num status;
        float value;
    };
    // Overflow and underflow are not errors for floats: 1e39 reads as infinity and -1e-400 as
    // negative zero, both with status ok. An empty or blank text is missing, while a carriage
    // return counts as space around the number.
    const real_case k_reals[] = {
        {"", num::missing, 0},         {"  \t", num::missing, 0},      {"x", num::bad, 0},
        {"1x", num::bad, 0},           {"0,5", num::bad, 0},           {"1.0D+00", num::bad, 0},
        {"++1", num::bad, 0},          {"+-1", num::bad, 0},           {"+", num::bad, 0},
        {"1e39", num::ok, inf},        {"-1e400", num::ok, -inf},      {"1e-50", num::ok, 0.0f},
        {"-1e-400", num::ok, -0.0f},   {"1e-400", num::ok, 0.0f},      {"1e-40", num::ok, 1e-40f},
        {"\r2.5\r", num::ok, 2.5f},    {"3.4028235e38", num::ok, 3.4028235e38f},
    };
    for (const real_case& c : k_reals) {
        SCOPED_TRACE(c.text);
        tokens t{std::string_view(c.text)};
        float v = 0.0f;
        ASSERT_EQ(next_float(t, v), c.status);
        if (c.status == num::ok) {
            EXPECT_TRUE(same_float(v, c.value)) << v;
        }
    }
    // NaN is tested apart from the table because its bit pattern is not fixed, so a byte
    // comparison would be too strict.
    float nan = 0.0f;
    tokens t_nan{std::string_view("nan")};
    ASSERT_EQ(next_float(t_nan, nan), num::ok);
    EXPECT_TRUE(std::isnan(nan));

    struct int_case {
        const char* text;
        num s64, s32, sindex;
        int64_t value;  // of the int64 read
        int32_t index;
    };
    // next_index also takes real notation and truncates towards zero, so 2.5 gives 2 and -2.9e0
    // gives -2, where the integer readers report bad. Values beyond 32 bits, and nan, are out of
    // range for it. 9223372036854775808 is one more than int64 can hold.
    const int_case k_ints[] = {
        {"12", num::ok, num::ok, num::ok, 12, 12},
        {"+12", num::ok, num::ok, num::ok, 12, 12},
        {"-7", num::ok, num::ok, num::ok, -7, -7},
        {"", num::missing, num::missing, num::missing, 0, 0},
        {"2.5", num::bad, num::bad, num::ok, 0, 2},
        {"-2.9e0", num::bad, num::bad, num::ok, 0, -2},
        {"99999999999", num::ok, num::range, num::range, 99999999999, 0},
        {"9223372036854775808", num::range, num::range, num::range, 0, 0},
        {"3e10", num::bad, num::bad, num::range, 0, 0},
        {"12a", num::bad, num::bad, num::bad, 0, 0},
        {"nan", num::bad, num::bad, num::range, 0, 0},
    };
    for (const int_case& c : k_ints) {
        SCOPED_TRACE(c.text);
        int64_t v64 = 0;
        int32_t v32 = 0;
        int32_t vi = 0;
        // Each reader gets its own tokens, because reading moves the position forward.
        tokens a{std::string_view(c.text)};
        tokens b{std::string_view(c.text)};
        tokens d{std::string_view(c.text)};
        EXPECT_EQ(next_int64(a, v64), c.s64);
        EXPECT_EQ(next_int32(b, v32), c.s32);
        EXPECT_EQ(next_index(d, vi), c.sindex);
        // A value is compared only where its status is ok; the zeros in the other rows are
        // fillers.
        if (c.s64 == num::ok) {
            EXPECT_EQ(v64, c.value);
        }
        if (c.sindex == num::ok) {
            EXPECT_EQ(vi, c.index);
        }
    }

    // The messages name the token, cut after 40 characters.
    std::string why;
    tokens t{std::string_view(" 99999999999 1")};
    int32_t v = 0;
    EXPECT_FALSE(bad_number(&why, t, next_int32(t, v), "need"));
    EXPECT_EQ(why, "\"99999999999\" is out of range.");
    const std::string long_token = std::string(50, '7') + "x";
    tokens l{std::string_view(long_token)};
    EXPECT_FALSE(bad_number(&why, l, next_int32(l, v), "need"));
    // The token has 51 characters; the first 40 are shown, followed by dots.
    EXPECT_EQ(why, "\"" + std::string(40, '7') + "...\" is not a number.");
    tokens e{std::string_view("")};
    EXPECT_FALSE(bad_number(&why, e, next_int32(e, v), "an id is needed."));
    // With no token to quote, the text passed by the caller becomes the whole message.
    EXPECT_EQ(why, "an id is needed.");
}

// Column ranges over several chunks of rows: the first row seeds, so a NaN
// there stays; later NaNs never win.
TEST_F(TextReader, ColumnRangesSeedWithTheFirstRow) {
    const int64_t rows = 200000;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> table(static_cast<size_t>(rows * 3));
    for (int64_t r = 0; r < rows; ++r) {
        table[static_cast<size_t>(3 * r)] = static_cast<float>(r % 1000) - 500.0f;
        table[static_cast<size_t>(3 * r + 1)] = r == 0 ? nan : static_cast<float>(r);
        // Two of every three rows are NaN here, so a later chunk can begin with one without losing
        // its range.
        table[static_cast<size_t>(3 * r + 2)] = r % 3 ? nan : static_cast<float>(-r);
    }
    float lo[2] = {};
    float hi[2] = {};
    // Reads two columns out of rows three floats wide; the first runs from -500 to 499.
    column_ranges(table.data(), rows, 2, 3, lo, hi);
    EXPECT_EQ(lo[0], -500.0f);
    EXPECT_EQ(hi[0], 499.0f);
    EXPECT_TRUE(std::isnan(lo[1]) && std::isnan(hi[1]));
    // Shifting the start by two floats selects the third column alone. Its lowest value comes from
    // the last row divisible by 3, row 199998, and its highest from row 0.
    column_ranges(table.data() + 2, rows, 1, 3, lo, hi);
    EXPECT_EQ(lo[0], -static_cast<float>((rows - 1) / 3 * 3));
    EXPECT_EQ(hi[0], 0.0f);
}

}  // namespace
