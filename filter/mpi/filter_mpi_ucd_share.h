#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filter/core/filter_model.h"
#include "filter/core/filter_output.h"

// An AVS UCD binary series of one element type converted by several
// processes, none of which holds the whole mesh. Process r reads the r-th
// even share of the node arrays and of the element arrays by position; the
// processes then cut the mesh together, deal the sub-volumes out in
// contiguous ranges of about equal element counts, and send every element
// and the nodes it uses to the owner of its sub-volume. Each owner ends with
// a model of its own sub-volumes' elements and nodes (`local`), numbered in
// the mesh's order, so its files are those one process writes. `index` holds
// the whole mesh's counts, the tree and every sub-volume's counts, for the
// index file and the output plan.
//
// Every function is collective: all processes call it, and all get the same
// result (0 done, 1 failed after the messages).

struct ucd_share {
    // Where the arrays lie in the first step file.
    std::string path;
    int64_t size = 0;
    int64_t framing = 0;  // 8 when every record is framed, else 0
    int32_t desctype = 0;
    int64_t node_at = 0;    // the first node record or array
    int64_t elem_at = 0;    // the element ids record
    int64_t values_at = 0;  // the node component section

    int64_t nnodes = 0;
    int64_t nelements = 0;
    int64_t coms = 0;

    // This process's shares of the nodes and the elements.
    subvolume_range nodes;
    subvolume_range elements;
    model_array<float> share_xyz;  // the share's coordinates until the mesh is routed

    // Sub-volumes first .. first + count - 1 are this process's.
    subvolume_range owned;
    // The nodes of this process's share each owner asked for (0-based within
    // the share, ascending), owner after owner: the values go the same way.
    std::vector<model_array<int32_t>> served;
    // How many of this process's nodes each holder serves, holder after
    // holder: the nodes' values arrive in that order.
    std::vector<int64_t> asked;

    // With element components: this share's connectivity, the corners it
    // sends to each holder, and the node (0-based within the share) of
    // every corner each process sends here, in its order.
    model_array<int32_t> conn;
    std::vector<int64_t> corners_to;
    std::vector<model_array<int32_t>> corners_from;

    // A step's values of the share, kept from step to step.
    model_array<float> step_values;
};

// Whether the parameters let several processes read the series in shares:
// more than one process, file_type 0, 1 or 2, one element type, node numbers as
// ids. Decided from the parameters alone, so alike on every process.
bool ucd_shares_wanted(int32_t numpe);

// Reads the layout of the first step file, its component description into
// `index`, and this process's shares of the nodes, then the mesh's box.
// Returns 0, 1 after the messages, or 2 when the series is one the shares do
// not take (sparse values, several element types, node ids out of place):
// every process then reads it whole.
int ucd_share_read(ucd_share& sh, mesh_model& index);

// With n_layer, m_nvolumes and m_nsteps set in `index`: the octree, the
// leaves, the deal of the sub-volumes, the routing of the elements and
// nodes, and `local` partitioned. 0 or 1.
int ucd_share_partition(ucd_share& sh, mesh_model& index, mesh_model& local, int64_t n_layer);

// The values of step `step` for `local`'s nodes, each process reading those
// of its share by position and sending them to the owners that use them;
// process 0's `index` gets the step's value ranges. The processes agree
// once a step, on what each carries in (a failure since the last step,
// 0 when none): 1 when any failed. Otherwise 0, and `carried` is what
// failed on this process after the agreement (0: its values are in place),
// for the next step's or the loop's agreement.
int ucd_share_step(ucd_share& sh, mesh_model& index, mesh_model& local, int step, int& carried);

// Bytes one exchange sends to all processes at most (FILTER_MPI_ROUND_BYTES
// when set, at least 1024), and the number of rounds all exchanges took.
int64_t ucd_share_round_bytes();
int64_t ucd_share_rounds();
