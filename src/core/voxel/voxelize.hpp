// Binary voxelization of the legacy voxel path: cells touched by the input's triangles, the
// exterior flood fill from the grid corner, and the enclosed rest declared solid.
#pragma once

#include <cstdint>
#include <span>

#include "core/mesh.hpp"
#include "core/sdf/grid.hpp"

namespace corvane {

// Cells of empty grid around the input's bounding box when the solid is not dilated afterwards.
inline constexpr std::uint64_t kVoxelMargin = 2;

// Voxel grid margin for a solid that is dilated by `dilation` layers: the solid then stays at least
// one cell below the grid's last sample on every side, so its surface closes inside the grid.
std::uint64_t voxel_margin(std::uint64_t dilation);

// The voxel grid of `resolution` cells along the longest axis and `margin` cells beyond the
// bounding box on every side, voxel = the cell edge (world units). A cell (x, y, z) covers the box
// from origin + voxel*(x, y, z) to origin + voxel*(x + 1, y + 1, z + 1). Every triangle is
// sampled at steps of 0.4 voxel along its edges from the first corner; the cells holding a
// sample become Surface. The exterior is then flood-filled from the grid corner (Outside) and
// every other cell becomes Inside. Logs the stages "voxelize" and "flood-fill exterior".
// Throws std::bad_alloc when the grid (two bytes per cell, for a later dilation) would not fit in
// the memory available; InternalFault on a vertex index out of range.
VoxelGrid voxelize(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                   std::uint64_t resolution, std::uint64_t margin = kVoxelMargin);

// Marks Outside the Unknown cells 6-connected to cell (0, 0, 0), if that cell is Unknown.
void flood_fill_exterior(VoxelGrid& grid);

}  // namespace corvane
