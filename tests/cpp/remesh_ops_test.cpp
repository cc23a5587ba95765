// The remesher's working mesh, maps and local edits: split, collapse, flips, relaxation, cleanup and
// the sizing field.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/remesh/cleanup.hpp"
#include "core/remesh/flip_relax.hpp"
#include "core/remesh/operations.hpp"
#include "core/remesh/sizing.hpp"
#include "core/remesh/work_mesh.hpp"
#include "remesh_support.hpp"

namespace corvane {
namespace {

using testing_support::closed_and_oriented;
using testing_support::live_triangles_of;
using testing_support::octasphere;

std::vector<std::uint32_t> to_vector(std::span<const std::uint32_t> s) { return {s.begin(), s.end()}; }

TEST(WorkMesh, MapsListTrianglesInOrderAndCountRepeatedIndicesTwice) {
    WorkMesh m({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{0, 1, 2}, {0, 0, 1}, {2, 1, 3}});
    const EdgeMap e = build_edge_map(m);
    const VertexMap v = build_vertex_map(m);
    EXPECT_EQ(to_vector(v.triangles_of(0)), (std::vector<std::uint32_t>{0, 1, 1}));
    EXPECT_EQ(to_vector(e.triangles_of(EdgePair{0, 1})), (std::vector<std::uint32_t>{0, 1, 1}));
    EXPECT_EQ(to_vector(e.triangles_of(EdgePair{0, 0})), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(to_vector(e.triangles_of(EdgePair{1, 2})), (std::vector<std::uint32_t>{0, 2}));
    EXPECT_TRUE(e.triangles_of(EdgePair{0, 3}).empty());
    // The map's order is ascending (lower, higher).
    for (std::size_t i = 1; i < e.edge_count(); ++i) {
        EdgePair p = e.edge(i - 1), q = e.edge(i);
        EXPECT_TRUE(p.a < q.a || (p.a == q.a && p.b < q.b));
    }
    // A removed triangle stays in the snapshot but no longer counts as live.
    m.remove(0);
    EXPECT_EQ(live_count_of(m, e.triangles_of(EdgePair{1, 2})), 1u);
    EXPECT_TRUE(is_boundary_edge(m, e, EdgePair{1, 2}));
    EXPECT_EQ(live_count(m), 2u);
}

TEST(WorkMesh, EmptyMesh) {
    WorkMesh m;
    EXPECT_EQ(build_edge_map(m).edge_count(), 0u);
    EXPECT_EQ(build_vertex_map(m).vertex_count(), 0u);
    EXPECT_EQ(live_count(m), 0u);
    EXPECT_EQ(mean_edge_length(m), 1.0);
    compact(m);
    EXPECT_TRUE(m.positions.empty() && m.triangles.empty());
}

TEST(WorkMesh, MeanEdgeLengthCountsSharedEdgesOnce) {
    WorkMesh m({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{0, 1, 2}, {2, 1, 3}});
    EXPECT_DOUBLE_EQ(mean_edge_length(m), (4.0 + std::sqrt(2.0)) / 5.0);
}

TEST(WorkMesh, CompactKeepsOrderAndDropsUnusedVertices) {
    WorkMesh m({{0, 0, 0}, {9, 9, 9}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {5, 5, 5}},
               {{0, 2, 3}, {2, 4, 3}, {0, 4, 5}, {3, 2, 0}});
    m.remove(2);
    compact(m);
    EXPECT_EQ(m.positions, (std::vector<Vec3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}));
    EXPECT_EQ(m.triangles, (std::vector<Triangle>{{0, 1, 2}, {1, 3, 2}, {2, 1, 0}}));
    EXPECT_EQ(m.removed, (std::vector<std::uint8_t>{0, 0, 0}));
}

TEST(SplitEdge, InteriorEdgeKeepsWindingAndClosedness) {
    Mesh s = octasphere(1);
    WorkMesh m(s.positions(), s.indices());
    const EdgeMap e = build_edge_map(m);
    const Triangle first = m.triangles[0];
    split_edge(m, first[0], first[1], e);
    EXPECT_EQ(m.positions.size(), s.vertex_count() + 1);
    EXPECT_EQ(m.positions.back(), (s.positions()[first[0]] + s.positions()[first[1]]) * 0.5);
    EXPECT_EQ(live_count(m), s.face_count() + 2);
    EXPECT_TRUE(closed_and_oriented(m.positions, live_triangles_of(m)));
    // The first replacement of triangle (c1, c2, c3) split on (c1, c2) is (c1, m, c3).
    const auto mid = static_cast<std::uint32_t>(s.vertex_count());
    EXPECT_EQ(m.triangles[s.face_count()], (Triangle{first[0], mid, first[2]}));
    EXPECT_EQ(m.triangles[s.face_count() + 1], (Triangle{mid, first[1], first[2]}));
}

TEST(SplitEdge, BoundaryNonManifoldAndAbsentEdges) {
    // Three triangles on the edge (0, 1), the third wound the other way; plus a lone edge (3, 4).
    WorkMesh m({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}}, {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}});
    const EdgeMap e = build_edge_map(m);
    split_edge(m, 0, 1, e);
    EXPECT_EQ(live_count(m), 6u);
    EXPECT_EQ(live_triangles_of(m),
              (std::vector<Triangle>{{0, 5, 2}, {5, 1, 2}, {1, 5, 3}, {5, 0, 3}, {0, 5, 4}, {5, 1, 4}}));
    split_edge(m, 3, 4, e);  // not an edge: the new vertex stays unused
    EXPECT_EQ(m.positions.size(), 7u);
    EXPECT_EQ(live_count(m), 6u);

    WorkMesh single({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
    split_edge(single, 2, 1, build_edge_map(single));
    EXPECT_EQ(live_triangles_of(single), (std::vector<Triangle>{{1, 3, 0}, {3, 2, 0}}));
}

// Edge (0, 1) between f = 2 above and g = 3 below, with two more triangles around vertex 1 whose
// far vertices are q1 and q2.
WorkMesh collapse_fixture(Vec3 q1, Vec3 q2) {
    return WorkMesh({{0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, {0.5, -1, 0}, q1, q2},
                    {{0, 1, 2}, {1, 0, 3}, {1, 3, 4}, {1, 4, 5}, {1, 5, 2}});
}

TEST(CollapseEdge, MovesTheLowerVertexToTheMidpointAndRenamesTheHigher) {
    WorkMesh m = collapse_fixture({2, -0.5, 0}, {1.5, 1, 0});
    ASSERT_TRUE(collapse_edge(m, 0, 1, build_edge_map(m), build_vertex_map(m)));
    EXPECT_EQ(m.positions[0], (Vec3{0.5, 0, 0}));
    EXPECT_EQ(live_triangles_of(m), (std::vector<Triangle>{{0, 3, 4}, {0, 4, 5}, {0, 5, 2}}));
}

TEST(CollapseEdge, RefusesFoldsBoundaryEdgesAndLinkViolations) {
    // Vertex 1's fan is not convex: at the midpoint, triangle (1, 5, 2) turns over.
    WorkMesh fold = collapse_fixture({2, 0.5, 0}, {1.2, 0.2, 0});
    const std::vector<Triangle> before = fold.triangles;
    EXPECT_FALSE(collapse_edge(fold, 0, 1, build_edge_map(fold), build_vertex_map(fold)));
    EXPECT_EQ(fold.triangles, before);
    EXPECT_EQ(fold.positions[0], (Vec3{0, 0, 0}));
    EXPECT_EQ(live_count(fold), 5u);

    // Edge (0, 2) has one triangle.
    WorkMesh open = collapse_fixture({2, -0.5, 0}, {1.5, 1, 0});
    EXPECT_FALSE(collapse_edge(open, 0, 2, build_edge_map(open), build_vertex_map(open)));
    EXPECT_EQ(live_count(open), 5u);

    // Triangular bipyramid: the equator vertices 2 and 3 share the poles and vertex 4.
    WorkMesh bi({{0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {-0.5, 0.8, 0}, {-0.5, -0.8, 0}},
                {{0, 2, 3}, {0, 3, 4}, {0, 4, 2}, {1, 3, 2}, {1, 4, 3}, {1, 2, 4}});
    EXPECT_FALSE(collapse_edge(bi, 2, 3, build_edge_map(bi), build_vertex_map(bi)));
    EXPECT_TRUE(collapse_edge(bi, 0, 2, build_edge_map(bi), build_vertex_map(bi)));
}

// Edge d = 0, e = 1 with valences 7 and 7, its opposite vertices 2 (above) and 3 (below) with 5 and
// 5. Triangle 0 is the one below, which runs the edge from e to d.
WorkMesh valence_fixture() {
    auto at = [](Vec3 c, double deg) {
        const double r = deg * std::numbers::pi / 180.0;
        return c + Vec3{std::cos(r), std::sin(r), 0};
    };
    const Vec3 d{0, 0, 0}, e{1, 0, 0};
    std::vector<Vec3> p{d, e, {0.5, 0.8, 0}, {0.5, -0.8, 0}};
    for (double deg : {100.0, 140.0, 200.0, 250.0}) p.push_back(at(d, deg));  // a1..a4: 4..7
    for (double deg : {280.0, 320.0, 20.0, 70.0}) p.push_back(at(e, deg));    // b1..b4: 8..11
    p.push_back({0.5, 1.5, 0});                                               // c: 12
    p.push_back({0.5, -1.5, 0});                                              // h: 13
    std::vector<Triangle> t{{1, 0, 3},  {0, 1, 2},   {0, 2, 4},  {0, 4, 5},  {0, 5, 6},   {0, 6, 7},
                            {0, 7, 3},  {1, 3, 8},   {1, 8, 9},  {1, 9, 10}, {1, 10, 11}, {1, 11, 2},
                            {2, 12, 4}, {2, 11, 12}, {3, 7, 13}, {3, 13, 8}};
    return WorkMesh(p, t);
}

bool all_face_up(const WorkMesh& m) {
    for (const Triangle& t : live_triangles_of(m)) {
        if (cross(m.positions[t[1]] - m.positions[t[0]], m.positions[t[2]] - m.positions[t[0]]).z <= 0)
            return false;
    }
    return true;
}

TEST(FlipEdges, FlipsTheValenceExampleKeepingTheWinding) {
    WorkMesh m = valence_fixture();
    ASSERT_TRUE(all_face_up(m));
    const VertexMap v = build_vertex_map(m);
    EXPECT_EQ(one_ring(m, v, 0).size(), 7u);
    EXPECT_EQ(one_ring(m, v, 1).size(), 7u);
    EXPECT_EQ(one_ring(m, v, 2).size(), 5u);
    EXPECT_EQ(one_ring(m, v, 3).size(), 5u);
    EXPECT_EQ(flip_edges(m), 1u);
    EXPECT_FALSE(m.is_live(0) || m.is_live(1));
    EXPECT_EQ(m.triangles[16], (Triangle{3, 2, 0}));
    EXPECT_EQ(m.triangles[17], (Triangle{2, 3, 1}));
    EXPECT_TRUE(all_face_up(m));
}

// Whether a flip of edge (0, 1) happened: it would append a triangle on the edge (2, 3).
bool flipped_the_middle_edge(const WorkMesh& m, std::size_t appended_from) {
    for (std::size_t t = appended_from; t < m.triangles.size(); ++t) {
        const Triangle& tri = m.triangles[t];
        const bool has2 = std::find(tri.begin(), tri.end(), 2u) != tri.end();
        const bool has3 = std::find(tri.begin(), tri.end(), 3u) != tri.end();
        if (has2 && has3) return true;
    }
    return false;
}

TEST(FlipEdges, NeverFlipsBoundaryOrNonManifoldEdges) {
    WorkMesh boundary = valence_fixture();
    boundary.remove(1);  // the edge keeps one triangle
    flip_edges(boundary);
    EXPECT_FALSE(flipped_the_middle_edge(boundary, 16));

    // A third triangle on the edge, standing up: the valences alone would call for a flip.
    WorkMesh fin = valence_fixture();
    fin.positions.push_back({0.5, 0, 1});
    fin.append({0, 1, 14});
    flip_edges(fin);
    EXPECT_FALSE(flipped_the_middle_edge(fin, 17));

    // Opposite vertices already joined by a live edge.
    WorkMesh joined = valence_fixture();
    joined.append({2, 3, 12});
    flip_edges(joined);
    EXPECT_FALSE(flipped_the_middle_edge(joined, 17));
}

TEST(RelaxTangential, BoundaryVerticesStayAndTheStepIsTangential) {
    // A square fan around vertex 4, lifted off its ring's plane.
    WorkMesh m({{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}, {0.2, 0.4, 0.5}},
               {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}});
    const std::vector<Vec3> before = m.positions;
    WorkMesh zero = m;
    relax_tangential(zero, 0.0);
    EXPECT_EQ(zero.positions, before);

    relax_tangential(m, 0.5);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m.positions[i], before[i]) << i;
    // The step towards the centroid (0, 0, 0) loses its part along the vertex normal.
    const Vec3 moved = m.positions[4] - before[4];
    EXPECT_GT(length(moved), 0.0);
    Vec3 normal;
    for (const Triangle& t : m.triangles) {
        normal += cross(before[t[1]] - before[t[0]], before[t[2]] - before[t[0]]);
    }
    EXPECT_NEAR(dot(moved, normal), 0.0, 1e-12);

    // A flat closed ring moves the full fraction; an unused vertex never moves.
    WorkMesh flat({{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}, {0.2, 0.4, 0}, {7, 7, 7}},
                  {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}, {1, 0, 3}, {3, 2, 1}});
    relax_tangential(flat, 0.5);
    EXPECT_NEAR(flat.positions[4].x, 0.1, 1e-15);
    EXPECT_NEAR(flat.positions[4].y, 0.2, 1e-15);
    EXPECT_EQ(flat.positions[5], (Vec3{7, 7, 7}));
}

TEST(RelaxTangential, AStepThatWouldFoldATriangleIsNotTaken) {
    // Vertex 5 in a (boundary) ring with a notch at (0.5, 0): the ring's centroid (0.9, 0) lies
    // beyond the notch, and a full step there would turn the two triangles at the notch over.
    WorkMesh m({{-1, -1, 0}, {3, -1, 0}, {0.5, 0, 0}, {3, 1, 0}, {-1, 1, 0}, {0, 0, 0}},
               {{5, 0, 1}, {5, 1, 2}, {5, 2, 3}, {5, 3, 4}, {5, 4, 0}});
    WorkMesh small = m;
    relax_tangential(small, 0.3);  // to x = 0.27, short of the notch: taken
    EXPECT_NEAR(small.positions[5].x, 0.27, 1e-12);
    relax_tangential(m, 1.0);
    EXPECT_EQ(m.positions[5], (Vec3{0, 0, 0}));
    for (const Triangle& t : live_triangles_of(m)) {
        const Vec3 n = cross(m.positions[t[1]] - m.positions[t[0]], m.positions[t[2]] - m.positions[t[0]]);
        EXPECT_GT(n.z, 0.0);
    }
}

TEST(CleanupMesh, ClosedMeshPassesThroughSilently) {
    Mesh s = octasphere(1);
    WorkMesh m(s.positions(), s.indices());
    testing::internal::CaptureStderr();
    Mesh out = cleanup_mesh(m);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(
        std::equal(out.indices().begin(), out.indices().end(), s.indices().begin(), s.indices().end()));
}

TEST(CleanupMesh, RemovesDegenerateInvertedAndSurplusTriangles) {
    Mesh s = octasphere(1);
    WorkMesh m(s.positions(), s.indices());
    const std::size_t n = s.face_count();
    const Triangle t0 = m.triangles[0];
    m.append({t0[0], t0[0], t0[1]});            // repeated index: not counted
    m.positions.push_back(m.positions[t0[0]]);  // a copy of a vertex: zero area, not counted
    m.append({t0[0], static_cast<std::uint32_t>(m.positions.size() - 1), t0[1]});
    m.append({t0[1], t0[0], t0[2]});  // t0 turned over: inverted, counted
    const Triangle t5 = m.triangles[5];
    m.positions.push_back(m.positions[t5[2]] * 0.5);  // a fin on an edge of t5, facing outwards
    m.append({t5[0], t5[1], static_cast<std::uint32_t>(m.positions.size() - 1)});
    testing::internal::CaptureStderr();
    Mesh out = cleanup_mesh(m);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "    Cleanup: removed 2 bad triangles\n");
    EXPECT_EQ(out.face_count(), n);
    EXPECT_EQ(out.vertex_count(), s.vertex_count());
    EXPECT_TRUE(closed_and_oriented(out));
}

// Whether every triangle of a sphere about the origin faces outwards.
bool faces_outwards(const Mesh& m) {
    const auto& p = m.positions();
    return std::all_of(m.indices().begin(), m.indices().end(), [&](const Triangle& t) {
        return dot(cross(p[t[1]] - p[t[0]], p[t[2]] - p[t[0]]), p[t[0]] + p[t[1]] + p[t[2]]) > 0.0;
    });
}

TEST(CleanupMesh, RepairsABadTriangleInAClosedSurfaceWithoutOpeningIt) {
    // A vertex of a closed sphere moved onto the far edge of one of its triangles (zero area) or
    // past it (turned over): removing that triangle would leave a hole. An edge collapse takes it
    // out with its neighbour, and the surface stays closed.
    for (const double past : {0.0, 0.3}) {
        SCOPED_TRACE(past);
        const Mesh s = octasphere(3);
        WorkMesh m(s.positions(), s.indices());
        const Triangle t = m.triangles[100];
        const Vec3 mid = (m.positions[t[1]] + m.positions[t[2]]) * 0.5;
        m.positions[t[0]] = mid + (mid - m.positions[t[0]]) * past;
        testing::internal::CaptureStderr();
        const Mesh out = cleanup_mesh(m);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "    Cleanup: collapsed 1 bad triangles\n");
        EXPECT_EQ(out.face_count(), s.face_count() - 2);
        EXPECT_TRUE(closed_and_oriented(out));
        EXPECT_TRUE(faces_outwards(out));
    }
}

TEST(CleanupMesh, SurplusOnANonManifoldEdgeGoesFromTheHighestIndex) {
    // Three triangles on edge (0, 1), all facing the same side; the last is dropped.
    WorkMesh m({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 1, 0.1}, {0, 1, -0.1}},
               {{0, 1, 2}, {0, 1, 3}, {0, 1, 4}});
    Mesh out = cleanup_mesh(m);
    EXPECT_EQ(std::vector<Triangle>(out.indices().begin(), out.indices().end()),
              (std::vector<Triangle>{{0, 1, 2}, {0, 1, 3}}));
    EXPECT_EQ(out.vertex_count(), 4u);
}

TEST(ComputeSizing, FlatEqualAndEmpty) {
    EXPECT_TRUE(compute_sizing(WorkMesh()).empty());
    // A flat interior vertex gets 0; the octahedron's equal defects all give 1.
    WorkMesh flat({{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}, {0, 0, 0}},
                  {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}});
    EXPECT_NEAR(compute_sizing(flat)[4], 0.0, 1e-12);
    Mesh octa = octasphere(0);
    for (double f : compute_sizing(WorkMesh(octa.positions(), octa.indices()))) EXPECT_EQ(f, 1.0);
    // An unused vertex has the defect 2 pi, the largest here, and saturates.
    WorkMesh unused({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}}, {{0, 1, 2}});
    EXPECT_EQ(compute_sizing(unused)[3], 1.0);
}

TEST(ComputeSizing, SplitMidpointIsFlat) {
    Mesh s = octasphere(2);
    WorkMesh m(s.positions(), s.indices());
    const Triangle t = m.triangles[0];
    split_edge(m, t[0], t[1], build_edge_map(m));
    const SizingField f = compute_sizing(m);
    EXPECT_LT(f.back(), 1e-9);
}

TEST(EdgeTarget, FlatAndCurvedEnds) {
    EXPECT_DOUBLE_EQ(edge_target(0, 0, 2.0, 0.25, 3.0), 6.0);
    EXPECT_DOUBLE_EQ(edge_target(1, 1, 2.0, 0.25, 3.0), 0.5);
    // Split above 4/3 and collapse below 4/5 of the target.
    EXPECT_DOUBLE_EQ((edge_target(0, 0, 1.0, 0.25, 3.0) * 4) / 3, 4.0);
    EXPECT_DOUBLE_EQ((edge_target(0, 0, 1.0, 0.25, 3.0) * 4) / 5, 2.4);
    EXPECT_DOUBLE_EQ((edge_target(1, 1, 1.0, 0.25, 3.0) * 4) / 3, 1.0 / 3.0);
    EXPECT_DOUBLE_EQ((edge_target(1, 1, 1.0, 0.25, 3.0) * 4) / 5, 0.2);
}

}  // namespace
}  // namespace corvane
