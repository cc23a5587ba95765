// Narrow-band exact distances and the closest point of a triangle.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/mesh.hpp"
#include "core/sdf/grid.hpp"
#include "core/vec3.hpp"

namespace corvane {

// The point of triangle (a, b, c) nearest to p (Voronoi-region tests, all in f64).
Vec3 closest_point_on_triangle(Vec3 p, Vec3 a, Vec3 b, Vec3 c);

// Packed per-cell band record: high 32 bits the f32 bit pattern of a distance, low 32 bits a
// triangle index. Distances are never negative, so the unsigned order of the words is "smaller
// distance first, then lower triangle index".
inline constexpr std::uint64_t kEmptyBandWord = 0x7F800000FFFFFFFFull;

// Exact distances from the cell centres of `grid` to the triangles: for every cell centre within
// band_world (world units) of a triangle, lowers the cell's word in `words` to that distance and
// triangle index, and marks the cell Surface in `classes` where the distance is at most
// half_diagonal. Both spans hold one entry per cell; words start at kEmptyBandWord. Corners are
// read through checked_position (InternalFault on an index out of range). Does not log.
void compute_narrow_band(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                         const ProxyGrid& grid, double band_world, double half_diagonal,
                         std::span<std::uint64_t> words, std::span<CellClass> classes);

// compute_narrow_band over one block of a larger grid: `block` holds the block's cell counts with
// the whole grid's origin and cell edge, `first` the global index of its first cell per axis.
// Each cell of the block gets exactly the bits compute_narrow_band gives it on the whole grid
// when `triangles` holds every triangle whose band box reaches the block, in the whole mesh's
// order (the words then hold indices into this list). Small triangles whose centroid lies within
// `halo` cells of the block are searched like those inside it (faster, same result). The other
// triangles are scanned by the pool's workers, or with BandScan::OneThread on the calling thread
// alone (for callers that run many blocks at once; no atomic updates then).
// `clips`, when not empty, holds edge_clips' entries for `triangles` (same order): the scans then
// skip the cells a neighbour is sure to take, with the same result.
enum class BandScan { Workers, OneThread };
void compute_narrow_band_block(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                               const ProxyGrid& block, std::array<std::uint64_t, 3> first, std::uint64_t halo,
                               double band_world, double half_diagonal, std::span<std::uint64_t> words,
                               std::span<CellClass> classes, BandScan scan_threads = BandScan::Workers,
                               std::span<const std::array<float, 3>> clips = {});

// Per triangle and edge (a to b, b to c, c to a): a distance past the edge line, in the
// triangle's plane, beyond which every cell within band_world of the triangle is strictly nearer
// (by more than the rounding of both distances and of their f32 words) to another triangle of the
// mesh, so that the triangle cannot give that cell its word nor its Surface mark. Shown from the
// neighbour across the edge and the closed, nearly flat vertex fans at the edge's ends: a
// triangle that contains the edge's point nearest the cell, or the vertex, holds a point nearer
// still a short step inside it. +infinity where that cannot be shown (open or folded fans,
// obtuse corners at the edge, badly shaped or non-finite triangles).
std::vector<std::array<float, 3>> edge_clips(std::span<const Vec3> positions,
                                             std::span<const Triangle> triangles, const ProxyGrid& grid,
                                             double band_world);

}  // namespace corvane
