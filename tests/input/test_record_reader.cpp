/*
 * Checks a sequential reader of binary files by writing small files with record_writer, reading
 * them back through record_reader and comparing items, piece boundaries, offsets and error texts.
 * The reader borrows an open stream and is told the file size, so a test can claim more bytes than
 * exist and tell a failed size check from a failed read. Its calls share one offset, so they must
 * follow the order in which the items were written. The parallel reads are held to the same
 * contract: same items, and an offset left right behind them. The last tests cover offsets past 32
 * bits and the probe that takes size and first integer before a reader is built.
 */
#include "filter/input/filter_record_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "filter/core/filter_file.h"
#include "tests/support/test_support.h"

namespace {

// Gives the tests one data file in the test folder. The name is fixed, so a second open() in the
// same test replaces the contents of the first.
class RecordReader : public test_dir {
protected:
    // Opens the file written by w; the reader sees its real size.
    unique_file open(const record_writer& w) {
        // The writer holds its bytes in memory until save(), so the file is complete before it is
        // opened for reading.
        const std::string p = file("data.bin");
        w.save(p);
        unique_file fp(std::fopen(p.c_str(), "rb"));
        EXPECT_TRUE(fp);
        return fp;
    }
    // Taken from the writer's bytes, not from the disk. Tests that need a wrong size pass a
    // literal such as 100 to the reader instead.
    int64_t size_of(const record_writer& w) const { return static_cast<int64_t>(w.bytes().size()); }
    std::string data_path() const { return file("data.bin"); }
};

using pieces = std::vector<std::pair<int64_t, int64_t>>;

// One of each kind of read, in both framings and both byte orders: the same
// items come back, and the reader ends exactly at the end of the file.
TEST_F(RecordReader, FramedOrBareInEitherByteOrder) {
    // All four combinations run, because markers shift the offsets and swapping changes the
    // values; an error in either could hide behind the other.
    for (bool framed : {false, true}) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(testing::Message() << "framed " << framed << " big " << big);
            record_writer w(framed, big);
            w.begin().raw("KEYWORD", 7).end();
            w.begin().i32(-123456789).end();
            w.begin().f32(1.5e-3f).end();
            w.begin().f64(-2.25e100).end();
            w.begin().i32(7).i32(INT32_MIN).i32(INT32_MAX).end();
            w.begin().f32(0.5f).f32(-4.0f).end();
            w.begin().f64(1.0 / 3.0).f64(NAN).f64(-0.0).end();
            // Each of the three records carries 4 + 4 + 8 = 16 bytes of items, at offsets 0, 4 and
            // 8. The records() call below depends on this layout.
            for (int r = 0; r < 3; ++r)
                w.begin().i32(r + 10).f32(static_cast<float>(r) + 0.25f).f64(r * 1e10).end();
            unique_file fp = open(w);
            // A blocksize of 2 splits the arrays of three items and the three records into pieces
            // of 2 and 1, so the joins between pieces are tested as well.
            record_reader rd(fp.get(), data_path().c_str(), size_of(w), framed, 2);
            // Swapping follows the file's byte order, which gives the right values on a
            // little-endian machine: there a big-endian file is the one that needs it.
            rd.set_swap(big);

            char keyword[7];
            int32_t i = 0;
            float f = 0.0f;
            double d = 0.0;
            ASSERT_EQ(rd.record(keyword, 7, "keyword"), 0);
            EXPECT_EQ(std::string(keyword, 7), "KEYWORD");  // texts are never swapped
            ASSERT_EQ(rd.value(i, "int"), 0);
            ASSERT_EQ(rd.value(f, "float"), 0);
            ASSERT_EQ(rd.value(d, "double"), 0);
            EXPECT_EQ(i, -123456789);
            EXPECT_EQ(f, 1.5e-3f);
            EXPECT_EQ(d, -2.25e100);

            int32_t ints[3] = {};
            ASSERT_EQ(rd.array_into(ints, 3, "ints"), 0);
            EXPECT_EQ(ints[0], 7);
            EXPECT_EQ(ints[1], INT32_MIN);
            EXPECT_EQ(ints[2], INT32_MAX);
            // array() lends its items through a buffer piece by piece, so the callback appends
            // them; array_into() writes straight to the destination.
            std::vector<float> floats;
            ASSERT_EQ(rd.array<float>(2, "floats", "buffer",
                                      [&](const float* v, int64_t, int64_t n) { floats.insert(floats.end(), v, v + n); }),
                      0);
            EXPECT_EQ(floats, (std::vector<float>{0.5f, -4.0f}));
            double doubles[3] = {};
            ASSERT_EQ(rd.array_into(doubles, 3, "doubles"), 0);
            EXPECT_EQ(doubles[0], 1.0 / 3.0);
            // NaN is unequal to itself, so EXPECT_EQ would fail even on a correct read.
            EXPECT_TRUE(std::isnan(doubles[1]));
            // -0.0 == 0.0 holds, so the sign bit has to be checked separately to show that it
            // survived the swap.
            EXPECT_TRUE(doubles[2] == 0.0 && std::signbit(doubles[2]));

            // records() hands out the bytes as stored; field() swaps alike.
            std::vector<int32_t> rec_ints;
            std::vector<float> rec_floats;
            std::vector<double> rec_doubles;
            ASSERT_EQ(rd.records(3, 16, "records", "buffer",
                                 [&](const unsigned char* rec, int64_t stride, int64_t, int64_t n) {
                                     for (int64_t r = 0; r < n; ++r) {
                                         // rec points at the first item, past any leading marker.
                                         // Stepping by stride rather than by 16 also passes the
                                         // markers between framed records.
                                         rec_ints.push_back(rd.field<int32_t>(rec + r * stride));
                                         rec_floats.push_back(rd.field<float>(rec + r * stride + 4));
                                         rec_doubles.push_back(rd.field<double>(rec + r * stride + 8));
                                     }
                                 }),
                      0);
            EXPECT_EQ(rec_ints, (std::vector<int32_t>{10, 11, 12}));
            EXPECT_EQ(rec_floats, (std::vector<float>{0.25f, 1.25f, 2.25f}));
            EXPECT_EQ(rec_doubles, (std::vector<double>{0.0, 1e10, 2e10}));
            // Reaching the exact size shows that the last trailing marker was consumed too.
            EXPECT_EQ(rd.offset(), size_of(w));
            // Framing is the cost per record: a 4-byte length before the items and another after
            // them, or nothing in a bare file.
            EXPECT_EQ(rd.framing(), framed ? 8 : 0);
        }
    }
    EXPECT_EQ(err_text(), "");
}

TEST_F(RecordReader, SwapsTwoByteItems) {
    // Read as big-endian pairs these are 0x1234 and 0xfffe, and the latter is -2 as a signed
    // 16-bit number.
    const unsigned char bytes[] = {0x12, 0x34, 0xff, 0xfe};
    record_writer w;
    w.raw(bytes, sizeof(bytes));
    unique_file fp = open(w);
    record_reader rd(fp.get(), data_path().c_str(), size_of(w), false, 64);
    rd.set_swap(true);
    int16_t v[2] = {};
    ASSERT_EQ(rd.array_into(v, 2, "shorts"), 0);
    EXPECT_EQ(v[0], 0x1234);
    EXPECT_EQ(v[1], -2);
}

// Announced counts are checked against what is left of the file before any
// buffer is taken or any byte read, whatever the count: no allocation is
// attempted, no product overflows.
TEST_F(RecordReader, CountsBeyondTheFileFailBeforeAllocating) {
    // Every record here takes 4 + 4 + 4 = 12 bytes. After the first one is read the offset is 12,
    // and the other four leave 4 * 12 = 48 bytes, the numbers in the expected message.
    record_writer w(true);
    w.begin().i32(5).end();
    for (int r = 0; r < 4; ++r)
        w.begin().i32(r).end();
    const std::string p = data_path();
    // The lambdas capture nothing, so they convert to plain function pointers and calls of
    // different shapes fit in one table.
    struct too_big {
        const char* name;
        int (*read)(record_reader&);
    };
    // The small counts sit just past the limit. need() charges framing per record: 5 * (4 + 8) =
    // 60 exceeds 48, while 4 records would fit exactly. skip() counts plain bytes, so 49 is one
    // too many. The null destinations are usable only because the check comes before any write.
    // INT64_MAX / 4 doubles would be 2^64 - 8 bytes, which wraps to -8 in 64 bits and would pass a
    // simple comparison of products.
    const too_big cases[] = {
        {"need", [](record_reader& rd) { return rd.need(5, 4, "values"); }},
        {"need negative", [](record_reader& rd) { return rd.need(-1, 4, "values"); }},
        {"need_bytes", [](record_reader& rd) { return rd.need_bytes(INT64_MAX, "values"); }},
        {"skip", [](record_reader& rd) { return rd.skip(49, "values"); }},
        {"record", [](record_reader& rd) {
             // The buffer has room for 41 bytes, so the file is the limit: 41 + 8 bytes of markers
             // is 49, one more than the 48 left.
             char b[64];
             return rd.record(b, 41, "values");
         }},
        {"array_into", [](record_reader& rd) { return rd.array_into(static_cast<float*>(nullptr), 1 << 30, "values"); }},
        {"array_into overflow",
         [](record_reader& rd) { return rd.array_into(static_cast<double*>(nullptr), INT64_MAX / 4, "values"); }},
        {"array", [](record_reader& rd) {
             return rd.array<double>(int64_t{1} << 40, "values", "big buffer", [](const double*, int64_t, int64_t) {});
         }},
        {"records", [](record_reader& rd) {
             return rd.records(int64_t{1} << 40, 100, "values", "big buffer",
                               [](const unsigned char*, int64_t, int64_t, int64_t) {});
         }},
        {"records overflow", [](record_reader& rd) {
             // Both the count and the record size are huge, so adding the markers and multiplying
             // must each be guarded against overflow.
             return rd.records(INT64_MAX / 8, INT64_MAX / 8, "values", "big buffer",
                               [](const unsigned char*, int64_t, int64_t, int64_t) {});
         }},
    };
    for (const too_big& c : cases) {
        SCOPED_TRACE(c.name);
        unique_file fp = open(w);
        record_reader rd(fp.get(), p.c_str(), size_of(w), true, 1 << 20);
        int32_t first = 0;
        ASSERT_EQ(rd.value(first, "count"), 0);
        // Messages accumulate in the error file. Removing it first lets the exact comparison below
        // see this case's message alone.
        run_command("rm -f '" + file("err.0000") + "'");
        EXPECT_EQ(c.read(rd), 255);
        EXPECT_EQ(err_text(), " " + p + ": file too short for values (offset 12, 48 bytes left).\n");
        // A refused request leaves the offset where it was, behind the first record.
        EXPECT_EQ(rd.offset(), 12);
    }
}

// A file shorter than it claimed when opened fails on the read itself; a
// stream that can not seek fails on the skip. Quiet readers leave the words
// to the caller.
TEST_F(RecordReader, ReadAndSeekFailuresNameTheOffset) {
    // The file holds 8 bytes, while the readers on it below are told 100. Requests up to the
    // claimed size therefore pass the size check and fail later, on the read.
    record_writer w;
    w.i32(1).i32(2);
    const std::string p = data_path();
    {
        unique_file fp = open(w);
        record_reader rd(fp.get(), p.c_str(), 100, false, 16);
        int32_t v[4];
        EXPECT_EQ(rd.skip(4, "head"), 0);
        // Sixteen bytes from offset 4 fit the claimed 100, but only 4 are there. The message names
        // offset 4, where the read began, not 8, where the data ended.
        EXPECT_EQ(rd.array_into(v, 4, "values"), 255);
        EXPECT_EQ(err_text(), " " + p + ": can not read values at offset 4.\n");
        EXPECT_TRUE(rd.failed());
    }
    run_command("rm -f '" + file("err.0000") + "'");
    {
        // The claimed size of 8 matches what the pipe delivers, so skip(4) passes the size check
        // and the seek itself is what fails.
        std::FILE* pipe = popen("printf abcdefgh", "r");
        ASSERT_NE(pipe, nullptr);
        record_reader rd(pipe, "the pipe", 8, false, 16);
        EXPECT_EQ(rd.skip(4, "head"), 255);
        EXPECT_EQ(err_text(), " the pipe: can not seek over head at offset 0.\n");
        // A stream from popen() must be closed with pclose(), so it is kept as a raw pointer and
        // not in a unique_file.
        pclose(pipe);
    }
    run_command("rm -f '" + file("err.0000") + "'");
    {
        unique_file fp = open(w);
        record_reader rd(fp.get(), p.c_str(), 100, false, 16);
        rd.set_quiet(true);
        int32_t v[4];
        EXPECT_FALSE(rd.failed());
        // One item of 200 bytes exceeds the claimed 100, so this fails without a read. Quiet mode
        // drops the message but still sets failed().
        EXPECT_EQ(rd.need(1, 200, "values"), 255);
        EXPECT_TRUE(rd.failed());
        // Sixteen bytes are more than the file holds, so this call fails as well, and it too must
        // stay silent.
        EXPECT_EQ(rd.array_into(v, 4, "values"), 255);
        EXPECT_EQ(err_text(), "");
    }
}

// Large reads go in pieces of at most the blocksize items and the byte cap.
TEST_F(RecordReader, ReadsGoInBlocksizePieces) {
    // One framed record of 10 ints comes first, then 7 framed records of two ints each. The two
    // parts are cut into pieces by different item sizes.
    record_writer w(true);
    w.begin();
    for (int32_t i = 0; i < 10; ++i)
        w.i32(i * i);
    w.end();
    for (int32_t r = 0; r < 7; ++r)
        w.begin().i32(r).i32(-r).end();
    struct piece_case {
        int64_t piece;
        int64_t piece_bytes;
        pieces arrays;   // of the 10 ints
        pieces records;  // of the 7 records of 16 bytes with markers
    };
    // A piece takes the smaller of the blocksize and what fits the byte cap. With a cap of 35,
    // that is 35 / 4 = 8 ints, or 35 / 16 = 2 records with their markers. With a cap of 8, not
    // even one 16-byte record fits, yet one is still read at a time; a piece of zero records would
    // never advance.
    const piece_case cases[] = {
        {3, 1 << 20, {{0, 3}, {3, 3}, {6, 3}, {9, 1}}, {{0, 3}, {3, 3}, {6, 1}}},
        {100, 1 << 20, {{0, 10}}, {{0, 7}}},
        {100, 8, {{0, 2}, {2, 2}, {4, 2}, {6, 2}, {8, 2}}, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}}},
        {100, 35, {{0, 8}, {8, 2}}, {{0, 2}, {2, 2}, {4, 2}, {6, 1}}},
    };
    for (const piece_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "piece " << c.piece << " bytes " << c.piece_bytes);
        // Both ways of reading the array must cut it at the same places, so they share the
        // expected pieces.
        for (bool into : {false, true}) {
            unique_file fp = open(w);
            record_reader rd(fp.get(), data_path().c_str(), size_of(w), true, c.piece);
            rd.set_piece_bytes(c.piece_bytes);
            pieces seen;
            std::vector<int32_t> got;
            int32_t dst[10] = {};
            if (into) {
                ASSERT_EQ(rd.array_into(dst, 10, "ints",
                                        [&](int32_t* p, int64_t first, int64_t n) {
                                            // With array_into() the callback gets a pointer into
                                            // the destination itself, so items can be worked on in
                                            // place once their piece has arrived.
                                            EXPECT_EQ(p, dst + first);
                                            seen.emplace_back(first, n);
                                        }),
                          0);
                got.assign(dst, dst + 10);
            } else {
                ASSERT_EQ(rd.array<int32_t>(10, "ints", "buffer",
                                            [&](const int32_t* v, int64_t first, int64_t n) {
                                                seen.emplace_back(first, n);
                                                got.insert(got.end(), v, v + n);
                                            }),
                          0);
            }
            EXPECT_EQ(seen, c.arrays);
            EXPECT_EQ(got, (std::vector<int32_t>{0, 1, 4, 9, 16, 25, 36, 49, 64, 81}));
            // Emptied so that the pieces and values of the records are compared without those of
            // the array.
            seen.clear();
            got.clear();
            ASSERT_EQ(rd.records(7, 8, "records", "buffer",
                                 [&](const unsigned char* rec, int64_t stride, int64_t first, int64_t n) {
                                     // The stride is 8 bytes of items plus 8 of markers. The
                                     // second int of a record is thus at r * stride + 4 from the
                                     // first record's items.
                                     EXPECT_EQ(stride, 16);
                                     seen.emplace_back(first, n);
                                     for (int64_t r = 0; r < n; ++r)
                                         got.push_back(rd.field<int32_t>(rec + r * stride + 4));
                                 }),
                      0);
            EXPECT_EQ(seen, c.records);
            EXPECT_EQ(got, (std::vector<int32_t>{0, -1, -2, -3, -4, -5, -6}));
        }
    }
}

// Items read by positioned pieces in parallel are those of a plain read, in
// either byte order, and the stream goes on right after them; a file too
// short fails before anything is read.
TEST_F(RecordReader, ParallelPiecesReadTheSameItems) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        record_writer w(false, big);
        // The leading integer puts the floats at offset 4, so piece positions must be counted from
        // the reader's offset and not from the start of the file.
        w.i32(77);
        for (int32_t i = 0; i < 1000; ++i)
            w.f32(static_cast<float>(i) * 0.5f - 3.0f);
        w.i32(-5);
        // These give single items, an uneven split (142 pieces of 7 and one of 6), exactly one
        // piece, and a blocksize larger than the count.
        for (int64_t piece : {1, 7, 1000, 5000}) {
            SCOPED_TRACE(piece);
            unique_file fp = open(w);
            record_reader rd(fp.get(), data_path().c_str(), size_of(w), false, piece);
            rd.set_swap(big);
            int32_t head = 0, tail = 0;
            std::vector<float> got(1000);
            ASSERT_EQ(rd.value(head, "head"), 0);
            ASSERT_EQ(rd.items_into_parallel(got.data(), 1000, "floats"), 0);
            // 4 bytes of head plus 1000 * 4 bytes of floats. Reading the tail next proves that the
            // stream itself stands there, not just the offset counter.
            EXPECT_EQ(rd.offset(), 4004);
            ASSERT_EQ(rd.value(tail, "tail"), 0);
            EXPECT_EQ(head, 77);
            EXPECT_EQ(tail, -5);
            // Multiples of 0.5 in this range are exact in a float, so plain equality is right.
            for (int32_t i = 0; i < 1000; ++i)
                ASSERT_EQ(got[static_cast<size_t>(i)], static_cast<float>(i) * 0.5f - 3.0f) << i;
        }
    }
    // Two floats make 8 bytes and three would need 12. With a blocksize of 1 the first two pieces
    // could be read, so the untouched v[0] shows that the whole request is checked first.
    record_writer w;
    w.f32(1.0f).f32(2.0f);
    unique_file fp = open(w);
    const std::string path_text = data_path();
    record_reader rd(fp.get(), path_text.c_str(), size_of(w), false, 1);
    float v[3] = {};
    EXPECT_EQ(rd.items_into_parallel(v, 3, "floats"), 255);
    EXPECT_EQ(err_text(), " " + data_path() + ": file too short for floats (offset 0, 8 bytes left).\n");
    EXPECT_EQ(v[0], 0.0f);
}

// One record of items read by several threads, each piece into its own
// buffer: every item comes once, in the machine's byte order, framed or
// bare, and the stream goes on after the record. A record longer than the
// rest of the file fails before anything is handed out.
TEST_F(RecordReader, ParallelArrayHandsOutEveryItemOnce) {
    // The reader keeps the path's text.
    const std::string path_text = data_path();
    for (bool framed : {false, true}) {
        for (bool big : {false, true}) {
            record_writer w(framed, big);
            w.begin();
            for (int32_t i = 0; i < 100000; ++i)
                w.i32(3 * i - 7);
            w.end();
            w.begin().i32(-9).end();
            for (int64_t piece : {1, 7, 1000000}) {
                SCOPED_TRACE(testing::Message() << "framed " << framed << " big " << big << " piece " << piece);
                unique_file fp = open(w);
                record_reader rd(fp.get(), path_text.c_str(), size_of(w), framed, piece);
                rd.set_swap(big);
                // Sized before the read, because the callback may run on several threads at once.
                // Each call writes only the elements from first to first + n - 1, so no lock is
                // needed; appending to a shared vector would be a data race.
                std::vector<int32_t> got(100000, 0);
                std::vector<int32_t> seen(100000, 0);
                ASSERT_EQ(rd.array_parallel<int32_t>(100000, "ints", "buffer",
                                                     [&](const int32_t* v, int64_t first, int64_t n) {
                                                         for (int64_t i = 0; i < n; ++i) {
                                                             got[static_cast<size_t>(first + i)] = v[i];
                                                             // Counting visits catches an item handed out twice,
                                                             // which comparing values alone would miss.
                                                             ++seen[static_cast<size_t>(first + i)];
                                                         }
                                                     }),
                          0);
                // Mismatches are added up, so a misplaced piece gives one failure instead of
                // thousands.
                int64_t wrong = 0;
                for (int32_t i = 0; i < 100000; ++i)
                    wrong += got[static_cast<size_t>(i)] != 3 * i - 7 || seen[static_cast<size_t>(i)] != 1;
                EXPECT_EQ(wrong, 0);
                // In a framed file this read works only if the trailing marker of the long record
                // was stepped over.
                int32_t tail = 0;
                ASSERT_EQ(rd.value(tail, "tail"), 0);
                EXPECT_EQ(tail, -9);
            }
        }
    }
    record_writer w;
    w.i32(1).i32(2);
    unique_file fp = open(w);
    record_reader rd(fp.get(), path_text.c_str(), size_of(w), false, 1);
    // With a blocksize of 1 the first two ints would make whole pieces, so a flag that stays false
    // shows that no partial data reaches the callback.
    bool called = false;
    EXPECT_EQ(rd.array_parallel<int32_t>(3, "ints", "buffer", [&](const int32_t*, int64_t, int64_t) { called = true; }),
              255);
    EXPECT_FALSE(called);
    EXPECT_EQ(err_text(), " " + path_text + ": file too short for ints (offset 0, 8 bytes left).\n");
}

// Records read by several threads, each piece into its own buffer: every
// record comes once with its own items, framed or bare, and the stream goes
// on after them. A read that fails names the offset of the first piece that
// failed.
TEST_F(RecordReader, ParallelRecordsHandOutEveryRecordOnce) {
    for (bool framed : {false, true}) {
        SCOPED_TRACE(framed);
        record_writer w(framed);
        for (int32_t r = 0; r < 1000; ++r)
            w.begin().i32(r).f32(static_cast<float>(r) * 0.25f).end();
        w.begin().i32(-9).end();
        for (int64_t piece : {1, 7, 1000}) {
            SCOPED_TRACE(piece);
            unique_file fp = open(w);
            record_reader rd(fp.get(), data_path().c_str(), size_of(w), framed, piece);
            std::vector<int32_t> seen(1000, 0);
            std::vector<float> value(1000, 0.0f);
            ASSERT_EQ(rd.records_parallel(1000, 8, "records", "buffer",
                                          [&](const unsigned char* rec, int64_t stride, int64_t first, int64_t n) {
                                              for (int64_t r = 0; r < n; ++r) {
                                                  const size_t at = static_cast<size_t>(first + r);
                                                  // Adds 1 only when the record's own number matches
                                                  // its position. A final 1 therefore means the right
                                                  // record came once; a wrong or missing one leaves 0,
                                                  // and a repeat gives 2.
                                                  seen[at] += rd.field<int32_t>(rec + r * stride) == first + r;
                                                  value[at] = rd.field<float>(rec + r * stride + 4);
                                              }
                                          }),
                      0);
            for (int32_t r = 0; r < 1000; ++r) {
                ASSERT_EQ(seen[static_cast<size_t>(r)], 1) << r;
                ASSERT_EQ(value[static_cast<size_t>(r)], static_cast<float>(r) * 0.25f) << r;
            }
            int32_t tail = 0;
            ASSERT_EQ(rd.value(tail, "tail"), 0);
            EXPECT_EQ(tail, -9);
        }
    }
    // The file has 40 bytes, so the pieces at 8 and 24 are complete and the one at 40 starts
    // exactly at the end.
    record_writer w;
    for (int32_t r = 0; r < 10; ++r)
        w.i32(r);
    unique_file fp = open(w);
    const std::string p = data_path();
    // The reader is told of more bytes than the file holds: pieces of 16
    // bytes from offset 8, the third past the end.
    record_reader rd(fp.get(), p.c_str(), 400, false, 4);
    EXPECT_EQ(rd.skip(8, "head"), 0);
    // Twenty records of 4 bytes make pieces at 8, 24, 40, 56 and 72. The last three all fail, in
    // whatever order the threads reach them, and the lowest offset is the one reported.
    EXPECT_EQ(rd.records_parallel(20, 4, "records", "buffer", [](const unsigned char*, int64_t, int64_t, int64_t) {}),
              255);
    EXPECT_EQ(err_text(), " " + p + ": can not read records at offset 40.\n");
    EXPECT_TRUE(rd.failed());
}

// A records() callback that returns nonzero ends the reading with its value.
TEST_F(RecordReader, RecordsCallbackCanStop) {
    record_writer w;
    for (int32_t r = 0; r < 10; ++r)
        w.i32(r);
    unique_file fp = open(w);
    record_reader rd(fp.get(), data_path().c_str(), size_of(w), false, 4);
    int calls = 0;
    EXPECT_EQ(rd.records(10, 4, "records", "buffer",
                         [&](const unsigned char* rec, int64_t, int64_t, int64_t) {
                             ++calls;
                             // rec is the first record of its piece. With a blocksize of 4 the
                             // first piece starts with 0 and goes on; the second starts with 4 and
                             // stops the reading with 7.
                             return rd.field<int32_t>(rec) == 4 ? 7 : 0;
                         }),
              7);
    EXPECT_EQ(calls, 2);
    // Two pieces of 4 * 4 bytes were consumed. The piece whose callback stopped counts in full,
    // and the last two records are not read.
    EXPECT_EQ(rd.offset(), 32);
}

// Offsets past 4 GB, in a sparse file.
TEST_F(RecordReader, SixtyFourBitOffsets) {
    // This is 5368709132. Cut to 32 bits it would be 1073741836, which lies in the hole, so a
    // truncated offset would read zeros instead of the two values.
    const int64_t far = (int64_t{5} << 30) + 12;
    const std::string p = data_path();
    {
        unique_file fp(std::fopen(p.c_str(), "wb"));
        ASSERT_TRUE(fp);
        // Seeking past the end before writing leaves a hole, so the file is over 5 GB long without
        // that much being written.
        ASSERT_EQ(fseeko(fp.get(), static_cast<off_t>(far), SEEK_SET), 0);
        const int32_t v[2] = {4242, -17};
        ASSERT_EQ(std::fwrite(v, 4, 2, fp.get()), 2u);
    }
    unique_file fp(std::fopen(p.c_str(), "rb"));
    ASSERT_TRUE(fp);
    int64_t size = 0;
    // Starts at -1 so that the 0 expected from the hole can only come from the probe.
    int32_t first = -1;
    ASSERT_EQ(probe_record_file(fp.get(), p.c_str(), "the first record", size, first), 0);
    EXPECT_EQ(size, far + 8);
    EXPECT_EQ(first, 0);
    record_reader rd(fp.get(), p.c_str(), size, false, 1 << 20);
    ASSERT_EQ(rd.skip(far, "the hole"), 0);
    int32_t v[2] = {};
    ASSERT_EQ(rd.array_into(v, 2, "values"), 0);
    EXPECT_EQ(v[0], 4242);
    EXPECT_EQ(v[1], -17);
    EXPECT_EQ(rd.offset(), far + 8);
    // The reader stands exactly at the end, where even one byte is too many; the message also
    // shows the large offset printed in full.
    EXPECT_EQ(rd.need_bytes(1, "more"), 255);
    EXPECT_EQ(err_text(), " " + p + ": file too short for more (offset 5368709140, 0 bytes left).\n");
    run_command("rm -f '" + p + "'");
}

// The integer the probe returns is the leading marker of a framed file, here the 7 bytes of the
// text, so the size is 4 + 7 + 4 = 15.
TEST_F(RecordReader, ProbeTakesSizeAndFirstInteger) {
    record_writer w(true);
    w.begin().raw("AVS UCD", 7).end();
    unique_file fp = open(w);
    int64_t size = 0;
    int32_t first = 0;
    ASSERT_EQ(probe_record_file(fp.get(), data_path().c_str(), "the keyword record", size, first), 0);
    EXPECT_EQ(size, 15);
    EXPECT_EQ(first, 7);
    // The probe puts the stream back at the start, which a reader built on it afterwards relies
    // on, since it counts from offset 0.
    EXPECT_EQ(ftello(fp.get()), 0);

    // Two bytes are fewer than the four of an integer, so the probe has to refuse the file instead
    // of returning a partly read number.
    write_text(data_path(), "ab");
    unique_file shorter(std::fopen(data_path().c_str(), "rb"));
    EXPECT_EQ(probe_record_file(shorter.get(), data_path().c_str(), "the keyword record", size, first), 255);
    EXPECT_EQ(err_text(), " " + data_path() + ": file too short for the keyword record (2 bytes).\n");
}

}  // namespace
