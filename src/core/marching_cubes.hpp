// Marching cubes over the distance field (at an iso level) or the voxel occupancy, with vertices
// shared between neighbouring cubes through grid-edge keys.
#pragma once

#include "core/mesh.hpp"
#include "core/sdf/grid.hpp"

namespace corvane {

// The level set of volume.values at iso_level (world units); samples at cell centres.
Mesh marching_cubes_volume(const DistanceVolume& volume, double iso_level);
// The boundary of the Surface and Inside cells; samples at cell corners.
Mesh marching_cubes_voxels(const VoxelGrid& grid);

}  // namespace corvane
