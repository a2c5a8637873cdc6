#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "filter/core/filter_model.h"
#include "filter/core/filter_param.h"
#include "filter/unstructured/filter_stl.h"
#include "filter/unstructured/filter_stl_ascii.h"
#include "tests/support/test_support.h"

namespace {

constexpr int64_t k_max_facets = INT32_MAX / 3;

// What one reader gave: status, coordinates and both message files.
struct outcome {
    int status = 0;
    model_array<float> coords;
    int64_t facets = 0;
    std::string log;
    std::string err;
};

class StlAscii : public test_dir {
   public:
    std::string stl() const { return file("s.stl"); }
    void write(const std::string& text) {
        write_text(stl(), text);
        std::snprintf(Fparam.in_dir, sizeof(Fparam.in_dir), "%s", path.c_str());
        std::snprintf(Fparam.geom_file, sizeof(Fparam.geom_file), "%s", "s.stl");
    }
    // The file read by the reader the converter calls, or by the line reader.
    outcome read(bool lines) {
        std::remove(file("log.0000").c_str());
        std::remove(file("err.0000").c_str());
        mesh_model m;
        outcome o;
        o.status = lines ? stl_ascii_read_lines(m) : stl_ascii_read_geom(m);
        o.coords = m.m_coords;
        o.facets = m.m_nelements;
        o.log = log_text();
        o.err = err_text();
        return o;
    }
    // Both readers give the same model and the same messages.
    outcome expect_same_as_lines() {
        const outcome fast = read(false);
        const outcome lines = read(true);
        EXPECT_EQ(fast.status, lines.status);
        EXPECT_TRUE(same_bits(fast.coords, lines.coords));
        EXPECT_EQ(fast.facets, lines.facets);
        EXPECT_EQ(fast.log, lines.log);
        EXPECT_EQ(fast.err, lines.err);
        return lines;
    }
    static bool same_bits(const model_array<float>& a, const model_array<float>& b) {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), 4 * a.size()) == 0);
    }
};

// A number written in one of several forms, all read exactly.
std::string number(double x, int form) {
    char s[64];
    switch (form % 6) {
        case 0: std::snprintf(s, sizeof s, "%.9g", x); break;
        case 1: std::snprintf(s, sizeof s, "%.6e", x); break;
        case 2: std::snprintf(s, sizeof s, "%+.4f", x); break;
        case 3: std::snprintf(s, sizeof s, "%.17g", x); break;  // more digits than the short parse takes
        case 4: std::snprintf(s, sizeof s, "%.3E", x * 1e-40); break;  // denormal or zero
        default: std::snprintf(s, sizeof s, "%g", -x); break;
    }
    return s;
}

// n facets in every layout the line reader takes: indents, letter cases,
// CR LF lines, comments, empty and blank lines, unknown lines inside facets,
// facets without loop lines, odd blanks, text after the numbers, glued
// numbers, and with `solids` several solids. With `facet_lines` it gives
// each facet's first line.
std::string varied_surface(int n, bool solids, std::vector<int>* facet_lines = nullptr) {
    static const char* const k_indent[] = {"", "  ", "\t", " \t "};
    std::string t = "solid varied\n";
    int line = 1;
    auto put = [&](const std::string& s, int i) {
        std::string l = k_indent[i % 4] + s;
        if (i % 3 == 1)
            for (char& c : l)
                c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        t += l + (i % 8 == 5 ? "\r\n" : "\n");
        ++line;
    };
    for (int i = 0; i < n; ++i) {
        if (i % 5 == 0)
            put("# facet " + std::to_string(i), i);
        if (i % 7 == 0)
            put("", i);
        if (i % 11 == 0)
            put("   ", i);
        if (solids && i > 0 && i % 100 == 0) {
            put("endsolid varied", i);
            put("solid next", i);
        }
        if (facet_lines)
            facet_lines->push_back(line + 1);
        put(i % 23 == 0 ? "facet  \t normal nan x" : "facet normal 0 0 1", i);
        if (i % 3 != 0)
            put("outer loop", i);
        for (int k = 0; k < 3; ++k) {
            std::string v = i % 17 == 0 ? "vertex" : "vertex ";
            for (int c = 0; c < 3; ++c)
                v += (c ? (i % 2 ? " " : " \t") : "") + number(i * 0.37 + k * 1.25 - c * 3.5, i + k + c);
            if (i % 19 == 0)
                v += " trailing words";
            put(v, i);
            if (i % 13 == 0 && k == 1)
                put("color 1 2 3", i);
        }
        if (i % 3 != 0)
            put("endloop", i);
        put("endfacet", i);
    }
    t += "endsolid next\n";
    return t;
}

TEST_F(StlAscii, EveryLayoutReadsAsTheLineReaderReadsIt) {
    struct text_case {
        const char* name;
        std::string text;
    };
    const std::string surface = varied_surface(300, true);
    const text_case k_texts[] = {
        {"varied", surface},
        {"no final line end", surface.substr(0, surface.size() - 1)},
        {"no endsolid", surface.substr(0, surface.rfind("endsolid"))},
        {"crlf everywhere", [&] {
             std::string s;
             for (char c : surface)
                 s += c == '\n' && !s.empty() && s.back() != '\r' ? "\r\n" : std::string(1, c);
             return s;
         }()},
        {"one facet", "solid\nfacet normal 0 0 1\nvertex 1 2 3\nvertex 4 5 6\nvertex 7 8 9\nendfacet"},
        {"only a solid", "solid x\nendsolid x\n"},
        {"empty", ""},
    };
    // Pieces of every size, down to a few bytes: the cuts fall before any
    // facet line, or nowhere.
    const int64_t k_pieces[] = {0, 5, 100, 333, 2048, 100000};
    for (const text_case& c : k_texts) {
        SCOPED_TRACE(c.name);
        write(c.text);
        const outcome lines = read(true);
        ASSERT_EQ(lines.status, 0) << lines.err;
        for (int64_t piece : k_pieces) {
            SCOPED_TRACE("piece " + std::to_string(piece));
            model_array<float> coords = {1.0f};
            ASSERT_TRUE(stl_ascii_fast_read(stl().c_str(), coords, k_max_facets, piece));
            EXPECT_TRUE(same_bits(coords, lines.coords));
        }
        expect_same_as_lines();
    }
    EXPECT_EQ(err_text(), "");
}

TEST_F(StlAscii, FaultsInTheMiddleOfABigFileGetTheLineReadersMessages) {
    // Over 5 MB, in many pieces. The fault sits at facet 17000.
    // One solid: after an endsolid, a line that is no keyword ends the text.
    std::vector<int> facet_lines;
    const std::string surface = varied_surface(24000, false, &facet_lines);
    const int at_line = facet_lines[17000];
    size_t at = 0;
    for (int l = 1; l < at_line; ++l)
        at = surface.find('\n', at) + 1;
    const std::string before = surface.substr(0, at);
    const std::string after = surface.substr(at);
    const std::string facet = "facet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendfacet\n";
    struct fault_case {
        const char* name;
        std::string inserted;  // before the facet line of facet 17000
        int status;
        std::string message;  // in the error file, after "STL ASCII input file <path>"
    };
    const std::string n = std::to_string(at_line);
    const std::string n1 = std::to_string(at_line + 1);
    const std::string n2 = std::to_string(at_line + 2);
    const fault_case k_faults[] = {
        {"bad number", "facet normal 0 0 1\nvertex 0 x 0\n", 255,
         ", line " + n1 + ": vertex without three finite coordinates: 'vertex 0 x 0'.\n"},
        {"too large", "facet normal 0 0 1\nvertex 0 1e39 0\n", 255,
         ", line " + n1 + ": vertex without three finite coordinates: 'vertex 0 1e39 0'.\n"},
        {"carriage return inside", "facet normal 0 0 1\nvertex 0 1\r 0\n", 255,
         ", line " + n1 + ": vertex without three finite coordinates: 'vertex 0 1? 0'.\n"},
        {"two vertices", "facet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nendfacet\n", 255,
         ", line " + std::to_string(at_line + 3) + ": the facet of line " + n + " has 2 vertices, not 3.\n"},
        {"four vertices", "facet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nvertex 0 1 0\n", 255,
         ", line " + std::to_string(at_line + 4) + ": the facet of line " + n + " has more than 3 vertices.\n"},
        {"no endfacet", "facet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n", 255,
         ", line " + std::to_string(at_line + 4) + ": the facet of line " + n + " has no endfacet.\n"},
        {"endsolid inside", "facet normal 0 0 1\nendsolid\n", 255,
         ", line " + n1 + ": endsolid inside the facet of line " + n + ".\n"},
        {"vertex outside", "vertex 0 0 0\n", 255, ", line " + n + ": vertex outside a facet.\n"},
        {"no keyword", "hello world\n", 255, ", line " + n + ": not an STL keyword: 'hello world'.\n"},
        {"nul byte", std::string("# a\0b\n", 6), 255, ", line " + n + ": binary content (NUL bytes): is it a binary STL file?\n"},
        {"nul byte in a facet", facet.substr(0, 20) + std::string(1, '\0') + facet.substr(20), 255,
         ", line " + n1 + ": binary content (NUL bytes): is it a binary STL file?\n"},
        // Taken, with a note: the facets after the tail are counted, not read.
        {"text after endsolid", "endsolid x\nthe end\n", 0, ""},
        // Taken: lines longer than the line reader's cut, between facets and
        // inside one.
        {"long comment", "#" + std::string(3 << 20, 'c') + "\n", 0, ""},
        {"long facet", "facet normal 0 0 1\n" + std::string(3 << 20, 'u') + "\nvertex 0 0 0\nvertex 1 0 0\n"
                       "vertex 0 1 0\nendfacet\n", 0, ""},
        {"short vertex line", "facet normal 0 0 1\nvertex 0 0\n", 255,
         ", line " + n1 + ": vertex without three finite coordinates: 'vertex 0 0'.\n"},
    };
    for (const fault_case& c : k_faults) {
        SCOPED_TRACE(c.name);
        write(before + c.inserted + after);
        const outcome lines = expect_same_as_lines();
        EXPECT_EQ(lines.status, c.status);
        if (c.status != 0)
            EXPECT_NE(lines.err.find(" STL ASCII input file " + stl() + c.message), std::string::npos) << lines.err;
        else
            EXPECT_EQ(lines.err, "");
        model_array<float> coords;
        EXPECT_FALSE(stl_ascii_fast_read(stl().c_str(), coords, k_max_facets));
    }
    // The note names the line of the tail.
    write(before + "endsolid x\nthe end\n" + after);
    EXPECT_NE(read(false).log.find(" STL ASCII input file " + stl() + ": text after endsolid from line " + n1 +
                                   " is ignored.\n"),
              std::string::npos);
}

TEST_F(StlAscii, DamagedTextNeverReadsOtherwise) {
    // Random edits of a valid text: whatever the parallel pass takes, with
    // pieces cut anywhere, the line reader reads the same way.
    static const char* const k_inserts[] = {"\n", "\r", " ", "\t", "x", "#", "e", "1", "-", ".", "E+9",
                                            "facet normal 0 0 1\n", "endfacet\n", "vertex 1 2 3\n",
                                            "endsolid\n", "outer loop\n", "solid s\n", "\xEF\xBB\xBF", "inf"};
    const std::string surface = varied_surface(40, false);
    std::mt19937 random(20261222);
    int taken = 0;
    for (int round = 0; round < 400; ++round) {
        std::string text = surface;
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int k = 0; k < edits; ++k) {
            const size_t at = random() % (text.size() + 1);
            switch (random() % 4) {
                case 0:
                    text.erase(at, 1 + random() % 10);
                    break;
                case 1:
                    if (at < text.size())
                        text[at] = static_cast<char>(random() % 128);
                    break;
                default: {
                    // Whole lines go in at a line start.
                    const std::string insert = k_inserts[random() % (sizeof k_inserts / sizeof *k_inserts)];
                    const size_t start = text.rfind('\n', at == 0 ? 0 : at - 1);
                    text.insert(insert.back() == '\n' ? (start == std::string::npos ? 0 : start + 1) : at, insert);
                    break;
                }
            }
        }
        SCOPED_TRACE("round " + std::to_string(round));
        write(text);
        const outcome lines = expect_same_as_lines();
        model_array<float> coords;
        if (stl_ascii_fast_read(stl().c_str(), coords, k_max_facets, 50)) {
            ++taken;
            EXPECT_EQ(lines.status, 0);
            EXPECT_TRUE(same_bits(coords, lines.coords));
            EXPECT_EQ(lines.log.find("ignored"), std::string::npos);
        }
    }
    // Most edits leave a text both take, the rest one that both refuse.
    EXPECT_GT(taken, 50);
}

TEST_F(StlAscii, LeftToTheLineReader) {
    // Taken the same way, but by the line reader: a byte order mark, more
    // facets than allowed, a file that is not there.
    const std::string two = varied_surface(2, false);
    model_array<float> coords;
    write("\xEF\xBB\xBF" + two);
    EXPECT_EQ(expect_same_as_lines().status, 0);
    EXPECT_FALSE(stl_ascii_fast_read(stl().c_str(), coords, k_max_facets));
    write(two);
    EXPECT_TRUE(stl_ascii_fast_read(stl().c_str(), coords, 2));
    EXPECT_FALSE(stl_ascii_fast_read(stl().c_str(), coords, 1));
    EXPECT_TRUE(coords.empty());
    EXPECT_FALSE(stl_ascii_fast_read(file("missing.stl").c_str(), coords, k_max_facets));
    EXPECT_FALSE(stl_ascii_fast_read(path.c_str(), coords, k_max_facets));
    std::snprintf(Fparam.geom_file, sizeof(Fparam.geom_file), "%s", "missing.stl");
    EXPECT_EQ(expect_same_as_lines().status, 255);
    // Megabytes without a facet line give no cuts: the parallel pass stops
    // early instead of reading one long piece.
    std::string comments;
    while (comments.size() < (size_t{3} << 20))
        comments += "# no facet here, only words to pass over\n";
    write(comments + two);
    EXPECT_EQ(expect_same_as_lines().facets, 2);
    EXPECT_FALSE(stl_ascii_fast_read(stl().c_str(), coords, k_max_facets));
}

}  // namespace
