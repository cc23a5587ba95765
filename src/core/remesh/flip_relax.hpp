// The two smoothing steps of every remesh iteration: valence-improving edge flips and tangential
// relaxation towards the centroid of the one-ring.
#pragma once

#include <cstddef>
#include <vector>

#include "core/remesh/work_mesh.hpp"

namespace corvane {

// One pass over all edges in the edge map's order: flips an interior edge when the flip brings the
// valences of its four vertices closer to 6 and both new triangles face the way both old ones do
// (a positive dot product of their normals; the fixed vertex order of the new triangles then
// keeps the winding of the first old one). Boundary and non-manifold edges are never flipped.
// Returns the number of flips.
std::size_t flip_edges(WorkMesh& mesh);

// Moves every interior vertex by w times the step towards its ring's centroid, with the step's
// component along the vertex normal removed. Boundary vertices and unused vertices stay; all
// vertices read the positions from before the step. A step that would turn a triangle over (or
// make it degenerate) is not taken: see keep_unfolded.
void relax_tangential(WorkMesh& mesh, double w);

// Puts back the vertices of every live triangle whose normal at the `moved` positions is not within
// 90 degrees of its normal at the mesh's positions, until no moved triangle turns. Returns the
// number of vertices put back.
std::size_t keep_unfolded(const WorkMesh& mesh, std::vector<Vec3>& moved);

}  // namespace corvane
