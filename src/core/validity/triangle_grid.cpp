// Building the triangle grid: the cell size from the boxes, each triangle's cell range, a count per
// bucket, an exclusive scan and a parallel fill; each bucket's list is then sorted, so the grid does
// not depend on the order in which the fill ran.
#include "core/validity/triangle_grid.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include "core/detail/parallel.hpp"
#include "core/fault.hpp"

namespace corvane {
namespace {

constexpr std::size_t kGrain = 4096;
// A triangle whose box covers more cells than this is placed only in the cells its plane cuts.
constexpr std::int64_t kPartialCells = 27;
// Entries per triangle the grid may hold before its cells are enlarged.
constexpr double kEntriesPerTriangle = 16.0;
// At most this many cells along an axis (so a cell key fits 64 bits).
constexpr double kMaxCellsPerAxis = 1 << 20;

// Whether the plane through a with normal `normal` passes through the cell box (slightly enlarged,
// so rounding can only add cells).
bool plane_cuts_cell(const Vec3& a, const Vec3& normal, const Vec3& lo, double cell) {
    const Vec3 centre = lo + Vec3{0.5 * cell, 0.5 * cell, 0.5 * cell};
    const double reach = 0.5 * cell * (std::fabs(normal.x) + std::fabs(normal.y) + std::fabs(normal.z));
    return std::fabs(dot(normal, centre - a)) <= reach * (1.0 + 1e-6) + 1e-12 * length(normal) * cell;
}

std::int64_t span_of(const CellRange& r) {
    return std::int64_t{r[3] - r[0] + 1} * (r[4] - r[1] + 1) * (r[5] - r[2] + 1);
}

}  // namespace

Box triangle_box(std::span<const Vec3> positions, const Triangle& t) {
    const Vec3 &a = positions[t[0]], &b = positions[t[1]], &c = positions[t[2]];
    return {{std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y}), std::min({a.z, b.z, c.z})},
            {std::max({a.x, b.x, c.x}), std::max({a.y, b.y, c.y}), std::max({a.z, b.z, c.z})}};
}

std::size_t TriangleGrid::bucket(std::int32_t i, std::int32_t j, std::int32_t k) const {
    std::uint64_t x = static_cast<std::uint64_t>(i) | (static_cast<std::uint64_t>(j) << 21) |
                      (static_cast<std::uint64_t>(k) << 42);
    x ^= x >> 31;
    x *= 0x7fb5d329728ea185ULL;
    x ^= x >> 27;
    x *= 0x81dadef4bc2dd44dULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x & mask);
}

std::int32_t TriangleGrid::coordinate(double x, int a) const {
    const double f = std::floor((x - origin[a]) / cell);
    if (!(f > 0.0)) return 0;  // also NaN
    if (f >= static_cast<double>(n[a] - 1)) return n[a] - 1;
    return static_cast<std::int32_t>(f);
}

TriangleGrid build_triangle_grid(std::size_t count, const std::function<Box(std::size_t)>& box_of,
                                 std::span<const Vec3> positions, std::span<const Triangle> triangles) {
    TriangleGrid grid;
    std::vector<Box> boxes(count);
    detail::parallel_each(count, kGrain, [&](std::size_t t) { boxes[t] = box_of(t); });
    Vec3 lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::infinity()};
    Vec3 hi = -lo;
    double extent_sum = 0.0;
    for (const Box& b : boxes) {
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], b.lo[a]);
            hi[a] = std::max(hi[a], b.hi[a]);
        }
        extent_sum += std::max({b.hi.x - b.lo.x, b.hi.y - b.lo.y, b.hi.z - b.lo.z});
    }
    grid.ranges.assign(count, CellRange{0, 0, 0, 0, 0, 0});
    grid.partial.assign(count, 0);
    if (count == 0 || !std::isfinite(lo.x + lo.y + lo.z + hi.x + hi.y + hi.z + extent_sum)) {
        // Nothing to place, or non-finite coordinates: one bucket holding every triangle.
        grid.start = {0, static_cast<std::uint32_t>(count)};
        grid.items.resize(count);
        for (std::size_t t = 0; t < count; ++t) grid.items[t] = static_cast<std::uint32_t>(t);
        return grid;
    }

    // Cell edge: the mean triangle size, enlarged while the (estimated) entries exceed the budget.
    const Vec3 extent = hi - lo;
    const double longest = std::max({extent.x, extent.y, extent.z});
    double cell = extent_sum / static_cast<double>(count);
    cell = std::max(cell, longest / kMaxCellsPerAxis);
    if (!(cell > 0.0)) cell = 1.0;
    grid.origin = lo;
    std::uint64_t estimate = 0;
    for (;;) {
        grid.cell = cell;
        for (int a = 0; a < 3; ++a) grid.n[a] = static_cast<std::int32_t>(std::floor(extent[a] / cell)) + 1;
        detail::parallel_each(count, kGrain, [&](std::size_t t) {
            CellRange& r = grid.ranges[t];
            for (int a = 0; a < 3; ++a) {
                r[a] = grid.coordinate(boxes[t].lo[a], a);
                r[3 + a] = grid.coordinate(boxes[t].hi[a], a);
            }
            grid.partial[t] = span_of(r) > kPartialCells && !positions.empty();
        });
        // A plane cuts at most about the largest face of its box's cells, three times over.
        estimate = 0;
        for (std::size_t t = 0; t < count; ++t) {
            const CellRange& r = grid.ranges[t];
            const std::int64_t sx = r[3] - r[0] + 1, sy = r[4] - r[1] + 1, sz = r[5] - r[2] + 1;
            estimate += static_cast<std::uint64_t>(
                grid.partial[t] ? std::min(span_of(r), 3 * std::max({sx * sy, sy * sz, sx * sz}))
                                : span_of(r));
        }
        if (static_cast<double>(estimate) <= kEntriesPerTriangle * static_cast<double>(count) + 1024.0) break;
        cell *= 1.5;
    }
    boxes = {};

    const std::size_t buckets = std::bit_ceil(std::max<std::uint64_t>(estimate, 1));
    grid.mask = buckets - 1;
    std::vector<std::atomic<std::uint32_t>> fill(buckets + 1);
    auto for_buckets = [&](std::size_t t, auto&& visit) {
        const CellRange& r = grid.ranges[t];
        const bool cut = grid.partial[t];
        Vec3 a, normal;
        if (cut) {
            const Triangle& tri = triangles[t];
            a = positions[tri[0]];
            normal = cross(positions[tri[1]] - a, positions[tri[2]] - a);
        }
        for (std::int32_t k = r[2]; k <= r[5]; ++k)
            for (std::int32_t j = r[1]; j <= r[4]; ++j)
                for (std::int32_t i = r[0]; i <= r[3]; ++i) {
                    if (cut &&
                        !plane_cuts_cell(a, normal, grid.origin + Vec3{i * cell, j * cell, k * cell}, cell))
                        continue;
                    visit(grid.bucket(i, j, k));
                }
    };
    detail::parallel_each(count, kGrain, [&](std::size_t t) {
        for_buckets(t, [&](std::size_t b) { fill[b].fetch_add(1, std::memory_order_relaxed); });
    });
    grid.start.resize(buckets + 1);
    std::uint64_t total = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        grid.start[b] = static_cast<std::uint32_t>(total);
        total += fill[b].load(std::memory_order_relaxed);
        fill[b].store(grid.start[b], std::memory_order_relaxed);
        CORVANE_CHECK(total < std::numeric_limits<std::uint32_t>::max(),
                      "triangle grid has too many entries");
    }
    grid.start[buckets] = static_cast<std::uint32_t>(total);
    grid.items.resize(total);
    detail::parallel_each(count, kGrain, [&](std::size_t t) {
        for_buckets(t, [&](std::size_t b) {
            grid.items[fill[b].fetch_add(1, std::memory_order_relaxed)] = static_cast<std::uint32_t>(t);
        });
    });
    detail::parallel_ranges(buckets, kGrain, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b) {
            std::sort(grid.items.begin() + grid.start[b], grid.items.begin() + grid.start[b + 1]);
        }
    });
    return grid;
}

}  // namespace corvane
