// The voxel path's stages: voxelization with its sampling rule and exterior fill, dilation by
// whole layers, and the shrink-fit towards the nearest input vertices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "core/attribute_transfer.hpp"
#include "core/log.hpp"
#include "core/voxel/dilate.hpp"
#include "core/voxel/shrink_fit.hpp"
#include "core/voxel/voxelize.hpp"

namespace corvane {
namespace {

using Cell = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

struct QuietLog {
    QuietLog() { set_silenced(true); }
    ~QuietLog() { set_silenced(false); }
};

// The cells of the given class.
std::set<Cell> cells_of(const VoxelGrid& g, CellClass c) {
    std::set<Cell> out;
    for (std::uint64_t z = 0; z < g.nz; ++z)
        for (std::uint64_t y = 0; y < g.ny; ++y)
            for (std::uint64_t x = 0; x < g.nx; ++x)
                if (g.occupancy[x + g.nx * (y + g.ny * z)] == c) out.insert({x, y, z});
    return out;
}

// The box [lo, hi] as twelve triangles; without_top leaves out the two at z = hi.z.
void add_box(Vec3 lo, Vec3 hi, bool without_top, std::vector<Vec3>& p, std::vector<Triangle>& t) {
    const auto base = static_cast<std::uint32_t>(p.size());
    for (int c = 0; c < 8; ++c) p.push_back({c & 1 ? hi.x : lo.x, c & 2 ? hi.y : lo.y, c & 4 ? hi.z : lo.z});
    const std::uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                       {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (int q = 0; q < 6; ++q) {
        if (without_top && q == 1) continue;
        const auto* v = quads[q];
        t.push_back({base + v[0], base + v[1], base + v[2]});
        t.push_back({base + v[0], base + v[2], base + v[3]});
    }
}

// Positions (0,0,0) and (4,4,4) fix the grid at resolution 4: voxel 1, origin (-2,-2,-2), 8 cells
// per axis; neither is used by a triangle.
std::vector<Vec3> unit_grid_corners() { return {{0, 0, 0}, {4, 4, 4}}; }

TEST(Voxelize, SamplesMarkTheCellTheyTruncateToAndTheGridCoversUnusedVertices) {
    QuietLog quiet;
    std::vector<Vec3> p = unit_grid_corners();
    // A point triangle exactly on a cell corner belongs to the higher cells; another inside a cell.
    p.insert(p.end(), {{1, 1, 1}, {1.5, 0.25, 3.999}});
    const std::vector<Triangle> t = {{2, 2, 2}, {3, 3, 3}};
    const VoxelGrid g = voxelize(p, t, 4);
    EXPECT_EQ(g.nx, 8u);
    EXPECT_EQ(g.ny, 8u);
    EXPECT_EQ(g.nz, 8u);
    EXPECT_EQ(g.voxel, 1.0);
    EXPECT_EQ(g.origin, (Vec3{-2, -2, -2}));
    EXPECT_EQ(cells_of(g, CellClass::Surface), (std::set<Cell>{{3, 3, 3}, {3, 2, 5}}));
    EXPECT_EQ(cells_of(g, CellClass::Outside).size(), 512u - 2u);
}

TEST(Voxelize, OnlyTheTriangleHalfOfTheSampleLatticeIsKept) {
    QuietLog quiet;
    std::vector<Vec3> p = unit_grid_corners();
    // Legs of 2 voxels: 5 steps of 0.4 along each, samples with u + v <= 1 only.
    p.insert(p.end(), {{0.5, 0.5, 0.5}, {2.5, 0.5, 0.5}, {0.5, 2.5, 0.5}});
    const VoxelGrid g = voxelize(p, std::vector<Triangle>{{2, 3, 4}}, 4);
    const std::set<Cell> expected = {{2, 2, 2}, {2, 3, 2}, {2, 4, 2}, {3, 2, 2}, {3, 3, 2}, {4, 2, 2}};
    EXPECT_EQ(cells_of(g, CellClass::Surface), expected);
}

TEST(Voxelize, ClosedInputEnclosesInsideCellsAndAHoleLetsTheFillIn) {
    QuietLog quiet;
    for (bool open : {false, true}) {
        SCOPED_TRACE(open ? "open top" : "closed");
        std::vector<Vec3> p;
        std::vector<Triangle> t;
        add_box({0, 0, 0}, {4, 4, 4}, open, p, t);
        const VoxelGrid g = voxelize(p, t, 4);
        std::set<Cell> shell, inner;
        for (std::uint64_t z = 2; z <= 6; ++z)
            for (std::uint64_t y = 2; y <= 6; ++y)
                for (std::uint64_t x = 2; x <= 6; ++x) {
                    const bool on_face = x == 2 || x == 6 || y == 2 || y == 6 || z == 2 || z == 6;
                    if (on_face && !(open && z == 6 && x > 2 && x < 6 && y > 2 && y < 6))
                        shell.insert({x, y, z});
                    if (!on_face) inner.insert({x, y, z});
                }
        // The open top's rim still holds samples of the side faces; its inner 3 x 3 cells do not.
        EXPECT_EQ(cells_of(g, CellClass::Surface), shell);
        EXPECT_EQ(cells_of(g, CellClass::Inside), open ? std::set<Cell>{} : inner);
        EXPECT_TRUE(cells_of(g, CellClass::Unknown).empty());
    }
}

TEST(Voxelize, TrianglesWithCornersThatAreNotFiniteAreSkipped) {
    QuietLog quiet;
    std::vector<Vec3> p;
    std::vector<Triangle> t;
    add_box({0, 0, 0}, {4, 4, 4}, false, p, t);
    const VoxelGrid plain = voxelize(p, t, 4);
    // A NaN corner would otherwise give cell coordinate 0 and mark the fill's start cell.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    p.push_back({nan, nan, nan});
    t.push_back({8, 8, 8});
    t.push_back({0, 8, 1});
    EXPECT_EQ(voxelize(p, t, 4).occupancy, plain.occupancy);
    // An infinite corner makes the box (and so the grid) degenerate; its sample count would be
    // unbounded.
    p.push_back({std::numeric_limits<double>::infinity(), 0, 0});
    t.push_back({0, 9, 1});
    const VoxelGrid degenerate = voxelize(p, t, 4);
    EXPECT_EQ(degenerate.occupancy.size(), 125u);
    EXPECT_TRUE(cells_of(degenerate, CellClass::Unknown).empty());
}

TEST(Voxelize, EmptyMeshGivesTheSmallDegenerateGridAllOutside) {
    QuietLog quiet;
    const VoxelGrid g = voxelize({}, {}, 128);
    EXPECT_EQ(g.nx * g.ny * g.nz, 125u);
    EXPECT_EQ(cells_of(g, CellClass::Outside).size(), 125u);
}

TEST(Voxelize, LogsItsTwoStages) {
    ASSERT_FALSE(is_silenced());
    std::vector<Vec3> p = unit_grid_corners();
    testing::internal::CaptureStderr();
    (void)voxelize(p, std::vector<Triangle>{{0, 1, 1}}, 4);
    const std::string log = testing::internal::GetCapturedStderr();
    const auto a = log.find("  voxelize: starting (0 items)\n");
    const auto b = log.find("  flood-fill exterior: starting (0 items)\n");
    EXPECT_EQ(a, 0u) << log;
    EXPECT_NE(b, std::string::npos) << log;
}

TEST(VoxelMargin, LeavesRoomForTheDilation) {
    EXPECT_EQ(voxel_margin(0), 2u);
    EXPECT_EQ(voxel_margin(3), 5u);
    EXPECT_EQ(voxel_margin(std::numeric_limits<std::uint64_t>::max() - 1),
              std::numeric_limits<std::uint64_t>::max());
}

VoxelGrid single_cell(std::uint64_t n, Cell solid) {
    VoxelGrid g;
    g.nx = g.ny = g.nz = n;
    g.occupancy.assign(n * n * n, CellClass::Outside);
    g.occupancy[std::get<0>(solid) + n * (std::get<1>(solid) + n * std::get<2>(solid))] = CellClass::Surface;
    return g;
}

TEST(DilateVoxels, GrowsOneFaceLayerPerRepetition) {
    // Every repetition reads the previous one only: the solid is the ball of the 6-connected
    // (Manhattan) distance, the same in every direction.
    for (std::uint64_t count : {0, 1, 2, 3}) {
        VoxelGrid g = single_cell(9, {4, 4, 4});
        dilate_voxels(g, count);
        std::set<Cell> inside;
        for (std::uint64_t z = 0; z < 9; ++z)
            for (std::uint64_t y = 0; y < 9; ++y)
                for (std::uint64_t x = 0; x < 9; ++x) {
                    const std::uint64_t d = static_cast<std::uint64_t>(
                        std::abs(int(x) - 4) + std::abs(int(y) - 4) + std::abs(int(z) - 4));
                    if (d > 0 && d <= count) inside.insert({x, y, z});
                }
        EXPECT_EQ(cells_of(g, CellClass::Inside), inside) << count;
        EXPECT_EQ(cells_of(g, CellClass::Surface), (std::set<Cell>{{4, 4, 4}})) << count;
    }
}

TEST(DilateVoxels, StopsAtTheGridBorderAndEndsOnceTheGridIsSolid) {
    VoxelGrid g = single_cell(5, {0, 0, 0});
    g.occupancy[1] = CellClass::Unknown;  // any cell that is not solid grows
    dilate_voxels(g, 1);
    EXPECT_EQ(cells_of(g, CellClass::Inside), (std::set<Cell>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    // A count far beyond the grid finishes as soon as a repetition adds nothing.
    dilate_voxels(g, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(cells_of(g, CellClass::Inside).size(), 124u);
}

TEST(ShrinkFit, MovesTowardsTheNearestInputVertexByAtMostTheLimit) {
    const std::vector<Vec3> input = {{0, 0, 0}, {10, 0, 0}, {0, 10, 10}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double limit;
        std::vector<Vec3> expected;
    };
    // The first two share their nearest input vertex; the third is at 1 from (10, 0, 0).
    const std::vector<Vec3> proxy = {{3, 0, 0}, {0, -4, 0}, {10, 1, 0}};
    for (const Case& c :
         {Case{2, {{1, 0, 0}, {0, -2, 0}, {10, 0, 0}}}, Case{5, {{0, 0, 0}, {0, 0, 0}, {10, 0, 0}}},
          Case{inf, {{0, 0, 0}, {0, 0, 0}, {10, 0, 0}}}, Case{0, proxy}, Case{-1, proxy}, Case{nan, proxy}}) {
        std::vector<Vec3> moved = proxy;
        shrink_fit(moved, input, c.limit);
        EXPECT_EQ(moved, c.expected) << c.limit;
    }
    std::vector<Vec3> moved = proxy;
    shrink_fit(moved, {}, 5);
    EXPECT_EQ(moved, proxy);
}

TEST(ShrinkFit, FindsTheSameNearestVertexAsTheGridOverTheInputOrderTiesIncluded) {
    // A shuffled lattice spans many buckets; queries at cell centres, face and edge midpoints are
    // equally far from several lattice points, so the tie rule decides where they go.
    std::mt19937 rng(11);
    std::vector<Vec3> input;
    for (int z = 0; z < 30; ++z)
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 30; ++x) input.push_back({double(x), double(y), double(z)});
    std::shuffle(input.begin(), input.end(), rng);
    std::vector<Vec3> proxy;
    std::uniform_real_distribution<double> coord(-3.0, 32.0);
    for (int i = 0; i < 3000; ++i) {
        proxy.push_back({std::floor(coord(rng)) + 0.5, std::floor(coord(rng)) + 0.5, std::floor(coord(rng))});
        proxy.push_back({coord(rng), coord(rng), coord(rng)});
    }
    const PointGrid grid = build_point_grid(input);
    std::vector<Vec3> expected = proxy;
    for (Vec3& p : expected) p = input[*nearest_point(grid, p)];
    shrink_fit(proxy, input, 100.0);
    EXPECT_EQ(proxy, expected);
}

}  // namespace
}  // namespace corvane
