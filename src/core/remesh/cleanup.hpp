// The last step of every remesh: drop degenerate, inverted and surplus non-manifold triangles, then
// compact.
#pragma once

#include "core/mesh.hpp"
#include "core/remesh/work_mesh.hpp"

namespace corvane {

// Removes degenerate triangles (a repeated index or a squared cross product below 1e-20; not
// counted), triangles whose normal faces against the summed normals at their corners, and every
// live triangle after the first two on an edge shared by more than two (both counted and logged
// when any), then compacts and returns the mesh.
Mesh cleanup_mesh(WorkMesh mesh);

}  // namespace corvane
