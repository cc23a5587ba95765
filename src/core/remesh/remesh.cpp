// remesh(): setup and the isotropic loop (split long edges, collapse short ones, flip, relax,
// project back onto the level set), ending in cleanup.
#include "core/remesh/remesh.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/remesh/cleanup.hpp"
#include "core/remesh/flip_relax.hpp"
#include "core/remesh/loop_steps.hpp"
#include "core/remesh/passes.hpp"
#include "core/sdf/projection.hpp"

namespace corvane {

void remesh_projection_step(WorkMesh& mesh, const std::optional<LevelProjection>& projection) {
    if (!projection) return;
    std::visit(
        [&](const auto* volume) {
            project_to_level(mesh.positions, *volume, projection->level, 2, projection->max_move);
        },
        projection->volume);
}

void log_remesh_iteration(std::uint64_t r, std::size_t splits, std::size_t collapses, std::size_t flips,
                          std::size_t before, std::size_t after) {
    log_line(fmt::format("    Iter {}: {} splits, {} collapses, {} flips, {} -> {} tris\n", r, splits,
                         collapses, flips, before, after));
}

namespace {

// Removed triangles and unused vertices only cost scan time; compacting keeps the relative order
// of triangles and vertices, and every pass depends only on that order, so the result is the same
// as without it.
void compact_when_sparse(WorkMesh& mesh) {
    const std::size_t live = live_count(mesh);
    if (mesh.triangles.size() > live + live / 4 + 1024) compact(mesh);
}

Mesh isotropic_remesh(WorkMesh mesh, double target, const RemeshSettings& s,
                      const std::optional<LevelProjection>& projection) {
    const double high = (target * 4.0) / 3.0;
    const double low = (target * 4.0) / 5.0;
    const std::uint64_t iterations = s.target_faces && s.iterations < 26 ? 25 : s.iterations;
    log_line(fmt::format("    Remeshing: target_edge={:.4f}, high={:.4f}, low={:.4f}, {} iterations\n",
                         target, high, low, iterations));

    TouchedSet touched;
    const EdgeThreshold split_above = [high](std::uint32_t, std::uint32_t) { return high; };
    const EdgeThreshold collapse_below = [low](std::uint32_t, std::uint32_t) { return low; };
    for (std::uint64_t r = 1; r <= iterations; ++r) {
        const std::size_t before = live_count(mesh);
        const std::size_t splits = split_phase(mesh, touched, split_above);
        const std::size_t collapses = collapse_pass(mesh, touched, collapse_below);
        compact_when_sparse(mesh);
        const std::size_t flips = flip_edges(mesh);
        relax_tangential(mesh, s.relax_weight);
        remesh_projection_step(mesh, projection);
        const std::size_t after = live_count(mesh);
        log_remesh_iteration(r, splits, collapses, flips, before, after);

        if (s.target_faces) {
            if (static_cast<double>(*s.target_faces) * 1.15 >= static_cast<double>(after)) break;
        }
        if (splits + collapses + flips == 0) break;
    }
    return cleanup_mesh(std::move(mesh));
}

}  // namespace

Mesh remesh(std::span<const Vec3> positions, std::span<const Triangle> triangles,
            const RemeshSettings& settings, const std::optional<LevelProjection>& projection) {
    WorkMesh mesh(positions, triangles);
    const double target = settings.target_edge ? *settings.target_edge : mean_edge_length(mesh);
    if (settings.adaptive) return adaptive_remesh(std::move(mesh), target, settings, projection);
    return isotropic_remesh(std::move(mesh), target, settings, projection);
}

}  // namespace corvane
