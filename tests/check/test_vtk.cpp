// The VTK multiblock files hold the output's own numbers: read back here by
// hand, and by VTK itself where its Python module is installed.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "filter/check/filter_vtk.h"
#include "tests/support/test_support.h"

namespace {

const std::string k_examples = std::string(FILTER_SOURCE_DIR) + "/examples/";

class Vtk : public test_dir {
protected:
    // Runs in the source directory, where relative paths of the example are looked up; out_dir is
    // the last parameter line.
    void convert(const std::string& example, const std::string& extra, const std::string& out) {
        write_text(file("p.txt"),
                   read_file(k_examples + example + "/params.txt") + "\n" + extra + "\nout_dir = " + out + "\n");
        ASSERT_EQ(run_command("cd '" FILTER_SOURCE_DIR "' && '" FILTER_EXE "' '" + file("p.txt") + "' 2>/dev/null"), 0);
    }
};

// The bytes of the appended array whose DataArray element names it.
std::string appended_array(const std::string& vtu, const std::string& name) {
    // The name can be any text of the element, such as an attribute with its value. Its first
    // occurrence counts and the next offset attribute after it is taken, so the offset must stand
    // behind that text.
    const size_t element = vtu.find(name);
    // If the name was not found, this search starts at npos and finds nothing either, so one test
    // after both is enough.
    const size_t offset_at = vtu.find("offset=\"", element);
    if (element == std::string::npos || offset_at == std::string::npos)
        return {};
    // The 8 skips the text offset=" itself; stoul stops at the closing quote.
    const size_t offset = std::stoul(vtu.substr(offset_at + 8));
    const size_t data = vtu.find("<AppendedData encoding=\"raw\">");
    // Raw appended data begins after the first underscore, and offsets count from there. Each
    // array is a 4-byte length, in bytes, followed by that many bytes of data.
    const size_t start = vtu.find('_', data) + 1 + offset;
    uint32_t n = 0;
    std::memcpy(&n, vtu.data() + start, 4);
    return vtu.substr(start + 4, n);
}

TEST_F(Vtk, PiecesHoldTheSubVolumesOfTheStep) {
    struct mode_case {
        const char* extra;
        bool single;  // file_type 2: one coordinate file
    };
    // The file_type 0 case must run first: its output in out0 is the reference with which both
    // cases are compared, byte for byte.
    for (const mode_case& c : {mode_case{"", false}, mode_case{"file_type = 2\n", true}}) {
        SCOPED_TRACE(c.extra);
        const std::string out = file(c.single ? "out2" : "out0");
        convert("ucd_ascii", c.extra, out);
        ASSERT_EQ(run_command("'" FILTER_EXE "' --check '" + out + "' cube --vtk '" + file("view/cube.vtm") +
                              "' --step 2 >/dev/null"),
                  0);
        const std::string vtm = read_file(file("view/cube.vtm"));
        EXPECT_NE(vtm.find("<VTKFile type=\"vtkMultiBlockDataSet\""), std::string::npos);
        EXPECT_NE(vtm.find("file=\"cube/cube_0000008.vtu\""), std::string::npos) << vtm;

        // Sub-volume 1 against the file_type 0 output.
        const std::string vtu = read_file(file("view/cube/cube_0000001.vtu"));
        ASSERT_NE(vtu.find("<Piece NumberOfPoints=\"720\" NumberOfCells=\"504\">"), std::string::npos)
            << vtu.substr(0, 400);
        const std::string base = file("out0") + "/cube_";
        EXPECT_EQ(appended_array(vtu, "NumberOfComponents=\"3\""), read_file(base + "0000001_0000008_coord.dat"));
        EXPECT_EQ(appended_array(vtu, "Name=\"connectivity\""), read_file(base + "0000001_0000008_connect.dat"));
        const std::string values = read_file(base + "00002_0000001_0000008_value.dat");
        // A value file holds column after column. With 720 nodes a column takes 2880 bytes, so
        // column 0 is the first 2880 and column 4, the last, runs from byte 11520 to the end.
        EXPECT_EQ(appended_array(vtu, "Name=\"column_0\""), values.substr(0, 4 * 720));
        EXPECT_EQ(appended_array(vtu, "Name=\"column_4\""), values.substr(4 * 4 * 720));
        EXPECT_EQ(appended_array(vtu, "Name=\"types\""), std::string(504, '\x0c'));  // VTK_HEXAHEDRON
    }
}

// Names made of the user's prefix and folder are escaped in the .vtm.
TEST_F(Vtk, MultiblockNamesAreEscaped) {
    const std::string out = file("out");
    convert("ucd_ascii", "out_prefix = a&b<c>\n", out);
    ASSERT_EQ(run_command("'" FILTER_EXE "' --check '" + out + "' 'a&b<c>' --vtk '" + file("v&w/a.vtm") +
                          "' >/dev/null"),
              0);
    const std::string vtm = read_file(file("v&w/a.vtm"));
    EXPECT_NE(vtm.find("file=\"a/a&amp;b&lt;c&gt;_0000008.vtu\""), std::string::npos) << vtm;
    EXPECT_EQ(vtm.find("a&b"), std::string::npos) << vtm;
    EXPECT_TRUE(file_exists(file("v&w/a/a&b<c>_0000008.vtu")));
}

// Only where VTK is installed: this machine's CI does not install the large
// python3-vtk9 package, so the test is skipped there.
TEST_F(Vtk, VtkReadsTheMultiblockFile) {
    // The first python3 on PATH may be another one than Debian's, which is
    // where python3-vtk9 installs the module.
    std::string python;
    for (const char* candidate : {"python3", "/usr/bin/python3"}) {
        if (run_command(std::string(candidate) + " -c 'import vtk' >/dev/null 2>&1") == 0) {
            python = candidate;
            break;
        }
    }
    if (python.empty())
        GTEST_SKIP() << "VTK's Python module (Debian python3-vtk9) is in neither python3 on PATH nor /usr/bin/python3";
    convert("ucd_ascii", "", file("out"));
    ASSERT_EQ(
        run_command("'" FILTER_EXE "' --check '" + file("out") + "' cube --vtk '" + file("cube.vtm") + "' >/dev/null"),
        0);
    write_text(file("read.py"),
               "import sys, vtk\n"
               "r = vtk.vtkXMLMultiBlockDataReader()\n"
               "r.SetFileName(sys.argv[1])\n"
               "r.Update()\n"
               "it = r.GetOutput().NewIterator()\n"
               "it.InitTraversal()\n"
               "points = cells = 0\n"
               "while not it.IsDoneWithTraversal():\n"
               "    d = it.GetCurrentDataObject()\n"
               "    points += d.GetNumberOfPoints()\n"
               "    cells += d.GetNumberOfCells()\n"
               "    it.GoToNextItem()\n"
               "print(points, cells)\n");
    ASSERT_EQ(run_command(python + " '" + file("read.py") + "' '" + file("cube.vtm") + "' > '" + file("n.txt") + "'"), 0);
    EXPECT_EQ(read_file(file("n.txt")), "4032 2688\n");
}

}  // namespace
