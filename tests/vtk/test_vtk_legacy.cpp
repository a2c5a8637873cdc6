/*
 * Builds legacy VTK files in memory, reads them back with read_vtk_legacy and checks the resulting
 * vtk_dataset or the error text. One writer emits the same content as ASCII or BINARY, so many
 * tests read both forms and demand equal arrays. The fixture puts each text into t.vtk in the test
 * directory, overwriting the file before, and then calls the reader. Success is return code 0; a
 * refused file gives 255 and a message found through err_text(). Tests that look for several
 * messages in turn delete err.0000 between reads, so that a message left by an earlier read cannot
 * satisfy a later check.
 */
#include "filter/vtk/filter_vtk_legacy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// A legacy file written in either form from the same content: header lines
// as text, data arrays as text or as big-endian binary of their type.
class legacy_writer {
   public:
    // Three header lines come first: the version, a title, and the word that fixes the form. The
    // form is set once here, because the header word and every later data block must agree.
    explicit legacy_writer(bool binary, const std::string& version = "3.0") : binary_(binary) {
        out_ += "# vtk DataFile Version " + version + "\ntest\n" + (binary ? "BINARY\n" : "ASCII\n");
    }
    // Keywords and counts are text in both forms, so this ignores binary_. Returning the writer
    // lets a keyword line and its data be chained in file order.
    legacy_writer& line(const std::string& text) {
        out_ += text + "\n";
        return *this;
    }
    // Values of a type of the format: bytes of `size` each in BINARY.
    legacy_writer& data(const std::vector<double>& v, const std::string& type) {
        // Seventeen significant digits are enough to recover any double exactly, so ASCII loses
        // nothing that BINARY keeps. Lines break after every ninth value; 18 values therefore end
        // with a line break and get a second one below, leaving a blank line that the reader has
        // to pass over.
        if (!binary_) {
            std::ostringstream s;
            s.precision(17);
            for (size_t i = 0; i < v.size(); ++i)
                s << v[i] << (i % 9 == 8 ? "\n" : " ");
            out_ += s.str() + "\n";
            return *this;
        }
        // Values stand back to back without separators. The single line break after the block is
        // not part of the data; the next keyword follows it.
        for (double x : v)
            put(x, type);
        out_ += "\n";
        return *this;
    }
    // A reference to the writer's own string, so it is good only while the writer lives; helpers
    // that return std::string copy it.
    const std::string& text() const { return out_; }

   private:
    // Converts one value to the named type, then appends its bytes from last to first. On a
    // little-endian host this gives the big-endian order of the format: the int 10 lies in memory
    // as 0A 00 00 00 and is written as 00 00 00 0A. Values must fit the chosen type, since the
    // casts do not check ranges.
    void put(double x, const std::string& type) {
        unsigned char b[8];
        int n = 0;
        // The narrowing to float happens here for BINARY, while ASCII keeps all the digits of the
        // double. Tests comparing both forms thus also check that parsed text rounds to the same
        // float.
        if (type == "float") {
            float f = static_cast<float>(x);
            std::memcpy(b, &f, 4);
            n = 4;
        } else if (type == "double") {
            std::memcpy(b, &x, 8);
            n = 8;
        } else if (type == "unsigned_char" || type == "char") {
            // Going through int first keeps negative values defined: -1 becomes the byte 255, and
            // 250 stays 250.
            b[0] = static_cast<unsigned char>(static_cast<int>(x));
            n = 1;
        } else if (type == "short" || type == "unsigned_short") {
            // The signed and unsigned names share one signed cast, so even an unsigned_short value
            // must not exceed 32767.
            int16_t s = static_cast<int16_t>(x);
            std::memcpy(b, &s, 2);
            n = 2;
        } else if (type == "vtktypeint64" || type == "long") {
            int64_t s = static_cast<int64_t>(x);
            std::memcpy(b, &s, 8);
            n = 8;
        } else {  // int, vtkIdType, unsigned_int
            // Every type name not matched above is written as four bytes, a misspelt one included.
            // A new type of another width needs its own branch, or the reader will lose its place
            // in the file.
            int32_t s = static_cast<int32_t>(x);
            std::memcpy(b, &s, 4);
            n = 4;
        }
        // n is the width in bytes set by the branch taken; only the first n bytes of b hold data.
        for (int i = n - 1; i >= 0; --i)
            out_ += static_cast<char>(b[i]);
    }
    bool binary_;
    // Holds raw bytes in BINARY, zero bytes among them, so its length must come from size() and
    // never from a terminator.
    std::string out_;
};

class VtkLegacy : public test_dir {
   protected:
    // Passing geometry as false asks for a later time step: the cell arrays stay empty, while the
    // counts and the point data are still filled. The result is the reader's own return code.
    int read(const std::string& text, vtk_dataset& ds, bool geometry = true) {
        write_text(file("t.vtk"), text);
        return read_vtk_legacy(file("t.vtk"), ds, geometry);
    }
};

// Copies into a standard vector so that a whole array can be compared with a literal in one
// expectation.
std::vector<int64_t> vec(const model_array<int64_t>& a) {
    return std::vector<int64_t>(a.begin(), a.end());
}
std::vector<float> vec(const model_array<float>& a) {
    return std::vector<float>(a.begin(), a.end());
}

// Two tetrahedra and a quad over six points, with every attribute kind.
std::string unstructured(bool binary, bool new_cells) {
    legacy_writer w(binary, new_cells ? "5.1" : "3.0");
    // This field array stands before POINTS and so belongs to the dataset, not to its nodes. It
    // must not turn up in point_data.
    w.line("DATASET UNSTRUCTURED_GRID").line("FIELD FieldData 1").line("TIME 1 1 double").data({0.5}, "double");
    // Six points of three coordinates make 18 values. The last point is (2, 0.25, -1), which puts
    // 2 at index 15 and 0.25 at index 16.
    w.line("POINTS 6 double").data({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1, 2, 0.25, -1}, "double");
    // A METADATA block ends at a blank line, so the empty line is part of the syntax and must
    // stay.
    w.line("METADATA").line("INFORMATION 0").line("");
    if (new_cells) {
        // In this form the first count is the number of offsets, one more than the cells, and the
        // second is the length of the connectivity: 4 offsets for 3 cells, 11 point numbers.
        w.line("CELLS 4 11").line("OFFSETS vtktypeint64").data({0, 4, 8, 11}, "vtktypeint64");
        w.line("CONNECTIVITY vtktypeint64").data({0, 1, 2, 3, 1, 2, 3, 4, 0, 1, 5}, "vtktypeint64");
    } else {
        // The older form puts each cell's point count before its points, so the same cells take 11
        // + 3 = 14 words.
        w.line("CELLS 3 14").data({4, 0, 1, 2, 3, 4, 1, 2, 3, 4, 3, 0, 1, 5}, "int");
    }
    // VTK type 10 is a tetrahedron and 5 a triangle, which fits the four, four and three points of
    // the cells above.
    w.line("CELL_TYPES 3").data({10, 10, 5}, "int");
    w.line("POINT_DATA 6").line("SCALARS pair float 2").line("LOOKUP_TABLE default");
    w.data({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "float");
    // Six tuples of three; the fourth begins at index 9 with -1, which shows whether the sign
    // survives the 16-bit form.
    w.line("VECTORS v short").data({1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -2, -3, 0, 0, 0, 1, 1, 1}, "short");
    w.line("METADATA").line("COMPONENT_NAMES").line("X").line("Y").line("Z").line("");
    w.line("NORMALS n float").data(std::vector<double>(18, 0.5), "float");
    w.line("TENSORS t double").data(std::vector<double>(54, 2.0), "double");
    // Of the two arrays only ids has one tuple for each of the 6 points. The other has 2 tuples
    // and must be read past without becoming a component, or CELL_DATA below would not be found.
    w.line("FIELD extra 2").line("ids 1 6 unsigned_char").data({9, 8, 7, 6, 5, 4}, "unsigned_char");
    w.line("other 1 2 float").data({1, 2}, "float");
    w.line("CELL_DATA 3").line("SCALARS c int 1").line("LOOKUP_TABLE default").data({-1, 0, 1}, "int");
    return w.text();
}

TEST_F(VtkLegacy, UnstructuredGridInEveryFormReadsTheSame) {
    vtk_dataset first;
    ASSERT_EQ(read(unstructured(false, false), first), 0) << err_text();
    EXPECT_EQ(first.kind, vtk_kind::unstructured_grid);
    EXPECT_EQ(first.npoints, 6);
    EXPECT_EQ(first.ncells, 3);
    EXPECT_EQ(vec(first.offsets), (std::vector<int64_t>{0, 4, 8, 11}));
    EXPECT_EQ(vec(first.connectivity), (std::vector<int64_t>{0, 1, 2, 3, 1, 2, 3, 4, 0, 1, 5}));
    EXPECT_EQ(std::vector<uint8_t>(first.cell_types.begin(), first.cell_types.end()),
              (std::vector<uint8_t>{10, 10, 5}));
    EXPECT_EQ(first.points[15], 2.0f);
    EXPECT_EQ(first.points[16], 0.25f);
    // The dataset's own field data and the array of another tuple count
    // are not node components.
    ASSERT_EQ(first.point_data.size(), 5u);
    // Arrays keep their file order across the different attribute keywords, and those inside a
    // FIELD block follow under their own names. A tensor has nine components, so t holds 54
    // values.
    const char* names[] = {"pair", "v", "n", "t", "ids"};
    const int32_t comps[] = {2, 3, 3, 9, 1};
    for (size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(first.point_data[k].name, names[k]);
        EXPECT_EQ(first.point_data[k].ncomponents, comps[k]);
        EXPECT_EQ(first.point_data[k].values.size(), 6u * static_cast<size_t>(comps[k]));
    }
    EXPECT_EQ(first.point_data[0].values[11], 12.0f);
    EXPECT_EQ(first.point_data[1].values[9], -1.0f);
    EXPECT_EQ(first.point_data[4].values[0], 9.0f);
    ASSERT_EQ(first.cell_data.size(), 1u);
    EXPECT_EQ(vec(first.cell_data[0].values), (std::vector<float>{-1, 0, 1}));

    // The bits of form choose the variant: 1 is BINARY with counted cells, 2 is ASCII with
    // offsets, 3 is BINARY with offsets. Form 0, ASCII with counted cells, was read above and
    // serves as the reference.
    for (int form = 1; form < 4; ++form) {
        SCOPED_TRACE(form);
        vtk_dataset ds;
        ASSERT_EQ(read(unstructured(form & 1, form & 2), ds), 0) << err_text();
        EXPECT_EQ(vec(ds.points), vec(first.points));
        EXPECT_EQ(vec(ds.offsets), vec(first.offsets));
        EXPECT_EQ(vec(ds.connectivity), vec(first.connectivity));
        ASSERT_EQ(ds.point_data.size(), first.point_data.size());
        for (size_t k = 0; k < ds.point_data.size(); ++k)
            EXPECT_EQ(vec(ds.point_data[k].values), vec(first.point_data[k].values)) << k;
        ASSERT_EQ(ds.cell_data.size(), 1u);
        EXPECT_EQ(vec(ds.cell_data[0].values), vec(first.cell_data[0].values));
    }
    // A later step keeps the counts and arrays but not the cells, in both
    // cell forms; its cell list is still checked.
    for (bool new_cells : {true, false}) {
        vtk_dataset later;
        ASSERT_EQ(read(unstructured(true, new_cells), later, false), 0);
        EXPECT_EQ(later.ncells, 3);
        EXPECT_TRUE(later.connectivity.empty());
        EXPECT_EQ(later.point_data.size(), 5u);
    }
    for (bool binary : {false, true}) {
        legacy_writer w(binary);
        w.line("DATASET UNSTRUCTURED_GRID").line("POINTS 1 float").data({0, 0, 0}, "float");
        // The list holds 3 words, so after the count only 2 are left for the 4 points announced.
        // The read must fail even though the geometry is not wanted.
        w.line("CELLS 1 3").data({4, 0, 0}, "int").line("CELL_TYPES 1").data({1}, "int");
        vtk_dataset bad;
        EXPECT_EQ(read(w.text(), bad, false), 255);
        EXPECT_NE(err_text().find("cell 1 announces 4 points"), std::string::npos) << err_text();
    }
}

TEST_F(VtkLegacy, PolydataBecomeCellsWithStripsAsTriangles) {
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary);
        legacy_writer w(binary);
        // The coordinates are all alike because only the order and shape of the cells matter here.
        w.line("DATASET POLYDATA").line("POINTS 6 float").data(std::vector<double>(18, 1.0), "float");
        // Out of VTK's order in the file: the cells still come vertices,
        // lines, polygons, strips.
        w.line("TRIANGLE_STRIPS 1 6").data({5, 0, 1, 2, 3, 4}, "int");
        w.line("POLYGONS 2 9").data({3, 0, 1, 2, 4, 2, 3, 4, 5}, "int");
        w.line("LINES 1 3").data({2, 4, 5}, "int");
        w.line("VERTICES 1 2").data({1, 5}, "int");
        // The data count the cells as written: 1 vertex, 1 line, 2 polygons and 1 strip make 5.
        // Splitting the strip into 3 triangles raises the result to 7 cells.
        w.line("CELL_DATA 5").line("SCALARS id float").line("LOOKUP_TABLE default").data({1, 2, 3, 4, 5}, "float");
        vtk_dataset ds;
        ASSERT_EQ(read(w.text(), ds), 0) << err_text();
        EXPECT_EQ(ds.kind, vtk_kind::polydata);
        ASSERT_EQ(ds.ncells, 7);
        EXPECT_EQ(std::vector<uint8_t>(ds.cell_types.begin(), ds.cell_types.end()),
                  (std::vector<uint8_t>{1, 3, 5, 9, 5, 5, 5}));
        // Every other triangle of the strip turned, so all face one way.
        EXPECT_EQ(vec(ds.connectivity),
                  (std::vector<int64_t>{5, 4, 5, 0, 1, 2, 2, 3, 4, 5, 0, 1, 2, 2, 1, 3, 2, 3, 4}));
        ASSERT_EQ(ds.cell_data.size(), 1u);
        // Cell data follow VTK's order of the cells, not the file's.
        EXPECT_EQ(vec(ds.cell_data[0].values), (std::vector<float>{1, 2, 3, 4, 5, 5, 5}));
    }
}

TEST_F(VtkLegacy, StructuredKindsGiveTheirDimensions) {
    // The same dataset takes all three reads, so each one has to replace the kind, counts and
    // arrays left by the read before.
    vtk_dataset ds;
    // The old spelling of the spacing, in a version 1.0 file.
    legacy_writer img(true, "1.0");
    // Dimensions count points: 3 x 2 x 1 gives 6 points and 2 x 1 = 2 cells, the flat third
    // direction counting as one layer.
    img.line("DATASET STRUCTURED_POINTS").line("DIMENSIONS 3 2 1").line("ASPECT_RATIO 0.5 2 1");
    img.line("ORIGIN 1 2 3").line("POINT_DATA 6").line("SCALARS s unsigned_char").line("LOOKUP_TABLE default");
    img.data({0, 50, 100, 150, 200, 250}, "unsigned_char");
    ASSERT_EQ(read(img.text(), ds), 0) << err_text();
    EXPECT_EQ(ds.kind, vtk_kind::image_data);
    EXPECT_EQ(ds.npoints, 6);
    EXPECT_EQ(ds.ncells, 2);
    EXPECT_EQ(ds.spacing[0], 0.5);
    EXPECT_EQ(ds.origin[2], 3.0);
    // 250 comes back as 250 only if the byte is taken as unsigned; as a signed byte it would be
    // -6.
    EXPECT_EQ(ds.point_data[0].values[5], 250.0f);

    legacy_writer rect(false);
    // Each axis is given on its own and may have its own data type. Here 2 x 3 x 2 points give 12
    // nodes and 1 x 2 x 1 = 2 cells.
    rect.line("DATASET RECTILINEAR_GRID").line("DIMENSIONS 2 3 2").line("X_COORDINATES 2 float").data({0, 1}, "float");
    rect.line("Y_COORDINATES 3 double").data({0, 1, 3}, "double").line("Z_COORDINATES 2 int").data({5, 6}, "int");
    // Two components by two tuples: the tuple count matches the 2 cells, so the array is kept as
    // cell data.
    rect.line("CELL_DATA 2").line("FIELD f 1").line("a 2 2 float").data({1, 2, 3, 4}, "float");
    ASSERT_EQ(read(rect.text(), ds), 0) << err_text();
    EXPECT_EQ(ds.kind, vtk_kind::rectilinear_grid);
    EXPECT_EQ(ds.npoints, 12);
    EXPECT_EQ(ds.ncells, 2);
    EXPECT_EQ(vec(ds.axis[1]), (std::vector<float>{0, 1, 3}));
    ASSERT_EQ(ds.cell_data.size(), 1u);
    EXPECT_EQ(ds.cell_data[0].ncomponents, 2);

    legacy_writer grid(true);
    grid.line("DATASET STRUCTURED_GRID").line("DIMENSIONS 2 2 2").line("POINTS 8 float");
    grid.data({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1}, "float");
    ASSERT_EQ(read(grid.text(), ds), 0) << err_text();
    EXPECT_EQ(ds.kind, vtk_kind::structured_grid);
    EXPECT_EQ(ds.ncells, 1);
    // Index 23 is the z of the eighth and last point, so it shows that the whole array was filled.
    EXPECT_EQ(ds.points[23], 1.0f);
}

// Arrays of many MB of text are parsed in pieces on every thread: the values
// must be those of the BINARY form, and a bad word or the file's end far into
// an array gives the place and value number a word-by-word read gives.
TEST_F(VtkLegacy, LargeAsciiArraysReadAsTheirBinaryForm) {
    const int64_t n = 200000;  // points, a line each: some MB of text
    std::vector<double> xyz(static_cast<size_t>(3 * n)), cells, types(static_cast<size_t>(n - 1), 3),
        p(static_cast<size_t>(n));
    // The three coordinates exercise different number spellings: short decimals, negative
    // fractions with up to 17 digits, and values with an exponent, or zero when i is a multiple of
    // 7.
    for (int64_t i = 0; i < n; ++i) {
        xyz[static_cast<size_t>(3 * i)] = 0.001 * static_cast<double>(i);
        xyz[static_cast<size_t>(3 * i + 1)] = -1.0 / static_cast<double>(i + 1);
        xyz[static_cast<size_t>(3 * i + 2)] = 1e-30 * static_cast<double>(i % 7);
        p[static_cast<size_t>(i)] = static_cast<double>(i % 1000) * 0.125;
    }
    // One line segment joins each pair of neighbouring points, giving n - 1 cells of three words
    // each.
    for (int64_t c = 0; c + 1 < n; ++c)
        cells.insert(cells.end(), {2, static_cast<double>(c), static_cast<double>(c + 1)});
    const auto mesh = [&](bool binary) {
        legacy_writer w(binary);
        w.line("DATASET UNSTRUCTURED_GRID").line("POINTS " + std::to_string(n) + " float").data(xyz, "float");
        w.line("CELLS " + std::to_string(n - 1) + " " + std::to_string(3 * (n - 1))).data(cells, "int");
        w.line("CELL_TYPES " + std::to_string(n - 1)).data(types, "int");
        w.line("POINT_DATA " + std::to_string(n)).line("SCALARS p float").line("LOOKUP_TABLE default").data(p, "float");
        return w.text();
    };
    vtk_dataset text, binary;
    const std::string ascii = mesh(false);
    // Guards the purpose of the test: with a smaller file the arrays might not be large enough to
    // be split.
    ASSERT_GT(ascii.size(), size_t{4} << 20);
    ASSERT_EQ(read(ascii, text), 0) << err_text();
    ASSERT_EQ(read(mesh(true), binary), 0) << err_text();
    EXPECT_EQ(vec(text.points), vec(binary.points));
    EXPECT_EQ(vec(text.connectivity), vec(binary.connectivity));
    EXPECT_EQ(vec(text.offsets), vec(binary.offsets));
    ASSERT_EQ(text.point_data.size(), 1u);
    EXPECT_EQ(vec(text.point_data[0].values), vec(binary.point_data[0].values));

    // A bad word in the middle of the cell list, a point list cut short, an
    // empty cell list.
    const size_t cells_at = ascii.find("CELLS ");
    // Word k after `from`: where it starts.
    const auto nth_word = [](const std::string& t, size_t from, int64_t k) {
        // Words are counted from zero, with blanks and line breaks alike as separators, because
        // the writer's line breaks do not follow the cells.
        size_t at = t.find_first_not_of(" \n", from);
        for (; k > 0; --k)
            at = t.find_first_not_of(" \n", t.find_first_of(" \n", at));
        return at;
    };
    std::string bad = ascii;
    // The first point of cell 150001, past the counts "CELLS n size".
    const size_t word = nth_word(ascii, cells_at, 3 + 3 * 150000 + 1);
    // "1e" begins like a number, so a parser that stops at the first digit without checking the
    // rest of the word would let it through.
    bad.replace(word, bad.find_first_of(" \n", word) - word, "1e");
    const auto lines_before = [](const std::string& t, size_t end) {
        return 1 + std::count(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(end), '\n');
    };
    // Half of the distance to CELLS lies well inside the point list. Cutting at the next blank
    // leaves the last value whole, so the reader runs out of values and does not meet a broken
    // one.
    const std::string cut = ascii.substr(0, ascii.find(' ', cells_at / 2)) + "\n";
    const size_t points_at = cut.find('\n', cut.find("POINTS ")) + 1;
    // Counts the surviving values one by one with a stream, independently of the reader, to give
    // the number the message must state.
    std::istringstream rest(cut.substr(points_at));
    int64_t words = 0;
    for (std::string w; rest >> w;)
        ++words;
    // In the last case the blanks make the rest of the file long enough for 15 short values, so it
    // gets past the check on remaining bytes and fails when no value is found.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {bad, "line " + std::to_string(lines_before(bad, word)) + ": CELLS: value " + std::to_string(3 * 150000 + 2) +
                  " is \"1e\", not an integer"},
        {cut, "line " + std::to_string(lines_before(cut, cut.size())) + ": POINTS: the file ends after " +
                  std::to_string(words) + " of its " + std::to_string(3 * n) + " values"},
        {ascii.substr(0, cells_at) + "CELLS 5 15\n" + std::string(40, ' '),
         "CELLS: the file ends after 0 of its 15 values"},
    };
    for (const auto& c : cases) {
        // Deletes earlier messages, so that the text searched below comes from this case.
        std::remove(file("err.0000").c_str());
        vtk_dataset ds;
        EXPECT_EQ(read(c.text, ds), 255);
        EXPECT_NE(err_text().find(c.message), std::string::npos) << err_text();
    }
}

// Files of many MB are read from a mapping whose passed pages go back as
// each array is read: the arrays stay whole, and a fault after them still
// names its line, counted over the pages given back.
TEST_F(VtkLegacy, LargeFilesReadWholeAfterTheirPagesGoBack) {
    const int64_t n = 800000;
    std::vector<double> xyz(static_cast<size_t>(3 * n)), p(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        xyz[static_cast<size_t>(3 * i)] = 0.25 * static_cast<double>(i % 4001);
        xyz[static_cast<size_t>(3 * i + 1)] = -0.5 * static_cast<double>(i % 37);
        xyz[static_cast<size_t>(3 * i + 2)] = static_cast<double>(i);
        p[static_cast<size_t>(i)] = static_cast<double>(i % 1000) * 0.125;
    }
    std::vector<double> cells;
    // Cells take the points in separate pairs, so n must be even for n / 2 to be the cell count.
    // The last pair is (n - 2, n - 1), which is why the connectivity ends with n - 1.
    for (int64_t c = 0; c + 1 < n; c += 2)
        cells.insert(cells.end(), {2, static_cast<double>(c), static_cast<double>(c + 1)});
    const int64_t ncells = n / 2;
    const auto mesh = [&](bool binary) {
        legacy_writer w(binary);
        w.line("DATASET UNSTRUCTURED_GRID").line("POINTS " + std::to_string(n) + " float").data(xyz, "float");
        w.line("CELLS " + std::to_string(ncells) + " " + std::to_string(3 * ncells)).data(cells, "int");
        w.line("CELL_TYPES " + std::to_string(ncells)).data(std::vector<double>(static_cast<size_t>(ncells), 3), "int");
        w.line("POINT_DATA " + std::to_string(n)).line("SCALARS p float").line("LOOKUP_TABLE default").data(p, "float");
        return w.text();
    };
    const std::string ascii = mesh(false), bin = mesh(true);
    // Both forms must pass this size, as each is meant to go through the path for large files.
    ASSERT_GT(ascii.size(), size_t{16} << 20);
    ASSERT_GT(bin.size(), size_t{16} << 20);
    vtk_dataset text, binary;
    ASSERT_EQ(read(ascii, text), 0) << err_text();
    ASSERT_EQ(read(bin, binary), 0) << err_text();
    ASSERT_EQ(text.points.size(), static_cast<size_t>(3 * n));
    // The last z is n - 1 = 799999, which a float holds exactly because it is below 2^24.
    EXPECT_EQ(text.points[static_cast<size_t>(3 * n - 1)], static_cast<float>(n - 1));
    EXPECT_EQ(vec(text.points), vec(binary.points));
    EXPECT_EQ(vec(text.connectivity), vec(binary.connectivity));
    ASSERT_EQ(binary.connectivity.size(), static_cast<size_t>(2 * ncells));
    EXPECT_EQ(binary.connectivity.back(), n - 1);
    ASSERT_EQ(binary.point_data.size(), 1u);
    EXPECT_EQ(vec(text.point_data[0].values), vec(binary.point_data[0].values));
    // A later step: the cells are only walked.
    vtk_dataset later;
    ASSERT_EQ(read(bin, later, false), 0) << err_text();
    EXPECT_EQ(later.ncells, ncells);
    EXPECT_EQ(vec(later.point_data[0].values), vec(binary.point_data[0].values));

    std::string bad = ascii;
    // The file ends with p, so its last visible character belongs to value n. That value is
    // 124.875 and becomes 124.87x, a fault at the very end, whose line number depends on every
    // line before it.
    const size_t last = bad.find_last_not_of(" \n");
    bad[last] = 'x';
    const int64_t line = 1 + std::count(bad.begin(), bad.begin() + static_cast<std::ptrdiff_t>(last), '\n');
    vtk_dataset ds;
    EXPECT_EQ(read(bad, ds), 255);
    EXPECT_NE(err_text().find("t.vtk line " + std::to_string(line) + ": p: value " + std::to_string(n) + " is "),
              std::string::npos)
        << err_text();
    std::remove(file("err.0000").c_str());
    // Nine bytes are the closing line break and the last two floats, so p has n - 2 whole values
    // left.
    EXPECT_EQ(read(bin.substr(0, bin.size() - 9), ds), 255);
    EXPECT_NE(err_text().find("p announces " + std::to_string(n) + " values, but only"), std::string::npos)
        << err_text();
}

// A later step's BINARY cell list of several windows (each checked, then
// given back): a count that breaks the one size in a late window is still
// found, and walked cell by cell to its fault or to the end.
TEST_F(VtkLegacy, LaterStepCellListsAreCheckedWindowByWindow) {
    const int64_t ncells = 1000000;  // 12 MB of list
    std::vector<double> cells(static_cast<size_t>(3 * ncells));
    for (int64_t c = 0; c < ncells; ++c) {
        cells[static_cast<size_t>(3 * c)] = 2;
        cells[static_cast<size_t>(3 * c + 1)] = 0;
        cells[static_cast<size_t>(3 * c + 2)] = 1;
    }
    const auto file_of = [&](const std::vector<double>& list) {
        legacy_writer w(true);
        w.line("DATASET UNSTRUCTURED_GRID").line("POINTS 2 float").data({0, 0, 0, 1, 0, 0}, "float");
        w.line("CELLS " + std::to_string(ncells) + " " + std::to_string(3 * ncells)).data(list, "int");
        w.line("CELL_TYPES " + std::to_string(ncells)).data(std::vector<double>(static_cast<size_t>(ncells), 3), "int");
        w.line("POINT_DATA 2").line("SCALARS p float").line("LOOKUP_TABLE default").data({1.5, -2}, "float");
        return w.text();
    };
    // Ten cells before the end, so that a great many regular cells come first.
    const int64_t late = ncells - 10;
    std::vector<double> other = cells, bad = cells;
    const double two_cells[6] = {3, 0, 1, 0, 1, 1};  // 3 points, then a cell of 1
    // Six words replace two regular cells of three: a count of 3 with three points, then a count
    // of 1 with one point. The list length and the number of cells stay the same, and only a walk
    // over the counts can tell that the list is valid.
    std::copy(two_cells, two_cells + 6, other.begin() + 3 * late);
    // At most 30 words are left from this count on, so 1000 points cannot fit. Messages count
    // cells from one, hence late + 1.
    bad[static_cast<size_t>(3 * late)] = 1000;
    // Going over pointers avoids copying the two lists of three million values.
    for (const auto* list : {&cells, &other}) {
        vtk_dataset later;
        ASSERT_EQ(read(file_of(*list), later, false), 0) << err_text();
        EXPECT_EQ(later.ncells, ncells);
        EXPECT_TRUE(later.offsets.empty());
        ASSERT_EQ(later.point_data.size(), 1u);
        EXPECT_EQ(vec(later.point_data[0].values), (std::vector<float>{1.5f, -2.0f}));
    }
    vtk_dataset ds;
    EXPECT_EQ(read(file_of(bad), ds, false), 255);
    EXPECT_NE(err_text().find("CELLS: cell " + std::to_string(late + 1) + " announces 1000 points, more than the list"),
              std::string::npos)
        << err_text();
}

// A cell list whose first count, repeated, would fill it exactly is taken
// as cells of one size only when every count says so; words of an ASCII
// list beyond 32 bits keep their value: a point number reaches the mesh
// check as written, a count is named in its message.
TEST_F(VtkLegacy, CellListsOfOneSizeOrNotAndWideWords) {
    const std::string head =
        "# vtk DataFile Version 3.0\nt\nASCII\nDATASET UNSTRUCTURED_GRID\nPOINTS 3 float\n"
        "0 0 0 1 0 0 0 1 0\n";
    vtk_dataset ds;
    for (const bool binary : {false, true}) {
        legacy_writer w(binary);
        w.line("DATASET UNSTRUCTURED_GRID").line("POINTS 3 float").data({0, 0, 0, 1, 0, 0, 0, 1, 0}, "float");
        // The first count 2 means 3 words, and three such cells would fill the 9 words exactly.
        // The next count is 1, though, so the cells are (0, 1), (2) and (0, 1, 2), with offsets 0,
        // 2, 3, 6.
        w.line("CELLS 3 9").data({2, 0, 1, 1, 2, 3, 0, 1, 2}, "int").line("CELL_TYPES 3").data({3, 1, 5}, "int");
        ASSERT_EQ(read(w.text(), ds), 0) << err_text();
        EXPECT_EQ(vec(ds.offsets), (std::vector<int64_t>{0, 2, 3, 6}));
        EXPECT_EQ(vec(ds.connectivity), (std::vector<int64_t>{0, 1, 2, 0, 1, 2}));
        legacy_writer same(binary);
        same.line("DATASET UNSTRUCTURED_GRID").line("POINTS 3 float").data({0, 0, 0, 1, 0, 0, 0, 1, 0}, "float");
        // Here every count is 2, so the cells really have one size and the offsets rise in steps
        // of 2.
        same.line("CELLS 3 9").data({2, 0, 1, 2, 1, 2, 2, 2, 0}, "int").line("CELL_TYPES 3").data({3, 3, 3}, "int");
        ASSERT_EQ(read(same.text(), ds), 0) << err_text();
        EXPECT_EQ(vec(ds.offsets), (std::vector<int64_t>{0, 2, 4, 6}));
        EXPECT_EQ(vec(ds.connectivity), (std::vector<int64_t>{0, 1, 1, 2, 2, 0}));
    }
    // Written as plain text because the writer's int is 32 bits wide. Cut to 32 bits, 4294967296
    // would become 0, a valid point. The read succeeds although the dataset has 3 points, so point
    // numbers are not checked against that count here.
    ASSERT_EQ(read(head + "CELLS 3 9\n2 0 4294967296\n3 1 2 -9000000000\n1 -2147483648\nCELL_TYPES 3\n3 5 1\n", ds), 0)
        << err_text();
    EXPECT_EQ(vec(ds.connectivity), (std::vector<int64_t>{0, 4294967296, 1, 2, -9000000000, -2147483648}));
    EXPECT_EQ(vec(ds.offsets), (std::vector<int64_t>{0, 2, 5, 6}));
    for (const bool geometry : {true, false}) {
        std::remove(file("err.0000").c_str());
        // Cut to 32 bits this count would read 705032704. The message must show it in full,
        // whether the cells are stored or only walked.
        EXPECT_EQ(read(head + "CELLS 2 5\n1 0\n5000000000 0 1\nCELL_TYPES 2\n1 1\n", ds, geometry), 255);
        EXPECT_NE(err_text().find("CELLS: cell 2 announces 5000000000 points, more than the list holds."),
                  std::string::npos)
            << err_text();
    }
}

// Every fault names the file and where in it: a line of an ASCII file, a
// byte offset of a BINARY one.
TEST_F(VtkLegacy, BadFilesAreRefusedWithThePlace) {
    const auto repeat = [](const std::string& s, int n) {
        std::string r;
        for (int i = 0; i < n; ++i)
            r += s;
        return r;
    };
    const std::string head = "# vtk DataFile Version 3.0\nt\nASCII\nDATASET UNSTRUCTURED_GRID\n";
    // These lines take 62 bytes. "POINTS 2 float" and its line break add 15, so the values begin
    // at byte 77, the place reported when they are one byte short of 24. The larger point list is
    // refused at byte 79, where its type word starts.
    const std::string bhead = "# vtk DataFile Version 3.0\nt\nBINARY\nDATASET UNSTRUCTURED_GRID\n";
    // Each case pairs a file with a part of its message. Too few bytes for the announced count is
    // one fault, and enough bytes but too few values is another: blank lines alone turn the first
    // POINTS case into the second. A cell must also leave room for those after it, so 3 points in
    // a list of 4 words are refused when a second cell is due.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"not a vtk file\n", "line 1: the first line is not"},
        {"# vtk DataFile Version 6.0\nt\nASCII\n", "version 6.0 is not read"},
        {"# vtk DataFile Version 3.0\nt\nTEXT\n", "line 3: \"TEXT\" stands where ASCII or BINARY must"},
        {"# vtk DataFile Version 3.0\nt\nASCII\nDATASET HYPER_TREE\n", "the dataset kind \"HYPER_TREE\" is not read"},
        {head + "POINTS 3 float\n0 0 0 1 1 1\n", "line 5: POINTS announces 9 values, but only 13 bytes follow"},
        {head + "POINTS 3 float\n0 0 0 1 1 1\n\n\n\n\n\n\n", "line 13: POINTS: the file ends after 6 of its 9 values"},
        {head + "POINTS 3 float\n0 0 0 1 x 1 2 2 2\n", "line 6: POINTS: value 5 is \"x\", not a number"},
        {head + "POINTS 1000000000 float\n0 0 0\n", "POINTS announces 3000000000 values, but only"},
        {bhead + "POINTS 2 float\n" + std::string(23, '\0'), "at byte 77: POINTS: the file ends within its 6 values"},
        {bhead + "POINTS 100000000 double\n" + std::string(24, '\0'), "at byte 79: POINTS announces 300000000"},
        {head + "POINTS 1 bit\n0\n", "POINTS holds bit values, which are not read"},
        {head + "POINTS 1 quaternion\n", "POINTS has the data type \"quaternion\", which is no VTK data type"},
        {head + "POINTS 1 float\n0 0 0\nCELLS 1 3\n4 0 0 0\nCELL_TYPES 1\n1\n",
         "CELLS: cell 1 announces 4 points, more than the list holds"},
        {head + "POINTS 1 float\n0 0 0\nCELLS 2 1000000\n1 0 1 0\n", "CELLS announces 1000000 values, but only"},
        {head + "POINTS 1 float\n0 0 0\nCELLS 2 4\n3 0 0 0\n",
         "CELLS: cell 1 announces 3 points, more than the list holds"},
        {head + "POINTS 1 float\n0 0 0\nCELLS 2 3\n2 0 0\n",
         "CELLS: cell 1 announces 2 points, more than the list holds"},
        {head + "POINTS 1 float\n0 0 0\nCELLS 3 2\nOFFSETS int\n0 2 1\nCONNECTIVITY int\n0 0\n",
         "CELLS: offset 3 (1) is below the one before it"},
        {head + "POINTS 1 float\n0 0 0\nCELLS 1 2\n1 0\nCELL_TYPES 2\n1 1\n",
         "CELLS holds 1 cells, CELL_TYPES 2 types"},
        {head + "POINTS 1 float\n0 0 0\nCELLS 1 2\n1 0\nCELL_TYPES 1\n300\n",
         "cell 1 has the type 300, which is no VTK cell type"},
        {head + "POINTS 1 float\n0 0 0\nPOINT_DATA 2\n", "POINT_DATA announces 2 values, but the dataset has 1 points"},
        {head + "POINTS 1 float\n0 0 0\nPOINT_DATA 1\nSCALARS s float\nLOOKUP_TABLE default\n",
         "s: the file ends after 0 of its 1 values"},
        {head + "POINTS 1 float\n0 0 0\nPOINT_DATA 1\nCOLOURS c float\n", "\"COLOURS\" is no attribute keyword"},
        {head + "POINTS 1 float\n0 0 0\nPOINT_DATA 1\nFIELD f 1\nnames 1 1 string\n",
         ""},  // strings in an ASCII field are skipped
        {head + "POINTS 1 float\n0 0 0\nTRIANGLE_STRIPS 1 2\n1 0\n", "no keyword of this dataset's geometry"},
        {"# vtk DataFile Version 3.0\nt\nASCII\nDATASET POLYDATA\nPOINTS 1 float\n0 0 0\nTRIANGLE_STRIPS 1 3\n2 0 0\n",
         "strip 1 has 2 points; a strip needs at least 3"},
        {"# vtk DataFile Version 3.0\nt\nASCII\nDATASET STRUCTURED_GRID\nDIMENSIONS 2 2 2\nPOINTS 7 float\n" +
             repeat("0 ", 21),
         "the structured grid has 7 points for its 2 x 2 x 2 DIMENSIONS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 120));
        std::remove(file("err.0000").c_str());
        vtk_dataset ds;
        const int rc = read(c.text, ds);
        // An empty message marks a file that must be read without error.
        if (c.message[0] == '\0') {
            EXPECT_EQ(rc, 0) << err_text();
            continue;
        }
        EXPECT_EQ(rc, 255);
        const std::string err = err_text();
        EXPECT_NE(err.find(file("t.vtk")), std::string::npos) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // A failed read leaves no partial result, even when the fault comes after the points were
        // already read.
        EXPECT_EQ(ds.npoints, 0);
    }
}

}  // namespace
