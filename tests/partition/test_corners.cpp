#include "filter/partition/filter_corners.h"

#include "tests/support/test_support.h"

namespace {

class Corners : public test_dir {};

// The corners of element 1 of each shape, through the view and through the
// accessor a loop gets.
TEST_F(Corners, EachShapeGivesItsElementsCorners) {
    struct shape_case {
        const char* what;
        bool grid, mixed, planar;
        corner_shape shape;
        model_array<int64_t> corners;  // of element 1
    };
    const shape_case cases[] = {
        {"one type", false, false, false, corner_shape::single, {4, 5, 6}},
        {"mixed types", false, true, false, corner_shape::mixed, {3, 4, 5, 6}},
        {"planar grid", true, false, true, corner_shape::grid, {3, 4, 8, 7}},
        // A grid is cells, whatever else the form says.
        {"grid of mixed types", true, true, false, corner_shape::grid, {3, 4, 8, 7, 23, 24, 28, 27}},
    };
    for (const shape_case& c : cases) {
        SCOPED_TRACE(c.what);
        mesh_model m;
        m.m_form.grid = c.grid;
        m.m_form.mixed = c.mixed;
        m.m_form.planar = c.planar;
        m.m_form.dims[0] = 4;
        m.m_form.dims[1] = 5;
        m.m_nelements = 2;
        m.m_elemcoms = 3;
        m.m_connections = {1, 2, 3, 4, 5, 6};
        m.m_elemtypes = {2, 3};
        m.m_conn_offset = {0, 2, 6};  // as if element 0 had two corners
        m.m_elem_origin = {1, 3};
        const element_corners view = corners_of(m);
        EXPECT_EQ(view.shape, c.shape);
        ASSERT_EQ(view.count(1), static_cast<int64_t>(c.corners.size()));
        model_array<int64_t> got, visited;
        for (int64_t j = 0; j < view.count(1); ++j)
            got.push_back(view.corner(1, j));
        visit_corners(view, [&](const auto& a) {
            for (int64_t j = 0; j < a.count(1); ++j)
                visited.push_back(a.corner(1, j));
        });
        EXPECT_EQ(got, c.corners);
        EXPECT_EQ(visited, c.corners);
    }
}

// A mixed mesh walked in element order needs only the types; the offsets
// may be absent.
TEST_F(Corners, WalkFollowsTheTypes) {
    mesh_model m;
    m.m_form.mixed = true;
    m.m_nelements = 3;
    m.m_connections = {7, 1, 2, 3, 9, 8};
    m.m_elemtypes = {0, 2, 1};
    const element_corners view = corners_of(m);
    EXPECT_EQ(view.mixed.start, nullptr);
    model_array<int64_t> walked;
    view.mixed.walk(1, 3, 1, [&](int64_t e, int64_t q) { walked.push_back(10 * e + q); });
    EXPECT_EQ(walked, (model_array<int64_t>{11, 12, 13, 29, 28}));
}

}  // namespace
