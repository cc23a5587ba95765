// Binary voxelization: triangles sampled on a lattice of 0.4 voxel along two of their edges, the
// cells holding a sample marked Surface, the exterior flood-filled and the rest declared Inside.
#include "core/voxel/voxelize.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/detail/parallel.hpp"
#include "core/log.hpp"
#include "core/sdf/distance_volume.hpp"
#include "core/sdf/sign.hpp"
#include "core/settings.hpp"

namespace corvane {
namespace {

// The occupancy and the second array of a later dilation.
constexpr std::uint64_t kVoxelPeakBytesPerCell = 2;

// f64 to i32 by truncation towards zero, saturating at the 32-bit limits; NaN gives 0.
std::int32_t truncate_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

// Sample intervals along an edge of the given length: ceil(length / step), at least 1.
std::uint64_t sample_steps(double length, double step) {
    const std::uint64_t n = saturating_u64(std::ceil(length / step));
    return n == 0 ? 1 : n;
}

struct Raster {
    CellClass* occupancy;
    std::uint64_t nx, ny, nz;
    Vec3 origin;
    double voxel;
    double step;
    // Sample intervals no edge inside the grid needs (its diagonal over the step, plus one).
    std::uint64_t max_steps;

    void mark(const Vec3& p) const {
        const std::int32_t x = truncate_i32((p.x - origin.x) / voxel);
        const std::int32_t y = truncate_i32((p.y - origin.y) / voxel);
        const std::int32_t z = truncate_i32((p.z - origin.z) / voxel);
        if (x < 0 || y < 0 || z < 0) return;
        const auto ux = static_cast<std::uint64_t>(x), uy = static_cast<std::uint64_t>(y),
                   uz = static_cast<std::uint64_t>(z);
        if (ux >= nx || uy >= ny || uz >= nz) return;
        // Concurrent stores of the same constant byte: the outcome does not depend on their order.
        std::atomic_ref<CellClass>(occupancy[ux + nx * (uy + ny * uz)])
            .store(CellClass::Surface, std::memory_order_relaxed);
    }

    // Samples A + u (B - A) + v (C - A) for u = s / n_u, v = t / n_v with u + v <= 1.
    void triangle(const Vec3& a, const Vec3& b, const Vec3& c) const {
        // A triangle with a corner that is not finite, or an edge longer than the grid's diagonal
        // (only possible when the coordinates overflow), has no samples to place in the grid; its
        // sample count would be unbounded.
        const bool finite = std::isfinite(a.x + a.y + a.z) && std::isfinite(b.x + b.y + b.z) &&
                            std::isfinite(c.x + c.y + c.z);
        if (!finite) return;
        const Vec3 ab = b - a, ac = c - a;
        const std::uint64_t nu = sample_steps(length(ab), step);
        const std::uint64_t nv = sample_steps(length(ac), step);
        if (nu > max_steps || nv > max_steps) return;
        const double fu = static_cast<double>(nu), fv = static_cast<double>(nv);
        for (std::uint64_t s = 0; s <= nu; ++s) {
            const double u = static_cast<double>(s) / fu;
            for (std::uint64_t t = 0; t <= nv; ++t) {
                const double v = static_cast<double>(t) / fv;
                // u + v only grows with t: the rest of the row lies beyond the third edge.
                if (u + v > 1.0) break;
                mark({a.x + u * ab.x + v * ac.x, a.y + u * ab.y + v * ac.y, a.z + u * ab.z + v * ac.z});
            }
        }
    }
};

}  // namespace

std::uint64_t voxel_margin(std::uint64_t dilation) {
    return dilation > std::numeric_limits<std::uint64_t>::max() - kVoxelMargin
               ? std::numeric_limits<std::uint64_t>::max()
               : dilation + kVoxelMargin;
}

VoxelGrid voxelize(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                   std::uint64_t resolution, std::uint64_t margin) {
    // 1. Grid around the bounding box, checked against the memory available before allocating.
    const ProxyGrid plan = plan_grid_around(positions, resolution, margin);
    const std::uint64_t cells = require_grid_memory(plan, kVoxelPeakBytesPerCell);
    VoxelGrid grid{{}, plan.nx, plan.ny, plan.nz, plan.origin, plan.cell};

    // 2. Every cell Unknown.
    resize_cells(grid.occupancy, cells);

    // 3. Surface cells from the triangle samples.
    {
        ProgressStage stage("voxelize", 0);
        const double nx = static_cast<double>(grid.nx), ny = static_cast<double>(grid.ny),
                     nz = static_cast<double>(grid.nz);
        const double step = 0.4 * grid.voxel;
        const double diagonal = grid.voxel * std::sqrt(nx * nx + ny * ny + nz * nz);
        const Raster raster{
            grid.occupancy.data(), grid.nx,    grid.ny, grid.nz,
            grid.origin,           grid.voxel, step,    saturating_u64(std::ceil(diagonal / step) + 1.0)};
        detail::parallel_ranges(triangles.size(), 1024, [&](std::size_t begin, std::size_t end) {
            for (std::size_t t = begin; t < end; ++t) {
                const Triangle& tri = triangles[t];
                raster.triangle(checked_position(positions, tri[0]), checked_position(positions, tri[1]),
                                checked_position(positions, tri[2]));
            }
        });
        stage.finish();
    }

    // 4. The exterior.
    {
        ProgressStage stage("flood-fill exterior", 0);
        flood_fill_exterior(grid);
        stage.finish();
    }

    // 5. What the fill did not reach is enclosed.
    CellClass* occupancy = grid.occupancy.data();
    detail::parallel_ranges(cells, 1 << 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t c = b; c < e; ++c) {
            if (occupancy[c] == CellClass::Unknown) occupancy[c] = CellClass::Inside;
        }
    });
    return grid;
}

void flood_fill_exterior(VoxelGrid& grid) { fill_exterior(grid.occupancy, grid.nx, grid.ny, grid.nz); }

}  // namespace corvane
