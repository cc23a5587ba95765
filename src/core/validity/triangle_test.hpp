// Exact intersection tests between triangles of one mesh, on the orientation predicates. Closed
// sets: touching counts as intersecting. Triangles that share vertices (by index) are tested for
// folding instead: two triangles sharing an edge intersect when they overlap beyond it, two sharing
// a vertex when they meet anywhere else.
#pragma once

#include <span>

#include "core/mesh.hpp"

namespace corvane {

// Whether two triangles, given by their corner positions, have a point in common. Degenerate
// triangles (repeated or collinear corners) count as the segment or point they cover.
bool triangles_intersect(const Vec3 a[3], const Vec3 b[3]);

// Whether triangles s and t of the mesh intersect improperly: a common point for triangles without a
// shared vertex index, a fold for triangles sharing one or two vertices (an exactly degenerate
// triangle has no area to fold and never folds), complete overlap for triangles on the same three
// vertices. s and t must differ.
bool triangle_pair_intersects(std::span<const Vec3> positions, const Triangle& s, const Triangle& t);

// triangle_pair_intersects for triangles that share no vertex index (which it does not check).
bool unshared_triangles_intersect(std::span<const Vec3> positions, const Triangle& s, const Triangle& t);

// Whether the corners are collinear or coincide (zero area, decided exactly).
bool is_degenerate(const Vec3& a, const Vec3& b, const Vec3& c);

}  // namespace corvane
