// Shrink-fit of the voxel path: proxy vertices pulled straight towards their nearest input vertex.
#pragma once

#include <span>

#include "core/vec3.hpp"

namespace corvane {

// Moves every proxy position towards the nearest input position, by at most max_displacement
// (world units); all moves are computed from the positions before any of them moves. Does nothing
// when either point set is empty or max_displacement is not above 0. Does not log.
void shrink_fit(std::span<Vec3> proxy, std::span<const Vec3> input, double max_displacement);

}  // namespace corvane
