/*
 * Checks the reading of Exodus files: the mesh, the time steps, files split into decomposed sets,
 * and the refusal of damaged input. Most tests change the two-block fixture, write it with
 * write_exodus and read it back, comparing with the value functions the fixture was written from.
 * A mesh has to be read before its steps, since read_exodus_step and read_exodus_values work from
 * the pieces, names and truth table it holds. Messages gather in the file err.0000 of the test's
 * folder, which is why tests that compare a whole message remove it between cases.
 */
#include "filter/exodus/filter_exodus_file.h"

#include <gtest/gtest.h>
#include <netcdf.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "filter/exodus/filter_exodus_cells.h"
#include "tests/support/test_exodus.h"
#include "tests/support/test_support.h"

namespace {

using ExodusFile = test_dir;

// The mesh of two_block_fixture as read, in any storage form.
void expect_two_block_mesh(const exodus_mesh& m) {
    EXPECT_EQ(m.title, "trov_filter test fixture");
    EXPECT_EQ(m.ndim, 3);
    EXPECT_EQ(m.nnodes, 9);
    EXPECT_EQ(m.nelements, 2);
    // Coordinates lie as x, y, z per node, 9 * 3 = 27 in all, so 3 * 8 + 2 is the z of the last
    // node. A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(m.coords.size(), 27u);
    EXPECT_EQ(m.coords[3 * 2 + 0], 1.0f);
    EXPECT_EQ(m.coords[3 * 2 + 1], 1.0f);
    EXPECT_EQ(m.coords[3 * 8 + 2], 2.0f);
    ASSERT_EQ(m.blocks.size(), 2u);
    EXPECT_EQ(m.blocks[0].id, 10);
    EXPECT_EQ(m.blocks[0].topology, "HEX8");
    EXPECT_EQ(m.blocks[0].nodes_per_element, 8);
    EXPECT_EQ(m.blocks[1].id, 20);
    EXPECT_EQ(m.blocks[1].topology, "TETRA4");
    // The mesh keeps the file's numbering from 1; node 9 is the last one.
    EXPECT_EQ(m.blocks[1].connectivity, (model_array<int64_t>{5, 6, 8, 9}));
    EXPECT_EQ(m.nodal_names, (std::vector<std::string>{"temp", "pres"}));
    EXPECT_EQ(m.element_names, (std::vector<std::string>{"stress", "damage"}));
    // Entry b * 2 + v says whether block b stores variable v. The 0 at 1 * 2 + 1 = 3 is damage on
    // block 20.
    EXPECT_EQ(m.truth, (std::vector<uint8_t>{1, 1, 1, 0}));
    EXPECT_EQ(m.times, (std::vector<double>{0.0, 0.5, 1.5}));
}

// Every value of every step as the fixture's value functions give them.
void expect_steps(const exodus_mesh& m) {
    for (int s = 0; s < static_cast<int>(m.times.size()); ++s) {
        SCOPED_TRACE(s);
        exodus_step step;
        ASSERT_EQ(read_exodus_step(m, s, step), 0);
        EXPECT_EQ(step.time, m.times[s]);
        ASSERT_EQ(step.nodal.size(), m.nodal_names.size());
        for (size_t v = 0; v < step.nodal.size(); ++v) {
            ASSERT_EQ(step.nodal[v].size(), static_cast<size_t>(m.nnodes));
            // The value function counts nodes within a piece while the step holds those of the
            // whole set, so first_node makes up the difference: node 4 of a piece that starts at
            // 18 is found at 22.
            for (const exodus_piece& p : m.pieces) {
                for (int64_t n = 0; n < p.nnodes; ++n)
                    ASSERT_EQ(step.nodal[v][p.first_node + n], exodus_nodal_value(s, int(v), n)) << v << " " << n;
            }
        }
        for (size_t v = 0; v < step.element.size(); ++v) {
            for (size_t b = 0; b < m.blocks.size(); ++b) {
                const exodus_block& blk = m.blocks[b];
                // A variable the block does not store comes back as an empty array, not as zeros.
                if (!m.truth[b * m.element_names.size() + v]) {
                    EXPECT_TRUE(step.element[v][b].empty());
                    continue;
                }
                // Block numbers given to the value function start anew in each piece: block 5 of a
                // set whose piece 2 starts at block 4 is block 1 there.
                const int local_block = static_cast<int>(b) - m.pieces[blk.piece].first_block;
                ASSERT_EQ(step.element[v][b].size(), static_cast<size_t>(blk.nelements));
                for (int64_t e = 0; e < blk.nelements; ++e)
                    ASSERT_EQ(step.element[v][b][e], float(exodus_element_value(s, int(v), local_block, e)));
            }
        }
    }
}

// The same mesh has to come out whatever the netCDF format, the integer width of the connectivity,
// the precision of the values, or the layout of coordinates and nodal values.
TEST_F(ExodusFile, ReadsEveryStorageForm) {
    struct form_case {
        const char* name;
        // The netCDF creation flags; 0 gives the classic format.
        int cmode;
        // combined puts all axes in one variable, coord, and all nodal variables in vals_nod_var,
        // in place of a netCDF variable for each.
        bool int64_connect, float_values, combined;
    };
    const form_case k_forms[] = {
        {"classic", 0, false, false, false},
        {"64-bit offset", NC_64BIT_OFFSET, false, false, false},
        {"CDF-5, 64-bit connectivity", NC_64BIT_DATA, true, false, false},
        {"netCDF-4", NC_NETCDF4, false, false, false},
        {"netCDF-4 classic model", NC_NETCDF4 | NC_CLASSIC_MODEL, false, true, false},
        {"netCDF-4, 64-bit connectivity", NC_NETCDF4, true, false, false},
        {"old forms: coord and vals_nod_var, float", 0, false, true, true},
    };
    for (const form_case& c : k_forms) {
        SCOPED_TRACE(c.name);
        // Built anew for each form, so that no setting of the form before carries over.
        exodus_fixture f = two_block_fixture();
        f.cmode = c.cmode;
        f.int64_connect = c.int64_connect;
        f.float_values = c.float_values;
        f.combined_coords = f.combined_nodal = c.combined;
        write_exodus(file("m.e"), f);
        exodus_mesh m;
        ASSERT_EQ(read_exodus_file(file("m.e"), m), 0) << err_text();
        expect_two_block_mesh(m);
        // The layout is kept per piece, not for the mesh as a whole.
        EXPECT_EQ(m.pieces.at(0).combined_nodal, c.combined);
        expect_steps(m);
    }
    // No form may leave a message behind, even though each was read with success.
    EXPECT_EQ(err_text(), "");
}

// Without elem_var_tab the reader has to tell from the value variables present in the file what
// each block stores.
TEST_F(ExodusFile, TruthTableAbsentTakesTheStoredVariables) {
    exodus_fixture f = two_block_fixture();
    f.truth.clear();
    f.skip_stored_values = true;  // "stress" left out on block 10
    write_exodus(file("m.e"), f);
    exodus_mesh m;
    ASSERT_EQ(read_exodus_file(file("m.e"), m), 0) << err_text();
    // The first entry is stress on block 10, the one left out. The last is 1 here, unlike in the
    // fixture's own table, because damage on block 20 is now written.
    EXPECT_EQ(m.truth, (std::vector<uint8_t>{0, 1, 1, 1}));
    exodus_step step;
    ASSERT_EQ(read_exodus_step(m, 2, step), 0);
    // Indexed by variable first, then by block.
    EXPECT_TRUE(step.element[0][0].empty());
    EXPECT_EQ(step.element[1][1], (model_array<float>{float(exodus_element_value(2, 1, 1, 0))}));
}

TEST_F(ExodusFile, BlockWithoutElementsAndMeshWithoutSteps) {
    exodus_fixture f = two_block_fixture();
    // The empty block goes between the other two, so a reader that skipped it would give block 20
    // the wrong place in the truth table.
    f.blocks.insert(f.blocks.begin() + 1, exodus_fixture_block{15, "HEX8", 8, {}});
    f.truth = {1, 1, 1, 1, 1, 0};
    f.times.clear();
    write_exodus(file("m.e"), f);
    exodus_mesh m;
    ASSERT_EQ(read_exodus_file(file("m.e"), m), 0) << err_text();
    ASSERT_EQ(m.blocks.size(), 3u);
    EXPECT_EQ(m.blocks[1].nelements, 0);
    // The table in the file says 1, 1 for the empty block; the reader turns its row to 0, 0, as
    // there are no values to read.
    EXPECT_EQ(m.truth, (std::vector<uint8_t>{1, 1, 0, 0, 1, 0}));
    EXPECT_TRUE(m.times.empty());
    exodus_step step;
    // Index 0 is already out of range with no steps; the message counts from 1 and so speaks of
    // step 1.
    EXPECT_EQ(read_exodus_step(m, 0, step), 255);
    EXPECT_NE(err_text().find("there is no time step 1 (the file holds 0)"), std::string::npos) << err_text();
}

TEST_F(ExodusFile, PlanarMeshHasZeroZ) {
    exodus_fixture f;
    f.ndim = 2;
    f.x = {0, 1, 1, 0};
    f.y = {0, 0, 1, 1};
    f.blocks = {{1, "QUAD4", 4, {1, 2, 3, 4}}};
    // Both coordinate layouts are tried, as the missing third axis concerns each of them.
    for (bool combined : {false, true}) {
        SCOPED_TRACE(combined);
        f.combined_coords = combined;
        write_exodus(file("q.e"), f);
        exodus_mesh m;
        ASSERT_EQ(read_exodus_file(file("q.e"), m), 0) << err_text();
        EXPECT_EQ(m.ndim, 2);
        // Four nodes of three values: a 0 is put in as z after each x, y pair, so later code can
        // count on three coordinates per node.
        EXPECT_EQ(m.coords, (model_array<float>{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}));
        EXPECT_TRUE(m.times.empty());
        EXPECT_TRUE(m.truth.empty());
    }
}

// Cuts a classic file at every length: the header check or the library
// refuses each, none reads as a shorter mesh or as steps of zeros.
TEST_F(ExodusFile, EveryCutOfAClassicFileIsRefused) {
    for (int cmode : {0, NC_64BIT_OFFSET, NC_64BIT_DATA}) {
        SCOPED_TRACE(cmode);
        exodus_fixture f = two_block_fixture();
        f.cmode = cmode;
        write_exodus(file("full.e"), f);
        const std::string bytes = read_file(file("full.e"));
        // The full length is left out, since that file is whole and would be read.
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            write_text(file("cut.e"), bytes.substr(0, cut));
            exodus_mesh m;
            ASSERT_EQ(read_exodus_file(file("cut.e"), m), 255) << cut;
        }
    }
    // The messages of all cuts have piled up by now, so this asks that at least one cut was
    // refused for the step data missing at its end.
    EXPECT_NE(err_text().find("too few for the 3 time steps its header announces"), std::string::npos);
}

// netCDF-4 files cut short: HDF5 knows where the file should end.
TEST_F(ExodusFile, CutNetcdf4FilesAreRefused) {
    exodus_fixture f = two_block_fixture();
    f.cmode = NC_NETCDF4;
    write_exodus(file("full.e"), f);
    const std::string bytes = read_file(file("full.e"));
    // Cuts are tried 211 bytes apart, not at every length, beginning with an empty file.
    for (size_t cut = 0; cut < bytes.size(); cut += 211) {
        write_text(file("cut.e"), bytes.substr(0, cut));
        exodus_mesh m;
        ASSERT_EQ(read_exodus_file(file("cut.e"), m), 255) << cut;
    }
    // The library's own text follows the reader's, hence the second prefix.
    EXPECT_NE(err_text().find("can not open as a netCDF file: NetCDF: "), std::string::npos);
}

TEST_F(ExodusFile, BadFilesNameTheFileAndTheFault) {
    struct bad_case {
        const char* name;
        // Makes one fault in a fresh two-block fixture before it is written.
        std::function<void(exodus_fixture&)> change;
        // What follows the path and ": "; the whole message is compared, so a second message would
        // fail the case.
        const char* message;
    };
    // Messages name a block by its id and count elements, steps and variables from 1: a bad
    // connect entry in blocks[1] is reported as element 1 of block 20, and stress on the first
    // block is vals_elem_var1eb1.
    const bad_case k_cases[] = {
        {"num_elem beyond the blocks", [](exodus_fixture& f) { f.num_elem = 3; },
         "the blocks hold 2 elements, num_elem says 3.\n"},
        {"num_elem short of the blocks", [](exodus_fixture& f) { f.num_elem = 1; },
         "the blocks hold more elements than num_elem (1).\n"},
        {"node beyond the node count", [](exodus_fixture& f) { f.blocks[1].connect[2] = 10; },
         "element 1 of block 20 names node 10, beyond the 9 nodes.\n"},
        {"node number 0", [](exodus_fixture& f) { f.blocks[0].connect[7] = 0; },
         "element 1 of block 10 names node 0, beyond the 9 nodes.\n"},
        {"truth table of the wrong size", [](exodus_fixture& f) { f.truth_columns = 3; },
         "the truth table elem_var_tab is not 2 blocks by 2 variables.\n"},
        {"stored variable missing", [](exodus_fixture& f) { f.skip_stored_values = true; },
         "the truth table says block 10 stores stress, but vals_elem_var1eb1 is missing.\n"},
        {"times missing", [](exodus_fixture& f) { f.skip_time_whole = true; },
         "3 time steps are announced, but time_whole is missing.\n"},
        {"last time never written", [](exodus_fixture& f) { f.times_written = 2; },
         "time step 3 of 3 is announced, but its time was never written.\n"},
        {"last time never written, netCDF-4",
         [](exodus_fixture& f) {
             // The fault of the case before in the other file format, where the time never written
             // has to be noticed just the same.
             f.cmode = NC_NETCDF4;
             f.times_written = 2;
         },
         "time step 3 of 3 is announced, but its time was never written.\n"},
        {"coordinate missing", [](exodus_fixture& f) { f.skip_coordy = true; }, "variable coordy is missing.\n"},
        {"nodes per element beyond any element",
         [](exodus_fixture& f) {
             f.blocks[1].nodes_per_element = 300;
             // 300 entries of the valid node 1 keep the connectivity in step with the count, so
             // that the limit of 256 is the only thing broken.
             f.blocks[1].connect.assign(300, 1);
         },
         "block 20 has 300 nodes per element, not 1 to 256.\n"},
    };
    for (const bad_case& c : k_cases) {
        SCOPED_TRACE(c.name);
        exodus_fixture f = two_block_fixture();
        c.change(f);
        write_exodus(file("bad.e"), f);
        exodus_mesh m;
        EXPECT_EQ(read_exodus_file(file("bad.e"), m), 255);
        EXPECT_EQ(err_text(), " " + file("bad.e") + ": " + c.message);
        // Without this the next case would find this message in front of its own.
        std::remove(file("err.0000").c_str());
    }
}

// One mesh object serves all the reads here, each of which is refused for a different reason and
// with a message of its own.
TEST_F(ExodusFile, FilesTheLibraryCanNotOpen) {
    write_text(file("text.e"), "this is no netCDF file\n");
    exodus_mesh m;
    EXPECT_EQ(read_exodus_file(file("text.e"), m), 255);
    EXPECT_EQ(err_text(), " " + file("text.e") + ": can not open as a netCDF file: NetCDF: Unknown file format\n");
    std::remove(file("err.0000").c_str());

    // A file that is not there is reported in another form than one that opens but can not be
    // understood.
    EXPECT_EQ(read_exodus_file(file("missing.e"), m), 255);
    EXPECT_EQ(err_text(), " can not open " + file("missing.e") + " .\n");
    std::remove(file("err.0000").c_str());

    // A classic header whose first name claims 2 GB: refused before the
    // library would allocate that much.
    exodus_fixture f = two_block_fixture();
    // The bytes changed below are at a place that holds for the classic format.
    f.cmode = 0;
    write_exodus(file("long_name.e"), f);
    std::string bytes = read_file(file("long_name.e"));
    // Makes sure that bytes 16 to 19 are the length of the first name, 8 for "len_name", before
    // they are overwritten. The explicit length 4 keeps the zero bytes, at which a plain C string
    // would end.
    ASSERT_EQ(bytes.substr(16, 4), std::string("\0\0\0\x08", 4));  // "len_name"
    // 0x7fffff00 is 2147483392, still positive as a signed 32-bit number, so a test for negative
    // lengths alone would not catch it. Four bytes replace four, so the rest of the file stays in
    // place.
    bytes.replace(16, 4, std::string("\x7f\xff\xff\x00", 4));
    write_text(file("long_name.e"), bytes);
    EXPECT_EQ(read_exodus_file(file("long_name.e"), m), 255);
    EXPECT_EQ(err_text(), " " + file("long_name.e") + ": the netCDF header is damaged or cut short.\n");
    std::remove(file("err.0000").c_str());

    // netCDF, but no Exodus file.
    int ncid = -1, dim = -1;
    ASSERT_EQ(nc_create(file("plain.nc").c_str(), NC_CLOBBER, &ncid), NC_NOERR);
    // One dimension, under a name Exodus does not use, makes a valid netCDF file that lacks all
    // three dimensions the message lists.
    nc_def_dim(ncid, "x", 4, &dim);
    nc_close(ncid);
    EXPECT_EQ(read_exodus_file(file("plain.nc"), m), 255);
    EXPECT_EQ(err_text(),
              " " + file("plain.nc") + ": no Exodus II file (it has no num_dim, num_nodes or num_el_blk).\n");
}

// A set of three pieces: each the fixture with its own coordinates moved.
void write_set(const test_dir& dir, const std::string& base, int pieces, const std::string& width = "") {
    // Members are named base.pieces.rank. Only the length of width counts: "00" pads rank 2 to
    // "02", and an empty width pads nothing.
    for (int r = 0; r < pieces; ++r) {
        exodus_fixture f = two_block_fixture();
        // Moves piece r by 2 * r along x, so the joined coordinates show which piece they came
        // from.
        for (double& x : f.x)
            x += 2 * r;
        std::string rank = std::to_string(r);
        while (rank.size() < width.size())
            rank = "0" + rank;
        write_exodus(dir.file(base + "." + std::to_string(pieces) + "." + rank), f);
    }
}

TEST_F(ExodusFile, DecomposedSetIsFoundFromAnyNameAndJoined) {
    write_set(*this, "can.e", 3);
    write_set(*this, "wide.e", 3, "00");
    // A set can be named by its base or by a member. wide.e.3.001 is not the name of a file
    // written here, as the ranks have two digits; its set is found all the same.
    for (const std::string name : {"can.e", "can.e.3.0", "can.e.3.2", "wide.e.3.001", "wide.e"}) {
        SCOPED_TRACE(name);
        exodus_mesh m;
        ASSERT_EQ(read_exodus_file(file(name), m), 0) << err_text();
        ASSERT_EQ(m.pieces.size(), 3u);
        const std::string base = name.substr(0, name.find(".e") + 2);
        // The path has to be that of the file on disk, with its own padding, whatever name was
        // asked for.
        EXPECT_EQ(m.pieces[2].path, file(base + ".3." + (base == "wide.e" ? "02" : "2")));
        EXPECT_EQ(m.nnodes, 27);
        EXPECT_EQ(m.nelements, 6);
        ASSERT_EQ(m.blocks.size(), 6u);
        // Nodes are kept piece after piece; each piece's connectivity moved with them.
        EXPECT_EQ(m.pieces[2].first_node, 18);
        // Two blocks per piece, so piece 2 starts at block 4, and block 5 is its tetrahedron.
        EXPECT_EQ(m.pieces[2].first_block, 4);
        EXPECT_EQ(m.blocks[5].piece, 2);
        // The fixture's 5, 6, 8, 9 moved up by the 18 nodes of the two pieces before.
        EXPECT_EQ(m.blocks[5].connectivity, (model_array<int64_t>{23, 24, 26, 27}));
        // The first node of piece 2: x was 0 and moved by 2 * 2.
        EXPECT_EQ(m.coords[3 * 18], 4.0f);
        // The fixture's table once per piece, as blocks with the same id in different pieces stay
        // separate.
        EXPECT_EQ(m.truth, (std::vector<uint8_t>{1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0}));
        expect_steps(m);
    }
}

// Each variable as the reader hands it on, through every member of a set;
// fail_at makes the call for that variable fail.
struct recording_sink : exodus_value_sink {
    struct call {
        bool nodal;
        size_t v;
        // Taken over from the reader by a move, so the reader's array is given up with each call.
        model_array<float> values;
        std::vector<uint8_t> stored;  // empty: null
    };
    std::vector<call> calls;
    int fail_at = -1;  // the index of the call that fails
    int take(bool nodal, size_t v, model_array<float>& values, const uint8_t* stored) {
        call c{nodal, v, std::move(values), {}};
        // stored has one flag per value. Its length comes from c.values, because values has been
        // moved from by now.
        if (stored)
            c.stored.assign(stored, stored + c.values.size());
        // Recorded before the result is decided, so the failing call is counted too.
        calls.push_back(std::move(c));
        // The index of the call just recorded is size - 1. It is never negative, so the default
        // fail_at of -1 lets every call succeed.
        return static_cast<int>(calls.size()) - 1 == fail_at ? 255 : 0;
    }
    // Nodal variables come without flags, so null is recorded for them.
    int nodal(size_t v, model_array<float>& values) override { return take(true, v, values, nullptr); }
    int element(size_t v, model_array<float>& values, const uint8_t* stored) override {
        return take(false, v, values, stored);
    }
};

TEST_F(ExodusFile, StepVariablesAreHandedOnOneByOneThroughEveryMember) {
    write_set(*this, "can.e", 3);
    exodus_mesh m;
    ASSERT_EQ(read_exodus_file(file("can.e"), m), 0) << err_text();
    recording_sink sink;
    ASSERT_EQ(read_exodus_values(m, 2, sink), 0) << err_text();
    // Two nodal variables come first, then two element variables, each in one call for all three
    // pieces.
    ASSERT_EQ(sink.calls.size(), 4u);
    for (size_t k = 0; k < 2; ++k) {
        const recording_sink::call& c = sink.calls[k];
        EXPECT_TRUE(c.nodal);
        EXPECT_EQ(c.v, k);
        EXPECT_TRUE(c.stored.empty());
        // The values of all pieces in one array; n % 9 gives back the node's number in its own
        // piece, so entry 20 is node 2 of piece 2.
        ASSERT_EQ(c.values.size(), 27u);
        for (int64_t n = 0; n < 27; ++n)
            EXPECT_EQ(c.values[n], float(exodus_nodal_value(2, int(k), n % 9))) << k << " " << n;
    }
    // Every block stores stress; no tetrahedron block stores damage, so its
    // cells hold 0 and are marked as holding none.
    for (size_t k = 2; k < 4; ++k) {
        const recording_sink::call& c = sink.calls[k];
        EXPECT_FALSE(c.nodal);
        EXPECT_EQ(c.v, k - 2);
        ASSERT_EQ(c.values.size(), 6u);
        // The elements alternate, hexahedron then tetrahedron, one pair per piece, so e % 2 is the
        // block within the piece.
        for (int64_t e = 0; e < 6; ++e) {
            const bool held = c.v == 0 || e % 2 == 0;
            EXPECT_EQ(c.values[e], held ? float(exodus_element_value(2, int(c.v), int(e % 2), 0)) : 0.0f) << e;
        }
    }
    // Where every block stores the variable, null is passed in place of flags that are all 1.
    EXPECT_TRUE(sink.calls[2].stored.empty());
    EXPECT_EQ(sink.calls[3].stored, (std::vector<uint8_t>{1, 0, 1, 0, 1, 0}));

    // A sink that fails stops the reading there.
    recording_sink failing;
    // Call 2 is the first element variable. The count of 3 below shows that damage was not handed
    // on after it.
    failing.fail_at = 2;
    EXPECT_EQ(read_exodus_values(m, 0, failing), 255);
    EXPECT_EQ(failing.calls.size(), 3u);
}

TEST_F(ExodusFile, DecomposedSetFaults) {
    write_set(*this, "gap.e", 3);
    // The gap is in the middle, and the set is opened through piece 0, which is itself whole; the
    // count in the name tells how many members to look for.
    std::remove(file("gap.e.3.1").c_str());
    exodus_mesh m;
    EXPECT_EQ(read_exodus_file(file("gap.e.3.0"), m), 255);
    EXPECT_EQ(err_text(),
              " " + file("gap.e.3.0") + ": piece 1 of the decomposed set " + file("gap.e") + ".3.* is missing.\n");
    std::remove(file("err.0000").c_str());

    // Both sets share the base name. The base alone does not say which one is meant, whereas a
    // member's name carries the number of pieces.
    write_set(*this, "two.e", 2);
    write_set(*this, "two.e", 3);
    EXPECT_EQ(read_exodus_file(file("two.e"), m), 255);
    EXPECT_NE(err_text().find("decomposed sets of two.e in 2 and in 3 pieces; name a member"), std::string::npos);
    EXPECT_EQ(read_exodus_file(file("two.e.3.1"), m), 0) << err_text();  // a member names its set
    std::remove(file("err.0000").c_str());

    write_set(*this, "odd.e", 2);
    exodus_fixture f = two_block_fixture();
    // Still two names, so comparing only how many variables the members have would miss the
    // difference.
    f.nodal_names = {"temp", "velocity"};
    write_exodus(file("odd.e.2.1"), f);
    EXPECT_EQ(read_exodus_file(file("odd.e"), m), 255);
    EXPECT_EQ(err_text(), " " + file("odd.e.2.1") + ": its nodal variables differ from those of " + file("odd.e.2.0") +
                              ", the first member of its set.\n");
}

// The real files: counts as the samples' notes give them (VTK's reader
// shows three-component variables as one; these are the file's own
// variables), and the cell types each maps to, or why it is refused.
TEST_F(ExodusFile, RealFiles) {
    const std::string dir = std::string(FILTER_SHARED_DIR) + "/data/external/exodus/";
    // The samples may be absent where the tests run; the test is then reported as skipped instead
    // of failed.
    if (!file_exists(dir + "two-block.g"))
        GTEST_SKIP() << dir << " is not there; the real Exodus files are not tested";
    struct real_case {
        const char* file;
        int64_t nodes, elements;
        size_t blocks, steps, nodal, element;
        const char* cells;  // VTK type:count, or the refusal
    };
    // In the cells column, types rise from left to right and their counts add up to the elements:
    // 172 + 476 + 4 + 3 + 8 + 30 + 14 + 6 + 28 = 741 for the biplane file.
    const real_case k_files[] = {
        {"8-block.g", 125, 64, 8, 11, 12, 9, "12:64"},
        {"biplane_rms_pressure_bs.exo", 774, 741, 46, 1, 0, 0, "3:172 5:476 9:4 10:3 12:8 22:30 23:14 24:6 25:28"},
        {"block_crush_1.ex2", 242, 132, 3, 11, 16, 8, "1:1 12:131"},
        {"box-noglom.ex2", 27, 40, 1, 1, 3, 6, "10:40"},
        {"coarseGrid.e", 121, 100, 1, 1, 1, 1, "9:100"},
        {"disk_out_ref.ex2", 8499, 7472, 1, 1, 9, 0, "12:7472"},
        {"edgeFaceElem.exii", 12, 3, 2, 2, 1, 1, "10:1 12:2"},
        {"interface_sorption_Henry_non_ad_out.e", 11, 10, 2, 2, 3, 0, "3:10"},
        {"mug.e", 3774, 2476, 2, 21, 2, 1, "12:2476"},
        {"out_3D_tet_all_auto.exo", 64, 135, 3, 0, 0, 0, "10:135"},
        {"out_prism_two_layer.exo", 363, 400, 2, 0, 0, 0, "13:400"},
        {"read_exodus_HEX27.e", 125, 8, 8, 0, 0, 0, "\"HEX27\" elements of 27 nodes have no cell type"},
        {"read_exodus_PRISM15.e", 93, 16, 10, 0, 0, 0, "26:16"},
        {"read_exodus_PYRAMID13.e", 153, 48, 10, 0, 0, 0, "27:48"},
        {"read_exodus_TET10.e", 381, 192, 10, 0, 0, 0, "24:192"},
        {"test-assembly.exo", 1, 7, 7, 10, 0, 0, "1:7"},
        {"two-block.g", 45, 16, 2, 4, 3, 2, "12:16"},
        {"two_quads_two_blocks.e", 18, 2, 2, 1, 0, 0, "the topology \"BEX_QUAD\" is not one this converter takes"},
        {"val-2d_limited_out.e", 22, 21, 2, 5, 3, 2, "3:21"},
    };
    for (const real_case& c : k_files) {
        SCOPED_TRACE(c.file);
        exodus_mesh m;
        // Reading has to succeed even for the two files whose element types are refused; that
        // refusal comes from exodus_to_dataset further down.
        ASSERT_EQ(read_exodus_file(dir + c.file, m), 0) << err_text();
        EXPECT_EQ(m.nnodes, c.nodes);
        EXPECT_EQ(m.nelements, c.elements);
        EXPECT_EQ(m.blocks.size(), c.blocks);
        EXPECT_EQ(m.times.size(), c.steps);
        EXPECT_EQ(m.nodal_names.size(), c.nodal);
        EXPECT_EQ(m.element_names.size(), c.element);
        // The steps only have to be readable; their values are not compared.
        for (size_t s = 0; s < m.times.size(); ++s) {
            exodus_step step;
            ASSERT_EQ(read_exodus_step(m, static_cast<int>(s), step), 0) << err_text();
        }
        vtk_dataset ds;
        std::string cells;
        if (exodus_to_dataset(m, ds) == 0) {
            // An ordered map, so the types come out rising, as the table lists them.
            std::map<int, int64_t> counts;
            for (uint8_t t : ds.cell_types)
                ++counts[t];
            for (const auto& kv : counts)
                cells += (cells.empty() ? "" : " ") + std::to_string(kv.first) + ":" + std::to_string(kv.second);
        } else {
            // For a refused file the message takes the place of the counts, so one check serves
            // both outcomes.
            cells = err_text();
            std::remove(file("err.0000").c_str());
        }
        // A search instead of equality, as a refusal also carries the path and more text around
        // the part given in the table.
        EXPECT_NE(cells.find(c.cells), std::string::npos) << cells;
    }
}

}  // namespace

namespace {

// The fuzz target's regression files, among them files on which the
// netCDF and HDF5 libraries themselves fail: each is refused with a message.
TEST_F(ExodusFile, FuzzRegressionFilesAreRefused) {
    const std::string dir = std::string(FILTER_SOURCE_DIR) + "/fuzz/regression/exodus";
    const std::vector<std::string> names = list_dir(dir);
    // An empty folder would let the loop pass without having tested anything.
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        exodus_mesh m;
        EXPECT_EQ(read_exodus_file(dir + "/" + name, m), 255);
        // The message has to name the very file, so a failure within a library can not go by
        // without one.
        EXPECT_NE(err_text().find(dir + "/" + name + ": "), std::string::npos) << err_text();
        std::remove(file("err.0000").c_str());
    }
}

}  // namespace
