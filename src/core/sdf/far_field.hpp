// Far-field extension of the distance volume by a separable Euclidean distance transform.
#pragma once

#include <span>
#include <vector>

#include "core/sdf/grid.hpp"

namespace corvane {

// Propagates the band's distances over the whole grid and rebuilds `values`, unless it was done
// already or the band already reaches a cell beyond iso_level (world units).
void extend_far_field(DistanceVolume& volume, double iso_level);

// out[x] = min over finite samples q of (x - q)^2 + f[q] (lower envelope of parabolas).
std::vector<double> distance_transform_1d(std::span<const double> f);

}  // namespace corvane
