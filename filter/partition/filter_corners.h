#pragma once

// The corners of the elements, whatever the shape of the connectivity:
//   single  one element type: m_elemcoms entries per element in m_connections,
//           element after element
//   mixed   several types: element e's entries start at m_conn_offset[e]
//   grid    structured cells: corners at fixed steps from the 1-based first
//           corner m_elem_origin[e] ({0, 1, d1+1, d1}, and for 3-D the same
//           plus d1*d2)
// A loop over elements is written once, as a template over the accessor, and
// visit_corners calls it with the accessor of the mesh's shape: the shape is
// chosen once per loop, not per corner, and everything inlines.
//
// The accessors do not check: element numbers, offsets and node numbers are
// the caller's to check before or as it reads them.

#include <cstdint>

#include "filter/core/filter_model.h"

struct single_corners {
    // Corners listed in m_connections in element order (k_listed); walks
    // read no element types (k_typed).
    static constexpr bool k_listed = true;
    static constexpr bool k_typed = false;

    const int32_t* conn = nullptr;
    int64_t coms = 0;

    int64_t count(int64_t) const { return coms; }
    // Corner j of element e as a 1-based node number.
    int64_t corner(int64_t e, int64_t j) const { return conn[e * coms + j]; }
    // Where element e's corners are read from, and its first corner, for
    // prefetching (0 when it can not be read).
    const void* where(int64_t e) const { return conn + e * coms; }
    int64_t lead(int64_t e) const { return conn[e * coms]; }
    // Every corner of every element is one of nnodes nodes: nothing to check
    // beyond the node numbers themselves.
    bool fits(int64_t, int64_t) const { return true; }
    // The same count for every element, or -1.
    int64_t fixed_count() const { return coms; }
    // Corner count in element order (see walk).
    int64_t walk_count(int64_t) const { return coms; }

    // Calls f(e, q) for every corner q of the elements first .. last-1 in
    // order; entry is the connectivity entry of element first.
    template <typename F>
    void walk(int64_t first, int64_t last, int64_t /*entry*/, F&& f) const {
        for (int64_t e = first; e < last; ++e) {
            const int32_t* c = conn + e * coms;
            for (int64_t j = 0; j < coms; ++j)
                f(e, static_cast<int64_t>(c[j]));
        }
    }
};

struct mixed_corners {
    static constexpr bool k_listed = true;
    static constexpr bool k_typed = true;  // walk reads m_elemtypes

    const int32_t* conn = nullptr;
    const int64_t* start = nullptr;  // m_conn_offset, m_nelements + 1 entries
    const int8_t* types = nullptr;   // m_elemtypes

    int64_t count(int64_t e) const { return start[e + 1] - start[e]; }
    int64_t corner(int64_t e, int64_t j) const { return conn[start[e] + j]; }
    const void* where(int64_t e) const { return conn + start[e]; }
    int64_t lead(int64_t e) const { return conn[start[e]]; }
    bool fits(int64_t, int64_t) const { return true; }
    int64_t fixed_count() const { return -1; }
    // In element order the types give the counts, so a walk needs neither
    // start nor its memory.
    int64_t walk_count(int64_t e) const { return nodes_per_element[types[e]]; }

    template <typename F>
    void walk(int64_t first, int64_t last, int64_t entry, F&& f) const {
        for (int64_t e = first; e < last; ++e) {
            const int64_t end = entry + nodes_per_element[types[e]];
            for (; entry < end; ++entry)
                f(e, static_cast<int64_t>(conn[entry]));
        }
    }
};

struct grid_corners {
    static constexpr bool k_listed = false;
    static constexpr bool k_typed = false;

    const int32_t* origin = nullptr;  // m_elem_origin
    int64_t norigin = 0;              // its entries
    int64_t ncorners = 0;             // 4 for a planar grid, else 8
    int64_t step[8] = {};             // corner j is origin + step[j]
    int64_t span = 0;                 // the largest step
    bool sound = false;               // the steps describe a cell at all
    int64_t row = 0;                  // nodes per row (d1)
    int64_t rows = 0;                 // rows per plane (d2), 0 for a planar grid

    int64_t count(int64_t) const { return ncorners; }
    int64_t corner(int64_t e, int64_t j) const { return origin[e] + step[j]; }
    const void* where(int64_t e) const { return e < norigin ? origin + e : origin; }
    int64_t lead(int64_t e) const { return e < norigin ? origin[e] : 0; }
    // True when cell e has a first corner and its last corner is one of
    // nnodes nodes.
    bool fits(int64_t e, int64_t nnodes) const {
        const int64_t g0 = e < norigin ? origin[e] - 1 : -1;
        return g0 >= 0 && sound && g0 + span < nnodes;
    }
    int64_t fixed_count() const { return ncorners; }
    int64_t walk_count(int64_t) const { return ncorners; }

    template <typename F>
    void walk(int64_t first, int64_t last, int64_t /*entry*/, F&& f) const {
        for (int64_t e = first; e < last; ++e) {
            const int64_t o = origin[e];
            for (int64_t j = 0; j < ncorners; ++j)
                f(e, o + step[j]);
        }
    }
};

enum class corner_shape : int8_t { single, mixed, grid };

// The view of one mesh: its shape and the accessor of that shape. count and
// corner branch on the shape; loops use visit_corners instead.
struct element_corners {
    corner_shape shape = corner_shape::single;
    single_corners single;
    mixed_corners mixed;
    grid_corners grid;

    int64_t count(int64_t e) const {
        return shape == corner_shape::single ? single.count(e)
               : shape == corner_shape::mixed ? mixed.count(e)
                                              : grid.count(e);
    }
    int64_t corner(int64_t e, int64_t j) const {
        return shape == corner_shape::single ? single.corner(e, j)
               : shape == corner_shape::mixed ? mixed.corner(e, j)
                                              : grid.corner(e, j);
    }
};

// The view of the model's mesh in the form the partition cut it as: a grid,
// mixed types, else one type. It points into the model's arrays and costs
// nothing to make; a mixed mesh's start is null until m_conn_offset holds
// m_nelements + 1 entries.
inline element_corners corners_of(const mesh_model& model) {
    element_corners c;
    const mesh_form& form = model.m_form;
    if (form.grid) {
        c.shape = corner_shape::grid;
        grid_corners& g = c.grid;
        const int64_t d1 = form.dims[0];
        const int64_t plane = !form.planar ? form.dims[0] * form.dims[1] : 0;
        g.origin = model.m_elem_origin.data();
        g.norigin = static_cast<int64_t>(model.m_elem_origin.size());
        g.ncorners = plane != 0 ? 8 : 4;
        const int64_t quad[4] = {0, 1, d1 + 1, d1};
        for (int j = 0; j < 8; ++j)
            g.step[j] = quad[j % 4] + (j < 4 ? 0 : plane);
        g.span = d1 + 1 + plane;
        g.sound = d1 >= 1 && plane >= 0;
        g.row = d1;
        g.rows = plane != 0 ? form.dims[1] : 0;
    } else if (form.mixed) {
        c.shape = corner_shape::mixed;
        c.mixed.conn = model.m_connections.data();
        const bool offsets = static_cast<int64_t>(model.m_conn_offset.size()) == model.m_nelements + 1;
        c.mixed.start = offsets ? model.m_conn_offset.data() : nullptr;
        c.mixed.types = model.m_elemtypes.data();
    } else {
        c.single.conn = model.m_connections.data();
        c.single.coms = model.m_elemcoms;
    }
    return c;
}

// f(accessor) with the accessor of c's shape.
template <typename F>
decltype(auto) visit_corners(const element_corners& c, F&& f) {
    switch (c.shape) {
    case corner_shape::mixed:
        return f(c.mixed);
    case corner_shape::grid:
        return f(c.grid);
    case corner_shape::single:
        break;
    }
    return f(c.single);
}
