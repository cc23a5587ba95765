// The local edits of the remesh loops: splitting an edge at its midpoint and collapsing an edge to
// its midpoint.
#pragma once

#include <cstdint>

#include "core/remesh/work_mesh.hpp"

namespace corvane {

// Appends the midpoint m of (a, b) and replaces every live triangle of the edge (through the
// snapshot `emap`) by two triangles (C, m, O) and (m, D, O) with the same winding, where (C, D) is
// the edge in the triangle's direction and O its opposite corner. A boundary edge splits its one
// triangle, a non-manifold edge all of them; an edge absent from the map leaves m unreferenced.
void split_edge(WorkMesh& mesh, std::uint32_t a, std::uint32_t b, const EdgeMap& emap);

// Collapses the interior edge (a, b), a < b, to its midpoint, keeping a. Refused (false) when the
// edge has not exactly two live triangles, when the one-rings of a and b do not share exactly two
// vertices (the link condition), when the merged vertex would be left with fewer than three
// neighbours or an opposite vertex closed around by three triangles with two, or when a
// surrounding triangle's normal would turn by 90 degrees or more (which includes becoming
// degenerate). A closed manifold stays one.
bool collapse_edge(WorkMesh& mesh, std::uint32_t a, std::uint32_t b, const EdgeMap& emap,
                   const VertexMap& vmap);
// The same collapse with the kept vertex a moved to `to` instead of the midpoint. Without
// `fold_test` the surrounding triangles may turn (the topology checks stay): for untying a knot,
// whose triangles face every way already.
bool collapse_edge_to(WorkMesh& mesh, std::uint32_t a, std::uint32_t b, Vec3 to, const EdgeMap& emap,
                      const VertexMap& vmap, bool fold_test = true);

}  // namespace corvane
