// The two smoothing steps of every remesh iteration: valence-improving edge flips and tangential
// relaxation towards the centroid of the one-ring.
#pragma once

#include <cstddef>

#include "core/remesh/work_mesh.hpp"

namespace corvane {

// One pass over all edges in the edge map's order: flips an interior edge when the flip brings the
// valences of its four vertices closer to 6 and neither new triangle faces against the first old
// one. Boundary and non-manifold edges are never flipped. Returns the number of flips.
std::size_t flip_edges(WorkMesh& mesh);

// Moves every interior vertex by w times the step towards its ring's centroid, with the step's
// component along the vertex normal removed. Boundary vertices and unused vertices stay; all
// vertices read the positions from before the step.
void relax_tangential(WorkMesh& mesh, double w);

}  // namespace corvane
