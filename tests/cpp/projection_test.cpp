// Field sampling and the two projections, on distance volumes filled by hand: clamping at the
// grid's edge, the level-set steps and their bound, and the offset-surface move with its
// candidate order, clamps and no-move cases.
#include "core/sdf/projection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "core/fault.hpp"
#include "core/sdf/contain.hpp"
#include "core/validity/inspect.hpp"
#include "worker_counts.hpp"

namespace corvane {
namespace {

Vec3 centre(const DistanceVolume& v, std::uint64_t i, std::uint64_t j, std::uint64_t k) {
    return {v.origin.x + (static_cast<double>(i) + 0.5) * v.cell,
            v.origin.y + (static_cast<double>(j) + 0.5) * v.cell,
            v.origin.z + (static_cast<double>(k) + 0.5) * v.cell};
}

// An n^3 volume of unit cells, origin (-n/2, -n/2, -n/2), values from f at each cell centre, no
// nearest triangles.
DistanceVolume make_volume(std::uint64_t n, const std::function<double(Vec3)>& f) {
    DistanceVolume v;
    v.nx = v.ny = v.nz = n;
    v.cell = 1.0;
    double half = static_cast<double>(n) / 2.0;
    v.origin = {-half, -half, -half};
    v.values.resize(v.cell_count());
    v.classes.assign(v.cell_count(), CellClass::Outside);
    v.band_distance.assign(v.cell_count(), 0.0f);
    v.nearest_triangle.assign(v.cell_count(), kNoTriangle);
    for (std::uint64_t k = 0; k < n; ++k) {
        for (std::uint64_t j = 0; j < n; ++j) {
            for (std::uint64_t i = 0; i < n; ++i) {
                v.values[v.index(i, j, k)] = static_cast<float>(f(centre(v, i, j, k)));
            }
        }
    }
    return v;
}

// A field that interpolates exactly: 0.5 x - 0.25 y + z + 0.125 (all values exact in f32).
double linear(Vec3 p) { return 0.5 * p.x - 0.25 * p.y + p.z + 0.125; }

TEST(SampleField, InterpolatesInsideAndClampsOutside) {
    const DistanceVolume v = make_volume(8, linear);  // cell centres -3.5 .. 3.5
    struct Case {
        Vec3 p;
        Vec3 evaluated_at;
    };
    const Case cases[] = {
        {{0.3, -1.7, 2.2}, {0.3, -1.7, 2.2}},
        {{-3.5, 3.5, 0.0}, {-3.5, 3.5, 0.0}},    // on the outermost centres
        {{9.0, 0.25, -0.5}, {3.5, 0.25, -0.5}},  // beyond +x
        {{-9.0, -4.0, 0.0}, {-3.5, -3.5, 0.0}},  // beyond -x and -y
        {{1e30, -1e30, 4.0}, {3.5, -3.5, 3.5}},  // far outside on every axis
        {{-3.8, 0.0, 3.9}, {-3.5, 0.0, 3.5}},    // inside the grid, outside the sample cube
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(sample_field(v, c.p), linear(c.evaluated_at), 1e-12)
            << c.p.x << " " << c.p.y << " " << c.p.z;
    }
    // At a cell centre the stored f32 comes back widened, with no interpolation error.
    DistanceVolume w =
        make_volume(4, [](Vec3 p) { return p.x == -0.5 && p.y == 0.5 && p.z == 0.5 ? 0.1 : 0.0; });
    EXPECT_EQ(sample_field(w, {-0.5, 0.5, 0.5}), static_cast<double>(0.1f));
}

TEST(SampleField, DegenerateVolumes) {
    // One cell along an axis: its single sample is used; no read beyond the array.
    DistanceVolume thin = make_volume(1, [](Vec3) { return 2.5; });
    EXPECT_EQ(sample_field(thin, {0.3, -7.0, 1.0}), 2.5);
    EXPECT_EQ(field_gradient(thin, {0.3, -7.0, 1.0}), (Vec3{0, 0, 0}));
    // A NaN coordinate is evaluated at the first sample of its axis.
    DistanceVolume v = make_volume(8, linear);
    EXPECT_NEAR(sample_field(v, {std::nan(""), 0.0, 0.0}), linear({-3.5, 0.0, 0.0}), 1e-12);
    // Values that do not cover the grid are a broken assumption, not a read past the end.
    v.values.pop_back();
    EXPECT_THROW(sample_field(v, {0, 0, 0}), InternalFault);
    std::vector<Vec3> points{{0, 0, 0}};
    EXPECT_THROW(project_to_level(points, v, 0.0, 2, 1.0), InternalFault);
}

TEST(FieldGradient, CentralDifferencesAndFlatBeyondTheGrid) {
    const DistanceVolume v = make_volume(8, linear);
    Vec3 g = field_gradient(v, {0.2, 0.7, -1.1});
    EXPECT_NEAR(g.x, 0.5, 1e-12);
    EXPECT_NEAR(g.y, -0.25, 1e-12);
    EXPECT_NEAR(g.z, 1.0, 1e-12);
    // Beyond +x both samples along x clamp to the same place.
    g = field_gradient(v, {6.0, 0.0, 0.0});
    EXPECT_EQ(g.x, 0.0);
    EXPECT_NEAR(g.z, 1.0, 1e-12);
}

TEST(ProjectToLevel, StepsTowardsTheLevel) {
    // Field z: the level set z = level is a plane, the gradient +z.
    const DistanceVolume v = make_volume(16, [](Vec3 p) { return p.z; });
    const double level = 0.75;
    struct Case {
        double start_z;
        std::uint64_t iterations;
        double max_move;
        double expected_z;
    };
    const Case cases[] = {
        {1.05, 2, 1.5, 0.75},                    // within a cell: lands on the level
        {-1.75, 2, 10.0, 0.25},                  // each step at most one cell
        {-2.25, 1, 10.0, -1.25},                 // one iteration, one step
        {3.75, 2, 1.5, 2.25},                    // second step would exceed max_move: stops at max_move
        {0.75 + 0.5e-4, 2, 1.5, 0.75 + 0.5e-4},  // already within 1e-4 cells
        {2.0, 0, 1.5, 2.0},                      // no iterations
        {2.0, 2, 0.0, 2.0},                      // max_move not above 0
        {2.0, 2, -1.0, 2.0},
    };
    for (const Case& c : cases) {
        std::vector<Vec3> p{{0.3, -0.6, c.start_z}};
        project_to_level(p, v, level, c.iterations, c.max_move);
        EXPECT_NEAR(p[0].z, c.expected_z, 1e-12) << "start " << c.start_z;
        EXPECT_EQ(p[0].x, 0.3);
        EXPECT_EQ(p[0].y, -0.6);
    }
    // A flat field has no gradient, a NaN level or field no mismatch to correct: nothing moves.
    const DistanceVolume flat = make_volume(8, [](Vec3) { return 1.0; });
    const DistanceVolume broken = make_volume(8, [](Vec3 q) { return q.z > 0.0 ? std::nan("") : q.z; });
    struct Still {
        const DistanceVolume* volume;
        double level;
    };
    for (Still c : {Still{&flat, 0.0}, Still{&v, std::nan("")}, Still{&broken, 0.0}}) {
        std::vector<Vec3> p{{0.1, 0.2, -0.8}};
        project_to_level(p, *c.volume, c.level, 2, 1.5);
        EXPECT_EQ(p[0], (Vec3{0.1, 0.2, -0.8}));
    }
}

TEST(ProjectToLevel, NeverMovesFurtherThanMaxMove) {
    // Distance to a sphere of radius 3, points scattered over and beyond the grid.
    const DistanceVolume v = make_volume(16, [](Vec3 p) { return length(p) - 3.0; });
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> coord(-12.0, 12.0);
    std::vector<Vec3> start(2000);
    for (Vec3& p : start) p = {coord(rng), coord(rng), coord(rng)};
    for (double max_move : {0.3, 0.7, 2.5}) {
        std::vector<Vec3> p = start;
        project_to_level(p, v, 1.0, 6, max_move);
        double longest = 0.0;
        for (std::size_t i = 0; i < p.size(); ++i) longest = std::max(longest, length(p[i] - start[i]));
        EXPECT_LE(longest, max_move * (1.0 + 1e-12));
        EXPECT_GT(longest, 0.9 * max_move);
    }
}

// Input: the plane z = 0 as two large triangles. Volume: 10^3 unit cells, cell centres -4.5 .. 4.5;
// cells with centres within 2 of the plane record one of the triangles.
struct PlaneFixture {
    std::vector<Vec3> input{{-100, -100, 0}, {100, -100, 0}, {100, 100, 0}, {-100, 100, 0}};
    std::vector<Triangle> triangles{{0, 1, 2}, {0, 2, 3}};
    DistanceVolume volume = make_volume(10, [](Vec3) { return 0.0; });

    PlaneFixture() {
        for (std::uint64_t k = 0; k < 10; ++k) {
            for (std::uint64_t j = 0; j < 10; ++j) {
                for (std::uint64_t i = 0; i < 10; ++i) {
                    Vec3 c = centre(volume, i, j, k);
                    if (std::fabs(c.z) <= 2.0)
                        volume.nearest_triangle[volume.index(i, j, k)] = c.x > c.y ? 0 : 1;
                }
            }
        }
    }
    Vec3 project(Vec3 p, double offset, double max_displacement) {
        std::vector<Vec3> ps{p};
        project_to_offset_surface(ps, volume, input, triangles, offset, max_displacement);
        return ps[0];
    }
};

TEST(ProjectToOffsetSurface, MovesAlongTheRayFromTheClosestPoint) {
    PlaneFixture f;
    struct Case {
        double z, offset, max_displacement, expected_z;
    };
    const Case cases[] = {
        {1.5, 0.1, 1.0, 0.5},                           // the full move of 1.4 clamps to exactly 1
        {1.5, 0.1, 2.0, 0.1},  {-0.7, 0.1, 2.0, -0.1},  // keeps its side of the surface
        {0.05, 0.3, 2.0, 0.3},                          // pushed outwards as well
        {1.2, 0.0, 2.0, 0.0},                           // offset 0: onto the surface
        {1.2, 0.0, 0.5, 0.7},                           // ... unless that is further than max_displacement
        {0.0, 0.1, 2.0, 0.0},                           // on the surface: stays
        {4.6, 0.1, 10.0, 4.6},                          // no band cell among the 27: stays
        {1.5, 0.1, 0.0, 1.5},                           // max_displacement not above 0
        {1.5, 0.1, -1.0, 1.5},
    };
    for (const Case& c : cases) {
        Vec3 p = f.project({0.2, 0.3, c.z}, c.offset, c.max_displacement);
        EXPECT_NEAR(p.z, c.expected_z, 1e-12) << "from z " << c.z;
        EXPECT_NEAR(p.x, 0.2, 1e-12);
        EXPECT_NEAR(p.y, 0.3, 1e-12);
    }
    // A NaN vertex finds no finite distance and stays as it is.
    Vec3 nan_p = f.project({std::nan(""), 0.0, 0.5}, 0.1, 2.0);
    EXPECT_TRUE(std::isnan(nan_p.x));
    EXPECT_EQ(nan_p.z, 0.5);
}

TEST(ProjectToOffsetSurface, ClosestCandidateWinsAndTiesGoToTheFirstVisited) {
    // Two parallel triangles, A at z = 0 and B at z = 1; the vertex sits at x = y = z = 0.5 in
    // cell (5, 5, 5) of a 10^3 grid. Each case records A and B in two of its 27 cells.
    std::vector<Vec3> input{{-9, -9, 0}, {9, -9, 0}, {0, 9, 0}, {-9, -9, 1}, {9, -9, 1}, {0, 9, 1}};
    std::vector<Triangle> triangles{{0, 1, 2}, {3, 4, 5}};
    struct Cell {
        int dx, dy, dz;
    };
    struct Case {
        double z;
        Cell a, b;
        double expected_z;
    };
    const Case cases[] = {
        {0.3, {0, 0, 0}, {1, 1, 1}, 0.1},  // A closer
        {0.8, {0, 0, 0}, {1, 1, 1}, 0.9},  // B closer, though not in the vertex's own cell
        // Equal distances: the earlier cell in z-outer, x-inner order keeps its triangle.
        {0.5, {0, 0, 0}, {1, 0, -1}, 0.9},
        {0.5, {1, 0, -1}, {0, 0, 0}, 0.1},
        {0.5, {-1, 1, 0}, {1, -1, 0}, 0.9},
        {0.5, {1, -1, 0}, {-1, -1, 0}, 0.9},
    };
    for (const Case& c : cases) {
        DistanceVolume v = make_volume(10, [](Vec3) { return 0.0; });
        v.nearest_triangle[v.index(5 + c.a.dx, 5 + c.a.dy, 5 + c.a.dz)] = 0;
        v.nearest_triangle[v.index(5 + c.b.dx, 5 + c.b.dy, 5 + c.b.dz)] = 1;
        std::vector<Vec3> p{{0.5, 0.5, c.z}};
        project_to_offset_surface(p, v, input, triangles, 0.1, 2.0);
        EXPECT_NEAR(p[0].z, c.expected_z, 1e-12) << "z " << c.z << " a " << c.a.dx << c.a.dy << c.a.dz;
    }
}

TEST(ProjectToOffsetSurface, NearestCellRoundsHalvesAwayFromZero) {
    // x = 2 lies on the boundary of cells 6 and 7 (centres 1.5 and 2.5): rounding 6.5 away from
    // zero picks cell 7 (to even would pick 6), whose block reaches cell 8, the only one
    // recording the plane.
    PlaneFixture f;
    std::fill(f.volume.nearest_triangle.begin(), f.volume.nearest_triangle.end(), kNoTriangle);
    f.volume.nearest_triangle[f.volume.index(8, 5, 5)] = 0;
    EXPECT_NEAR(f.project({2.0, 0.2, 0.7}, 0.1, 2.0).z, 0.1, 1e-12);
    // Just below the boundary the block is 5..7 and nothing is found.
    EXPECT_EQ(f.project({1.999, 0.2, 0.7}, 0.1, 2.0).z, 0.7);
    // Beyond the grid (nearest cell 10) the vertex is clamped into the last cell's block 8..9.
    EXPECT_NEAR(f.project({5.3, 0.2, 0.7}, 0.1, 2.0).z, 0.1, 1e-12);
}

TEST(ProjectToOffsetSurface, BadRecordsRaiseInternalFault) {
    PlaneFixture f;
    std::vector<Vec3> p{{0.2, 0.3, 0.5}};
    // A recorded triangle past the input's triangle count.
    f.volume.nearest_triangle[f.volume.index(5, 5, 5)] = 7;
    EXPECT_THROW(project_to_offset_surface(p, f.volume, f.input, f.triangles, 0.1, 2.0), InternalFault);
    // A triangle corner past the input's vertex count.
    PlaneFixture g;
    g.triangles = {{0, 1, 9}, {0, 9, 3}};
    EXPECT_THROW(project_to_offset_surface(p, g.volume, g.input, g.triangles, 0.1, 2.0), InternalFault);
    // A nearest-triangle record that does not cover the grid.
    PlaneFixture h;
    h.volume.nearest_triangle.resize(10);
    EXPECT_THROW(project_to_offset_surface(p, h.volume, h.input, h.triangles, 0.1, 2.0), InternalFault);
}

TEST(Projection, SameResultWithOneWorkerOrAll) {
    PlaneFixture f;
    f.volume = make_volume(10, [](Vec3 p) { return std::fabs(p.z) - 0.5; });
    PlaneFixture band;  // its nearest-triangle record
    f.volume.nearest_triangle = band.volume.nearest_triangle;

    std::mt19937 rng(9);
    std::uniform_real_distribution<double> coord(-6.0, 6.0);
    std::vector<Vec3> start(50000);
    for (Vec3& p : start) p = {coord(rng), coord(rng), coord(rng) * 0.5};

    auto run = [&](std::vector<Vec3>& level, std::vector<Vec3>& offset) {
        project_to_level(level, f.volume, 0.25, 2, 1.5);
        project_to_offset_surface(offset, f.volume, f.input, f.triangles, 0.1, 2.0);
    };
    std::vector<Vec3> level_serial = start, offset_serial = start, level_all = start, offset_all = start;
    test::with_one_worker([&] { run(level_serial, offset_serial); });
    test::with_many_workers([&] { run(level_all, offset_all); });
    EXPECT_EQ(std::memcmp(level_serial.data(), level_all.data(), start.size() * sizeof(Vec3)), 0);
    EXPECT_EQ(std::memcmp(offset_serial.data(), offset_all.data(), start.size() * sizeof(Vec3)), 0);
    EXPECT_NE(level_all, start);
    EXPECT_NE(offset_all, start);
}

// The conservative fit on an open sheet whose rim pokes out of a proxy box on every side: the rim's
// samples are outside, the box's sides (and its vertical edges at the corners) are their closest
// features, and the push-out moves those outward until the whole sheet is inside, by the standoff.
// The same with one worker and with all.
TEST(InputContainment, PushesTheProxyPastTheRimOfAnOpenSheet) {
    const std::vector<Vec3> sheet{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}};
    const std::vector<Triangle> sheet_triangles{{0, 1, 2}, {0, 2, 3}};
    std::vector<Vec3> box;
    for (int k = 0; k < 8; ++k) box.push_back({k & 1 ? 1.8 : 0.2, k & 2 ? 1.8 : 0.2, k & 4 ? 0.1 : -0.1});
    const std::vector<Triangle> box_triangles{{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                              {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    ASSERT_LT(compare_to_reference(box, box_triangles, sheet, sheet_triangles, 20000).inside, 0.7);

    auto fit = [&](std::vector<Vec3>& proxy) {
        InputContainment containment(proxy, box_triangles, sheet, sheet_triangles, 0.1, 0.25, 1.0);
        return containment.push_out(proxy);
    };
    std::vector<Vec3> serial = box, all = box;
    ContainFit f;
    test::with_one_worker([&] { fit(serial); });
    test::with_many_workers([&] { f = fit(all); });
    EXPECT_EQ(std::memcmp(serial.data(), all.data(), box.size() * sizeof(Vec3)), 0);

    EXPECT_GT(f.outside_before, 0u);
    EXPECT_EQ(f.short_after, 0u);
    EXPECT_EQ(f.raised_vertices, 8u);
    EXPECT_EQ(compare_to_reference(all, box_triangles, sheet, sheet_triangles, 20000).inside, 1.0);
    // Every corner went past the rim, and no further than the moves allow.
    for (const Vec3& p : all) {
        EXPECT_GT(std::fabs(p.x - 1.0), 1.0);
        EXPECT_GT(std::fabs(p.y - 1.0), 1.0);
        EXPECT_LT(std::fabs(p.x - 1.0), 1.6);
    }
}

}  // namespace
}  // namespace corvane
