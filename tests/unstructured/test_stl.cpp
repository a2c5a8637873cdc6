/*
 * Checks how ASCII and binary STL surfaces are read into a mesh_model, along with the text that
 * goes to the error and log files. A test builds its input as text or bytes, the fixture writes it
 * to s.stl in the test directory, points the global Fparam at it and calls one of the two readers,
 * which fills m_coords. setup_stl_geom follows a successful read, and expect_triangles then
 * compares the mesh with the corners that went in. The readers answer 0 or 255. Messages pile up
 * across reads, so tests that look at one case alone remove err.0000 or log.0000 first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "filter/core/filter_model.h"
#include "filter/core/filter_param.h"
#include "filter/unstructured/filter_stl.h"
#include "tests/support/test_support.h"

#include <omp.h>

namespace {

// Fixture that hides how the readers find their input: they take no path argument, but use the
// directory and file name held in Fparam. These are overwritten on every read, so a test that sets
// other Fparam fields keeps them.
class Stl : public test_dir {
   public:
    // Reads name from in_dir dir with the ASCII or binary reader.
    int read(mesh_model& m, const std::string& dir, const std::string& name, bool binary) {
        // The size passed to snprintf bounds the copy to the fixed array and keeps it
        // null-terminated; a longer path would be cut, and the reader would then look for another
        // file.
        std::snprintf(Fparam.in_dir, sizeof(Fparam.in_dir), "%s", dir.c_str());
        std::snprintf(Fparam.geom_file, sizeof(Fparam.geom_file), "%s", name.c_str());
        return binary ? stl_bin_read_geom(m) : stl_ascii_read_geom(m);
    }
    // Writes text to s.stl, replacing what an earlier case left there, and reads it back. The file
    // stays in place afterwards, so a test can read the same bytes again through read.
    int read_ascii(mesh_model& m, const std::string& text) {
        write_text(file("s.stl"), text);
        return read(m, path, "s.stl", false);
    }
    int read_binary(mesh_model& m, const model_array<uint8_t>& bytes) {
        write_bytes(file("s.stl"), bytes);
        return read(m, path, "s.stl", true);
    }
};

// Two facets sharing an edge.
const model_array<float> k_two = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 1.25f, 1, 0.5f, 0, 1, -2};

// The same corners as k_two, in the same order. Both facets state the normal 0 0 1, although the
// second one is tilted: the corners are what the tests compare, and the stated normal does not
// reach the checks.
const char* const k_two_text =
    "solid two\n"
    "facet normal 0 0 1\n"
    "outer loop\n"
    "vertex 0 0 0\n"
    "vertex 1 0 0\n"
    "vertex 0 1 0\n"
    "endloop\n"
    "endfacet\n"
    "facet normal 0 0 1\n"
    "outer loop\n"
    "vertex 1 0 0\n"
    "vertex 1.25 1 0.5\n"
    "vertex 0 1 -2\n"
    "endloop\n"
    "endfacet\n"
    "endsolid two\n";

// Binary STL of the given corners (9 floats per facet).
model_array<uint8_t> binary_stl(const model_array<float>& corners, const std::string& header = "test header",
                                int64_t count = -1) {
    record_writer w;
    // A negative count means "derive it": 18 corner values give 18 / 9 = 2 facets. An explicit
    // count may contradict the data, which is how the fault cases are made. It is an int64_t so
    // that 4294967295 can be passed without being taken for the default; the cast then leaves four
    // bytes with all bits set.
    w.text(header, 80).i32(static_cast<int32_t>(count < 0 ? corners.size() / 9 : count));
    for (size_t f = 0; f + 9 <= corners.size(); f += 9) {
        // One facet record is 12 bytes of normal, 36 bytes of corners and 2 attribute bytes, 50 in
        // all. With the 80-byte header and the 4-byte count, a file of n facets has 84 + 50 * n
        // bytes, so k_two gives 184.
        w.f32(0.0f).f32(0.0f).f32(1.0f);
        w.raw(&corners[f], 36);
        w.i8(7).i8(0);  // attribute bytes are skipped
    }
    return w.bytes();
}

// Compares a model, after setup_stl_geom, with the corners it was read from. Corners are not
// merged: each facet owns three nodes, so the point (1, 0, 0) of k_two is both node 2 and node 4.
// An empty corner list is allowed and stands for an empty mesh.
void expect_triangles(const mesh_model& m, const model_array<float>& corners) {
    const int64_t nf = static_cast<int64_t>(corners.size() / 9);
    EXPECT_EQ(m.m_coords, corners);
    EXPECT_EQ(m.m_nelements, nf);
    EXPECT_EQ(m.m_nnodes, 3 * nf);
    EXPECT_EQ(m.m_connectsize, 3 * nf);
    EXPECT_EQ(m.m_element_type, 2);
    EXPECT_EQ(m.m_elemcoms, 3);
    EXPECT_EQ(m.m_nkinds, 1);
    EXPECT_EQ(m.m_nullflag.size(), 1u);
    EXPECT_EQ(m.m_nulldata.size(), 1u);
    // m_types is indexed by the element type, so slot 2 holds the number of triangles.
    EXPECT_EQ(m.m_types[2], nf);
    // The sizes are asserted before the loops index these arrays. A failed ASSERT leaves this
    // helper but not the calling test, which carries on with its next statement.
    ASSERT_EQ(m.m_ids.size(), static_cast<size_t>(3 * nf));
    ASSERT_EQ(m.m_connections.size(), static_cast<size_t>(3 * nf));
    ASSERT_EQ(m.m_elemids.size(), static_cast<size_t>(nf));
    for (int64_t i = 0; i < 3 * nf; ++i) {
        // Node ids and connections count from 1, while the element ids below count from 0. For two
        // facets the nodes run from 1 to 6 and the elements are 0 and 1.
        EXPECT_EQ(m.m_ids[i], i + 1);
        EXPECT_EQ(m.m_connections[i], i + 1);
    }
    for (int64_t e = 0; e < nf; ++e) {
        EXPECT_EQ(m.m_elemids[e], e);
        EXPECT_EQ(m.m_elemtypes[e], 2);
        EXPECT_EQ(m.m_materials[e], 0);
    }
    for (int k = 0; k < 3; ++k) {
        // The expected box starts from the first corner, not from 0, so a surface lying wholly on
        // one side of the origin gets its true bounds. Without facets there is no first corner,
        // and the box is 0 on all axes.
        float lo = nf ? corners[k] : 0.0f, hi = lo;
        for (size_t i = k; i < corners.size(); i += 3)
            lo = std::min(lo, corners[i]), hi = std::max(hi, corners[i]);
        EXPECT_EQ(m.min[k], lo) << "axis " << k;
        EXPECT_EQ(m.max[k], hi) << "axis " << k;
    }
}

TEST_F(Stl, AsciiFacetsFillTheModel) {
    mesh_model m;
    // The parameter file's requests are read, never rewritten.
    Fparam.mult_element_type = 1;
    Fparam.nodesearch = 1;
    // The read has to come first: it supplies the coordinates from which setup_stl_geom numbers
    // nodes and elements.
    ASSERT_EQ(read_ascii(m, k_two_text), 0);
    ASSERT_EQ(setup_stl_geom(m), 0);
    expect_triangles(m, k_two);
    EXPECT_EQ(Fparam.mult_element_type, 1);
    EXPECT_EQ(Fparam.nodesearch, 1);
    EXPECT_EQ(err_text(), "");
    // The whole log is compared, so one additional or reordered line fails the test. The 6 is
    // three nodes for each of two facets, and the box is that of k_two: x up to 1.25, z from -2 to
    // 0.5, both extremes of z coming from the second facet.
    EXPECT_EQ(log_text(),
              " Preliminary facet Count :2   .\n"
              " Extracted 2 facets 2 .\n"
              " Try to allocate 6 (m_ids).\n"
              " NUMBER OF FACETS: 2\n"
              " |||| max ->     1.25,     1.00,     0.50\n"
              " |||| min ->     0.00,     0.00,    -2.00\n"
              " |||| m_nelements       :          2\n"
              " |||| m_connectsize     :          6\n"
              " |||| Trai    (type 2)  :          2\n"
              " |||| Quad    (type 3)  :          0\n"
              " |||| Tetra   (type 4)  :          0\n"
              " |||| Pyramid (type 5)  :          0\n"
              " |||| Prism   (type 6)  :          0\n"
              " |||| Hexa    (type 7)  :          0\n"
              " |||| Trai2   (type 9)  :          0\n"
              " |||| Quad2   (type10)  :          0\n"
              " |||| Tetra2  (type11)  :          0\n"
              " |||| Pyramid2(type12)  :          0\n"
              " |||| Prism2  (type13)  :          0\n"
              " |||| Hexa2   (type14)  :          0\n");
}

// Replaces every "\n" of text by nl.
std::string with_line_end(const std::string& text, const std::string& nl) {
    std::string out;
    for (char c : text)
        out += c == '\n' ? nl : std::string(1, c);
    return out;
}

// Variants of one surface that must all give the corners of k_two: letter case, white space, line
// ends, comments, a missing endsolid and more than one solid. Numbers differ in spelling too, such
// as 5e-1 for 0.5 and "1." for 1.
TEST_F(Stl, AsciiLayoutsGiveTheSameSurface) {
    const std::string indented =
        "solid  indented\n"
        "  facet normal  0.0E+00 0.0E+00 1.0E+00\n"
        "    outer loop\n"
        "      vertex 0 0 0\n"
        "      vertex 1 0 0\n"
        "      vertex 0 1 0\n"
        "    endloop\n"
        "  endfacet\n"
        "  facet normal 0 0 1\n"
        "    outer loop \n"
        "      vertex  1.0E+00 0.0E+00 0.0E+00\n"
        "      vertex  1.25E+00 +1.0 5e-1\n"
        "      vertex  0 1. -2.0e0\n"
        "    endloop\n"
        "  endfacet\n"
        "endsolid indented\n";
    struct layout_case {
        const char* name;
        std::string text;
    };
    std::string upper = indented;
    // Capitals reach the exponents as well, so 5e-1 becomes 5E-1. The cast to unsigned char is
    // needed because toupper is undefined for negative values other than EOF, and a plain char may
    // be negative.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string tabs = indented;
    for (char& c : tabs)
        if (c == ' ')
            c = '\t';
    std::string two = k_two_text;
    // Some cases mark a boundary. Unknown lines are passed over inside a facet, whereas one
    // between facets is an error in the fault test below. After endsolid, junk and even an
    // unfinished facet are ignored, yet a new "solid" line starts reading again and its facets
    // join the same surface.
    const layout_case k_cases[] = {
        {"column one", two},
        {"indented", indented},
        {"capitals", upper},
        {"tabs", tabs},
        {"crlf", with_line_end(indented, "\r\n")},
        {"no final line end", indented.substr(0, indented.size() - 1)},
        {"no endsolid", indented.substr(0, indented.find("endsolid"))},
        {"byte order mark", "\xEF\xBB\xBF" + indented},
        {"comments and empty lines",
         "# made by hand\n\n" + two.substr(0, two.find("facet normal 0 0 1\nouter loop\nvertex 1")) +
             "\n   \n# second\n" + two.substr(two.find("facet normal 0 0 1\nouter loop\nvertex 1"))},
        {"unknown lines inside a facet",
         "solid x\nfacet normal 0 0 1\n  color 1 2 3\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendfacet\n"
         "facet normal 0 0 1\nvertex 1 0 0\n??\nvertex 1.25 1 0.5\nvertex 0 1 -2\nendfacet\n"},
        {"two solids",
         "solid a\nfacet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendfacet\nendsolid a\n"
         "solid b\nfacet normal 0 0 1\nvertex 1 0 0\nvertex 1.25 1 0.5\nvertex 0 1 -2\nendfacet\nendsolid b\n"},
        {"text after endsolid", indented + "trailing junk\nfacet normal 0 0 1\n"},
        {"spaced keywords",
         "solid\nfacet   normal 0 0 1\nouter \t loop\nvertex 0 0 0\nvertex 1 0 0\n"
         "vertex 0 1 0\nendloop\nendfacet\nfacet normal 0 0 1\nvertex\t1\t0\t0\n"
         "vertex 1.25 1 0.5\nvertex 0 1 -2 \nendfacet\nendsolid\n"},
    };
    // Every case uses a fresh model, so no corners of the previous case can make a later one pass.
    for (const layout_case& c : k_cases) {
        SCOPED_TRACE(c.name);
        mesh_model m;
        ASSERT_EQ(read_ascii(m, c.text), 0) << err_text();
        ASSERT_EQ(setup_stl_geom(m), 0);
        expect_triangles(m, k_two);
    }
    EXPECT_EQ(err_text(), "");
}

TEST_F(Stl, AsciiLinesLongerThanAReadBuffer) {
    // Only the keyword and the numbers of a line matter; a huge solid name
    // is passed over, a huge vertex line is refused.
    std::string two = k_two_text;
    mesh_model m;
    // The name is 3 << 20 = 3145728 characters long. The rest of the text is taken from the first
    // line end of k_two_text onwards, so the facets are unchanged.
    ASSERT_EQ(read_ascii(m, "solid " + std::string(3 << 20, 'n') + two.substr(two.find('\n'))), 0) << err_text();
    EXPECT_EQ(m.m_coords, k_two);
    // The three numbers of this line are valid and followed by 3 MiB of blanks, so the length
    // alone causes the refusal.
    std::string long_vertex = "solid\nfacet normal 0 0 1\nvertex 0 0 0" + std::string(3 << 20, ' ') + "\n";
    EXPECT_EQ(read_ascii(m, long_vertex), 255);
    EXPECT_NE(err_text().find(", line 3: vertex without three finite coordinates"), std::string::npos);
}

// Coordinates must come out as the nearest float, compared without tolerance. 16777217 is 2^24 +
// 1, which lies halfway between two floats and goes to the even one, 16777216. A value too small
// for a float, such as 1e-50, becomes 0 and is accepted, unlike 1e39, which is refused as not
// finite in the fault test.
TEST_F(Stl, AsciiNumbersAreExact) {
    struct number_case {
        const char* text;
        float value;
    };
    const number_case k_cases[] = {
        {"0.1", 0.1f},
        {"-3.4028235e38", -3.4028235e38f},
        {"1e-50", 0.0f},
        {"1.17549435E-38", 1.17549435e-38f},
        {"+7", 7.0f},
        {".5", 0.5f},
        {"16777217", 16777216.0f},
        {"2.5e+01", 25.0f},
    };
    for (const number_case& c : k_cases) {
        SCOPED_TRACE(c.text);
        mesh_model m;
        std::string t = std::string("solid\nfacet normal 0 0 1\nvertex ") + c.text + " 0 0\nvertex 0 0 0\n" +
                        "vertex 0 0 0\nendfacet\n";
        ASSERT_EQ(read_ascii(m, t), 0) << err_text();
        ASSERT_EQ(m.m_coords.size(), 9u);
        EXPECT_EQ(m.m_coords[0], c.value);
    }
}

// Each text has one fault, and the message must give the line where it was noticed and, for a
// fault in the facet structure, the line where that facet began.
TEST_F(Stl, AsciiFaultsAreErrorsNamingTheFile) {
    const std::string head = "solid x\nfacet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendfacet\n";
    struct fault_case {
        std::string text;
        const char* message;  // after "STL ASCII input file <path>"
        int v;                // coordinate values stored before the fault
    };
    const fault_case k_cases[] = {
        {head + "facet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nendfacet\n",
         ", line 10: the facet of line 7 has 2 vertices, not 3.\n", 9},
        {head + "facet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\n", ": the facet of line 7 has no endfacet.\n", 9},
        {head + "facet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nvertex 1 1 0\nendfacet\n",
         ", line 11: the facet of line 7 has more than 3 vertices.\n", 9},
        {head + "facet normal 0 0 1\nvertex 0 0 0\nfacet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 "
                "0\nendfacet\n",
         ", line 9: the facet of line 7 has no endfacet.\n", 9},
        {head + "outer loop\nvertex 0 0 0\n", ", line 8: vertex outside a facet.\n", 9},
        {head + "facet normal 0 0 1\nvertex 0 x 0\n",
         ", line 8: vertex without three finite coordinates: 'vertex 0 x 0'.\n", 9},
        {head + "facet normal 0 0 1\nvertex 0 0\n",
         ", line 8: vertex without three finite coordinates: 'vertex 0 0'.\n", 9},
        {head + "facet normal 0 0 1\nvertex 0 nan 0\n",
         ", line 8: vertex without three finite coordinates: 'vertex 0 nan 0'.\n", 9},
        {head + "facet normal 0 0 1\nvertex 0 1e39 0\n",
         ", line 8: vertex without three finite coordinates: 'vertex 0 1e39 0'.\n", 9},
        {head + "facet normal 0 0 1\nvertex 0 0 0,5\n",
         ", line 8: vertex without three finite coordinates: 'vertex 0 0 0,5'.\n", 9},
        {"solid x\n\tfacet normal 0 0 1\r\nvertex 1\x01 0 0\n",
         ", line 3: vertex without three finite coordinates: 'vertex 1? 0 0'.\n", 0},
        {head + "hello world\n", ", line 7: not an STL keyword: 'hello world'.\n", 9},
        {"solid x\nfacet normal 0 0 1\nvertex 0 0 0\n" + std::string(3, '\0') + "\n",
         ", line 4: binary content (NUL bytes): is it a binary STL file?\n", 0},
    };
    for (const fault_case& c : k_cases) {
        SCOPED_TRACE(c.message);
        mesh_model m;
        // Errors of earlier cases would stay in the file, and find could then match one of them
        // instead of this case's message.
        std::remove(file("err.0000").c_str());
        EXPECT_EQ(read_ascii(m, c.text), 255);
        std::string err = err_text();
        // The messages are searched for rather than compared whole because some faults write a
        // further line between these two, such as " Unexpected end of file".
        EXPECT_NE(err.find(" STL ASCII input file " + file("s.stl") + c.message), std::string::npos) << err;
        EXPECT_NE(
            err.find(" ERROR: The stl_ascii_read function did not execute correctly:" + std::to_string(c.v) + "   .\n"),
            std::string::npos)
            << err;
        // Although v values had been stored when the fault was met, the caller must not be left
        // with a partial surface.
        EXPECT_TRUE(m.m_coords.empty());
    }
}

// Compares complete error and log texts, including the order of their lines. The count in the last
// error line is 0 here because the open facet's single vertex is not counted.
TEST_F(Stl, AsciiKeepsTheFixedMessages) {
    mesh_model m;
    EXPECT_EQ(read_ascii(m, "solid x\nfacet normal 0 0 1\nvertex 0 0 0\nendsolid\n"), 255);
    // The file and line come first: they are the cause on the terminal.
    EXPECT_EQ(err_text(), " STL ASCII input file " + file("s.stl") +
                              ", line 4: endsolid inside the facet of line 2.\n"
                              " Unexpected 'endsolid'\n"
                              " ERROR: The stl_ascii_read function did not execute correctly:0   .\n");
    std::remove(file("err.0000").c_str());
    EXPECT_EQ(read_ascii(m, "solid x\nfacet normal 0 0 1\nvertex 0 0 0\n"), 255);
    EXPECT_EQ(err_text(), " STL ASCII input file " + file("s.stl") +
                              ": the facet of line 2 has no endfacet.\n"
                              " Unexpected end of file\n"
                              " ERROR: The stl_ascii_read function did not execute correctly:0   .\n");
    std::remove(file("log.0000").c_str());
    // A solid without facets succeeds and logs both counts as 0. The next text fails at its first
    // line, so its run logs the preliminary count but no extracted count.
    EXPECT_EQ(read_ascii(m, "solid x\nendsolid x\n"), 0);
    EXPECT_EQ(read_ascii(m, "bad\n"), 255);
    EXPECT_EQ(log_text(),
              " Preliminary facet Count :0   .\n"
              " Extracted 0 facets 0 .\n"
              " Preliminary facet Count :0   .\n"
              "  Bad STL command in facet  bad.\n");

    std::remove(file("err.0000").c_str());
    // Both readers run without clearing the file between them, so the text compared holds the
    // ASCII reader's two lines followed by the binary reader's one.
    EXPECT_EQ(read(m, path, "missing.stl", false), 255);
    EXPECT_EQ(read(m, path, "missing.stl", true), 255);
    EXPECT_EQ(err_text(), " ERROR: Can't open the STL ASCII input file: " + file("missing.stl") +
                              "\n"
                              " ERROR: The stl_ascii_read function did not execute correctly:0   .\n"
                              " Can't STL Binary input: " +
                              file("missing.stl") + "\n");
}

// A header that starts with "solid" does not stop the binary reader: the caller chooses the
// format, and the contents do not change that choice.
TEST_F(Stl, BinaryFacetsFillTheModel) {
    mesh_model m;
    ASSERT_EQ(read_binary(m, binary_stl(k_two, "solid but binary")), 0);
    ASSERT_EQ(setup_stl_geom(m), 0);
    expect_triangles(m, k_two);
    EXPECT_EQ(err_text(), "");
    std::string log = log_text();
    // The header is logged at its full width of 80: 16 characters of text and 64 blanks. The log
    // is cut at the allocation line, since the remainder has the form already checked for the
    // ASCII reader.
    EXPECT_EQ(log.substr(0, log.find(" Try to allocate")),
              " Header : solid but binary" + std::string(64, ' ') + "\n Number of facets : 2 \n");
}

TEST_F(Stl, EmptySurfacesReadAsEmptyMeshes) {
    // 0 facets is a valid (if useless) STL: the mesh is empty, the box 0.
    struct empty_case {
        const char* name;
        model_array<uint8_t> bytes;
        bool binary;
    };
    std::string text = "solid empty\nendsolid empty\n";
    // A file of zero bytes is an empty surface for the ASCII reader only. The binary reader needs
    // at least the 84 bytes of header and count and refuses it, as the next test shows.
    const empty_case k_cases[] = {
        {"binary", binary_stl({}), true},
        {"ascii", model_array<uint8_t>(text.begin(), text.end()), false},
        {"empty ascii file", {}, false},
    };
    for (const empty_case& c : k_cases) {
        SCOPED_TRACE(c.name);
        mesh_model m;
        write_bytes(file("s.stl"), c.bytes);
        // The reader differs from case to case, so the bytes are written directly and read is
        // called with the flag instead of going through read_ascii or read_binary.
        ASSERT_EQ(read(m, path, "s.stl", c.binary), 0);
        ASSERT_EQ(setup_stl_geom(m), 0);
        expect_triangles(m, {});
    }
    EXPECT_EQ(err_text(), "");
}

// Checks that a wrong size, an impossible count or a coordinate that is not finite ends the read
// with one exact message and no corners. Facets are numbered from 1 in these messages.
TEST_F(Stl, BinaryFaultsAreErrorsNamingTheFile) {
    model_array<uint8_t> three =
        binary_stl({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6});
    model_array<uint8_t> short_one = three;
    // Keeps the header, two whole facets and 10 bytes of the third: 84 + 100 + 10 = 194 bytes,
    // where the count of 3 calls for 234.
    short_one.resize(84 + 2 * 50 + 10);
    model_array<float> nan_corner(k_two);
    // Value 13 lies in the second group of nine, hence "facet 2" in the message.
    nan_corner[13] = std::numeric_limits<float>::quiet_NaN();
    model_array<float> inf_corner(k_two);
    inf_corner[0] = std::numeric_limits<float>::infinity();
    // Enough facets for the parallel path: the first bad facet is named.
    model_array<float> many(9 * 10000, 1.0f);
    // The later facet, 9000, is spoiled as well as facet 7000, so the report must pick the smaller
    // number whichever is found first.
    many[9 * 8999 + 4] = -std::numeric_limits<float>::infinity();
    many[9 * 6999 + 8] = std::numeric_limits<float>::quiet_NaN();
    // Bad facets in pieces read at once (a few thousand facets each): the
    // first in the file is named, not the first found.
    model_array<float> spread(9 * 20000, 1.0f);
    // Indexes count from 0 and messages from 1, so 5000 is the facet reported as 5001. The
    // neighbour 5300 comes later in the file and must not be named in its place.
    for (int64_t facet : {19000, 12000, 5300, 5000})
        spread[static_cast<size_t>(9 * facet + 1)] = std::numeric_limits<float>::quiet_NaN();
    std::string ascii = k_two_text;
    // An AVS UCD text given as the binary surface.
    std::string ucd = "# a mesh\n";
    for (int n = 1; n <= 12; ++n)
        ucd += std::to_string(n) + " 0.5 1.5 2.5\n";
    struct fault_case {
        model_array<uint8_t> bytes;
        std::string message;  // after "STL binary input file <path>: "
    };
    // The limit is 715827882 because three nodes per facet give 2147483646, the largest multiple
    // of 3 that fits a signed 32-bit number. When text is read as binary, bytes 80 to 83 become
    // the count: in k_two_text they are "ndlo" from "endloop", little-endian 1869374574, and in
    // the UCD text " 0.5", or 892219424. The check on "solid" ignores case, as the "SOLID x" case
    // shows.
    const fault_case k_cases[] = {
        {short_one, "3 facets announced need 234 bytes, the file has 194.\n"},
        {model_array<uint8_t>(three.begin(), three.begin() + 83),
         "83 bytes, shorter than the 84 bytes of header and facet count.\n"},
        {{}, "0 bytes, shorter than the 84 bytes of header and facet count.\n"},
        {binary_stl(k_two, "x", 4294967295), "4294967295 facets, more than the 715827882 this converter can number.\n"},
        {binary_stl(k_two, "x", 715827882), "715827882 facets announced need 35791394184 bytes, the file has 184.\n"},
        {binary_stl(nan_corner), "facet 2 has a coordinate that is not a finite number.\n"},
        {binary_stl(inf_corner), "facet 1 has a coordinate that is not a finite number.\n"},
        {binary_stl(many), "facet 7000 has a coordinate that is not a finite number.\n"},
        {binary_stl(spread), "facet 5001 has a coordinate that is not a finite number.\n"},
        {model_array<uint8_t>(ascii.begin(), ascii.end()),
         "1869374574 facets, more than the 715827882 this converter can number (the header starts with \"solid\": "
         "is it an ASCII STL file?).\n"},
        {binary_stl(k_two, "SOLID x", 3),
         "3 facets announced need 234 bytes, the file has 184 (the header starts with \"solid\": is it an ASCII STL "
         "file?).\n"},
        {model_array<uint8_t>(ucd.begin(), ucd.end()),
         "892219424 facets, more than the 715827882 this converter can number (its first bytes are text: is it a "
         "text file, not a binary STL?).\n"},
    };
    for (const fault_case& c : k_cases) {
        SCOPED_TRACE(c.message);
        std::remove(file("err.0000").c_str());
        mesh_model m;
        EXPECT_EQ(read_binary(m, c.bytes), 255);
        // Compared whole, not searched: the binary reader must write this one line and nothing
        // after it.
        EXPECT_EQ(err_text(), " STL binary input file " + file("s.stl") + ": " + c.message);
        EXPECT_TRUE(m.m_coords.empty());
    }
}

TEST_F(Stl, BinaryLargeFileReadsInPieces) {
    // More facets than one read takes: every facet lands at its own place.
    const int64_t nf = 300000;
    // Values are f + 0.125 * k, which a float holds exactly at this size, so a facet stored in the
    // wrong place shows up as a difference. The file has 84 + 50 * 300000 = 15000084 bytes.
    model_array<float> corners(static_cast<size_t>(9 * nf));
    for (int64_t f = 0; f < nf; ++f)
        for (int k = 0; k < 9; ++k)
            corners[static_cast<size_t>(9 * f + k)] = static_cast<float>(f) + 0.125f * static_cast<float>(k);
    mesh_model m;
    ASSERT_EQ(read_binary(m, binary_stl(corners)), 0);
    EXPECT_TRUE(m.m_coords == corners);
    ASSERT_EQ(setup_stl_geom(m), 0);
    EXPECT_EQ(m.m_connections.back(), 3 * nf);
    // The z values of a facet are at k = 2, 5 and 8, so the largest is the last facet's number,
    // 299999, plus 0.125 * 8 = 1.
    EXPECT_EQ(m.max[2], static_cast<float>(nf - 1) + 1.0f);
}

// The binary reader takes the surface's box as it reads, piece by piece on
// several threads: the same box, bit for bit, as one pass over the corners,
// which keeps the first of equal bounds met (-0 before 0 or 0 before -0).
TEST_F(Stl, BinaryReaderTakesTheBoxAsItReads) {
    // The OpenMP thread count outlives this test, so it is saved here and put back after the runs
    // below.
    const int threads = omp_get_max_threads();
    const int64_t nf = 40000;  // several pieces
    for (bool negative_zero_first : {true, false}) {
        model_array<float> corners(static_cast<size_t>(9 * nf));
        // The remainder is between 0 and 999, so the filler values run from 1 to 1000. The bounds
        // planted below lie outside that range or, for z, at zero, and cannot be met by chance.
        for (int64_t f = 0; f < nf; ++f)
            for (int k = 0; k < 9; ++k)
                corners[static_cast<size_t>(9 * f + k)] = 1.0f + static_cast<float>((f * 7919 + k * 104729) % 1000);
        // x reaches its bounds in a late piece, y in an early one; z's
        // lowest value is a zero of either sign, once in each half.
        corners[static_cast<size_t>(9 * (nf - 3) + 3)] = -5.0f;
        corners[static_cast<size_t>(9 * (nf - 2))] = 2000.0f;
        corners[static_cast<size_t>(9 * 1 + 4)] = -7.5f;
        corners[static_cast<size_t>(9 * 2 + 7)] = 3000.0f;
        corners[static_cast<size_t>(9 * 100 + 2)] = negative_zero_first ? -0.0f : 0.0f;
        corners[static_cast<size_t>(9 * (nf - 100) + 5)] = negative_zero_first ? 0.0f : -0.0f;
        for (int t : {1, 3, 4}) {
            SCOPED_TRACE(testing::Message() << "-0 first " << negative_zero_first << ", " << t << " threads");
            omp_set_num_threads(t);
            mesh_model m;
            ASSERT_EQ(read_binary(m, binary_stl(corners)), 0);
            float lo[3], hi[3];
            // The reference is one pass over all 3 * nf corners. setup_stl_geom is not called
            // here, so m.min and m.max are what the reader itself left.
            find_bounding_box(corners.data(), 3 * nf, lo, hi);
            // Bytes are compared because -0.0f == 0.0f holds, and an ordinary comparison would
            // miss a zero of the wrong sign.
            EXPECT_EQ(std::memcmp(m.min, lo, sizeof lo), 0);
            EXPECT_EQ(std::memcmp(m.max, hi, sizeof hi), 0);
            // Pieces must be combined in file order: if a late piece finished first and its zero
            // were kept, the sign would be that of the second zero.
            EXPECT_EQ(std::signbit(m.min[2]), negative_zero_first);
            EXPECT_EQ(m.min[0], -5.0f);
            EXPECT_EQ(m.max[1], 3000.0f);
        }
        omp_set_num_threads(threads);
    }
    mesh_model empty;
    // The model starts with a box of 9 to show that an empty surface sets the bounds to 0 instead
    // of leaving the old ones.
    empty.min[0] = empty.max[0] = 9.0f;
    ASSERT_EQ(read_binary(empty, binary_stl({})), 0);
    EXPECT_EQ(empty.min[0], 0.0f);
    EXPECT_EQ(empty.max[0], 0.0f);
}

TEST_F(Stl, BinaryExtraBytesAreIgnoredWithANote) {
    model_array<uint8_t> bytes = binary_stl(k_two);
    // Surplus bytes are the opposite of a short file: the announced facets are all there, so the
    // read succeeds and the note goes to the log, not to the error file.
    bytes.insert(bytes.end(), 7, 0xEE);
    mesh_model m;
    ASSERT_EQ(read_binary(m, bytes), 0);
    EXPECT_EQ(m.m_coords, k_two);
    EXPECT_NE(
        log_text().find(" STL binary input file " + file("s.stl") + ": 7 bytes after the last facet are ignored.\n"),
        std::string::npos);
}

TEST_F(Stl, SolidHeaderBinaryIsNoAsciiSurface) {
    // A binary file whose header starts with "solid" read with the ASCII key
    // must fail, not give an empty or partial surface.
    mesh_model m;
    // The binary read proves the file is valid, so the failure of the ASCII read that follows, on
    // the same s.stl, is due to the format alone.
    EXPECT_EQ(read_binary(m, binary_stl(k_two, "solid unit_cube")), 0);
    EXPECT_EQ(read(m, path, "s.stl", false), 255);
    EXPECT_NE(err_text().find("binary content (NUL bytes)"), std::string::npos) << err_text();
}

// Reads every prefix of a three-facet file, from zero bytes to the full length. A cut binary file
// must always fail, because its count still announces three facets or is itself incomplete. A cut
// ASCII file may succeed when the cut falls outside a facet.
TEST_F(Stl, TruncatedFilesNeverCrash) {
    const model_array<float> corners = {0,    0, 0, 1, 0,  0, 0, 1, 0, 1, 1, 1, 2, 2,
                                        2.5f, 3, 3, 3, -4, 4, 4, 5, 5, 5, 6, 6, 6};
    model_array<uint8_t> bin = binary_stl(corners);
    for (size_t n = 0; n <= bin.size(); ++n) {
        mesh_model m;
        int rc = read_binary(m, model_array<uint8_t>(bin.begin(), bin.begin() + static_cast<int64_t>(n)));
        ASSERT_EQ(rc, n == bin.size() ? 0 : 255) << "length " << n;
    }
    std::string text = "solid t\n";
    for (size_t f = 0; f < corners.size(); f += 9) {
        text += "  facet normal 0 0 1\n    outer loop\n";
        for (size_t c = 0; c < 9; c += 3)
            text += "      vertex " + std::to_string(corners[f + c]) + " " + std::to_string(corners[f + c + 1]) + " " +
                    std::to_string(corners[f + c + 2]) + "\n";
        text += "    endloop\n  endfacet\n";
    }
    text += "endsolid t\n";
    int complete = 0;
    for (size_t n = 0; n <= text.size(); ++n) {
        mesh_model m;
        // A cut inside a number, such as 2.5 shortened to 2, leaves its facet without endfacet.
        // The read then fails, so an altered coordinate does not get through.
        int rc = read_ascii(m, text.substr(0, n));
        ASSERT_TRUE(rc == 0 || rc == 255) << "length " << n;
        if (rc != 0)
            continue;
        ASSERT_EQ(setup_stl_geom(m), 0);
        // Whatever is read is a prefix of the whole surface.
        ASSERT_LE(m.m_coords.size(), corners.size());
        // This form of std::equal takes no end for the second range, so the size check before it
        // is what keeps the comparison inside corners.
        ASSERT_TRUE(std::equal(m.m_coords.begin(), m.m_coords.end(), corners.begin())) << "length " << n;
        // Counts the prefixes that gave all three facets. Requiring at least one keeps the test
        // from passing merely because every prefix was refused.
        complete += m.m_nelements == 3;
    }
    EXPECT_GT(complete, 0);
}

// Expected facet count and bounding box of a sample file. The tolerance allows for the rounded
// decimals in the table; 0 asks for exact equality.
struct real_file {
    const char* name;
    bool binary;
    int facets;
    float lo[3], hi[3];
    float tolerance;
};

const real_file k_real[] = {
    {"42400-IDGH.stl", true, 11036, {122.38f, 80.78f, 220.54f}, {134.44f, 92.23f, 226.43f}, 0.01f},
    {"numpystl_Star_binary.stl", true, 68, {0, 0, 0}, {2.598f, 0.35f, 3}, 0.001f},
    {"numpystl_Star_ascii.stl", false, 68, {0, 0, 0}, {2.598f, 0.35f, 3}, 0.001f},
    {"numpystl_Cube_ascii_crlf.stl", false, 12, {0, 0, 0}, {2, 2, 2}, 0},
    {"admesh_block_ascii.stl", false, 12, {-1.9685f, -1.9685f, -1.9685f}, {1.9685f, 1.9685f, 1.9685f}, 0.0001f},
    {"admesh_block_binary.stl", true, 12, {-1.9685f, -1.9685f, -1.9685f}, {1.9685f, 1.9685f, 1.9685f}, 0.0001f},
    {"admesh_block_uppercase_ascii.stl",
     false,
     12,
     {-1.9685f, -1.9685f, -1.9685f},
     {1.9685f, 1.9685f, 1.9685f},
     0.0001f},
    {"trimesh_unit_cube_solid_header_binary.stl", true, 12, {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}, 0},
    {"trimesh_empty_ascii.stl", false, 0, {0, 0, 0}, {0, 0, 0}, 0},
    {"trimesh_empty_binary.stl", true, 0, {0, 0, 0}, {0, 0, 0}, 0},
};

TEST_F(Stl, RealFilesRead) {
    const std::string dir = FILTER_SHARED_DIR "/data/external/stl";
    // The sample files may be absent, in which case the test is skipped, not failed. One file
    // stands for the set: if it exists and another is missing, the read of that other file returns
    // 255 and the test fails.
    if (!file_exists(dir + "/42400-IDGH.stl"))
        GTEST_SKIP() << "no sample STL files in " << dir;
    model_array<float> star_ascii, star_binary, block_ascii, block_upper, block_binary;
    for (const real_file& r : k_real) {
        SCOPED_TRACE(r.name);
        mesh_model m;
        ASSERT_EQ(read(m, dir, r.name, r.binary), 0) << err_text();
        ASSERT_EQ(setup_stl_geom(m), 0);
        EXPECT_EQ(m.m_nelements, r.facets);
        EXPECT_EQ(m.m_nnodes, 3 * r.facets);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(m.min[k], r.lo[k], r.tolerance) << "axis " << k;
            EXPECT_NEAR(m.max[k], r.hi[k], r.tolerance) << "axis " << k;
        }
        // Keeps the corners of models that exist in several encodings, to be compared with one
        // another after the loop.
        std::string name = r.name;
        if (name == "numpystl_Star_ascii.stl")
            star_ascii = m.m_coords;
        if (name == "numpystl_Star_binary.stl")
            star_binary = m.m_coords;
        if (name == "admesh_block_ascii.stl")
            block_ascii = m.m_coords;
        if (name == "admesh_block_uppercase_ascii.stl")
            block_upper = m.m_coords;
        if (name == "admesh_block_binary.stl")
            block_binary = m.m_coords;
    }
    EXPECT_EQ(err_text(), "");
    // The ASCII and binary copies of a model hold the same corners.
    auto expect_close = [](const model_array<float>& a, const model_array<float>& b, float tol) {
        // Sizes are checked before indexing, because b is read at the positions of a. The
        // comparison goes value by value, so facets and corners must also come in the same order
        // in both files.
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_NEAR(a[i], b[i], tol) << "value " << i;
    };
    // A small tolerance is needed because the ASCII copies hold decimal numbers, which need not
    // give back the same float as the binary copies.
    expect_close(star_ascii, star_binary, 1e-5f);
    expect_close(block_ascii, block_binary, 1e-6f);
    expect_close(block_upper, block_binary, 1e-6f);
}

// Keeps the shipped example usable: the surface must read without error, and its parameter file
// must name that surface with exactly this key and spacing.
TEST_F(Stl, ExampleSurfaceReads) {
    mesh_model m;
    ASSERT_EQ(read(m, FILTER_SOURCE_DIR "/examples/stl", "torus.stl", false), 0) << err_text();
    ASSERT_EQ(setup_stl_geom(m), 0);
    EXPECT_EQ(m.m_nelements, 294);
    std::string params = read_file(FILTER_SOURCE_DIR "/examples/stl/params.txt");
    EXPECT_NE(params.find("stl_ascii_file = torus.stl\n"), std::string::npos);
}

}  // namespace
