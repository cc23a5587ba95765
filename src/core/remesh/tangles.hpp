// Local repair of a remeshed surface that crosses itself in a way untangling cannot undo: a thin
// part whose few large triangles folded onto each other while the remesher collapsed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/mesh.hpp"
#include "core/remesh/remesh.hpp"

namespace corvane {

// Collapses the edges between the corners of the given triangles and the vertices up to `rings`
// rings around them, shortest first (each with the collapse's own checks: the link condition and
// no turned triangle around it), which takes the fold out with the triangles that made it. Then one
// flip, relaxation and projection step over the whole surface, and with a face target the count
// is brought back to it by splitting the longest edges (and collapsing the shortest). The surface
// stays closed and manifold. Logs "    Tangles: collapsed {} edges around {} triangles, {} -> {} tris\n".
Mesh collapse_around(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                     std::span<const std::uint32_t> around, std::size_t rings,
                     std::optional<std::uint64_t> target_faces, double relax_weight,
                     const std::optional<LevelProjection>& projection);

}  // namespace corvane
