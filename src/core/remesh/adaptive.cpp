// The adaptive remesh loop: per-edge thresholds from a curvature sizing field that is recomputed
// before every split pass and before the collapse pass.
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/remesh/cleanup.hpp"
#include "core/remesh/flip_relax.hpp"
#include "core/remesh/loop_steps.hpp"
#include "core/remesh/passes.hpp"
#include "core/remesh/sizing.hpp"

namespace corvane {

Mesh adaptive_remesh(WorkMesh mesh, double base_target, const RemeshSettings& s,
                     const std::optional<LevelProjection>& projection) {
    log_line(
        fmt::format("    Adaptive remeshing: base_target={:.4f}, min_factor={:.2f}, max_factor={:.2f}, {} "
                    "iterations\n",
                    base_target, s.min_factor, s.max_factor, s.iterations));
    SizingField sizing;
    double base = base_target;
    auto target = [&](std::uint32_t a, std::uint32_t b) {
        return edge_target(sizing[a], sizing[b], base, s.min_factor, s.max_factor);
    };
    const EdgeThreshold split_above = [&](std::uint32_t a, std::uint32_t b) {
        return (target(a, b) * 4.0) / 3.0;
    };
    const EdgeThreshold collapse_below = [&](std::uint32_t a, std::uint32_t b) {
        return (target(a, b) * 4.0) / 5.0;
    };

    TouchedSet touched;
    auto iteration = [&](double edge, std::uint64_t r) {
        base = edge;
        const std::size_t before = live_count(mesh);
        const std::size_t splits =
            split_phase(mesh, touched, split_above, [&] { sizing = compute_sizing(mesh); });
        sizing = compute_sizing(mesh);
        const std::size_t collapses = collapse_pass(mesh, touched, collapse_below);
        sizing = {};
        const std::size_t flips = flip_edges(mesh);
        relax_tangential(mesh, s.relax_weight);
        remesh_projection_step(mesh, projection);
        if (r % 2 == 0) compact(mesh);
        const std::size_t after = live_count(mesh);
        log_remesh_iteration(r, splits, collapses, flips, before, after);
        return after;
    };
    for (std::uint64_t r = 1; r <= s.iterations; ++r) iteration(base_target, r);
    // The loop itself ignores the face count; a wanted count is reached after it by scaling the
    // base length, all per-edge targets with it.
    if (s.target_faces) settle_face_count(mesh, *s.target_faces, base_target, s.iterations + 1, iteration, s, projection);
    return cleanup_mesh(std::move(mesh));
}

}  // namespace corvane
