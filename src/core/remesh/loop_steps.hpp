// Steps shared by the isotropic and the adaptive remesh loop.
#pragma once

#include <cstddef>
#include <optional>

#include "core/remesh/remesh.hpp"
#include "core/remesh/work_mesh.hpp"

namespace corvane {

// Pulls every position back onto the level set (two steps, each vertex at most max_move).
void remesh_projection_step(WorkMesh& mesh, const std::optional<LevelProjection>& projection);

// "    Iter {}: {} splits, {} collapses, {} flips, {} -> {} tris\n"
void log_remesh_iteration(std::uint64_t r, std::size_t splits, std::size_t collapses, std::size_t flips,
                          std::size_t before, std::size_t after);

// The adaptive loop, from the WorkMesh and its base edge length to the cleaned-up result.
Mesh adaptive_remesh(WorkMesh mesh, double base_target, const RemeshSettings& settings,
                     const std::optional<LevelProjection>& projection);

}  // namespace corvane
