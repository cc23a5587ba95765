// Nearest-input-vertex queries (PointGrid) and the transfer of per-corner normals and texture
// coordinates from the input mesh onto the proxy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/vec3.hpp"

namespace corvane {

// A uniform grid of buckets over a point set, sized for about 25 points per bucket and at most
// 1024 buckets along the longest axis. Buckets are stored as one index array in bucket order
// (cells x + cx·(y + cy·z)); bucket b holds bucket_points[bucket_start[b] .. bucket_start[b + 1]),
// in increasing point order. The grid owns its copy of the points.
struct PointGrid {
    std::vector<std::uint32_t> bucket_start;
    std::vector<std::uint32_t> bucket_points;
    std::vector<Vec3> points;
    double cell = 1.0;
    double inv_cell = 1.0;
    Vec3 min;
    std::uint64_t cx = 1, cy = 1, cz = 1;
};

// Builds the grid over `points` (at most 2^32 − 1 of them, since results are u32 indices).
PointGrid build_point_grid(std::span<const Vec3> points);

// The index of the point nearest to p, or nothing when the grid has no points (or every
// distance is NaN). Searches shells of buckets around p's bucket (clamped into the grid), each
// shell z-major, then y, then x; among equally distant points the first visited wins: the lower
// shell, then the lower z, y, x of the bucket, then the lower point index. Allocates nothing.
std::optional<std::uint32_t> nearest_point(const PointGrid& grid, Vec3 p);

}  // namespace corvane
