/*
 * Builds small PLOT3D files value by value with record_writer and checks how plot3d_file reads
 * them. In the binary tests a walk under a given layout finds where each block lies, and
 * read_reals fetches numbers from such a position under the same layout. Text files must be loaded
 * after opening, and there positions count words instead of bytes. Failures are checked by stage,
 * position and message, and the last tests cover step file names and the report that proposes a
 * better fitting layout.
 */
#include "filter/structured/filter_plot3d_records.h"

#include <omp.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "filter/core/filter_param.h"
#include "tests/support/test_support.h"

namespace {

// One f serves a whole test and may be opened several times; each opening must replace the file it
// read before.
class Plot3dRecords : public test_dir {
protected:
    plot3d_file f;

    bool open(const record_writer& w, bool binary = true) {
        w.save(file("f.bin"));
        return f.open(file("f.bin").c_str(), binary);
    }
    bool open_text(const std::string& text) {
        write_text(file("f.txt"), text);
        return f.open(file("f.txt").c_str(), false) && f.load_text();
    }
};

// The grid of two blocks, 2 x 2 x 1 and 3 x 1 x 1 points, 32-bit reals.
record_writer two_block_grid(bool markers, bool big, bool count) {
    record_writer w(markers, big);
    // The count is a record of its own, so leaving it out of a framed file also removes two
    // markers.
    if (count)
        w.begin().i32(2).end();
    w.begin().i32(2).i32(2).i32(1).i32(3).i32(1).i32(1).end();
    w.begin();
    for (int i = 0; i < 12; ++i)
        w.f32(static_cast<float>(i));
    w.end().begin();
    for (int i = 0; i < 9; ++i)
        w.f32(static_cast<float>(10 + i));
    w.end();
    return w;
}

// iblanks is not a parameter and keeps its default from plot3d_layout; the test that needs it sets
// the field itself.
plot3d_layout layout(bool framed, bool big, int real_size, bool count) {
    plot3d_layout l;
    l.framed = framed;
    l.big = big;
    l.real_size = real_size;
    l.block_count = count;
    return l;
}

TEST_F(Plot3dRecords, FramedGridRecordsOf4_24_48_36BytesInEveryForm) {
    for (int framed = 0; framed <= 1; ++framed)
        for (int big = 0; big <= 1; ++big) {
            SCOPED_TRACE(std::string(framed ? "framed" : "bare") + (big ? " big" : " little"));
            ASSERT_TRUE(open(two_block_grid(framed, big, true)));
            // A framed record has a 4-byte marker on both sides, so the four records add 8
            // markers: 112 bytes bare, 144 framed.
            const int64_t m = framed ? 4 : 0;
            EXPECT_EQ(f.size(), 4 + 24 + 48 + 36 + 8 * m);
            const plot3d_walk w = f.walk(plot3d_kind::grid, layout(framed, big, 4, true));
            ASSERT_TRUE(w.ok) << w.why;
            ASSERT_EQ(w.blocks.size(), 2u);
            EXPECT_EQ(w.blocks[0].dims[0], 2);
            EXPECT_EQ(w.blocks[0].npoints, 4);
            EXPECT_EQ(w.blocks[1].npoints, 3);
            // Before this data stand the count and dimension records with two markers each and the
            // leading marker of its own record, five in all: byte 28 bare, 48 framed.
            EXPECT_EQ(w.blocks[0].data, 4 + 24 + 5 * m);
            EXPECT_EQ(w.blocks[1].data, 4 + 24 + 48 + 7 * m);
            EXPECT_EQ(w.end, f.size());
            float y[3];
            // Skips the three x values of block 2, 12 bytes, to reach y; the values 13 to 15 also
            // show that reals are swapped, not just integers.
            ASSERT_EQ(f.read_reals(w.blocks[1].data + 3 * 4, 3, layout(framed, big, 4, true), y, 1, "y"), 0);
            EXPECT_EQ(y[0], 13.0f);
            EXPECT_EQ(y[2], 15.0f);
        }
}

TEST_F(Plot3dRecords, WithoutBlockCountTheGridIsOneBlock) {
    record_writer w(true);
    w.begin().i32(2).i32(2).i32(1).end().begin();
    for (int i = 0; i < 12; ++i)
        w.f32(1.0f);
    w.end();
    ASSERT_TRUE(open(w));
    const plot3d_walk walk = f.walk(plot3d_kind::grid, layout(true, false, 4, false));
    ASSERT_TRUE(walk.ok) << walk.why;
    ASSERT_EQ(walk.blocks.size(), 1u);
    EXPECT_EQ(walk.blocks[0].npoints, 4);
}

TEST_F(Plot3dRecords, IblanksAddFourBytesPerPointToTheCoordinateRecord) {
    record_writer w(true);
    w.begin().i32(1).end().begin().i32(2).i32(1).i32(1).end().begin();
    for (int i = 0; i < 6; ++i)
        w.f64(i);
    // The iblanks are 4-byte integers in the same record even when the reals take 8: 2 points need
    // 6 * 8 + 2 * 4 = 56 bytes.
    w.i32(1).i32(-1).end();
    ASSERT_TRUE(open(w));
    plot3d_layout l = layout(true, false, 8, true);
    // Without iblanks the walk expects 48 bytes where the marker says 56, so it must refuse the
    // file.
    EXPECT_FALSE(f.walk(plot3d_kind::grid, l).ok);
    l.iblanks = true;
    const plot3d_walk walk = f.walk(plot3d_kind::grid, l);
    ASSERT_TRUE(walk.ok) << walk.why;
    EXPECT_EQ(walk.end, f.size());
}

TEST_F(Plot3dRecords, ByteCountThatDisagreesNamesBothPositions) {
    // The markers are written by hand, since they have to disagree with what the dimension record
    // should hold.
    record_writer w(false);
    // A record of 12 bytes framed by 12 and 12 holds three ints; with only
    // two the leading count says 8.
    w.i32(4).i32(1).i32(4).i32(8).i32(2).i32(1).i32(1).i32(8);
    ASSERT_TRUE(open(w));
    const plot3d_walk walk = f.walk(plot3d_kind::grid, layout(true, false, 8, true));
    EXPECT_FALSE(walk.ok);
    EXPECT_TRUE(walk.marker);
    EXPECT_EQ(walk.failed, plot3d_walk::stage::dims);
    // The dimension record starts at byte 12. Three ints after its leading marker put the closing
    // marker at 28, while the leading count of 8 puts it at 24.
    EXPECT_EQ(walk.end_at, 12 + 4 + 12);
    EXPECT_EQ(walk.expected, 12 + 4 + 8);
}

TEST_F(Plot3dRecords, BigEndianIntegerFiveReadsFive) {
    record_writer w(false, true);
    w.i32(5);
    ASSERT_TRUE(open(w));
    int32_t v = 0;
    // Stored as 00 00 00 05; read in little-endian order the same bytes would give 83886080.
    ASSERT_TRUE(f.int_at(0, true, v));
    EXPECT_EQ(v, 5);
}

// Each row is a bare file of 16 bytes, so sizes taken from it must be held against the file
// length. The product in the third row, 8e27, does not fit in 64 bits, so multiplying first and
// comparing afterwards could miss it.
TEST_F(Plot3dRecords, CountsBeyondTheFileFailBeforeAnythingIsRead) {
    struct row {
        const char* what;
        std::vector<int32_t> ints;
        plot3d_walk::stage stage;
    };
    const row rows[] = {
        {"block count beyond the file", {2000000000, 1, 1, 1}, plot3d_walk::stage::count},
        {"negative block count", {-3, 1, 1, 1}, plot3d_walk::stage::count},
        {"dimensions beyond the file", {1, 2000000000, 2000000000, 2000000000}, plot3d_walk::stage::dims},
        {"zero dimension", {1, 4, 0, 4}, plot3d_walk::stage::dims},
        {"points beyond the file", {1, 100, 100, 100}, plot3d_walk::stage::dims},
        {"coordinates beyond the file", {1, 2, 2, 2}, plot3d_walk::stage::data},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        record_writer w(false);
        for (int32_t v : r.ints)
            w.i32(v);
        ASSERT_TRUE(open(w));
        // The last row gets past the dimensions with 8 points and then lacks 8 * 3 * 8 = 192 bytes
        // of coordinates; the million points of the row before already fail at the dimensions.
        const plot3d_walk walk = f.walk(plot3d_kind::grid, layout(false, false, 8, true));
        EXPECT_FALSE(walk.ok);
        EXPECT_EQ(walk.failed, r.stage);
        EXPECT_FALSE(walk.why.empty());
    }
}

// Two blocks of 8 and 6 points, 64-bit: the block headers at 44 and
// 44 + (5 * 8 + 4) * 8 + 16 = 412.
TEST_F(Plot3dRecords, SolutionHeadersAt44And412) {
    record_writer w(true);
    w.begin().i32(2).end().begin().i32(2).i32(2).i32(2).i32(3).i32(2).i32(1).end();
    for (int b = 0; b < 2; ++b) {
        w.begin().f64(1).f64(2).f64(3).f64(4).end().begin();
        for (int i = 0; i < 5 * (b == 0 ? 8 : 6); ++i)
            w.f64(i);
        w.end();
    }
    ASSERT_TRUE(open(w));
    const plot3d_walk walk = f.walk(plot3d_kind::solution, layout(true, false, 8, true));
    ASSERT_TRUE(walk.ok) << walk.why;
    // header lies behind the leading marker, so taking off 4 gives the record's start: 12 bytes of
    // count record plus 24 + 8 of dimensions make 44.
    EXPECT_EQ(walk.blocks[0].header - 4, 44);
    EXPECT_EQ(walk.blocks[1].header - 4, 412);
    EXPECT_EQ(walk.end, f.size());
}

// Two blocks of 3 variables and 8 points, 32-bit: block 0 at 52, block 1
// at 52 + 3 * 8 * 4 + 8 = 156.
TEST_F(Plot3dRecords, FunctionBlocksAt52And156) {
    record_writer w(true);
    // A function file has four ints per block, the fourth being the number of variables. That
    // record takes 32 + 8 = 40 bytes, so the data records start at 12 + 40 = 52.
    w.begin().i32(2).end().begin().i32(2).i32(2).i32(2).i32(3).i32(2).i32(2).i32(2).i32(3).end();
    for (int b = 0; b < 2; ++b) {
        w.begin();
        for (int i = 0; i < 24; ++i)
            w.f32(static_cast<float>(i));
        w.end();
    }
    ASSERT_TRUE(open(w));
    const plot3d_walk walk = f.walk(plot3d_kind::function, layout(true, false, 4, true));
    ASSERT_TRUE(walk.ok) << walk.why;
    EXPECT_EQ(walk.blocks[0].data - 4, 52);
    EXPECT_EQ(walk.blocks[1].data - 4, 156);
    EXPECT_EQ(walk.blocks[1].nvars, 3);
}

TEST_F(Plot3dRecords, TextNumbersAndAWordThatIsNone) {
    ASSERT_TRUE(open_text("1.5 2.5 x 4\n"));
    float v[4] = {9, 9, 9, 9};
    EXPECT_EQ(f.read_reals(0, 2, layout(false, false, 8, false), v, 1, "the values"), 0);
    EXPECT_EQ(v[0], 1.5f);
    EXPECT_EQ(v[1], 2.5f);
    // The word that is no number ends the read: a warning in the log, and a
    // failure, never values left as they were.
    EXPECT_EQ(f.read_reals(0, 4, layout(false, false, 8, false), v, 1, "the values"), 1);
    EXPECT_NE(log_text().find(" ##WARN: break at index 2 in filter_io_readBuffer_ASCII\n"), std::string::npos);
    // The log counts from 0 and this message from 1, so index 2 and number 3 are the same word.
    // Byte 7 is the end of 2.5, the word before; x itself stands at byte 8.
    EXPECT_EQ(err_text(), " " + file("f.txt") + ": number 3 of the values is missing or not a number (at byte 7).\n");
    EXPECT_EQ(f.words(), 4);
}

// A file object opened again reads the new file, and keeps no descriptor
// of the old one.
TEST_F(Plot3dRecords, OpenedAgainReadsTheNewFileAndHoldsOneDescriptor) {
    const auto open_fds = [] {
        int n = 0;
        for (const std::string& name : list_dir("/proc/self/fd"))
            n += !name.empty();
        return n;
    };
    ASSERT_TRUE(open_text("1 2 3\n"));
    // Taken with one file already open: five reopenings that each kept the old descriptor would
    // raise the count by five.
    const int before = open_fds();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(open_text("7 8\n"));
    EXPECT_EQ(open_fds(), before);
    float v[2] = {0, 0};
    EXPECT_EQ(f.read_reals(0, 2, layout(false, false, 8, false), v, 1, "the values"), 0);
    EXPECT_EQ(v[0], 7.0f);
    EXPECT_EQ(v[1], 8.0f);
    EXPECT_EQ(f.words(), 2);
}

// Many numbers between odd blanks, words across the chunks of the parallel
// read: every number is its word's, from any start and with any stride, in
// both precisions; a word that is no number in the middle fails with the
// message of the one-by-one read, and so does a read past the last word.
// One thread reads the same, where the text read gives its pages back in
// huge-page units rather than page by page.
TEST_F(Plot3dRecords, ManyTextNumbersReadAsOneByOne) {
    std::mt19937 rng(5);
    const char* const gaps[] = {" ", "\n", "  \t", "\r\n", "\v\f ", "\n\n  "};
    const int64_t n = 150000;
    std::string text = "  \n";
    std::vector<std::string> words;
    std::vector<int64_t> ends;
    for (int64_t i = 0; i < n; ++i) {
        const double v = std::ldexp(static_cast<double>(rng()) - 2147483648.0, static_cast<int>(rng() % 60) - 40);
        char b[64];
        const auto r = i % 3 ? std::to_chars(b, b + sizeof b, v)
                             : std::to_chars(b, b + sizeof b, v, std::chars_format::scientific, 6);
        // The reader under test has to accept a leading plus; std::from_chars does not, so the
        // comparison below steps over it.
        words.emplace_back(i % 7 == 0 && v > 0 ? "+" + std::string(b, r.ptr) : std::string(b, r.ptr));
        text += words.back();
        ends.push_back(static_cast<int64_t>(text.size()));
        text += gaps[rng() % 6];
    }
    ASSERT_GT(text.size(), size_t{2} << 20);
    const int threads = omp_get_max_threads();
    for (bool one_thread : {false, true}) {
    SCOPED_TRACE(one_thread ? "one thread" : "all threads");
    omp_set_num_threads(one_thread ? 1 : threads);
    ASSERT_TRUE(open_text(text));
    ASSERT_EQ(f.words(), n);
    const struct {
        int64_t at, count, stride;
    } k_reads[] = {{0, n, 1}, {12345, 20000, 3}, {n - 17000, 17000, 2}, {7, 1, 1}};
    for (int rs : {4, 8}) {
        for (const auto& r : k_reads) {
            SCOPED_TRACE(::testing::Message() << "real size " << rs << " at " << r.at << " count " << r.count);
            std::vector<float> got(static_cast<size_t>(r.count * r.stride), -1.0f);
            ASSERT_EQ(f.read_reals(r.at, r.count, layout(false, false, rs, false), got.data(), r.stride, "the values"),
                      0);
            int64_t wrong = 0;
            for (int64_t i = 0; i < r.count; ++i) {
                const std::string& w = words[static_cast<size_t>(r.at + i)];
                const char* b = w.c_str() + (w[0] == '+');
                float want = 0.0f;
                double d = 0.0;
                // Parsing straight to float and parsing to double with a rounding afterwards can
                // differ in the last bit, so each precision gets its own expected value.
                if (rs == 4) {
                    std::from_chars(b, w.c_str() + w.size(), want);
                } else {
                    std::from_chars(b, w.c_str() + w.size(), d);
                    want = static_cast<float>(d);
                }
                wrong += std::memcmp(&want, &got[static_cast<size_t>(i * r.stride)], sizeof want) != 0;
            }
            EXPECT_EQ(wrong, 0);
        }
    }
    }
    omp_set_num_threads(threads);
    const int64_t bad = 33333;
    std::string broken = text;
    // Word 33333 is in scientific form, as its index is a multiple of 3. With x for its last
    // exponent digit, the part in front still parses as a number, so the reader must check that
    // the whole word was used.
    broken[static_cast<size_t>(ends[bad] - 1)] = 'x';
    ASSERT_TRUE(open_text(broken));
    std::vector<float> got(static_cast<size_t>(n));
    EXPECT_EQ(f.read_reals(100, n - 100, layout(false, false, 8, false), got.data(), 1, "the values"), 1);
    EXPECT_EQ(err_text(), " " + file("f.txt") + ": number " + std::to_string(bad - 100 + 1) +
                              " of the values is missing or not a number (at byte " + std::to_string(ends[bad - 1]) +
                              ").\n");
    // Asks for one number more than the 20000 left; the message names the end of the last word.
    EXPECT_EQ(f.read_reals(n - 20000, 20001, layout(false, false, 8, false), got.data(), 1, "the values"), 1);
    EXPECT_NE(err_text().find("number 20001 of the values is missing or not a number (at byte " +
                              std::to_string(ends[n - 1]) + ")"),
              std::string::npos);
}

TEST_F(Plot3dRecords, TextWalkCountsNumbers) {
    ASSERT_TRUE(open_text("2\n1 1 2\n2 1 1\n0 1  0 0  0 0\n 5 6 7 8 9 10\n"));
    const plot3d_walk w = f.walk_text(plot3d_kind::grid, layout(false, false, 8, true));
    ASSERT_TRUE(w.ok) << w.why;
    // Words 0 to 6 are the count and two triples of dimensions. The first block has 2 points, so 6
    // numbers, and the second begins at 13.
    EXPECT_EQ(w.blocks[0].data, 7);
    EXPECT_EQ(w.blocks[1].data, 13);
    ASSERT_TRUE(open_text("2\n1 1 2\n2 1 1\n0 1 0 0 0 0\n"));
    const plot3d_walk shorter = f.walk_text(plot3d_kind::grid, layout(false, false, 8, true));
    EXPECT_FALSE(shorter.ok);
    EXPECT_EQ(shorter.why, "the coordinates of block 2 need 6 numbers, 0 are left");
}

TEST_F(Plot3dRecords, StepFileNames) {
    plot3d_section s;
    std::snprintf(s.file_prefix, sizeof s.file_prefix, "flow");
    std::snprintf(s.file_suffix, sizeof s.file_suffix, "q");
    std::snprintf(Fparam.in_dir, k_text_len, "data");
    char name[k_text_len];
    Fparam.start_step = 0;
    // With several steps in the run the name carries the step in six digits; with start and end
    // equal, as set further down, it has no number.
    Fparam.end_step = 10;
    ASSERT_EQ(plot3d_step_path(s, 7, name), 0);
    EXPECT_STREQ(name, "data/flow000007.q");
    Fparam.end_step = 0;
    ASSERT_EQ(plot3d_step_path(s, 0, name), 0);
    EXPECT_STREQ(name, "data/flow.q");
    ASSERT_EQ(plot3d_grid_path(s, name), 0);
    EXPECT_STREQ(name, "data/flow.q");
}

TEST_F(Plot3dRecords, MisfitNamesTheLayoutThatFitsAndTheLinesToChange) {
    // Bare big-endian 32-bit without block count, read as the defaults.
    record_writer w(false, true);
    w.i32(2).i32(1).i32(1);
    for (int i = 0; i < 6; ++i)
        w.f32(static_cast<float>(i));
    ASSERT_TRUE(open(w));
    // Differs from the file in framing, byte order, precision and block count, so the report must
    // propose four changes; iblanks agree and get no line.
    const plot3d_layout configured = layout(true, false, 8, true);
    const plot3d_walk walk = f.walk(plot3d_kind::grid, configured);
    ASSERT_FALSE(walk.ok);
    report_layout_misfit(f, plot3d_kind::grid, configured, walk, "coordinate");
    const std::string err = err_text();
    // The report is checked in two pieces, which leaves the reason given between them free to
    // change.
    EXPECT_NE(err.find(file("f.bin") + " does not fit the configured layout (binary grid file, framed little-endian "
                                       "64-bit, with block count, without iblanks): "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" fits the layout bare big-endian 32-bit, without block count, without iblanks: add "
                       "coordinate_mode_usebytecount=0, add coordinate_mode_endian=big, add "
                       "coordinate_mode_precision=float, add coordinate_mode_useblockcount=0.\n"),
              std::string::npos)
        << err;

    // Nothing explains a file of 7 bytes.
    record_writer odd(false);
    odd.i32(1).i8(1).i8(1).i8(1);
    ASSERT_TRUE(open(odd));
    // Removes the first report, so that the text searched below comes from the second.
    std::remove(file("err.0000").c_str());
    report_layout_misfit(f, plot3d_kind::grid, configured, f.walk(plot3d_kind::grid, configured), "coordinate");
    EXPECT_NE(err_text().find(": no layout (framed or bare records, little- or big-endian, 32- or 64-bit reals, "
                              "with or without block count and iblanks) explains its 7 bytes.\n"),
              std::string::npos)
        << err_text();
}

}  // namespace
