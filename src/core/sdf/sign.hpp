// Inside/outside classification of the distance volume's cells with gap sealing, and the clamped
// field values built from classes and band distances.
#pragma once

#include <cstdint>
#include <span>

#include "core/sdf/grid.hpp"

namespace corvane {

// Thickens the Surface cells by `close` face steps, flood-fills the exterior from cell (0, 0, 0),
// marks what stays unreached Inside, then peels the thickening back from the outside by `close`
// layers (cells within half_diagonal of the input keep their class). Reads classes,
// band_distance, the counts and half_diagonal; writes classes. Does not log.
void classify_cells(DistanceVolume& volume, std::uint64_t close);

// Marks Outside the 6-connected component of Unknown cells that holds cell (0, 0, 0); nothing
// when that cell is not Unknown. Runs on slabs of slices in parallel for at most
// kParallelFillRounds rounds, then finishes sequentially; the cells reached do not depend on the
// split or the order of the work. Returns the number of rounds run (the finish counts as one).
inline constexpr std::uint64_t kParallelFillRounds = 4;
std::uint64_t fill_exterior(std::span<CellClass> classes, std::uint64_t nx, std::uint64_t ny, std::uint64_t nz);

// values from classes and band distances, clamped to band_world (world units): unsigned distance
// outside, at most half_diagonal on the surface, mirrored about half_diagonal inside.
void compute_field_values(DistanceVolume& volume, double band_world);

}  // namespace corvane
