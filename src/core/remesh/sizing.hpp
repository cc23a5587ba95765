// Curvature measure for adaptive remeshing: per-vertex angle defect normalised to [0, 1].
#pragma once

#include <vector>

#include "core/remesh/work_mesh.hpp"

namespace corvane {

// One factor per position: |2 pi - angle sum| divided by the 95th percentile of the positive
// defects (at least 1e-10), clamped to [0, 1]. 0 is flat; about the top 5 % saturate at 1.
using SizingField = std::vector<double>;
SizingField compute_sizing(const WorkMesh& mesh);

// Target edge length between two vertices with factors fa and fb: max_factor * base on flat
// ground down to min_factor * base where both are most curved.
inline double edge_target(double fa, double fb, double base, double min_factor, double max_factor) {
    return ((fa + fb) * 0.5 * (min_factor - max_factor) + max_factor) * base;
}

}  // namespace corvane
