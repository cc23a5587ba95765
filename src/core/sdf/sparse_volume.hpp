// The sparse signed-distance volume: the grid cut into bricks of 8x8x8 cells, with per-cell
// records only in the bricks near the surface (narrow band, gap sealing, and the far-field values
// that extraction and projection read). Every other brick is uniform: wholly inside or wholly
// outside, carrying only its class and the one value the field has there.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/mesh.hpp"
#include "core/sdf/grid.hpp"

namespace corvane {

inline constexpr std::uint64_t kBrickShift = 3;
inline constexpr std::uint64_t kBrickEdge = std::uint64_t{1} << kBrickShift;  // cells along a brick edge
inline constexpr std::uint64_t kBrickCells = kBrickEdge * kBrickEdge * kBrickEdge;
inline constexpr std::uint32_t kUniformBrick = 0xFFFFFFFFu;

// Per-cell records of one brick, cell (x, y, z) of the brick at x + 8 * (y + 8 * z). Cells of a
// brick that stick out of the grid (the last brick along an axis) stay Unknown and are never
// read.
struct VolumeBrick {
    float values[kBrickCells];
    float band_distance[kBrickCells];
    std::uint32_t nearest_triangle[kBrickCells];
    CellClass classes[kBrickCells];
};

// Bricks in fixed chunks: slots stay put while bricks are added, and no step copies the whole
// store. Each chunk is a mapping of its own, so the volume's memory goes back to the system when
// it is released (the allocator's heap would keep it for reuse, and the stages after the volume
// would add their memory on top of it).
class BrickPool {
public:
    std::uint32_t size() const { return count_; }
    VolumeBrick& operator[](std::uint32_t slot) { return chunks_[slot >> kChunkShift][slot & kChunkMask]; }
    const VolumeBrick& operator[](std::uint32_t slot) const {
        return chunks_[slot >> kChunkShift][slot & kChunkMask];
    }
    // Appends n bricks with unspecified contents; returns the first new slot.
    std::uint32_t grow(std::uint32_t n);
    void clear() {
        chunks_.clear();
        count_ = 0;
    }
    std::uint64_t bytes() const { return chunks_.size() * sizeof(VolumeBrick) * kChunkBricks; }

private:
    static constexpr std::uint32_t kChunkShift = 8;
    static constexpr std::uint32_t kChunkBricks = 1u << kChunkShift;
    static constexpr std::uint32_t kChunkMask = kChunkBricks - 1;
    struct Unmap {
        void operator()(VolumeBrick* chunk) const;
    };
    std::vector<std::unique_ptr<VolumeBrick[], Unmap>> chunks_;
    std::uint32_t count_ = 0;
};

struct SparseVolume : VolumeFrame {
    BrickPool bricks;
    std::vector<std::uint32_t> slots;  // per brick: its slot in `bricks`, or kUniformBrick
    std::vector<CellClass> uniform;    // per brick: the class of a uniform brick
    // Value of a uniform brick's cells by class (Outside and Inside are the ones that occur).
    std::array<float, 4> uniform_value{};
    std::uint64_t bx = 0, by = 0, bz = 0;  // bricks along each axis

    std::uint64_t brick_count() const { return bx * by * bz; }
    std::uint64_t brick_of(std::uint64_t i, std::uint64_t j, std::uint64_t k) const {
        return (i >> kBrickShift) + bx * ((j >> kBrickShift) + by * (k >> kBrickShift));
    }
    static std::uint32_t local(std::uint64_t i, std::uint64_t j, std::uint64_t k) {
        constexpr std::uint64_t m = kBrickEdge - 1;
        return static_cast<std::uint32_t>((i & m) + kBrickEdge * ((j & m) + kBrickEdge * (k & m)));
    }

    float value(std::uint64_t i, std::uint64_t j, std::uint64_t k) const {
        const std::uint64_t b = brick_of(i, j, k);
        const std::uint32_t s = slots[b];
        if (s == kUniformBrick) return uniform_value[static_cast<std::size_t>(uniform[b])];
        return bricks[s].values[local(i, j, k)];
    }
    std::uint32_t nearest_triangle(std::uint64_t i, std::uint64_t j, std::uint64_t k) const {
        const std::uint32_t s = slots[brick_of(i, j, k)];
        return s == kUniformBrick ? kNoTriangle : bricks[s].nearest_triangle[local(i, j, k)];
    }
    CellClass cell_class(std::uint64_t i, std::uint64_t j, std::uint64_t k) const {
        const std::uint64_t b = brick_of(i, j, k);
        const std::uint32_t s = slots[b];
        return s == kUniformBrick ? uniform[b] : bricks[s].classes[local(i, j, k)];
    }
    float band_distance(std::uint64_t i, std::uint64_t j, std::uint64_t k) const;
    bool has_values() const { return cell_count() > 0 && slots.size() == brick_count(); }
    // Bytes held by the bricks and the per-brick tables.
    std::uint64_t bytes() const { return bricks.bytes() + slots.size() * (sizeof(std::uint32_t) + 1); }
};

inline float field_value(const SparseVolume& v, std::uint64_t i, std::uint64_t j, std::uint64_t k) {
    return v.value(i, j, k);
}
inline std::uint32_t nearest_triangle_at(const SparseVolume& v, std::uint64_t i, std::uint64_t j,
                                         std::uint64_t k) {
    return v.nearest_triangle(i, j, k);
}
inline CellClass cell_class_at(const SparseVolume& v, std::uint64_t i, std::uint64_t j, std::uint64_t k) {
    return v.cell_class(i, j, k);
}

// The sparse counterpart of build_distance_volume, with the same grid and cell for cell the
// same bands, classes and field values (and the same stage log lines). Throws std::bad_alloc
// before allocating when the bricks it needs would not fit in the memory the machine has
// available; InternalFault on a vertex index out of range.
SparseVolume build_sparse_volume(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                                 std::uint64_t resolution, double band, std::uint64_t close,
                                 double level_cells = 0.0);

// How many cells past the level the far field's values must be exact for what reads them.
// Extraction alone reads values only at the corners of edges the level crosses, within a cell of
// it (the field changes by at most a cell per cell), and beyond that only which side of the level
// a cell lies on; smoothing and the level projections move vertices by a cell or two before they
// sample the field.
constexpr double kExtractionFarMargin = 2.0;
constexpr double kProjectionFarMargin = 8.0;

// The smallest margin with which the exact distances near the level (a far field handed the
// input surface) lie within the far field's reach: they go to kExactLevelReach cells past the
// level, and the transform's value of a cell can exceed its true distance by up to 1.1 cells.
constexpr double kExactFarMargin = 5.0;

// The far field of the sparse volume: the same values as extend_far_field gives the dense
// volume wherever they lie within far_field_reach_cells past the level (world units), in bricks
// near the surface and within that reach; everywhere else a bound the field lies beyond (at least
// that far past the level outside, its mirror inside), which uniform bricks beyond reach keep as
// their one value. Does nothing when done already or when the band reaches beyond the level.
// Given the input surface, the exact distances near the level as for the dense volume, with the
// margin raised to at least kExactFarMargin.
void extend_far_field(SparseVolume& volume, double iso_level, double margin_cells = kProjectionFarMargin,
                      InputSurface surface = {});

// Cells past the level (iso_level in world units) within which the sparse far field's values
// are exact, for a margin of margin_cells past the level.
double far_field_reach_cells(const VolumeFrame& volume, double iso_level,
                             double margin_cells = kProjectionFarMargin);

}  // namespace corvane
