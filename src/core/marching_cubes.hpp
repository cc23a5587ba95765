// Marching cubes over the distance field (at an iso level) or the voxel occupancy, with vertices
// shared between neighbouring cubes through grid-edge keys.
#pragma once

#include "core/mesh.hpp"
#include "core/sdf/grid.hpp"

namespace corvane {
struct SparseVolume;
}

namespace corvane {

// The level set of volume.values at iso_level (world units); samples at cell centres.
Mesh marching_cubes_volume(const DistanceVolume& volume, double iso_level);
Mesh marching_cubes_volume(const SparseVolume& volume, double iso_level);
// The boundary of the Surface and Inside cells; samples at cell corners.
Mesh marching_cubes_voxels(const VoxelGrid& grid);

// Scratch memory that marching cubes holds at its peak on a grid of these counts, beside the grid
// itself and its output: for each task that runs at once, the face table that joins neighbouring
// slabs (8 bytes per cell of a z slice), two z slices of packed sample states and row-wide edge
// tables. A flat grid at a high resolution needs more for these than for the rest of its volume,
// so memory checks count them.
std::uint64_t marching_cubes_scratch_bytes(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz);

}  // namespace corvane
