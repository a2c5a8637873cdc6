/*
 * Checks read_plot3d_config by writing a small config text to disk, running the reader on it and
 * comparing the filled plot3d_config, the return code and the log and error text. The fixture's
 * read() does the first two steps and passes the directory and file name through the global
 * Fparam, which the reader takes its path from. expect_defaults() then states what an untouched
 * section looks like. The tests go from an empty file through single accepted lines and ignored
 * lines to values that are too long and a file that does not exist.
 */
#include "filter/structured/filter_plot3d_config.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "filter/core/filter_param.h"
#include "tests/support/test_support.h"

namespace {

class Plot3dConfig : public test_dir {
protected:
    // GoogleTest builds a new fixture for each test, but the rows looped over inside one test
    // share this object, and read() does not clear it between calls.
    plot3d_config config;

    // Returns the reader's own code, 0 on success and 1 on failure. The file has to be written
    // before the call, and the name given to Fparam must match the one written. Both snprintf
    // calls cut at k_text_len.
    int read(const std::string& text) {
        write_text(file("p3d.cfg"), text);
        std::snprintf(Fparam.in_dir, k_text_len, "%s", path.c_str());
        std::snprintf(Fparam.plot3d_config_file, k_text_len, "p3d.cfg");
        return read_plot3d_config(config);
    }
};

// num_vars is a parameter because it is the one default that differs by section: 3 for coordinate,
// 5 for solution, 0 for function. The EXPECT macros do not stop at a mismatch, so one run reports
// every wrong field.
void expect_defaults(const plot3d_section& s, int32_t num_vars) {
    EXPECT_STREQ(s.file_prefix, "");
    EXPECT_STREQ(s.file_suffix, "");
    EXPECT_EQ(s.mode_iblanks, 0);
    EXPECT_EQ(s.read_mode, 0);
    // 3 is the value for double: the word "double" leaves it as it is, while "float" turns it into
    // 2.
    EXPECT_EQ(s.mode_precision, 3);
    EXPECT_EQ(s.mode_usebytecount, 1);
    EXPECT_EQ(s.mode_endian, 0);
    EXPECT_EQ(s.num_vars, num_vars);
    EXPECT_EQ(s.mode_useblockcount, 1);
    EXPECT_EQ(s.file_given, 0);
}

TEST_F(Plot3dConfig, EmptyFileKeepsEveryDefaultAndLogsTheSections) {
    ASSERT_EQ(read(""), 0) << err_text();
    expect_defaults(config.coordinate, 3);
    expect_defaults(config.solution, 5);
    expect_defaults(config.function, 0);
    EXPECT_STREQ(config.field_type, "irregular");
    const std::string log = log_text();
    EXPECT_NE(log.find(" Reading PLOT3D config file:" + file("p3d.cfg") + "\n"), std::string::npos) << log;
    // One search string covers the whole coordinate block up to the Solution heading, so the order
    // of the lines, the tabs and the blank left after an empty prefix or suffix all count.
    EXPECT_NE(log.find(" ## PLOT3D Coordinate params:\n ##\t grid_file_prefix: \n ##\t grid_file_suffix: \n"
                       " ##\t  has_iblanks: 0 \n ##\t  readmode: 0 \n ##\t  precision: 3 \n"
                       " ##\t  use bytecount: 1 \n ##\t  num vars: 3 \n ##\t  read grid: 3 \n"
                       " ## PLOT3D Solution params:\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" ## PLOT3D Function params:\n"), std::string::npos);
    EXPECT_EQ(err_text(), "");
}

// Each line alone, and what it changes; every other field keeps its default.
TEST_F(Plot3dConfig, EachLineChangesOnlyItsSection) {
    struct row {
        const char* line;
        // A plain function pointer is enough because the lambdas capture nothing; the config
        // reaches them as an argument.
        bool (*check)(const plot3d_config&);
    };
    // A value that is not a number does not keep the default: solution_num_vars=x gives 0, not 5.
    // Giving either a prefix or a suffix sets file_given.
    const row rows[] = {
        {"coordinate_mode_endian=Big\n",
         [](const plot3d_config& c) { return c.coordinate.mode_endian == 1 && c.solution.mode_endian == 0; }},
        {"solution_field_type=regular\n", [](const plot3d_config& c) { return !std::strcmp(c.field_type, "regular"); }},
        {"function_mode_usebytecount=0\n",
         [](const plot3d_config& c) {
             // The default here is 1, so the other two sections must still hold 1 after function
             // drops to 0.
             return c.function.mode_usebytecount == 0 && c.coordinate.mode_usebytecount == 1 &&
                    c.solution.mode_usebytecount == 1;
         }},
        {"coordinate_num_vars=7\n", [](const plot3d_config& c) { return c.coordinate.num_vars == 7; }},
        {"solution_num_vars=x\n", [](const plot3d_config& c) { return c.solution.num_vars == 0; }},
        {"coordinate_file_prefix=grid\n",
         [](const plot3d_config& c) {
             return !std::strcmp(c.coordinate.file_prefix, "grid") && c.coordinate.file_given;
         }},
        {"function_file_suffix=f\n",
         [](const plot3d_config& c) { return !std::strcmp(c.function.file_suffix, "f") && c.function.file_given; }},
        {"coordinate_mode_iblanks=1\n", [](const plot3d_config& c) { return c.coordinate.mode_iblanks == 1; }},
        {"solution_read_mode=binary\n", [](const plot3d_config& c) { return c.solution.read_mode == 1; }},
        {"function_mode_precision=float\n", [](const plot3d_config& c) { return c.function.mode_precision == 2; }},
        {"coordinate_mode_useblockcount=0\n",
         [](const plot3d_config& c) { return c.coordinate.mode_useblockcount == 0; }},
        // The section word and the key are found by containment, every
        // keyword the key holds applies.
        {"mycoordinates_file_prefix=g\n",
         [](const plot3d_config& c) { return !std::strcmp(c.coordinate.file_prefix, "g"); }},
        {"solution_file_prefix_file_suffix=ab\n",
         [](const plot3d_config& c) {
             return !std::strcmp(c.solution.file_prefix, "ab") && !std::strcmp(c.solution.file_suffix, "ab");
         }},
        // The value starts after blanks, as a scan would take it.
        {"coordinate_file_prefix= grid\n",
         [](const plot3d_config& c) { return !std::strcmp(c.coordinate.file_prefix, "grid"); }},
    };
    for (const row& r : rows) {
        // A failed check only reports that r.check(config) was false; the trace adds the config
        // line that caused it.
        SCOPED_TRACE(r.line);
        ASSERT_EQ(read(r.line), 0) << err_text();
        EXPECT_TRUE(r.check(config));
    }
}

TEST_F(Plot3dConfig, DefaultWordsCommentsAndMalformedLinesChangeNothing) {
    // Ignored lines are not errors: the reader still returns 0 and writes no error text. An empty
    // value also leaves file_given at 0. A blank before '=' voids the line, whereas a blank only
    // after it is skipped.
    const char* const lines[] = {
        "coordinate_mode_endian=little\n",  // modes move only away from their defaults
        "solution_read_mode=ascii\n",
        "function_mode_precision=double\n",
        "coordinate_mode_usebytecount=1\n",
        "#coordinate_file_prefix=grid\n",
        "coordinate_file_prefix = grid\n",  // blanks around '='
        "coordinate_file_prefix=\n",
        "velocity_file_prefix=grid\n",  // no known section
        "coordinate_colour=red\n",      // no known key
        "coordinate2_file_prefix=grid\n",
        "_file_prefix=grid\n",
        "coordinate file_prefix=grid\n",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        ASSERT_EQ(read(line), 0) << err_text();
        expect_defaults(config.coordinate, 3);
        expect_defaults(config.solution, 5);
        expect_defaults(config.function, 0);
        EXPECT_STREQ(config.field_type, "irregular");
        EXPECT_EQ(err_text(), "");
    }
}

TEST_F(Plot3dConfig, ValueLongerThanItsFieldIsAnErrorNamingTheKey) {
    struct row {
        std::string line;
        std::string message;
    };
    // Each value is one character over its limit: 12 against 11, 20 against 19, 56 against 55. The
    // message repeats the full key as written in the file, section word included.
    const row rows[] = {
        {"coordinate_file_suffix=" + std::string(12, 's') + "\n",
         "the value of coordinate_file_suffix is 12 characters long; at most 11 fit.\n"},
        {"function_field_type=" + std::string(20, 't') + "\n",
         "the value of function_field_type is 20 characters long; at most 19 fit.\n"},
        {"solution_file_prefix=" + std::string(56, 'p') + "\n",
         "the value of solution_file_prefix is 56 characters long; at most 55 fit.\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        // The error text is compared as a whole below, so a message left by the previous row would
        // break the match. On the first row there may be nothing to remove, which does no harm.
        std::remove(file("err.0000").c_str());
        EXPECT_EQ(read(r.line), 1);
        EXPECT_EQ(err_text(), " PLOT3D config " + file("p3d.cfg") + ": " + r.message);
    }
    // The longest values that fit are kept whole.
    ASSERT_EQ(read("coordinate_file_suffix=" + std::string(11, 's') + "\nsolution_field_type=" + std::string(19, 't') +
                   "\nfunction_file_prefix=" + std::string(55, 'p') + "\n"),
              0);
    // The std::string is built up to the terminator, so a value cut by even one character would
    // differ in length.
    EXPECT_EQ(std::string(config.coordinate.file_suffix), std::string(11, 's'));
    EXPECT_EQ(std::string(config.field_type), std::string(19, 't'));
    EXPECT_EQ(std::string(config.function.file_prefix), std::string(55, 'p'));
}

TEST_F(Plot3dConfig, MissingFileWritesTheAbortLine) {
    // read() is not used here because it would create the file it points to; none.cfg is never
    // written.
    std::snprintf(Fparam.in_dir, k_text_len, "%s", path.c_str());
    std::snprintf(Fparam.plot3d_config_file, k_text_len, "none.cfg");
    EXPECT_EQ(read_plot3d_config(config), 1);
    const std::string err = err_text();
    const std::string head = " can not open PLOT3D config: " + file("none.cfg") +
                             " .\n  ##!! Error: Cannot open config file.. !!## | Aborting at line ";
    // rfind with position 0 tests only whether the text starts with head. The line number that
    // follows is left out of both checks, so the test does not depend on its value.
    EXPECT_EQ(err.rfind(head, 0), 0u) << err;
    EXPECT_NE(err.find(" in filter/filter_io_plot3d/filter_io_plot3d_config.\n"), std::string::npos) << err;
}

}  // namespace
