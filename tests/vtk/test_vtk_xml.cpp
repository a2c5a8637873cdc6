/*
 * Checks the VTK XML reader end to end: a test writes a file into its own test folder, runs
 * read_vtk_xml or read_pvd on it, and compares the resulting dataset, error text or log text with
 * values worked out by hand. An xml_form picks how numbers are stored and an xml_fixture turns it
 * into DataArray elements. One fixture object carries a whole file, so arrays are made on it first
 * and x.file wraps them last. The reader returns 0 on success and 1 on failure. Its third argument
 * says whether points and cells are wanted or just counts and data.
 */
#include "filter/vtk/filter_vtk_xml.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "bench/vtk_xml_writer.h"

namespace {

// Adds nothing to test_dir; GoogleTest takes the class name as the suite name, so these tests get
// a suite of their own while sharing the folder and log helpers.
class VtkXml : public test_dir {};

// Copies the reader's array type into a std::vector, so that EXPECT_EQ can compare it with a plain
// vector of expected values and print the elements when they differ.
template <typename T>
std::vector<T> as_vector(const model_array<T>& v) {
    return std::vector<T>(v.begin(), v.end());
}

// Every storage form the reader takes.
std::vector<xml_form> all_forms() {
    // The result holds 60 forms: for each of the four pairs of header width and byte order there
    // is the default ascii form, twelve pairings of compressor and format, and two more with
    // header_apart cleared.
    std::vector<xml_form> forms;
    for (bool uint64 : {false, true}) {
        for (bool big : {false, true}) {
            xml_form a;
            a.uint64 = uint64;
            a.big = big;
            forms.push_back(a);
            for (const char* c : {"", "zlib", "lz4", "lzma"}) {
                for (const char* format : {"binary", "appended raw", "appended base64"}) {
                    xml_form f = a;
                    f.compressor = c;
                    // The label before the first space is the format: "appended raw" gives
                    // "appended". "binary" has no space, so find returns npos and substr keeps the
                    // whole word.
                    f.format = std::string(format).substr(0, std::string(format).find(' '));
                    f.base64 = std::string(format) == "appended base64";
                    forms.push_back(f);
                    // The same form goes in a second time with just header_apart changed. This is
                    // limited to uncompressed data written as base64 text: inline "binary", or
                    // appended with base64 set. Raw appended bytes and compressed arrays keep the
                    // default.
                    if (f.compressor.empty() && (f.format == "binary" || f.base64)) {
                        f.header_apart = false;
                        forms.push_back(f);
                    }
                }
            }
        }
    }
    return forms;
}

// A hexahedron, a tetrahedron on its top and a quadratic edge: 14 points,
// 3 cells, point data of two types and cell data; connectivity stored as
// Int32, offsets as Int64, types as UInt8.
const std::vector<double> k_points = {0, 0, 0, 1,   0,   0, 1, 1, 0, 0, 1, 0, 0,   0, 1, 1, 0, 1, 1,  1,  1,
                                      0, 1, 1, 0.5, 0.5, 2, 2, 0, 0, 3, 0, 0, 2.5, 0, 0, 9, 9, 9, -1, -2, -3.5};
// The hexahedron takes entries 0 to 7, the tetrahedron 4 5 6 8 and the quadratic edge 9 10 11.
// Points 12 and 13 belong to no cell, so their coordinates and data show that unused points are
// kept too.
const std::vector<int32_t> k_connectivity = {0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 8, 9, 10, 11};
// These are end positions, without a leading 0, as the file format stores them. The reader is
// expected to put the 0 in front and hand back {0, 8, 12, 15}, one entry more than there are
// cells.
const std::vector<int64_t> k_offsets = {8, 12, 15};
const std::vector<uint8_t> k_types = {12, 10, 21};

// types: the Cells' types DataArray, when not the usual UInt8 one.
std::string unstructured_piece(xml_fixture& x, const std::string& extra_cells = "", const std::string& types = "") {
    // One value of p and three of v for the 14 points. The formulas give numbers that a float
    // holds exactly, such as p[13] = 0.25 * 13 - 1 = 2.25 and v[41] = 41 * 1.5 = 61.5, so
    // expect_unstructured can test for equality without a tolerance.
    std::vector<float> p(14), v(42);
    for (int i = 0; i < 14; ++i)
        p[i] = 0.25f * static_cast<float>(i) - 1.0f;
    for (int i = 0; i < 42; ++i)
        v[i] = static_cast<float>(i) * 1.5f;
    // v is stored as Float64 and c as Int16, so reading the piece also converts to float.
    // extra_cells and types come in as finished text; callers must make them on this same fixture
    // x, or data kept outside the element would end up in another file.
    return "<Piece NumberOfPoints=\"14\" NumberOfCells=\"3\">\n<PointData>\n" + x.array("p", "Float32", 1, p) +
           x.array("v", "Float64", 3, std::vector<double>(v.begin(), v.end())) + "</PointData>\n<CellData>\n" +
           x.array("c", "Int16", 1, std::vector<int16_t>{-7, 300, 5}) + extra_cells + "</CellData>\n<Points>\n" +
           x.array("Points", "Float64", 3, k_points) + "</Points>\n<Cells>\n" +
           x.array("connectivity", "Int32", 1, k_connectivity) + x.array("offsets", "Int64", 1, k_offsets) +
           (types.empty() ? x.array("types", "UInt8", 1, k_types) : types) + "</Cells>\n</Piece>\n";
}

// Holds the expected result for a file with a single unstructured_piece. It returns void because
// the ASSERT macros need that. A failed ASSERT leaves this function but not the calling test, and
// the size checks come before the indexed reads they protect.
void expect_unstructured(const vtk_dataset& d) {
    EXPECT_EQ(d.kind, vtk_kind::unstructured_grid);
    ASSERT_EQ(d.npoints, 14);
    ASSERT_EQ(d.ncells, 3);
    EXPECT_EQ(as_vector(d.points), std::vector<float>(k_points.begin(), k_points.end()));
    EXPECT_EQ(as_vector(d.connectivity), std::vector<int64_t>(k_connectivity.begin(), k_connectivity.end()));
    EXPECT_EQ(as_vector(d.offsets), (std::vector<int64_t>{0, 8, 12, 15}));
    EXPECT_EQ(as_vector(d.cell_types), k_types);
    ASSERT_EQ(d.point_data.size(), 2u);
    EXPECT_EQ(d.point_data[0].name, "p");
    EXPECT_EQ(d.point_data[0].ncomponents, 1);
    EXPECT_EQ(d.point_data[0].values[13], 2.25f);
    EXPECT_EQ(d.point_data[1].name, "v");
    EXPECT_EQ(d.point_data[1].ncomponents, 3);
    ASSERT_EQ(d.point_data[1].values.size(), 42u);
    EXPECT_EQ(d.point_data[1].values[41], 61.5f);
    ASSERT_EQ(d.cell_data.size(), 1u);
    EXPECT_EQ(as_vector(d.cell_data[0].values), (std::vector<float>{-7, 300, 5}));
}

std::string unstructured_file(const xml_form& form) {
    xml_fixture x(form);
    // The piece is finished before x.file is called, so the fixture has seen the arrays when it
    // writes what follows the grid element.
    const std::string piece = unstructured_piece(x);
    return x.file("UnstructuredGrid", "<UnstructuredGrid>\n" + piece + "</UnstructuredGrid>\n");
}

TEST_F(VtkXml, EveryStorageFormGivesTheSameDataset) {
    for (const xml_form& form : all_forms()) {
        SCOPED_TRACE(form.label());
        write_text(file("m.vtu"), unstructured_file(form));
        // A fresh dataset per form keeps values left from the previous form from satisfying the
        // checks.
        vtk_dataset d;
        ASSERT_EQ(read_vtk_xml(file("m.vtu"), d, true), 0) << err_text();
        expect_unstructured(d);
    }
    // Checked once after the loop: a message written during a successful read, in whichever form,
    // still fails the test.
    EXPECT_EQ(err_text(), "");
}

// Types stored as bytes land as they are, wider ones are narrowed; either
// way every type is checked and a bad one named with its value.
TEST_F(VtkXml, CellTypesOfEveryWidthAreChecked) {
    xml_form raw;
    // Three ways for the bytes to arrive: raw appended data, zlib blocks in base64 text, and
    // numbers as ascii text, which is the default of xml_form.
    raw.format = "appended";
    xml_form zlib;
    zlib.format = "binary";
    zlib.compressor = "zlib";
    xml_form ascii;
    for (const xml_form& form : {raw, zlib, ascii}) {
        for (const char* type : {"UInt8", "Int32", "Int64"}) {
            // 21 is the good type of the third cell. 17 fits a byte but is not a type the reader
            // knows. 300 does not fit a byte: narrowed first it would turn into 300 - 256 = 44, so
            // the check has to see the wide value for the message to name 300.
            for (int last : {21, 17, 300}) {
                // A UInt8 array can not hold 300; the conversion below would store 44 and the
                // expected message would not match.
                if (last == 300 && std::string(type) == "UInt8")
                    continue;
                SCOPED_TRACE(form.label() + " " + type + " " + std::to_string(last));
                xml_fixture x(form);
                const std::vector<int64_t> t = {12, 10, last};
                std::string types;
                if (std::string(type) == "UInt8")
                    types = x.array("types", type, 1, std::vector<uint8_t>(t.begin(), t.end()));
                else if (std::string(type) == "Int32")
                    types = x.array("types", type, 1, std::vector<int32_t>(t.begin(), t.end()));
                else
                    types = x.array("types", type, 1, t);
                // The types array was made on x before the other arrays of the piece, and replaces
                // the usual UInt8 one.
                const std::string piece = unstructured_piece(x, "", types);
                write_text(file("t.vtu"),
                           x.file("UnstructuredGrid", "<UnstructuredGrid>\n" + piece + "</UnstructuredGrid>\n"));
                vtk_dataset d;
                if (last == 21) {
                    ASSERT_EQ(read_vtk_xml(file("t.vtu"), d, true), 0) << err_text();
                    expect_unstructured(d);
                } else {
                    EXPECT_EQ(read_vtk_xml(file("t.vtu"), d, true), 1);
                    // The message counts cells from 1, so the entry at index 2 is reported as cell
                    // 3.
                    EXPECT_NE(err_text().find(": Piece 1: unknown cell type " + std::to_string(last) + " (cell 3)."),
                              std::string::npos)
                        << err_text();
                }
            }
        }
    }
}

// Arrays of several decoding pieces (a megabyte of text each, read and
// decoded by threads of their own) come out whole, at any thread count.
TEST_F(VtkXml, LargeArraysDecodeInPieces) {
    // 900000 floats are 3.6 million bytes, or about 4.8 million characters of base64. An
    // uncompressed form therefore spans several pieces of a megabyte. The values run up to
    // 449999.5 in steps of a half, which a float holds exactly, so a shifted or lost byte shows up
    // as an inequality.
    const int64_t n = 300000;
    std::vector<float> p(static_cast<size_t>(3 * n));
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<float>(i) * 0.5f;
    // Inline base64 with the header apart and not, appended base64 with the same two variants, and
    // appended base64 with lz4 in blocks of 32768. forms[3] and forms[4] copy forms[2] before
    // changing it, so forms[2] must be complete by then.
    std::vector<xml_form> forms(5);
    forms[0].format = "binary";
    forms[1].format = "binary";
    forms[1].header_apart = false;
    forms[2].format = "appended";
    forms[2].base64 = true;
    forms[3] = forms[2];
    forms[3].header_apart = false;
    forms[4] = forms[2];
    forms[4].compressor = "lz4";
    forms[4].block = 32768;
    for (const xml_form& form : forms) {
        SCOPED_TRACE(form.label());
        xml_fixture x(form);
        const std::string points = x.array("Points", "Float32", 3, p);
        write_text(file("l.vtu"), x.file("UnstructuredGrid", "<UnstructuredGrid><Piece NumberOfPoints=\"" +
                                                                 std::to_string(n) + "\" NumberOfCells=\"0\"><Points>" +
                                                                 points + "</Points></Piece></UnstructuredGrid>"));
        for (int threads : {1, 4}) {
            // The file is written once and read with both counts. The setting applies to parallel
            // regions started later from this thread, so it has to come before the read.
            omp_set_num_threads(threads);
            vtk_dataset d;
            ASSERT_EQ(read_vtk_xml(file("l.vtu"), d, true), 0) << err_text();
            // std::equal walks p.size() elements in both arrays, so the sizes have to agree before
            // it runs.
            ASSERT_EQ(d.points.size(), p.size());
            EXPECT_TRUE(std::equal(p.begin(), p.end(), d.points.begin()));
        }
    }
}

// A piece of no points: its empty arrays read in every storage form.
TEST_F(VtkXml, EmptyArraysInEveryForm) {
    for (const xml_form& form : all_forms()) {
        SCOPED_TRACE(form.label());
        xml_fixture x(form);
        // The arrays still go through the fixture, so each storage form writes whatever it has for
        // zero values, headers included, and the reader has to cope with that.
        const std::string p = x.array("p", "Float64", 1, std::vector<double>{});
        const std::string points = x.array("Points", "Float32", 3, std::vector<float>{});
        write_text(file("e.vtu"),
                   x.file("UnstructuredGrid",
                          "<UnstructuredGrid><Piece NumberOfPoints=\"0\" "
                          "NumberOfCells=\"0\"><PointData>" +
                              p + "</PointData><Points>" + points + "</Points></Piece></UnstructuredGrid>"));
        vtk_dataset d;
        ASSERT_EQ(read_vtk_xml(file("e.vtu"), d, true), 0) << err_text();
        EXPECT_EQ(d.npoints, 0);
        ASSERT_EQ(d.point_data.size(), 1u);
        // An array without values still counts as an array: p stays in point_data with an empty
        // value list.
        EXPECT_TRUE(d.point_data[0].values.empty());
        // The file has no Cells element at all, yet the offsets hold the single 0 that a mesh of
        // no cells needs, keeping the rule of ncells + 1 entries.
        EXPECT_EQ(as_vector(d.offsets), (std::vector<int64_t>{0}));
    }
}

// Later steps: the counts and the data, without points and cells.
TEST_F(VtkXml, WithoutGeometryOnlyTheData) {
    xml_form form;
    form.format = "appended";
    form.compressor = "zlib";
    write_text(file("m.vtu"), unstructured_file(form));
    vtk_dataset d;
    // With false as the third argument, the counts still come from the file and the data arrays
    // are decoded in full, while points, connectivity and cell types stay empty.
    ASSERT_EQ(read_vtk_xml(file("m.vtu"), d, false), 0) << err_text();
    EXPECT_EQ(d.npoints, 14);
    EXPECT_EQ(d.ncells, 3);
    EXPECT_TRUE(d.points.empty());
    EXPECT_TRUE(d.connectivity.empty());
    EXPECT_TRUE(d.cell_types.empty());
    ASSERT_EQ(d.point_data.size(), 2u);
    EXPECT_EQ(d.point_data[1].values[41], 61.5f);
}

// Every numeric type converts to float for data and to int64 for the cells.
TEST_F(VtkXml, EveryNumericTypeConverts) {
    struct type_case {
        const char* type;
        std::vector<double> values;
    };
    // The integers reach the ends of their ranges where a double can carry them. The 64-bit ones
    // stop at values a double holds exactly: 9007199254740992 is 2^53, and 18446744073709549568 is
    // 2^64 - 2048, the largest double below 2^64. A rounder 2^64 would not fit the UInt64 array.
    const type_case k_cases[] = {
        {"Int8", {-128, 0, 127}},
        {"UInt8", {0, 200, 255}},
        {"Int16", {-32768, 1, 32767}},
        {"UInt16", {0, 65535, 7}},
        {"Int32", {-2147483648.0, 0, 2147483647.0}},
        {"UInt32", {4294967295.0, 0, 1}},
        {"Int64", {-9007199254740992.0, 3, 9007199254740992.0}},
        {"UInt64", {18446744073709549568.0, 0, 1}},
        {"Float32", {0.1f, -2.5e30f, 7}},
        {"Float64", {1e300, -0.1, 3}},
    };
    // Three formats, two byte orders and ten types make 60 files. Byte order matters for the
    // binary forms; for ascii it has to make no difference to the numbers.
    for (const char* format : {"ascii", "binary", "appended"}) {
        for (bool big : {false, true}) {
            for (const type_case& c : k_cases) {
                SCOPED_TRACE(testing::Message() << format << " " << c.type << " big " << big);
                xml_form form;
                form.format = format;
                form.big = big;
                xml_fixture x(form);
                const std::string t = c.type;
                std::string a;
                // The type name is a run-time string, while x.array takes its element type from
                // the vector, so this chain picks the matching vector type. The range constructor
                // converts the doubles one by one, which is why the table must stay inside the
                // range of its type.
                if (t == "Int8")
                    a = x.array("a", c.type, 1, std::vector<int8_t>(c.values.begin(), c.values.end()));
                else if (t == "UInt8")
                    a = x.array("a", c.type, 1, std::vector<uint8_t>(c.values.begin(), c.values.end()));
                else if (t == "Int16")
                    a = x.array("a", c.type, 1, std::vector<int16_t>(c.values.begin(), c.values.end()));
                else if (t == "UInt16")
                    a = x.array("a", c.type, 1, std::vector<uint16_t>(c.values.begin(), c.values.end()));
                else if (t == "Int32")
                    a = x.array("a", c.type, 1, std::vector<int32_t>(c.values.begin(), c.values.end()));
                else if (t == "UInt32")
                    a = x.array("a", c.type, 1, std::vector<uint32_t>(c.values.begin(), c.values.end()));
                else if (t == "Int64")
                    a = x.array("a", c.type, 1, std::vector<int64_t>(c.values.begin(), c.values.end()));
                else if (t == "UInt64")
                    a = x.array("a", c.type, 1, std::vector<uint64_t>(c.values.begin(), c.values.end()));
                else if (t == "Float32")
                    a = x.array("a", c.type, 1, std::vector<float>(c.values.begin(), c.values.end()));
                else
                    a = x.array("a", c.type, 1, c.values);
                // Connectivity of the array's own type: small values only.
                std::string cells;
                // The argument is a tag whose value is not used; decltype gives its type T, and
                // the cell arrays are written with it. The numbers 0 to 3 fit even Int8. One
                // offset of 3 makes a single Verts cell that names three points.
                auto small = [&](auto tag) {
                    using T = decltype(tag);
                    cells = x.array("connectivity", c.type, 1, std::vector<T>{0, 1, 2}) +
                            x.array("offsets", c.type, 1, std::vector<T>{3});
                };
                if (t == "Int8")
                    small(int8_t{});
                else if (t == "UInt8")
                    small(uint8_t{});
                else if (t == "Int16")
                    small(int16_t{});
                else if (t == "UInt16")
                    small(uint16_t{});
                else if (t == "Int32")
                    small(int32_t{});
                else if (t == "UInt32")
                    small(uint32_t{});
                else if (t == "Int64")
                    small(int64_t{});
                else if (t == "UInt64")
                    small(uint64_t{});
                else if (t == "Float32")
                    small(float{});
                else
                    small(double{});
                // Nine floats for three points. Their values play no part in the checks; the piece
                // just needs points for the cells to refer to.
                const std::string points = x.array("P", "Float32", 3, std::vector<float>(9, 1.0f));
                write_text(file("t.vtp"),
                           x.file("PolyData", "<PolyData><Piece NumberOfPoints=\"3\" NumberOfVerts=\"1\"><PointData>" +
                                                  a + "</PointData><Points>" + points + "</Points><Verts>" + cells +
                                                  "</Verts></Piece></PolyData>\n"));
                vtk_dataset d;
                ASSERT_EQ(read_vtk_xml(file("t.vtp"), d, true), 0) << err_text();
                ASSERT_EQ(d.point_data.size(), 1u);
                // The expected number is the double rounded to float, so a value beyond float
                // precision must round the same way in the reader: 4294967295 becomes
                // 4294967296.0f. The table entries are exact in their stored type or were rounded
                // to it first, hence equality is enough.
                for (int i = 0; i < 3; ++i)
                    EXPECT_EQ(d.point_data[0].values[i], static_cast<float>(c.values[i])) << i;
                // One poly-vertex of 3 points is 3 vertices.
                EXPECT_EQ(as_vector(d.connectivity), (std::vector<int64_t>{0, 1, 2}));
                EXPECT_EQ(as_vector(d.cell_types), (std::vector<uint8_t>{1, 1, 1}));
            }
        }
    }
}

// Several pieces in one file: each piece's points are its own.
TEST_F(VtkXml, PiecesJoinWithTheirPointsOffset) {
    for (const char* c : {"", "lz4"}) {
        xml_form form;
        form.format = "appended";
        form.compressor = c;
        xml_fixture x(form);
        // Both pieces are made on the same fixture, so their arrays share one appended section and
        // the second piece has to find its data behind that of the first.
        const std::string a = unstructured_piece(x), b = unstructured_piece(x);
        write_text(file("m.vtu"), x.file("UnstructuredGrid", "<UnstructuredGrid>" + a + b + "</UnstructuredGrid>"));
        vtk_dataset d;
        ASSERT_EQ(read_vtk_xml(file("m.vtu"), d, true), 0) << err_text();
        EXPECT_EQ(d.npoints, 28);
        EXPECT_EQ(d.ncells, 6);
        ASSERT_EQ(d.connectivity.size(), 30u);
        // Entry 14 is the last of the first piece and keeps its point 11. Entry 15 is point 0 of
        // the second piece, moved up by the 14 points before it. Entry 29 is 11 + 14 = 25.
        EXPECT_EQ(d.connectivity[14], 11);
        EXPECT_EQ(d.connectivity[15], 14);
        EXPECT_EQ(d.connectivity[29], 25);
        // The second piece's ends 8, 12 and 15 are raised by the 15 connectivity entries of the
        // first, to 23, 27 and 30. The 0 in front appears once, not once per piece.
        EXPECT_EQ(as_vector(d.offsets), (std::vector<int64_t>{0, 8, 12, 15, 23, 27, 30}));
        // Point 14 is the second piece's first point, with z = 0, and point 27 its last, with z =
        // -3.5.
        EXPECT_EQ(d.points[3 * 14 + 2], 0.0f);
        EXPECT_EQ(d.points[3 * 27 + 2], -3.5f);
        ASSERT_EQ(d.cell_data[0].values.size(), 6u);
        EXPECT_EQ(d.cell_data[0].values[4], 300.0f);
        EXPECT_EQ(d.point_data[1].values.size(), 84u);
    }
}

// A .pvtu: pieces named relative to its folder, read (in parallel or not)
// into one dataset in the order of the file.
TEST_F(VtkXml, ParallelFileJoinsItsPieceFiles) {
    ASSERT_EQ(run_command("mkdir -p " + path + "/parts"), 0);
    std::string list;
    for (int i = 0; i < 5; ++i) {
        xml_form form;
        // Even pieces are uncompressed appended files and odd ones zlib in inline base64, so the
        // storage form has to be taken from the piece file being read, not from the parallel file
        // or a neighbour.
        form.format = i % 2 ? "binary" : "appended";
        form.compressor = i % 2 ? "zlib" : "";
        write_text(file("parts/m_" + std::to_string(i) + ".vtu"), unstructured_file(form));
        list += "<Piece Source=\"parts/m_" + std::to_string(i) + ".vtu\"/>\n";
    }
    // The parallel file declares p and the points, while the piece files also hold v and c. The
    // checks below look at counts, cells and points, not at the data arrays.
    write_text(file("m.pvtu"),
               "<?xml version=\"1.0\"?>\n<VTKFile type=\"PUnstructuredGrid\" version=\"0.1\">\n"
               "<PUnstructuredGrid GhostLevel=\"0\"><PPointData><PDataArray type=\"Float32\" "
               "Name=\"p\"/></PPointData>\n<PPoints><PDataArray type=\"Float64\" "
               "NumberOfComponents=\"3\"/></PPoints>\n" +
                   list + "</PUnstructuredGrid></VTKFile>\n");
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        omp_set_num_threads(threads);
        vtk_dataset d;
        ASSERT_EQ(read_vtk_xml(file("m.pvtu"), d, true), 0) << err_text();
        // Five pieces of 14 points, 3 cells and 15 connectivity entries give 70, 15 and 75. The
        // last entry is point 11 of the fifth piece: 11 + 4 * 14 = 67. Point 69 is that piece's
        // point 13, with z = -3.5.
        EXPECT_EQ(d.npoints, 70);
        EXPECT_EQ(d.ncells, 15);
        EXPECT_EQ(d.connectivity[74], 67);
        EXPECT_EQ(d.offsets[15], 75);
        EXPECT_EQ(d.points[3 * 69 + 2], -3.5f);
    }
    // A missing piece file is named.
    std::remove(file("parts/m_3.vtu").c_str());
    // The thread count is still 4 from the last round of the loop, so this error arises with
    // several threads set. The message has to give the full path of the piece file, not the
    // relative Source text.
    vtk_dataset d;
    EXPECT_EQ(read_vtk_xml(file("m.pvtu"), d, true), 1);
    EXPECT_NE(err_text().find("can not open " + file("parts/m_3.vtu")), std::string::npos) << err_text();
}

// More piece files than are opened at once: read batch after batch, still
// in the order of the parallel file.
TEST_F(VtkXml, ManyPieceFilesInBatches) {
    std::string list;
    for (int i = 0; i < 150; ++i) {
        // The extra parentheses matter: xml_fixture x(xml_form()) would declare a function named x
        // instead of a fixture object.
        xml_fixture x((xml_form()));
        const std::string points = x.array("P", "Float32", 3, std::vector<float>{static_cast<float>(i), 0, 0});
        const std::string p = x.array("p", "Int32", 1, std::vector<int32_t>{i});
        write_text(file("m_" + std::to_string(i) + ".vtu"),
                   x.file("UnstructuredGrid",
                          "<UnstructuredGrid><Piece NumberOfPoints=\"1\" NumberOfCells=\"0\">"
                          "<PointData>" +
                              p + "</PointData><Points>" + points + "</Points></Piece></UnstructuredGrid>"));
        list += "<Piece Source=\"m_" + std::to_string(i) + ".vtu\"/>";
    }
    // This parallel file declares no arrays, in contrast to the one in the test above, yet
    // point_data is expected to hold p: here the array is known from the piece files alone.
    write_text(file("m.pvtu"),
               "<VTKFile type=\"PUnstructuredGrid\"><PUnstructuredGrid>" + list + "</PUnstructuredGrid></VTKFile>");
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        vtk_dataset d;
        ASSERT_EQ(read_vtk_xml(file("m.pvtu"), d, true), 0) << err_text();
        ASSERT_EQ(d.npoints, 150);
        ASSERT_EQ(d.point_data.size(), 1u);
        // Piece i has one point at x = i and p = i, so index and value must agree. Two pieces
        // swapped within a batch, or a batch put in the wrong place, breaks the equality at the
        // index concerned.
        for (int i = 0; i < 150; ++i) {
            EXPECT_EQ(d.points[3 * i], static_cast<float>(i));
            EXPECT_EQ(d.point_data[0].values[i], static_cast<float>(i));
        }
    }
}

// Cells flagged as duplicates go, with their cell data; other ghost flags
// stay; the ghost array itself is no data.
TEST_F(VtkXml, GhostCellsDropped) {
    for (const char* format : {"ascii", "appended"}) {
        xml_form form;
        form.format = format;
        xml_fixture x(form);
        const std::string piece =
            unstructured_piece(x, x.array("vtkGhostType", "UInt8", 1, std::vector<uint8_t>{32, 1, 0}));
        write_text(file("g.vtu"), x.file("UnstructuredGrid", "<UnstructuredGrid>" + piece + "</UnstructuredGrid>"));
        vtk_dataset d;
        ASSERT_EQ(read_vtk_xml(file("g.vtu"), d, true), 0) << err_text();
        // Of the flags 32, 1 and 0, just the 1 marks a duplicate, so the tetrahedron goes. Its
        // four corners 4 5 6 8 leave the connectivity, and the edge's three entries now end at 8 +
        // 3 = 11.
        EXPECT_EQ(d.ncells, 2);
        EXPECT_EQ(as_vector(d.cell_types), (std::vector<uint8_t>{12, 21}));
        EXPECT_EQ(as_vector(d.offsets), (std::vector<int64_t>{0, 8, 11}));
        EXPECT_EQ(as_vector(d.connectivity), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11}));
        ASSERT_EQ(d.cell_data.size(), 1u);
        EXPECT_EQ(as_vector(d.cell_data[0].values), (std::vector<float>{-7, 5}));
        vtk_dataset later;
        // Read without geometry, the ghost flags still have to be applied. Otherwise the three
        // values of c would not match the two cells kept by the first read.
        ASSERT_EQ(read_vtk_xml(file("g.vtu"), later, false), 0);
        EXPECT_EQ(later.ncells, 2);
        EXPECT_EQ(as_vector(later.cell_data[0].values), (std::vector<float>{-7, 5}));
    }
}

// PolyData sections become cells of one type each, in VTK's cell order
// (verts, lines, polys, strips), each carrying its source cell's data.
TEST_F(VtkXml, PolyDataSectionsBecomeCells) {
    xml_form form;
    form.format = "binary";
    form.compressor = "zlib";
    xml_fixture x(form);
    // Builds one section from the corners of its cells and their end positions. It uses the
    // fixture x of the test, so x must outlive the calls.
    auto section = [&](const char* name, std::vector<int32_t> conn, std::vector<int32_t> offsets) {
        return std::string("<") + name + ">" + x.array("connectivity", "Int32", 1, conn) +
               x.array("offsets", "Int32", 1, offsets) + "</" + name + ">";
    };
    // Cell order: vert {0}, line {0 1 2}, poly {1 2 3}, poly {0 1 2 3}, strip {0 1 2 3 4}.
    const std::string piece =
        "<Piece NumberOfPoints=\"5\" NumberOfVerts=\"1\" NumberOfLines=\"1\" NumberOfStrips=\"1\" "
        "NumberOfPolys=\"2\"><CellData>" +
        x.array("id", "Int32", 1, std::vector<int32_t>{10, 11, 12, 13, 14}) +
        x.array("vtkGhostType", "UInt8", 1, std::vector<uint8_t>{0, 0, 1, 0, 0}) + "</CellData><Points>" +
        x.array("Points", "Float32", 3, std::vector<float>(15, 0.5f)) + "</Points>" +
        section("Strips", {0, 1, 2, 3, 4}, {5}) + section("Polys", {1, 2, 3, 0, 1, 2, 3}, {3, 7}) +
        section("Verts", {0}, {1}) + section("Lines", {0, 1, 2}, {3}) + "</Piece>";
    // The sections stand in the file as Strips, Polys, Verts, Lines, while the cell data follows
    // verts, lines, polys, strips. A reader that took them in file order would give the ids to the
    // wrong cells.
    write_text(file("p.vtp"), x.file("PolyData", "<PolyData>" + piece + "</PolyData>"));
    vtk_dataset d;
    ASSERT_EQ(read_vtk_xml(file("p.vtp"), d, true), 0) << err_text();
    EXPECT_EQ(d.kind, vtk_kind::polydata);
    EXPECT_EQ(d.ncells, 7);
    // The vert gives one vertex, the line of three points two lines, the remaining poly a quad and
    // the strip of five points three triangles: 1 + 2 + 1 + 3 = 7 cells. The first poly, with id
    // 12, is flagged as a duplicate and is gone.
    EXPECT_EQ(as_vector(d.cell_types), (std::vector<uint8_t>{1, 3, 3, 9, 5, 5, 5}));
    // The strip 0 1 2 3 4 becomes 0 1 2, 2 1 3 and 2 3 4. The second triangle has two corners
    // swapped, because neighbours in a strip alternate their winding and the triangles should all
    // face the same way.
    EXPECT_EQ(as_vector(d.connectivity), (std::vector<int64_t>{0, 0, 1, 1, 2, 0, 1, 2, 3, 0, 1, 2, 2, 1, 3, 2, 3, 4}));
    EXPECT_EQ(as_vector(d.offsets), (std::vector<int64_t>{0, 1, 3, 5, 9, 12, 15, 18}));
    EXPECT_EQ(as_vector(d.cell_data[0].values), (std::vector<float>{10, 11, 11, 13, 14, 14, 14}));
    vtk_dataset later;
    ASSERT_EQ(read_vtk_xml(file("p.vtp"), later, false), 0);
    // How many cells a line or strip yields depends on its point count, so the sections' sizes are
    // needed even when the connectivity itself is left empty.
    EXPECT_EQ(later.ncells, 7);
    EXPECT_TRUE(later.connectivity.empty());
    EXPECT_EQ(as_vector(later.cell_data[0].values), (std::vector<float>{10, 11, 11, 13, 14, 14, 14}));
}

// Structured kinds: the shape from the extents, the data placed by the
// pieces' extents (which share their boundary points).
TEST_F(VtkXml, StructuredKindsFromTheirExtents) {
    xml_form form;
    form.format = "appended";
    form.compressor = "lzma";
    // Whole extent 1..3 x 0..1 x 5..5: 3 x 2 x 1 points, 2 x 1 cells; two
    // pieces along x sharing the points at x = 2.
    auto piece = [&](xml_fixture& x, int x0, int x1, const std::string& geometry) {
        // A point's value is 10 * j + i and a cell's is 100 + i, so the number tells where it
        // belongs. Both pieces give the points at i = 2 the same values, 2 and 12, so it does not
        // matter which copy is kept.
        std::vector<float> p;
        for (int j = 0; j <= 1; ++j)
            for (int i = x0; i <= x1; ++i)
                p.push_back(static_cast<float>(10 * j + i));
        std::vector<int32_t> c;
        for (int i = x0; i < x1; ++i)
            c.push_back(100 + i);
        return "<Piece Extent=\"" + std::to_string(x0) + " " + std::to_string(x1) + " 0 1 5 5\"><PointData>" +
               x.array("p", "Float32", 1, p) + "</PointData><CellData>" + x.array("c", "Int32", 1, c) + "</CellData>" +
               geometry + "</Piece>";
    };
    // Shared by the three kinds, which hold the same data on the same extents. Piece 1..2 brings 1
    // 2 11 12 and piece 2..3 brings 2 3 12 13; joined row by row they are 1 2 3 11 12 13.
    auto check_data = [](const vtk_dataset& d) {
        EXPECT_EQ(d.npoints, 6);
        EXPECT_EQ(d.ncells, 2);
        EXPECT_EQ(d.dims[0], 3);
        EXPECT_EQ(d.dims[1], 2);
        EXPECT_EQ(d.dims[2], 1);
        ASSERT_EQ(d.point_data.size(), 1u);
        EXPECT_EQ(as_vector(d.point_data[0].values), (std::vector<float>{1, 2, 3, 11, 12, 13}));
        EXPECT_EQ(as_vector(d.cell_data[0].values), (std::vector<float>{101, 102}));
    };
    {
        xml_fixture x(form);
        const std::string a = piece(x, 1, 2, ""), b = piece(x, 2, 3, "");
        // The pieces are written with b before a, so data that is joined in file order instead of
        // by extent fails check_data.
        write_text(file("i.vti"), x.file("ImageData",
                                         "<ImageData WholeExtent=\"1 3 0 1 5 5\" Origin=\"10 20 30\" "
                                         "Spacing=\"0.5 2 4\">" +
                                             b + a + "</ImageData>"));
        vtk_dataset d;
        ASSERT_EQ(read_vtk_xml(file("i.vti"), d, true), 0) << err_text();
        EXPECT_EQ(d.kind, vtk_kind::image_data);
        check_data(d);
        // The extent starts at 1, 0, 5 and not at zero, so the origin is moved to the first point:
        // 10 + 1 * 0.5 = 10.5, 20 + 0 * 2 = 20 and 30 + 5 * 4 = 50.
        EXPECT_EQ(d.origin[0], 10.5);
        EXPECT_EQ(d.origin[1], 20.0);
        EXPECT_EQ(d.origin[2], 50.0);
        EXPECT_EQ(d.spacing[1], 2.0);
    }
    {
        xml_fixture x(form);
        // Each piece holds the coordinates of its own range: x is 1.5 and 3 in the first, 3 and
        // 4.5 in the second. The shared 3 must appear once in the joined axis. The y and z values
        // are repeated in both pieces, and x is Float64 where the others are Float32.
        auto coords = [&](int x0, int x1) {
            std::vector<double> xs;
            for (int i = x0; i <= x1; ++i)
                xs.push_back(i * 1.5);
            return "<Coordinates>" + x.array("x", "Float64", 1, xs) +
                   x.array("y", "Float32", 1, std::vector<float>{-1, 1}) +
                   x.array("z", "Float32", 1, std::vector<float>{7}) + "</Coordinates>";
        };
        const std::string a = piece(x, 1, 2, coords(1, 2)), b = piece(x, 2, 3, coords(2, 3));
        write_text(file("r.vtr"), x.file("RectilinearGrid", "<RectilinearGrid WholeExtent=\"1 3 0 1 5 5\">" + a + b +
                                                                "</RectilinearGrid>"));
        vtk_dataset d;
        ASSERT_EQ(read_vtk_xml(file("r.vtr"), d, true), 0) << err_text();
        EXPECT_EQ(d.kind, vtk_kind::rectilinear_grid);
        check_data(d);
        EXPECT_EQ(as_vector(d.axis[0]), (std::vector<float>{1.5f, 3.0f, 4.5f}));
        EXPECT_EQ(as_vector(d.axis[1]), (std::vector<float>{-1, 1}));
        EXPECT_EQ(as_vector(d.axis[2]), (std::vector<float>{7}));
    }
    {
        xml_fixture x(form);
        // Coordinates follow from i and j, with z = 0.25 * i * j, so the shared points at i = 2
        // are identical in both pieces and a misplaced point is visible in the joined list.
        auto points = [&](int x0, int x1) {
            std::vector<float> p;
            for (int j = 0; j <= 1; ++j)
                for (int i = x0; i <= x1; ++i)
                    p.insert(p.end(), {static_cast<float>(i), static_cast<float>(j), 0.25f * i * j});
            return "<Points>" + x.array("P", "Float32", 3, p) + "</Points>";
        };
        const std::string a = piece(x, 1, 2, points(1, 2)), b = piece(x, 2, 3, points(2, 3));
        write_text(file("s.vts"), x.file("StructuredGrid",
                                         "<StructuredGrid WholeExtent=\"1 3 0 1 5 5\">" + a + b + "</StructuredGrid>"));
        vtk_dataset d;
        ASSERT_EQ(read_vtk_xml(file("s.vts"), d, true), 0) << err_text();
        EXPECT_EQ(d.kind, vtk_kind::structured_grid);
        check_data(d);
        EXPECT_EQ(as_vector(d.points),
                  (std::vector<float>{1, 0, 0, 2, 0, 0, 3, 0, 0, 1, 1, 0.25f, 2, 1, 0.5f, 3, 1, 0.75f}));
        // A piece left out leaves a hole, which is an error.
        write_text(file("h.vts"),
                   x.file("StructuredGrid", "<StructuredGrid WholeExtent=\"1 3 0 1 5 5\">" + a + "</StructuredGrid>"));
        // With piece a alone, the points at x = 3 and the cell between 2 and 3 have no source.
        EXPECT_EQ(read_vtk_xml(file("h.vts"), d, true), 1);
        EXPECT_NE(err_text().find(file("h.vts") + ": the pieces do not cover the WholeExtent."), std::string::npos);
    }
}

// A .pvti: each piece file goes where the parallel file's Extent says,
// which must be the extent the piece file holds.
TEST_F(VtkXml, ParallelImagePiecesAtTheirExtents) {
    auto piece_file = [&](const std::string& name, const std::string& extent, std::vector<float> v) {
        xml_form form;
        form.format = "binary";
        form.compressor = "lz4";
        xml_fixture x(form);
        const std::string a = x.array("v", "Float32", 1, v);
        write_text(file(name),
                   x.file("ImageData", "<ImageData WholeExtent=\"" + extent +
                                           "\" Origin=\"0 0 0\" Spacing=\"1 1 1\"><Piece Extent=\"" + extent +
                                           "\"><PointData>" + a + "</PointData></Piece></ImageData>"));
    };
    // x has a single value here, so y runs fastest. The first file holds 1 2 at z = 0 and 3 4 at z
    // = 1 for y = 0..1, the second 2 5 and 4 6 for y = 1..2. They agree at y = 1, and joined they
    // read 1 2 5 and 3 4 6.
    piece_file("a.vti", "0 0 0 1 0 1", {1, 2, 3, 4});
    piece_file("b.vti", "0 0 1 2 0 1", {2, 5, 4, 6});
    auto parallel = [&](const std::string& second) {
        write_text(file("p.pvti"),
                   "<VTKFile type=\"PImageData\"><PImageData WholeExtent=\"0 0 0 2 0 1\" "
                   "Origin=\"5 6 7\" Spacing=\"1 0.5 2\"><PPointData><PDataArray type=\"Float32\" "
                   "Name=\"v\"/></PPointData><Piece Extent=\"0 0 0 1 0 1\" Source=\"a.vti\"/><Piece "
                   "Extent=\"" +
                       second + "\" Source=\"b.vti\"/></PImageData></VTKFile>");
    };
    parallel("0 0 1 2 0 1");
    vtk_dataset d;
    ASSERT_EQ(read_vtk_xml(file("p.pvti"), d, true), 0) << err_text();
    EXPECT_EQ(d.kind, vtk_kind::image_data);
    EXPECT_EQ(d.npoints, 6);
    EXPECT_EQ(d.ncells, 2);
    EXPECT_EQ(d.dims[0], 1);
    EXPECT_EQ(d.dims[1], 3);
    EXPECT_EQ(d.dims[2], 2);
    // Origin and spacing come from the parallel file. The piece files say 0 0 0 and 1 1 1, so
    // taking theirs would fail here.
    EXPECT_EQ(d.origin[1], 6.0);
    EXPECT_EQ(d.spacing[2], 2.0);
    EXPECT_EQ(as_vector(d.point_data[0].values), (std::vector<float>{1, 2, 5, 3, 4, 6}));
    // The parallel file now gives b.vti the extent of a.vti. The value count would still fit, four
    // points in both, so the extents themselves have to be compared to notice it.
    parallel("0 0 0 1 0 1");
    EXPECT_EQ(read_vtk_xml(file("p.pvti"), d, true), 1);
    EXPECT_NE(err_text().find(file("p.pvti") + ": the Extent of Piece 2 is not that of its file " + file("b.vti")),
              std::string::npos)
        << err_text();
    // A piece of another kind is refused.
    write_text(file("b.vti"), unstructured_file(xml_form()));
    // The right extent is put back first, so that the kind of the piece file is the one thing
    // wrong.
    parallel("0 0 1 2 0 1");
    EXPECT_EQ(read_vtk_xml(file("p.pvti"), d, true), 1);
    EXPECT_NE(err_text().find(file("b.vti") + ": a piece of a PImageData file is of VTKFile type UnstructuredGrid."),
              std::string::npos)
        << err_text();
}

// String and bit arrays are skipped with a log line; the XML part may run
// past the first read piece, the AppendedData tag across its end.
TEST_F(VtkXml, NonNumericArraysSkippedAndLongHeaders) {
    xml_form form;
    form.format = "appended";
    xml_fixture x(form);
    const std::string piece = unstructured_piece(x);
    const std::string skipped =
        "<DataArray type=\"String\" Name=\"title\" format=\"ascii\">72 105 0</DataArray>"
        "<DataArray type=\"Bit\" Name=\"flags\" format=\"ascii\">1 0 1</DataArray>";
    std::string text = x.file("UnstructuredGrid", "<UnstructuredGrid>" + piece + "</UnstructuredGrid>");
    // 10 is the length of "<CellData>", so the skipped arrays land just inside the element, in
    // front of the numeric one.
    const size_t cell_data = text.find("<CellData>") + 10;
    text.insert(cell_data, skipped);
    // The tag starts 5 bytes before 1 MB.
    const size_t tag = text.find("<AppendedData");
    // The comment's own markup takes 7 characters, 4 to open and 3 to close. Taking those, the
    // tag's present position and 5 from 2^20 gives the filler length that moves the tag to 5 bytes
    // before the boundary. Appended offsets count from the '_' marker, so text put in front of it
    // leaves them valid.
    text.insert(tag, "<!--" + std::string((size_t{1} << 20) - 5 - tag - 7, 'x') + "-->");
    ASSERT_EQ(text.find("<AppendedData"), (size_t{1} << 20) - 5);
    write_text(file("m.vtu"), text);
    vtk_dataset d;
    ASSERT_EQ(read_vtk_xml(file("m.vtu"), d, true), 0) << err_text();
    // The inserted arrays and the long comment must leave the dataset exactly as it is without
    // them.
    expect_unstructured(d);
    EXPECT_NE(log_text().find(file("m.vtu") + ": CellData array \"title\" of type String skipped.\n"),
              std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find(file("m.vtu") + ": CellData array \"flags\" of type Bit skipped.\n"), std::string::npos);
    // The summary counts just the arrays that were kept: p, v and c, without title and flags.
    EXPECT_NE(
        log_text().find(file("m.vtu") + ": VTK UnstructuredGrid of 14 points, 3 cells, 2 point and 1 cell arrays.\n"),
        std::string::npos);
}

// The DataSets in timestep order, the parts of one timestep together.
TEST_F(VtkXml, PvdInTimestepOrder) {
    ASSERT_EQ(run_command("mkdir -p " + path + "/d"), 0);
    write_text(file("d/s.pvd"),
               "<?xml version=\"1.0\"?>\n<VTKFile type=\"Collection\" version=\"0.1\">\n<Collection>\n"
               "<DataSet timestep=\"2.5\" part=\"1\" file=\"b1.vtu\"/>\n"
               "<DataSet timestep=\"0.5\" group=\"\" part=\"0\" file=\"sub/a0.vtu\"/>\n"
               "<DataSet timestep=\"2.5\" part=\"0\" file=\"b0.vtu\"/>\n"
               "<DataSet timestep=\"1e-1\" file=\"/abs/z.vtu\"/>\n"
               "<DataSet timestep=\"0.5\" part=\"1\" file=\"a1.vtu\"/>\n"
               "</Collection>\n</VTKFile>\n");
    std::vector<pvd_entry> steps;
    ASSERT_EQ(read_pvd(file("d/s.pvd"), steps), 0) << err_text();
    ASSERT_EQ(steps.size(), 5u);
    const std::string d = file("d/");
    // Ordered by timestep, then part, whatever the order in the file. An entry without a part gets
    // 0, a relative name is joined to the folder of the .pvd file and an absolute one stays as it
    // is. 1e-1 is read as the same double as 0.1, so the times can be compared for equality.
    const pvd_entry want[] = {{0.1, 0, "/abs/z.vtu"},
                              {0.5, 0, d + "sub/a0.vtu"},
                              {0.5, 1, d + "a1.vtu"},
                              {2.5, 0, d + "b0.vtu"},
                              {2.5, 1, d + "b1.vtu"}};
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].timestep, want[i].timestep) << i;
        EXPECT_EQ(steps[i].part, want[i].part) << i;
        EXPECT_EQ(steps[i].file, want[i].file) << i;
    }
    // A timestep that is no number fails the whole file, with the attribute and its text in the
    // message.
    write_text(file("bad.pvd"),
               "<VTKFile type=\"Collection\"><Collection><DataSet timestep=\"x\" file=\"a\"/>"
               "</Collection></VTKFile>");
    EXPECT_EQ(read_pvd(file("bad.pvd"), steps), 1);
    EXPECT_NE(err_text().find(file("bad.pvd") + ": bad timestep=\"x\" in <DataSet>."), std::string::npos) << err_text();
}

// Bad inputs: each fails with a message naming the file and what is wrong.
TEST_F(VtkXml, BadInputsNamed) {
    xml_form raw;
    raw.format = "appended";
    xml_form zlib = raw;
    zlib.compressor = "zlib";
    const std::string good_raw = unstructured_file(raw);
    const std::string good_zlib = unstructured_file(zlib);
    xml_form b64;
    b64.format = "binary";
    const std::string good_b64 = unstructured_file(b64);
    // Changes the first match alone, and fails the test when there is none. Without that check, a
    // change in the fixture's text would leave a case unedited and its failure hard to understand.
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            s.replace(at, from.size(), to);
        return s;
    };
    struct bad_case {
        std::string text;
        std::string message;
    };
    const std::string ascii = unstructured_file(xml_form());
    // A polydata of 5 points with one cell in section `name`.
    auto poly = [](const char* name, const char* conn, const char* offsets) {
        // `conn` and `offsets` are pasted in as ascii text. The section's name serves for both the
        // count attribute and the element, so "Polys" gives NumberOfPolys="1" and a Polys element.
        return std::string("<VTKFile type=\"PolyData\">\n<PolyData>\n<Piece NumberOfPoints=\"5\" NumberOf") + name +
               "=\"1\">\n<Points><DataArray type=\"Float32\" NumberOfComponents=\"3\" format=\"ascii\">" +
               "0 0 0 1 0 0 1 1 0 0 1 0 2 2 2</DataArray></Points>\n<" + name +
               "><DataArray type=\"Int32\" Name=\"connectivity\" format=\"ascii\">" + conn +
               "</DataArray><DataArray type=\"Int32\" Name=\"offsets\" format=\"ascii\">" + offsets + "</DataArray></" +
               name + ">\n</Piece>\n</PolyData>\n</VTKFile>\n";
    };
    // An edit hits its first match, so format="hex" lands on p. The raw cases rely on the order of
    // the appended data: types sits at offset 0 and p comes last, its 14 floats being the 56 bytes
    // cut short. In the base64 case c is -7 300 5, encoded as +f8sAQUA behind an 8-character
    // length header, so the '*' is character 8 + 5 = 13. Cells and entries are counted from 1,
    // points from 0.
    const std::vector<bad_case> k_cases = {
        {"<?xml version=\"1.0\"?>\n<VTKFile type=\"UnstructuredGrid\">\n  <UnstructuredGrid>\n   <Piece </VTKFile>",
         ": malformed XML at line 4, column"},
        {"<Foo/>", ": not a VTK XML file (its root element is <Foo>, not <VTKFile>)."},
        {replace(ascii, "type=\"UnstructuredGrid\"", "type=\"HyperTreeGrid\""),
         ": VTKFile type \"HyperTreeGrid\" is not read"},
        {replace(good_zlib, "vtkZLibDataCompressor", "vtkSnappyDataCompressor"),
         ": unknown compressor \"vtkSnappyDataCompressor\"."},
        {replace(ascii, "header_type=\"UInt32\"", "header_type=\"UInt16\""), ": unknown header_type \"UInt16\""},
        {replace(ascii, "byte_order=\"LittleEndian\"", "byte_order=\"Middle\""), ": unknown byte_order \"Middle\"."},
        {replace(ascii, "type=\"Int16\"", "type=\"Int128\""), ": DataArray \"c\": unknown data type \"Int128\"."},
        {replace(ascii, "\n12 10 21", "\n12 10 17"), ": Piece 1: unknown cell type 17 (cell 3)."},
        {replace(ascii, "\n12 10 21", "\n12 10 22"), ": Piece 1: cell 3 of type 22 has 3 points, not 6."},
        {replace(ascii, "8 12 15", "8 12 16"), ": DataArray \"connectivity\": 15 numbers in the text, 16 expected."},
        {replace(ascii, "8 12 15", "8 7 15"), ": Cells offset 7 of cell 2 is below the one before."},
        {replace(ascii, "\n0 1 2 3", "\n0 1 2 14"),
         ": Cells connectivity entry 4 is point 14, not one of the 14 points."},
        {replace(ascii, "-7 300 5", "-7 3x0 5"), ": DataArray \"c\": \"3x0\" is not a Int16 number."},
        {replace(ascii, "NumberOfComponents=\"3\" format=\"ascii\">\n0 0 0",
                 "NumberOfComponents=\"2\" format=\"ascii\">\n0 0 0"),
         ": DataArray \"Points\": Points have 2 components, not 3."},
        {replace(ascii, "format=\"ascii\"", "format=\"hex\""), ": DataArray \"p\": unknown format \"hex\"."},
        {replace(good_raw, "<AppendedData encoding=\"raw\">", "<AppendedData encoding=\"uu\">"),
         ": unknown AppendedData encoding \"uu\"."},
        {good_raw.substr(0, good_raw.size() - 60), ": DataArray \"p\": appended data cut short: 56 bytes at offset"},
        {good_zlib.substr(0, good_zlib.size() - 60), ": DataArray \"p\": compressed block 3 of 4 announces"},
        {replace(good_raw, "offset=\"0\"", "offset=\"999999\""),
         ": DataArray \"types\": offset 999999 beyond the appended data"},
        {replace(good_b64, "+f8sAQUA", "+f8s*QUA"), ": DataArray \"c\": character 13 is not base64."},
        {replace(good_raw, "\n   _", "\n   x"), ": no '_' starts the appended data"},
        {replace(ascii, "NumberOfPoints=\"14\"", "NumberOfPoints=\"-1\""), ": Piece 1: negative point or cell count."},
        {replace(ascii, "NumberOfCells=\"3\"", "NumberOfCells=\"3e\""), ": bad NumberOfCells=\"3e\" in <Piece>."},
        {poly("Polys", "0 1 2 3 4", "5"),
         ": Piece 1: Polys cell 1 has 5 points (only polygons of 3 and 4 points, triangles and quads, are read)."},
        {poly("Strips", "0 1", "2"), ": Piece 1: Strips cell 1 has 2 points, too few for its kind."},
        {poly("Lines", "0 1 2", "3").substr(0, 200) + "</VTKFile>", ": malformed XML at line 4, column"},
        {"<VTKFile type=\"PolyData\"><PolyData></PolyData></VTKFile>", ": no Piece in the PolyData."},
        {"<VTKFile type=\"PUnstructuredGrid\"><PUnstructuredGrid><Piece/></PUnstructuredGrid></VTKFile>",
         ": Piece 1 has no Source."},
        {"<VTKFile type=\"ImageData\"><ImageData WholeExtent=\"0 1 0 1 0 1\" Direction=\"0 1 0 1 0 0 0 0 1\">"
         "<Piece Extent=\"0 1 0 1 0 1\"/></ImageData></VTKFile>",
         ": an ImageData with a Direction other than the axes is not read."},
        {"<VTKFile type=\"ImageData\"><ImageData WholeExtent=\"0 1 0 1 0 1\"><Piece Extent=\"0 2 0 1 0 1\"/>"
         "</ImageData></VTKFile>",
         ": Piece 1: piece Extent beyond the WholeExtent."},
    };
    for (size_t i = 0; i < k_cases.size(); ++i) {
        const bad_case& c = k_cases[i];
        SCOPED_TRACE(c.message);
        // A file name of its own per case ties the expected message to that case, even if earlier
        // messages are still in the error text. The .vtu ending is used for PolyData, ImageData
        // and parallel texts as well; the kind is taken from the VTKFile type.
        const std::string name = file("bad" + std::to_string(i) + ".vtu");
        write_text(name, c.text);
        vtk_dataset d;
        EXPECT_EQ(read_vtk_xml(name, d, true), 1);
        EXPECT_NE(err_text().find(name + c.message), std::string::npos) << err_text();
        // After a failure the caller must not find a half-filled mesh: the point count has to be 0
        // even where the fault lies in a late array.
        EXPECT_EQ(d.npoints, 0);
    }
}

// A file cut at any length fails cleanly or, cut only in its closing tags,
// still reads.
TEST_F(VtkXml, CutAtEveryLength) {
    for (const char* c : {"", "zlib", "lzma"}) {
        for (const char* format : {"appended", "binary"}) {
            xml_form form;
            form.format = format;
            form.compressor = c;
            form.base64 = std::string(c) == "lzma";
            const std::string text = unstructured_file(form);
            SCOPED_TRACE(form.label());
            // A text of up to 3000 bytes is cut at each length. A longer one steps by 1 from
            // multiples of 7 and by 3 otherwise, giving 0, 1, 4, 7, 8, 11, 14 and so on: three
            // lengths in seven, which keeps the run short. The uncut text is not among them.
            for (size_t n = 0; n < text.size(); n += (text.size() > 3000 && n % 7 != 0) ? 3 : 1) {
                write_text(file("cut.vtu"), text.substr(0, n));
                vtk_dataset d;
                const int rc = read_vtk_xml(file("cut.vtu"), d, true);
                // Success is allowed, but then the dataset has to be complete; a read that returns
                // 0 with part of the data missing fails in expect_unstructured.
                ASSERT_TRUE(rc == 0 || rc == 1) << n;
                if (rc == 0)
                    expect_unstructured(d);
            }
        }
    }
}

// The real files: each reads with the counts VTK gives.
TEST_F(VtkXml, RealFilesRead) {
    const std::string dir = std::string(FILTER_SHARED_DIR) + "/data/external/vtk/";
    // One file's presence decides for the whole folder. Without the samples the test is reported
    // as skipped, not as passed.
    if (!file_exists(dir + "can.vtu"))
        GTEST_SKIP() << "no sample VTK files in " << dir;
    struct real_file {
        const char* name;
        vtk_kind kind;
        int64_t npoints, ncells;
        size_t point_arrays, cell_arrays;
    };
    // The numbers are points, cells, point arrays and cell arrays. Structured counts follow from
    // the dimensions: vase.vti has 115 * 101 * 75 = 871125 points and 114 * 100 * 74 = 843600
    // cells. The parallel moose file has 12 points and 4 cells, its piece 0 alone 6 and 2.
    const real_file k_real[] = {
        {"Bunny.vtp", vtk_kind::polydata, 872, 1502, 1, 0},
        {"Cells/Wedge.vtu", vtk_kind::unstructured_grid, 6, 1, 0, 0},
        {"Disc_BiQuadraticQuads_0_0.vtu", vtk_kind::unstructured_grid, 1569, 376, 1, 2},
        {"QuadraticPyramid.vtu", vtk_kind::unstructured_grid, 153, 48, 2, 0},
        {"RectilinearGrid.vtr", vtk_kind::rectilinear_grid, 545025, 524288, 0, 9},
        {"SemiDisk/SemiDisk-0.vtp", vtk_kind::polydata, 611, 600, 0, 0},
        {"StructuredGrid.vts", vtk_kind::structured_grid, 648, 440, 3, 0},
        {"TriQuadraticHexahedron.vtu", vtk_kind::unstructured_grid, 117, 7, 0, 1},
        // GlobalNodeId and PedigreeNodeId are idtype (Int64) arrays: numeric.
        {"can.vtu", vtk_kind::unstructured_grid, 6724, 4800, 5, 1},
        {"moose/vtk_diff_parallel_mesh_out_005.pvtu", vtk_kind::unstructured_grid, 12, 4, 2, 3},
        {"moose/vtk_diff_parallel_mesh_out_005_0.vtu", vtk_kind::unstructured_grid, 6, 2, 2, 3},
        {"notch_disp.vtu", vtk_kind::unstructured_grid, 12717, 2192, 1, 0},
        {"polyhedron2pieces.vtu", vtk_kind::unstructured_grid, 18, 4, 0, 0},
        {"tetra.vtu", vtk_kind::unstructured_grid, 22, 3, 1, 0},
        {"vase.vti", vtk_kind::image_data, 871125, 843600, 1, 0},
    };
    for (const real_file& r : k_real) {
        SCOPED_TRACE(r.name);
        vtk_dataset d;
        ASSERT_EQ(read_vtk_xml(dir + r.name, d, true), 0) << err_text();
        EXPECT_EQ(d.kind, r.kind);
        EXPECT_EQ(d.npoints, r.npoints);
        EXPECT_EQ(d.ncells, r.ncells);
        EXPECT_EQ(d.point_data.size(), r.point_arrays);
        EXPECT_EQ(d.cell_data.size(), r.cell_arrays);
        // These two kinds list their cells, so they must have one offset more than cells and three
        // coordinates per point. The structured kinds describe their cells by dimensions and are
        // left out.
        if (r.kind == vtk_kind::unstructured_grid || r.kind == vtk_kind::polydata) {
            EXPECT_EQ(static_cast<int64_t>(d.offsets.size()), d.ncells + 1);
            EXPECT_EQ(static_cast<int64_t>(d.points.size()), 3 * d.npoints);
        }
    }
    vtk_dataset d;
    // d is used again for the reads that follow, so a read must replace what an earlier one left,
    // here also across different kinds.
    ASSERT_EQ(read_vtk_xml(dir + "vase.vti", d, true), 0);
    EXPECT_EQ(d.dims[0], 115);
    EXPECT_EQ(d.dims[1], 101);
    EXPECT_EQ(d.dims[2], 75);
    ASSERT_EQ(read_vtk_xml(dir + "RectilinearGrid.vtr", d, true), 0);
    EXPECT_EQ(d.axis[0].size(), 129u);
    ASSERT_EQ(read_vtk_xml(dir + "Bunny.vtp", d, true), 0);
    // 502 vertices and 1000 triangles add up to the 1502 cells in the table.
    EXPECT_EQ(std::count(d.cell_types.begin(), d.cell_types.end(), 1), 502);
    EXPECT_EQ(std::count(d.cell_types.begin(), d.cell_types.end(), 5), 1000);
    // The string Title of can.vtu's field data is no point or cell array.
    std::vector<pvd_entry> steps;
    ASSERT_EQ(read_pvd(dir + "singleSphereAnimation.pvd", steps), 0) << err_text();
    ASSERT_EQ(steps.size(), 11u);
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].file);
        EXPECT_EQ(steps[i].timestep, static_cast<double>(i));
        // Geometry is asked for at the first step alone, the way a series on a fixed mesh is read.
        // The later steps must still report the same counts and arrays. The file names from
        // read_pvd already include the folder and are passed on as they are.
        ASSERT_EQ(read_vtk_xml(steps[i].file, d, i == 0), 0) << err_text();
        EXPECT_EQ(d.npoints, 64);
        EXPECT_EQ(d.ncells, 104);
        EXPECT_EQ(d.point_data.size(), 1u);
        EXPECT_EQ(d.cell_data.size(), 2u);
    }
}

}  // namespace
