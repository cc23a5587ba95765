// Far-field extension of the distance volume by a separable Euclidean distance transform.
#pragma once

#include <span>
#include <vector>

#include "core/sdf/grid.hpp"

namespace corvane {

// Propagates the band's distances over the whole grid and rebuilds `values`, unless it was done
// already or the band already reaches a cell beyond iso_level (world units).
//
// The transform's value is the distance through the nearest band cell, which beyond the band can
// fall short of the true distance by up to a factor of sqrt(2). Given the input surface, every
// Outside cell whose true distance may lie within kExactLevelReach cells of the level then takes
// its exact distance instead (the band's where the cell has one, else the nearest triangle's) and
// that triangle as its nearest; further from the level the transform's values lie on the same
// side of it as the true distances.
void extend_far_field(DistanceVolume& volume, double iso_level, InputSurface surface = {});

// out[x] = min over finite samples q of (x - q)^2 + f[q] (lower envelope of parabolas).
std::vector<double> distance_transform_1d(std::span<const double> f);

}  // namespace corvane
