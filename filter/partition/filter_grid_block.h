#pragma once

// Blocks of a structured grid. A grid cut on its indices, or on coordinates
// that grow along every index, gives each sub-volume a block of cells, whose
// corners are a block of nodes one larger along each axis. Such a
// sub-volume's distinct nodes and local numbers are then arithmetic: no
// corner needs to be marked or looked up. Anything that is not plainly such a
// block goes the general way, which also names what is wrong.

#include <algorithm>
#include <cstdint>

#include "filter/partition/filter_corners.h"

// Nodes (k, j, i) with k0 <= k < k0 + nk and so on; node (k, j, i) is
// k + row * (j + rows * i), and a planar grid has rows 0 and i 0.
struct grid_block {
    int64_t k0 = 0, j0 = 0, i0 = 0;
    int64_t nk = 0, nj = 0, ni = 0;

    int64_t count() const { return nk * nj * ni; }
};

// Position (k, j, i) of node g (0-based) in a grid of rows of `row` nodes,
// `rows` rows to a plane (0: one plane).
inline void grid_place(const grid_corners& c, int64_t g, int64_t& k, int64_t& j, int64_t& i) {
    const int64_t r = g / c.row;
    k = g - r * c.row;
    if (c.rows > 0) {
        i = r / c.rows;
        j = r - i * c.rows;
    } else {
        j = r;
        i = 0;
    }
}

inline int64_t grid_node(const grid_corners& c, int64_t k, int64_t j, int64_t i) {
    return k + c.row * (j + c.rows * i);
}

// The place of node after node: cells of a block come in runs along a row,
// so the next node of a run follows without a division.
struct grid_cursor {
    int64_t g = -2;  // the node last placed
    int64_t k = 0, j = 0, i = 0;

    void move_to(const grid_corners& c, int64_t to) {
        if (to == g + 1 && k + 1 < c.row)
            ++k;
        else
            grid_place(c, to, k, j, i);
        g = to;
    }
};

// f(p, g) for the nodes g of b in ascending order, p = 0, 1, ...; stops at
// the first f that returns false, and returns whether none did.
template <typename F>
bool each_block_node(const grid_corners& c, const grid_block& b, F&& f) {
    int64_t p = 0;
    for (int64_t i = b.i0; i < b.i0 + b.ni; ++i)
        for (int64_t j = b.j0; j < b.j0 + b.nj; ++j) {
            const int64_t g = grid_node(c, b.k0, j, i);
            for (int64_t k = 0; k < b.nk; ++k)
                if (!f(p++, g + k))
                    return false;
        }
    return true;
}

// True when the cells list[0..n) are every cell of one block, each inside
// the mesh and none wrapping past the end of a row or a plane; b is then the
// block of their corners.
inline bool cells_form_block(const grid_corners& c, const int32_t* list, int64_t n, int64_t nelements,
                             int64_t nnodes, grid_block& b) {
    if (n <= 0 || !c.sound || c.row < 2 || c.rows < 0 || (c.rows == 0) != (c.ncorners == 4))
        return false;
    int64_t lo[3] = {INT64_MAX, INT64_MAX, INT64_MAX};
    int64_t hi[3] = {-1, -1, -1};
    int64_t prev_e = -1;
    grid_cursor at;
    for (int64_t p = 0; p < n; ++p) {
        const int64_t e = list[p];
        // Ascending cells with ascending first corners are distinct cells.
        if (e <= prev_e || e >= nelements || !c.fits(e, nnodes))
            return false;
        const int64_t g = c.origin[e] - 1;
        if (g <= at.g)
            return false;
        at.move_to(c, g);
        if (at.k + 1 >= c.row || (c.rows > 0 && at.j + 1 >= c.rows))
            return false;
        lo[0] = std::min(lo[0], at.k), hi[0] = std::max(hi[0], at.k);
        lo[1] = std::min(lo[1], at.j), hi[1] = std::max(hi[1], at.j);
        lo[2] = std::min(lo[2], at.i), hi[2] = std::max(hi[2], at.i);
        prev_e = e;
    }
    const int64_t cells = (hi[0] - lo[0] + 1) * (hi[1] - lo[1] + 1) * (hi[2] - lo[2] + 1);
    if (cells != n)
        return false;
    b.k0 = lo[0], b.j0 = lo[1], b.i0 = lo[2];
    b.nk = hi[0] - lo[0] + 2;
    b.nj = hi[1] - lo[1] + 2;
    b.ni = c.rows > 0 ? hi[2] - lo[2] + 2 : 1;
    return true;
}

// Writes the nodes of b in ascending order to out[0..b.count()).
inline void block_nodes(const grid_corners& c, const grid_block& b, int32_t* out) {
    each_block_node(c, b, [&](int64_t p, int64_t g) {
        out[p] = static_cast<int32_t>(g);
        return true;
    });
}

// True when nodes[0..n) are exactly the nodes of one block, in ascending
// order, with local numbers 1..n in trans; b is then that block.
inline bool nodes_form_block(const grid_corners& c, const int32_t* nodes, const int32_t* trans, int64_t n,
                             int64_t nnodes, grid_block& b) {
    if (n <= 0 || c.row < 2 || c.rows < 0 || nodes[0] < 0 || nodes[n - 1] >= nnodes)
        return false;
    int64_t k1 = 0, j1 = 0, i1 = 0;
    grid_place(c, nodes[0], b.k0, b.j0, b.i0);
    grid_place(c, nodes[n - 1], k1, j1, i1);
    if (k1 < b.k0 || j1 < b.j0 || i1 < b.i0)
        return false;
    b.nk = k1 - b.k0 + 1;
    b.nj = j1 - b.j0 + 1;
    b.ni = i1 - b.i0 + 1;
    if (b.count() != n)
        return false;
    return each_block_node(c, b, [&](int64_t p, int64_t g) { return nodes[p] == g && trans[p] == p + 1; });
}
