/*
 * Feeds ASCII UCD control files, written on the spot or taken from samples, to the reader and
 * compares the model, the log and the error text with expected values. Builder functions produce
 * input text and the rows it should give; the fixture drives the reader through opening, geometry,
 * an optional label check and the step loop. These phases share the open file `inp`, the global
 * Fparam and one mesh_model, so their order matters: the data layout must be known before the
 * value arrays are sized, and the file is rewound before the steps are read.
 */
#include "filter/unstructured/filter_ucd_ascii.h"

#include "filter/core/filter_log.h"
#include "filter/core/filter_model.h"
#include "filter/core/filter_param.h"
#include "tests/support/test_support.h"

#include <omp.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Element-in-node lists as the partitioning builds them: for every node the
// 1-based numbers of the elements naming it, ascending, once per corner.
void build_elem_in_node(mesh_model& m) {
    // Two passes over the connectivity: the first counts corners per node, the second fills the
    // lists. m_connections must hold node numbers 1..m_nnodes here, since each entry minus 1 is an
    // index; raw ids that still need the search would point outside the arrays.
    m.m_elem_in_node_count.assign(static_cast<size_t>(m.m_nnodes), 0);
    m.m_elem_in_node_start.assign(static_cast<size_t>(m.m_nnodes), 0);
    int64_t off = 0;
    for (int64_t e = 0; e < m.m_nelements; ++e) {
        const int n = nodes_per_element[m.m_elemtypes[e]];
        for (int j = 0; j < n; ++j)
            ++m.m_elem_in_node_count[m.m_connections[off + j] - 1];
        off += n;
    }
    // Running sum of the counts; entry 0 keeps the 0 from the assign. In the two-hexahedra mesh
    // nodes 1, 2 and 3 have counts 1, 2 and 1, so their lists start at 0, 1 and 3.
    for (int64_t n = 1; n < m.m_nnodes; ++n)
        m.m_elem_in_node_start[n] = m.m_elem_in_node_start[n - 1] + m.m_elem_in_node_count[n - 1];
    // After the counting pass off is the total number of corners, 16 for the two hexahedra, which
    // is the exact length of the joined lists.
    m.m_elem_in_node.assign(static_cast<size_t>(off), 0);
    // Number of entries already filled in each node's list. Elements are visited in rising order,
    // so the lists come out ascending without a sort.
    model_array<int32_t> cursor(static_cast<size_t>(m.m_nnodes), 0);
    off = 0;
    for (int64_t e = 0; e < m.m_nelements; ++e) {
        const int n = nodes_per_element[m.m_elemtypes[e]];
        for (int j = 0; j < n; ++j) {
            const int32_t g = m.m_connections[off + j] - 1;
            // The cursor moves on per corner, so an element that names a node twice is entered
            // twice. CellValuesAveragedPerCorner relies on that weighting.
            m.m_elem_in_node[m.m_elem_in_node_start[g] + cursor[g]++] = static_cast<int32_t>(e + 1);
        }
        off += n;
    }
}

// Two hexahedra sharing a face: 12 nodes on a 3 x 2 x 2 lattice.
std::string hex_geometry() {
    // Node number is 1 + i + 3j + 6k at the point (i + 0.5, j, -k), so node 6 (i 2, j 1, k 0) lies
    // at (2.5, 1, 0). Nodes 2, 5, 8 and 11, with i = 1, are named by both cells and therefore get
    // averaged cell values.
    std::ostringstream s;
    s << "12 2\n";
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 3; ++i)
                s << 1 + i + 3 * j + 6 * k << " " << i << ".5 " << j << " " << -k << "\n";
    // Id, material, type, then the corners. Cell 2 has material 3, so a mix-up of the id and
    // material columns would show there.
    s << "1 1 hex 1 2 5 4 7 8 11 10\n";
    s << "2 3 hex 2 3 6 5 8 9 12 11\n";
    return s.str();
}

// Data block of step s: temp (scalar) and vel (3-vector) on the nodes, pres
// on the cells.
std::string hex_data(int s) {
    std::ostringstream o;
    // 4 node values and 1 cell value; then 2 components of vector lengths 1 and 3, which must add
    // up to the 4. The cell block behind the node rows has a component line of its own.
    o << "4 1\n2 1 3\ntemp, K\nvel, m/s\n";
    // A row is the id, 10s + n, and the vector (n, -n, s): step 2, node 5 gives "5 25 5 -5 2".
    for (int n = 1; n <= 12; ++n)
        o << n << " " << 10 * s + n << " " << n << " " << -n << " " << s << "\n";
    o << "1 1\npres, Pa\n1 " << 100 * s + 1 << "\n2 " << 100 * s + 2 << "\n";
    return o.str();
}

// Expected row of node n (1-based) in step s.
model_array<float> hex_row(int s, int n) {
    // Lattice column of the node: column 0 belongs to cell 1 alone, column 2 to cell 2 alone,
    // column 1 to both, where pres is the mean of the two cell values. Node 5 in step 2 has i = 1
    // and gives 25, 5, -5, 2, 201.5.
    const int i = (n - 1) % 3;
    const float pres = i == 0 ? 100.0f * s + 1 : i == 2 ? 100.0f * s + 2 : 100.0f * s + 1.5f;
    return {10.0f * s + n, float(n), float(-n), float(s), pres};
}

// A multi-step control file with the hex mesh; cycle 1 repeats the geometry
// in every step, cycle 2 only in the first.
std::string hex_multi_step(int cycle, int first, int last) {
    // The announced count is the number of labels written, 3 for steps 1 to 3. The labels carry
    // the step numbers themselves, not positions counted from 1.
    std::ostringstream o;
    o << "# two hexahedra\n" << last - first + 1 << "\n" << (cycle == 1 ? "data_geom" : "data") << "\n";
    for (int s = first; s <= last; ++s) {
        o << "step" << s << "\n";
        if (cycle == 1 || s == first)
            o << hex_geometry();
        o << hex_data(s);
    }
    return o.str();
}

// rc is 0 or the code of the call that failed. values also takes the state after a failed step
// read, so its size tells how many steps were tried, not how many succeeded.
struct run_result {
    int rc = 0;
    model_array<model_array<float>> values;  // m_values of every step
};

// The helpers repeat the call order of the driver: open, geometry, optional step check, array
// setup, steps. `inp` stays open between them, so a test that goes on to a second file closes the
// first one itself. Directory, file name and step range travel through the global Fparam.
class UcdAscii : public test_dir {
protected:
    // The control file the test reads, closed with the fixture.
    ucd_inp_file inp;

    // Writes the text to case.inp in the test directory and points Fparam at it before opening.
    // Returns the reader's code, 0 or, for a refused file, 255.
    int open_text(const std::string& text, mesh_model& m) {
        write_text(file("case.inp"), text);
        std::snprintf(Fparam.in_dir, sizeof Fparam.in_dir, "%s", path.c_str());
        std::snprintf(Fparam.ucd_inp, sizeof Fparam.ucd_inp, "%s", "case.inp");
        return read_ucd_inp_file(inp, m);
    }

    // The geometry phase as the driver runs it.
    int read_geometry(mesh_model& m) {
        // Step 1 is sought even when the run starts later, because a cycle 2 file has its geometry
        // under the first label alone.
        if (seek_ucd_step(inp, 1) != 0 || read_ucd_ascii_geom(inp, m) != 0)
            return 255;
        // Step -1 stands for the layout pass ahead of the step loop. The component and column
        // counts it leaves in the model are what prepare_steps sizes the arrays by.
        int rc = read_ucd_ascii_data(inp, m, -1);
        // The label search only goes forward, so without the rewind the step loop would begin
        // behind the label of step 1. The result of the data call is kept in rc and returned after
        // it.
        rewind_ucd_inp_file(inp);
        return rc;
    }

    // Must come after read_geometry, which supplies m_nnodes, m_nkinds and m_nelemcomponents. The
    // range arrays have one row per step of the run: steps 3 to 5 with 5 columns take 15 entries,
    // and step s uses row s - first.
    static void prepare_steps(mesh_model& m, int64_t first, int64_t last) {
        Fparam.start_step = first;
        Fparam.end_step = last;
        m.m_nsteps = static_cast<int32_t>(last - first + 1);
        m.m_value_min.assign(static_cast<size_t>(m.m_nsteps * m.m_nkinds), 0.0f);
        m.m_value_max.assign(static_cast<size_t>(m.m_nsteps * m.m_nkinds), 0.0f);
        // Room for a single step, one row of m_nkinds values per node. The next step overwrites
        // it, which is why run copies the array after each read.
        m.m_values.assign(static_cast<size_t>(m.m_nnodes * m.m_nkinds), 0.0f);
        // The lists serve the averaging of cell values onto nodes. Without cell components they
        // stay empty, which NodeOnlyAndCellOnlyData checks.
        if (m.m_nelemcomponents > 0)
            build_elem_in_node(m);
    }

    // One step as the driver's step loop reads it.
    int read_step(mesh_model& m, int n) {
        // A label that is not in the file does not fail here: the seek then returns 0 at the end
        // of the file, and the data read reports the missing label.
        if (seek_ucd_step(inp, static_cast<uint32_t>(n)) != 0)
            return 255;
        // Geometry text standing in front of the data must be passed first. With cycle 1 that is
        // due in every step, with cycle 2 at the first step of the run; CycleTypesReadEveryStep
        // also starts such a run at step 2, behind the geometry.
        if ((inp.cycle_type == 1 || (inp.cycle_type == 2 && n == Fparam.start_step)) && skip_ucd_ascii_geom(inp) != 0)
            return 255;
        return read_ucd_ascii_data(inp, m, n);
    }

    // Opens, reads the geometry and steps first..last; stops at a failure.
    // `checked` runs the step check between, as the driver does.
    run_result run(const std::string& text, mesh_model& m, int first = 1, int last = 1, bool checked = false) {
        // If opening, geometry or check fails, values stays empty. The file is left open either
        // way, so the caller can look at inp.facts and then close it.
        run_result r;
        r.rc = open_text(text, m);
        if (r.rc == 0)
            r.rc = read_geometry(m);
        // The check takes its range from Fparam, so both limits must be set before it;
        // prepare_steps, which sets them too, comes later.
        Fparam.start_step = first;
        Fparam.end_step = last;
        if (r.rc == 0 && checked)
            r.rc = check_ucd_inp_steps(inp);
        if (r.rc != 0)
            return r;
        prepare_steps(m, first, last);
        for (int s = first; s <= last && r.rc == 0; ++s) {
            r.rc = read_step(m, s);
            // Copied even when the read has just failed; the loop condition ends the loop after
            // that. OldFormHoldsOneStep expects the extra entry.
            r.values.push_back(m.m_values);
        }
        return r;
    }

    // The cap of 16 keeps the scan inside the array when it holds no terminating null.
    std::string text16_of(const text16& t) { return std::string(t.data(), strnlen(t.data(), 16)); }
};

// The first line that is neither empty nor a comment gives the step count, the second the keyword:
// data_geom is cycle 1, data 2, geom 3, and no second line leaves 0. Leading blanks and words
// after the count do no harm, as "  7 steps" shows.
TEST_F(UcdAscii, ControlFileForms) {
    struct form_case {
        const char* text;
        int rc;
        int64_t nstep;
        int cycle;
        int old_format;
        bool old_message;
    };
    // A second line without a keyword makes the file the old form: "4 3 1 0 0" before "1 0 0 0"
    // gives one step, cycle 2 and old_format 1, and the 4 is not taken as a step count. A keyword
    // on the first line is refused with 255, though its cycle type is still recorded.
    const form_case k_cases[] = {
        {"3\ndata\nstep1\n", 0, 3, 2, 0, false},
        {"3\ndata_geom\n", 0, 3, 1, 0, false},
        {"# c\n\n2\n#\n\ngeom\n", 0, 2, 3, 0, false},
        {"  7 steps\n  data  \n", 0, 7, 2, 0, false},
        {"4 3 1 0 0\n1 0 0 0\n", 0, 1, 2, 1, true},
        // An indented comment is no comment: it is the second line.
        {"3\n  # data\n", 0, 3, 2, 0, false},
        {"3\n  # notes\ndata\n", 0, 1, 2, 1, true},
        {"5\n", 0, 5, 0, 0, false},
        {"# only comments\n\n", 0, 1, 0, 0, false},
        {"", 0, 1, 0, 0, false},
        {"data\n3\n", 255, 1, 2, 0, false},
        {"# c\ndata_geom\n", 255, 1, 1, 0, false},
    };
    for (const form_case& c : k_cases) {
        SCOPED_TRACE(c.text);
        mesh_model m;
        testing::internal::CaptureStdout();
        EXPECT_EQ(open_text(c.text, m), c.rc);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.old_message ? "Detected an old type of AVS format.\n" : "");
        EXPECT_EQ(inp.facts.nsteps_declared, c.nstep);
        EXPECT_EQ(inp.cycle_type, c.cycle);
        EXPECT_EQ(inp.old_format, c.old_format);
        // The flag ends up as 1 in just the two refused cases, where the keyword came first.
        EXPECT_EQ(inp.binary_flag, c.rc == 0 ? 0 : 1);
        close_ucd_inp_file(inp);
    }
    // Each of the two refused cases adds one line; the other ten must not write to the error file.
    EXPECT_EQ(err_text(), " Not support ucd-binary by avsinp-file : " + file("case.inp") +
                              "\n Not support ucd-binary by avsinp-file : " + file("case.inp") + "\n");
}

// After a failed open, the other entry points must give 255 instead of reading.
TEST_F(UcdAscii, NoControlFile) {
    mesh_model m;
    std::snprintf(Fparam.in_dir, sizeof Fparam.in_dir, "%s", path.c_str());
    std::snprintf(Fparam.ucd_inp, sizeof Fparam.ucd_inp, "%s", "missing.inp");
    EXPECT_EQ(read_ucd_inp_file(inp, m), 255);
    EXPECT_EQ(seek_ucd_step(inp, 1), 255);
    EXPECT_EQ(read_ucd_ascii_geom(inp, m), 255);
    EXPECT_EQ(skip_ucd_ascii_geom(inp), 255);
    EXPECT_EQ(read_ucd_ascii_data(inp, m, 1), 255);
    const std::string line = " Can't open file : " + file("missing.inp") + "\n";
    // Five calls fail but four lines are expected, so one of them returns 255 without a message.
    EXPECT_EQ(err_text(), line + line + line + line);
}

TEST_F(UcdAscii, SeekFollowsLabelsForwardOnly) {
    mesh_model m;
    // The label may stand anywhere in a line, but not in a comment line.
    ASSERT_EQ(open_text("3\ndata\n# step2 in a comment\n== step1 ==\nA\nx step2 t=0.5\nB\n"
                        "step10\nC\n  # step3 indented\nD\n",
                        m),
              0);
    // After step 2, step 3 is only in the indented (not skipped) line.
    ASSERT_EQ(seek_ucd_step(inp, 2), 0);
    ASSERT_EQ(read_ucd_ascii_geom(inp, m), 255);
    EXPECT_NE(err_text().find("line 7: \"B\" is not a number."), std::string::npos) << err_text();

    rewind_ucd_inp_file(inp);
    ASSERT_EQ(seek_ucd_step(inp, 3), 0);
    ASSERT_EQ(read_ucd_ascii_geom(inp, m), 255);
    EXPECT_NE(err_text().find("line 11: \"D\" is not a number."), std::string::npos) << err_text();

    // Forward only: after step 2 the search for step 1 stops at step10.
    rewind_ucd_inp_file(inp);
    ASSERT_EQ(seek_ucd_step(inp, 2), 0);
    ASSERT_EQ(seek_ucd_step(inp, 1), 0);
    ASSERT_EQ(read_ucd_ascii_geom(inp, m), 255);
    EXPECT_NE(err_text().find("line 9: \"C\" is not a number."), std::string::npos) << err_text();

    // Labels are not cut short: step123456 is not found at step12345.
    rewind_ucd_inp_file(inp);
    close_ucd_inp_file(inp);
    ASSERT_EQ(open_text("2\ndata\nstep12345\nA\nstep123456\nB\n", m), 0);
    ASSERT_EQ(seek_ucd_step(inp, 123456), 0);
    ASSERT_EQ(read_ucd_ascii_geom(inp, m), 255);
    EXPECT_NE(err_text().find("line 6: \"B\" is not a number."), std::string::npos) << err_text();

    // A missing label runs to the end; the reader then says which label.
    ASSERT_EQ(seek_ucd_step(inp, 4), 0);
    EXPECT_EQ(read_ucd_ascii_data(inp, m, -1), 255);
    EXPECT_NE(err_text().find(": no data header line for step 4: the label step4 was not found.\n"), std::string::npos)
        << err_text();
}

// Also after the step check, with blocks small enough to cut every line.
TEST_F(UcdAscii, CycleTypesReadEveryStep) {
    // c packs four two-way choices: cycle, first step, check and block size. c = 13, for example,
    // means cycle 2, first step 1, checked, blocks of 17.
    for (int c = 0; c < 16; ++c) {
        const int cycle = 1 + c % 2;
        const int first = 1 + c / 2 % 2;
        const bool checked = c / 4 % 2 != 0;
        const size_t chunk = c / 8 != 0 ? 17 : 0;
        {
            SCOPED_TRACE("cycle " + std::to_string(cycle) + ", first step " + std::to_string(first) +
                         (checked ? ", checked" : "") + ", blocks of " + std::to_string(chunk));
            // Set in every round, also back to 0, because the same inp serves all 16.
            set_ucd_read_chunk(inp, chunk);
            mesh_model m;
            // The file always starts at step 1; the run starts at `first`.
            run_result r = run(hex_multi_step(cycle, 1, 3), m, first, 3, checked);
            ASSERT_EQ(r.rc, 0) << err_text();
            EXPECT_EQ(inp.cycle_type, cycle);
            // Entries count from the first step of the run: a start at step 2 leaves 2 entries,
            // and step 3 is entry 1.
            ASSERT_EQ(r.values.size(), size_t(4 - first));
            for (int s = first; s <= 3; ++s) {
                const model_array<float>& v = r.values[static_cast<size_t>(s - first)];
                // Rows are 5 values wide, so column k of node n is entry (n - 1) * 5 + k; node 5,
                // column 4 is entry 24.
                for (int n = 1; n <= 12; ++n)
                    for (int k = 0; k < 5; ++k)
                        ASSERT_EQ(v[static_cast<size_t>((n - 1) * 5 + k)], hex_row(s, n)[static_cast<size_t>(k)])
                            << "step " << s << " node " << n << " column " << k;
                const float* mn = &m.m_value_min[static_cast<size_t>((s - first) * 5)];
                const float* mx = &m.m_value_max[static_cast<size_t>((s - first) * 5)];
                // temp is smallest at node 1 and largest at node 12; the negated vector component
                // turns that round to -12 and -1. The pres limits are the plain cell values, 201
                // and 202 in step 2, because the outer lattice columns belong to one cell each and
                // are not averaged.
                const float want_min[5] = {10.0f * s + 1, 1, -12, float(s), 100.0f * s + 1};
                const float want_max[5] = {10.0f * s + 12, 12, -1, float(s), 100.0f * s + 2};
                for (int k = 0; k < 5; ++k) {
                    EXPECT_EQ(mn[k], want_min[k]) << "step " << s << " column " << k;
                    EXPECT_EQ(mx[k], want_max[k]) << "step " << s << " column " << k;
                }
            }
            close_ucd_inp_file(inp);
        }
    }
}

// The hex mesh with the labels of `steps` and the announced count.
std::string hex_steps(const std::string& count, const std::vector<int>& steps) {
    // The announced count is passed as text and need not agree with the labels listed. The
    // geometry goes under the first label listed, whatever its number.
    std::string text = "# two hexahedra\n" + count + "\ndata\n";
    for (size_t i = 0; i < steps.size(); ++i)
        text += "step" + std::to_string(steps[i]) + "\n" + (i == 0 ? hex_geometry() : "") + hex_data(steps[i]);
    return text;
}

// Every step of the range must have its label in the file, in order, or the
// run stops before its output, whatever count the file announces; the check
// is linear in the file, not in the count.
TEST_F(UcdAscii, StepRangeMustHaveItsLabels) {
    // The largest signed 32-bit value as announced count: a check doing work per announced step
    // would miss the one-second limit below.
    const std::string big = std::to_string(std::numeric_limits<int32_t>::max());
    std::vector<int> thirty;
    for (int i = 1; i <= 30; ++i)
        thirty.push_back(i);
    struct range_case {
        std::string text;
        int64_t first, last;
        const char* held;  // what the message says the file holds; nullptr: accepted
        // First step of the range that has no label, as named in the message; accepted cases do
        // not use it.
        int64_t missing;
    };
    // With labels 1 and 3 and the range 1 to 3, step 1 is found and step 2 is not, so the message
    // speaks of "the label of step 1" and names step 2, although step 3 is in the file. A range
    // starting at 2 is reported as holding steps 2 to 3, while step 0 alone still lists 1 to 3.
    const range_case cases[] = {
        {hex_steps("3", {1, 2, 3}), 1, 3, nullptr, 0},
        {hex_steps("3", {1, 2, 3}), 2, 3, nullptr, 0},
        {hex_steps("10000000", {1, 2, 3}), 1, 10000000, "the labels of steps 1 to 3", 4},
        {hex_steps(big, {1, 2, 3}), 1, std::numeric_limits<int32_t>::max(), "the labels of steps 1 to 3", 4},
        {hex_steps(big, {1, 2, 3}), 2, std::numeric_limits<int32_t>::max(), "the labels of steps 2 to 3", 4},
        // The range without start_step and end_step is step 0 alone.
        {hex_steps("3", {1, 2, 3}), 0, 0, "the labels of steps 1 to 3", 0},
        {hex_steps("3", {1, 3}), 1, 3, "the label of step 1", 2},
        // A label in a comment line is none.
        {hex_steps("2", {1}) + "# step2\n" + hex_data(2), 1, 2, "the label of step 1", 2},
        {hex_steps("2", {5, 6}), 1, 2, "no step label", 1},
        // Labels are found as the step loop's search finds them: step2 in
        // step20 when there is no step2 of its own.
        {hex_steps("2", {1, 20}), 1, 2, nullptr, 0},
        {hex_steps("30", thirty), 1, 30, nullptr, 0},
        {hex_steps("31", thirty), 1, 31, "the labels of steps 1 to 30", 31},
        {hex_steps("31", thirty), 29, 31, "the labels of steps 29 to 30", 31},
    };
    for (const range_case& c : cases) {
        // The verdict must be the same with and without the geometry read first, so it may not
        // depend on the state that phase leaves behind.
        for (bool geometry_first : {true, false}) {
            // The comment line "# two hexahedra" and its line feed take 16 characters, so the
            // trace text begins with the announced count.
            SCOPED_TRACE(c.text.substr(16, 12) + " steps " + std::to_string(c.first) + ".." + std::to_string(c.last) +
                         (geometry_first ? " after the geometry" : ""));
            mesh_model m;
            ASSERT_EQ(open_text(c.text, m), 0);
            // The driver reads the geometry of step 1 first, where there is one.
            if (geometry_first && c.text.find("step1\n") != std::string::npos) {
                ASSERT_EQ(read_geometry(m), 0) << err_text();
            }
            Fparam.start_step = c.first;
            Fparam.end_step = c.last;
            const auto start = std::chrono::steady_clock::now();
            const int rc = check_ucd_inp_steps(inp);
            EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
            if (!c.held) {
                EXPECT_EQ(rc, 0) << err_text();
                EXPECT_EQ(err_text(), "");
            } else {
                // The check fails with 1, unlike the read calls, which fail with 255.
                EXPECT_EQ(rc, 1);
                const std::string want = " " + file("case.inp") + " announces " + std::to_string(inp.facts.nsteps_declared) +
                                         " steps and holds " + c.held + "; start_step " + std::to_string(c.first) +
                                         " and end_step " + std::to_string(c.last) + " ask for step " +
                                         std::to_string(c.missing) + ", whose label step" + std::to_string(c.missing) +
                                         " it does not hold.\n";
                EXPECT_EQ(err_text(), want);
            }
            close_ucd_inp_file(inp);
            // The error text is compared as a whole, so this round's message must be gone before
            // the next round.
            std::remove(file("err.0000").c_str());
        }
    }
}

// Steps far larger than the first search window, of uneven lengths, with
// labels in comment lines near where the real ones are: the labels are
// found where they stand, and the steps read as without the check.
TEST_F(UcdAscii, LabelsOfLongStepsAreFoundWhereTheyStand) {
    // A padding line has 1003 bytes and a step gets 60, 110 or 160 of them by s % 3: about 110 kB
    // for step 1, 160 kB for step 2, 60 kB for step 3. The distance between two labels thus does
    // not predict the next one.
    auto padded = [](int nsteps, int cycle) {
        std::string text =
            "# two hexahedra\n" + std::to_string(nsteps) + "\n" + (cycle == 1 ? "data_geom" : "data") + "\n";
        const std::string pad = "# " + std::string(1000, 'p') + "\n";
        for (int s = 1; s <= nsteps; ++s) {
            text += "step" + std::to_string(s) + "\n" + (cycle == 1 || s == 1 ? hex_geometry() : "") + hex_data(s);
            for (int k = 0; k < 60 + 50 * (s % 3); ++k)
                text += pad;
            // Behind the last step this comment names step13, which has no real label; the check
            // further down must still report it as missing.
            text += "# step" + std::to_string(s + 1) + " comes next\n";
        }
        return text;
    };
    for (int cycle : {1, 2}) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        mesh_model m;
        run_result r = run(padded(12, cycle), m, 1, 12, true);
        ASSERT_EQ(r.rc, 0) << err_text();
        ASSERT_EQ(r.values.size(), 12u);
        // temp is 10s + n, so for a given node it differs from step to step, and a step read from
        // the wrong place would show in this one column.
        for (int s = 1; s <= 12; ++s)
            for (int n = 1; n <= 12; ++n)
                ASSERT_EQ(r.values[static_cast<size_t>(s - 1)][static_cast<size_t>((n - 1) * 5)], hex_row(s, n)[0]);
        close_ucd_inp_file(inp);

        mesh_model m2;
        ASSERT_EQ(open_text(padded(12, cycle), m2), 0);
        ASSERT_EQ(read_geometry(m2), 0) << err_text();
        Fparam.start_step = 1;
        Fparam.end_step = 12;
        // The file itself announces 12. The message must quote the number held in the facts, so
        // raising it here changes the text to 13.
        inp.facts.nsteps_declared = 13;
        // Two checks on one open file with no rewind in between: the refused range must not spoil
        // the accepted one after it, which also adds no message.
        for (int last : {13, 12}) {
            Fparam.end_step = last;
            EXPECT_EQ(check_ucd_inp_steps(inp), last == 13 ? 1 : 0);
        }
        EXPECT_EQ(err_text(), " " + file("case.inp") +
                                  " announces 13 steps and holds the labels of steps 1 to 12; start_step 1 and "
                                  "end_step 13 ask for step 13, whose label step13 it does not hold.\n");
        close_ucd_inp_file(inp);
        std::remove(file("err.0000").c_str());
    }
}

// The program itself refuses a count the file only announces before it
// writes anything, and at once: a timeout turns a hang into a failure.
TEST_F(UcdAscii, AnnouncedStepsAreRefusedBeforeAnyOutput) {
    for (const char* count : {"10000000", "2147483647"}) {
        SCOPED_TRACE(count);
        write_text(file("case.inp"), hex_steps(count, {1, 2, 3}));
        const std::string out = file(std::string("out") + count);
        // end_step equals the announced count, so range and header agree and the missing labels
        // are what has to stop the run.
        write_text(file("p.txt"), "in_dir = " + path + "\nucd_inp = case.inp\nout_dir = " + out +
                                      "\nout_prefix = case\nstart_step = 1\nend_step = " + count +
                                      "\nn_layer = 1\n");
        const auto start = std::chrono::steady_clock::now();
        // FILTER_EXE is a string literal, joined to its neighbours at compile time. The program
        // runs inside the test directory, where err_text then finds its error file.
        const int rc = run_command("cd '" + path + "' && timeout 60 '" FILTER_EXE "' p.txt >stdout 2>stderr");
        EXPECT_EQ(rc, 1) << "124 is the timeout";
        // Far below the 60 seconds of the timeout, so a run that ends by itself but walks through
        // the count fails as well.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
        EXPECT_NE(err_text().find(" " + file("case.inp") + " announces " + count +
                                  " steps and holds the labels of steps 1 to 3; start_step 1 and end_step " + count +
                                  " ask for step 4, whose label step4 it does not hold.\n"),
                  std::string::npos)
            << err_text();
        EXPECT_TRUE(list_dir(out).empty());
        std::remove(file("err.0000").c_str());
    }
}

TEST_F(UcdAscii, GeometryOfTheHexMesh) {
    mesh_model m;
    m.m_types[7] = 5;  // the driver clears the counts; the reader adds
    ASSERT_EQ(run(hex_multi_step(2, 1, 1), m).rc, 0) << err_text();
    EXPECT_EQ(m.m_nnodes, 12);
    EXPECT_EQ(m.m_nelements, 2);
    EXPECT_EQ(m.m_connectsize, 16);
    EXPECT_EQ(m.m_element_type, 7);
    EXPECT_EQ(m.m_elemcoms, 8);
    // The 5 set above plus the 2 cells read.
    EXPECT_EQ(m.m_types[7], 7);
    EXPECT_FALSE(inp.facts.ids_to_search);
    EXPECT_FALSE(inp.facts.mixed_types);
    EXPECT_EQ(m.m_materials, (model_array<int32_t>{1, 3}));
    EXPECT_EQ(m.m_elemids, (model_array<int32_t>{1, 2}));
    EXPECT_EQ(m.m_elemtypes, (model_array<int8_t>{7, 7}));
    EXPECT_EQ(m.m_connections, (model_array<int32_t>{1, 2, 5, 4, 7, 8, 11, 10, 2, 3, 6, 5, 8, 9, 12, 11}));
    EXPECT_EQ(m.m_coords[3 * 5 + 0], 2.5f);  // node 6: i 2, j 1, k 0
    EXPECT_EQ(m.m_coords[3 * 5 + 1], 1.0f);
    // The limits of the lattice: x is i + 0.5 for i from 0 to 2, y is 0 or 1, and z is -k, hence 0
    // or -1.
    const float want_min[3] = {0.5f, 0.0f, -1.0f};
    const float want_max[3] = {2.5f, 1.0f, 0.0f};
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(m.min[c], want_min[c]);
        EXPECT_EQ(m.max[c], want_max[c]);
    }
    const std::string log = log_text();
    EXPECT_NE(log.find(" |||| max ->     2.50,     1.00,     0.00\n |||| min ->     0.50,     0.00,    -1.00\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" |||| m_nelements       :          2\n |||| m_connectsize     :         16\n"
                       " |||| Trai    (type 2)  :          0\n"),
              std::string::npos);
    EXPECT_NE(log.find(" |||| Hexa    (type 7)  :          7\n |||| Trai2   (type 9)  :          0\n"),
              std::string::npos);
    EXPECT_NE(log.find(" |||| Hexa2   (type14)  :          0\n"), std::string::npos);
    // Ids 1 to 12 stand in order, so the lines about the id search must be absent from the log.
    EXPECT_EQ(log.find("nodesearch"), std::string::npos);
    EXPECT_EQ(err_text(), "");
}

TEST_F(UcdAscii, CellKeywords) {
    struct keyword_case {
        const char* keyword;
        int code;
    };
    // The keyword is looked for inside the word, as x_hex2_y shows, and the longer one must win:
    // hex2 also contains hex. The word "point" contains none of the listed keywords and comes out
    // as type 0.
    const keyword_case k_cases[] = {
        {"hex2", 14}, {"prism2", 13}, {"pyr2", 12}, {"tet2", 11},     {"quad2", 10}, {"tri2", 9},
        {"line2", 8}, {"hex", 7},     {"prism", 6}, {"pyr", 5},       {"tet", 4},    {"quad", 3},
        {"tri", 2},   {"line", 1},    {"pt", 0},    {"x_hex2_y", 14}, {"point", 0},
    };
    for (const keyword_case& c : k_cases) {
        SCOPED_TRACE(c.keyword);
        const int n = nodes_per_element[c.code];
        std::ostringstream o;
        // 20 nodes; the cell names the last n of them, and one more id that
        // only a wider cell would read.
        o << "20 1 0 0 0\n";
        for (int i = 1; i <= 20; ++i)
            o << i << " " << i << " 0 0\n";
        o << "7 2 " << c.keyword;
        // A tri cell has n = 3 and names 18 19 20, followed by 99. As 99 lies outside 1..20, a
        // type taken with too many nodes would fail the range check.
        for (int j = 0; j < n; ++j)
            o << " " << 21 - n + j;
        o << " 99\n";
        mesh_model m;
        Fparam.mult_element_type = 0;
        // "20 1 0 0 0" is an old-form header, for which the reader prints a notice; the capture
        // keeps it out of the test output.
        testing::internal::CaptureStdout();
        run_result r = run(o.str(), m);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(r.rc, 0) << err_text();
        EXPECT_EQ(m.m_elemtypes[0], c.code);
        EXPECT_EQ(m.m_connectsize, n);
        EXPECT_EQ(m.m_element_type, c.code);
        EXPECT_EQ(m.m_elemcoms, n);
        EXPECT_EQ(m.m_types[c.code], 1);
        // hex2 contains hex, so make sure the cell was not counted under both types.
        if (c.code == 14) {
            EXPECT_EQ(m.m_types[7], 0);
        }
        ASSERT_EQ(m.m_connections.size(), size_t(n));
        EXPECT_EQ(m.m_connections.front(), 21 - n);
        EXPECT_EQ(m.m_connections.back(), 20);
        close_ucd_inp_file(inp);
    }
}

TEST_F(UcdAscii, NodeIdsOutOfOrderAskForTheSearch) {
    mesh_model m;
    // Ids 10, 20, 30: the cell names ids, which the id search translates, so
    // no range check applies.
    testing::internal::CaptureStdout();
    // Row 0 should have id 1 and has 10, so the log names row 0. The connectivity keeps the ids as
    // written, which is harmless in this run: without cell data build_elem_in_node is not called,
    // and nothing indexes nodes by them.
    ASSERT_EQ(run("3 1 0 0 0\n10 0 0 0\n20 1 0 0\n30 0 1 0\n1 1 tri 30 10 20\n", m).rc, 0) << err_text();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(inp.facts.ids_to_search);
    EXPECT_EQ(Fparam.nodesearch, 0);  // found, not asked
    EXPECT_EQ(m.m_ids, (model_array<int32_t>{10, 20, 30}));
    EXPECT_EQ(m.m_connections, (model_array<int32_t>{30, 10, 20}));
    EXPECT_NE(log_text().find(" |||| max ->"), std::string::npos);
    EXPECT_NE(log_text().find("      mids[         0]        : 10\n      Fparam.nodesearch : 1\n"), std::string::npos)
        << log_text();
}

TEST_F(UcdAscii, NodeOnlyAndCellOnlyData) {
    // The mesh text ends before the data header, so each block adds its own: "1 0" for node data
    // alone, "0 1" for cell data alone, "0 0" for none.
    const std::string mesh =
        "2\ndata\nstep1\n4 2\n1 0 0 0\n2 1 0 0\n3 1 1 0\n4 5 5 5\n"
        "1 1 tri 1 2 3\n2 1 tri 1 3 2\n";
    {
        SCOPED_TRACE("node data only");
        mesh_model m;
        ASSERT_EQ(run(mesh + "1 0\n1 1\nt, K\n1 1.5\n2 2.5\n3 3.5\n4 4.5\n", m).rc, 0) << err_text();
        EXPECT_EQ(m.m_nnodekinds, 1);
        EXPECT_EQ(m.m_nelemkinds, 0);
        EXPECT_EQ(m.m_nelemcomponents, 0);
        EXPECT_EQ(m.m_nkinds, 1);
        EXPECT_EQ(m.m_values, (model_array<float>{1.5f, 2.5f, 3.5f, 4.5f}));
        EXPECT_TRUE(m.m_elem_in_node.empty());
        close_ucd_inp_file(inp);
    }
    {
        SCOPED_TRACE("cell data only");
        mesh_model m;
        // Nodes 1 to 3 belong to both triangles and get (10 + 20) / 2 = 15.
        ASSERT_EQ(run(mesh + "0 1\n1 1\np, Pa\n1 10\n2 20\n", m).rc, 0) << err_text();
        EXPECT_EQ(m.m_nnodekinds, 0);
        EXPECT_EQ(m.m_nnodecomponents, 0);
        EXPECT_EQ(m.m_nelemkinds, 1);
        EXPECT_EQ(m.m_ncomponents, 1);
        // Node 4 belongs to no cell and gets the null value 0.
        EXPECT_EQ(m.m_values, (model_array<float>{15.0f, 15.0f, 15.0f, 0.0f}));
        // The null value of node 4 takes part in the range, so the minimum is 0 although the
        // smallest cell value is 10.
        EXPECT_EQ(m.m_value_min[0], 0.0f);
        EXPECT_EQ(m.m_value_max[0], 15.0f);
        close_ucd_inp_file(inp);
    }
    {
        SCOPED_TRACE("no data");
        mesh_model m;
        ASSERT_EQ(run(mesh + "0 0\n", m).rc, 0) << err_text();
        EXPECT_EQ(m.m_nkinds, 0);
        EXPECT_EQ(m.m_ncomponents, 0);
        EXPECT_TRUE(m.m_values.empty());
        close_ucd_inp_file(inp);
    }
}

TEST_F(UcdAscii, CellValuesAveragedPerCorner) {
    // Cell 1 names node 2 twice: node 2 sees 1, 1 and 4.
    mesh_model m;
    const std::string text =
        "1\ndata\nstep1\n5 2\n1 0 0 0\n2 1 0 0\n3 1 1 0\n4 0 1 0\n5 9 9 9\n"
        "1 1 quad 1 2 2 3\n2 1 tri 2 3 4\n"
        "1 2\n1 1\nt, K\n1 1\n2 2\n3 3\n4 4\n5 5\n"
        "2 1 1\na, x\nb, y\n1 1 -1\n2 4 -4\n";
    // The mesh mixes a quad and a triangle, which the reader refuses without this setting.
    Fparam.mult_element_type = 1;
    ASSERT_EQ(run(text, m).rc, 0) << err_text();
    ASSERT_EQ(m.m_nkinds, 3);
    // Node 2 gets (1 + 1 + 4) / 3 = 2 in the first cell column; counting cell 1 once would give
    // 2.5. Node 3 gets (1 + 4) / 2 = 2.5.
    const model_array<float> want = {1, 1,    -1,     // node 1: cell 1
                                     2, 2,    -2,     // node 2: cells 1, 1, 2
                                     3, 2.5f, -2.5f,  // node 3: cells 1, 2
                                     4, 4,    -4,     // node 4: cell 2
                                     5, 0,    0};     // node 5: none
    EXPECT_EQ(m.m_values, want);
    // Node 5 has null values in the cell columns, and they count: the minimum of a is 0 instead of
    // 2, and the maximum of b is 0 instead of -2.
    EXPECT_EQ(m.m_value_min, (model_array<float>{1, 0, -4}));
    EXPECT_EQ(m.m_value_max, (model_array<float>{5, 4, 0}));
}

TEST_F(UcdAscii, ComponentDescription) {
    mesh_model m;
    // A label line is split at its first comma. "pressure,Pa, abs" therefore has the unit "Pa,
    // abs", and "rho", without a comma, gets an empty one.
    const std::string text =
        "1\ndata\nstep1\n2 1\n1 0 0 0\n2 1 0 0\n1 1 line 1 2\n"
        "4 1\n2 3 1\nvelocity_of_the_flow,\tm/s\nrho\n"
        "1 1 2 3 4\n2 5 6 7 8\n"
        "1 1\npressure,Pa, abs\r\n1 9\n";
    ASSERT_EQ(run(text, m).rc, 0) << err_text();
    EXPECT_EQ(m.m_nnodecomponents, 2);
    EXPECT_EQ(m.m_nnodekinds, 4);
    EXPECT_EQ(m.m_nelemcomponents, 1);
    EXPECT_EQ(m.m_nelemkinds, 1);
    // Components and columns are counted apart: node components of lengths 3 and 1 plus one cell
    // component make 3 names but 5 columns. The null flags and null values go by column.
    EXPECT_EQ(m.m_ncomponents, 3);
    EXPECT_EQ(m.m_nkinds, 5);
    EXPECT_EQ(m.m_veclen, (model_array<int32_t>{3, 1, 1}));
    ASSERT_EQ(m.m_name.size(), 3u);
    // At most 15 characters; the unit keeps its leading blank (a tab here),
    // not the line end.
    EXPECT_EQ(text16_of(m.m_name[0]), "velocity_of_the");
    EXPECT_EQ(text16_of(m.m_unit[0]), " m/s");
    EXPECT_EQ(text16_of(m.m_name[1]), "rho");
    EXPECT_EQ(text16_of(m.m_unit[1]), "");
    EXPECT_EQ(text16_of(m.m_name[2]), "pressure");
    EXPECT_EQ(text16_of(m.m_unit[2]), "Pa, abs");
    EXPECT_EQ(m.m_nullflag, (model_array<int32_t>(5, 0)));
    EXPECT_EQ(m.m_nulldata, (model_array<float>(5, 0.0f)));
    // The element column is column 4 of the node rows.
    EXPECT_EQ(m.m_values, (model_array<float>{1, 2, 3, 4, 9, 5, 6, 7, 8, 9}));
}

TEST_F(UcdAscii, ValueRangesOfLaterSteps) {
    // Steps 3 to 5 land in range entries 0 to 2.
    mesh_model m;
    run_result r = run(hex_multi_step(1, 1, 5), m, 3, 5);
    ASSERT_EQ(r.rc, 0) << err_text();
    for (int s = 3; s <= 5; ++s) {
        // For step 4 the row starts at (4 - 3) * 5 = 5: entry 5 holds the temp minimum 41, and
        // entry 9 the pres maximum 402.
        EXPECT_EQ(m.m_value_min[static_cast<size_t>((s - 3) * 5)], 10.0f * s + 1);
        EXPECT_EQ(m.m_value_max[static_cast<size_t>((s - 3) * 5 + 4)], 100.0f * s + 2);
    }
}

TEST_F(UcdAscii, NumbersParseExactly) {
    mesh_model m;
    // 1e-45 lies below the smallest normal float and must come out as a subnormal, not as zero.
    // The long decimal in node 3 has more digits than a float or a double can tell apart, and
    // still has to be recognised as a tie.
    const std::string text =
        "3 1 0 0 0\n"
        "1 0.1 +2.5 -3.4028235e38\n"
        "2 1e-45 .5 5.\n"
        "3 1.17549435E-38 1.000000059604644775390625 0.3333333333333333\n"
        "1 1 tri 1 2.9 3e0\n";
    // 1.000000059604644775390625 lies halfway between two floats and rounds
    // to the even one.
    testing::internal::CaptureStdout();
    ASSERT_EQ(run(text, m).rc, 0) << err_text();
    testing::internal::GetCapturedStdout();
    const model_array<float> want = {0.1f, 2.5f,        -3.4028235e38f, 1e-45f, 0.5f, 5.0f, 1.17549435e-38f,
                                     1.0f, 0.333333343f};
    EXPECT_EQ(m.m_coords, want);
    EXPECT_EQ(m.m_connections, (model_array<int32_t>{1, 2, 3}));  // reals truncated

    // Values beyond the float range round to an infinity or a zero.
    mesh_model v;
    close_ucd_inp_file(inp);
    // In a value column 1e39 is let through as an infinity; as a coordinate the same number is
    // refused, see BadInputGivesAClearError.
    ASSERT_EQ(run("1\ndata\nstep1\n1 0\n1 0 0 0\n3 0\n1 3\nv, x\n1 1e39 -1e-60 -1e400\n", v).rc, 0) << err_text();
    EXPECT_EQ(v.m_values[0], std::numeric_limits<float>::infinity());
    EXPECT_EQ(v.m_values[1], 0.0f);
    // -0.0f compares equal to 0.0f, so the line above cannot see a lost sign.
    EXPECT_TRUE(std::signbit(v.m_values[1]));
    EXPECT_EQ(v.m_values[2], -std::numeric_limits<float>::infinity());
}

// Short decimals of every form, bit for bit as from_chars reads them:
// halfway cases, the longest digit strings, exponents at both ends.
TEST_F(UcdAscii, DecimalsRoundAsFromChars) {
    // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218, and goes down to the
    // one with the even last bit. 16777219 is also a tie but goes up, to 16777220.
    model_array<std::string> texts = {"16777217", "16777219", "-0", "0.0", ".5", "5.", "-.25e1", "+7.5",
                                      "1E22", "1e-22", "123456789012345e7", "0.000000000000001e-22",
                                      "999999999999999e-22", "3.4028235e38", "1.4e-45", "2.5e+3", "0001.0100"};
    // With a fixed seed the standard engine gives the same numbers in each run, so a failing text
    // can be found again.
    std::mt19937_64 rng(11);
    for (int i = 0; i < 4000; ++i) {
        // Mantissas of up to 17 digits, a point anywhere, some exponents.
        const int digits = 1 + static_cast<int>(rng() % 17);
        std::string t = rng() % 4 == 0 ? "-" : "";
        std::string m;
        for (int d = 0; d < digits; ++d)
            m += static_cast<char>('0' + rng() % 10);
        // The point may fall at 0 or behind the last digit, which gives forms such as ".12" and
        // "12."; about a third of the texts get no point.
        const size_t point = rng() % (m.size() + 1);
        if (rng() % 3 != 0)
            m.insert(point, ".");
        t += m;
        // About a third of the texts carry an exponent, from -30 to 30.
        if (rng() % 3 == 0)
            t += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
        texts.push_back(t);
    }
    // A float one ulp above a halfway point and the halfway point itself.
    for (float f : {1.5f, 3.0e-5f, 7.0e12f}) {
        // The midpoint of two neighbouring floats is exact in double. Printed with 15 significant
        // digits it becomes a text at the tie or very close to it, where rounding is hardest.
        const double half = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, 1e30f))) / 2;
        char b[64];
        std::snprintf(b, sizeof b, "%.14e", half);
        texts.push_back(b);
    }
    std::ostringstream o;
    // One node carries each text as a scalar component of its own. The number of texts is thus
    // both the node value count and the component count, and text i lands in m_values[i].
    o << "1\ndata\nstep1\n1 0\n1 0 0 0\n" << texts.size() << " 0\n" << texts.size();
    for (size_t i = 0; i < texts.size(); ++i)
        o << " 1";
    o << "\n";
    for (size_t i = 0; i < texts.size(); ++i)
        o << "v" << i << ", x\n";
    o << "1";
    for (const std::string& t : texts)
        o << " " << t;
    o << "\n";
    mesh_model m;
    ASSERT_EQ(run(o.str(), m).rc, 0) << err_text();
    ASSERT_EQ(m.m_values.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        const char* b = texts[i].c_str();
        // from_chars takes a minus but no leading plus, so the plus is stepped over for the
        // reference value; the reader has to accept it by itself.
        b += *b == '+';
        float want = 0.0f;
        auto r = std::from_chars(b, texts[i].c_str() + texts[i].size(), want);
        ASSERT_NE(r.ptr, b) << texts[i];
        if (r.ec != std::errc())
            continue;  // beyond the float range: NumbersParseExactly
        // Bit patterns are compared because == would let -0 pass for 0, and "-0" is one of the
        // texts.
        uint32_t got_bits = 0;
        uint32_t want_bits = 0;
        std::memcpy(&got_bits, &m.m_values[i], 4);
        std::memcpy(&want_bits, &want, 4);
        EXPECT_EQ(got_bits, want_bits) << texts[i];
    }
}

// The connectivity array ends with no spare room, one type or mixed.
TEST_F(UcdAscii, ConnectivityGetsItsExactSize) {
    for (bool mixed : {false, true}) {
        SCOPED_TRACE(mixed);
        std::ostringstream o;
        const int cells = 3000;
        o << "1\ndata\nstep1\n8 " << cells << "\n";
        for (int i = 1; i <= 8; ++i)
            o << i << " " << i << " 0 0\n";
        for (int c = 1; c <= cells; ++c) {
            if (mixed && c % 7 == 0)
                o << c << " 1 tri 1 2 3\n";
            else
                o << c << " 1 hex 1 2 3 4 5 6 7 8\n";
        }
        o << "0 1\n1 1\nq, W\n";
        for (int c = 1; c <= cells; ++c)
            o << c << " 1\n";
        mesh_model m;
        Fparam.mult_element_type = mixed ? 1 : 0;
        // Small blocks spread the 3000 cell lines over many reads, so the final size has to be put
        // together from several blocks.
        set_ucd_read_chunk(inp, 4096);
        ASSERT_EQ(run(o.str(), m).rc, 0) << err_text();
        const int64_t tris = mixed ? cells / 7 : 0;
        // Mixed: 3000 / 7 = 428 triangles and 2572 hexahedra need 8 * 2572 + 3 * 428 = 21860
        // entries. One type alone needs 24000.
        EXPECT_EQ(m.m_connectsize, 8 * (cells - tris) + 3 * tris);
        EXPECT_EQ(m.m_connections.size(), static_cast<size_t>(m.m_connectsize));
        // An array sized by an estimate, such as 8 nodes for each cell of the mixed mesh, would
        // show a capacity above its size.
        EXPECT_EQ(m.m_connections.capacity(), m.m_connections.size());
        close_ucd_inp_file(inp);
    }
}

TEST_F(UcdAscii, CarriageReturnsTabsAndLongLines) {
    mesh_model m;
    std::string values;
    // The digits of k are put behind the zeros, so k = 59 gives 59e-16 while k = 5 gives 5e-15.
    // Sixty such values make a line of more than 1100 characters.
    for (int k = 0; k < 60; ++k)
        values += " 0.00000000000000" + std::to_string(k);
    std::string text =
        "1\r\ndata\r\nstep1\r\n2\t1\r\n 1\t0 0 0\r\n2 1 0 0 \r\n1 1 line 1\t2\r\n"
        "60 0\r\n1 60\r\nv, x\r\n1" +
        values + "\r\n2" + values + "\r\n";
    ASSERT_GT(text.size(), 1100u);
    ASSERT_EQ(run(text, m).rc, 0) << err_text();
    EXPECT_EQ(m.m_nnodekinds, 60);
    EXPECT_EQ(m.m_values[59], 59e-16f);
    // The row of node 2 starts at entry 60, so its last column is entry 119; a long line cut short
    // would leave it wrong.
    EXPECT_EQ(m.m_values[60 + 59], 59e-16f);
    EXPECT_EQ(m.m_coords[3], 1.0f);
}

// A file is cut or changed somewhere; the reader must fail with a message
// that says where and what.
TEST_F(UcdAscii, BadInputGivesAClearError) {
    const std::string head = "1\ndata\nstep1\n";
    const std::string nodes = "3 1\n1 0 0 0\n2 1 0 0\n3 0 1 0\n";
    const std::string data = "1 1\n1 1\nt, K\n1 1\n2 2\n3 3\n1 1\np, Pa\n1 7\n";
    struct bad_case {
        std::string text;
        std::string message;  // part of the error file
        // The reader weighs announced counts against the bytes left in the file, and a cut text
        // would already fail there. The 202 bytes of the added comment line let it get as far as
        // the section that ends early. Cases with pad false want the count check itself.
        bool pad = true;      // a trailing comment, so that the counts fit the file
    };
    const bad_case k_cases[] = {
        // Sections that end early name the section and both counts.
        {head + "3 1\n1 0 0 0\n", "case.inp: the node section ends after 1 of 3 lines.\n"},
        {head + nodes, "case.inp: the cell section ends after 0 of 1 lines.\n"},
        {head + nodes + "1 1 tri 1 2 3\n1 1\n1 1\nt, K\n1 1\n2 2\n",
         "case.inp: the node value section ends after 2 of 3 lines.\n"},
        {head + nodes + "1 1 tri 1 2 3\n3 0\n2 1 2\na, b\n",
         "case.inp: the node label section ends after 1 of 2 lines.\n"},
        {head + nodes + "1 1 tri 1 2 3\n1 1\n1 1\nt, K\n1 1\n2 2\n3 3\n1 1\np, Pa\n",
         "case.inp: the cell value section ends after 0 of 1 lines.\n"},
        {head + nodes + "1 1 tri 1 2 3\n", "case.inp: the file ends before the data header line.\n"},
        {"3 1 1 0 0\n1 0 0 0\n2 1 0 0\n3 0 1 0\n1 1 tri 1 2 3\n",
         "case.inp line 1: 3 node value lines of 1 values each cannot fit in the 0 bytes that follow.\n", false},
        {head, "case.inp: the file ends before the counts line.\n"},
        // Counts that the file cannot hold, before anything is allocated.
        {head + "2000000000 1\n1 0 0 0\n",
         "case.inp line 4: the counts line announces 2000000000 nodes and 1 cells, but only 8 bytes follow", false},
        {head + nodes + "1 1 tri 1 2 3\n0 2000000000\n1 1\n",
         "case.inp line 9: 1 cell value lines of 2000000000 values each cannot fit in the 4 bytes that follow.\n",
         false},
        {head + "3000000000 1\n", "case.inp line 4: the count 3000000000 is outside 0..2147483647.\n"},
        // A node number outside 1..nnodes while no id search follows.
        {head + nodes + "1 1 tri 1 4 3\n" + data, "case.inp line 8: cell 1 names node 4, outside 1..3.\n"},
        {head + nodes + "5 1 tri 1 0 3\n" + data, "case.inp line 8: cell 5 names node 0, outside 1..3.\n"},
        // Lines that do not hold what they must.
        {head + "3 1\n1 0 0 0\n2 1 0\n3 0 1 0\n", "case.inp line 6: a node line needs an id and three coordinates.\n"},
        {head + "3 1\n1 0 0 0\n2 1 0 x\n3 0 1 0\n", "case.inp line 6: \"x\" is not a number.\n"},
        {head + "3 1\n1 0 0 0\n2 1 0 1.0D+00\n3 0 1 0\n", "case.inp line 6: \"1.0D+00\" is not a number.\n"},
        {head + "3 1\n1 0 0 0\n2 1 0 1e39\n3 0 1 0\n",
         "case.inp line 6: coordinate 3 of node 2 is not a finite number.\n"},
        {head + "3 1\n1 0 0 0\n2 nan 0 0\n3 0 1 0\n",
         "case.inp line 6: coordinate 1 of node 2 is not a finite number.\n"},
        {head + "3 1\n1 0 0 0\n2.5 1 0 0\n3 0 1 0\n", "case.inp line 6: \"2.5\" is not a number.\n"},
        {head + "3 1\n1 0 0 0\n99999999999 1 0 0\n3 0 1 0\n", "case.inp line 6: \"99999999999\" is out of range.\n"},
        {head + nodes + "1 1 tri 1 2\n" + data, "case.inp line 8: cell 1 (tri) needs 3 node ids, the line holds 2.\n"},
        {head + nodes + "1 1\n" + data, "case.inp line 8: a cell line needs an id, a material, a cell type"},
        {head + nodes + "1 1 tri 1 2 3e10\n" + data, "case.inp line 8: \"3e10\" is out of range.\n"},
        {head + nodes + "1 1 tri 1 2 3\n1 1\n1 1\nt, K\n1 1\n2\n3 3\n1 1\np, Pa\n1 7\n",
         "case.inp line 13: node 2: the value line holds 0 of 1 values.\n"},
        {head + nodes + "1 1 tri 1 2 3\n2 0\n2 1 2\na, b\nc, d\n1 1 2\n2 2 3\n3 3 4\n",
         "case.inp line 10: the node components' vector lengths add up to 3, but the data header announces 2 node "
         "values.\n"},
        {head + nodes + "1 1 tri 1 2 3\n2 0\n3 1 1 0\n",
         "case.inp line 10: node components: 3 components cannot hold the 2 values the data header announces.\n"},
        {head + nodes + "1 1 tri 1 2 3\n2 0\n1 0\n", "case.inp line 10: node component 1 has vector length 0.\n"},
        // Value lines must follow the node order.
        {head + nodes + "1 1 tri 1 2 3\n1 1\n1 1\nt, K\n1 1\n3 3\n2 2\n1 1\np, Pa\n1 7\n",
         "case.inp line 13: node value line 2 has id 3, but node 2 has id 2; value lines must follow the order "
         "of the node lines.\n"},
        {head + nodes + "1 1 tri 1 2 3\n1 1\n1 1\nt, K\n1 1\n2 2\n3 3\n1 1\np, Pa\n2 7\n",
         "case.inp line 17: cell value line 1 has id 2, but cell 1 has id 1;"},
        // The step goes past the geometry read before, comments and CR LF
        // lines in it included, and still counts its lines.
        {head + "3 1\r\n# c\n\n1 0 0 0\n2 1 0 0\r\n#\n3 0 1 0\n1 1 tri 1 2 3\n\n" +
             "1 1\n1 1\nt, K\n1 1\n2\n3 3\n1 1\np, Pa\n1 7\n",
         "case.inp line 17: node 2: the value line holds 0 of 1 values.\n"},
        {"3 1 1 0 0\n# c\n1 0 0 0\n\n2 1 0 0\r\n3 0 1 0\n#\n1 1 tri 1 2 3\n1 1\nt, K\n1 1\n2 x\n3 3\n",
         "case.inp line 12: \"x\" is not a number.\n"},
    };
    for (const bad_case& c : k_cases) {
        SCOPED_TRACE(c.text);
        // The message, line number included, must not depend on the block size, even when blocks
        // of 16 bytes split many lines.
        for (size_t chunk : {size_t(0), size_t(16)}) {
            set_ucd_read_chunk(inp, chunk);
            // The message of the previous round would otherwise satisfy the search below.
            std::remove(file("err.0000").c_str());
            close_logs();
            mesh_model m;
            testing::internal::CaptureStdout();
            EXPECT_EQ(run(c.pad ? c.text + "#" + std::string(200, '.') + "\n" : c.text, m).rc, 255);
            testing::internal::GetCapturedStdout();
            EXPECT_NE(err_text().find(c.message), std::string::npos) << err_text();
            // An error starts with a blank and the path of the file, so the path of the first
            // message is found at position 1.
            EXPECT_EQ(err_text().find(file("case.inp")), 1u);
            close_ucd_inp_file(inp);
        }
    }
}

// The old form holds one step; a second one finds nothing after the end.
TEST_F(UcdAscii, OldFormHoldsOneStep) {
    mesh_model m;
    testing::internal::CaptureStdout();
    // The header announces 3 nodes, 1 cell, 1 node value and no cell values. Step 1 uses up that
    // data, so the read for step 2 has to end with 255 and a message of its own.
    run_result r = run("3 1 1 0 0\n1 0 0 0\n2 1 0 0\n3 0 1 0\n1 1 tri 1 2 3\n1 1\nt, K\n1 1\n2 2\n3 3\n", m, 1, 2);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.rc, 255);
    ASSERT_EQ(r.values.size(), 2u);
    EXPECT_EQ(r.values[0], (model_array<float>{1, 2, 3}));
    EXPECT_EQ(err_text(),
              " " + file("case.inp") + ": no node values for step 2: the old single-step form holds one step only.\n");
}

// The id order and the type counts are found over several chunks of rows:
// the first id out of order and every cell count come out as one pass gives.
TEST_F(UcdAscii, IdOrderAndTypesOverManyChunks) {
    const int n = 140000;
    // late is a row counted from 0, whose id late + 1 is replaced by 9999999. Rows at the start,
    // in the middle and near the end are tried, so the misplaced id turns up at different places
    // in the work.
    for (int late : {n - 3, 70000, 65536, 0}) {
        std::ostringstream o;
        o << n << " " << n << " 0 0 0\n";
        for (int id = 1; id <= n; ++id)
            o << (id - 1 == late ? 9999999 : id) << " " << id << " 0 0\n";
        for (int c = 1; c <= n; ++c)
            o << c << " 1 " << (c % 3 == 0 || c > 131000 ? "tri 1 2 3" : "line 1 2") << "\n";
        const int saved_threads = omp_get_max_threads();
        for (int threads : {1, 4}) {
            SCOPED_TRACE("id out of order at row " + std::to_string(late) + ", " + std::to_string(threads) +
                         " threads");
            omp_set_num_threads(threads);
            // The round with the other thread count logs the same mids line; left in place, it
            // would satisfy the search below.
            std::remove(file("log.0000").c_str());
            close_logs();
            Fparam.mult_element_type = 1;
            mesh_model m;
            testing::internal::CaptureStdout();
            const int rc = run(o.str(), m).rc;
            testing::internal::GetCapturedStdout();
            ASSERT_EQ(rc, 0) << err_text();
            EXPECT_TRUE(inp.facts.ids_to_search);
            char want[64];
            std::snprintf(want, sizeof want, "      mids[%10d]        : 9999999\n", late);
            EXPECT_NE(log_text().find(want), std::string::npos) << log_text().substr(0, 400);
            // Every third cell is a triangle, and so are the cells above 131000; the multiples of
            // three among those are taken off once. That is 46666 + 9000 - 3000 = 52666 triangles
            // and 87334 lines.
            const int tris = n / 3 + (n - 131000) - (n - 131000) / 3;
            EXPECT_EQ(m.m_types[2], tris);
            EXPECT_EQ(m.m_types[1], n - tris);
            close_ucd_inp_file(inp);
        }
        omp_set_num_threads(saved_threads);
    }
}

TEST_F(UcdAscii, MixedTypesNeedTheKey) {
    const std::string text = "4 2 0 0 0\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n1 1 tet 1 2 3 4\n2 1 tri 1 2 3\n";
    {
        mesh_model m;
        testing::internal::CaptureStdout();
        // The message lists tri before tet, by type code and not by the order in the file, where
        // the tet comes first.
        EXPECT_EQ(run(text, m).rc, 255);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(err_text(), " " + file("case.inp") +
                                  ": the mesh mixes element types (tri, tet); set multi_element_type = 1 in the "
                                  "parameter file.\n");
        close_ucd_inp_file(inp);
    }
    {
        mesh_model m;
        Fparam.mult_element_type = 1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(run(text, m).rc, 0) << err_text();
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(inp.facts.mixed_types);
        EXPECT_EQ(m.m_types[2], 1);
        EXPECT_EQ(m.m_types[4], 1);
        // 4 nodes of the tet plus 3 of the triangle.
        EXPECT_EQ(m.m_connectsize, 7);
        // Type and size of the last cell.
        EXPECT_EQ(m.m_element_type, 2);
        EXPECT_EQ(m.m_elemcoms, 3);
        close_ucd_inp_file(inp);
    }
    {
        // A single-type mesh is found unmixed; the request stays as given.
        mesh_model m;
        Fparam.mult_element_type = 1;
        ASSERT_EQ(run(hex_multi_step(2, 1, 1), m).rc, 0);
        EXPECT_FALSE(inp.facts.mixed_types);
        EXPECT_EQ(Fparam.mult_element_type, 1);
    }
}

TEST_F(UcdAscii, StepLayoutMustNotChange) {
    // Step 2 drops the cell data.
    std::string step2 = "4 0" + hex_data(2).substr(3);
    step2 = step2.substr(0, step2.find("1 1\npres"));
    std::string text = "2\ndata_geom\nstep1\n" + hex_geometry() + hex_data(1) + "step2\n" + hex_geometry() + step2;
    mesh_model m;
    EXPECT_EQ(run(text, m, 1, 2).rc, 255);
    EXPECT_NE(err_text().find(": step 2 has 4 node and 0 cell values, the first step 4 and 1.\n"), std::string::npos)
        << err_text();
}

// Cut a valid file at every length: the reader returns 0 or 255, never
// crashes (run it in the sanitizer build too).
TEST_F(UcdAscii, TruncationSweep) {
    const std::string texts[] = {
        "# cut\n2\ndata_geom\nstep1\n3 1\n1 0 0 0\n2 1 0 0\n3 0 1 0\n1 1 tri 1 2 3\n"
        "2 1\n2 1 1\na, x\nb, y\n1 1 2\n2 3 4\n3 5 6\n1 1\nc, z\n1 9\n"
        "step2\n3 1\n1 0 0 0\n2 1 0 0\n3 0 1 0\n1 1 tri 1 2 3\n"
        "2 1\n2 1 1\na, x\nb, y\n1 1 2\n2 3 4\n3 5 6\n1 1\nc, z\n1 9\n",
        "3 1 1 1 0\n1 0 0 0\n2 1 0 0\n3 0 1 0\n1 1 tri 1 2 3\n1 1\nt, K\n1 1\n2 2\n3 3\n1 1\np, P\n1 7\n",
    };
    for (const std::string& full : texts) {
        for (size_t chunk : {size_t(0), size_t(16)}) {
            set_ucd_read_chunk(inp, chunk);
            int ok = 0;
            // Both ends count: length 0 is an empty file, the last round the whole text. The cycle
            // 1 text is asked for steps 1 and 2, so a cut behind step 1 must still fail.
            for (size_t len = 0; len <= full.size(); ++len) {
                mesh_model m;
                testing::internal::CaptureStdout();
                // The old-form text begins with its node count 3, the other with a comment; the
                // old form holds one step, so only step 1 is asked for.
                const bool old_form = full[0] == '3';
                run_result r = run(full.substr(0, len), m, 1, old_form ? 1 : 2);
                testing::internal::GetCapturedStdout();
                ASSERT_TRUE(r.rc == 0 || r.rc == 255) << len;
                ok += r.rc == 0;
                close_ucd_inp_file(inp);
            }
            // The whole file, and the cuts in its last line feed or number.
            EXPECT_GE(ok, 1);
            // More than 3 successes would mean that a text lacking some of its data was accepted.
            EXPECT_LE(ok, 3);
        }
    }
}

TEST_F(UcdAscii, SameResultWithOneAndFourThreads) {
    // A 22 x 22 x 22 lattice of hexahedra with node and cell data: several
    // blocks of the parallel loops and of the reductions.
    const int n = 22;
    const int p = n + 1;
    std::ostringstream o;
    // 23 * 23 * 23 = 12167 nodes and 22 * 22 * 22 = 10648 cells.
    o << "2\ndata\nstep1\n" << p * p * p << " " << n * n * n << "\n";
    // Comment and empty lines inside the sections as well.
    for (int k = 0, id = 1; k < p; ++k)
        for (int j = 0; j < p; ++j)
            for (int i = 0; i < p; ++i, ++id)
                o << (id % 97 == 0 ? "# plane\n\n" : "") << id << " " << i * 0.1 << " " << j * 0.37 << " " << k / 3.0
                  << "\n";
    // Numbers run fastest in i, then j, then k, in step with the node lines above: node(1,0,0) is
    // 2, node(0,1,0) is 24 and node(0,0,1) is 530.
    auto node = [&](int i, int j, int k) { return 1 + i + p * (j + p * k); };
    for (int k = 0, id = 1; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i, ++id)
                o << id << " " << 1 + id % 3 << " hex " << node(i, j, k) << " " << node(i + 1, j, k) << " "
                  << node(i + 1, j + 1, k) << " " << node(i, j + 1, k) << " " << node(i, j, k + 1) << " "
                  << node(i + 1, j, k + 1) << " " << node(i + 1, j + 1, k + 1) << " " << node(i, j + 1, k + 1) << "\n";
    for (int s = 1; s <= 2; ++s) {
        // The label of step 1 was written ahead of the geometry, so only step 2 needs one here.
        if (s == 2)
            o << "step2\n";
        o << "1 1\n1 1\nt, K\n";
        for (int id = 1; id <= p * p * p; ++id)
            o << (id % 101 == 0 ? "#\n" : "") << id << " " << std::sin(id * 0.01 * s) << "\n";
        o << "1 1\nq, W\n";
        for (int id = 1; id <= n * n * n; ++id)
            o << id << " " << std::cos(id * 0.003) * s << "\n";
    }
    const std::string text = o.str();

    const int saved_threads = omp_get_max_threads();
    model_array<mesh_model> models;
    model_array<run_result> results;
    for (int threads : {1, 4}) {
        // Two thread counts and three block sizes give 6 runs. The first, with one thread and
        // block size 0, is the reference for the rest.
        for (size_t chunk : {size_t(0), size_t(300), size_t(200000)}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, chunk " + std::to_string(chunk));
            omp_set_num_threads(threads);
            set_ucd_read_chunk(inp, chunk);
            // Built in place and filled through back() in the same round. A reference must not be
            // kept beyond the next emplace_back, which may move the models.
            models.emplace_back();
            results.push_back(run(text, models.back(), 1, 2));
            ASSERT_EQ(results.back().rc, 0) << err_text();
            close_ucd_inp_file(inp);
        }
    }
    // Put back so that the setting does not carry over to later tests.
    omp_set_num_threads(saved_threads);
    const mesh_model& a = models[0];
    EXPECT_EQ(a.m_nnodes, p * p * p);
    EXPECT_EQ(a.m_connectsize, 8 * n * n * n);
    for (size_t i = 1; i < models.size(); ++i) {
        // Floats are compared for exact equality, with no tolerance: how the work is split into
        // blocks and threads must not change a single result, the averages included.
        const mesh_model& b = models[i];
        EXPECT_EQ(a.m_coords, b.m_coords);
        EXPECT_EQ(a.m_connections, b.m_connections);
        EXPECT_EQ(a.m_materials, b.m_materials);
        EXPECT_EQ(a.m_value_min, b.m_value_min);
        EXPECT_EQ(a.m_value_max, b.m_value_max);
        EXPECT_EQ(results[0].values, results[i].values);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(a.min[c], b.min[c]);
            EXPECT_EQ(a.max[c], b.max[c]);
        }
    }
}

// The real files: all of them in the old single-step form.
TEST_F(UcdAscii, RealSampleFiles) {
    const std::string dir = std::string(FILTER_SHARED_DIR) + "/data/external/ucd";
    // The samples may be absent, so the test is skipped rather than failed.
    if (!file_exists(dir + "/cellsnd.ascii.inp"))
        GTEST_SKIP() << "no sample files in " << dir;
    struct sample {
        const char* name;
        int64_t nnodes, ncells;
        int32_t nnodekinds, nelemkinds;
        int nodesearch;
        // Used twice: as the request passed in Fparam.mult_element_type and as what the reader
        // should find.
        int mixed;
    };
    const sample k_samples[] = {
        {"cellsnd.ascii.inp", 13, 12, 1, 2, 1, 1},
        {"lagrit_out_prism_stack.inp", 1000, 1368, 5, 1, 0, 0},
        {"lagrit_out_hex_stack.inp", 1000, 684, 5, 1, 0, 0},
        {"lagrit_input_tet24.inp", 83, 216, 6, 1, 0, 0},
        {"lagrit_hybrid_input03.inp", 12, 2, 0, 0, 0, 1},
        {"lagrit_out_prism_outside_faces.inp", 282, 480, 6, 8, 0, 1},
        {"lagrit_output_sphere_normals.inp", 486, 968, 17, 11, 0, 0},
        {"lagrit_tet_well_pnts.inp", 13, 13, 14, 0, 0, 0},
        {"lagrit_output_poly_e_sort.inp", 10, 10, 6, 5, 0, 0},
        {"lagrit_quad_output_test03.inp", 121, 100, 4, 6, 0, 0},
    };
    for (const sample& s : k_samples) {
        SCOPED_TRACE(s.name);
        mesh_model m;
        std::snprintf(Fparam.in_dir, sizeof Fparam.in_dir, "%s", dir.c_str());
        std::snprintf(Fparam.ucd_inp, sizeof Fparam.ucd_inp, "%s", s.name);
        Fparam.mult_element_type = static_cast<int8_t>(s.mixed);
        testing::internal::CaptureStdout();
        ASSERT_EQ(read_ucd_inp_file(inp, m), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Detected an old type of AVS format.\n");
        ASSERT_EQ(read_geometry(m), 0) << err_text();
        EXPECT_EQ(m.m_nnodes, s.nnodes);
        EXPECT_EQ(m.m_nelements, s.ncells);
        EXPECT_EQ(m.m_nnodekinds, s.nnodekinds);
        EXPECT_EQ(m.m_nelemkinds, s.nelemkinds);
        EXPECT_EQ(inp.facts.ids_to_search, s.nodesearch != 0);
        EXPECT_EQ(inp.facts.mixed_types, s.mixed != 0);
        // Averaging needs node numbers; cellsnd's ids start at 0.
        if (s.nodesearch)
            for (int32_t& c : m.m_connections)
                ++c;
        // Has to follow the shift above: build_elem_in_node, called from here, subtracts 1 from
        // each entry, and an id of 0 would give index -1.
        prepare_steps(m, 1, 1);
        ASSERT_EQ(read_step(m, 1), 0) << err_text();
        // A row here has one node value and two averaged cell values, so the row of node 12,
        // counted from 0, starts at entry 36.
        if (std::string(s.name) == "cellsnd.ascii.inp") {
            // Node 12 (id 12, the centre) lies in the four quads 8 to 11.
            EXPECT_EQ(m.m_values[12 * 3 + 0], 10.5f);
            EXPECT_EQ(m.m_values[12 * 3 + 1], 10.5f);
            EXPECT_EQ(m.m_values[12 * 3 + 2], 2.5f);
            EXPECT_EQ(text16_of(m.m_name[0]), "temperature");
            EXPECT_EQ(text16_of(m.m_unit[0]), " F");
            EXPECT_EQ(text16_of(m.m_name[2]), "pressure");
            EXPECT_EQ(m.min[0], -2.0f);
            EXPECT_EQ(m.max[1], 2.0f);
        }
        if (std::string(s.name) == "lagrit_out_hex_stack.inp") {
            EXPECT_EQ(text16_of(m.m_unit[0]), " integer ");  // the file has the blank
            EXPECT_EQ(m.max[0], 9.5f);
            EXPECT_EQ(m.m_types[7], 684);
        }
        if (std::string(s.name) == "lagrit_tet_well_pnts.inp") {
            EXPECT_EQ(m.m_types[0], 13);
        }
        close_ucd_inp_file(inp);
    }
}

// The example dataset in the repository converts as committed.
TEST_F(UcdAscii, ExampleDataset) {
    const std::string dir = std::string(FILTER_SOURCE_DIR) + "/examples/ucd_ascii";
    mesh_model m;
    std::snprintf(Fparam.in_dir, sizeof Fparam.in_dir, "%s", dir.c_str());
    std::snprintf(Fparam.ucd_inp, sizeof Fparam.ucd_inp, "%s", "cube.inp");
    ASSERT_EQ(read_ucd_inp_file(inp, m), 0) << err_text();
    EXPECT_EQ(inp.facts.nsteps_declared, 3);
    EXPECT_EQ(inp.cycle_type, 2);
    ASSERT_EQ(read_geometry(m), 0) << err_text();
    EXPECT_GE(m.m_nelements, 2000);
    // The hex count equals the cell count, so the example is a mesh of hexahedra alone.
    EXPECT_EQ(m.m_types[7], m.m_nelements);
    EXPECT_EQ(m.m_nnodecomponents, 2);
    EXPECT_EQ(m.m_nkinds, 5);
    // read_geometry has rewound the file, so step 1 can be found again; from there the three steps
    // are read in rising order, as the forward search demands.
    prepare_steps(m, 1, 3);
    for (int s = 1; s <= 3; ++s)
        ASSERT_EQ(read_step(m, s), 0) << err_text();
    EXPECT_EQ(err_text(), "");
}

}  // namespace
