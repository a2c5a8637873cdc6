#include "filter/structured/filter_field_text.h"

#include "tests/support/test_support.h"

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Words of every form leading_float meets: plain and signed decimals,
// exponents, leading numbers of longer words, words of no number, the
// forms the fast parse leaves to the general one.
const char* const k_words[] = {"1", "-2.5", "+3.25", ".5", "5.", "1e3", "-1.5E-7", "2.5e+38", "1e40", "-1e-50",
                               "0.1000000000000000055511151231257827", "123456789012345678", "nan", "-inf",
                               "1.5abc", "7,8", "+-1", "x", "#", "1e", "1e+", "0x1p3", "--5", "3.14159265358979"};

// A text of n words from k_words between random runs of blanks, empty and
// blank lines and CR LF ends, ending with or without a line feed.
std::string random_text(std::mt19937& rng, int64_t n, bool final_feed) {
    static const char* const k_gaps[] = {" ", "  ", "\t", " \t ", "\n", "\r\n", "\n\n", " \n  \n", "\r\n\r\n"};
    std::string t;
    for (int64_t i = 0; i < n; ++i) {
        t += k_words[rng() % (sizeof k_words / sizeof *k_words)];
        t += i + 1 < n || final_feed ? k_gaps[rng() % (sizeof k_gaps / sizeof *k_gaps)] : "";
    }
    return t;
}

class FieldText : public test_dir {
protected:
    struct outcome {
        int rc = 0;
        std::vector<float> values;
        int64_t tell = 0;
        int64_t line = 0;
        std::string err;
    };

    // Skips `skip` lines, then reads count numbers twice in a row (the steps
    // of a file kept open), each way, with blocks of `chunk` bytes.
    outcome read(const std::string& text, size_t chunk, int64_t skip, int64_t offset, int64_t stride,
                 int64_t count, int64_t dst_stride, bool keep, size_t pieces) {
        const std::string name = file("v.txt");
        write_text(name, text);
        const size_t logged = err_text().size();
        outcome o;
        text_stream in;
        in.set_chunk(chunk);
        EXPECT_TRUE(in.open(name.c_str()));
        o.values.assign(static_cast<size_t>(2 * count * dst_stride), -7.0f);
        o.rc = skip_text_lines(in, skip);
        for (int r = 0; r < 2 && o.rc == 0; ++r) {
            float* dst = keep ? o.values.data() + r * count * dst_stride : nullptr;
            o.rc = pieces ? read_text_numbers_in_pieces(in, offset, stride, count, dst, dst_stride, "values", pieces)
                          : read_text_numbers_serially(in, offset, stride, count, dst, dst_stride, "values");
            if (r == 0 && o.rc == 0)
                in.drop_buffer();
        }
        o.tell = in.tell();
        o.line = in.line_no();
        o.err = err_text().substr(logged);
        return o;
    }

    void expect_same(const outcome& a, const outcome& b) {
        EXPECT_EQ(a.rc, b.rc);
        ASSERT_EQ(a.values.size(), b.values.size());
        EXPECT_EQ(std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(float)), 0);
        EXPECT_EQ(a.tell, b.tell);
        EXPECT_EQ(a.line, b.line);
        EXPECT_EQ(a.err, b.err);
    }
};

// The parallel read gives the serial one's numbers (bit for bit), position
// and line count for every text, block size, piece size and selection:
// numbers across blocks and pieces, a read ending inside a block, the
// second read of a file kept open.
TEST_F(FieldText, PiecesReadWhatTheSerialReadReads) {
    std::mt19937 rng(7);
    const struct {
        int64_t skip, offset, stride, count, dst_stride;
        bool keep;
    } k_reads[] = {{0, 0, 1, 900, 1, true},  {2, 3, 1, 700, 2, true},   {1, 0, 3, 250, 3, true},
                   {0, 5, 7, 100, 1, true},  {3, 1, 2, 400, 1, false}, {0, 0, 1, 1, 1, true},
                   {0, 0, 1000, 2, 1, true}, {0, 2, 1, 1500, 1, true}};
    // Blocks of a few bytes to the size chosen from the file, pieces of a
    // byte (every word its own piece) to more than a block.
    const struct {
        size_t chunk, piece;
    } k_cuts[] = {{16, 65536}, {61, 65536}, {4096, 1}, {4096, 97}, {0, 7}, {0, 65536}};
    for (bool feed : {true, false}) {
        const std::string text = random_text(rng, 3200, feed);
        for (const auto& r : k_reads) {
            SCOPED_TRACE(::testing::Message() << "feed " << feed << " skip " << r.skip << " offset " << r.offset
                                              << " stride " << r.stride << " count " << r.count);
            const outcome serial = read(text, 0, r.skip, r.offset, r.stride, r.count, r.dst_stride, r.keep, 0);
            ASSERT_EQ(serial.rc, 0) << serial.err;
            for (const auto& c : k_cuts) {
                SCOPED_TRACE(::testing::Message() << "chunk " << c.chunk << " piece " << c.piece);
                expect_same(read(text, c.chunk, r.skip, r.offset, r.stride, r.count, r.dst_stride, r.keep, c.piece),
                            serial);
            }
        }
    }
}

// Known numbers: the forms of one line, CR LF and the blanks between them;
// two reads of four, each dropping the rest of its last number's line.
TEST_F(FieldText, NumbersOfOddTextAreTheLeadingNumbersOfTheirWords) {
    const std::string text = "  1.5\t-2e3 \r\n\n+4  7,8 abc\r\n.5 5. 1e40 99 x\n6\n";
    const std::vector<float> expect = {1.5f, -2000.0f, 4.0f, 7.0f, 0.5f, 5.0f, HUGE_VALF, 99.0f};
    for (size_t piece : {size_t{1}, size_t{3}, size_t{65536}}) {
        const outcome o = read(text, 0, 0, 0, 1, 4, 1, true, piece);
        ASSERT_EQ(o.rc, 0) << o.err;
        EXPECT_EQ(o.values, expect);
        EXPECT_EQ(o.line, 4);  // "6" is left
    }
}

// A large file that ends a few numbers early, or early in its second read,
// or in its lines to skip, fails with the serial read's message.
TEST_F(FieldText, AShortFileGivesTheSameMessage) {
    std::mt19937 rng(11);
    const std::string text = random_text(rng, 40000, true) + "junk 1.5 ##\r\n";
    const int64_t words = 40003;
    const struct {
        int64_t skip, offset, stride, count;
        const char* message;
    } k_cases[] = {{0, 0, 1, words + 4, "values: 40003 numbers found, 40007 needed."},
                   {0, 3, 2, 20001, "values: 20000 numbers found, 20001 needed."},
                   {0, 0, 1, 30000, "values: 10003 numbers found, 30000 needed."},
                   {999999, 0, 1, 5, nullptr}};
    for (const auto& c : k_cases) {
        SCOPED_TRACE(c.count);
        const outcome serial = read(text, 0, c.skip, c.offset, c.stride, c.count, 1, true, 0);
        ASSERT_EQ(serial.rc, 255);
        if (c.message) {
            EXPECT_EQ(serial.err, " " + file("v.txt") + ": " + c.message + "\n");
        }
        for (size_t piece : {size_t{7}, size_t{65536}})
            expect_same(read(text, 0, c.skip, c.offset, c.stride, c.count, 1, true, piece), serial);
    }
}

}  // namespace
