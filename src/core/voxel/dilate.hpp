// Dilation of the voxel path's solid by whole layers of cells.
#pragma once

#include <cstdint>

#include "core/sdf/grid.hpp"

namespace corvane {

// Grows the solid (Surface and Inside cells) by `count` 6-connected layers: each repetition turns
// every other cell with a solid face neighbour Inside, reading only the previous repetition's
// classes. The grid does not grow; keep voxel_margin(count) cells around the solid so that it
// does not reach the grid's border. Does not log.
void dilate_voxels(VoxelGrid& grid, std::uint64_t count);

}  // namespace corvane
