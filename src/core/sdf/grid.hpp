// Proxy grid geometry and the per-cell records shared by the grid stages: cell classes, the
// signed-distance path's DistanceVolume and the voxel path's VoxelGrid. Every per-cell array is in
// the cell order i + nx*(j + ny*k).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/mesh.hpp"
#include "core/vec3.hpp"

namespace corvane {

enum class CellClass : std::uint8_t { Unknown = 0, Surface = 1, Inside = 2, Outside = 3 };

inline constexpr std::uint64_t kCellBudget = 1073741824;  // 2^30 cells
inline constexpr std::uint32_t kNoTriangle = 0xFFFFFFFFu;

struct ProxyGrid {
    std::uint64_t nx = 0, ny = 0, nz = 0;
    Vec3 origin;
    double cell = 1.0;

    std::uint64_t cell_count() const { return nx * ny * nz; }
};

// The grid and band of a distance volume, shared by the dense and the sparse layout.
struct VolumeFrame {
    std::uint64_t nx = 0, ny = 0, nz = 0;
    Vec3 origin;
    double cell = 1.0;
    double band_cells = 1.0;
    double half_diagonal = 0.0;
    bool far_field_done = false;

    std::uint64_t cell_count() const { return nx * ny * nz; }
    // Whether the far field still has to run before the level set at iso_level (world units) can
    // be read: not done yet, and the band does not reach a cell beyond that level.
    bool needs_far_field(double iso_level) const {
        return !far_field_done && !(band_cells * cell > std::fabs(iso_level) + cell);
    }
};

// The input surface a far field measures exact distances to near the level (none when empty).
struct InputSurface {
    std::span<const Vec3> positions;
    std::span<const Triangle> triangles;
};

// Cells on either side of the level within which a far field handed the input surface holds
// exact distances: extraction reads a cell to each side of the level, the level projection's
// samples and gradients reach about two more.
inline constexpr double kExactLevelReach = 3.0;

// The frame of a volume on `grid` with a band of `band` cells (at least one).
inline VolumeFrame volume_frame(const ProxyGrid& grid, double band) {
    VolumeFrame f;
    f.nx = grid.nx;
    f.ny = grid.ny;
    f.nz = grid.nz;
    f.origin = grid.origin;
    f.cell = grid.cell;
    f.band_cells = std::max(band, 1.0);
    f.half_diagonal = grid.cell * 0.5 * std::sqrt(3.0);
    return f;
}

// The grid a volume's frame lies on.
inline ProxyGrid frame_grid(const VolumeFrame& f) {
    ProxyGrid g;
    g.nx = f.nx;
    g.ny = f.ny;
    g.nz = f.nz;
    g.origin = f.origin;
    g.cell = f.cell;
    return g;
}

struct DistanceVolume : VolumeFrame {
    std::vector<float> values;
    std::vector<CellClass> classes;
    std::vector<float> band_distance;
    std::vector<std::uint32_t> nearest_triangle;

    std::uint64_t index(std::uint64_t i, std::uint64_t j, std::uint64_t k) const { return i + nx * (j + ny * k); }
    bool has_values() const { return cell_count() > 0 && values.size() == cell_count(); }
};

// The read interface every consumer of a distance volume uses (the sparse volume has the same):
// the field value, nearest triangle and class of cell (i, j, k).
inline float field_value(const DistanceVolume& v, std::uint64_t i, std::uint64_t j, std::uint64_t k) {
    return v.values[v.index(i, j, k)];
}
inline std::uint32_t nearest_triangle_at(const DistanceVolume& v, std::uint64_t i, std::uint64_t j, std::uint64_t k) {
    return v.nearest_triangle[v.index(i, j, k)];
}
inline CellClass cell_class_at(const DistanceVolume& v, std::uint64_t i, std::uint64_t j, std::uint64_t k) {
    return v.classes[v.index(i, j, k)];
}

struct VoxelGrid {
    std::vector<CellClass> occupancy;
    std::uint64_t nx = 0, ny = 0, nz = 0;
    Vec3 origin;
    double voxel = 1.0;
};

}  // namespace corvane

namespace corvane {

// Cell counts, cell edge (origin left at zero) for a bounding box of the given extent: `resolution` cells along the
// longest axis plus `margin` cells on each side, halving the resolution while the grid exceeds the
// 2^30-cell budget (with a warning on standard error when it had to).
ProxyGrid plan_grid(Vec3 extent, std::uint64_t resolution, std::uint64_t margin);

// Largest coordinate magnitude and extent a grid handles: distances and levels between any two
// points of such an input, and the grid margins around it, stay well inside the f32 range of the
// field values.
inline constexpr double kMaxGridCoordinate = static_cast<double>(std::numeric_limits<float>::max()) / 64.0;

// Why a grid of f32 field values cannot represent the input, or nothing when it can: no finite
// vertex (with at least one vertex), an infinite coordinate (the extent is then infinite), or a
// coordinate or extent beyond kMaxGridCoordinate. NaN coordinates are skipped, as the bounding
// box skips them.
std::optional<std::string> unrepresentable_input(std::span<const Vec3> positions);

// A world-space distance or level as an f32 field value, well-defined for every double: finite
// values beyond the f32 range saturate at the largest finite f32; infinities and NaN carry over.
inline float saturating_f32(double v) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (v > kMax && v != std::numeric_limits<double>::infinity()) return std::numeric_limits<float>::max();
    if (v < -kMax && v != -std::numeric_limits<double>::infinity()) return -std::numeric_limits<float>::max();
    return static_cast<float>(v);
}

// plan_grid over the bounding box of every position (used by a triangle or not), with the origin
// `margin` cells below the box's minimum corner on every axis.
ProxyGrid plan_grid_around(std::span<const Vec3> positions, std::uint64_t resolution, std::uint64_t margin);

}  // namespace corvane
