// Steps shared by the isotropic and the adaptive remesh loop.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "core/remesh/remesh.hpp"
#include "core/remesh/work_mesh.hpp"

namespace corvane {

// Pulls every position back onto the level set (two steps, each vertex at most max_move).
void remesh_projection_step(WorkMesh& mesh, const std::optional<LevelProjection>& projection);

// "    Iter {}: {} splits, {} collapses, {} flips, {} -> {} tris\n"
void log_remesh_iteration(std::uint64_t r, std::size_t splits, std::size_t collapses, std::size_t flips,
                          std::size_t before, std::size_t after);

// One remesh iteration at edge length `edge` (the isotropic target or the adaptive base length),
// logged as iteration r; returns the live triangle count after it.
using RemeshIteration = std::function<std::size_t(double edge, std::uint64_t r)>;

// Runs after the main loop when a face count is wanted. The count a target edge length gives
// depends on the proxy's area (an open sheet is wrapped on both sides) and on how the edits settle,
// so the loop can level off far from the count. Iterations continue at the current length until
// the count levels off (at most 2 % change), crosses the wanted count or comes within 1 % of it
// (at most 8); while it is then more than 5 % off, the length is corrected by the square root of
// the measured ratio ("    Retargeting: ..." line) and the same follows, at most 4 times. A count
// still more than 1 % off is then brought to the target by collapsing the shortest or splitting
// the longest edges, followed by one flip, relaxation and projection step ("    Face count: ...").
// Iterations continue the numbering from `next_r`.
void settle_face_count(WorkMesh& mesh, std::uint64_t target_faces, double edge, std::uint64_t next_r,
                       const RemeshIteration& iterate, const RemeshSettings& settings,
                       const std::optional<LevelProjection>& projection);

// The adaptive loop, from the WorkMesh and its base edge length to the cleaned-up result.
Mesh adaptive_remesh(WorkMesh mesh, double base_target, const RemeshSettings& settings,
                     const std::optional<LevelProjection>& projection);

}  // namespace corvane
