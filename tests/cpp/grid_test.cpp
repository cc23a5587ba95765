// Tests for grid planning and the step order of build_distance_volume (bounding box, margin,
// origin, memory check, index checks).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "core/fault.hpp"
#include "core/sdf/distance_volume.hpp"
#include "core/sdf/grid.hpp"

namespace corvane {
namespace {

struct PlanCase {
    Vec3 extent;
    std::uint64_t resolution;
    std::uint64_t margin;
    std::uint64_t nx, ny, nz;
    double cell;
    std::string warning;  // expected standard error text ("" = none)
};

TEST(PlanGrid, SizesCellsAndWarnsOnlyWhenTheBudgetForcesLessResolution) {
    const std::vector<PlanCase> cases = {
        {{2, 1, 0.5}, 128, 5, 138, 74, 42, 0.015625, ""},
        {{1, 1, 1}, 1000, 5, 1010, 1010, 1010, 0.001, ""},
        {{1, 1, 1}, 2048, 5, 522, 522, 522, 0.001953125,
         "  warning: voxel grid 2058x2058x2058 would exceed 1073741824 cell budget; reduced resolution to "
         "522x522x522\n"},
        {{0, 0, 0}, 128, 5, 11, 11, 11, 1.0, ""},     // all vertices at one point
        {{0, 0, 0}, 128, 2, 5, 5, 5, 1.0, ""},        // degenerate grid is at least 5 cells
        {{-1, -1, -1}, 128, 0, 5, 5, 5, 1.0, ""},     // negative extents count as 0
        {{3, 2, 0}, 3, 5, 13, 12, 11, 1.0, ""},        // flat: nz = 1 + 2 margin
        {{3, 2, 1}, 0, 2, 5, 5, 5, 3.0, ""},           // resolution 0 plans like 1
        {{3, 2, 1}, 1, 2, 5, 5, 5, 3.0, ""},
        {{std::numeric_limits<double>::infinity(), 1, 1}, 64, 5, 11, 11, 11, 1.0, ""},
    };
    for (const PlanCase& c : cases) {
        testing::internal::CaptureStderr();
        ProxyGrid g = plan_grid(c.extent, c.resolution, c.margin);
        std::string err = testing::internal::GetCapturedStderr();
        SCOPED_TRACE(testing::Message() << c.extent.x << "," << c.extent.y << "," << c.extent.z << " r"
                                        << c.resolution << " m" << c.margin);
        EXPECT_EQ(g.nx, c.nx);
        EXPECT_EQ(g.ny, c.ny);
        EXPECT_EQ(g.nz, c.nz);
        EXPECT_EQ(g.cell, c.cell);
        EXPECT_EQ(err, c.warning);
    }
}

TEST(PlanGrid, StopsHalvingAtResolutionOneEvenOverBudget) {
    testing::internal::CaptureStderr();
    ProxyGrid g = plan_grid({1, 1, 1}, 4, 600);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g.nx, 1201u);  // 1 + 2 * 600, still above 2^30 cells in total
    EXPECT_EQ(g.cell, 1.0);
    EXPECT_EQ(err,
              "  warning: voxel grid 1204x1204x1204 would exceed 1073741824 cell budget; reduced resolution to "
              "1201x1201x1201\n");
}

TEST(BuildDistanceVolume, GridCoversEveryPositionWithTheMarginAndRecordsItsGeometry) {
    // The last vertex is not used by any triangle but still widens the box along x.
    std::vector<Vec3> positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {4, 0.5, 0.25}};
    std::vector<Triangle> triangles = {{0, 1, 2}};
    DistanceVolume v = build_distance_volume(positions, triangles, 16, 2.6, 2);
    const std::uint64_t margin = 2 + 3 + 2;  // close + ceil(band) + 2
    EXPECT_EQ(v.cell, 0.25);
    EXPECT_EQ(v.nx, 16 + 2 * margin);
    EXPECT_EQ(v.ny, 4 + 2 * margin);
    EXPECT_EQ(v.nz, 1 + 2 * margin);
    EXPECT_EQ(v.origin, (Vec3{-1.75, -1.75, -1.75}));
    EXPECT_EQ(v.band_cells, 2.6);
    EXPECT_EQ(v.half_diagonal, 0.25 * 0.5 * std::sqrt(3.0));
    EXPECT_FALSE(v.far_field_done);
    const std::uint64_t cells = v.cell_count();
    EXPECT_EQ(v.values.size(), cells);
    EXPECT_EQ(v.classes.size(), cells);
    EXPECT_EQ(v.band_distance.size(), cells);
    EXPECT_EQ(v.nearest_triangle.size(), cells);
    EXPECT_EQ(v.classes[0], CellClass::Outside);
    // A band smaller than one cell still uses one cell.
    EXPECT_EQ(build_distance_volume(positions, triangles, 16, 0.5, 0).band_cells, 1.0);
}

TEST(BuildDistanceVolume, EmptyMeshGivesAFiniteDegenerateGridWithNothingNear) {
    DistanceVolume v = build_distance_volume({}, {}, 128, 2.0, 1);
    EXPECT_EQ(v.nx, 11u);
    EXPECT_EQ(v.ny, 11u);
    EXPECT_EQ(v.nz, 11u);
    EXPECT_EQ(v.cell, 1.0);
    EXPECT_EQ(v.origin, (Vec3{-5, -5, -5}));
    for (std::uint64_t c = 0; c < v.cell_count(); ++c) {
        ASSERT_EQ(v.classes[c], CellClass::Outside);
        ASSERT_EQ(v.nearest_triangle[c], kNoTriangle);
        ASSERT_EQ(v.values[c], 2.0f);  // clamped to the band radius
    }
}

TEST(BuildDistanceVolume, TriangleIndexOutOfRangeIsAnInternalFault) {
    std::vector<Vec3> positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    std::vector<Triangle> triangles = {{0, 1, 2}, {0, 1, 3}};
    EXPECT_THROW(build_distance_volume(positions, triangles, 8, 2.0, 1), InternalFault);
}

TEST(BuildDistanceVolume, FailsWithBadAllocBeforeAllocatingAVolumeTooLargeForTheMachine) {
    std::vector<Vec3> positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    std::vector<Triangle> triangles = {{0, 1, 2}};
    // A huge sealing radius widens the margin until the cell count no longer fits in 64 bits.
    testing::internal::CaptureStderr();
    EXPECT_THROW(build_distance_volume(positions, triangles, 8, 2.0, std::uint64_t{1} << 40), std::bad_alloc);
    testing::internal::GetCapturedStderr();
    // 2^30 cells at 21 bytes each: more than this machine class has.
    testing::internal::CaptureStderr();
    EXPECT_THROW(build_distance_volume(positions, triangles, 8, 2.0, 600), std::bad_alloc);
    testing::internal::GetCapturedStderr();
    EXPECT_THROW(require_available_memory(std::numeric_limits<std::uint64_t>::max()), std::bad_alloc);
    EXPECT_NO_THROW(require_available_memory(1 << 20));
}

}  // namespace
}  // namespace corvane
